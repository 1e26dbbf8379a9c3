#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/frame_median.h"
#include "common/labelling.h"
#include "common/video_file.h"
#include "common/wanted_frames.h"
#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

namespace {

// Bodies scoring below this are not kept as fish.
constexpr double kMinBodyScore = 0.45;
// The animals are darker than the floor when at least this share of the
// bodies the background's sample frames show are, of at least so many.
constexpr double kDarkerShare = 0.85;
constexpr std::int64_t kFewestShadedBodies = 8;

cv::Mat to_lab(const cv::Mat& bgr) {
  cv::Mat lab;
  cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
  return lab;
}

// One body's axis through a set of pixels: their mean, the unit direction of
// their largest spread and how far they reach along it either way.
struct Axis {
  cv::Point2f mean, dir;
  float lo = 0, hi = 0;
};

// Every body's axis at once, one pass over the pixels per sum: each body's
// sums still add its own pixels in their order. False when a body holds
// fewer than 3 pixels.
bool fit_axes(const std::vector<cv::Point2f>& pts, const std::vector<int>& label, int k, std::vector<Axis>& axes) {
  thread_local std::vector<double> acc;
  acc.assign(std::size_t(6 * k), 0.0);
  double* const sx = acc.data();
  double* const sy = sx + k;
  double* const n = sy + k;
  for (std::size_t p = 0; p < pts.size(); ++p) {
    const int j = label[p];
    sx[j] += pts[p].x, sy[j] += pts[p].y, ++n[j];
  }
  for (int j = 0; j < k; ++j)
    if (n[j] < 3) return false;
  double* const mx = n + k;
  double* const my = mx + k;
  for (int j = 0; j < k; ++j) mx[j] = sx[j] / n[j], my[j] = sy[j] / n[j];
  // The sums of the first pass are spent: their room takes the spreads.
  double* const xx = sx;
  double* const yy = sy;
  double* const xy = n;
  for (int j = 0; j < k; ++j) xx[j] = yy[j] = xy[j] = 0;
  for (std::size_t p = 0; p < pts.size(); ++p) {
    const int j = label[p];
    const double dx = pts[p].x - mx[j], dy = pts[p].y - my[j];
    xx[j] += dx * dx, yy[j] += dy * dy, xy[j] += dx * dy;
  }
  for (int j = 0; j < k; ++j) {
    Axis& out = axes[std::size_t(j)];
    const double theta = 0.5 * std::atan2(2.0 * xy[j], xx[j] - yy[j]);
    out.mean = cv::Point2f(float(mx[j]), float(my[j]));
    out.dir = cv::Point2f(float(std::cos(theta)), float(std::sin(theta)));
    out.lo = 1e30f, out.hi = -1e30f;
  }
  for (std::size_t p = 0; p < pts.size(); ++p) {
    Axis& a = axes[std::size_t(label[p])];
    const float t = (pts[p] - a.mean).dot(a.dir);
    a.lo = std::min(a.lo, t), a.hi = std::max(a.hi, t);
  }
  return true;
}

// Thin bodies that cross, touch end to end or lie side by side are lines,
// not round clusters: each pixel goes to the nearest of k body axes (as
// segments) and each axis is refitted to its pixels. Returns the summed
// squared distance, or infinity when a body lost its pixels.
double split_along_axes(const std::vector<cv::Point2f>& pts, int k, std::vector<int>& label, std::vector<Axis>& axes) {
  axes.assign(std::size_t(k), Axis{});
  double residual = std::numeric_limits<double>::infinity();
  for (int iteration = 0; iteration < 8; ++iteration) {
    if (!fit_axes(pts, label, k, axes)) return std::numeric_limits<double>::infinity();
    double sum = 0;
    bool changed = false;
    for (std::size_t p = 0; p < pts.size(); ++p) {
      int best = 0;
      float best_d = 1e30f;
      for (int j = 0; j < k; ++j) {
        const Axis& a = axes[std::size_t(j)];
        const float t = std::clamp((pts[p] - a.mean).dot(a.dir), a.lo, a.hi);
        const cv::Point2f d = pts[p] - (a.mean + a.dir * t);
        if (d.dot(d) < best_d) best_d = d.dot(d), best = j;
      }
      sum += best_d;
      if (label[p] != best) changed = true, label[p] = best;
    }
    residual = sum;
    if (!changed) break;
  }
  if (!fit_axes(pts, label, k, axes)) return std::numeric_limits<double>::infinity();
  return residual;
}

// Whether two of the axes run alongside each other (within 20 degrees) with
// their middles less than width apart across them.
bool halves_one_body(const std::vector<Axis>& axes, double width) {
  const double parallel = std::cos(20.0 * CV_PI / 180.0);
  for (std::size_t a = 0; a < axes.size(); ++a)
    for (std::size_t b = a + 1; b < axes.size(); ++b) {
      const Axis& p = axes[a];
      const Axis& q = axes[b];
      if (std::fabs(p.dir.dot(q.dir)) < parallel) continue;
      const cv::Point2f mp = p.mean + p.dir * (0.5f * (p.lo + p.hi)), mq = q.mean + q.dir * (0.5f * (q.lo + q.hi));
      if (std::fabs((mq - mp).dot(cv::Point2f(-p.dir.y, p.dir.x))) < width) return true;
    }
  return false;
}

// Up to 10 rounds of k-means from the given centres: each point to its
// nearest centre, each centre to the mean of its points. A round that
// moves no point leaves the centres as they were, and so would every round
// after it: the rounds stop there.
void nearest_centres(const std::vector<cv::Point2f>& pts, std::vector<cv::Point2f>& centre, std::vector<int>& label) {
  const std::size_t k = centre.size();
  thread_local std::vector<cv::Point2f> sum;
  thread_local std::vector<int> n;
  for (int iteration = 0; iteration < 10; ++iteration) {
    sum.assign(k, {0.f, 0.f});
    n.assign(k, 0);
    bool changed = false;
    for (std::size_t p = 0; p < pts.size(); ++p) {
      int best = 0;
      float best_d = 1e30f;
      for (std::size_t j = 0; j < k; ++j) {
        const cv::Point2f d = pts[p] - centre[j];
        if (d.dot(d) < best_d) best_d = d.dot(d), best = int(j);
      }
      if (label[p] != best) changed = true, label[p] = best;
      sum[std::size_t(best)] += pts[p];
      ++n[std::size_t(best)];
    }
    // The first round starts from centres no labels gave.
    if (iteration > 0 && !changed) break;
    for (std::size_t j = 0; j < k; ++j)
      if (n[j]) centre[j] = sum[j] / float(n[j]);
  }
}

// Labels by the direction pixels run in: each pixel's direction from the
// spread of the pixels within 3 px of it, the doubled angles grouped into k
// by their nearest of k directions (started from the most clearly directed
// pixel and then the ones least like those taken). Two thin bodies that
// cross or meet at an angle run in two directions wherever they do not
// overlap, where their nearest centres would cut both across.
void label_by_direction(const std::vector<cv::Point2f>& pts, const cv::Size& size, int k, std::vector<int>& label) {
  // Each window's sums from summed tables of the pixels and their powers of
  // x and y: every sum is a whole number, so it comes out exactly as added
  // up pixel by pixel, at a few reads per pixel instead of a whole window.
  const int w = size.width, h = size.height, stride = w + 1;
  thread_local std::vector<std::int64_t> table;
  table.assign(std::size_t(6) * std::size_t(stride) * std::size_t(h + 1), 0);
  const std::size_t plane = std::size_t(stride) * std::size_t(h + 1);
  auto at = [&](int q, int x, int y) -> std::int64_t& {
    return table[std::size_t(q) * plane + std::size_t(y) * std::size_t(stride) + std::size_t(x)];
  };
  for (const auto& pt : pts) {
    const std::int64_t x = std::int64_t(pt.x), y = std::int64_t(pt.y);
    const int tx = int(x) + 1, ty = int(y) + 1;
    at(0, tx, ty) = 1, at(1, tx, ty) = x, at(2, tx, ty) = y, at(3, tx, ty) = x * x, at(4, tx, ty) = y * y,
              at(5, tx, ty) = x * y;
  }
  for (int q = 0; q < 6; ++q)
    for (int y = 1; y <= h; ++y) {
      std::int64_t run = 0;
      for (int x = 1; x <= w; ++x) {
        run += at(q, x, y);
        at(q, x, y) = run + at(q, x, y - 1);
      }
    }
  constexpr int r = 3;
  std::vector<cv::Point2f> dir(pts.size());
  for (std::size_t p = 0; p < pts.size(); ++p) {
    const int x = int(pts[p].x), y = int(pts[p].y);
    const int x0 = std::max(0, x - r), x1 = std::min(w - 1, x + r) + 1;
    const int y0 = std::max(0, y - r), y1 = std::min(h - 1, y + r) + 1;
    std::int64_t s[6];
    for (int q = 0; q < 6; ++q) s[q] = at(q, x1, y1) - at(q, x0, y1) - at(q, x1, y0) + at(q, x0, y0);
    // The same sums about the pixel itself.
    const std::int64_t X = x, Y = y, m = s[0];
    const double n = double(m), sx = double(s[1] - m * X), sy = double(s[2] - m * Y),
                 xx = double(s[3] - 2 * X * s[1] + m * X * X), yy = double(s[4] - 2 * Y * s[2] + m * Y * Y),
                 xy = double(s[5] - X * s[2] - Y * s[1] + m * X * Y);
    const double cxx = xx / n - (sx / n) * (sx / n), cyy = yy / n - (sy / n) * (sy / n),
                 cxy = xy / n - (sx / n) * (sy / n);
    // The doubled angle, as long as the spread is one-sided.
    const double lean = std::hypot(cxx - cyy, 2 * cxy) / std::max(1e-9, cxx + cyy);
    const double theta = std::atan2(2 * cxy, cxx - cyy);
    dir[p] = cv::Point2f(float(lean * std::cos(theta)), float(lean * std::sin(theta)));
  }
  std::vector<cv::Point2f> centre;
  std::size_t first = 0;
  for (std::size_t p = 1; p < pts.size(); ++p)
    if (dir[p].dot(dir[p]) > dir[first].dot(dir[first])) first = p;
  centre.push_back(dir[first]);
  while (int(centre.size()) < k) {
    std::size_t far = 0;
    float far_d = -1;
    for (std::size_t p = 0; p < pts.size(); ++p) {
      float d = 1e30f;
      for (const auto& c : centre) d = std::min(d, (dir[p] - c).dot(dir[p] - c));
      if (d > far_d) far_d = d, far = p;
    }
    centre.push_back(dir[far]);
  }
  label.assign(pts.size(), 0);
  nearest_centres(dir, centre, label);
}
}  // namespace

// Stripes for a whole-image pass: a small image is one stripe on the calling
// thread, since waking the pool for it costs more than the pass.
namespace {
double image_stripes(const cv::Mat& image) {
  return std::max(1.0, std::floor(double(image.total()) * double(image.channels()) / double(1 << 19)));
}
}  // namespace

namespace {

// The blurred difference is also summed up in blocks of this many rows and
// columns, each by its largest value: a threshold's pixels can only lie in
// the blocks that reach it.
constexpr int kBlockRows = 16, kBlockCols = 32;

int blocks_over(int n, int block) { return (n + block - 1) / block; }

// The histogram of an 8-bit image's bytes.
std::array<std::int64_t, 256> histogram_u8(const cv::Mat& image, bool on_calling_thread) {
  // Rows are counted in stripes side by side; the counts add up exactly.
  std::array<std::int64_t, 256> hist{};
  std::mutex merge;
  const int width = image.cols * image.channels();
  cv::parallel_for_(
      cv::Range(0, image.rows),
      [&](const cv::Range& range) {
        // Four tables, so runs of one value do not wait on the same counter.
        std::array<std::array<std::int64_t, 256>, 4> part{};
        for (int r = range.start; r < range.end; ++r) {
          const auto* p = image.ptr<std::uint8_t>(r);
          int c = 0;
          for (; c + 4 <= width; c += 4) {
            ++part[0][p[c]];
            ++part[1][p[c + 1]];
            ++part[2][p[c + 2]];
            ++part[3][p[c + 3]];
          }
          for (; c < width; ++c) ++part[0][p[c]];
        }
        std::lock_guard lock(merge);
        for (std::size_t v = 0; v < 256; ++v) hist[v] += part[0][v] + part[1][v] + part[2][v] + part[3][v];
      },
      on_calling_thread ? 1.0 : image_stripes(image));
  return hist;
}

// Every block's largest value of a one-channel 8-bit image, row of blocks
// after row of blocks (the rows' column maxima kept in column_max while a
// row of blocks is read), and how many of its values are at most `low`.
std::int64_t block_max_and_count_to(const cv::Mat& image, std::uint8_t low, bool on_calling_thread,
                                    std::vector<std::uint8_t>& block_max, std::vector<std::uint8_t>& column_max) {
  CV_Assert(image.type() == CV_8UC1);
  const int width = image.cols;
  const int grid_cols = blocks_over(image.cols, kBlockCols), grid_rows = blocks_over(image.rows, kBlockRows);
  block_max.assign(std::size_t(grid_rows) * std::size_t(grid_cols), 0);
  std::atomic<std::int64_t> total{0};
  const bool one_stripe = on_calling_thread || image_stripes(image) < 1.5;
  cv::parallel_for_(
      cv::Range(0, grid_rows),
      [&](const cv::Range& range) {
        thread_local std::vector<std::uint8_t> own_columns;
        std::vector<std::uint8_t>& columns = one_stripe ? column_max : own_columns;
        columns.resize(std::size_t(width));
        std::int64_t count = 0;
        for (int br = range.start; br < range.end; ++br) {
          std::fill(columns.begin(), columns.end(), std::uint8_t(0));
          for (int r = br * kBlockRows, r1 = std::min(image.rows, r + kBlockRows); r < r1; ++r) {
            const auto* p = image.ptr<std::uint8_t>(r);
            std::uint8_t* m = columns.data();
            int c = 0;
#if CV_SIMD
            // Lane counters of 8 bits, emptied before they could wrap.
            constexpr int w = cv::v_uint8::nlanes;
            const cv::v_uint8 limit = cv::vx_setall_u8(low);
            while (c + w <= width) {
              cv::v_uint8 lanes = cv::vx_setzero_u8();
              for (int k = 0; k < 255 && c + w <= width; ++k, c += w) {
                const cv::v_uint8 v = cv::vx_load(p + c);
                cv::v_store(m + c, cv::v_max(cv::vx_load(m + c), v));
                lanes = cv::v_sub_wrap(lanes, v <= limit);  // a set lane is 255, so one more
              }
              count += cv::v_reduce_sum(lanes);
            }
#endif
            for (; c < width; ++c) {
              m[c] = std::max(m[c], p[c]);
              count += p[c] <= low;
            }
          }
          std::uint8_t* out = block_max.data() + std::size_t(br) * std::size_t(grid_cols);
          for (int b = 0; b < grid_cols; ++b) {
            const int c0 = b * kBlockCols, c1 = std::min(width, c0 + kBlockCols);
            out[b] = *std::max_element(columns.begin() + c0, columns.begin() + c1);
          }
        }
        total += count;
      },
      one_stripe ? 1.0 : image_stripes(image));
  return total;
}

double percentile_of(const std::array<std::int64_t, 256>& hist, double q) {
  std::int64_t n = 0;
  for (auto h : hist) n += h;
  if (n == 0) return std::nan("");
  // The k-th smallest value (0-based) from the histogram.
  auto kth = [&](std::int64_t k) {
    std::int64_t seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += hist[v];
      if (seen > k) return double(v);
    }
    return 255.0;
  };
  const double index = double(n - 1) * q;
  const double lo = std::floor(index);
  const double gamma = index - lo;
  const double a = kth(std::int64_t(lo));
  const double b = kth(std::min<std::int64_t>(n - 1, std::int64_t(lo) + 1));
  // NumPy's lerp: from the upper neighbour once past the middle.
  const double diff = b - a;
  return gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
}

}  // namespace

double percentile_u8(const cv::Mat& image, double q, bool on_calling_thread) {
  return percentile_of(histogram_u8(image, on_calling_thread), q);
}

