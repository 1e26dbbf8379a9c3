// Mask operations of the pose code: thresholds, the box of the set pixels,
// 3 x 3 closing and dilation, 8-connected labelling and the bucketed
// percentile of crop planes, each equal to the OpenCV or NumPy call it
// replaces.
#include "mask_ops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/stats.h"
#include "numeric.h"

namespace zorvela::larva_pose {

namespace detail {
cv::Mat at_least(const cv::Mat& image, double threshold) {
  cv::Mat out(image.size(), CV_8U);
  const float t32 = static_cast<float>(threshold);
  if (image.type() == CV_32FC1) {
    // The same float32 comparison (NaN is never at least), vectorised.
    cv::compare(image, cv::Scalar(static_cast<double>(t32)), out, cv::CMP_GE);
    return out;
  }
  for (int r = 0; r < image.rows; ++r) {
    auto* o = out.ptr<std::uint8_t>(r);
    if (image.depth() == CV_32F) {
      const auto* row = image.ptr<float>(r);
      for (int c = 0; c < image.cols; ++c) o[c] = row[c] >= t32 ? 255 : 0;
    } else {
      for (int c = 0; c < image.cols; ++c) o[c] = read_double(image, r, c) >= threshold ? 255 : 0;
    }
  }
  return out;
}

cv::Rect set_box(const cv::Mat& mask8) {
  static_assert(std::endian::native == std::endian::little, "byte k of a word is its bits 8k to 8k + 7");
  const int rows = mask8.rows, cols = mask8.cols;
  const auto word = [](const std::uint8_t* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  // Masks are mostly clear: a row is first looked at 32 bytes at a time.
  const auto any = [&](int y) {
    const auto* row = mask8.ptr<std::uint8_t>(y);
    int x = 0;
    for (; x + 32 <= cols; x += 32)
      if (word(row + x) | word(row + x + 8) | word(row + x + 16) | word(row + x + 24)) return true;
    for (; x + 8 <= cols; x += 8)
      if (word(row + x)) return true;
    for (; x < cols; ++x)
      if (row[x]) return true;
    return false;
  };
  int top = 0;
  while (top < rows && !any(top)) ++top;
  if (top == rows) return {};
  int bottom = rows - 1;
  while (!any(bottom)) --bottom;
  // Between them each row is only looked at left of the leftmost set byte
  // so far and right of the rightmost; a word's first and last set bytes
  // come from its lowest and highest set bits.
  int left = cols, right = -1;
  for (int y = top; y <= bottom; ++y) {
    const auto* row = mask8.ptr<std::uint8_t>(y);
    int x = 0;
    for (; x + 8 <= left; x += 8)
      if (const std::uint64_t w = word(row + x)) {
        left = x + std::countr_zero(w) / 8;
        break;
      }
    for (; x < left; ++x)
      if (row[x]) {
        left = x;
        break;
      }
    int end = cols;  // bytes [right + 1, end) are still to look at, from the end
    for (; end - 8 > right; end -= 8)
      if (const std::uint64_t w = word(row + end - 8)) {
        right = end - 8 + (63 - std::countl_zero(w)) / 8;
        break;
      }
    for (; end - 1 > right; --end)
      if (row[end - 1]) {
        right = end - 1;
        break;
      }
  }
  return {left, top, right - left + 1, bottom - top + 1};
}

namespace {

// A bucket holding no more values than this has them gathered and ordered.
constexpr std::size_t kFewInBucket = 64;

// The least and greatest of the values in bucket `here` and the least in
// bucket `next` (left as they are where a bucket holds none), one pass.
template <class T>
void bucket_bounds(const T* v, const std::uint16_t* of, std::size_t n, std::uint16_t here, std::uint16_t next, T& low,
                   T& high, T& next_low) {
  std::size_t j = 0;
#ifdef __SSE2__
  if constexpr (std::is_same_v<T, float>) {
    // Eight at a time: each bucket's lanes kept, the others given the
    // bound that leaves min and max as they are (the values are in [0, 1]).
    const __m128i h = _mm_set1_epi16(static_cast<short>(here)), x = _mm_set1_epi16(static_cast<short>(next));
    const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity()),
                 minus_inf = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    __m128 lo = _mm_set1_ps(low), hi = _mm_set1_ps(high), nx = _mm_set1_ps(next_low);
    const auto pick = [](__m128 in, __m128 value, __m128 otherwise) {
      return _mm_or_ps(_mm_and_ps(in, value), _mm_andnot_ps(in, otherwise));
    };
    for (; j + 8 <= n; j += 8) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(of + j));
      const __m128i eh = _mm_cmpeq_epi16(b, h), ex = _mm_cmpeq_epi16(b, x);
      const __m128 a0 = _mm_loadu_ps(v + j), a1 = _mm_loadu_ps(v + j + 4);
      const __m128 h0 = _mm_castsi128_ps(_mm_unpacklo_epi16(eh, eh)), h1 = _mm_castsi128_ps(_mm_unpackhi_epi16(eh, eh));
      const __m128 x0 = _mm_castsi128_ps(_mm_unpacklo_epi16(ex, ex)), x1 = _mm_castsi128_ps(_mm_unpackhi_epi16(ex, ex));
      lo = _mm_min_ps(lo, _mm_min_ps(pick(h0, a0, inf), pick(h1, a1, inf)));
      hi = _mm_max_ps(hi, _mm_max_ps(pick(h0, a0, minus_inf), pick(h1, a1, minus_inf)));
      nx = _mm_min_ps(nx, _mm_min_ps(pick(x0, a0, inf), pick(x1, a1, inf)));
    }
    float l[4], g[4], m[4];
    _mm_storeu_ps(l, lo);
    _mm_storeu_ps(g, hi);
    _mm_storeu_ps(m, nx);
    for (int k = 0; k < 4; ++k) {
      low = std::min(low, l[k]);
      high = std::max(high, g[k]);
      next_low = std::min(next_low, m[k]);
    }
  }
#endif
  for (; j < n; ++j) {
    if (of[j] == here) {
      low = std::min(low, v[j]);
      high = std::max(high, v[j]);
    }
    if (of[j] == next) next_low = std::min(next_low, v[j]);
  }
}

// The bucketed percentile of n values of type T (float or double); `fallback`
// gives the values as doubles for the common routine where it has to decide.
template <class Count, class T, class Fallback>
double unit_percentile_counted(const T* v, std::size_t n, double q, Fallback&& fallback) {
  constexpr int kBuckets = 4096, kLanes = 4;
  constexpr std::size_t kStride = kBuckets + 1;
  if (n < 2048 || !(q >= 0.0 && q <= 100.0)) return fallback();
  // Each value's bucket (scaling by a power of two is exact), and whether
  // every value lies in [0, 1] (NaN does not), without a branch per value.
  thread_local std::vector<std::uint16_t> bucket_of;
  thread_local std::vector<Count> counts;
  thread_local std::vector<T> inside, after;
  bucket_of.resize(n);
  {
    const T* __restrict x = v;
    std::uint16_t* __restrict to = bucket_of.data();
    int unit = 1;
    std::size_t k = 0;
#ifdef __SSE2__
    if constexpr (std::is_same_v<T, float>) {
      // Eight at a time: the same comparisons (NaN fails them), the value
      // kept only inside [0, 1], scaled and cut to an integer.
      const __m128 low = _mm_setzero_ps(), high = _mm_set1_ps(1.0f), scale = _mm_set1_ps(static_cast<float>(kBuckets));
      int all = 0xff;
      for (; k + 8 <= n; k += 8) {
        const __m128 a = _mm_loadu_ps(x + k), b = _mm_loadu_ps(x + k + 4);
        const __m128 in_a = _mm_and_ps(_mm_cmpge_ps(a, low), _mm_cmple_ps(a, high));
        const __m128 in_b = _mm_and_ps(_mm_cmpge_ps(b, low), _mm_cmple_ps(b, high));
        all &= _mm_movemask_ps(in_a) | (_mm_movemask_ps(in_b) << 4);
        const __m128i ia = _mm_cvttps_epi32(_mm_mul_ps(_mm_and_ps(a, in_a), scale));
        const __m128i ib = _mm_cvttps_epi32(_mm_mul_ps(_mm_and_ps(b, in_b), scale));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), _mm_packs_epi32(ia, ib));
      }
      unit = all == 0xff;
    }
#endif
    for (; k < n; ++k) {
      const int in = (x[k] >= T(0)) & (x[k] <= T(1));
      unit &= in;
      to[k] = static_cast<std::uint16_t>(static_cast<int>((in ? x[k] : T(0)) * T(kBuckets)));
    }
    if (!unit) return fallback();
  }
  // Four sets of counts, so that runs of equal values do not wait on one counter.
  counts.assign(static_cast<std::size_t>(kLanes) * kStride, 0);
  Count* c = counts.data();
  std::size_t k = 0;
  for (; k + kLanes <= n; k += kLanes)
    for (int lane = 0; lane < kLanes; ++lane) ++c[static_cast<std::size_t>(lane) * kStride + bucket_of[k + lane]];
  for (; k < n; ++k) ++c[bucket_of[k]];
  {
    Count* __restrict c0 = c;
    const Count* __restrict c1 = c + kStride;
    const Count* __restrict c2 = c + 2 * kStride;
    const Count* __restrict c3 = c + 3 * kStride;
    for (std::size_t b = 0; b < kStride; ++b) c0[b] = static_cast<Count>(c0[b] + c1[b] + c2[b] + c3[b]);
  }
  // The neighbours' order statistics, as the common routine reads them.
  const double index = (static_cast<double>(n) - 1.0) * (q / 100.0);
  const std::size_t i = std::min(static_cast<std::size_t>(std::floor(index)), n - 1);
  std::size_t bucket = 0, before = 0;
  for (;; ++bucket) {
    if (before + c[bucket] > i) break;
    before += c[bucket];
  }
  // The values of the next bucket holding any give the least value above it.
  std::size_t following = bucket + 1;
  while (following < kStride && !c[following]) ++following;
  const std::size_t at = i - before;
  // The percentile from the order statistics i and i + 1 (the common
  // routine reads no more than the size and these two). Which of two tied
  // zeros of either sign lands where is the full ordering's to say: leave
  // those to it.
  const auto from_neighbours = [&](double a, double b) {
    if (a == 0.0 || b == 0.0) return fallback();
    thread_local std::vector<double> placed;
    placed.resize(n);
    placed[i] = a;
    if (i + 1 < n) placed[i + 1] = b;
    return stats::percentile_linear_sorted(placed, q);
  };
  // Quantised planes (a frame's brightness) put one value many times in a
  // bucket: when the bucket's least and greatest values are one, that is
  // the order statistic and the one after it, without gathering them.
  if (c[bucket] > kFewInBucket) {
    T low = std::numeric_limits<T>::infinity(), high = -low, next_low = low;
    bucket_bounds(v, bucket_of.data(), n, static_cast<std::uint16_t>(bucket),
                  static_cast<std::uint16_t>(std::min<std::size_t>(following, 0x7fff)), low, high, next_low);
    if (low == high) {
      const double a = static_cast<double>(low);
      double b = a;
      if (i + 1 < n) b = at + 1 < c[bucket] ? a : static_cast<double>(next_low);
      return from_neighbours(a, b);
    }
  }
  // Both buckets' values in their order, written without a branch (a
  // value not in one is overwritten by the next). The two buckets hold few
  // of the values: eight at a time that hold none of them are passed over.
  inside.resize(c[bucket] + 1);
  after.resize((following < kStride ? c[following] : 0) + 1);
  {
    T* __restrict in = inside.data();
    T* __restrict out = after.data();
    const std::uint16_t* __restrict of = bucket_of.data();
    std::size_t ni = 0, na = 0;
    const auto take = [&](std::size_t j) {
      in[ni] = v[j];
      ni += of[j] == bucket;
      out[na] = v[j];
      na += of[j] == following;
    };
    std::size_t j = 0;
#ifdef __SSE2__
    // Bucket numbers are below 2^15, so their 16-bit lanes compare as they are.
    const __m128i here = _mm_set1_epi16(static_cast<short>(bucket)),
                  next = _mm_set1_epi16(static_cast<short>(std::min<std::size_t>(following, 0x7fff)));
    for (; j + 8 <= n; j += 8) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(of + j));
      if (!_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(b, here), _mm_cmpeq_epi16(b, next)))) continue;
      for (std::size_t k = j; k < j + 8; ++k) take(k);
    }
