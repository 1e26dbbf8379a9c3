#include "larva_plate_runtime/background.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "base/rounding.h"
#include "common/frame_median.h"
#include "common/stats.h"

namespace zorvela::larva_plate {

namespace {

// Per-pixel median of 8-bit frames, the mean of the middle two truncated for
// an even count. Outside `picture` every canvas frame is 0, and so is the
// median.
cv::Mat median_frame(const std::vector<cv::Mat>& frames, const cv::Rect& picture) {
  cv::Mat out = cv::Mat::zeros(frames[0].rows, frames[0].cols, CV_8U);
  std::vector<cv::Mat> inside;
  inside.reserve(frames.size());
  for (const cv::Mat& f : frames) inside.push_back(f(picture));
  video::median_frame(inside).copyTo(out(picture));
  return out;
}

// Median of a - b over two 8-bit crops of one size, as the float median of
// the differences would give it: these are whole numbers in [-255, 255], so
// a count of each replaces sorting a copy of every pixel.
float median_byte_difference(const cv::Mat& a8, const cv::Mat& b8) {
  std::array<std::uint32_t, 511> counts{};
  for (int y = 0; y < a8.rows; ++y) {
    const std::uint8_t* a = a8.ptr<std::uint8_t>(y);
    const std::uint8_t* b = b8.ptr<std::uint8_t>(y);
    for (int x = 0; x < a8.cols; ++x) ++counts[static_cast<std::size_t>(255 + a[x] - b[x])];
  }
  const std::size_t n = a8.total(), mid = n / 2;
  // The values at sorted places mid - 1 and mid.
  int lower = 0, upper = 0;
  std::size_t seen = 0;
  bool have_lower = mid == 0;
  for (int v = 0; v < 511; ++v) {
    const std::size_t next = seen + counts[static_cast<std::size_t>(v)];
    if (!have_lower && next > mid - 1) {
      lower = v - 255;
      have_lower = true;
    }
    if (next > mid) {
      upper = v - 255;
      break;
    }
    seen = next;
  }
  if (n % 2) return static_cast<float>(upper);
  return (static_cast<float>(lower) + static_cast<float>(upper)) / 2.0f;
}

// Median of a - b in float32 over two crops of one size.
float median_difference(const cv::Mat& a, const cv::Mat& b) {
  if (a.type() == CV_8UC1 && b.type() == CV_8UC1) return median_byte_difference(a, b);
  cv::Mat a32, b32;
  a.convertTo(a32, CV_32F);
  b.convertTo(b32, CV_32F);
  std::vector<float> d;
  d.reserve(a32.total());
  for (int y = 0; y < a32.rows; ++y)
    for (int x = 0; x < a32.cols; ++x) d.push_back(a32.at<float>(y, x) - b32.at<float>(y, x));
  return stats::median_inplace(std::span<float>(d));
}

cv::Rect region(const Box& b) { return cv::Rect(b[0], b[1], b[2] - b[0], b[3] - b[1]); }

// `source` in `r`, in float32, moved by the median of reference - source
// there and clipped to [0, 255].
cv::Mat aligned_crop(const cv::Mat& reference, const cv::Mat& source, const cv::Rect& r) {
  cv::Mat crop;
  source(r).convertTo(crop, CV_32F);
  cv::Mat moved = crop + median_difference(reference(r), source(r));
  cv::max(moved, 0.0f, moved);
  cv::min(moved, 255.0f, moved);
  return moved;
}

}  // namespace

std::vector<std::int32_t> evenly_spaced_frames(std::int64_t a, std::int64_t b, int n) {
  std::vector<std::int32_t> out;
  const double step = static_cast<double>(b - a) / static_cast<double>(n - 1);
  for (int k = 0; k < n; ++k) {
    const double value = k == n - 1 ? static_cast<double>(b) : k * step + static_cast<double>(a);
    out.push_back(static_cast<std::int32_t>(std::floor(value)));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::int32_t> background_sample_indices(std::int64_t frame, std::int64_t count, double fps, int samples) {
  const double window = BACKGROUND_WINDOW_SECONDS * fps / 2.0;
  // As Python's round(): NaN is a bad value, an infinite rate an overflow.
  if (std::isnan(window)) throw InvalidValue("cannot convert float NaN to integer");
  if (std::isinf(window)) throw std::overflow_error("cannot convert float infinity to integer");
  // A window past any frame count covers the whole video; kept inside 64 bits.
  const std::int64_t half = std::max<std::int64_t>(1, round_half_even_int(std::clamp(window, -0x1p62, 0x1p62)));
  const std::int64_t first = std::max<std::int64_t>(0, frame - half);
  const std::int64_t last = std::min<std::int64_t>(count - 1, frame + half);
  std::vector<std::int32_t> spaced = evenly_spaced_frames(first, last, samples + 1);
  spaced.erase(std::remove(spaced.begin(), spaced.end(), static_cast<std::int32_t>(frame)), spaced.end());
  if (static_cast<int>(spaced.size()) > samples) spaced.resize(samples);
  if (spaced.size() < 3) throw InvalidValue("fry_plate_background_frames_unavailable");
  return spaced;
}

GhostCleaner::GhostCleaner(const std::vector<cv::Mat>& local) {
  const int rows = local[0].rows, cols = local[0].cols;
  // The float median of each pixel: the middle value, or the exact mean of
  // the middle two.
  const std::size_t n = local.size();
  median_.create(rows, cols, CV_32F);
  const auto band = [&](int top, int bottom) {
    std::vector<cv::Mat> part;
    part.reserve(n);
    for (const cv::Mat& l : local) part.push_back(l.rowRange(top, bottom));
    const std::vector<cv::Mat> middle = video::rank_frames(part, {(n - 1) / 2, n / 2});
    for (int y = top; y < bottom; ++y) {
      const std::uint8_t* lower = middle[0].ptr<std::uint8_t>(y - top);
      const std::uint8_t* upper = middle[1].ptr<std::uint8_t>(y - top);
      float* m = median_.ptr<float>(y);
      for (int x = 0; x < cols; ++x)
        m[x] = static_cast<float>(n % 2 ? static_cast<double>(upper[x])
                                        : (static_cast<double>(lower[x]) + static_cast<double>(upper[x])) / 2.0);
    }
  };
  band(0, rows);
}

namespace {

#if defined(__x86_64__)
// OpenCV's separable float filter as its AVX2 build runs it, sixteen places
// at a time: each output of a row is the taps' products summed by fused
// multiply-adds in tap order from zero; each output of a column its middle
// row times the middle tap, then each pair of rows the same distance away
// summed and fused in with their tap, nearest first. The same operations on
// each value in the same order: the same floats.
__attribute__((target("avx512f"))) void taps_along_row(const float* ext, const float* k, int taps, float* out,
                                                       int cols) {
  int x = 0;
  for (; x + 64 <= cols; x += 64) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int t = 0; t < taps; ++t) {
      const __m512 f = _mm512_set1_ps(k[t]);
      const float* e = ext + x + t;
      a0 = _mm512_fmadd_ps(_mm512_loadu_ps(e), f, a0);
      a1 = _mm512_fmadd_ps(_mm512_loadu_ps(e + 16), f, a1);
      a2 = _mm512_fmadd_ps(_mm512_loadu_ps(e + 32), f, a2);
      a3 = _mm512_fmadd_ps(_mm512_loadu_ps(e + 48), f, a3);
    }
    _mm512_storeu_ps(out + x, a0);
    _mm512_storeu_ps(out + x + 16, a1);
    _mm512_storeu_ps(out + x + 32, a2);
    _mm512_storeu_ps(out + x + 48, a3);
  }
  for (; x + 16 <= cols; x += 16) {
    __m512 a = _mm512_setzero_ps();
    for (int t = 0; t < taps; ++t) a = _mm512_fmadd_ps(_mm512_loadu_ps(ext + x + t), _mm512_set1_ps(k[t]), a);
    _mm512_storeu_ps(out + x, a);
  }
  for (; x < cols; ++x) {
    float a = 0.0f;
    for (int t = 0; t < taps; ++t) a = std::fma(ext[x + t], k[t], a);
    out[x] = a;
  }
}

// rows[0 .. 2r]: the rows r above to r below the output's.
__attribute__((target("avx512f"))) void taps_down_column(const float* const* rows, const float* k, int r, float* out,
                                                         int cols) {
  const float* c = rows[r];
  int x = 0;
  for (; x + 64 <= cols; x += 64) {
    const __m512 m = _mm512_set1_ps(k[r]);
    __m512 a0 = _mm512_mul_ps(_mm512_loadu_ps(c + x), m), a1 = _mm512_mul_ps(_mm512_loadu_ps(c + x + 16), m),
           a2 = _mm512_mul_ps(_mm512_loadu_ps(c + x + 32), m), a3 = _mm512_mul_ps(_mm512_loadu_ps(c + x + 48), m);
    for (int t = 1; t <= r; ++t) {
      const float* below = rows[r + t] + x;
      const float* above = rows[r - t] + x;
      const __m512 f = _mm512_set1_ps(k[r + t]);
      a0 = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(below), _mm512_loadu_ps(above)), f, a0);
      a1 = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(below + 16), _mm512_loadu_ps(above + 16)), f, a1);
      a2 = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(below + 32), _mm512_loadu_ps(above + 32)), f, a2);
      a3 = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(below + 48), _mm512_loadu_ps(above + 48)), f, a3);
    }
    _mm512_storeu_ps(out + x, a0);
    _mm512_storeu_ps(out + x + 16, a1);
    _mm512_storeu_ps(out + x + 32, a2);
    _mm512_storeu_ps(out + x + 48, a3);
  }
  for (; x + 16 <= cols; x += 16) {
    __m512 a = _mm512_mul_ps(_mm512_loadu_ps(c + x), _mm512_set1_ps(k[r]));
    for (int t = 1; t <= r; ++t)
      a = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(rows[r + t] + x), _mm512_loadu_ps(rows[r - t] + x)),
                          _mm512_set1_ps(k[r + t]), a);
    _mm512_storeu_ps(out + x, a);
  }
  for (; x < cols; ++x) {
    float a = c[x] * k[r];
    for (int t = 1; t <= r; ++t) a = std::fma(rows[r + t][x] + rows[r - t][x], k[r + t], a);
    out[x] = a;
  }
}