namespace {

// The 8-bit Lab of every BGR colour met so far in the process, filled as
// colours are met: a pixel's Lab is a function of its colour alone, and a
// clip's frames hold far fewer colours than pixels, so each colour is
// converted by the library once instead of at every pixel of every frame.
// An entry is 0 until filled, then 1 << 24 | b << 16 | a << 8 | L (the
// bytes L, a, b in memory order on a little-endian machine); entries
// are single words, so threads filling the same one write the same value.
std::uint32_t* lab_table() {
  // Zeroed pages come from the system as they are first touched.
  static std::uint32_t* const table =
      static_cast<std::uint32_t*>(std::calloc(std::size_t(1) << 24, sizeof(std::uint32_t)));
  return table;
}

std::uint32_t colour_key(const std::uint8_t* px) {
  return std::uint32_t(px[0]) | std::uint32_t(px[1]) << 8 | std::uint32_t(px[2]) << 16;
}

// cv::cvtColor(src, dst, COLOR_BGR2Lab) into dst (8-bit, src's size, three
// channels) through the table.
// Columns c0 to c1 of one row of cv::cvtColor(src, dst, COLOR_BGR2Lab)
// through the table, cn bytes a source pixel; the row's other pixels stay.
void lab_run_through_table(const std::uint8_t* s, std::uint8_t* d, int cn, int c0, int c1) {
  std::uint32_t* const table = lab_table();
  thread_local std::vector<int> missing;
  thread_local cv::Mat missing_bgr, missing_lab;
  const auto entry = [table](std::uint32_t key) {
    return std::atomic_ref<std::uint32_t>(table[key]).load(std::memory_order_relaxed);
  };
  missing.clear();
  int c = c0;
  if constexpr (std::endian::native == std::endian::little) {
    // Whole words read and written: a pixel's key from the word at its
    // first byte, its Lab as the entry's word, whose fourth byte the next
    // pixel's Lab then overwrites. The run's last pixel, whose words would
    // reach past the run, goes byte by byte below.
    for (; c + 1 < c1; ++c) {
      std::uint32_t key;
      std::memcpy(&key, s + cn * c, 4);
      const std::uint32_t v = entry(key & 0xffffffu);
      if (!v) {
        missing.push_back(c);
        continue;
      }
      std::memcpy(d + 3 * c, &v, 4);
    }
  }
  for (; c < c1; ++c) {
    const std::uint32_t v = entry(colour_key(s + cn * c));
    if (!v) {
      missing.push_back(c);
      continue;
    }
    d[3 * c] = std::uint8_t(v);
    d[3 * c + 1] = std::uint8_t(v >> 8);
    d[3 * c + 2] = std::uint8_t(v >> 16);
  }
  if (missing.empty()) return;
  const int m = int(missing.size());
  missing_bgr.create(1, m, CV_8UC3);
  auto* mb = missing_bgr.ptr<std::uint8_t>(0);
  for (int k = 0; k < m; ++k) std::memcpy(mb + 3 * k, s + cn * missing[std::size_t(k)], 3);
  cv::cvtColor(missing_bgr, missing_lab, cv::COLOR_BGR2Lab);
  const auto* ml = missing_lab.ptr<std::uint8_t>(0);
  for (int k = 0; k < m; ++k) {
    const int c = missing[std::size_t(k)];
    const std::uint8_t* px = s + cn * c;
    std::memcpy(d + 3 * c, ml + 3 * k, 3);
    const std::uint32_t v =
        1u << 24 | std::uint32_t(ml[3 * k + 2]) << 16 | std::uint32_t(ml[3 * k + 1]) << 8 | ml[3 * k];
    std::atomic_ref<std::uint32_t>(table[colour_key(px)]).store(v, std::memory_order_relaxed);
  }
}

// cv::cvtColor(src, dst, COLOR_BGR2Lab) into dst (8-bit, src's size, three
// channels) through the table.
void lab_through_table(const cv::Mat& src, cv::Mat& dst) {
  if (!lab_table()) {
    cv::cvtColor(src, dst, cv::COLOR_BGR2Lab);
    return;
  }
  for (int r = 0; r < src.rows; ++r)
    lab_run_through_table(src.ptr<std::uint8_t>(r), dst.ptr<std::uint8_t>(r), src.channels(), 0, src.cols);
}

// Columns c0 to c1 of one row of the largest channel difference between two Lab rows.
void difference_run(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d, int c0, int c1) {
  int c = c0;
#if CV_SIMD
  // A vector's width of pixels at a time, channels taken apart.
  for (constexpr int w = cv::v_uint8::nlanes; c + w <= c1; c += w) {
    cv::v_uint8 a0, a1, a2, b0, b1, b2;
    cv::v_load_deinterleave(a + 3 * c, a0, a1, a2);
    cv::v_load_deinterleave(b + 3 * c, b0, b1, b2);
    cv::v_store(d + c, cv::v_max(cv::v_max(cv::v_absdiff(a0, b0), cv::v_absdiff(a1, b1)), cv::v_absdiff(a2, b2)));
  }
#endif
  for (; c < c1; ++c) {
    const int l = std::abs(int(a[3 * c]) - int(b[3 * c]));
    const int u = std::abs(int(a[3 * c + 1]) - int(b[3 * c + 1]));
    const int v = std::abs(int(a[3 * c + 2]) - int(b[3 * c + 2]));
    d[c] = std::uint8_t(std::max(std::max(l, u), v));
  }
}

}  // namespace

void warm_lab_conversion() {
  const cv::Mat one(1, 1, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat lab;
  cv::cvtColor(one, lab, cv::COLOR_BGR2Lab);
}

void lab_difference(const cv::Mat& bgr, const cv::Mat& background_lab, cv::Mat& lab, cv::Mat& difference,
                    bool on_calling_thread) {
  CV_Assert(bgr.depth() == CV_8U && (bgr.channels() == 3 || bgr.channels() == 4) && background_lab.type() == CV_8UC3 &&
            bgr.size() == background_lab.size());
  const int rows = bgr.rows, cols = bgr.cols;
  lab.create(bgr.size(), CV_8UC3);
  difference.create(rows, cols, CV_8U);
  // Lab and the largest of the three channels' absolute differences, in 8
  // bits, in one pass: a band of rows is converted and differenced while it
  // is still in cache. The library converts each pixel on its own, so a band
  // gets the same bytes as the whole image would. The conversion costs some
  // nanoseconds a pixel, so even a small arena is worth spreading over the pool.
  constexpr int kBandRows = 16;
  const auto bands = [&](const cv::Range& range) {
    for (int r0 = range.start; r0 < range.end; r0 += kBandRows) {
      const int r1 = std::min(range.end, r0 + kBandRows);
      cv::Mat band = lab.rowRange(r0, r1);
      lab_through_table(bgr.rowRange(r0, r1), band);
      for (int r = r0; r < r1; ++r)
        difference_run(lab.ptr<std::uint8_t>(r), background_lab.ptr<std::uint8_t>(r), difference.ptr<std::uint8_t>(r),
                       0, cols);
    }
  };
  if (on_calling_thread) bands(cv::Range(0, rows));
  else cv::parallel_for_(cv::Range(0, rows), bands, std::max(1.0, std::floor(double(bgr.total()) / double(1 << 14))));
}

void lab_difference_since(const cv::Mat& bgr, const cv::Mat& background_lab, cv::Mat& previous, cv::Mat& lab,
                          cv::Mat& difference, bool on_calling_thread, cv::Mat* changed) {
  CV_Assert(bgr.depth() == CV_8U && (bgr.channels() == 3 || bgr.channels() == 4) && background_lab.type() == CV_8UC3 &&
            bgr.size() == background_lab.size() && previous.type() == bgr.type() && previous.size() == bgr.size() &&
            lab.type() == CV_8UC3 && lab.size() == bgr.size() && difference.type() == CV_8U &&
            difference.size() == bgr.size());
  const int rows = bgr.rows, cols = bgr.cols, cn = bgr.channels();
  constexpr int kRun = kChangedRun;
  if (changed) changed->create(rows, (cols + kRun - 1) / kRun, CV_8U);
  if (!lab_table()) {
    bgr.copyTo(previous);
    lab_difference(bgr, background_lab, lab, difference, on_calling_thread);
    if (changed) changed->setTo(1);
    return;
  }
  // Most of a still camera's pixels come out of the decoder as they were in
  // the frame before: their Lab and difference stand. Pixels are compared a
  // run of kRun at a time; each changed run is converted again and kept.
  const auto changed_rows = [&](const cv::Range& range) {
    for (int r = range.start; r < range.end; ++r) {
      const auto* s = bgr.ptr<std::uint8_t>(r);
      auto* p = previous.ptr<std::uint8_t>(r);
      auto* l = lab.ptr<std::uint8_t>(r);
      const auto* b = background_lab.ptr<std::uint8_t>(r);
      auto* d = difference.ptr<std::uint8_t>(r);
      std::uint8_t* runs = changed ? changed->ptr<std::uint8_t>(r) : nullptr;
      if (runs) std::memset(runs, 0, std::size_t(changed->cols));
      for (int c = 0; c < cols;) {
        const int c1 = std::min(cols, c + kRun);
        const std::size_t bytes = std::size_t(cn) * std::size_t(c1 - c);
        if (std::memcmp(s + cn * c, p + cn * c, bytes) == 0) {
          c = c1;
          continue;
        }
        // Changed runs next to each other go as one.
        int e = c1;
        while (e < cols) {
          const int e1 = std::min(cols, e + kRun);
          if (std::memcmp(s + cn * e, p + cn * e, std::size_t(cn) * std::size_t(e1 - e)) == 0) break;
          e = e1;
        }
        std::memcpy(p + cn * c, s + cn * c, std::size_t(cn) * std::size_t(e - c));
        lab_run_through_table(s, l, cn, c, e);
        difference_run(l, b, d, c, e);
        if (runs) std::memset(runs + c / kRun, 1, std::size_t((e - c + kRun - 1) / kRun));
        c = e;
      }
    }
  };
  if (on_calling_thread) changed_rows(cv::Range(0, rows));
  else
    cv::parallel_for_(cv::Range(0, rows), changed_rows,
                      std::max(1.0, std::floor(double(bgr.total()) / double(1 << 14))));
}

namespace {

// The library's index mirrored at an edge, the edge pixel itself not
// repeated (BORDER_REFLECT_101).
int mirrored(int i, int n) {
  if (n == 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * n - 2 - i;
  return i;
}

// Columns lo to hi of row y of the 5 x 5 blur. For 8 bits the library's
// fixed point adds the weights 1 4 6 4 1 down and across in exact integers
// and rounds the sum over 256 half up; `down` takes the column sums.
void blur_row(const cv::Mat& src, int y, int lo, int hi, std::uint16_t* down, std::uint8_t* out) {
  const int rows = src.rows, cols = src.cols;
  const std::uint8_t* r[5];
  for (int k = 0; k < 5; ++k) r[k] = src.ptr<std::uint8_t>(mirrored(y + k - 2, rows));
  const int from = std::max(0, lo - 2), to = std::min(cols, hi + 2);
  int x = from;
#if CV_SIMD128
  for (; x + 8 <= to; x += 8) {
    const cv::v_uint16x8 p0 = cv::v_load_expand(r[0] + x), p1 = cv::v_load_expand(r[1] + x),
                         p2 = cv::v_load_expand(r[2] + x), p3 = cv::v_load_expand(r[3] + x),
                         p4 = cv::v_load_expand(r[4] + x);
    cv::v_store(down + x, p0 + p4 + ((p1 + p3) << 2) + (p2 << 2) + (p2 << 1));
  }
#endif
  for (; x < to; ++x) down[x] = std::uint16_t(r[0][x] + r[4][x] + 4 * (r[1][x] + r[3][x]) + 6 * r[2][x]);
  const auto edge = [&](int at) {
    const int sum = down[mirrored(at - 2, cols)] + down[mirrored(at + 2, cols)] +
                    4 * (down[mirrored(at - 1, cols)] + down[mirrored(at + 1, cols)]) + 6 * down[at];
    out[at] = std::uint8_t((sum + 128) >> 8);
  };
  x = lo;
  for (; x < hi && x < 2; ++x) edge(x);
  const int inner = std::min(hi, cols - 2);
#if CV_SIMD128
  // At most 16 * 255 * 16 + 128: the sums fit 16 bits.
  const cv::v_uint16x8 half = cv::v_setall_u16(128);
  for (; x + 8 <= inner; x += 8) {
    const cv::v_uint16x8 mid = cv::v_load(down + x);
    const cv::v_uint16x8 sum = cv::v_load(down + x - 2) + cv::v_load(down + x + 2) +
                               ((cv::v_load(down + x - 1) + cv::v_load(down + x + 1)) << 2) + (mid << 2) + (mid << 1);
    cv::v_pack_store(out + x, (sum + half) >> 8);
  }
#endif
  for (; x < inner; ++x) {
    const int sum = down[x - 2] + down[x + 2] + 4 * (down[x - 1] + down[x + 1]) + 6 * down[x];
    out[x] = std::uint8_t((sum + 128) >> 8);
  }
  for (; x < hi; ++x) edge(x);
}

}  // namespace

void blur_5x5(const cv::Mat& src, cv::Mat& dst, const cv::Mat* changed, bool on_calling_thread) {
  constexpr int kRun = kChangedRun;
  CV_Assert(src.type() == CV_8UC1 && (!changed || (changed->type() == CV_8UC1 && changed->rows == src.rows &&
                                                   changed->cols == (src.cols + kRun - 1) / kRun &&
                                                   dst.type() == CV_8UC1 && dst.size() == src.size())));
  CV_Assert(src.data != dst.data || src.empty());
  const int rows = src.rows, cols = src.cols;
  dst.create(src.size(), CV_8UC1);
  const auto stripe = [&](const cv::Range& range) {
    thread_local std::vector<std::uint16_t> down_buffer;
    thread_local std::vector<std::uint8_t> reach_buffer;
    down_buffer.resize(std::size_t(cols) + 8);
    std::uint16_t* const down = down_buffer.data();
    const int runs = changed ? changed->cols : 0;
    reach_buffer.resize(std::size_t(runs) + 8);
    std::uint8_t* const reach = reach_buffer.data();
    for (int y = range.start; y < range.end; ++y) {
      std::uint8_t* out = dst.ptr<std::uint8_t>(y);
      if (!changed) {
        blur_row(src, y, 0, cols, down, out);
        continue;
      }
      // A changed pixel reaches the outputs two rows and columns around it:
      // the runs of the five rows read, each widened by two columns.
      const std::uint8_t* m[5];
      for (int k = 0; k < 5; ++k) m[k] = changed->ptr<std::uint8_t>(mirrored(y + k - 2, rows));
      int j = 0;
      for (; j + 8 <= runs; j += 8) {
        std::uint64_t w = 0;
        for (int k = 0; k < 5; ++k) {
          std::uint64_t v;
          std::memcpy(&v, m[k] + j, 8);
          w |= v;
        }
        std::memcpy(reach + j, &w, 8);
      }
      for (; j < runs; ++j) reach[j] = m[0][j] | m[1][j] | m[2][j] | m[3][j] | m[4][j];
      for (j = 0; j < runs;) {
        if (!reach[j]) {
          ++j;
          continue;
        }
        const int j0 = j;
        while (j < runs && reach[j]) ++j;
        blur_row(src, y, std::max(0, j0 * kRun - 2), std::min(cols, j * kRun + 2), down, out);
      }
    }
  };
  if (on_calling_thread) stripe(cv::Range(0, rows));
  else cv::parallel_for_(cv::Range(0, rows), stripe, image_stripes(src));
}

namespace {

// Pixels around a block that reaches a threshold worked with it, across and
// down: more than any of the masks' passes reaches (the 7 x 5 closing, 3 and
// 2), so the whole-image passes leave every pixel outside the boxes clear.
constexpr int kMarginX = 4, kMarginY = 3;

// Two boxes no further apart than this both ways are worked as one, so the
// passes over one box never read a pixel of another.
constexpr int kBoxGap = 4;

// Past this many boxes, merging them costs more than it saves: the box
// around them all is worked instead.
constexpr std::size_t kMostBoxes = 256;

bool boxes_near(const cv::Rect& a, const cv::Rect& b) {
  const int gap_x = std::max(a.x, b.x) - std::min(a.x + a.width, b.x + b.width);
  const int gap_y = std::max(a.y, b.y) - std::min(a.y + a.height, b.y + b.height);
  return gap_x <= kBoxGap && gap_y <= kBoxGap;
}

cv::Rect bounding_box(const std::vector<cv::Rect>& boxes) {
  cv::Rect all;
  for (const cv::Rect& b : boxes) all = all.empty() ? b : (all | b);
  return all;
}

// The boxes (margins added, within the image) over every block whose largest
// value is at or above threshold, merged until no two lie near each other.
void boxes_reaching(const std::vector<std::uint8_t>& block_max, cv::Size size, double threshold,
                    std::vector<cv::Rect>& boxes) {
  boxes.clear();
  const int grid_cols = blocks_over(size.width, kBlockCols), grid_rows = blocks_over(size.height, kBlockRows);
  const cv::Rect image(0, 0, size.width, size.height);
  for (int br = 0; br < grid_rows; ++br) {
    const std::uint8_t* row = block_max.data() + std::size_t(br) * std::size_t(grid_cols);
    for (int b = 0; b < grid_cols;) {
      if (double(row[b]) < threshold) {
        ++b;
        continue;
      }
      const int b0 = b;
      while (b < grid_cols && double(row[b]) >= threshold) ++b;
      boxes.push_back(cv::Rect(b0 * kBlockCols - kMarginX, br * kBlockRows - kMarginY,
                               (b - b0) * kBlockCols + 2 * kMarginX, kBlockRows + 2 * kMarginY) &
                      image);
    }
  }
  if (boxes.size() > kMostBoxes) {
    boxes = {bounding_box(boxes)};
    return;
  }
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < boxes.size(); ++i)
      for (std::size_t j = i + 1; j < boxes.size();) {
        if (!boxes_near(boxes[i], boxes[j])) {
          ++j;
          continue;
        }
        boxes[i] |= boxes[j];
        boxes[j] = boxes.back();
        boxes.pop_back();
        merged = true;
        j = i + 1;  // the grown box may now be near ones already passed
      }
  }
}

// A buffer of the given size and type, 0 but where the last call wrote
// (`written`), those boxes then cleared unless `keep` covers them.
void clear_written(cv::Mat& image, cv::Size size, int type, const std::vector<cv::Rect>& written,
                   const std::vector<cv::Rect>& keep) {
  if (image.size() != size || image.type() != type) {
    image.create(size, type);
    image.setTo(0);
    return;
  }
  const std::size_t px = image.elemSize();
  for (const cv::Rect& b : written) {
    const bool covered = std::any_of(keep.begin(), keep.end(), [&](const cv::Rect& k) { return (b & k) == b; });
    if (covered) continue;
    for (int r = b.y; r < b.y + b.height; ++r)
      std::memset(image.ptr<std::uint8_t>(r) + px * std::size_t(b.x), 0, px * std::size_t(b.width));
  }
}

// cv::compare(src, threshold, dst, CMP_GE) where dst was all 0 outside boxes
// and src is below threshold there, then the image's outer `border` rows
// and columns cleared, in one pass over each box.
void compare_in(const cv::Mat& src, double threshold, cv::Mat& dst, const std::vector<cv::Rect>& boxes, int border) {
  const int rows = src.rows, cols = src.cols;
  const int left = std::min(border, cols), right = std::max(0, cols - border);
  const int top = std::min(border, rows), bottom = std::max(0, rows - border);
  // Values are whole numbers: at or above threshold is at or above its ceiling.
  const double least = std::ceil(threshold);
  const int at = least > 255 ? 256 : least < 0 ? 0 : int(least);
#if CV_SIMD128
  const cv::v_uint8x16 limit = cv::v_setall_u8(std::uint8_t(std::min(at, 255)));
#endif
  for (const cv::Rect& b : boxes)
    for (int r = b.y; r < b.y + b.height; ++r) {
      std::uint8_t* d = dst.ptr<std::uint8_t>(r);
      const int c0 = std::max(b.x, left), c1 = std::min(b.x + b.width, right);
      if (r < top || r >= bottom || c0 >= c1 || at > 255) {
        std::memset(d + b.x, 0, std::size_t(b.width));
        continue;
      }
      std::memset(d + b.x, 0, std::size_t(c0 - b.x));
      std::memset(d + c1, 0, std::size_t(b.x + b.width - c1));
      const std::uint8_t* p = src.ptr<std::uint8_t>(r);
      int c = c0;
#if CV_SIMD128
      for (; c + 16 <= c1; c += 16) cv::v_store(d + c, cv::v_load(p + c) >= limit);
#endif
      for (; c < c1; ++c) d[c] = p[c] >= at ? 255 : 0;
    }
}

// The library's small ellipses as the masks use them: the middle 2 * inner
// + 1 rows 2 * half + 1 wide, and one row above and below those one pixel
// wide (3 x 3: half 1, inner 0; 7 x 5: 3, 1; 5 x 5: 2, 1).
struct Ellipse {
  int half, inner;
};
constexpr Ellipse kOpenEllipse{1, 0}, kCloseEllipse{3, 1}, kSoftEllipse{2, 1};

// An erosion (or dilation) by the ellipse in place over one box, as the
// library's over the box within the whole image: the box's pixels read
// their neighbours outside it, and past the image's edge a value that
// changes nothing. The box and its reach are copied first, so every pixel
// reads the values from before the pass.
template <bool kErode>
void morph_box(cv::Mat& mask, const cv::Rect& box, Ellipse e) {
  const int reach = e.inner + 1, half = e.half, w = box.width, h = box.height;
  const int pw = w + 2 * half, ph = h + 2 * reach;
  const std::uint8_t outside = kErode ? 255 : 0;
  const auto op = [](std::uint8_t a, std::uint8_t b) { return kErode ? std::min(a, b) : std::max(a, b); };
  thread_local std::vector<std::uint8_t> padded_buffer, across_buffer;
  padded_buffer.resize(std::size_t(pw) * std::size_t(ph));
  across_buffer.resize(std::size_t(w) * std::size_t(ph));
  std::uint8_t* const padded = padded_buffer.data();
  std::uint8_t* const across = across_buffer.data();
  for (int r = 0; r < ph; ++r) {
    const int y = box.y - reach + r, x0 = box.x - half;
    std::uint8_t* p = padded + std::size_t(r) * std::size_t(pw);
    if (y < 0 || y >= mask.rows) {
      std::memset(p, outside, std::size_t(pw));
      continue;
    }
    const int c0 = std::max(0, -x0), c1 = std::min(pw, mask.cols - x0);
    std::memset(p, outside, std::size_t(c0));
    std::memcpy(p + c0, mask.ptr<std::uint8_t>(y) + x0 + c0, std::size_t(c1 - c0));
    std::memset(p + c1, outside, std::size_t(pw - c1));
  }
#if CV_SIMD128
  const auto vop = [](const cv::v_uint8x16& a, const cv::v_uint8x16& b) {
    return kErode ? cv::v_min(a, b) : cv::v_max(a, b);
  };
#endif
  // Each row of the middle rows' reach, taken across the full width.
  for (int r = 1; r + 1 < ph; ++r) {
    const std::uint8_t* p = padded + std::size_t(r) * std::size_t(pw);
    std::uint8_t* a = across + std::size_t(r) * std::size_t(w);
    int x = 0;
#if CV_SIMD128
    for (; x + 16 <= w; x += 16) {
      cv::v_uint8x16 v = cv::v_load(p + x);
      for (int k = 1; k <= 2 * half; ++k) v = vop(v, cv::v_load(p + x + k));
      cv::v_store(a + x, v);
    }
#endif
    for (; x < w; ++x) {
      std::uint8_t v = p[x];
      for (int k = 1; k <= 2 * half; ++k) v = op(v, p[x + k]);
      a[x] = v;
    }
  }
  // Then down: the middle rows across, the outer two at the centre column.
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* top = padded + std::size_t(y) * std::size_t(pw) + half;
    const std::uint8_t* bottom = padded + std::size_t(y + 2 * reach) * std::size_t(pw) + half;
    std::uint8_t* out = mask.ptr<std::uint8_t>(box.y + y) + box.x;
    int x = 0;
#if CV_SIMD128
    for (; x + 16 <= w; x += 16) {
      cv::v_uint8x16 v = vop(cv::v_load(top + x), cv::v_load(bottom + x));
      for (int dy = -e.inner; dy <= e.inner; ++dy)
        v = vop(v, cv::v_load(across + std::size_t(y + reach + dy) * std::size_t(w) + x));
      cv::v_store(out + x, v);
    }
#endif
    for (; x < w; ++x) {
      std::uint8_t v = op(top[x], bottom[x]);
      for (int dy = -e.inner; dy <= e.inner; ++dy) v = op(v, across[std::size_t(y + reach + dy) * std::size_t(w) + x]);
      out[x] = v;
    }
  }
}

