/*
 * Turns one crop's stack of channel probabilities into a pose record. Thresholding plane 0
 * proposes regions first, then optional searches of the evidence images propose more; all go
 * through the same measurement, and those of at least 4 pixels are kept with their masks, boxes
 * and pixel counts in lists that share an index. The order matters, since later searches compare
 * with regions already kept and the first of equals wins ties. One region is selected, extended
 * and perhaps cut, and its mask then bounds the search for head, centre and tail peaks in planes 2
 * to 4. Discs and angle tables are cached per size behind locks.
 */
#include "larva_pose_runtime/decoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <set>
#include <tuple>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/rounding.h"
#include "common/float_exp.h"
#include "common/stats.h"
#include "larva_pose_runtime/pose.h"
#include "larva_pose_runtime/skeleton.h"
#include "mask_ops.h"
#include "numeric.h"

namespace zorvela::larva_pose {

namespace {

using detail::numpy_sum;
using detail::read_double;

constexpr double kPi = std::numbers::pi;

double clip01(double v) { return std::clamp(v, 0.0, 1.0); }

// Values of a float32 image at the region's pixels, row-major.
std::vector<float> gather_f32(const cv::Mat& image, const std::vector<cv::Point>& pixels) {
  // at<float> reinterprets the raw bytes, so the image must be single-channel float32; mean_at
  // checks the depth before it calls this.
  std::vector<float> out(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) out[i] = image.at<float>(pixels[i]);
  return out;
}

// Mean in the image's own precision (float32 images sum pairwise in float32).
double mean_at(const cv::Mat& image, const std::vector<cv::Point>& pixels) {
  // No pixels give NaN, and a later threshold test such as mean < 0.22 is then false.
  if (pixels.empty()) return std::nan("");
  if (image.depth() == CV_32F) {
    const auto v = gather_f32(image, pixels);
    // Sum and division both stay in float32; widening before the division would change the last
    // digits, and with them scores that sit close to a threshold.
    return static_cast<double>(numpy_sum(v.data(), v.size()) / static_cast<float>(v.size()));
  }
  std::vector<double> v(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) v[i] = read_double(image, pixels[i].y, pixels[i].x);
  return numpy_sum(v.data(), v.size()) / static_cast<double>(v.size());
}

// Starts from 0.0, so an empty list gives 0.0 and negative values do not show. A NaN pixel is
// passed over because std::max keeps its first argument when the comparison fails; swapping the
// two arguments would let NaN through.
double peak_at(const cv::Mat& image, const std::vector<cv::Point>& pixels) {
  double peak = 0.0;
  if (image.type() == CV_32FC1) {
    // The same comparisons without a switch on the depth per pixel.
    for (const auto& p : pixels) peak = std::max(peak, static_cast<double>(image.ptr<float>(p.y)[p.x]));
    return peak;
  }
  for (const auto& p : pixels) peak = std::max(peak, read_double(image, p.y, p.x));
  return peak;
}

// peak_at of the first five planes, in one pass over the pixels when they
// are all float32 of one size.
void peaks_at(const Planes& planes, const std::vector<cv::Point>& pixels, double (&peaks)[5]) {
  // One offset can serve all five planes only if type, size and row step agree. The caller must
  // supply at least five planes, as they are indexed without a check.
  bool plain = true;
  for (int c = 0; c < 5; ++c)
    plain &=
        planes[c].type() == CV_32FC1 && planes[c].size() == planes[0].size() && planes[c].step[0] == planes[0].step[0];
  if (!plain) {
    for (int c = 0; c < 5; ++c) peaks[c] = peak_at(planes[c], pixels);
    return;
  }
  const float* base[5];
  for (int c = 0; c < 5; ++c) base[c] = planes[c].ptr<float>();
  // The step is counted in floats and includes any padding at the end of a row, so it may exceed
  // the width.
  const std::size_t step = planes[0].step[0] / sizeof(float);
  double p[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  for (const auto& q : pixels) {
    const std::size_t at = static_cast<std::size_t>(q.y) * step + static_cast<std::size_t>(q.x);
    for (int c = 0; c < 5; ++c) p[c] = std::max(p[c], static_cast<double>(base[c][at]));
  }
  for (int c = 0; c < 5; ++c) peaks[c] = p[c];
}

// The set pixels of one label of a labelling, row-major, as pixels_of
// gives them for its label_mask.
std::vector<cv::Point> label_pixels(const detail::Labelled& c, int label) {
  std::vector<cv::Point> out;
  const cv::Rect& box = c.boxes[static_cast<std::size_t>(label)];
  out.reserve(static_cast<std::size_t>(c.areas[static_cast<std::size_t>(label)]));
  for (int y = box.y; y < box.y + box.height; ++y) {
    // The label image covers just c.box, so the row pointer is moved back by the box's left edge
    // and can be indexed with crop columns: with c.box.x = 10, crop column 12 reads label column
    // 2.
    const int* row = c.labels.ptr<int>(y - c.box.y) - c.box.x;
    for (int x = box.x; x < box.x + box.width; ++x)
      if (row[x] == label) out.emplace_back(x, y);
  }
  return out;
}

// The set pixels of a region, row-major; none lie outside `box`.
std::vector<cv::Point> pixels_of(const cv::Mat& region, const cv::Rect& box) {
  std::vector<cv::Point> out;
  for (int y = box.y; y < box.y + box.height; ++y) {
    const auto* row = region.ptr<std::uint8_t>(y);
    int x = box.x;
    const int end = box.x + box.width;
    // A region fills a small part of its crop: eight clear bytes are passed at once.
    for (; x + 8 <= end; x += 8) {
      std::uint64_t word;
      std::memcpy(&word, row + x, sizeof word);
      // The test looks at eight bytes together but the pixels are still taken from left to right,
      // so row-major order holds; the float32 sums depend on that order. memcpy allows the load
      // from an unaligned address.
      if (!word) continue;
      for (int k = x; k < x + 8; ++k)
        if (row[k]) out.emplace_back(k, y);
    }
    // Handles the last columns that do not fill a word: a box 21 wide is two words and five single
    // bytes.
    for (; x < end; ++x)
      if (row[x]) out.emplace_back(x, y);
  }
  return out;
}

// Sector of ten degrees, 0 to 35, for an offset from the middle. atan2 plus pi runs from 0 to 2
// pi: (1, 0) gives 0.5 * 36 = 18, while (-1, 0) gives exactly 36, which the modulo brings back to
// 0.
int angular_bin(double dx, double dy) {
  const int bin = static_cast<int>(std::floor((std::atan2(dy, dx) + kPi) / (2.0 * kPi) * 36.0));
  return ((bin % 36) + 36) % 36;
}

// angular_bin of every pixel of an H x W crop about its middle (as uint8),
// made once per size and shared read only.
const cv::Mat& angular_bins(int height, int width) {
  // The reference handed out stays valid after the lock is released, because a std::map does not
  // move its entries and none are erased here.
  static std::mutex guard;
  static std::map<std::pair<int, int>, cv::Mat> made;
  const std::lock_guard<std::mutex> lock(guard);
  cv::Mat& out = made[{height, width}];
  // A size without pixels returns the empty image. The lock is held while a new table is filled,
  // so a second thread waits for it and cannot see it half made.
  if (!out.empty() || height <= 0 || width <= 0) return out;
  // The middle lies on a pixel for odd sizes and between pixels for even ones: width 5 gives 2.0,
  // width 4 gives 1.5.
  const double cx = (width - 1) * 0.5, cy = (height - 1) * 0.5;
  out.create(height, width, CV_8U);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(angular_bin(x - cx, y - cy));
  return out;
}

// How a region lies around the crop's middle: the share of the 36 sectors it enters, and the mean
// and spread of its pixels' distances as fractions of the given scale. High coverage with a small
// spread and a large mean radius describes a ring or arc, which the callers hold against a
// candidate.
struct RingMeasures {
  double angular_coverage = 0.0, mean_radius_fraction = 0.0, radial_std_fraction = 0.0;
};

// Each pixel's distance from the crop's middle is left in `radial_out`, when given.
RingMeasures ring_measures(const std::vector<cv::Point>& pixels, int height, int width, double scale,
                           const std::vector<double>** radial_out = nullptr) {
  RingMeasures m;
  const double cx = (width - 1) * 0.5, cy = (height - 1) * 0.5;
  // Scratch kept from call to call: a row's decode measures many regions.
  thread_local std::vector<double> radial, sq;
  radial.resize(pixels.size());
  // The pointer leads into this thread's scratch, so its values last only until the next call of
  // ring_measures on the same thread; a caller that needs them has to read them before measuring
  // another region.
  if (radial_out) *radial_out = &radial;
  std::uint64_t bins = 0;  // one bit per angular bin
  const cv::Mat& bin_of = angular_bins(height, width);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const double dx = pixels[i].x - cx, dy = pixels[i].y - cy;
    radial[i] = std::sqrt(dx * dx + dy * dy);
    bins |= std::uint64_t{1} << bin_of.at<std::uint8_t>(pixels[i]);
  }
  // Nine sectors entered give 9 / 36 = 0.25, however many pixels each of them holds.
  m.angular_coverage = static_cast<double>(std::popcount(bins)) / 36.0;
  // Divides by the pixel count and later by scale, so the list must not be empty and scale must be
  // positive. The callers drop small regions first, which ensures the former.
  const double mean = numpy_sum(radial.data(), radial.size()) / static_cast<double>(radial.size());
  sq.resize(radial.size());
  for (std::size_t i = 0; i < radial.size(); ++i) sq[i] = (radial[i] - mean) * (radial[i] - mean);
  // Divides by n, not by n - 1 as elongation_of does; the two are different measures and their
  // thresholds are set accordingly.
  const double variance = numpy_sum(sq.data(), sq.size()) / static_cast<double>(sq.size());
  m.mean_radius_fraction = mean / scale;
  m.radial_std_fraction = std::sqrt(variance) / scale;
  return m;
}

// sqrt(larger / smaller principal variance) of float32 (x, y) coordinates,
// covariance with n - 1 computed in double.
double elongation_of(const std::vector<cv::Point>& pixels) {
  const std::size_t n = pixels.size();
  thread_local std::vector<float> xs, ys;
  thread_local std::vector<double> cx, cy;
  xs.resize(n);
  ys.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = static_cast<float>(pixels[i].x);
    ys[i] = static_cast<float>(pixels[i].y);
  }
  // The first centring is done in float32, sums and differences alike, and gives the values the
  // covariance is built on.
  const float mx = numpy_sum(xs.data(), n) / static_cast<float>(n);
  const float my = numpy_sum(ys.data(), n) / static_cast<float>(n);
  cx.resize(n);
  cy.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    cx[i] = static_cast<double>(xs[i] - mx);
    cy[i] = static_cast<double>(ys[i] - my);
  }
  // The second mean, in double, removes what rounding of the float32 mean left in the centred
  // values.
  const double ax = numpy_sum(cx.data(), n) / static_cast<double>(n);
  const double ay = numpy_sum(cy.data(), n) / static_cast<double>(n);
  double sxx = 0, syy = 0, sxy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = cx[i] - ax, dy = cy[i] - ay;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  // Needs at least two pixels, otherwise the division is by zero; the callers here pass four or
  // more.
  const double d = static_cast<double>(n) - 1.0;
  sxx /= d;
  syy /= d;
  sxy /= d;
  // Closed form for the eigenvalues of a symmetric 2 x 2 matrix: mean plus and minus root. With
  // variances 9 and 1 and no covariance, mean is 5 and root 4, giving 9 and 1 and an elongation of
  // 3.
  const double mean = 0.5 * (sxx + syy);
  const double root = std::sqrt(std::max(0.0, 0.25 * (sxx - syy) * (sxx - syy) + sxy * sxy));
  // A straight line one pixel thick has no variance across it; the floor keeps the ratio finite.
  // Five pixels in a row have variance 2.5 and come out near 1581.
  const double small = std::max(mean - root, 1e-06), large = std::max(mean + root, 1e-06);
  return std::sqrt(large / small);
}

