/*
 * Turns each track's speed or turning speed into one mean wavelet power per time scale, then
 * compares the two groups scale by scale. analyze reads the parameters, loads the groups and sends
 * each track through track_power, which removes the mean and calls cwt_power. The powers are
 * regrouped by scale for build_comparison_rows, whose table becomes the report. Small convolutions
 * are summed directly and large ones go through FFTW; both keep the same centre of the full
 * convolution. FFTW's planner is shared by the whole process, so plans are created and destroyed
 * under one mutex and executed outside it.
 */
#include "analyzers/spectral_analysis.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <fftw3.h>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "common/pyrepr.h"

namespace zorvela::analyzers {

namespace {

// This library stands in for the signal package the analyser names.
const ProvidedModules provided{"scipy"};

// FFTW by default allows only execution to run concurrently; making or destroying a plan touches
// global planner state. The function-local static is constructed on first use, and the language
// makes that thread-safe.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// 'same'-size convolution through FFTW: one forward transform of each input,
// their product, one inverse.
std::vector<std::complex<double>> fft_convolve_same(std::span<const double> x,
                                                    const std::vector<std::complex<double>>& k) {
  // The full linear convolution has n + m - 1 points. A shorter transform would wrap its tail
  // round onto the start, so size is the next power of two: n = 5000 and m = 640 give 5639, hence
  // 8192. Neither input may be empty, as the lengths are unsigned.
  const std::size_t n = x.size(), m = k.size(), full = n + m - 1;
  std::size_t size = 1;
  while (size < full) size <<= 1;
  // Buffers from fftw_alloc_complex are aligned for FFTW's vector code and must go back through
  // fftw_free.
  auto* a = fftw_alloc_complex(size);
  auto* b = fftw_alloc_complex(size);
  fftw_plan pa, pb, pi;
  {
    std::lock_guard lock(planner_mutex());
    // The plans are bound to these buffers and work in place; the inverse reuses a, which by then
    // holds the product.
    pa = fftw_plan_dft_1d(static_cast<int>(size), a, a, FFTW_FORWARD, FFTW_ESTIMATE);
    pb = fftw_plan_dft_1d(static_cast<int>(size), b, b, FFTW_FORWARD, FFTW_ESTIMATE);
    pi = fftw_plan_dft_1d(static_cast<int>(size), a, a, FFTW_BACKWARD, FFTW_ESTIMATE);
  }
  for (std::size_t i = 0; i < size; ++i) {
    a[i][0] = i < n ? x[i] : 0.0;
    a[i][1] = 0.0;
    b[i][0] = i < m ? k[i].real() : 0.0;
    b[i][1] = i < m ? k[i].imag() : 0.0;
  }
  fftw_execute(pa);
  fftw_execute(pb);
  for (std::size_t i = 0; i < size; ++i) {
    // Both parts are computed before either is stored, because the product overwrites a, one of
    // its own factors.
    const double re = a[i][0] * b[i][0] - a[i][1] * b[i][1];
    const double im = a[i][0] * b[i][1] + a[i][1] * b[i][0];
    a[i][0] = re;
    a[i][1] = im;
  }
  fftw_execute(pi);
  std::vector<std::complex<double>> out(n);
  // Dropping (m - 1) / 2 leading points centres the n kept ones: m = 40 skips 19. The direct loop
  // in morlet_cwt_row uses the same offset, so both ways line up.
  const std::size_t start = (m - 1) / 2;
  // FFTW does not normalise, so a forward and a backward transform together multiply the data by
  // size.
  const double scale = 1.0 / static_cast<double>(size);
  for (std::size_t i = 0; i < n; ++i) out[i] = {a[start + i][0] * scale, a[start + i][1] * scale};
  {
    std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(pa);
    fftw_destroy_plan(pb);
    fftw_destroy_plan(pi);
  }
  fftw_free(a);
  fftw_free(b);
  return out;
}

}  // namespace

namespace {

// The Morlet kernel of one width: the wavelet reversed and conjugated.
std::vector<std::complex<double>> morlet_kernel(std::size_t n, double width, double w) {
  // M may be fractional and sets the centre (M - 1) / 2, while its ceiling sets the number of
  // points. On a long series width 4 gives 40 points; on a series of 30 frames the same width is
  // cut to 30.
  const double M = std::min(10.0 * width, static_cast<double>(n));
  const auto count = static_cast<std::size_t>(std::ceil(M));
  std::vector<std::complex<double>> kernel(count);
  // The factor sqrt(1 / width) keeps the wavelet's energy about equal at every width, so powers of
  // different scales are on one footing.
  const double norm = std::pow(M_PI, -0.25) * std::sqrt(1.0 / width);
  for (std::size_t i = 0; i < count; ++i) {
    // Counting down from count - 1 performs the reversal. With width 4 and M = 40 the first point
    // has t = (39 - 19.5) / 4 = 4.875 and the last has t = -4.875.
    const double t = (static_cast<double>(count - 1 - i) - (M - 1.0) / 2.0) / width;
    kernel[i] = std::conj(std::exp(std::complex<double>(0, w * t)) * std::exp(-0.5 * t * t) * norm);
  }
  return kernel;
}

}  // namespace

// Chooses one method for all widths from the longest kernel. An empty series leaves NaN for each
// width, and no widths give an empty result.
std::vector<double> cwt_power(std::span<const double> x, std::span<const double> widths) {
  const std::size_t n = x.size();
  std::vector<double> power(widths.size(), std::nan(""));
  if (n == 0 || widths.empty()) return power;
  std::size_t longest = 0;
  // These kernels are built only for their lengths. With widths up to 64, 300 frames cap the
  // longest at 300 points and 90000 products, summed directly; 1200 frames give 640 points and
  // 768000 products, which takes the FFT way below.
  for (double width : widths) longest = std::max(longest, morlet_kernel(n, width, 5.0).size());
  if (static_cast<double>(n) * static_cast<double>(longest) <= 2.0e5) {
    for (std::size_t i = 0; i < widths.size(); ++i) {
      // No kernel here is longer than longest, so morlet_cwt_row stays under the same limit and
      // takes its direct loop.
      const auto row = morlet_cwt_row(x, widths[i]);
      double s = 0;
      for (const auto& v : row) s += std::norm(v);
      power[i] = s / static_cast<double>(n);
    }
    return power;
  }
  // Long series: the series' transform once, then one product and one
  // inverse per width, in order on the caller's thread.
  std::size_t size = 1;
  while (size < n + longest - 1) size <<= 1;
  // One transform size, long enough for the longest kernel, serves all widths. After its forward
  // transform fx is only read, so each width can reuse it.
  auto* fx = fftw_alloc_complex(size);
  fftw_plan px;
  {
    std::lock_guard lock(planner_mutex());
    px = fftw_plan_dft_1d(static_cast<int>(size), fx, fx, FFTW_FORWARD, FFTW_ESTIMATE);
  }
  for (std::size_t i = 0; i < size; ++i) {
    fx[i][0] = i < n ? x[i] : 0.0;
    fx[i][1] = 0.0;
  }
  fftw_execute(px);
  // Handles one width: it needs fx already transformed, owns its buffer and two plans, and writes
  // only power[wi].
  auto one = [&](std::size_t wi) {
    const auto kernel = morlet_kernel(n, widths[wi], 5.0);
    auto* a = fftw_alloc_complex(size);
    fftw_plan pf, pi;
    {
      std::lock_guard lock(planner_mutex());
      pf = fftw_plan_dft_1d(static_cast<int>(size), a, a, FFTW_FORWARD, FFTW_ESTIMATE);
      pi = fftw_plan_dft_1d(static_cast<int>(size), a, a, FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    for (std::size_t i = 0; i < size; ++i) {
      a[i][0] = i < kernel.size() ? kernel[i].real() : 0.0;
      a[i][1] = i < kernel.size() ? kernel[i].imag() : 0.0;
    }
    fftw_execute(pf);
    for (std::size_t i = 0; i < size; ++i) {
      const double re = a[i][0] * fx[i][0] - a[i][1] * fx[i][1];
      const double im = a[i][0] * fx[i][1] + a[i][1] * fx[i][0];
      a[i][0] = re;
      a[i][1] = im;
    }
    fftw_execute(pi);
    // The offset follows this kernel's own length, not longest; otherwise the shorter kernels'
    // rows would be shifted.
    const std::size_t start = (kernel.size() - 1) / 2;
    const double scale = 1.0 / static_cast<double>(size);
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double re = a[start + i][0] * scale, im = a[start + i][1] * scale;
      s += re * re + im * im;
    }
    power[wi] = s / static_cast<double>(n);
    {
      std::lock_guard lock(planner_mutex());
      fftw_destroy_plan(pf);
      fftw_destroy_plan(pi);
    }
    fftw_free(a);
  };
  for (std::size_t wi = 0; wi < widths.size(); ++wi) one(wi);
  {
    std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(px);
  }
  fftw_free(fx);
  return power;
}

// Up to 2.0e5 products are summed directly, more go through FFTW. For 5000 frames, width 4 has 40
// points and exactly 200000 products, so it is still direct, while width 8 has 80 points and is
// not.
std::vector<std::complex<double>> morlet_cwt_row(std::span<const double> x, double width, double w) {
  const std::size_t n = x.size();
  if (n == 0) return {};
  const auto kernel = morlet_kernel(n, width, w);
  const std::size_t count = kernel.size();
  if (static_cast<double>(n) * static_cast<double>(count) > 2.0e5) return fft_convolve_same(x, kernel);
  std::vector<std::complex<double>> out(n);
  const std::size_t start = (count - 1) / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t full = i + start;  // index into the full convolution
    std::complex<double> s = 0;
    // The bounds keep full - t inside the series and t inside the kernel; comparing before
    // subtracting avoids unsigned wrap-around. With n = 300 and 40 points, i = 0 sums t from 0 to
    // 19 and i = 299 sums t from 19 to 39.
    const std::size_t t_lo = full >= n - 1 ? full - (n - 1) : 0;
    const std::size_t t_hi = std::min(full, count - 1);
    for (std::size_t t = t_lo; t <= t_hi; ++t) s += x[full - t] * kernel[t];
    out[i] = s;
  }
  return out;
}

Descriptors SpectralAnalysis::descriptors() const {
  Descriptors d;
  d.id = "wavelet";
  d.name = "Wavelet Multi-scale Analysis";
  d.description =
      "CWT (Morlet) on velocity and angular speed. Reveals oscillatory rhythms at multiple timescales (burst-pause, "
      "turning bouts) and compares their power between groups.";
  d.method_type = "frequency";
  d.required_packages = {"scipy"};
  d.citation = "Torrence & Compo, 1998 \u2014 A Practical Guide to Wavelet Analysis, BAMS";
  d.estimated_time = "5\u201330 s";
  return d;
}

// analyze does not read these values but repeats them as its own fallbacks, so both places must
// change together.
Value SpectralAnalysis::default_params() const {
  Value p = Value::object();
  p["scales_frames"] = Value::array({4, 8, 16, 32, 64});
  p["signal"] = "speed";
  return p;
}

namespace {

// The convolution treats frames beyond the ends as zero, so a constant offset would look like a
// step at each end and add power there.
std::vector<double> de_meaned(const std::vector<double>& s) {
  double sum = 0;
  for (double v : s) sum += v;
  const double mean = sum / static_cast<double>(s.size());
  std::vector<double> out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = s[i] - mean;
  return out;
}

// A series shorter than twice the largest scale gets NaN for all scales, even the small ones it
// could fill: with 64 as the largest, 127 frames fail and 128 pass. The list of scales must not be
// empty, since its maximum is dereferenced.
std::vector<double> track_power(const std::vector<double>& series, const std::vector<double>& scales) {
  const double largest = *std::max_element(scales.begin(), scales.end());
  if (static_cast<double>(series.size()) < 2 * largest) return std::vector<double>(scales.size(), std::nan(""));
  return cwt_power(de_meaned(series), scales);
}

}  // namespace

Value SpectralAnalysis::analyze(const std::vector<std::string>& files_a, const std::vector<std::string>& files_b,
                                const Value& params, std::optional<double>) const {
  std::vector<double> scales = {4, 8, 16, 32, 64};
  const Value& given = json::member(params, "scales_frames");
  if (py::truthy(given)) {
    if (!given.is_array()) throw std::invalid_argument("scales_frames must be a list of numbers");
    scales.clear();
    for (const auto& v : given) {
      auto f = py::to_float(v);
      // Strings are refused whatever to_float makes of them, so a list holding "8" is an error.
      if (!f || v.is_string()) throw std::invalid_argument("scales_frames must be a list of numbers");
      scales.push_back(*f);
    }
  }
  const Value& sig_value = json::member(params, "signal");
  // Text other than "angular" or "both" is handled as speed in the choices below.
  const std::string signal = sig_value.is_null() ? "speed" : value_text(sig_value);

  auto [group_a, group_b, warnings] = load_groups(files_a, files_b);
  if (group_a.size() < 2 || group_b.size() < 2) return failure("Need \u2265 2 valid tracks per group.");

  const bool both = signal == "both";
  std::vector<std::vector<double>> powers;
  // Group A's tracks come first; the split by t < group_a.size() further down depends on that
  // order.
  for (const auto* g : {&group_a, &group_b})
    for (const auto& k : *g) {
      auto p = track_power(signal == "angular" ? k.angular : k.speed, scales);
      if (both) {
        // With "both", each row holds the speed powers and then the angular ones. The doubled
        // scale list and the choice of word in the labels follow this layout.
        const auto q = track_power(k.angular, scales);
        p.insert(p.end(), q.begin(), q.end());
      }
      powers.push_back(std::move(p));
    }
  std::vector<double> combined = scales;
  if (both) combined.insert(combined.end(), scales.begin(), scales.end());
  const double fps = mean_fps(group_a, group_b);

  std::vector<std::string> labels;
  std::vector<std::vector<double>> vals_a, vals_b;
  for (std::size_t i = 0; i < combined.size(); ++i) {
    std::vector<double> va, vb;
    for (std::size_t t = 0; t < powers.size(); ++t) {
      const double v = powers[t][i];
      // A track too short for the scales drops out of the columns here but still counts in the
      // group sizes given to envelope.
      if (!std::isfinite(v)) continue;
      (t < group_a.size() ? va : vb).push_back(v);
    }
    vals_a.push_back(std::move(va));
    vals_b.push_back(std::move(vb));
    const char* word = both ? (i < scales.size() ? "speed" : "angular") : (signal == "angular" ? "angular" : "speed");
    char text[128];
    std::snprintf(text, sizeof text, "%s @ %.0f fr (%.2fs)", word, combined[i], combined[i] / fps);
    labels.emplace_back(text);
  }
  ComparisonTable table = build_comparison_rows(labels, vals_a, vals_b);

  std::string parts;
  // Looks at no more than the first three rows, in the order the table gives them, and names the
  // significant ones.
  for (std::size_t r = 0; r < table.rows.size() && r < 3; ++r) {
    const Value& row = table.rows[r];
    if (!row["significant"].get<bool>()) continue;
    const bool up = row["group_a_mean"].get<double>() > row["group_b_mean"].get<double>();
    char text[256];
    std::snprintf(text, sizeof text, "%s: Group A %s (q=%.3f, d=%.2f)", row["label"].get<std::string>().c_str(),
                  up ? "\u2191" : "\u2193", row["q_value"].get<double>(), row["cohens_d"].get<double>());
    parts += (parts.empty() ? "" : "; ") + std::string(text);
  }
  const std::string summary = std::to_string(table.n_sig) + "/" + std::to_string(combined.size()) +
                              " timescales differ between groups. " +
                              (parts.empty() ? "No significant scales." : parts);
  // The rows are moved out of the table here, so the summary parts that read them have to be built
  // earlier.
  Value out = envelope(descriptors(), summary, warnings, std::move(table.rows), table.n_sig,
                       static_cast<std::int64_t>(group_a.size()), static_cast<std::int64_t>(group_b.size()));
  // Only the reported value is rounded; the seconds in the labels use the exact mean.
  out["fps"] = round_half_even(fps, 1);
  return out;
}

}  // namespace zorvela::analyzers