// morphologyEx(MORPH_OPEN or MORPH_CLOSE) by the ellipse in place over
// each box: a box's pixels read their neighbours outside it in the whole
// image, where every pass leaves 0.
void morphology_in(cv::Mat& mask, int op, Ellipse e, const std::vector<cv::Rect>& boxes) {
  for (const cv::Rect& b : boxes) {
    if (b.empty()) continue;
    if (op == cv::MORPH_OPEN) morph_box<true>(mask, b, e), morph_box<false>(mask, b, e);
    else morph_box<false>(mask, b, e), morph_box<true>(mask, b, e);
  }
}

}  // namespace

void frame_masks(const cv::Mat& blurred, bool on_calling_thread, FrameMasks& out) {
  CV_Assert(blurred.type() == CV_8UC1);
  const int rows = blurred.rows, cols = blurred.cols;
  const cv::Size size = blurred.size();
  // The threshold is 0.72 of the 96th percentile within [9, 18]: a
  // percentile of at most 12 gives 9, and the pixels at most 12 tell that
  // without the histogram. The same pass takes the blocks' largest values.
  constexpr double kLeast = 9.0;
  constexpr std::uint8_t kLow = 12;
  static_assert(kLow * 0.72 <= kLeast && (kLow + 1) * 0.72 > kLeast);
  const std::int64_t low = block_max_and_count_to(blurred, kLow, on_calling_thread, out.block_max, out.column_max);
  const std::int64_t n = std::int64_t(blurred.total());
  // The percentile lies between the values ranked floor((n - 1) q) and the
  // one after it.
  const std::int64_t upper = std::min<std::int64_t>(n - 1, std::int64_t(std::floor(double(n - 1) * 0.96)) + 1);
  if (n > 0 && low > upper) out.threshold = kLeast;
  else out.threshold = std::max(kLeast, std::min(18.0, percentile_u8(blurred, 0.96, on_calling_thread) * 0.72));
  out.soft_threshold = std::max(4.0, out.threshold * 0.48);
  const int border = std::max(4, int(std::nearbyint(std::min(rows, cols) * 0.012)));

  // The strict mask: its pixels lie in the blocks reaching the threshold.
  boxes_reaching(out.block_max, size, out.threshold, out.next_boxes);
  clear_written(out.mask, size, CV_8U, out.mask_boxes, out.next_boxes);
  std::swap(out.mask_boxes, out.next_boxes);
  compare_in(blurred, out.threshold, out.mask, out.mask_boxes, border);
  morphology_in(out.mask, cv::MORPH_OPEN, kOpenEllipse, out.mask_boxes);
  morphology_in(out.mask, cv::MORPH_CLOSE, kCloseEllipse, out.mask_boxes);
  // Every body lies inside one box, with clear pixels around it. The library
  // starts each outline at its first pixel in the rows and gives the
  // outlines last found first: the boxes' outlines together, in that order,
  // are the whole mask's.
  out.contours.clear();
  for (const cv::Rect& b : out.mask_boxes) {
    cv::findContours(out.mask(b), out.box_contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, b.tl());
    for (auto& c : out.box_contours) out.contours.push_back(std::move(c));
  }
  if (out.mask_boxes.size() > 1)
    std::sort(out.contours.begin(), out.contours.end(), [](const auto& a, const auto& b) {
      return a.front().y != b.front().y ? a.front().y > b.front().y : a.front().x > b.front().x;
    });

  boxes_reaching(out.block_max, size, out.soft_threshold, out.next_boxes);
  clear_written(out.soft_mask, size, CV_8U, out.soft_boxes, out.next_boxes);
  std::swap(out.soft_boxes, out.next_boxes);
  compare_in(blurred, out.soft_threshold, out.soft_mask, out.soft_boxes, border);
  morphology_in(out.soft_mask, cv::MORPH_CLOSE, kSoftEllipse, out.soft_boxes);

  // The labels over the box around the soft boxes, from an even row and
  // column: the shared labelling numbers components by their first 2 x 2
  // block, which such a box keeps. It writes only the components' pixels,
  // all within the soft boxes: the last call's are cleared first.
  cv::Rect soft_all = bounding_box(out.soft_boxes);
  if (!soft_all.empty()) {
    const int x0 = soft_all.x & ~1, y0 = soft_all.y & ~1;
    soft_all = cv::Rect(x0, y0, soft_all.x + soft_all.width - x0, soft_all.y + soft_all.height - y0);
  }
  clear_written(out.soft_labels, size, CV_32S, out.label_boxes, {});
  out.label_boxes = out.soft_boxes;
  cv::Mat& stats = out.soft_stats;
  if (soft_all.empty()) {
    out.label_count = 1;
    stats.create(1, cv::CC_STAT_MAX, CV_32S);
  } else {
    cv::Mat labels = out.soft_labels(soft_all);
    out.label_count = labelling::components_with_stats(out.soft_mask(soft_all), labels, stats, true);
    for (int k = 1; k < out.label_count; ++k) {
      int* st = stats.ptr<int>(k);
      st[cv::CC_STAT_LEFT] += soft_all.x;
      st[cv::CC_STAT_TOP] += soft_all.y;
    }
  }
  // The background's row as over the whole mask: all of it, less the labelled pixels.
  int* st = stats.ptr<int>(0);
  const std::int64_t box_background = soft_all.empty() ? 0 : std::int64_t(st[cv::CC_STAT_AREA]);
  st[cv::CC_STAT_LEFT] = 0;
  st[cv::CC_STAT_TOP] = 0;
  st[cv::CC_STAT_WIDTH] = cols;
  st[cv::CC_STAT_HEIGHT] = rows;
  st[cv::CC_STAT_AREA] = int(std::int64_t(rows) * cols - soft_all.area() + box_background);
}

BackgroundBodyDetector::BackgroundBodyDetector(const cv::Mat& background, std::int64_t expected_animals, double scale)
    : scale_(scale), expected_animals_(std::max<std::int64_t>(2, expected_animals)) {
  static std::atomic<std::uint64_t> made{0};
  id_ = ++made;
  cv::resize(background, background_, cv::Size(), scale_, scale_, cv::INTER_AREA);
  // Kept in 8-bit Lab; the difference is taken in int, so nothing wraps.
  background_lab_ = to_lab(background_);
}

namespace {

// A body as the stages hand it on. Every mask is cut to its body's box, so a
// body costs its own pixels rather than whole-image passes.
struct Body {
  std::vector<cv::Point> contour;
  double area;
  cv::Rect box;
  cv::Mat component;   // box-sized
  int label = 0;       // the soft component it lies in, 0 for none
  cv::Point2d centre;  // of the strict outline: the body without its faint fins and tail
  bool grown = false;  // a core's share of a cut blob
  // Whether the frame shows it now (BackgroundBodyDetector::seen_now): -1 until asked.
  signed char seen = -1;
  // Its score once counted among the fish-like; NaN until then.
  double score = std::numeric_limits<double>::quiet_NaN();
};

// The whole-frame images live on from one frame to the next on the calling
// thread: a large arena would otherwise cost fresh pages each frame.
struct DetectScratch {
  cv::Mat image, lab, difference, blurred;
  FrameMasks masks;
  std::vector<cv::Rect> soft_boxes;
  // The last frame's bytes, whose Lab and unblurred difference against the
  // background of detector `since` lab and blurred still hold; 0: none.
  cv::Mat previous;
  std::uint64_t since = 0;
  cv::Mat changed;  // each row's runs converted again
};

cv::Point2d contour_centre(const std::vector<cv::Point>& c, const cv::Rect& box) {
  const cv::Moments mo = cv::moments(c);
  if (std::fabs(mo.m00) > 1e-09) return cv::Point2d(mo.m10 / mo.m00, mo.m01 / mo.m00);
  return cv::Point2d(box.x + box.width / 2.0, box.y + box.height / 2.0);
}

// How much a body looks like a fish: its shape, its contrast and its size.
double body_score(const Body& body, const cv::Mat& difference) {
  // Every pixel of the component lies inside its box; the mean of none is
  // 0. The library's mean: the integer sum times the count's reciprocal.
  std::int64_t sum = 0, n = 0;
  for (int r = 0; r < body.box.height; ++r) {
    const std::uint8_t* m = body.component.ptr<std::uint8_t>(r);
    const std::uint8_t* d = difference.ptr<std::uint8_t>(body.box.y + r) + body.box.x;
    for (int c = 0; c < body.box.width; ++c)
      if (m[c]) sum += d[c], ++n;
  }
  const double contrast = double(sum) * (n ? 1. / double(n) : 0);
  const double fill = body.area / std::max(1.0, double(body.box.width) * double(body.box.height));
  const cv::RotatedRect rect = cv::minAreaRect(body.contour);
  const double long_axis = std::max(rect.size.width, rect.size.height);
  const double short_axis = std::max(1.0, double(std::min(rect.size.width, rect.size.height)));
  const double elongation = long_axis / short_axis;
  const double shape_score = clamp01((elongation - 1.0) / 2.5) * 0.45 + clamp01(fill / 0.42) * 0.25 + 0.3;
  const double contrast_score = clamp01((contrast - 7.0) / 23.0);
  const double resolution_score = clamp01(long_axis / 42.0);
  return std::pow(std::max(1e-06, shape_score * contrast_score * resolution_score), 0.3333333333333333);
}

// A part of a cut blob from its pixels (a mask of the blob's box at
// origin): the largest piece, its area the part's pixel count. False when
// the part holds no pixels.
bool part_from(const cv::Mat& share, const cv::Point& origin, Body& part) {
  std::vector<std::vector<cv::Point>> found;
  cv::findContours(share, found, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, origin);
  if (found.empty()) return false;
  std::size_t pick = 0;
  for (std::size_t q = 1; q < found.size(); ++q)
    if (cv::contourArea(found[q]) > cv::contourArea(found[pick])) pick = q;
  part.area = double(cv::countNonZero(share));
  part.box = cv::boundingRect(found[pick]);
  part.component = share(part.box - origin).clone();
  part.contour = std::move(found[pick]);
  return true;
}

// The working image: at the working scale of 1 the crop itself (a resize by
// 1 would only copy it).
cv::Mat working_image(const cv::Mat& original_crop, double scale, DetectScratch& scratch) {
  if (scale == 1.0) return original_crop;
  cv::resize(original_crop, scratch.image, cv::Size(), scale, scale, cv::INTER_AREA);
  return scratch.image;
}

// The image's blurred difference from the background, its masks, and each
// soft component's box.
void difference_and_masks(const cv::Mat& image, const cv::Mat& background_lab, std::uint64_t detector,
                          bool on_calling_thread, DetectScratch& scratch) {
  // The unblurred difference lives in `blurred` from frame to frame, beside
  // the last frame's bytes, so that the next frame converts only what changed.
  // The blurred difference too lives on: only where the difference changed
  // is it blurred again.
  const bool follows = scratch.since == detector && scratch.previous.size() == image.size() &&
                       scratch.previous.type() == image.type() && scratch.lab.size() == image.size() &&
                       scratch.blurred.size() == image.size() && scratch.difference.size() == image.size();
  scratch.since = 0;
  if (follows) {
    lab_difference_since(image, background_lab, scratch.previous, scratch.lab, scratch.blurred, on_calling_thread,
                         &scratch.changed);
    blur_5x5(scratch.blurred, scratch.difference, &scratch.changed, on_calling_thread);
  } else {
    lab_difference(image, background_lab, scratch.lab, scratch.blurred, on_calling_thread);
    image.copyTo(scratch.previous);
    blur_5x5(scratch.blurred, scratch.difference, nullptr, on_calling_thread);
  }
  scratch.since = detector;
  FrameMasks& masks = scratch.masks;
  frame_masks(scratch.difference, on_calling_thread, masks);
  const int label_count = masks.label_count;
  scratch.soft_boxes.assign(std::size_t(std::max(1, label_count)), cv::Rect());
  for (int k = 1; k < label_count; ++k) {
    const int* st = masks.soft_stats.ptr<int>(k);
    scratch.soft_boxes[std::size_t(k)] =
        cv::Rect(st[cv::CC_STAT_LEFT], st[cv::CC_STAT_TOP], st[cv::CC_STAT_WIDTH], st[cv::CC_STAT_HEIGHT]);
  }
}

// The strict outlines of a body's size, each with the soft component most of
// its pixels lie in; claims counts the bodies in each soft component.
std::vector<Body> outline_bodies(const FrameMasks& masks, cv::Size size, std::vector<int>& claims) {
  const int rows = size.height, cols = size.width;
  const double max_area = double(rows) * double(cols) * 0.035;
  std::vector<Body> bodies;
  claims.assign(std::size_t(std::max(1, masks.label_count)), 0);
  std::map<int, std::int64_t> counts;
  for (const auto& strict : masks.contours) {
    Body body;
    body.area = cv::contourArea(strict);
    body.box = cv::boundingRect(strict);
    const cv::Rect& box = body.box;
    // Only a blob broad both ways is no body: larvae lying head to tail
    // along a dish wall make a blob longer than a quarter of the frame, and
    // the splitter cuts it into them.
    if (body.area < 35 || body.area > max_area || box.width < 5 || box.height < 3 ||
        (box.width > cols * 0.28 && box.height > rows * 0.28))
      continue;
    body.contour = strict;
    body.centre = contour_centre(strict, box);
    body.component = cv::Mat::zeros(box.size(), CV_8U);
    cv::drawContours(body.component, std::vector<std::vector<cv::Point>>{strict}, -1, cv::Scalar(255), -1, cv::LINE_8,
                     cv::noArray(), INT_MAX, -box.tl());
    counts.clear();
    for (int r = 0; r < box.height; ++r) {
      const auto* m = body.component.ptr<std::uint8_t>(r);
      const auto* l = masks.soft_labels.ptr<int>(box.y + r) + box.x;
      for (int c = 0; c < box.width; ++c)
        if (m[c] && l[c]) ++counts[l[c]];
    }
    if (!counts.empty()) {
      body.label = counts.begin()->first;
      std::int64_t best = counts.begin()->second;
      for (const auto& [l, n] : counts)
        if (n > best) body.label = l, best = n;
      ++claims[std::size_t(body.label)];
    }
    bodies.push_back(std::move(body));
  }
  return bodies;
}

// The soft mask widens a body to its faint fins and tail; a soft component
// that two bodies lie in would fuse them into one, so each keeps its own
// outline then.
void widen_to_soft(std::vector<Body>& bodies, const std::vector<int>& claims, const cv::Mat& soft_labels,
                   const std::vector<cv::Rect>& soft_boxes, cv::Size size) {
  const int rows = size.height, cols = size.width;
  std::vector<std::vector<cv::Point>> expanded_contours;
  for (auto& body : bodies) {
    if (body.label > 0 && claims[std::size_t(body.label)] == 1) {
      const cv::Rect& lbox = soft_boxes[std::size_t(body.label)];
      // The label's pixels as 255, row by row: the library's comparison
      // goes through its general element loop for a box of a few hundred pixels.
      cv::Mat expanded(lbox.size(), CV_8U);
      for (int r = 0; r < lbox.height; ++r) {
        const int* l = soft_labels.ptr<int>(lbox.y + r) + lbox.x;
        std::uint8_t* e = expanded.ptr<std::uint8_t>(r);
        for (int c = 0; c < lbox.width; ++c) e[c] = l[c] == body.label ? 255 : 0;
      }
      cv::findContours(expanded, expanded_contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, lbox.tl());
      if (!expanded_contours.empty()) {
        std::size_t pick = 0;
        double expanded_area = cv::contourArea(expanded_contours[0]);
        for (std::size_t i = 1; i < expanded_contours.size(); ++i) {
          const double a = cv::contourArea(expanded_contours[i]);
          if (a > expanded_area) pick = i, expanded_area = a;
        }
        const cv::Rect ebox = cv::boundingRect(expanded_contours[pick]);
        if (expanded_area <= std::max(120.0, body.area * 2.6) && ebox.width <= cols * 0.32 &&
            ebox.height <= rows * 0.32) {
          body.contour = expanded_contours[pick];
          // The label's pixels over its outline's box, already compared.
          body.component = expanded(ebox - lbox.tl());
          body.area = expanded_area;
          body.box = ebox;
        }
      }
    }
  }
}

// For animals darker than the floor, a blob's pixels far lighter than the
// background under them belong to no animal: the floor where an animal
// rested while the background was sampled and has left. An animal passing
// such a place joins it into one blob, which the frame then does not show
// as a whole and whose middle is neither. Such a blob keeps its outline for
// the cuts and the count, but whether the frame shows it and its centre are
// those of its largest darker piece.
void place_on_darker_part(std::vector<Body>& bodies, const cv::Mat& lab, const cv::Mat& background_lab,
                          const cv::Mat& mask, double threshold, const std::function<bool(const Body&)>& shows) {
  static const cv::Mat open_kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3));
  cv::Mat darker;
  // How many of the pixels of `m` (the component or its copy) are lighter, cleared when asked.
  const auto lighter_in = [&](const Body& body, cv::Mat& m, bool clear) {
    const cv::Rect& box = body.box;
    int lighter = 0;
    for (int r = 0; r < box.height; ++r) {
      auto* row = m.ptr<std::uint8_t>(r);
      const auto* now = lab.ptr<std::uint8_t>(box.y + r) + 3 * box.x;
      const auto* was = background_lab.ptr<std::uint8_t>(box.y + r) + 3 * box.x;
      for (int c = 0; c < box.width; ++c)
        if (row[c] && int(now[3 * c]) - int(was[3 * c]) >= threshold) {
          ++lighter;
          if (clear) row[c] = 0;
        }
    }
    return lighter;
  };
  for (auto& body : bodies) {
    const cv::Rect& box = body.box;
    // A few lighter pixels are noise at the rim. Most bodies have none:
    // they are counted before any copy.
    if (lighter_in(body, body.component, false) < std::max(20.0, 0.1 * body.area)) continue;
    body.component.copyTo(darker);
    lighter_in(body, darker, true);
    cv::morphologyEx(darker, darker, cv::MORPH_OPEN, open_kernel);
    Body part;
    if (!part_from(darker, box.tl(), part) || part.area < 35) continue;
    const cv::Moments mo = cv::moments(part.component & mask(part.box), true);
    body.centre = mo.m00 > 0 ? cv::Point2d(part.box.x + mo.m10 / mo.m00, part.box.y + mo.m01 / mo.m00)
                             : contour_centre(part.contour, part.box);
    body.seen = shows(part) ? 1 : 0;
  }
}