// |a and b| / |a or b| of two masks given with the boxes of their set
// pixels: the pixels set in either are those set in a, plus those in b, less
// those set in both.
// `in_a` and `in_b`: the masks' counts of set pixels.
double overlap_ratio(const cv::Mat& a, const cv::Rect& a_box, int in_a, const cv::Mat& b, const cv::Rect& b_box,
                     int in_b) {
  // Pixels outside the common box cannot be set in both masks, so only that box is scanned and the
  // union follows from the counts: 10 and 8 pixels with 6 shared give 6 / 12 = 0.5.
  const cv::Rect common = a_box & b_box;
  int anded = 0, in_both = 0;  // (a & b) != 0, and a != 0 with b != 0
  for (int y = common.y; y < common.y + common.height; ++y) {
    const auto* pa = a.ptr<std::uint8_t>(y);
    const auto* pb = b.ptr<std::uint8_t>(y);
    for (int x = common.x; x < common.x + common.width; ++x) {
      // Counts depend on the mask values: 1 and 255 share a bit, but 1 and 2 do not, although both
      // are set. Candidate masks made by label_mask hold 1.
      anded += (pa[x] & pb[x]) != 0;
      in_both += (pa[x] != 0) & (pb[x] != 0);
    }
  }
  // The floor of 1 avoids dividing by zero when both masks are empty; the result is then 0.
  return static_cast<double>(anded) / std::max(1, in_a + in_b - in_both);
}

// Every well of a run has the same size, so each disc is made once and
// shared (read only) by every call and thread that asks for it.
cv::Mat disc(int height, int width, double factor) {
  static std::mutex guard;
  static std::map<std::tuple<int, int, double>, cv::Mat> made;
  const std::lock_guard<std::mutex> lock(guard);
  // The image returned is a header on the cached pixels, so writing into it would change the disc
  // for every later user. The factor is part of the key and matches by exact value.
  cv::Mat& out = made[{height, width, factor}];
  if (!out.empty() || height <= 0 || width <= 0) return out;
  const double cx = (width - 1) * 0.5, cy = (height - 1) * 0.5;
  // The radius follows the shorter side: a 100 x 120 crop with factor 0.385 gives 38.5 pixels.
  const double r = std::min(height, width) * factor;
  out.create(height, width, CV_8U);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out.at<std::uint8_t>(y, x) = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  return out;
}

// The row-major offsets of a disc's pixels, made once per disc like the disc.
const std::vector<int>& disc_offsets(int height, int width, double factor) {
  static std::mutex guard;
  static std::map<std::tuple<int, int, double>, std::vector<int>> made;
  // The disc is fetched before this function takes its own lock, so the two locks are not held
  // together; disc_runs and disc_box keep the same order.
  const cv::Mat inside = disc(height, width, factor);
  const std::lock_guard<std::mutex> lock(guard);
  // try_emplace adds an empty list once per key, and fresh tells whether this call must fill it.
  // An empty disc leaves an empty list, which is not rebuilt.
  auto [at, fresh] = made.try_emplace({height, width, factor});
  if (fresh)
    for (int y = 0; y < inside.rows; ++y)
      for (int x = 0; x < inside.cols; ++x)
        if (inside.at<std::uint8_t>(y, x)) at->second.push_back(y * width + x);
  return at->second;
}

// The same pixels as runs along the rows (first offset, length), made once per disc like the disc.
const std::vector<std::pair<int, int>>& disc_runs(int height, int width, double factor) {
  static std::mutex guard;
  static std::map<std::tuple<int, int, double>, std::vector<std::pair<int, int>>> made;
  const std::vector<int>& offsets = disc_offsets(height, width, factor);
  const std::lock_guard<std::mutex> lock(guard);
  auto [at, fresh] = made.try_emplace({height, width, factor});
  if (fresh)
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      // With width 10, offsets 13, 14, 15 and 24 become (13, 3) and (24, 1). Offsets 19 and 20 are
      // neighbours as numbers but lie on two rows, which the remainder test tells apart.
      auto& runs = at->second;
      // A run goes on along its row only.
      if (k > 0 && offsets[k] == offsets[k - 1] + 1 && offsets[k] % width != 0) ++runs.back().second;
      else runs.emplace_back(offsets[k], 1);
    }
  return at->second;
}

// The box of a disc's pixels, made once per disc like the disc.
cv::Rect disc_box(int height, int width, double factor) {
  static std::mutex guard;
  static std::map<std::tuple<int, int, double>, cv::Rect> made;
  const cv::Mat inside = disc(height, width, factor);
  const std::lock_guard<std::mutex> lock(guard);
  auto [at, fresh] = made.try_emplace({height, width, factor});
  // A disc without an image leaves the box empty, so loops over that box do nothing.
  if (fresh && !inside.empty()) at->second = detail::set_box(inside);
  return at->second;
}

// A float32 input comes back as the same pixels, not a copy, so a caller that means to write must
// clone the result first. Other depths are converted into a new image.
cv::Mat as_f32(const cv::Mat& m) {
  if (m.depth() == CV_32F) return m;
  cv::Mat out;
  m.convertTo(out, CV_32F);
  return out;
}

// 1 where a float32 image >= threshold (the threshold in float32 first).
cv::Mat at_least01(const cv::Mat& image32, double threshold) {
  cv::Mat out = detail::at_least(image32, threshold);
  // Keeps the lowest bit of each byte, bringing hits to 1 so that the result can be ANDed with the
  // discs, whose set pixels are 1.
  out &= cv::Scalar(1);
  return out;
}