bool has_avx512f() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
  return supported;
}
#endif

}  // namespace

void gaussian_blur_as_opencv(const cv::Mat& src, cv::Mat& dst, double sigma) {
  const int taps = cvRound(sigma * 4 * 2 + 1) | 1, r = taps / 2;
#if defined(__x86_64__)
  // A picture larger than the kernel's reach, so that its mirrored border
  // goes back once (BORDER_REFLECT_101); anything else, or a processor
  // without these units, is OpenCV's own.
  if (has_avx512f() && src.type() == CV_32FC1 && src.rows > r + 1 && src.cols > r + 1 && src.isContinuous() &&
      src.data != dst.data) {
    const cv::Mat kernel = cv::getGaussianKernel(taps, sigma, CV_32F);
    const float* k = kernel.ptr<float>();
    const int rows = src.rows, cols = src.cols;
    thread_local cv::Mat along;
    thread_local std::vector<float> ext;
    along.create(rows, cols, CV_32F);
    ext.resize(static_cast<std::size_t>(cols + 2 * r));
    for (int y = 0; y < rows; ++y) {
      const float* s = src.ptr<float>(y);
      for (int x = 0; x < r; ++x) {
        ext[static_cast<std::size_t>(r - 1 - x)] = s[x + 1];
        ext[static_cast<std::size_t>(r + cols + x)] = s[cols - 2 - x];
      }
      std::copy(s, s + cols, ext.begin() + r);
      taps_along_row(ext.data(), k, taps, along.ptr<float>(y), cols);
    }
    dst.create(rows, cols, CV_32F);
    std::vector<const float*> window(static_cast<std::size_t>(taps));
    for (int y = 0; y < rows; ++y) {
      for (int t = -r; t <= r; ++t) {
        const int at = y + t < 0 ? -(y + t) : y + t >= rows ? 2 * rows - 2 - (y + t) : y + t;
        window[static_cast<std::size_t>(t + r)] = along.ptr<float>(at);
      }
      taps_down_column(window.data(), k, r, dst.ptr<float>(y), cols);
    }
    return;
  }
#endif
  cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma);
}