// Fish that touch come out as one blob much larger than a single body; the
// splitter cuts such blobs into one body per fish, in three passes: at their
// darker cores, again at weaker cores while fish are missing, and, still
// missing, along their bodies' axes: small animals always, larger ones when
// seen from above.
class JoinedSplitter {
 public:
  using SeenNow = std::function<bool(const Body&)>;
  JoinedSplitter(std::vector<Body>& bodies, const cv::Mat& difference, const cv::Mat& mask, double threshold,
                 std::int64_t expected_animals, bool from_above, SeenNow seen_now)
      : bodies_(bodies),
        difference_(difference),
        mask_(mask),
        threshold_(threshold),
        expected_animals_(expected_animals),
        from_above_(from_above),
        seen_now_(std::move(seen_now)) {}

  void run() {
    measure_typical();
    if (small_) measure_strict_line();
    split_at_cores_pass();
    if (!small_) split_implied();
    const std::int64_t fish_like = retry_while_missing();
    if ((small_ || from_above_) && fish_like < expected_animals_) cut_along_axes(fish_like);
  }

 private:
  // A body's strict pixels (box coordinates), their axis and reach along
  // it, and their spread across it (standard deviation).
  struct Line {
    Axis axis;
    double across = 0;
  };
  struct StrictScratch {
    std::vector<cv::Point2f> pts;
    std::vector<float> along;
    std::vector<int> one_label;
  };
  static StrictScratch& strict_scratch() {
    thread_local StrictScratch scratch;
    return scratch;
  }

  static constexpr double kLongest = 1.3;
  // A larva's length over its width, and the width in pixels under which
  // animals are thin: larvae 25 px long and 6 wide are, fish 7 px wide
  // across 40 px are not.
  static constexpr double kThinShape = 6.0;
  static constexpr double kThinWidth = 6.5;
  static constexpr double kPairArea = 1.3;
  static constexpr double kOneLength = 1.25, kOneWidth = 1.25;

  // The area of one body, whether the animals are small, and from it the
  // area past which a blob is taken for joined and the least area of a core.
  void measure_typical() {
    std::vector<double> areas;
    for (const auto& b : bodies_) areas.push_back(b.area);
    std::nth_element(areas.begin(), areas.begin() + areas.size() / 2, areas.end());
    typical_ = areas[areas.size() / 2];
    // In a crowded group most blobs can be touching pairs: their median is
    // then a pair's area and no pair would stand out as joined. Once the
    // bodies missing could make up half the blobs, the area the animals
    // share is the single body; with fewer missing the median stays, which
    // suits fish of mixed sizes better.
    const auto missing_bodies = expected_animals_ - std::int64_t(bodies_.size());
    double total = 0;
    for (double a : areas) total += a;
    const double per_animal = total / double(expected_animals_);
    if (missing_bodies > 0 && 2 * missing_bodies >= std::int64_t(bodies_.size()))
      typical_ = std::min(typical_, per_animal);
    // Small animals are thin ones, larvae a few pixels wide, whatever their
    // length: they touch along faint tails, so a pair adds less than a
    // whole body's area, each one's dark core is small, and an opening
    // would wipe it out; wider animals keep the stricter test. Their width
    // is the area each animal has over a body's length (touching pairs can
    // lift the median blob of a crowd of larvae past one larva's area, the
    // area each animal has among all blobs stays a larva's); with no blob
    // of a single body's area, a larva's shape gives it.
    const double one = std::min(typical_, per_animal);
    measure_body_length();
    const double width = body_length_ > 0 ? one / body_length_ : std::sqrt(one / kThinShape);
    small_ = width < kThinWidth;
    joined_ = small_ ? 1.35 : 1.7;
    least_core_ = small_ ? std::max(8.0, 0.2 * typical_) : std::max(35.0, 0.25 * typical_);
  }

  // An animal's length: the median long side of the blobs about one
  // body's area (an axis much longer is two bodies end to end), and its
  // mean width, its area over that length.
  void measure_body_length() {
    std::vector<double> lengths;
    for (const auto& b : bodies_)
      if (b.area >= 0.6 * typical_ && b.area <= 1.25 * typical_) {
        const cv::RotatedRect rr = cv::minAreaRect(b.contour);
        lengths.push_back(std::max(rr.size.width, rr.size.height));
      }
    if (!lengths.empty()) {
      std::nth_element(lengths.begin(), lengths.begin() + std::ptrdiff_t(lengths.size() / 2), lengths.end());
      body_length_ = lengths[lengths.size() / 2];
      body_width_ = typical_ / std::max(1.0, body_length_);
    }
  }

  // Two larvae lying lengthwise over each other, one ahead of the other,
  // add little to one's area but lengthen the blob: one whose strict
  // outline is longer than 1.3 bodies and no wider than one holds a larva
  // at each end, each reaching a body's length in from its end, over the
  // other in the middle. Lengths are the strict outline's: the faint
  // tails the soft outline takes in hide how much longer the pair is.
  bool strict_line(const Body& body, Line& line) const {
    StrictScratch& s = strict_;
    s.pts.clear();
    for (int r = 0; r < body.box.height; ++r) {
      const auto* m = body.component.ptr<std::uint8_t>(r);
      const auto* p = mask_.ptr<std::uint8_t>(body.box.y + r) + body.box.x;
      for (int c = 0; c < body.box.width; ++c)
        if (m[c] && p[c]) s.pts.emplace_back(float(c), float(r));
    }
    if (s.pts.size() < 8) return false;
    s.one_label.assign(s.pts.size(), 0);
    thread_local std::vector<Axis> fitted(1);
    if (!fit_axes(s.pts, s.one_label, 1, fitted)) return false;
    line.axis = fitted[0];
    const cv::Point2f normal(-line.axis.dir.y, line.axis.dir.x);
    s.along.resize(s.pts.size());
    double across = 0;
    for (std::size_t p = 0; p < s.pts.size(); ++p) {
      const cv::Point2f d = s.pts[p] - line.axis.mean;
      s.along[p] = d.dot(line.axis.dir);
      across += double(d.dot(normal)) * double(d.dot(normal));
    }
    line.across = std::sqrt(across / double(s.pts.size()));
    return true;
  }

  // The median strict length, width and spread across of the blobs about
  // one body's area.
  void measure_strict_line() {
    thread_local std::vector<double> lengths, widths, across;
    lengths.clear(), widths.clear(), across.clear();
    Line line;
    for (const auto& b : bodies_)
      if (b.area >= 0.6 * typical_ && b.area <= 1.25 * typical_ && strict_line(b, line) &&
          line.axis.hi > line.axis.lo) {
        const double span = line.axis.hi - line.axis.lo;
        lengths.push_back(span);
        widths.push_back(double(strict_.pts.size()) / span);
        across.push_back(line.across);
      }
    if (!lengths.empty()) {
      const auto mid = std::ptrdiff_t(lengths.size() / 2);
      std::nth_element(lengths.begin(), lengths.begin() + mid, lengths.end());
      std::nth_element(widths.begin(), widths.begin() + mid, widths.end());
      std::nth_element(across.begin(), across.begin() + mid, across.end());
      strict_length_ = lengths[std::size_t(mid)], strict_width_ = widths[std::size_t(mid)];
      strict_across_ = across[std::size_t(mid)];
    }
  }

  // Each part's centre is that of the strict pixels within a body's length
  // of its end; its outline the blob's half on its side, so that neither
  // part holds the other's end and looks like two again. A blob much wider
  // than one body, or spread further across its axis, is two side by side
  // or at an angle, not in line.
  bool cut_in_line(const Body& body, std::vector<Body>& out) const {
    Line line;
    if (strict_length_ <= 0 || !strict_line(body, line)) return false;
    const StrictScratch& s = strict_;
    const Axis& axis = line.axis;
    const float span = axis.hi - axis.lo;
    if (span <= kLongest * strict_length_ || double(s.pts.size()) > 1.5 * strict_width_ * span ||
        line.across > 1.6 * strict_across_)
      return false;
    const float reach = float(strict_length_), middle = 0.5f * (axis.lo + axis.hi);
    const std::size_t before = out.size();
    for (const bool first : {true, false}) {
      cv::Mat part_mask = cv::Mat::zeros(body.box.size(), CV_8U);
      for (int r = 0; r < body.box.height; ++r) {
        const auto* m = body.component.ptr<std::uint8_t>(r);
        auto* o = part_mask.ptr<std::uint8_t>(r);
        for (int c = 0; c < body.box.width; ++c) {
          const float t = (cv::Point2f(float(c), float(r)) - axis.mean).dot(axis.dir);
          if (m[c] && (t <= middle) == first) o[c] = 255;
        }
      }
      const float from = first ? axis.lo : axis.hi - reach, to = first ? axis.lo + reach : axis.hi;
      cv::Point2d sum(0, 0);
      std::size_t n = 0;
      for (std::size_t p = 0; p < s.pts.size(); ++p)
        if (s.along[p] >= from && s.along[p] <= to) sum += cv::Point2d(s.pts[p]), ++n;
      Body part;
      if (n == 0 || !part_from(part_mask, body.box.tl(), part)) break;
      part.centre = cv::Point2d(body.box.x + sum.x / double(n), body.box.y + sum.y / double(n));
      out.push_back(std::move(part));
    }
    if (out.size() - before == 2) return true;
    out.resize(before);
    return false;
  }

  // Each core takes the blob's pixels next to it, a ring at a time, until
  // the blob is shared out; the part's centre is that of its share of the
  // strict outline, as a fish alone has it.
  void grow_cores(const Body& body, const std::vector<std::vector<cv::Point>>& seeds, std::vector<Body>& out) const {
    const cv::Size size = body.box.size();
    cv::Mat label = cv::Mat::zeros(size, CV_32S);
    for (std::size_t j = 0; j < seeds.size(); ++j)
      cv::drawContours(label, seeds, int(j), cv::Scalar(int(j) + 1), -1, cv::LINE_8, cv::noArray(), INT_MAX,
                       -body.box.tl());
    label.setTo(0, body.component == 0);
    // A ring at a time: each clear pixel of the blob next to one labelled
    // in the ring before takes its left, right, upper or lower neighbour's
    // label, the first of them labelled before this ring. Only the pixels
    // next to the last ring are looked at.
    const int w = size.width, h = size.height;
    int* const l = label.ptr<int>(0);
    const std::uint8_t* const m = body.component.data;
    const std::size_t m_step = body.component.step[0];
    const auto in_blob = [&](int r, int c) { return m[std::size_t(r) * m_step + std::size_t(c)] != 0; };
    std::vector<int> ring, next_ring, takes;
    std::vector<char> queued(std::size_t(w) * std::size_t(h), 0);
    for (int i = 0; i < w * h; ++i)
      if (l[i]) ring.push_back(i);
    while (!ring.empty()) {
      next_ring.clear();
      for (const int i : ring) {
        const int r = i / w, c = i % w;
        const auto consider = [&](int rr, int cc) {
          const int j = rr * w + cc;
          if (!l[j] && !queued[std::size_t(j)] && in_blob(rr, cc)) queued[std::size_t(j)] = 1, next_ring.push_back(j);
        };
        if (c > 0) consider(r, c - 1);
        if (c + 1 < w) consider(r, c + 1);
        if (r > 0) consider(r - 1, c);
        if (r + 1 < h) consider(r + 1, c);
      }
      takes.resize(next_ring.size());
      for (std::size_t k = 0; k < next_ring.size(); ++k) {
        const int j = next_ring[k], r = j / w, c = j % w;
        int take = 0;
        if (c > 0 && l[j - 1]) take = l[j - 1];
        else if (c + 1 < w && l[j + 1]) take = l[j + 1];
        else if (r > 0 && l[j - w]) take = l[j - w];
        else if (r + 1 < h && l[j + w]) take = l[j + w];
        takes[k] = take;
      }
      for (std::size_t k = 0; k < next_ring.size(); ++k) l[next_ring[k]] = takes[k];
      std::swap(ring, next_ring);
    }
    const cv::Mat strict = mask_(body.box);
    for (std::size_t j = 0; j < seeds.size(); ++j) {
      const cv::Mat share = label == int(j) + 1;
      Body part;
      if (!part_from(share, body.box.tl(), part)) continue;
      const cv::Moments mo = cv::moments(share & strict, true);
      part.centre = mo.m00 > 0 ? cv::Point2d(body.box.x + mo.m10 / mo.m00, body.box.y + mo.m01 / mo.m00)
                               : contour_centre(part.contour, part.box);
      out.push_back(std::move(part));
    }
  }