// Only the lowest bit of `where` counts, so its set pixels must be odd values such as 1 or 255.
// out must not overlap the inputs, while a and b may be the same row, since both are only read.
void at_least_row(const float* __restrict a, const float* __restrict b, const std::uint8_t* __restrict where,
                  std::uint8_t* __restrict out, int n, float ta, float tb) {
  int x = 0;
#ifdef __SSE2__
  // Sixteen at a time: the same ordered comparisons (NaN fails them), their
  // all-ones lanes packed to bytes and kept where `where` is odd.
  const __m128 va = _mm_set1_ps(ta), vb = _mm_set1_ps(tb);
  const __m128i one = _mm_set1_epi8(1);
  const auto both = [&](int at) {
    const __m128 m = _mm_and_ps(_mm_cmpge_ps(_mm_loadu_ps(a + at), va), _mm_cmpge_ps(_mm_loadu_ps(b + at), vb));
    return _mm_castps_si128(m);
  };
  for (; x + 16 <= n; x += 16) {
    // Each comparison yields four lanes of 0 or -1. Packing with saturation keeps those two
    // values, so four groups of four shrink to sixteen bytes still in pixel order.
    const __m128i low = _mm_packs_epi32(both(x), both(x + 4)), high = _mm_packs_epi32(both(x + 8), both(x + 12));
    const __m128i on = _mm_packs_epi16(low, high);  // 0 or -1 per byte
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(where + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_and_si128(_mm_and_si128(on, w), one));
  }
#else
  // Sixteen at a time, so that the compiler works them a vector at a time.
  for (; x + 16 <= n; x += 16)
    for (int k = 0; k < 16; ++k)
      out[x + k] = static_cast<std::uint8_t>((a[x + k] >= ta) & (b[x + k] >= tb) & (where[x + k] & 1));
#endif
  // Takes the remaining pixels, fewer than sixteen, by the same rule; a row shorter than sixteen
  // is handled here entirely.
  for (; x < n; ++x) out[x] = static_cast<std::uint8_t>((a[x] >= ta) & (b[x] >= tb) & (where[x] & 1));
}

// 1 where a >= ta and, when given, b >= tb (thresholds in float32 first;
// NaN is never at least), inside `where`: the at_least01 masks and `where`
// ANDed, in one pass over float32 images. `where_box`, when given, is the
// box of where's set pixels.
cv::Mat at_least_inside(const cv::Mat& a, double ta, const cv::Mat* b, double tb, const cv::Mat& where,
                        const cv::Rect* where_box = nullptr) {
  const bool plain = a.type() == CV_32FC1 && where.type() == CV_8UC1 && where.size() == a.size() &&
                     (!b || (b->type() == CV_32FC1 && b->size() == a.size()));
  // Other depths or mismatched shapes go through whole-image operations, which give the same mask
  // without the row pointers and shared box relied on below.
  if (!plain) {
    cv::Mat out = at_least01(a, ta);
    if (b) out &= at_least01(*b, tb);
    return out & where;
  }
  const float a32 = static_cast<float>(ta), b32 = static_cast<float>(tb);
  // Outside the box of `where` nothing is inside: only that box is compared.
  const cv::Rect on = where_box ? *where_box : detail::set_box(where);
  // The result starts at zero because the rows and columns outside the box are not visited.
  cv::Mat out = cv::Mat::zeros(a.size(), CV_8U);
  const cv::Mat& second = b ? *b : a;
  const float b_threshold = b ? b32 : -std::numeric_limits<float>::infinity();
  for (int y = on.y; y < on.y + on.height; ++y) {
    // Without b every value but NaN is at least -inf, and a NaN in a fails already.
    at_least_row(a.ptr<float>(y) + on.x, second.ptr<float>(y) + on.x, where.ptr<std::uint8_t>(y) + on.x,
                 out.ptr<std::uint8_t>(y) + on.x, on.width, a32, b_threshold);
  }
  return out;
}

// `set` grown by `margin` on every side, within the image.
cv::Rect grown(const cv::Rect& set, int margin, int height, int width) {
  // An empty box has to stay empty; growing it would produce a square at the origin that holds no
  // set pixel.
  if (set.empty()) return {};
  // Clipping to the image: box x 0, y 3, 4 x 4 with margin 2 becomes x 0, y 1, 6 wide and 8 high,
  // as the two columns left of the image fall away.
  return cv::Rect(set.x - margin, set.y - margin, set.width + 2 * margin, set.height + 2 * margin) &
         cv::Rect(0, 0, width, height);
}

// An 8-bit mask dilated by a (2 times + 1) square, as the square kernel
// would with its default border: a square is three by three squares in a row.
cv::Mat dilated(const cv::Mat& mask, int times) {
  cv::Mat out, next;
  // The first pass is made unconditionally, so times must be at least 1: 2 gives a 5 x 5 square
  // and 3 gives 7 x 7.
  detail::dilate3x3(mask, out);
  for (int k = 1; k < times; ++k) {
    detail::dilate3x3(out, next);
    std::swap(out, next);
  }
  return out;
}

using Components = detail::Labelled;
// Areas and boxes are indexed by label. Label 0 is the background, so the loops start at 1 and a
// count of 1 means that nothing was found.
Components components(const cv::Mat& binary) { return detail::label_components(binary); }

// The mask has the whole crop's size and holds 1 on the label, so masks from different labellings
// can be compared pixel by pixel in crop coordinates.
cv::Mat label_mask(const Components& c, int label) {
  // Outside its own box no pixel has the label.
  cv::Mat out = cv::Mat::zeros(c.size, CV_8U);
  const cv::Rect& box = c.boxes[static_cast<std::size_t>(label)];
  for (int y = box.y; y < box.y + box.height; ++y) {
    const int* __restrict l = c.labels.ptr<int>(y - c.box.y) - c.box.x;
    std::uint8_t* __restrict o = out.ptr<std::uint8_t>(y);
    for (int x = box.x; x < box.x + box.width; ++x) o[x] = static_cast<std::uint8_t>(l[x] == label);
  }
  return out;
}

// The image's values where `where` is set, row-major.
std::vector<double> sorted_values_in(const cv::Mat& image32, const cv::Mat& where) {
  // The values come in reading order and are not put in order of size. image32 must be float32 and
  // `where` an 8-bit mask of at least its size.
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(cv::countNonZero(where)));
  for (int y = 0; y < image32.rows; ++y) {
    const float* v = image32.ptr<float>(y);
    const auto* w = where.ptr<std::uint8_t>(y);
    for (int x = 0; x < image32.cols; ++x)
      if (w[x]) out.push_back(v[x]);
  }
  return out;
}

// measure_candidate for a region whose set pixels lie in `box`.
std::optional<Record> measure_candidate_in(const cv::Mat& region, const cv::Rect& box, std::int64_t label,
                                           const std::string& source, const Planes& probabilities,
                                           const cv::Mat* foreground_evidence);

using CandidatePtr = std::shared_ptr<const Record>;

// What the searches share. Entry i of candidates, masks, boxes and set_pixels describes one
// region, so the four lists must grow together, which add_candidate takes care of. The options are
// held by reference and the planes are headers on the caller's stack, so both must outlive this
// object.
struct DecodeState {
  const DecodeOptions& options;
  Planes probabilities;
  std::vector<CandidatePtr> candidates;
  std::vector<cv::Mat> masks;
  std::vector<cv::Rect> boxes;  // of each mask's set pixels
  std::vector<int> set_pixels;  // each mask's count of them
  List rejections;

  // `box`: the box of the region's set pixels.
  void add_candidate(const cv::Mat& region, const cv::Rect& box, std::int64_t label, const char* source) {
    auto record = measure_candidate_in(region, box, label, source, probabilities, options.foreground_evidence);
    // Regions too small to measure leave before anything is appended, which keeps the lists in
    // step.
    if (!record) return;
    // Every set pixel of the region lies in its box, so its area is its count of set pixels.
    set_pixels.push_back(static_cast<int>(record->at("area").as_int()));
    candidates.push_back(std::make_shared<const Record>(std::move(*record)));
    // Stores a header on the region's pixels, not a copy; the caller must not change the region
    // afterwards.
    masks.push_back(region);
    boxes.push_back(box);
  }
  void add_candidate(const cv::Mat& region, std::int64_t label, const char* source) {
    add_candidate(region, detail::set_box(region), label, source);
  }

  // Whether `region` (its set pixels in `box`) overlaps a candidate's mask by more than `ratio`.
  bool duplicates(const cv::Mat& region, const cv::Rect& box, double ratio) const {
    if (masks.empty()) return false;
    // The region is counted once, within its box, and compared with the stored counts of the
    // masks. A ratio exactly equal to the limit is not a duplicate.
    const int in_region = box.empty() ? 0 : cv::countNonZero(region(box));
    for (std::size_t i = 0; i < masks.size(); ++i)
      if (overlap_ratio(masks[i], boxes[i], set_pixels[i], region, box, in_region) > ratio) return true;
    return false;
  }
};