cv::Mat GhostCleaner::clean(const cv::Mat& background, cv::Mat& residual, cv::Mat& broad) const {
  // The passes before and after the blur go in one loop each.
  const int rows = median_.rows, cols = median_.cols;
  residual.create(rows, cols, CV_32F);
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* b = background.ptr<std::uint8_t>(y);
    const float* m = median_.ptr<float>(y);
    float* r = residual.ptr<float>(y);
    for (int x = 0; x < cols; ++x) r[x] = static_cast<float>(b[x]) - m[x];
  }
  gaussian_blur_as_opencv(residual, broad, BACKGROUND_SIGMA);
  cv::Mat eight(rows, cols, CV_8U);
  for (int y = 0; y < rows; ++y) {
    const float* m = median_.ptr<float>(y);
    const float* g = broad.ptr<float>(y);
    std::uint8_t* e = eight.ptr<std::uint8_t>(y);
    for (int x = 0; x < cols; ++x) e[x] = static_cast<std::uint8_t>(std::min(std::max(m[x] + g[x], 0.0f), 255.0f));
  }
  return eight;
}

std::vector<cv::Mat> suppress_background_ghosts(const std::vector<cv::Mat>& local) {
  const GhostCleaner cleaner(local);
  std::vector<cv::Mat> out;
  out.reserve(local.size());
  cv::Mat residual, broad;  // reused from one background to the next
  for (const cv::Mat& l : local) out.push_back(cleaner.clean(l, residual, broad));
  return out;
}