  // The blobs marked cut give way to their parts, which come last.
  void replace_cut(const std::vector<char>& cut, std::vector<Body>& parts) {
    if (parts.empty()) return;
    std::vector<Body> kept;
    for (std::size_t i = 0; i < bodies_.size(); ++i)
      if (!cut[i]) kept.push_back(std::move(bodies_[i]));
    for (auto& part : parts) kept.push_back(std::move(part));
    bodies_ = std::move(kept);
  }

  // The darker cores of a blob at rising levels above the threshold: the
  // first level that shows between two and most_cores cores of at least
  // least_area each gives one body per core. With whole, and always for
  // small animals, each core grows through the blob until the cores meet,
  // so a part is its fish's whole body and its centre lies where a fish
  // alone would have it (a larva's darkest core is its eyes, a fifth of a
  // length ahead of its middle).
  bool split_at_cores(const Body& body, double least_area, std::size_t most_cores, std::vector<Body>& out,
                      bool whole = false, const std::vector<double>* levels = nullptr) {
    double peak = 0;
    cv::minMaxLoc(difference_(body.box), nullptr, &peak, nullptr, nullptr, body.component);
    static const std::vector<double> kSmallLevels = {0.15, 0.3, 0.45, 0.6, 0.75, 0.85}, kLevels = {0.3, 0.5, 0.7, 0.85};
    for (double level : levels ? *levels : small_ ? kSmallLevels : kLevels) {
      // The blob's pixels at or above the level, in one pass.
      const double at = threshold_ + level * (peak - threshold_);
      cv::Mat core(body.box.size(), CV_8U);
      for (int r = 0; r < body.box.height; ++r) {
        const std::uint8_t* d = difference_.ptr<std::uint8_t>(body.box.y + r) + body.box.x;
        const std::uint8_t* m = body.component.ptr<std::uint8_t>(r);
        std::uint8_t* o = core.ptr<std::uint8_t>(r);
        for (int c = 0; c < body.box.width; ++c) o[c] = double(d[c]) >= at ? std::uint8_t(255 & m[c]) : 0;
      }
      // An opening would wipe out a body only a few pixels wide.
      if (!small_)
        cv::morphologyEx(core, core, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
      cv::findContours(core, cores_, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, body.box.tl());
      std::erase_if(cores_, [&](const auto& c) { return cv::contourArea(c) < least_area; });
      if (cores_.size() < 2 || cores_.size() > most_cores) continue;
      if (whole || small_) {
        const std::size_t before = out.size();
        // Cores at both ends of two larvae in line meet halfway, where
        // neither larva's middle lies: each end's body is then taken instead.
        if (!(small_ && cores_.size() == 2 && cut_in_line(body, out))) grow_cores(body, cores_, out);
        for (std::size_t q = before; q < out.size(); ++q) out[q].grown = true;
        if (out.size() - before >= 2) return true;
        out.resize(before);
        continue;
      }
      for (auto& c : cores_) {
        Body part;
        part.area = cv::contourArea(c);
        part.box = cv::boundingRect(c);
        part.component = cv::Mat::zeros(part.box.size(), CV_8U);
        cv::drawContours(part.component, std::vector<std::vector<cv::Point>>{c}, -1, cv::Scalar(255), -1, cv::LINE_8,
                         cv::noArray(), INT_MAX, -part.box.tl());
        part.centre = contour_centre(c, part.box);
        part.contour = std::move(c);
        out.push_back(std::move(part));  // no soft label: a core is not widened
      }
      return true;
    }
    return false;
  }

  void split_at_cores_pass() {
    std::vector<Body> split;
    for (auto& body : bodies_)
      if (!(body.area > joined_ * typical_ &&
            split_at_cores(body, least_core_, std::numeric_limits<std::size_t>::max(), split)))
        split.push_back(std::move(body));
    bodies_ = std::move(split);
  }

  // The bodies a blob's area and shape imply: one per typical body's area,
  // and at least two in a blob longer or wider than one body (end to end,
  // side by side) whose area exceeds one.
  int implied_bodies(const Body& body) const {
    const double by_area = body.area / typical_;
    int k = int(std::floor(by_area + 0.3));
    if (by_area >= 1.15) {
      const cv::RotatedRect rr = cv::minAreaRect(body.contour);
      const double longest = std::max(rr.size.width, rr.size.height);
      const double wide = body.area / std::max(1.0, longest);
      if (longest > 1.35 * body_length_ || wide > 1.5 * body_width_) k = std::max(k, 2);
    }
    return std::min(k, 4);
  }

  // Larger animals that touch are joined by faint tails and fins where the
  // threshold sits far below their own contrast, and the paler of two shows
  // a smaller core than the darker one at any level. A blob the first pass
  // left whole, though its area or shape imply more than one body, is cut
  // where it shows that many cores of a body's size at a level set from its
  // own darkest value, from near the threshold up, each core grown back
  // through the blob. Dark heads alone are too small to count: two fish
  // whose bodies merge are then cut only while the count is short.
  void split_implied() {
    if (body_length_ <= 0) return;
    static const std::vector<double> kLevels = {0.15, 0.22, 0.3, 0.45};
    std::vector<Body> out;
    for (auto& body : bodies_) {
      const int k = body.grown ? 1 : implied_bodies(body);
      if (!(k >= 2 && split_at_cores(body, least_core_, std::size_t(k), out, true, &kLevels)))
        out.push_back(std::move(body));
    }
    bodies_ = std::move(out);
  }

  // Larvae of one clip differ in size by a third: a larger one alone is
  // over a body's area but no longer and no wider than a larger larva, where
  // two that overlap stick out one way or the other.
  bool looks_one_body(const Body& body) const {
    if (small_ || body_length_ <= 0 || body_width_ <= 0) return false;
    const cv::RotatedRect rr = cv::minAreaRect(body.contour);
    const double longest = std::max(rr.size.width, rr.size.height);
    return longest <= kOneLength * body_length_ && body.area / std::max(1.0, longest) <= kOneWidth * body_width_;
  }

  // Whether the frame shows the body now, asked once.
  bool shown(Body& body) const {
    if (body.seen < 0) body.seen = seen_now_(body) ? 1 : 0;
    return body.seen == 1;
  }

  // The bodies in falling order of area, ties in their order.
  std::vector<std::size_t> largest_first() const {
    std::vector<std::size_t> order(bodies_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return bodies_[a].area > bodies_[b].area; });
    return order;
  }

  // Still short of the count: two fish that touch head to tail add less
  // than two bodies' area, one that keeps its own outline beside a third
  // is measured without its faint fins, and two heads that overlap leave
  // only small cores; two larvae end to end add little more than one body.
  // While bodies are missing, the largest blobs over 1.35 bodies (1.1 for
  // small animals) are tried again for cores, smaller ones for larger fish,
  // never for more bodies than are missing, and each core takes its share
  // of the blob. Specks of dirt and changes of light count for no fish:
  // they would hide that fish are missing; nor does a body the frame does
  // not show now (a fish the background holds that has left, or a lit
  // patch where the animals are darker than the floor), which the
  // candidates drop later. Returns the fish-like count.
  std::int64_t retry_while_missing() {
    std::int64_t fish_like = 0;
    for (auto& b : bodies_) {
      b.score = body_score(b, difference_);
      fish_like += b.score >= kMinBodyScore && shown(b);
    }
    if (fish_like < expected_animals_) {
      std::int64_t missing = expected_animals_ - fish_like;
      const double retry_above = small_ ? 1.1 : 1.35;
      const double retry_core = small_ ? least_core_ : std::max(20.0, 0.1 * typical_);
      const std::vector<std::size_t> order = largest_first();
      std::vector<char> cut(bodies_.size(), 0);
      std::vector<Body> extra;
      for (std::size_t i : order) {
        if (missing <= 0 || bodies_[i].area <= retry_above * typical_) break;
        if (!shown(bodies_[i])) continue;
        const std::size_t before = extra.size();
        if (!split_at_cores(bodies_[i], retry_core, std::size_t(missing + 1), extra, true)) continue;
        cut[i] = 1;
        missing -= std::int64_t(extra.size() - before) - 1;
      }
      replace_cut(cut, extra);
      fish_like = expected_animals_ - missing;
    }
    return fish_like;
  }

  // The closer of two cuts of a blob's k parts along their bodies' axes,
  // started from the nearest-centre labels; false when the cut must not
  // stand (it halves one larva lengthwise). On a finite fit the labels and
  // centres become the fit's.
  bool fit_body_axes(const Body& body, const std::vector<cv::Point2f>& pts, int k, std::vector<int>& label,
                     std::vector<cv::Point2f>& centres) const {
    // The nearest centre cuts a crossing or a T across both bodies; the
    // nearest body axis, started from that cut, follows each body. (A
    // start across the long axis would always fit closer, halving any
    // thick blob lengthwise, so two larvae end to end would come out as
    // two long halves.) Bodies that cross or meet at an angle are
    // started from the directions their pixels run in as well, and the
    // closer fit of the two is kept, unless an axis of it is longer than
    // a body: that fit halved the blob lengthwise.
    auto body_long = [&](const std::vector<Axis>& fit) {
      if (body_length_ <= 0) return true;
      for (const auto& a : fit)
        if (a.hi - a.lo > kLongest * body_length_) return false;
      return true;
    };
    std::vector<Axis> axes;
    std::vector<int> trial = label;
    double residual = split_along_axes(pts, k, trial, axes);
    std::vector<int> turned;
    std::vector<Axis> turned_axes;
    label_by_direction(pts, body.box.size(), k, turned);
    const double turned_residual = split_along_axes(pts, k, turned, turned_axes);
    if (std::isfinite(turned_residual) && body_long(turned_axes) &&
        (!(std::isfinite(residual) && body_long(axes)) || turned_residual < residual)) {
      residual = turned_residual;
      trial = std::move(turned);
      axes = std::move(turned_axes);
    }
    // A core's share holds its own larva and the fins and tails of
    // the others, which add to its area: two axes side by side
    // closer than a body is wide halve that one larva lengthwise.
    if (body.grown && body_width_ > 0 && std::isfinite(residual) && halves_one_body(axes, body_width_)) return false;
    // A blob under 1.3 bodies may be one large larva: its cut stands
    // only where each part is most of a body long and none lies
    // alongside another (one larva halved lengthwise).
    if (body.area < kPairArea * typical_) {
      if (!std::isfinite(residual) || body_length_ <= 0) return false;
      bool whole = true;
      for (const auto& a : axes) whole = whole && a.hi - a.lo >= 0.7 * body_length_;
      if (!whole || halves_one_body(axes, body_width_)) return false;
    }
    if (std::isfinite(residual)) {
      label = std::move(trial);
      for (int j = 0; j < k; ++j) {
        const Axis& a = axes[std::size_t(j)];
        centres[std::size_t(j)] = a.mean + a.dir * (0.5f * (a.lo + a.hi));
      }
    }
    return true;
  }

  // A blob's pixels cut into parts by label; false unless all k hold pixels.
  bool parts_by_label(const Body& body, const std::vector<cv::Point2f>& pts, int k, const std::vector<int>& label,
                      const std::vector<cv::Point2f>& centres, std::vector<Body>& parts) const {
    for (int j = 0; j < k; ++j) {
      cv::Mat part_mask = cv::Mat::zeros(body.box.size(), CV_8U);
      for (std::size_t p = 0; p < pts.size(); ++p)
        if (label[p] == j) part_mask.at<std::uint8_t>(int(pts[p].y), int(pts[p].x)) = 255;
      Body part;
      if (!part_from(part_mask, body.box.tl(), part)) continue;
      part.centre = cv::Point2d(body.box.x + centres[std::size_t(j)].x, body.box.y + centres[std::size_t(j)].y);
      // The centre of its share of the strict outline, as a larva alone has it.
      const cv::Moments mo = cv::moments(part_mask & mask_(body.box), true);
      if (mo.m00 > 0) part.centre = cv::Point2d(body.box.x + mo.m10 / mo.m00, body.box.y + mo.m01 / mo.m00);
      parts.push_back(std::move(part));
    }
    return int(parts.size()) == k;
  }

  // Still fewer bodies than animals: small animals that overlap, and larger
  // ones lying flank to flank, show no separate cores at any level. A blob of about k bodies' area is cut into k parts
  // by its pixels' nearest of k centres, started evenly along its long axis; the largest blobs go first, until the
  // count is reached. Two larvae lying mostly over each other add little to one's area, so any blob over 1.3 bodies is
  // cut in two at least, and one over 1.1 where the two parts are each a larva's length; one in line, whatever its
  // area, is cut at its ends.
  void cut_along_axes(std::int64_t fish_like) {
    const std::vector<std::size_t> order = largest_first();
    std::int64_t missing = expected_animals_ - fish_like;
    std::vector<Body> extra;
    std::vector<char> cut(bodies_.size(), 0);
    for (std::size_t i : order) {
      if (missing <= 0) break;
      Body& body = bodies_[i];
      if (!shown(body)) continue;
      if (cut_in_line(body, extra)) {
        cut[i] = 1, --missing;
        continue;
      }
      if (body.area < 1.1 * typical_) continue;
      if (looks_one_body(body)) continue;
      const int most =
          int(std::min<std::int64_t>({3, missing + 1, std::max<std::int64_t>(2, std::lround(body.area / typical_))}));
      if (most < 2) continue;
      std::vector<cv::Point2f> pts;
      for (int r = 0; r < body.box.height; ++r) {
        const auto* m = body.component.ptr<std::uint8_t>(r);
        for (int c = 0; c < body.box.width; ++c)
          if (m[c]) pts.emplace_back(float(c), float(r));
      }
      if (int(pts.size()) < 8) continue;
      cv::PCA pca(cv::Mat(pts).reshape(1), cv::noArray(), cv::PCA::DATA_AS_ROW);
      const cv::Point2f mean(pca.mean.at<float>(0), pca.mean.at<float>(1));
      const cv::Point2f axis(pca.eigenvectors.at<float>(0, 0), pca.eigenvectors.at<float>(0, 1));
      float lo = 1e30f, hi = -1e30f;
      for (const auto& p : pts) {
        const float t = (p - mean).dot(axis);
        lo = std::min(lo, t), hi = std::max(hi, t);
      }
      // From the most bodies the area allows down to two: a cut that
      // fails, or halves one larva lengthwise, tries one body fewer.
      for (int k = most; k >= 2; --k) {
        if (int(pts.size()) < 4 * k) continue;
        std::vector<cv::Point2f> centres(static_cast<std::size_t>(k));
        for (int j = 0; j < k; ++j)
          centres[std::size_t(j)] = mean + axis * (lo + (hi - lo) * (float(j) + 0.5f) / float(k));
        std::vector<int> label(pts.size(), 0);
        nearest_centres(pts, centres, label);
        if (!fit_body_axes(body, pts, k, label, centres)) continue;
        std::vector<Body> parts;
        if (!parts_by_label(body, pts, k, label, centres, parts)) continue;
        cut[i] = 1;
        missing -= k - 1;
        for (auto& part : parts) extra.push_back(std::move(part));
        break;
      }
    }
    replace_cut(cut, extra);
  }

  std::vector<Body>& bodies_;
  const cv::Mat& difference_;
  const cv::Mat& mask_;
  const double threshold_;
  const std::int64_t expected_animals_;
  const bool from_above_;
  const SeenNow seen_now_;
  StrictScratch& strict_ = strict_scratch();
  std::vector<std::vector<cv::Point>> cores_;
  double typical_ = 0, joined_ = 0, least_core_ = 0;
  bool small_ = false;
  double body_length_ = 0, body_width_ = 0;
  double strict_length_ = 0, strict_width_ = 0, strict_across_ = 0;
};

// What the candidates are made from: the working image, its difference, and
// how crops are kept.
struct CandidateSource {
  const cv::Mat& image;
  const cv::Mat& difference;
  double scale_back;
  const std::optional<std::pair<int, int>>& mean_window;
};

// A body's candidate at the caller's scale with its crop or crop means, and
// its ranking key; none when too faint, small or round to be a fish body: a
// speck of dirt or a change of light.
std::optional<BodyCandidate> candidate_of(const Body& body, const CandidateSource& from, double& key) {
  const cv::Rect& box = body.box;
  const std::vector<cv::Point>& contour = body.contour;
  const double scale_back = from.scale_back;
  const double score = std::isnan(body.score) ? body_score(body, from.difference) : body.score;
  if (score < kMinBodyScore) return std::nullopt;
  // The body's own centre: the faint tail a widened outline takes in would
  // pull it backwards.
  const double cx = body.centre.x, cy = body.centre.y;
  BodyCandidate cand;
  cand.x = box.x * scale_back;
  cand.y = box.y * scale_back;
  cand.width = box.width * scale_back;
  cand.height = box.height * scale_back;
  cand.center_x = cx * scale_back;
  cand.center_y = cy * scale_back;
  cand.score = score;
  // The crop is cut from a window around the body wide enough for its turned box and margin.
  const cv::Mat& image = from.image;
  const cv::Rect image_rect(0, 0, image.cols, image.rows);
  const int margin = int(1.5 * std::max(box.width, box.height)) + 16;
  const cv::Rect window =
      cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) & image_rect;
  cv::Mat window_component = cv::Mat::zeros(window.size(), CV_8U);
  body.component.copyTo(window_component(box - window.tl()));
  std::vector<cv::Point> shifted(contour.size());
  for (std::size_t i = 0; i < contour.size(); ++i) shifted[i] = contour[i] - window.tl();
  if (from.mean_window && image.type() == CV_8UC3)
    cand.crop_means = std::make_shared<const CropMeans>(BackgroundBodyDetector::appearance_means(
        image(window), window_component, shifted, from.mean_window->first, from.mean_window->second));
  else cand.appearance_image = BackgroundBodyDetector::appearance_image(image(window), window_component, shifted);
  key = score * std::sqrt(std::max(1.0, body.area));
  return cand;
}