#endif
    for (; j < n; ++j) take(j);
    inside.resize(ni);
    after.resize(na);
  }
  const double next = after.empty() ? std::numeric_limits<double>::infinity()
                                    : static_cast<double>(*std::min_element(after.begin(), after.end()));
  std::nth_element(inside.begin(), inside.begin() + static_cast<std::ptrdiff_t>(at), inside.end());
  const double a = static_cast<double>(inside[at]);
  double b = a;
  if (i + 1 < n)
    b = at + 1 < inside.size()
            ? static_cast<double>(*std::min_element(inside.begin() + static_cast<std::ptrdiff_t>(at) + 1, inside.end()))
            : next;
  return from_neighbours(a, b);
}

// Fewer than 2^16 values (a crop's disc) are counted in 16 bits: the four
// sets of counts then fit the first-level cache.
template <class T, class Fallback>
double unit_percentile(const T* v, std::size_t n, double q, Fallback&& fallback) {
  if (n < 65536) return unit_percentile_counted<std::uint16_t>(v, n, q, fallback);
  return unit_percentile_counted<std::uint32_t>(v, n, q, fallback);
}

}  // namespace

double percentile_linear_of_unit(std::vector<double>& v, double q) {
  return unit_percentile(v.data(), v.size(), q, [&] { return stats::percentile_linear(v, q); });
}