cv::Mat normalized_quantile(const cv::Mat& current, const std::vector<cv::Mat>& samples, const Box& box) {
  const cv::Rect r = region(box);
  std::vector<cv::Mat> aligned;
  for (const auto& sample : samples) aligned.push_back(aligned_crop(current, sample, r));
  const std::size_t n = aligned.size();
  // Linear quantile in float32, in NumPy's two lerp forms.
  const float p = static_cast<float>(BACKGROUND_QUANTILE) * static_cast<float>(n - 1);
  const std::size_t i = static_cast<std::size_t>(std::floor(p));
  const float g = p - static_cast<float>(i);
  cv::Mat out(r.height, r.width, CV_8U);
  std::vector<float> v(n);
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      for (std::size_t k = 0; k < n; ++k) v[k] = aligned[k].at<float>(y, x);
      // Only the sorted places i and i + 1 are read: the values there are the
      // same found by selection (finite floats are totally ordered, and the
      // quantile is cast to 8 bits, so zeros of either sign give the same).
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
      float q = v[i];
      if (g != 0.0f && i + 1 < n) {
        const float a = v[i], b = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(i) + 1, v.end()), d = b - a;
        q = g >= 0.5f ? b - (1.0f - g) * d : a + g * d;
      }
      out.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(q);
    }
  return out;
}

Backgrounds prepare_backgrounds(VideoReader& capture, std::int64_t total, double fps, const FrameTransform& transform,
                                const std::vector<Box>& boxes, std::int64_t well_count) {
  const int requested = well_count > 24 ? 40 : 24;
  std::int64_t first = std::max<std::int64_t>(20, total / 50);
  std::int64_t last = std::min<std::int64_t>(total - 21, (total * 49) / 50);
  if (last <= first) {
    first = 1;
    last = std::max<std::int64_t>(2, total - 2);
  }
  Backgrounds out;
  out.anchors = evenly_spaced_frames(first, last, requested);
  const cv::Rect picture =
      cv::Rect(static_cast<int>(transform.offset_x), static_cast<int>(transform.offset_y),
               static_cast<int>(transform.resized_width), static_cast<int>(transform.resized_height)) &
      cv::Rect(0, 0, static_cast<int>(transform.canvas_width), static_cast<int>(transform.canvas_height));
  auto read = [&](std::int64_t index) {
    try {
      return read_padded_gray(capture, index, transform);
    } catch (const std::runtime_error&) {
      // A video whose metadata claims one frame more than it holds (the run
      // accepts those) cannot give its last frame: the frame before stands in.
      if (index != total - 1 || index == 0) throw;
      return read_padded_gray(capture, index - 1, transform);
    }
  };
  // Each anchor's samples in turn, a seek and a read each, let go after its
  // median: a frame in two anchors' windows is read twice.
  std::vector<cv::Mat> local;
  for (const std::int32_t anchor : out.anchors) {
    std::vector<cv::Mat> frames;
    for (const auto index : background_sample_indices(anchor, total, fps)) frames.push_back(read(index));
    local.push_back(median_frame(frames, picture));
  }
  out.backgrounds = suppress_background_ghosts(local);
  for (const auto index : evenly_spaced_frames(0, total - 1, FULL_VIDEO_BACKGROUND_SAMPLES))
    out.sample_indices.push_back(index);
  std::vector<cv::Mat> samples;
  for (const auto index : out.sample_indices) samples.push_back(read(index));
  out.master = master_background(out.backgrounds[0], samples, boxes);
  return out;
}