// The candidates by falling key, ties in the bodies' order, at most limit;
// given shades (one per body), those of the candidates kept, in their order.
std::vector<BodyCandidate> ranked(std::vector<std::optional<BodyCandidate>>& made, const std::vector<double>& keys,
                                  std::size_t limit, std::vector<double>* shades = nullptr) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < made.size(); ++i)
    if (made[i]) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  if (order.size() > limit) order.resize(limit);
  std::vector<BodyCandidate> out;
  out.reserve(order.size());
  std::vector<double> kept;
  for (const std::size_t i : order) {
    out.push_back(std::move(*made[i]));
    if (shades) kept.push_back((*shades)[i]);
  }
  if (shades) *shades = std::move(kept);
  return out;
}

// How much lighter (positive) or darker the body is now than the background
// under it: the mean difference of its pixels' lightness.
double lightness_change(const Body& body, const cv::Mat& lab, const cv::Mat& background_lab) {
  const cv::Rect& box = body.box;
  std::int64_t sum = 0, n = 0;
  for (int r = 0; r < box.height; ++r) {
    const auto* m = body.component.ptr<std::uint8_t>(r);
    const auto* now = lab.ptr<std::uint8_t>(box.y + r) + 3 * box.x;
    const auto* was = background_lab.ptr<std::uint8_t>(box.y + r) + 3 * box.x;
    for (int c = 0; c < box.width; ++c)
      if (m[c]) sum += int(now[3 * c]) - int(was[3 * c]), ++n;
  }
  return n ? double(sum) / double(n) : 0.0;
}

}  // namespace

std::vector<BodyCandidate> BackgroundBodyDetector::detect(const cv::Mat& original_crop) const {
  return detect_shaded(original_crop, nullptr);
}

std::vector<BodyCandidate> BackgroundBodyDetector::detect_shaded(const cv::Mat& original_crop,
                                                                 std::vector<double>* shades) const {
  thread_local DetectScratch scratch;
  const cv::Mat image = working_image(original_crop, scale_, scratch);
  if (image.size() != background_lab_.size())
    throw std::invalid_argument("The arena crop does not match the background size");
  difference_and_masks(image, background_lab_, id_, calling_thread_only_, scratch);
  const FrameMasks& masks = scratch.masks;

  std::vector<int> claims;
  std::vector<Body> bodies = outline_bodies(masks, image.size(), claims);
  widen_to_soft(bodies, claims, masks.soft_labels, scratch.soft_boxes, image.size());
  const cv::Mat& lab = scratch.lab;
  const auto shows = [&](const Body& b) { return seen_now(lab, b.box, b.component); };
  if (darker_only_) place_on_darker_part(bodies, lab, background_lab_, masks.mask, masks.threshold, shows);
  if (bodies.size() >= 3)
    JoinedSplitter(bodies, scratch.difference, masks.mask, masks.threshold, expected_animals_, from_above_, shows)
        .run();

  // Each body's test and crop read only its own pixels, so bodies run side
  // by side; the small images inside each then run on that one thread, not
  // spread over the pool piece by piece. Kept in the bodies' order after.
  // The pool's threads read the calling thread's images, not their own scratch.
  const CandidateSource source{image, scratch.difference, 1.0 / scale_, mean_window_};
  std::vector<std::optional<BodyCandidate>> made(bodies.size());
  std::vector<double> keys(bodies.size(), 0.0);
  if (shades) shades->assign(bodies.size(), 0.0);
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto make = [&](const cv::Range& range) {
    for (int index = range.start; index < range.end; ++index) {
      try {
        const Body& body = bodies[std::size_t(index)];
        if (body.seen == 0 || (body.seen < 0 && !shows(body))) continue;
        made[std::size_t(index)] = candidate_of(body, source, keys[std::size_t(index)]);
        if (shades) (*shades)[std::size_t(index)] = lightness_change(body, lab, background_lab_);
      } catch (...) {
        std::lock_guard guard(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  if (calling_thread_only_) make(cv::Range(0, int(bodies.size())));
  else cv::parallel_for_(cv::Range(0, int(bodies.size())), make);
  if (failure) std::rethrow_exception(failure);
  return ranked(made, keys, std::size_t(std::max<std::int64_t>(12, 3 * expected_animals_)), shades);
}

bool BackgroundBodyDetector::bodies_darker_in(const std::vector<cv::Mat>& crops) const {
  // Each frame's bodies as the detector finds them either way. A lit patch,
  // or the floor where an animal rested while the background was sampled,
  // is lighter than the background even where the animals are darker.
  // The frames side by side: one after another, on a small arena's calling
  // thread, they held up the run's first frame by 25-85 ms.
  std::vector<std::future<std::pair<std::int64_t, std::int64_t>>> counts;
  for (const cv::Mat& crop : crops)
    if (!crop.empty())
      counts.push_back(std::async(std::launch::async, [this, &crop] {
        std::vector<double> shades;
        detect_shaded(crop, &shades);
        return std::pair{std::int64_t(std::count_if(shades.begin(), shades.end(), [](double s) { return s < 0; })),
                         std::int64_t(shades.size())};
      }));
  std::int64_t darker = 0, all = 0;
  for (auto& c : counts) {
    const auto [d, n] = c.get();
    darker += d, all += n;
  }
  return all >= kFewestShadedBodies && double(darker) >= kDarkerShare * double(all);
}

BodyAndRing body_and_ring_means(const cv::Mat& first, const cv::Mat& second, const cv::Rect& box,
                                const cv::Mat& component, const cv::Rect& ring, const cv::Scalar* floor_like,
                                double tolerance) {
  CV_Assert(first.type() == CV_8UC3 && second.type() == CV_8UC3 && first.size() == second.size() &&
            component.type() == CV_8UC1 && component.size() == box.size() && (box & ring) == box &&
            (ring & cv::Rect(0, 0, first.cols, first.rows)) == ring);
  const int rw = ring.width, rh = ring.height, bx = box.x - ring.x, by = box.y - ring.y;
  // A ring pixel is near the body when a component pixel of 255 lies in
  // its ellipse: the middle three rows five wide, the outer two one wide.
  // A component row's pixels of 255 widened by two each way come first.
  thread_local std::vector<std::uint8_t> near, wide;
  near.assign(std::size_t(rw) * std::size_t(rh), 0);
  wide.assign(std::size_t(box.width) * std::size_t(box.height) + 4 * std::size_t(box.height), 0);
  const int ww = box.width + 4;
  for (int r = 0; r < box.height; ++r) {
    const std::uint8_t* m = component.ptr<std::uint8_t>(r);
    std::uint8_t* w = wide.data() + std::size_t(r) * std::size_t(ww);
    for (int c = 0; c < box.width; ++c)
      if (m[c] == 255) std::memset(w + c, 1, 5);
  }
  for (int r = 0; r < box.height; ++r) {
    const std::uint8_t* m = component.ptr<std::uint8_t>(r);
    const std::uint8_t* w = wide.data() + std::size_t(r) * std::size_t(ww);
    for (int dy = -2; dy <= 2; ++dy) {
      const int y = by + r + dy;
      if (y < 0 || y >= rh) continue;
      std::uint8_t* n = near.data() + std::size_t(y) * std::size_t(rw);
      if (dy == -2 || dy == 2) {
        for (int c = 0; c < box.width; ++c) n[bx + c] |= std::uint8_t(m[c] == 255);
        continue;
      }
      // Widened column k lies at box column k - 2.
      for (int k = 0; k < ww; ++k) {
        const int x = bx + k - 2;
        if (x >= 0 && x < rw) n[x] |= w[k];
      }
    }
  }
  // Each row's sums in locals, which stay in registers, added up after it.
  std::int64_t body_sum[2][3] = {}, ring_sum[2][3] = {}, body_n = 0, ring_n = 0;
  const auto add_row = [](std::int64_t(&to)[2][3], const int(&row)[6]) {
    for (int i = 0; i < 2; ++i)
      for (int k = 0; k < 3; ++k) to[i][k] += row[3 * i + k];
  };
  for (int y = 0; y < rh; ++y) {
    const std::uint8_t* p = first.ptr<std::uint8_t>(ring.y + y) + 3 * ring.x;
    const std::uint8_t* q = second.ptr<std::uint8_t>(ring.y + y) + 3 * ring.x;
    const std::uint8_t* n = near.data() + std::size_t(y) * std::size_t(rw);
    int p0 = 0, p1 = 0, p2 = 0, q0 = 0, q1 = 0, q2 = 0, count = 0;
    for (int x = 0; x < rw; ++x) {
      if (n[x]) continue;
      if (floor_like && (std::fabs(q[3 * x] - (*floor_like)[0]) > tolerance ||
                         std::fabs(q[3 * x + 1] - (*floor_like)[1]) > tolerance ||
                         std::fabs(q[3 * x + 2] - (*floor_like)[2]) > tolerance))
        continue;
      ++count;
      p0 += p[3 * x], p1 += p[3 * x + 1], p2 += p[3 * x + 2];
      q0 += q[3 * x], q1 += q[3 * x + 1], q2 += q[3 * x + 2];
    }
    ring_n += count;
    add_row(ring_sum, {p0, p1, p2, q0, q1, q2});
    if (y < by || y >= by + box.height) continue;
    const std::uint8_t* m = component.ptr<std::uint8_t>(y - by);
    p0 = p1 = p2 = q0 = q1 = q2 = count = 0;
    for (int c = 0; c < box.width; ++c) {
      if (!m[c]) continue;
      ++count;
      const int x = 3 * (bx + c);
      p0 += p[x], p1 += p[x + 1], p2 += p[x + 2];
      q0 += q[x], q1 += q[x + 1], q2 += q[x + 2];
    }
    body_n += count;
    add_row(body_sum, {p0, p1, p2, q0, q1, q2});
  }
  // The library's mean: the integer sum times the count's reciprocal.
  BodyAndRing out;
  out.ring_pixels = ring_n;
  const double body_scale = body_n ? 1. / double(body_n) : 0, ring_scale = ring_n ? 1. / double(ring_n) : 0;
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k) {
      out.body[i][k] = double(body_sum[i][k]) * body_scale;
      out.ring[i][k] = double(ring_sum[i][k]) * ring_scale;
    }
  return out;
}

bool BackgroundBodyDetector::seen_now(const cv::Mat& lab, const cv::Rect& box, const cv::Mat& component) const {
  // A body is what the frame shows now: it stands out from the ring around
  // it in this frame. Where the background alone holds that contrast, a
  // fish rested while the background was sampled and has left since.
  const int pad = std::max(3, std::min(box.width, box.height) / 2);
  const cv::Rect ring = cv::Rect(box.x - pad, box.y - pad, box.width + 2 * pad, box.height + 2 * pad) &
                        cv::Rect(0, 0, lab.cols, lab.rows);
  const BodyAndRing m = body_and_ring_means(lab, background_lab_, box, component, ring);
  if (darker_only_ && m.body[0][0] > m.body[1][0]) return false;
  if (m.ring_pixels == 0) return true;
  const auto standout = [](const BodyAndRing& r, int i) {
    const cv::Scalar& a = r.body[i];
    const cv::Scalar& b = r.ring[i];
    return std::max({std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1]), std::fabs(a[2] - b[2])});
  };
  if (standout(m, 0) >= 0.5 * standout(m, 1)) return true;
  // Beside a dish wall the ring takes in wall pixels, which stand out from
  // the floor under the body in the background as much as the body does in
  // the frame. Measured against the ring's floor alone - the pixels whose
  // background matches the background under the body - a body lying on the
  // floor now passes. A place where the background alone held a fish has
  // little such floor around it and stays rejected.
  const cv::Scalar& under = m.body[1];
  const double now = std::max(
      {std::fabs(m.body[0][0] - under[0]), std::fabs(m.body[0][1] - under[1]), std::fabs(m.body[0][2] - under[2])});
  const BodyAndRing f = body_and_ring_means(lab, background_lab_, box, component, ring, &under, 0.5 * now);
  if (f.ring_pixels < std::max<std::int64_t>(8, m.ring_pixels / 4)) return false;
  return standout(f, 0) >= 0.5 * standout(f, 1);
}

namespace {

// The library's inverse of a forward affine matrix, in its order of operations.
void inverse_affine(const cv::Mat& forward, double (&m)[6]) {
  for (int i = 0; i < 6; ++i) m[i] = forward.at<double>(i / 3, i % 3);
  double d = m[0] * m[4] - m[1] * m[3];
  d = d != 0 ? 1. / d : 0;
  const double a11 = m[4] * d, a22 = m[0] * d;
  m[0] = a11;
  m[1] *= -d;
  m[3] *= -d;
  m[4] = a22;
  const double b1 = -m[0] * m[2] - m[1] * m[5];
  const double b2 = -m[3] * m[2] - m[4] * m[5];
  m[2] = b1;
  m[5] = b2;
}

}  // namespace

void warp_cubic_under_mask(const cv::Mat& src, const cv::Mat& forward, const cv::Mat& mask, const cv::Scalar& fill,
                           cv::Mat& dst) {
  CV_Assert(mask.type() == CV_8UC1 && dst.size() == mask.size() && dst.type() == src.type() && forward.rows == 2 &&
            forward.cols == 3);
  double m[6];
  inverse_affine(forward, m);
  // Source positions in the library's fixed point: 10 bits per row and
  // column term, rounded separately, then 5 bits of sub-pixel position.
  constexpr int kAbBits = 10, kAbScale = 1 << kAbBits, kInterBits = 5, kTab = 1 << kInterBits;
  constexpr int kRoundDelta = kAbScale / kTab / 2;
  thread_local std::vector<cv::Point> at;
  at.clear();
  for (int y = 0; y < mask.rows; ++y) {
    const auto* mr = mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < mask.cols; ++x)
      if (mr[x]) at.emplace_back(x, y);
  }
  if (at.empty()) return;
  const int k = int(at.size());
  thread_local cv::Mat xy, frac, sampled;
  xy.create(1, k, CV_16SC2);
  frac.create(1, k, CV_16UC1);
  auto* xyp = xy.ptr<short>(0);
  auto* fp = frac.ptr<std::uint16_t>(0);
  for (int i = 0; i < k; ++i) {
    const int x = at[std::size_t(i)].x, y = at[std::size_t(i)].y;
    const int x0 = cv::saturate_cast<int>((m[1] * y + m[2]) * kAbScale) + kRoundDelta;
    const int y0 = cv::saturate_cast<int>((m[4] * y + m[5]) * kAbScale) + kRoundDelta;
    const int ax = cv::saturate_cast<int>(m[0] * x * kAbScale), bx = cv::saturate_cast<int>(m[3] * x * kAbScale);
    const int sx = (x0 + ax) >> (kAbBits - kInterBits), sy = (y0 + bx) >> (kAbBits - kInterBits);
    xyp[2 * i] = cv::saturate_cast<short>(sx >> kInterBits);
    xyp[2 * i + 1] = cv::saturate_cast<short>(sy >> kInterBits);
    fp[i] = std::uint16_t((sy & (kTab - 1)) * kTab + (sx & (kTab - 1)));
  }
  cv::remap(src, sampled, xy, frac, cv::INTER_CUBIC, cv::BORDER_CONSTANT, fill);
  const std::size_t px = src.elemSize();
  const auto* out = sampled.ptr<std::uint8_t>(0);
  for (int i = 0; i < k; ++i)
    std::memcpy(dst.ptr<std::uint8_t>(at[std::size_t(i)].y) + px * std::size_t(at[std::size_t(i)].x),
                out + px * std::size_t(i), px);
}

void warp_nearest_u8(const cv::Mat& src, const cv::Mat& forward, cv::Size size, cv::Mat& dst, cv::Rect* set) {
  CV_Assert(src.type() == CV_8UC1 && forward.type() == CV_64F && forward.rows == 2 && forward.cols == 3);
  double m[6];
  inverse_affine(forward, m);
  // Source positions in the library's fixed point: 10 bits, each row's and
  // each column's term rounded on its own, the half added to the row's.
  constexpr int kAbBits = 10, kAbScale = 1 << kAbBits, kRoundDelta = kAbScale / 2;
  thread_local std::vector<int> adelta, bdelta;
  adelta.resize(std::size_t(size.width));
  bdelta.resize(std::size_t(size.width));
  for (int x = 0; x < size.width; ++x) {
    adelta[std::size_t(x)] = cv::saturate_cast<int>(m[0] * x * kAbScale);
    bdelta[std::size_t(x)] = cv::saturate_cast<int>(m[3] * x * kAbScale);
  }
  if (set) *set = {};
  else dst.create(size, CV_8UC1);
  int top = size.height, bottom = -1, left = size.width, right = -1;
  for (int y = 0; y < size.height; ++y) {
    const int x0 = cv::saturate_cast<int>((m[1] * y + m[2]) * kAbScale) + kRoundDelta;
    const int y0 = cv::saturate_cast<int>((m[4] * y + m[5]) * kAbScale) + kRoundDelta;
    std::uint8_t* out = set ? nullptr : dst.ptr<std::uint8_t>(y);
    for (int x = 0; x < size.width; ++x) {
      // The library keeps positions as 16-bit integers.
      const int sx = cv::saturate_cast<short>((x0 + adelta[std::size_t(x)]) >> kAbBits);
      const int sy = cv::saturate_cast<short>((y0 + bdelta[std::size_t(x)]) >> kAbBits);
      const std::uint8_t v =
          unsigned(sx) < unsigned(src.cols) && unsigned(sy) < unsigned(src.rows) ? src.ptr<std::uint8_t>(sy)[sx] : 0;
      if (out) out[x] = v;
      else if (v) top = std::min(top, y), bottom = y, left = std::min(left, x), right = std::max(right, x);
    }
  }
  if (set && bottom >= 0) *set = {left, top, right - left + 1, bottom - top + 1};
}