// These readers throw when the key is absent or holds another kind of value. integer() accepts
// just a stored integer, while num() takes any number. text() returns a reference into the record,
// which must stay alive while it is used.
double num(const Record& r, const char* key) { return r.at(key).as_double(); }
std::int64_t integer(const Record& r, const char* key) { return r.at(key).as_int(); }
const std::string& text(const Record& r, const char* key) { return r.at(key).as_text(); }

// The list shares the measured records through their pointers, so selected_component and its entry
// in component_candidates are the same object.
List candidate_list(const std::vector<CandidatePtr>& c) {
  List out;
  out.reserve(c.size());
  for (const auto& p : c) out.emplace_back(p);
  return out;
}

// Two searches of the appearance image, with thresholds drawn from one percentile. The first
// accepts regions that touch and outgrow a candidate already found; the second accepts regions on
// their own merit. It has to run after the other searches, since it reads their candidates as
// seeds, as possible duplicates and as the sign that rejections need not be recorded.
void appearance_stage(DecodeState& s, int height, int width) {
  const cv::Mat appearance = as_f32(*s.options.head_appearance_evidence);
  const cv::Mat inner = disc(height, width, 0.385);
  double p88 = 0.0;
  // The cached offsets assume rows of exactly `width` values with no padding, so other images take
  // the slower path below, which gathers the same pixels.
  if (appearance.isContinuous() && appearance.size() == inner.size()) {
    // The disc's pixels in row-major order, read straight from their offsets.
    const std::vector<int>& offsets = disc_offsets(height, width, 0.385);
    const float* values = appearance.ptr<float>();
    thread_local std::vector<float> interior;
    interior.resize(offsets.size());
    // Each run of the disc is one copy.
    float* to = interior.data();
    for (const auto& [first, length] : disc_runs(height, width, 0.385)) {
      std::memcpy(to, values + first, static_cast<std::size_t>(length) * sizeof(float));
      to += length;
    }
    // A crop too thin for any inner pixel has no percentile: no appearance candidates.
    if (interior.empty()) return;
    p88 = detail::percentile_linear_of_unit(interior.data(), interior.size(), 88.0);
  } else {
    std::vector<double> interior = sorted_values_in(appearance, inner);
    if (interior.empty()) return;
    p88 = detail::percentile_linear_of_unit(interior, 88.0);
  }
  // The threshold follows the crop's own brightness within limits: p88 = 0.2 gives 0.144, p88 =
  // 0.05 is raised to 0.075, and p88 = 0.5 is held at 0.22.
  const double low_threshold = std::clamp(p88 * 0.72, 0.075, 0.22);
  const cv::Mat& body = s.probabilities[0];
  const cv::Rect inner_box = disc_box(height, width, 0.385);
  // A pixel must also have a slight body probability, 0.055, far below the usual body threshold.
  // This ties the recovery to places the network did not rule out.
  cv::Mat appearance_mask = at_least_inside(appearance, low_threshold, &body, 0.055, inner, &inner_box);
  // Closing bridges small gaps before labelling; without it a body broken by one weak pixel would
  // be measured as two pieces.
  appearance_mask = detail::close3x3(appearance_mask);
  const Components ac = components(appearance_mask);
  // Each candidate so far dilated 5 x 5, on its box grown by two (nothing
  // outside it is near the candidate), and its area.
  struct Seed {
    // `near` is cropped to this box, so a crop pixel is looked up after subtracting the box's
    // corner.
    cv::Rect box;
    cv::Mat near;
    int area = 0;
  };
  // Made for the first component that needs them: most crops have none.
  std::vector<Seed> seeds;
  // Seeds are built once, from the candidates present at that moment. Regions this loop adds later
  // do not act as seeds for the labels that follow.
  bool seeded = false;
  const auto make_seeds = [&] {
    seeded = true;
    seeds.resize(s.masks.size());
    for (std::size_t i = 0; i < s.masks.size(); ++i) {
      const cv::Rect& set = s.boxes[i];
      if (set.empty()) continue;
      Seed& seed = seeds[i];
      seed.area = s.set_pixels[i];
      seed.box = grown(set, 2, height, width);
      // The box was grown by the same two pixels the dilation reaches, so the cropped result loses
      // nothing; where the crop's edge cuts the box there are no pixels to lose.
      seed.near = dilated(s.masks[i](seed.box), 2);
    }
  };
  const double scale = std::min(height, width);
  std::unique_ptr<cv::Mat> foreground32;
  if (s.options.foreground_evidence) foreground32 = std::make_unique<cv::Mat>(as_f32(*s.options.foreground_evidence));
  for (int label = 1; label < ac.count; ++label) {
    const int area = ac.areas[static_cast<std::size_t>(label)];
    // Allows 7 pixels up to 7.5 per cent of the crop, so at most 750 for a 100 x 100 crop.
    if (area < 7 || area > height * width * 0.075) continue;
    const auto pixels = label_pixels(ac, label);
    const RingMeasures ring = ring_measures(pixels, height, width, scale);
    // Drops thin arcs around the middle, which resemble a well's edge more than a body. All three
    // signs are needed: 13 or more of the 36 sectors, a narrow spread of radius and a mean radius
    // above a fifth of the shorter side.
    if (ring.angular_coverage > 0.34 && ring.radial_std_fraction < 0.06 && ring.mean_radius_fraction > 0.2) continue;
    if (!seeded) make_seeds();
    int largest_touching = -1;
    for (const Seed& seed : seeds) {
      bool touches = false;
      for (const auto& p : pixels)
        if (seed.box.contains(p) && seed.near.at<std::uint8_t>(p - seed.box.tl())) {
          touches = true;
          break;
        }
      if (touches) largest_touching = std::max(largest_touching, seed.area);
    }
    // -1 means no seed was touched. A region must also be at least 1.2 times the largest seed it
    // touches: with a seed of 100 pixels, 120 passes and 119 does not, since a near copy of the
    // seed would add nothing.
    if (largest_touching < 0 || area < 1.2 * largest_touching) continue;
    if (foreground32 && mean_at(*foreground32, pixels) < 0.22) continue;
    // The high base separates these labels from those of the neural regions in ordinary crops; the
    // source text is what the scoring and the selection read.
    s.add_candidate(label_mask(ac, label), ac.boxes[static_cast<std::size_t>(label)], 900000 + label,
                    "appearance_hysteresis_recovery");
  }

  if (!s.options.enable_independent_appearance_candidates) return;
  // The same percentile with a lower ceiling, 0.18, so strongly lit crops start this search at a
  // looser threshold than the one above.
  const double primary_threshold = std::clamp(p88 * 0.72, 0.075, 0.18);
  const cv::Mat primary_well = disc(height, width, 0.44);
  const cv::Rect primary_box = disc_box(height, width, 0.44);
  const std::int64_t area_bound = appearance_area_bound(height, width);
  const std::int64_t small_bound = appearance_small_bound(height, width);
  const std::vector<double> thresholds = primary_thresholds(primary_threshold);
  // The whole crop is labelled again at each threshold, because a body that merges with its
  // surroundings at a low threshold may stand alone at a higher one. The index also goes into the
  // candidate's label.
  for (std::size_t ti = 0; ti < thresholds.size(); ++ti) {
    const double threshold = thresholds[ti];
    // No body condition is applied here, and the disc is wider, so bodies the network missed can
    // still be found; the tests below make up for it.
    cv::Mat primary_mask = at_least_inside(appearance, threshold, nullptr, 0.0, primary_well, &primary_box);
    primary_mask = detail::close3x3(primary_mask);
    const Components pc = components(primary_mask);
    for (int label = 1; label < pc.count; ++label) {
      const int area = pc.areas[static_cast<std::size_t>(label)];
      // Notes why a region was dropped, with the threshold it was found at and its area. A region
      // dropped as a duplicate is not noted, since a candidate exists by then.
      auto reject = [&](const char* reason, std::initializer_list<Record::Item> extra = {}) {
        // The rejections are only reported when no candidate is found at
        // all: once there is one, they are not kept.
        if (!s.candidates.empty()) return;
        Record r;
        r.set("threshold", threshold);
        r.set("area", area);
        for (const auto& item : extra) r.set(item.first, item.second);
        r.set("reason", reason);
        s.rejections.emplace_back(std::move(r));
      };
      if (area < small_bound) {
        reject("too_small");
        continue;
      }
      // At most 5.5 per cent of the crop, tighter than the 7.5 per cent above: 550 pixels for a
      // 100 x 100 crop.
      if (area > height * width * 0.055) {
        reject("too_large");
        continue;
      }
      const auto pixels = label_pixels(pc, label);
      const RingMeasures ring = ring_measures(pixels, height, width, scale);
      // The ring test again, with slightly different limits: 11 sectors are enough here, but the
      // mean radius must exceed 0.3 of the shorter side.
      if (ring.angular_coverage > 0.3 && ring.radial_std_fraction < 0.055 && ring.mean_radius_fraction > 0.3) {
        reject("annular");
        continue;
      }
      const double elongation = elongation_of(pixels);
      const double appearance_mean = mean_at(appearance, pixels);
      const double semantic_peak = peak_at(body, pixels);
      // Strong appearance over a sufficient area lets a curled or stout body through with less
      // elongation than the usual 1.75.
      const bool compact_temporal_anatomy = appearance_mean >= 0.4 && area >= area_bound && elongation >= 1.55;
      // A roundish region needs support from elsewhere. Elongation 1.6 passes with a body peak of
      // 0.5 over 100 pixels, or with an appearance mean of 0.4 over area_bound pixels; otherwise
      // it is rejected.
      if (elongation < 1.75 && !((semantic_peak >= 0.5 && area >= 100) || compact_temporal_anatomy)) {
        reject("compact", {{"elongation", elongation}, {"semantic_peak", semantic_peak}});
        continue;
      }
      if (appearance_mean < 0.14) {
        reject("weak_appearance", {{"appearance_mean", appearance_mean}});
        continue;
      }
      // With almost no body probability, appearance alone has to carry the region, and the
      // elongation asked is 1.65, not 1.55. A region let through above at 1.6 by its appearance is
      // therefore dropped here if its body peak is under 0.018.
      if (semantic_peak < 0.018 && !(appearance_mean >= 0.4 && area >= area_bound && elongation >= 1.65)) {
        reject("weak_semantic_and_temporal_anatomy",
               {{"appearance_mean", appearance_mean}, {"elongation", elongation}, {"semantic_peak", semantic_peak}});
        continue;
      }
      const cv::Rect& box = pc.boxes[static_cast<std::size_t>(label)];
      const cv::Mat region = label_mask(pc, label);
      // The same body tends to return at several thresholds with nearly the same outline. The one
      // kept first stays, and a later one sharing more than 92 per cent is skipped.
      if (s.duplicates(region, box, 0.92)) continue;
      // The label tells the threshold and the component: index 2 and component 3 give 952003.
      s.add_candidate(region, box, 950000 + 1000 * static_cast<std::int64_t>(ti) + label,
                      "appearance_primary_candidate");
    }
  }
}