cv::Mat master_background(const cv::Mat& first_background, const std::vector<cv::Mat>& samples,
                          const std::vector<Box>& boxes) {
  cv::Mat master = first_background.clone();
  // Well after well on the caller's thread, pasted in order: where boxes
  // overlap the later one wins.
  for (const Box& box : boxes) normalized_quantile(samples[0], samples, box).copyTo(master(region(box)));
  return master;
}

std::size_t nearest_anchor(std::int64_t frame, const std::vector<std::int32_t>& anchors) {
  const auto position = static_cast<std::size_t>(
      std::lower_bound(anchors.begin(), anchors.end(), frame, [](std::int32_t a, std::int64_t f) { return a < f; }) -
      anchors.begin());
  if (position == 0) return 0;
  if (position == anchors.size()) return anchors.size() - 1;
  return frame - anchors[position - 1] <= anchors[position] - frame ? position - 1 : position;
}

cv::Mat shifted_master_background(const cv::Mat& current, const cv::Mat& baseline, const cv::Mat& master,
                                  const std::vector<Box>& boxes) {
  std::vector<std::size_t> all(boxes.size());
  for (std::size_t w = 0; w < boxes.size(); ++w) all[w] = w;
  return shifted_master_background(current, baseline, master, boxes, all);
}

namespace {

// A well's box of the master moved to the frame's level, 8-bit.
cv::Mat shifted_crop(const cv::Mat& current, const cv::Mat& master, const cv::Rect& r) {
  const cv::Mat moved = aligned_crop(current, master, r);
  cv::Mat eight(r.height, r.width, CV_8U);
  for (int y = 0; y < r.height; ++y) {
    const float* m = moved.ptr<float>(y);
    std::uint8_t* e = eight.ptr<std::uint8_t>(y);
    for (int x = 0; x < r.width; ++x) e[x] = static_cast<std::uint8_t>(m[x]);
  }
  return eight;
}

}  // namespace

cv::Mat shifted_master_background(const cv::Mat& current, const cv::Mat& baseline, const cv::Mat& master,
                                  const std::vector<Box>& boxes, const std::vector<std::size_t>& wells) {
  cv::Mat background = baseline.clone();
  // Well after well on the caller's thread, pasted in order: where boxes
  // overlap the later one wins.
  for (const std::size_t w : wells) {
    const cv::Rect r = region(boxes[w]);
    shifted_crop(current, master, r).copyTo(background(r));
  }
  return background;
}

std::vector<cv::Mat> shifted_master_in_boxes(const cv::Mat& current, const cv::Mat& baseline, const cv::Mat& master,
                                             const std::vector<Box>& boxes, const std::vector<std::size_t>& wells) {
  // Each well reaching one of these is shifted once; its part inside each
  // box is pasted over the baseline's in well order, the later winning as
  // in the whole.
  const std::vector<std::size_t> reaching = wells_reaching(boxes, wells);
  std::vector<cv::Mat> shifted(reaching.size());
  for (std::size_t k = 0; k < reaching.size(); ++k)
    shifted[k] = shifted_crop(current, master, region(boxes[reaching[k]]));
  std::vector<cv::Mat> out;
  out.reserve(wells.size());
  for (const std::size_t i : wells) {
    const cv::Rect r = region(boxes[i]);
    cv::Mat crop = baseline(r).clone();
    for (std::size_t k = 0; k < reaching.size(); ++k) {
      const cv::Rect from = region(boxes[reaching[k]]), common = from & r;
      if (common.area() > 0) shifted[k](common - from.tl()).copyTo(crop(common - r.tl()));
    }
    out.push_back(crop);
  }
  return out;
}

std::vector<std::size_t> wells_reaching(const std::vector<Box>& boxes, const std::vector<std::size_t>& wells) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < boxes.size(); ++j) {
    const cv::Rect rj = region(boxes[j]);
    for (const std::size_t i : wells)
      if (i == j || (rj & region(boxes[i])).area() > 0) {
        out.push_back(j);
        break;
      }
  }
  return out;
}

}  // namespace zorvela::larva_plate