namespace {

// The library's cubic weights at a fraction, as 11-bit integers.
void cubic_weights(float x, short* w) {
  constexpr float a = -0.75f;
  float c[4];
  c[0] = ((a * (x + 1) - 5 * a) * (x + 1) + 8 * a) * (x + 1) - 4 * a;
  c[1] = ((a + 2) * x - (a + 3)) * x * x + 1;
  c[2] = ((a + 2) * (1 - x) - (a + 3)) * (1 - x) * (1 - x) + 1;
  c[3] = 1.f - c[0] - c[1] - c[2];
  for (int k = 0; k < 4; ++k) w[k] = cv::saturate_cast<short>(c[k] * 2048);
}

}  // namespace

void resize_cubic_over_grey(const cv::Mat& src, cv::Size size, std::uint8_t grey, cv::Mat& dst) {
  CV_Assert(src.depth() == CV_8U && !src.empty() && size.width > 0 && size.height > 0);
  const int cn = src.channels(), sw = src.cols, sh = src.rows, dw = size.width, dh = size.height;
  const int width = dw * cn;
  dst.create(size, src.type());
  // Source position and weights of every column and row, as the library
  // computes them: (d + 0.5) * scale - 0.5 in double, then float.
  const double scale_x = 1. / (double(dw) / sw), scale_y = 1. / (double(dh) / sh);
  thread_local std::vector<int> xofs, yofs;
  thread_local std::vector<short> alpha, beta;
  auto place = [](int n, double scale, std::vector<int>& ofs, std::vector<short>& weights) {
    ofs.resize(std::size_t(n));
    weights.resize(std::size_t(4 * n));
    for (int d = 0; d < n; ++d) {
      float f = float((d + 0.5) * scale - 0.5);
      const int at = cvFloor(f);
      f -= float(at);
      ofs[std::size_t(d)] = at;
      cubic_weights(f, &weights[std::size_t(4 * d)]);
    }
  };
  place(dw, scale_x, xofs, alpha);
  place(dh, scale_y, yofs, beta);
  // The horizontal pass of every source row, in exact integers. Most of a
  // crop is the grey it lies on: a column whose four taps are all grey gets
  // grey times its weights' sum, computed once, and only the columns that
  // reach a row's non-grey run are summed tap by tap.
  thread_local std::vector<int> grey_row, rows;
  grey_row.resize(std::size_t(width));
  for (int d = 0; d < dw; ++d) {
    const short* a = &alpha[std::size_t(4 * d)];
    const int v = int(grey) * (a[0] + a[1] + a[2] + a[3]);
    for (int c = 0; c < cn; ++c) grey_row[std::size_t(d * cn + c)] = v;
  }
  rows.resize(std::size_t(sh) * std::size_t(width));
  thread_local std::vector<char> all_grey;
  all_grey.assign(std::size_t(sh), 0);
  // Each source row's values that its non-grey run reaches: the others are
  // grey_row's own.
  thread_local std::vector<int> reached_from, reached_to;
  reached_from.assign(std::size_t(sh), 0);
  reached_to.assign(std::size_t(sh), 0);
  auto clamp_x = [sw](int x) { return x < 0 ? 0 : x >= sw ? sw - 1 : x; };
  for (int r = 0; r < sh; ++r) {
    const std::uint8_t* p = src.ptr<std::uint8_t>(r);
    // The grey is one byte in every channel: the row's first and last
    // pixels that are not grey hold its first and last bytes that are not,
    // found a word at a time.
    int lo = 0, hi = sw;
    {
      const int bytes = sw * cn;
      std::uint64_t grey_word;
      std::memset(&grey_word, grey, sizeof grey_word);
      int first = 0, last = bytes;
      while (first + 8 <= bytes && std::memcmp(p + first, &grey_word, 8) == 0) first += 8;
      while (first < bytes && p[first] == grey) ++first;
      while (last - 8 >= first && std::memcmp(p + last - 8, &grey_word, 8) == 0) last -= 8;
      while (last > first && p[last - 1] == grey) --last;
      if (first == last) lo = hi = sw;
      else lo = first / cn, hi = (last - 1) / cn + 1;
    }
    int* out = &rows[std::size_t(r) * std::size_t(width)];
    if (lo == hi) {
      all_grey[std::size_t(r)] = 1;
      continue;
    }
    int first = -1, last = -1;
    for (int d = 0; d < dw; ++d) {
      const int sx = xofs[std::size_t(d)];
      if (clamp_x(sx + 2) < lo || clamp_x(sx - 1) >= hi) {
        for (int c = 0; c < cn; ++c) out[d * cn + c] = grey_row[std::size_t(d * cn + c)];
        continue;
      }
      if (first < 0) first = d;
      last = d;
      const short* a = &alpha[std::size_t(4 * d)];
      const int x0 = clamp_x(sx - 1) * cn, x1 = clamp_x(sx) * cn, x2 = clamp_x(sx + 1) * cn, x3 = clamp_x(sx + 2) * cn;
      for (int c = 0; c < cn; ++c)
        out[d * cn + c] = p[x0 + c] * a[0] + p[x1 + c] * a[1] + p[x2 + c] * a[2] + p[x3 + c] * a[3];
    }
    if (first >= 0) reached_from[std::size_t(r)] = first * cn, reached_to[std::size_t(r)] = (last + 1) * cn;
  }
  // The grey's horizontal sums take a few values only (the weights' sums
  // differ by their rounding): where all of them come out of an output row's
  // weights as one byte, the values of that row that no non-grey run reaches
  // are that byte. More than a vector's width of them: no shortcut.
  int grey_values[8];
  int distinct = 0;
  // Every channel of a column holds the same value: one a column is read.
  for (int d = 0; d < dw; ++d) {
    const int v = grey_row[std::size_t(d * cn)];
    if (distinct > 0 && v == grey_values[distinct - 1]) continue;
    if (std::find(grey_values, grey_values + distinct, v) != grey_values + distinct) continue;
    if (distinct == 8) {
      distinct = 0;
      break;
    }
    grey_values[distinct++] = v;
  }
  for (int i = distinct; i > 0 && i < 8; ++i) grey_values[i] = grey_values[0];
  // The vertical pass as the library's: eight values at a time in float
  // (weights over 2^22, summed from the last row back, rounded to nearest
  // even, packed with saturation), the rest of a row in 22-bit fixed point.
  const float unit = 1.f / float(2048 * 2048);
  for (int d = 0; d < dh; ++d) {
    const int* s[4];
    for (int k = 0; k < 4; ++k) {
      const int r = std::clamp(yofs[std::size_t(d)] - 1 + k, 0, sh - 1);
      s[k] = all_grey[std::size_t(r)] ? grey_row.data() : &rows[std::size_t(r) * std::size_t(width)];
    }
    const short* b = &beta[std::size_t(4 * d)];
    std::uint8_t* out = dst.ptr<std::uint8_t>(d);
    int x = 0;
#if CV_SIMD128
    const cv::v_float32x4 b0 = cv::v_setall_f32(b[0] * unit), b1 = cv::v_setall_f32(b[1] * unit),
                          b2 = cv::v_setall_f32(b[2] * unit), b3 = cv::v_setall_f32(b[3] * unit);
    auto eight = [&](const int* const* from, int at, std::uint8_t* to) {
      auto four = [&](int k) {
        const cv::v_float32x4 v0 = cv::v_cvt_f32(cv::v_load(from[0] + k)), v1 = cv::v_cvt_f32(cv::v_load(from[1] + k));
        const cv::v_float32x4 v2 = cv::v_cvt_f32(cv::v_load(from[2] + k)), v3 = cv::v_cvt_f32(cv::v_load(from[3] + k));
        return cv::v_round(v0 * b0 + (v1 * b1 + (v2 * b2 + v3 * b3)));
      };
      cv::v_pack_u_store(to, cv::v_pack(four(at), four(at + 4)));
    };
    const int vectors_end = width - width % 8;
    std::uint8_t grey_out[8];
    bool one_grey = false;
    if (distinct > 0 && vectors_end > 0) {
      const int* const greys[4] = {grey_values, grey_values, grey_values, grey_values};
      eight(greys, 0, grey_out);
      one_grey = std::all_of(grey_out, grey_out + 8, [&](std::uint8_t v) { return v == grey_out[0]; });
    }
    if (one_grey) {
      int from = vectors_end, to = 0;
      for (int k = 0; k < 4; ++k) {
        const auto r = std::size_t(std::clamp(yofs[std::size_t(d)] - 1 + k, 0, sh - 1));
        if (all_grey[r] || reached_to[r] <= reached_from[r]) continue;
        from = std::min(from, reached_from[r]);
        to = std::max(to, reached_to[r]);
      }
      const int block_from = from >= to ? vectors_end : std::min(vectors_end, from / 8 * 8);
      const int block_to = from >= to ? vectors_end : std::min(vectors_end, (to + 7) / 8 * 8);
      std::memset(out, grey_out[0], std::size_t(block_from));
      for (x = block_from; x < block_to; x += 8) eight(s, x, out + x);
      std::memset(out + block_to, grey_out[0], std::size_t(vectors_end - block_to));
      x = vectors_end;
    }
    for (; x + 8 <= width; x += 8) eight(s, x, out + x);
#endif
    for (; x < width; ++x)
      out[x] = cv::saturate_cast<std::uint8_t>(
          (s[0][x] * b[0] + s[1][x] * b[1] + s[2][x] * b[2] + s[3][x] * b[3] + (1 << 21)) >> 22);
  }
}

namespace {

// The box around an 8-bit image's pixels above 0, empty when there are
// none. A body's mask touches every side of its own box, so that is
// checked first, from its outer rows and columns.
cv::Rect nonzero_box(const cv::Mat& mask) {
  CV_Assert(mask.type() == CV_8UC1);
  const int rows = mask.rows, cols = mask.cols;
  if (rows == 0 || cols == 0) return {};
  auto row_set = [&](int r) {
    const std::uint8_t* p = mask.ptr<std::uint8_t>(r);
    return std::any_of(p, p + cols, [](std::uint8_t v) { return v != 0; });
  };
  auto col_set = [&](int c) {
    for (int r = 0; r < rows; ++r)
      if (mask.ptr<std::uint8_t>(r)[c]) return true;
    return false;
  };
  if (row_set(0) && row_set(rows - 1) && col_set(0) && col_set(cols - 1)) return {0, 0, cols, rows};
  // Otherwise row by row, eight bytes at a time over the clear runs.
  int top = rows, bottom = -1, left = cols, right = -1;
  auto clear8 = [](const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w == 0;
  };
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* p = mask.ptr<std::uint8_t>(r);
    int c0 = 0;
    while (c0 + 8 <= cols && clear8(p + c0)) c0 += 8;
    while (c0 < cols && !p[c0]) ++c0;
    if (c0 == cols) continue;
    int c1 = cols;
    while (c1 - 8 >= c0 && clear8(p + c1 - 8)) c1 -= 8;
    while (!p[c1 - 1]) --c1;
    top = std::min(top, r), bottom = r;
    left = std::min(left, c0), right = std::max(right, c1 - 1);
  }
  if (bottom < 0) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

}  // namespace

namespace {

// The body turned long side horizontal and cut out with its margin, only its
// own pixels kept on grey: what the crop is resized from. Empty when the crop
// is all grey.
cv::Mat appearance_cutout(const cv::Mat& image, const cv::Mat& component, const std::vector<cv::Point>& contour) {
  const cv::RotatedRect rr = cv::minAreaRect(contour);
  cv::Mat corners;
  cv::boxPoints(rr, corners);  // 4 x 2 float
  cv::Point2f pts[4];
  for (int i = 0; i < 4; ++i) pts[i] = {corners.at<float>(i, 0), corners.at<float>(i, 1)};
  double best_len = -1;
  cv::Point2f long_edge;
  for (int i = 0; i < 4; ++i) {
    const float dx = pts[(i + 1) % 4].x - pts[i].x, dy = pts[(i + 1) % 4].y - pts[i].y;
    const float len = std::sqrt(dx * dx + dy * dy);
    if (double(len) > best_len) best_len = len, long_edge = {dx, dy};
  }
  const double angle = std::atan2(double(long_edge.y), double(long_edge.x)) * 180.0 / M_PI;
  const cv::Mat transform = cv::getRotationMatrix2D(rr.center, angle, 1.0);
  // Only the turned body and its margin are used, so only that part of the
  // frame-sized rotation is computed: first the mask around where the body's
  // box lands, then image and mask over the cut-out window.
  const cv::Rect frame_rect(0, 0, image.cols, image.rows);
  const cv::Rect source_box = nonzero_box(component);
  if (source_box.empty()) return {};
  std::vector<cv::Point2f> corners_in{{float(source_box.x - 1), float(source_box.y - 1)},
                                      {float(source_box.br().x + 1), float(source_box.y - 1)},
                                      {float(source_box.x - 1), float(source_box.br().y + 1)},
                                      {float(source_box.br().x + 1), float(source_box.br().y + 1)}};
  std::vector<cv::Point2f> corners_out;
  cv::transform(corners_in, corners_out, transform);
  const cv::Rect landing = (cv::boundingRect(corners_out) + cv::Size(4, 4) - cv::Point(2, 2)) & frame_rect;
  // The mask turned over a window of the frame by nearest pixels; given
  // set, only the box around its pixels above 0, no image.
  auto warp_window = [&](const cv::Rect& window, cv::Rect* set) {
    cv::Mat m = transform.clone();
    m.at<double>(0, 2) -= window.x;
    m.at<double>(1, 2) -= window.y;
    cv::Mat out;
    warp_nearest_u8(component, m, window.size(), out, set);
    return out;
  };
  if (landing.empty()) return {};
  cv::Rect turned;
  warp_window(landing, &turned);
  if (turned.empty()) return {};
  const cv::Rect b = turned + landing.tl();
  const int pad = std::max(6, int(std::nearbyint(std::max(b.width, b.height) * 0.32)));
  const int left = std::max(0, b.x - pad), top = std::max(0, b.y - pad);
  const int right = std::min(image.cols, b.x + b.width + pad);
  const int bottom = std::min(image.rows, b.y + b.height + pad);
  if (right <= left || bottom <= top) return {};
  const cv::Rect window(left, top, right - left, bottom - top);
  const cv::Mat aligned_mask = warp_window(window, nullptr);
  cv::Mat canvas;
  if (image.type() == CV_8UC3) {
    canvas.create(window.size(), CV_8UC3);
    std::memset(canvas.data, 127, canvas.total() * canvas.elemSize());
  } else {
    canvas = cv::Mat(window.size(), image.type(), cv::Scalar(127, 127, 127));
  }
  // Only the body's pixels of the turned image reach the canvas, so only
  // they are sampled: the same bytes as the turned window copied through the mask.
  cv::Mat shifted = transform.clone();
  shifted.at<double>(0, 2) -= window.x;
  shifted.at<double>(1, 2) -= window.y;
  warp_cubic_under_mask(image, shifted, aligned_mask, cv::Scalar(127, 127, 127), canvas);
  return canvas;
}

// The size a cut-out is resized to: 196 on its larger side.
cv::Size resized_size(const cv::Mat& canvas, double& scale) {
  scale = std::min(196.0 / canvas.cols, 196.0 / canvas.rows);
  return {std::max(1, int(std::nearbyint(canvas.cols * scale))), std::max(1, int(std::nearbyint(canvas.rows * scale)))};
}

// The 224 x 224 crop of a cut-out: resized, centred on grey.
cv::Mat crop_of_cutout(const cv::Mat& canvas) {
  // Grey where the resized body does not land: the body's part is written
  // once, by the resize itself, rather than filled and then overwritten.
  // The grey is one byte in all three channels: its runs are set byte by
  // byte, where the library repeats a three-byte pattern.
  cv::Mat target(224, 224, CV_8UC3);
  const auto grey_rows = [&](int from, int to) {
    if (to > from) std::memset(target.ptr(from), 127, std::size_t(to - from) * target.step[0]);
  };
  if (canvas.empty()) {
    grey_rows(0, 224);
    return target;
  }
  double s = 1;
  const cv::Size size = resized_size(canvas, s);
  const int nw = size.width, nh = size.height;
  const int y0 = (224 - nh) / 2, x0 = (224 - nw) / 2;
  grey_rows(0, y0);
  grey_rows(y0 + nh, 224);
  for (int r = y0; r < y0 + nh; ++r) {
    std::uint8_t* row = target.ptr(r);
    std::memset(row, 127, std::size_t(3 * x0));
    std::memset(row + 3 * (x0 + nw), 127, std::size_t(3 * (224 - x0 - nw)));
  }
  // Its own size and type already: the resize writes into the window in place.
  cv::Mat resized = target(cv::Rect(x0, y0, nw, nh));
  if (s > 1 && canvas.depth() == CV_8U) resize_cubic_over_grey(canvas, cv::Size(nw, nh), 127, resized);
  else cv::resize(canvas, resized, cv::Size(nw, nh), 0, 0, s > 1 ? cv::INTER_CUBIC : cv::INTER_AREA);
  if (resized.data != target.ptr(y0, x0)) resized.copyTo(target(cv::Rect(x0, y0, nw, nh)));
  return target;
}

// Along one side of the crop, for each pool window over it: the weight of
// every cut-out pixel in the sum of the resized values the window holds
// (windows x src), those weights' total, how many of the window's pixels
// lie on the resized part, and per cut-out pixel the windows it reaches. The
// resize's own weights: the library's 11-bit cubic ones when enlarging
// (outside taps on the edge pixel), the area overlaps otherwise.
struct SideWeights {
  std::vector<double> weights, mass;
  std::vector<int> inside, first, last;
};

// Into w.
void side_weights(int src, int dst, int window, bool cubic, SideWeights& w) {
  const int windows = 224 / window, offset = (224 - dst) / 2;
  w.weights.assign(std::size_t(windows) * std::size_t(src), 0.0);
  w.mass.assign(std::size_t(windows), 0.0);
  w.inside.assign(std::size_t(windows), 0);
  w.first.assign(std::size_t(src), windows);
  w.last.assign(std::size_t(src), -1);
  const double scale = 1. / (double(dst) / src);
  auto add = [&](int win, int at, double weight) {
    if (weight == 0) return;
    w.weights[std::size_t(win) * std::size_t(src) + std::size_t(at)] += weight;
    w.mass[std::size_t(win)] += weight;
    w.first[std::size_t(at)] = std::min(w.first[std::size_t(at)], win);
    w.last[std::size_t(at)] = std::max(w.last[std::size_t(at)], win);
  };
  for (int d = 0; d < dst; ++d) {
    const int win = (offset + d) / window;
    ++w.inside[std::size_t(win)];
    if (cubic) {
      float f = float((d + 0.5) * scale - 0.5);
      const int at = cvFloor(f);
      f -= float(at);
      short k[4];
      cubic_weights(f, k);
      for (int t = 0; t < 4; ++t) add(win, std::clamp(at - 1 + t, 0, src - 1), k[t] / 2048.0);
    } else {
      const double from = d * scale, to = std::min(double(src), (d + 1) * scale);
      for (int at = int(std::floor(from)); at < src && at < to; ++at)
        add(win, at, (std::min(to, at + 1.0) - std::max(from, double(at))) / scale);
    }
  }
}

}  // namespace