double percentile_linear_of_unit(const float* values, std::size_t n, double q) {
  return unit_percentile(values, n, q, [&] {
    const std::vector<double> v(values, values + n);
    return stats::percentile_linear(v, q);
  });
}

namespace {

// Each pixel's greatest (Max) or least value over its 3 x 3 neighbourhood
// within the image: OpenCV's 3 x 3 dilation or erosion with its default
// border, which never wins the comparison. 8-bit single channel, same size.
template <bool Max>
void spread3x3(const cv::Mat& in, cv::Mat& out) {
  const int rows = in.rows, cols = in.cols;
  out.create(rows, cols, CV_8U);
  const auto op = [](std::uint8_t a, std::uint8_t b) { return Max ? std::max(a, b) : std::min(a, b); };
  thread_local std::vector<std::uint8_t> across;  // the rows' own 1 x 3 results
  across.resize(static_cast<std::size_t>(rows) * cols);
  // Through a plain pointer: a thread's own variable is looked up again at each use.
  std::uint8_t* const rows_across = across.data();
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* __restrict r = in.ptr<std::uint8_t>(y);
    std::uint8_t* __restrict h = rows_across + static_cast<std::size_t>(y) * cols;
    if (cols == 1) {
      h[0] = r[0];
      continue;
    }
    h[0] = op(r[0], r[1]);
    for (int x = 1; x + 1 < cols; ++x) h[x] = op(op(r[x - 1], r[x]), r[x + 1]);
    h[cols - 1] = op(r[cols - 2], r[cols - 1]);
  }
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* __restrict h = rows_across + static_cast<std::size_t>(y) * cols;
    const std::uint8_t* __restrict above = y > 0 ? h - cols : h;
    const std::uint8_t* __restrict below = y + 1 < rows ? h + cols : h;
    std::uint8_t* __restrict o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < cols; ++x) o[x] = op(op(above[x], h[x]), below[x]);
  }
}

}  // namespace