// Index of the first candidate with the largest key among `indices`.
template <class Key>
std::size_t best_of(const std::vector<std::size_t>& indices, Key key) {
  // The list must not be empty. Only a strictly larger key replaces the best, so candidates found
  // earlier win ties.
  std::size_t best = indices.front();
  for (std::size_t i : indices)
    if (key(i) > key(best)) best = i;
  return best;
}

}  // namespace

// Narrows the candidates in steps: those with enough foreground support, then those near the one
// the network claims most strongly, then the best score. A winning appearance candidate is further
// weighed against its rivals by size and foreground, and may yield to a very convincing neural
// region. masks must run parallel to the candidates.
std::optional<std::size_t> select_body(const std::vector<const Record*>& cand, const std::vector<cv::Mat>& masks,
                                       bool has_foreground, int height, int width) {
  const std::size_t n = cand.size();
  if (n == 0) return std::nullopt;
  auto score = [&](std::size_t i) { return num(*cand[i], "score"); };
  // Pairs compare by area first; the score decides between equal areas.
  auto area_score = [&](std::size_t i) { return std::make_pair(integer(*cand[i], "area"), num(*cand[i], "score")); };
  auto is_primary = [&](std::size_t i) { return text(*cand[i], "source") == "appearance_primary_candidate"; };
  std::vector<std::size_t> eligible;
  const std::int64_t area_bound = appearance_area_bound(height, width);
  for (std::size_t i = 0; i < n; ++i) {
    if (!has_foreground) {
      eligible.push_back(i);
      continue;
    }
    const Record& c = *cand[i];
    // A primary region fails only when it is small, weak in foreground and weak in body
    // probability all at once. Candidates from the other sources simply need a foreground mean of
    // 0.2.
    const bool pass = is_primary(i) ? !(integer(c, "area") < area_bound && num(c, "foreground_mean") < 0.35 &&
                                        num(c, "body_peak") < 0.3)
                                    : num(c, "foreground_mean") >= 0.2;
    if (pass) eligible.push_back(i);
  }
  if (eligible.empty()) return std::nullopt;
  // Stays in force when no candidate reaches the anchor score, so selection then works on all
  // eligible ones.
  std::vector<std::size_t> selection = eligible;
  std::vector<std::size_t> anchors;
  for (std::size_t i : eligible)
    if (num(*cand[i], "semantic_owner_score") >= 0.24) anchors.push_back(i);
  if (!anchors.empty()) {
    // The anchor is the candidate with the highest combined network score, and it may itself come
    // from the appearance search.
    const std::size_t anchor = best_of(anchors, [&](std::size_t i) { return num(*cand[i], "semantic_owner_score"); });
    // The anchor dilated 7 x 7 is clear outside its box grown by three.
    const bool plain = masks[anchor].type() == CV_8UC1;
    const cv::Rect anchor_set = plain ? detail::set_box(masks[anchor]) : cv::Rect();
    const cv::Rect near_box = grown(anchor_set, 3, height, width);
    cv::Mat neighbourhood;
    if (plain) {
      if (!near_box.empty()) neighbourhood = dilated(masks[anchor](near_box), 3);
    } else {
      cv::dilate(masks[anchor], neighbourhood, cv::Mat::ones(7, 7, CV_8U));
    }
    // Tells whether a mask comes within three pixels of the anchor, diagonals included. Masks of
    // an unexpected type or size are compared over the whole image, because the cropped
    // neighbourhood would not line up with them.
    const auto meets_anchor = [&](const cv::Mat& m) {
      if (!plain || m.type() != CV_8UC1 || m.size() != masks[anchor].size()) {
        cv::Mat whole, both;
        cv::dilate(masks[anchor], whole, cv::Mat::ones(7, 7, CV_8U));
        cv::bitwise_and(m, whole, both);
        return cv::countNonZero(both) > 0;
      }
      for (int y = 0; y < near_box.height; ++y) {
        // The candidate is read at crop coordinates and the neighbourhood at coordinates of
        // near_box, so only the former is shifted.
        const auto* a = m.ptr<std::uint8_t>(near_box.y + y) + near_box.x;
        const auto* n = neighbourhood.ptr<std::uint8_t>(y);
        for (int x = 0; x < near_box.width; ++x)
          if (a[x] & n[x]) return true;
      }
      return false;
    };
    std::vector<std::size_t> anchored;
    for (std::size_t i : eligible) {
      // Candidates from other sources stay wherever they lie; the appearance ones, found without
      // the network's say, must meet the anchor.
      if (!is_primary(i)) {
        anchored.push_back(i);
        continue;
      }
      if (meets_anchor(masks[i])) anchored.push_back(i);
    }
    if (!anchored.empty()) selection = anchored;
  }
  std::size_t selected = best_of(selection, score);
  if (is_primary(selected)) {
    std::vector<std::size_t> primaries, near;
    for (std::size_t i : selection)
      if (is_primary(i)) primaries.push_back(i);
    // Among primaries within 0.08 of the top score the largest wins, so that a fuller outline is
    // preferred to a bright fragment: with a best score of 1.00, one of 0.93 and twice the area is
    // taken. The top scorer passes its own floor, so the list is not empty.
    const double floor = score(selected) - 0.08;
    for (std::size_t i : primaries)
      if (score(i) >= floor) near.push_back(i);
    selected = best_of(near, area_score);
    // Preferring area can favour a region that runs along the rim. When 15 per cent or more of it
    // lies there, its foreground mean is checked against the strongest primary.
    if (has_foreground && num(*cand[selected], "rim_fraction") >= 0.15) {
      double strongest = -std::numeric_limits<double>::infinity();
      bool first = true;
      for (std::size_t i : primaries) {
        const double f = num(*cand[i], "foreground_mean");
        if (first || f > strongest) strongest = f;
        first = false;
      }
      // With a strongest mean of 0.5, a choice below 0.36 gives way to the largest primary that
      // reaches 0.36. If the strongest is itself below 0.2, none qualifies and the choice stands.
      if (num(*cand[selected], "foreground_mean") < strongest * 0.72) {
        std::vector<std::size_t> retaining;
        for (std::size_t i : primaries)
          if (num(*cand[i], "foreground_mean") >= std::max(0.2, strongest * 0.72)) retaining.push_back(i);
        if (!retaining.empty()) selected = best_of(retaining, area_score);
      }
    }
    // A neural region strong in every respect overrides the appearance choice whatever their
    // scores. Without foreground evidence the measurement stores a foreground mean of 0.0, so the
    // 0.25 asked here is not reached and this step changes nothing.
    std::vector<std::size_t> strong;
    for (std::size_t i : selection) {
      const Record& c = *cand[i];
      if (text(c, "source") == "neural_body" && num(c, "body_mean") >= 0.9 && num(c, "foreground_mean") >= 0.25 &&
          num(c, "centerline_peak") >= 0.65 && num(c, "semantic_owner_score") >= 0.7)
        strong.push_back(i);
    }
    if (!strong.empty()) selected = best_of(strong, area_score);
  }

  return selected;
}