cv::Mat BackgroundBodyDetector::appearance_image(const cv::Mat& image, const cv::Mat& component,
                                                 const std::vector<cv::Point>& contour) {
  return crop_of_cutout(appearance_cutout(image, component, contour));
}

// The crop's bytes over a window are the grey outside the resized part and,
// inside it, the resize's weighted sums of cut-out pixels, separable by rows
// and columns; grey pixels of the cut-out weigh in through the weights'
// totals, so only the body's own pixels are visited.
CropMeans BackgroundBodyDetector::appearance_means(const cv::Mat& image, const cv::Mat& component,
                                                   const std::vector<cv::Point>& contour, int rows, int cols) {
  if (rows <= 0 || cols <= 0 || 224 % rows != 0 || 224 % cols != 0)
    throw std::invalid_argument("crop means need windows that tile the crop");
  if (image.type() != CV_8UC3) throw std::invalid_argument("crop means need an 8-bit three-channel image");
  CropMeans out;
  out.rows = rows, out.cols = cols;
  const int oh = 224 / rows, ow = 224 / cols;
  const std::size_t plane = std::size_t(oh) * std::size_t(ow);
  out.means.assign(3 * plane, 127.f);
  out.cutout = appearance_cutout(image, component, contour);
  const cv::Mat& canvas = out.cutout;
  if (canvas.empty()) return out;
  double s = 1;
  const cv::Size size = resized_size(canvas, s);
  // A side's weights depend on its sizes alone, and bodies of a clip come
  // in a few sizes: each thread keeps those it has made.
  thread_local std::map<std::tuple<int, int, int, bool>, SideWeights> made;
  if (made.size() > 1024) made.clear();
  const auto weights_of = [](int src, int dst, int window, bool cubic) -> const SideWeights& {
    auto [at, fresh] = made.try_emplace({src, dst, window, cubic});
    if (fresh) side_weights(src, dst, window, cubic, at->second);
    return at->second;
  };
  const SideWeights& wy = weights_of(canvas.rows, size.height, rows, s > 1);
  const SideWeights& wx = weights_of(canvas.cols, size.width, cols, s > 1);
  const std::size_t src_rows = std::size_t(canvas.rows), src_cols = std::size_t(canvas.cols);
  thread_local std::vector<double> acc;  // R, G, B: the body's differences from grey, weighted
  acc.assign(3 * plane, 0.0);
  // A row's weighted sums over the column windows first, then those spread
  // over the row windows the row reaches.
  thread_local std::vector<double> row_acc;
  for (int r = 0; r < canvas.rows; ++r) {
    const int oy0 = wy.first[std::size_t(r)], oy1 = wy.last[std::size_t(r)];
    if (oy0 > oy1) continue;
    const std::uint8_t* p = canvas.ptr<std::uint8_t>(r);
    row_acc.assign(3 * std::size_t(ow), 0.0);
    int ox_lo = ow, ox_hi = -1;
    for (int c = 0; c < canvas.cols; ++c) {
      const std::uint8_t* px = p + 3 * c;
      if (px[0] == 127 && px[1] == 127 && px[2] == 127) continue;
      const double diff[3] = {double(px[2]) - 127, double(px[1]) - 127, double(px[0]) - 127};
      const int ox0 = wx.first[std::size_t(c)], ox1 = wx.last[std::size_t(c)];
      ox_lo = std::min(ox_lo, ox0), ox_hi = std::max(ox_hi, ox1);
      for (int ox = ox0; ox <= ox1; ++ox) {
        const double weight = wx.weights[std::size_t(ox) * src_cols + std::size_t(c)];
        for (int ch = 0; ch < 3; ++ch) row_acc[std::size_t(ch * ow + ox)] += weight * diff[ch];
      }
    }
    for (int oy = oy0; oy <= oy1 && ox_lo <= ox_hi; ++oy) {
      const double a = wy.weights[std::size_t(oy) * src_rows + std::size_t(r)];
      if (a == 0) continue;
      for (int ch = 0; ch < 3; ++ch) {
        double* to = &acc[std::size_t(ch) * plane + std::size_t(oy) * std::size_t(ow)];
        const double* from = &row_acc[std::size_t(ch * ow)];
        for (int ox = ox_lo; ox <= ox_hi; ++ox) to[ox] += a * from[ox];
      }
    }
  }
  const double count = double(rows) * double(cols);
  for (int oy = 0; oy < oh; ++oy)
    for (int ox = 0; ox < ow; ++ox) {
      const std::size_t at = std::size_t(oy) * std::size_t(ow) + std::size_t(ox);
      const double in = double(wy.inside[std::size_t(oy)]) * double(wx.inside[std::size_t(ox)]);
      const double grey = 127.0 * (wy.mass[std::size_t(oy)] * wx.mass[std::size_t(ox)] + count - in);
      for (int ch = 0; ch < 3; ++ch)
        out.means[std::size_t(ch) * plane + at] = float((grey + acc[std::size_t(ch) * plane + at]) / count);
    }
  return out;
}

cv::Mat BodyCandidate::appearance() const {
  if (!appearance_image.empty() || !crop_means) return appearance_image;
  return crop_of_cutout(crop_means->cutout);
}

void BackgroundBodyDetector::keep_crop_means(std::optional<std::pair<int, int>> window) {
  if (window && (window->first <= 0 || window->second <= 0 || 224 % window->first != 0 || 224 % window->second != 0))
    throw std::invalid_argument("crop means need windows that tile the crop");
  mean_window_ = window;
}

std::vector<std::int64_t> background_positions(std::int64_t frame_count, int sample_count) {
  const std::int64_t last = std::max<std::int64_t>(0, frame_count - 1);
  std::vector<std::int64_t> out;
  if (sample_count <= 0) return out;
  if (sample_count == 1) return {0};
  const double step = double(last) / double(sample_count - 1);
  out.reserve(std::size_t(sample_count));
  for (int i = 0; i < sample_count; ++i) out.push_back(std::int64_t(std::floor(i * step)));
  out.back() = last;
  return out;
}

cv::Mat median_of(const std::vector<cv::Mat>& crops) {
  const cv::Mat& first = crops.front();
  for (const auto& c : crops)
    if (c.size() != first.size() || c.type() != first.type())
      throw std::invalid_argument("Arena crops of different sizes cannot be combined");
  return video::median_frame(crops);
}

namespace {

// Crops held at once: the median of this many frames spread over the clip
// keeps moving fish out as well as the full sample does.
constexpr std::size_t kKeptCrops = 7;
// Further apart than this, seeking is cheaper than decoding the frames between.
constexpr std::int64_t kSeekGap = 300;

}  // namespace

namespace {

// The crops of the wanted frames (ascending) through one reader, stepping on
// between them and seeking over long stretches or after a frame that does not
// read; a frame that does not read leaves its crop empty. reached: the
// furthest frame read.
void read_samples(cv::VideoCapture& capture, const std::vector<std::int64_t>& wanted, const cv::Rect& want,
                  std::vector<cv::Mat>& crops, std::int64_t& reached) {
  std::int64_t at = -1;  // index of the frame the next read returns; -1 when unknown
  cv::Mat frame;
  for (const std::int64_t target : wanted) {
    if (at < 0 || at > target || target - at > kSeekGap) {
      capture.set(cv::CAP_PROP_POS_FRAMES, double(target));
      at = target;
    }
    while (at < target && capture.grab()) reached = at++;
    frame = cv::Mat();
    if (at < target || !capture.read(frame) || frame.empty()) {
      at = -1;
      crops.emplace_back();
      continue;
    }
    reached = at++;
    // Slicing semantics: a frame smaller than the arena gives a smaller crop, which then cannot be combined.
    crops.push_back(frame(want & cv::Rect(0, 0, frame.cols, frame.rows)).clone());
  }
}

// Whether enough of the sample positions lie within the frames read (every
// position up to the furthest frame read counts as read) to make a background.
bool enough_read(const std::vector<std::int64_t>& positions, int sample_count, std::int64_t reached,
                 const std::vector<cv::Mat>& crops) {
  const auto readable = std::count_if(positions.begin(), positions.end(), [&](std::int64_t p) { return p <= reached; });
  return !crops.empty() && std::size_t(readable) >= std::size_t(std::max(15, sample_count / 3));
}

constexpr const char* kTooFewFrames = "Insufficient readable frames to build the arena background";

// The wanted frames' crops read in runs, each started by a seek, where the
// clip's key frames let a seek skip decoding frames that reading on from the
// sample before would decode. False (nothing read) when the clip offers no
// such seek; the crops come in the wanted frames' order, empty where a frame
// did not read.
bool read_samples_seeking(cv::VideoCapture& capture, const std::string& video, const std::vector<std::int64_t>& wanted,
                          std::int64_t frame_count, const cv::Rect& want, std::vector<cv::Mat>& crops,
                          std::int64_t& reached) {
  if (wanted.size() < 2 || capture.getBackendName() != "FFMPEG") return false;
  // Samples further apart than the long-stretch gap are sought anyway: the
  // packets of a clip that long are not worth reading for it.
  bool near = false;
  for (std::size_t i = 1; i < wanted.size(); ++i) near = near || wanted[i] - wanted[i - 1] <= kSeekGap;
  if (!near) return false;
  const video::KeyFrames keys = video::key_frames(video);
  // A file whose packets are not its frames one for one is read straight through.
  if (keys.packets != frame_count || keys.keys.empty() || keys.keys.front() != 0) return false;
  const std::vector<std::size_t> starts = video::seek_run_starts(wanted, keys.keys);
  if (starts.size() < 2) return false;
  for (std::size_t r = 0; r < starts.size(); ++r) {
    const std::size_t end = r + 1 < starts.size() ? starts[r + 1] : wanted.size();
    read_samples(capture, {wanted.begin() + std::ptrdiff_t(starts[r]), wanted.begin() + std::ptrdiff_t(end)}, want,
                 crops, reached);
  }
  return true;
}

// The wanted frames' crops decoded from the file without the pictures none of
// them refers to, when the samples lie close enough together that a reader
// would read on between them (further apart, seeking skips more). False
// (nothing read) when the file is not read that way.
bool read_sparsely(const std::string& video, const std::vector<std::int64_t>& wanted, std::int64_t frame_count,
                   const cv::Rect& want, std::vector<cv::Mat>& crops) {
  for (std::size_t i = 1; i < wanted.size(); ++i)
    if (wanted[i] - wanted[i - 1] > kSeekGap) return false;
  std::vector<cv::Mat> read(wanted.size());
  const bool whole = video::read_wanted_frames(video, frame_count, wanted, [&](std::size_t i, const cv::Mat& frame) {
    read[i] = frame(want & cv::Rect(0, 0, frame.cols, frame.rows)).clone();
  });
  if (whole) crops = std::move(read);
  return whole;
}

cv::Mat background_pass(cv::VideoCapture& capture, const std::string* video, const ArenaRect& rect,
                        std::int64_t frame_count, int sample_count, std::vector<cv::Mat>* kept, std::size_t kept_bytes,
                        std::vector<cv::Mat>* samples = nullptr) {
  // The crops the median is made of, handed on when asked.
  const auto median_of_samples = [samples](std::vector<cv::Mat>& crops) {
    cv::Mat median = median_of(crops);
    if (samples) *samples = std::move(crops);
    return median;
  };
  const auto positions = background_positions(frame_count, sample_count);
  std::vector<std::int64_t> wanted;
  const std::size_t n = positions.size(), k = std::min(kKeptCrops, n);
  for (std::size_t i = 0; i < k; ++i) {
    const std::int64_t p = positions[k == 1 ? 0 : i * (n - 1) / (k - 1)];
    if (wanted.empty() || wanted.back() != p) wanted.push_back(p);
  }
  std::vector<cv::Mat> crops;
  crops.reserve(wanted.size());
  cv::Mat frame;
  const cv::Rect want(rect.x1, rect.y1, rect.x2 - rect.x1, rect.y2 - rect.y1);
  std::int64_t reached = -1;  // the furthest frame read
  if (kept) kept->clear();
  // The pass keeps every frame up to the last sample, the clip's last: when
  // they cannot all fit, none is decoded whole and kept only to be let go.
  const double frame_bytes = capture.get(cv::CAP_PROP_FRAME_WIDTH) * capture.get(cv::CAP_PROP_FRAME_HEIGHT) * 3;
  const bool fits = kept && double(frame_count) * frame_bytes <= double(kept_bytes);
  if (video && !fits && read_sparsely(*video, wanted, frame_count, want, crops)) {
    if (!enough_read(positions, sample_count, wanted.back(), crops)) throw std::runtime_error(kTooFewFrames);
    return median_of_samples(crops);
  }
  if (video && !fits && read_samples_seeking(capture, *video, wanted, frame_count, want, crops, reached)) {
    crops.erase(std::remove_if(crops.begin(), crops.end(), [](const cv::Mat& c) { return c.empty(); }), crops.end());
    if (!enough_read(positions, sample_count, reached, crops)) throw std::runtime_error(kTooFewFrames);
    return median_of_samples(crops);
  }
  std::int64_t at = -1;  // index of the frame the next read returns; -1 when unknown
  // Frames are kept only while the pass reads every one from the first in
  // order, within the room given; anything else lets go of them.
  if (!fits) kept = nullptr;
  std::size_t kept_total = 0;
  bool keeping = kept != nullptr;
  const auto stop_keeping = [&] {
    if (!keeping) return;
    keeping = false;
    kept->clear();
    kept->shrink_to_fit();
  };
  const auto keep = [&](const cv::Mat& f) {
    if (!keeping) return;
    kept_total += f.total() * f.elemSize();
    if (kept_total > kept_bytes) stop_keeping();
    else kept->push_back(f);
  };
  for (const std::int64_t target : wanted) {
    if (at < 0 || at > target || target - at > kSeekGap) {
      if (!kept || !kept->empty() || target != 0) stop_keeping();
      capture.set(cv::CAP_PROP_POS_FRAMES, double(target));
      at = target;
    }
    if (keeping) {
      // Each frame decoded whole into a buffer of its own, which it keeps.
      for (cv::Mat f; at < target && capture.read(f); f = cv::Mat()) {
        keep(f);
        reached = at++;
      }
    } else {
      while (at < target && capture.grab()) reached = at++;
    }
    frame = cv::Mat();
    if (at < target || !capture.read(frame) || frame.empty()) {
      at = -1;
      continue;
    }
    keep(frame);
    reached = at++;
    // Slicing semantics: a frame smaller than the arena gives a smaller crop, which then cannot be combined.
    crops.push_back(frame(want & cv::Rect(0, 0, frame.cols, frame.rows)).clone());
  }
  if (at < 0) stop_keeping();
  if (!enough_read(positions, sample_count, reached, crops)) {
    stop_keeping();
    throw std::runtime_error(kTooFewFrames);
  }
  return median_of_samples(crops);
}

}  // namespace

cv::Mat build_background(cv::VideoCapture& capture, const ArenaRect& rect, std::int64_t frame_count, int sample_count) {
  return background_pass(capture, nullptr, rect, frame_count, sample_count, nullptr, 0);
}

cv::Mat build_background(cv::VideoCapture& capture, const ArenaRect& rect, std::int64_t frame_count,
                         std::vector<cv::Mat>& frames, std::size_t frame_bytes, int sample_count) {
  return background_pass(capture, nullptr, rect, frame_count, sample_count, &frames, frame_bytes);
}

cv::Mat build_background(cv::VideoCapture& capture, const std::string& video, const ArenaRect& rect,
                         std::int64_t frame_count, std::vector<cv::Mat>& frames, std::size_t frame_bytes,
                         std::vector<cv::Mat>* samples, int sample_count) {
  return background_pass(capture, &video, rect, frame_count, sample_count, &frames, frame_bytes, samples);
}

}  // namespace zorvela::dedor_identity