void dilate3x3(const cv::Mat& mask, cv::Mat& out) {
  if (mask.type() != CV_8UC1 || mask.empty() || mask.data == out.data) {
    cv::dilate(mask.clone(), out, cv::Mat::ones(3, 3, CV_8U));
    return;
  }
  spread3x3<true>(mask, out);
}

cv::Mat close3x3(const cv::Mat& mask) {
  if (mask.type() != CV_8UC1 || mask.empty()) {
    cv::Mat out;
    cv::morphologyEx(mask, out, cv::MORPH_CLOSE, cv::Mat::ones(3, 3, CV_8U));
    return out;
  }
  cv::Mat out = cv::Mat::zeros(mask.size(), CV_8U);
  const cv::Rect set = set_box(mask);
  if (set.empty()) return out;
  // The dilation (outside the image counts as clear) reaches one pixel past
  // the set ones, and the erosion (outside counts as set) only takes away:
  // both happen in the box grown by two, whose ring inside the image stays
  // clear after the dilation, so its edges may count as the image's.
  const cv::Rect box =
      cv::Rect(set.x - 2, set.y - 2, set.width + 4, set.height + 4) & cv::Rect(0, 0, mask.cols, mask.rows);
  thread_local cv::Mat grown;
  spread3x3<true>(mask(box), grown);
  cv::Mat closed = out(box);
  spread3x3<false>(grown, closed);
  return out;
}

cv::Rect padded_box(const cv::Rect& set, int margin, cv::Size size) {
  if (set.empty()) return {};
  const int x0 = std::max(0, set.x - margin) & ~1, y0 = std::max(0, set.y - margin) & ~1;
  const int x1 = std::min(size.width, set.x + set.width + margin);
  const int y1 = std::min(size.height, set.y + set.height + margin);
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace detail

}  // namespace zorvela::larva_pose