float logistic32(float v) {
  // NaN must be replaced before the clamp, which would pass it on. It becomes a probability of
  // about 1e-13, practically none. At the other end, +30 and beyond give exactly 1 in float32.
  if (std::isnan(v)) v = -30.0f;
  v = std::clamp(v, -30.0f, 30.0f);
  return 1.0f / (1.0f + std::exp(-v));
}

std::int64_t appearance_small_bound(int height, int width) {
  // The conversion to double comes before the product, so large sizes cannot overflow an int. A
  // 100 x 100 crop gives 4.5 and is raised to 12; 200 x 200 gives 18.
  return std::max<std::int64_t>(12, round_half_even_int(static_cast<double>(height) * width * 0.00045));
}

std::int64_t appearance_area_bound(int height, int width) {
  // A 100 x 100 crop gives 27 and is raised to 100; a 300 x 300 crop gives 243.
  return std::max<std::int64_t>(100, round_half_even_int(static_cast<double>(height) * width * 0.0027));
}

std::vector<double> primary_thresholds(double primary_threshold) {
  std::vector<double> out;
  for (double t : {primary_threshold, 0.12, 0.18, 0.22}) {
    // Rounding to four decimals makes near-equal thresholds coincide so that none is searched
    // twice: a first value of 0.18 yields 0.18, 0.12 and 0.22. The order is that of the list, not
    // of size.
    const double r = round_half_even(t, 4);
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

std::optional<Record> measure_candidate(const cv::Mat& region, std::int64_t label, const std::string& source,
                                        const Planes& probabilities, const cv::Mat* foreground_evidence) {
  // The whole image serves as the box, so the caller need not know where the set pixels are; the
  // measures are the same, with more bytes scanned.
  return measure_candidate_in(region, cv::Rect(0, 0, region.cols, region.rows), label, source, probabilities,
                              foreground_evidence);
}

namespace {

// Measures one region and turns the measures into its score. Positive terms come from the network
// planes, size, shape and evidence; penalties are for rings, rim arcs and oversized regions. The
// planes must share the region's grid, with at least five of them, and the box must hold every set
// pixel.
std::optional<Record> measure_candidate_in(const cv::Mat& region, const cv::Rect& box, std::int64_t label,
                                           const std::string& source, const Planes& probabilities,
                                           const cv::Mat* foreground_evidence) {
  const auto pixels = pixels_of(region, box);
  const auto area = static_cast<std::int64_t>(pixels.size());
  if (area < 4) return std::nullopt;
  const int height = region.rows, width = region.cols;
  const double body_mean = mean_at(probabilities[0], pixels);
  double peaks[5];
  peaks_at(probabilities, pixels, peaks);
  const double body_peak = peaks[0];
  const double centerline_peak = peaks[1];
  float kp[3];
  // The three peaks are found independently and may lie on different pixels; their mean is taken
  // in float32.
  for (int c = 0; c < 3; ++c) kp[c] = static_cast<float>(peaks[2 + c]);
  const double keypoint_peak = static_cast<double>(numpy_sum(kp, 3) / 3.0f);
  // The weights add up to 1, so with probabilities as input this stays between 0 and 1. Selection
  // uses it to find the anchor.
  const double semantic = 0.16 * body_mean + 0.22 * centerline_peak + 0.62 * keypoint_peak;
  const double foreground_mean = foreground_evidence ? mean_at(*foreground_evidence, pixels) : 0.0;

  const double scale = std::max(1.0, static_cast<double>(std::min(height, width)));
  const std::vector<double>* radial = nullptr;
  const RingMeasures ring = ring_measures(pixels, height, width, scale, &radial);
  // The rim starts at the radius where the inner disc of the appearance search ends, 0.385 of the
  // shorter side.
  const double rim_radius = 0.385 * std::min(height, width);
  std::int64_t rim = 0;
  std::uint64_t rim_bins = 0;
  const cv::Mat& bin_of = angular_bins(height, width);
  // The ring's distances from the middle are the rim's (the same middle).
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Uses the distances ring_measures left in its scratch, which is why no other region may be
    // measured in between.
    if ((*radial)[i] >= rim_radius) {
      ++rim;
      rim_bins |= std::uint64_t{1} << bin_of.at<std::uint8_t>(pixels[i]);
    }
  }
  const double elongation = elongation_of(pixels);
  const double rim_fraction = static_cast<double>(rim) / static_cast<double>(area);
  const double rim_angular_coverage = rim ? static_cast<double>(std::popcount(rim_bins)) / 36.0 : 0.0;
  const double area_fraction = static_cast<double>(area) / (static_cast<double>(height) * width);
  // Grows with the share of pixels on the rim and with how far they reach around it. Up to 28 per
  // cent coverage it is 0; half the pixels on the rim with coverage 0.73 give 0.5. It has no upper
  // clamp, so full coverage weighs 1.6 times the rim share.
  const double annular_penalty = rim_fraction * std::max(0.0, (rim_angular_coverage - 0.28) / 0.45);
  // Full strength at a radial spread of 0.02 or less, none from 0.075 on.
  const double radial_coherence = clip01((0.075 - ring.radial_std_fraction) / 0.055);
  // A product, so one missing sign cancels it: an even radius, coverage rising from 0.2 to 0.65,
  // and a mean radius rising from 0.17 to 0.30 of the scale. A straight body through the middle
  // keeps a wide radial spread and escapes.
  const double inner_annular_penalty = radial_coherence * clip01((ring.angular_coverage - 0.2) / 0.45) *
                                       clip01((ring.mean_radius_fraction - 0.17) / 0.13);
  // Zero up to a tenth of the crop, 1 at 22 per cent, and growing on without limit.
  const double oversized_penalty = std::max(0.0, (area_fraction - 0.1) / 0.12);
  // Logarithmic, reaching 1 at 32 pixels: the smallest region measured, 4 pixels, gets about 0.46.
  // It holds back specks without rewarding sheer size.
  const double size_prior = std::min(1.0, std::log(1.0 + static_cast<double>(area)) / std::log(33.0));
  const bool primary = source == "appearance_primary_candidate";
  // Rises from 0 at 0.27 per cent of the crop to 0.2 at 2.77 per cent, in favour of fuller
  // outlines.
  const double primary_completeness_bonus = primary ? 0.2 * clip01((area_fraction - 0.0027) / 0.025) : 0.0;
  double temporal_anatomy_bonus = 0.0;
  if (primary && foreground_evidence) {
    const double strength = clip01((foreground_mean - 0.28) / 0.45);
    const double coherent = clip01(area_fraction / 0.0035);
    const double organism = clip01((elongation - 1.5) / 2.0);
    // Again a product: foreground mean, area and elongation must all be present. The full 0.55
    // needs a mean of 0.73, 0.35 per cent of the crop and an elongation of 3.5.
    temporal_anatomy_bonus = 0.55 * strength * coherent * organism;
  }
  // The first four weights add up to 0.90, and to 1.12 with the foreground term;
  // decode_pose_probabilities divides by the same two totals, so a change here has to be made
  // there too. The terms are added one by one in a fixed order, on which the last digits depend.
  double score = 0.3 * body_mean;
  score += 0.27 * centerline_peak;
  score += 0.25 * keypoint_peak;
  score += 0.08 * size_prior;
  score += foreground_evidence ? 0.22 * foreground_mean : 0.0;
  score -= 0.48 * annular_penalty;
  score -= 0.82 * inner_annular_penalty;
  score -= 0.25 * oversized_penalty;
  score += source == "appearance_hysteresis_recovery" ? 0.3 : 0.0;
  score += primary ? 0.25 : 0.0;
  score += primary_completeness_bonus;
  score += temporal_anatomy_bonus;
  score += 0.08 * clip01((elongation - 1.4) / 4.0);

  // select_body reads several of these keys by name, and the chosen record goes into the result,
  // so renaming or dropping one makes a lookup there throw.
  Record r;
  r.set("label", label);
  r.set("source", source);
  r.set("area", area);
  r.set("score", score);
  r.set("body_mean", body_mean);
  r.set("body_peak", body_peak);
  r.set("centerline_peak", centerline_peak);
  r.set("keypoint_peak", keypoint_peak);
  r.set("semantic_owner_score", semantic);
  r.set("foreground_mean", foreground_mean);
  r.set("area_fraction", area_fraction);
  r.set("rim_fraction", rim_fraction);
  r.set("rim_angular_coverage", rim_angular_coverage);
  r.set("annular_penalty", annular_penalty);
  r.set("angular_coverage", ring.angular_coverage);
  r.set("mean_radius_fraction", ring.mean_radius_fraction);
  r.set("radial_std_fraction", ring.radial_std_fraction);
  r.set("elongation", elongation);
  r.set("inner_annular_penalty", inner_annular_penalty);
  r.set("oversized_penalty", oversized_penalty);
  r.set("temporal_anatomy_bonus", temporal_anatomy_bonus);
  return r;
}

}  // namespace

namespace {

void logistic_span(const float* in, float* out, std::size_t n) {
  // logistic32, eight values at a time in registers (the same float steps
  // and the library's own exponentials).
  zorvela::numeric::logistic_floats(in, out, n);
}

}  // namespace

cv::Mat pose_probabilities(const Planes& logits) {
  if (logits.empty()) return {};
  const int height = logits[0].rows, width = logits[0].cols;
  // All planes are taken to have the size of the first.
  const int sizes[3] = {static_cast<int>(logits.size()), height, width};
  cv::Mat stack(3, sizes, CV_32F);
  for (std::size_t c = 0; c < logits.size(); ++c) {
    const cv::Mat raw = as_f32(logits[c]);
    auto* plane = stack.ptr<float>(static_cast<int>(c));
    // Goes row by row because a source plane may have padding between its rows, while the new
    // stack has none.
    for (int y = 0; y < height; ++y)
      logistic_span(raw.ptr<float>(y), plane + static_cast<std::size_t>(y) * width, static_cast<std::size_t>(width));
  }
  return stack;
}

void to_pose_probabilities(cv::Mat& logits) {
  // The whole array is passed as one run of total() values, which holds only without gaps between
  // rows.
  if (logits.type() != CV_32F || !logits.isContinuous())
    throw std::invalid_argument("logits to put through the logistic in place must be continuous float32");
  // Each element is read before its own result is written, and no other.
  logistic_span(logits.ptr<float>(), logits.ptr<float>(), logits.total());
}

Record decode_pose(const Planes& logits, const DecodeOptions& o) {
  // Plane 0 is the body, plane 1 the centre line and planes 2 to 4 head, centre and tail, hence
  // the minimum of five.
  if (logits.size() < 5) throw std::invalid_argument("logits need at least 5 channels");
  // Probabilities: non-finite logits replaced, clipped to +-30, logistic in float32.
  return decode_pose_probabilities(pose_probabilities(logits), o);
}

// Runs the searches in their fixed order, selects one region and decodes its points. There are
// three not-found results, each with its own set of keys: no candidate, no candidate with enough
// foreground, and no axis in the chosen mask.
Record decode_pose_probabilities(const cv::Mat& stack, const DecodeOptions& o) {
  if (stack.dims != 3 || stack.type() != CV_32F || !stack.isContinuous() || stack.size[0] < 5)
    throw std::invalid_argument("probabilities need a float32 stack of at least 5 channels");
  const int height = stack.size[1], width = stack.size[2];
  DecodeState s{o, {}, {}, {}, {}, {}, {}};
  // Each plane is a header on the stack's own memory. The Mat constructor asks for a mutable
  // pointer, hence the const_cast; the planes are only read here.
  for (int c = 0; c < stack.size[0]; ++c)
    s.probabilities.emplace_back(height, width, CV_32F, const_cast<uchar*>(stack.ptr(c)));
  const cv::Mat& body = s.probabilities[0];
  cv::Mat mask = detail::at_least(body, o.body_threshold);
  // The highest body probability serves as the confidence when no body is found or chosen.
  double body_max = 0.0;
  cv::minMaxLoc(body, nullptr, &body_max);
  const Components bc = components(mask);
  const cv::Mat interior = disc(height, width, 0.405);
  for (int label = 1; label < bc.count; ++label) {
    const cv::Mat region = label_mask(bc, label);
    // The whole region is kept as a candidate beside its trimmed pieces, so the scoring decides
    // whether cutting off the outer part helped.
    s.add_candidate(region, bc.boxes[static_cast<std::size_t>(label)], label, "neural_body");
    // The region lies in its label's box: the trim is made there only.
    const cv::Rect& box = bc.boxes[static_cast<std::size_t>(label)];
    cv::Mat trimmed = cv::Mat::zeros(region.size(), CV_8U);
    cv::bitwise_and(region(box), interior(box), trimmed(box));
    const Components tc = components(trimmed);
    const int original_area = bc.areas[static_cast<std::size_t>(label)];
    for (int t = 1; t < tc.count; ++t) {
      const int area = tc.areas[static_cast<std::size_t>(t)];
      // A piece must have lost more than 4 per cent to count as different: from a region of 100
      // pixels, 95 is added and 96 is not. Its label joins both numbers, so region 2, piece 3
      // gives 2003.
      if (4 <= area && area < original_area * 0.96)
        s.add_candidate(label_mask(tc, t), tc.boxes[static_cast<std::size_t>(t)],
                        static_cast<std::int64_t>(label) * 1000 + t, "neural_body_interior_trim");
    }
  }
  if (o.foreground_evidence && o.enable_foreground_recovery) {
    const cv::Mat evidence = as_f32(*o.foreground_evidence);
    const cv::Mat recovery_disc = disc(evidence.rows, evidence.cols, 0.44);
    const std::vector<double> values = sorted_values_in(evidence, recovery_disc);
    // NaN stands for a disc without pixels. In the next line std::min then keeps its first
    // argument, and the threshold becomes 0.42.
    const double p92 = values.empty() ? std::nan("") : stats::percentile_linear(values, 92.0);
    // Just over half the 92nd percentile, held between 0.1 and 0.42: 0.5 gives 0.275.
    const double threshold = std::max(0.1, std::min(0.42, p92 * 0.55));
    const cv::Mat foreground_mask = at_least01(evidence, threshold) & recovery_disc;
    const Components fc = components(foreground_mask);
    // Weaker body pixels that may join a foreground region: 0.16 for the default threshold of 0.5,
    // less when the body threshold is below 0.25.
    const cv::Mat relaxed = at_least01(body, std::min(0.16, o.body_threshold * 0.64));
    const cv::Mat kernel5 = cv::Mat::ones(5, 5, CV_8U);
    for (int label = 1; label < fc.count; ++label) {
      if (fc.areas[static_cast<std::size_t>(label)] < 3) continue;
      const cv::Mat region = label_mask(fc, label);
      cv::Mat search;
      cv::dilate(region, search, kernel5);
      // The region takes in relaxed body pixels up to two pixels away, and the disc then cuts off
      // what the growth pushed beyond it.
      const cv::Mat recovered = (region | (relaxed & search)) & recovery_disc;
      const Components rc = components(recovered);
      if (rc.count <= 1) continue;
      // Added pixels may form separate pieces, so the piece holding most of the original region is
      // kept; on a tie the lower label wins. The region lies wholly inside the recovered mask, so
      // none of its pixels count for the background.
      std::vector<int> overlap(rc.count, 0);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          if (region.at<std::uint8_t>(y, x)) ++overlap[rc.at(y, x)];
      int keep = 1;
      for (int l = 2; l < rc.count; ++l)
        if (overlap[l] > overlap[keep]) keep = l;
      const cv::Mat recovered_region = label_mask(rc, keep);
      // Foreground difference alone is not enough: somewhere in the region the body probability
      // must reach 0.2.
      if (peak_at(body, pixels_of(recovered_region, rc.boxes[static_cast<std::size_t>(keep)])) < 0.2) continue;
      if (s.duplicates(recovered_region, rc.boxes[static_cast<std::size_t>(keep)], 0.88)) continue;
      s.add_candidate(recovered_region, rc.boxes[static_cast<std::size_t>(keep)], label, "foreground_recovery");
    }
  }
  // Comes last so that the candidates of the searches above are there to be extended or recognised
  // as duplicates.
  if (o.head_appearance_evidence && o.enable_appearance_recovery) appearance_stage(s, height, width);

  // Selection.
  if (s.candidates.empty()) {
    Record r;
    r.set("found", false);
    // Returns the plain thresholded body plane, which may hold specks too small to measure.
    r.set("mask", mask);
    r.set("keypoints_xy", None{});
    r.set("confidence", body_max);
    r.set("appearance_candidate_rejections", s.rejections);
    return r;
  }
  const auto& cand = s.candidates;
  // Plain pointers into the shared records; the candidate list is not changed from here on, so
  // they stay valid.
  std::vector<const Record*> views;
  for (const auto& c : cand) views.push_back(c.get());
  const auto chosen = select_body(views, s.masks, o.foreground_evidence != nullptr, height, width);
  if (!chosen) {
    // No candidate was eligible. The best-scoring one is still reported with its measures, but the
    // mask is blank and the presence score 0, so it cannot pass for a found body.
    std::size_t best = 0;
    for (std::size_t i = 1; i < cand.size(); ++i)
      if (num(*cand[i], "score") > num(*cand[best], "score")) best = i;
    Record r;
    r.set("found", false);
    r.set("mask", cv::Mat(cv::Mat::zeros(mask.size(), mask.type())));
    r.set("keypoints_xy", None{});
    r.set("confidence", body_max);
    r.set("probabilities", stack);
    r.set("keypoint_decoder", o.keypoint_decoder);
    r.set("selected_component", cand[best]);
    r.set("component_candidates", candidate_list(cand));
    r.set("presence_score", 0.0);
    r.set("foreground_support", num(*cand[best], "foreground_mean"));
    r.set("rejection_reason", "insufficient_fixed_background_difference");
    return r;
  }
  const std::size_t selected = *chosen;

  // Keypoints and assembly.
  const Record& component = *cand[selected];
  // The base weights of the candidate score with and without the foreground term. A score of 0.56
  // with foreground evidence becomes a presence of 0.5; bonuses can push it past 1, which is why
  // it is clipped when stored.
  const double weight_total = o.foreground_evidence ? 1.12 : 0.9;
  const double presence = num(component, "score") / weight_total;
  cv::Mat body_mask;
  // Candidate masks hold 1, while the pose functions and the heat search below work with 255.
  s.masks[selected].convertTo(body_mask, CV_8U, 255.0);
  const DecodeServices none;
  const DecodeServices& services = o.services ? *o.services : none;
  const auto pose_of = [&](const cv::Mat& keypoints) {
    return services.pose_from_keypoints ? services.pose_from_keypoints(keypoints) : pose_from_keypoints(keypoints);
  };
  // The extension comes before the cut, so the cut sees the extended outline. The component's
  // measures are not renewed and still describe the region as it was selected.
  Pruning extended = services.extend_short_edge_body_with_dark_line
                         ? services.extend_short_edge_body_with_dark_line(body_mask, o.current_intensity)
                         : extend_short_edge_body_with_dark_line(body_mask, o.current_intensity);
  body_mask = extended.mask;
  std::optional<Record> axis_pruning;
  const std::string& source = text(component, "source");
  // Interior trims and foreground recoveries are left as they are, even when pruning is enabled.
  if (o.enable_neural_axis_pruning && (source == "appearance_primary_candidate" || source == "neural_body" ||
                                       source == "appearance_hysteresis_recovery")) {
    NeuralAxisOptions no;
    no.rim_fraction = num(component, "rim_fraction");
    no.current_intensity = o.current_intensity;
    no.foreground_evidence = o.foreground_evidence;
    Pruning pruned = services.prune_mask_to_neural_axis
                         ? services.prune_mask_to_neural_axis(body_mask, s.probabilities[2], s.probabilities[4], no)
                         : prune_mask_to_neural_axis(body_mask, s.probabilities[2], s.probabilities[4], no);
    body_mask = pruned.mask;
    axis_pruning = std::move(pruned.record);
  }
  std::array<cv::Point, 3> heat;
  float at_keypoint[3];
  // First greatest of channel x mask / 255 in row-major order over `box`.
  const auto heat_peak = [&](const cv::Mat& channel, const cv::Rect& box, float& best) {
    best = -std::numeric_limits<float>::infinity();
    cv::Point where(0, 0);
    for (int y = box.y; y < box.y + box.height; ++y) {
      const auto* m = body_mask.ptr<std::uint8_t>(y);
      const auto* p = channel.ptr<float>(y);
      for (int x = box.x; x < box.x + box.width; ++x) {
        // The mask works as a weight, 1 on the body and 0 off it. The strict comparison below
        // keeps the first of equal peaks and skips NaN.
        const float v = p[x] * (static_cast<float>(m[x]) / 255.0f);
        if (v > best) {
          best = v;
          where = {x, y};
        }
      }
    }
    return where;
  };
  // Off the mask every product is 0, -0 or NaN: a positive peak on the
  // mask's box is the first over the whole crop; otherwise the whole crop
  // is looked at.
  const cv::Rect mask_box = detail::set_box(body_mask);
  for (int c = 0; c < 3; ++c) {
    const cv::Mat& channel = s.probabilities[2 + c];
    float best = 0.0f;
    cv::Point where = heat_peak(channel, mask_box, best);
    // Also covers an empty mask, whose empty box leaves best at minus infinity. Written as a
    // negation so that any value not above zero leads to the full search.
    if (!(best > 0.0f)) where = heat_peak(channel, cv::Rect(0, 0, width, height), best);
    heat[c] = where;
    // Read without the mask, so the confidence is the mean of the raw probabilities at the three
    // points.
    at_keypoint[c] = channel.at<float>(where);
  }
  const double confidence = static_cast<double>(numpy_sum(at_keypoint, 3) / 3.0f);
  cv::Mat heat_xy(3, 2, CV_32F);
  for (int c = 0; c < 3; ++c) {
    heat_xy.at<float>(c, 0) = static_cast<float>(heat[c].x);
    heat_xy.at<float>(c, 1) = static_cast<float>(heat[c].y);
  }
  Record anatomical;
  if (o.keypoint_decoder == "heatmap") {
    // Cloned so that keypoints_xy and heatmap_keypoints_xy do not share pixels in the result.
    const cv::Mat keypoint_array = heat_xy.clone();
    anatomical.set("found", true);
    anatomical.set("mask", body_mask);
    anatomical.set("keypoints_xy", keypoint_array);
    anatomical.set("pose", pose_of(keypoint_array));
  } else if (o.keypoint_decoder == "anatomical") {
    AnatomicalOptions ao;
    // These point to local planes and to the caller's images and are meant for the duration of the
    // call.
    ao.evidence = {&s.probabilities[2], o.foreground_evidence, o.head_appearance_evidence, o.current_intensity};
    ao.centerline_probability = &s.probabilities[1];
    ao.orientation_profile = o.orientation_profile;
    anatomical = services.anatomical_pose_from_mask ? services.anatomical_pose_from_mask(body_mask, ao)
                                                    : anatomical_pose_from_mask(body_mask, ao);
    // Without an axis the mask after extension and cutting is returned for inspection, with the
    // heat-map confidence but no component or candidates.
    if (!anatomical.at("found").truthy()) {
      Record r;
      r.set("found", false);
      r.set("mask", body_mask);
      r.set("keypoints_xy", None{});
      r.set("confidence", confidence);
      r.set("probabilities", stack);
      r.set("keypoint_decoder", o.keypoint_decoder);
      return r;
    }
    if (o.orientation_profile == "neural_head_priority_v1") {
      const double head_peak = s.probabilities[2].at<float>(heat[0]);
      const double tail_peak = s.probabilities[4].at<float>(heat[2]);
      // Both ends are replaced or neither: mixing one heat-map end with one axis end could put
      // head and tail on the same side. The centre keeps its place from the anatomical decoder.
      if (head_peak >= 0.2 && tail_peak >= 0.2) {
        // as_f32 may return the very pixels the record holds, so a clone is needed before writing.
        cv::Mat keypoints = as_f32(anatomical.at("keypoints_xy").as_mat()).clone();
        keypoints.at<float>(0, 0) = static_cast<float>(heat[0].x);
        keypoints.at<float>(0, 1) = static_cast<float>(heat[0].y);
        keypoints.at<float>(2, 0) = static_cast<float>(heat[2].x);
        keypoints.at<float>(2, 1) = static_cast<float>(heat[2].y);
        anatomical.set("keypoints_xy", keypoints);
        // The descriptors were computed from the old ends and have to be made again for the new
        // ones.
        anatomical.set("pose", pose_of(keypoints));
        anatomical.set("orientation_source", "supervised_neural_terminals");
        anatomical.set("neural_terminal_peaks", List{Value(head_peak), Value(tail_peak)});
      }
    }
  } else {
    // The decoder name is examined only at this point, so an unknown one raises an error just for
    // crops where a body was chosen.
    throw InvalidArgument("Unknown keypoint decoder: " + o.keypoint_decoder);
  }
  // Keys the decoder has already set keep their position and are overwritten; the rest are
  // appended in this order.
  Record r = std::move(anatomical);
  r.set("found", true);
  r.set("mask", body_mask);
  r.set("confidence", confidence);
  r.set("probabilities", stack);
  r.set("keypoint_decoder", o.keypoint_decoder);
  r.set("heatmap_keypoints_xy", heat_xy);
  r.set("selected_component", cand[selected]);
  r.set("component_candidates", candidate_list(cand));
  r.set("presence_score", clip01(presence));
  r.set("foreground_support", num(component, "foreground_mean"));
  // None records that the step left the mask unchanged; for the axis cut it can also mean that the
  // step was not run.
  r.set("body_extension", extended.record ? Value(*extended.record) : Value(None{}));
  r.set("axis_pruning", axis_pruning ? Value(*axis_pruning) : Value(None{}));
  return r;
}

}  // namespace zorvela::larva_pose
