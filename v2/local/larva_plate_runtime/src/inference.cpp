#include "larva_plate_runtime/inference.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "common/onnx_session.h"
#include "larva_plate_runtime/decode.h"
#include "larva_plate_runtime/guards.h"
#include "larva_plate_runtime/network_input.h"
#include "larva_plate_runtime/pose.h"

namespace zorvela::larva_plate {

namespace {

inline float logistic(float x) {
  if (std::isnan(x)) x = -30.0f;
  x = std::min(std::max(x, -30.0f), 30.0f);  // also maps +-inf
  const float p = 1.0f / (1.0f + std::exp(-x));
  return std::isnan(p) ? 0.0f : p;
}

void scalar_logistic_into(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = logistic(in[i]);
}

}  // namespace

void logistic_into(const float* in, float* out, std::size_t n) { scalar_logistic_into(in, out, n); }

namespace {

// Python truthiness of a record value; an absent key is false.
bool truthy(const json::Value& row, const char* key) {
  if (!row.is_object()) return false;
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return false;
}

// row.get(key) or 0, as a number; a string is refused like a failed conversion.
double number_or_zero(const json::Value& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return 0.0;
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_number()) return it->get<double>();
  throw std::invalid_argument(std::string("fallback row value is not a number: ") + key);
}

// Below this logit the logistic is under the body threshold (0.5 at 0): a
// body pixel, and every value a decoder reads from the body plane, lies above.
constexpr float kBelowBody = -0.0625f;

#if defined(__x86_64__)
bool avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

// best, or where larger the places of v that are not NaN.
__attribute__((target("avx2"), always_inline)) inline __m256 step(__m256 best, __m256 v) {
  return _mm256_max_ps(best, _mm256_blendv_ps(best, v, _mm256_cmp_ps(v, v, _CMP_ORD_Q)));
}

// The largest non-NaN of p[0, n) and -30, eight at a time; the places left
// over are the caller's.
__attribute__((target("avx2"))) float largest_avx2(const float* p, int n, int& x) {
  // Four running largest side by side, so that each step's max does not
  // wait on the one before; a tie of -0 and +0 may come out either way,
  // which nothing reading the largest can tell.
  __m256 best = _mm256_set1_ps(-30.0f), b1 = best, b2 = best, b3 = best;
  for (; x + 32 <= n; x += 32) {
    best = step(best, _mm256_loadu_ps(p + x));
    b1 = step(b1, _mm256_loadu_ps(p + x + 8));
    b2 = step(b2, _mm256_loadu_ps(p + x + 16));
    b3 = step(b3, _mm256_loadu_ps(p + x + 24));
  }
  best = _mm256_max_ps(_mm256_max_ps(best, b1), _mm256_max_ps(b2, b3));
  for (; x + 8 <= n; x += 8) best = step(best, _mm256_loadu_ps(p + x));
  const __m128 four = _mm_max_ps(_mm256_castps256_ps128(best), _mm256_extractf128_ps(best, 1));
  const __m128 two = _mm_max_ps(four, _mm_movehl_ps(four, four));
  return _mm_cvtss_f32(_mm_max_ss(two, _mm_shuffle_ps(two, two, 1)));
}

// logistic_or_zero's loop eight places at a time where none passes (their
// outputs 0); a group where one does goes place by place, in order, through
// `one`. Returns how far it got.
template <class One>
__attribute__((target("avx2"))) int zero_or_each_avx2(const float* body, const float* in, float bound, float* out,
                                                      int n, const One& one, bool zero_rest) {
  const __m256 b = _mm256_set1_ps(bound), kb = _mm256_set1_ps(kBelowBody), zero = _mm256_setzero_ps();
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    __m256 pass = _mm256_cmp_ps(_mm256_loadu_ps(in + x), b, _CMP_GT_OQ);
    if (body) pass = _mm256_or_ps(pass, _mm256_cmp_ps(_mm256_loadu_ps(body + x), kb, _CMP_GT_OQ));
    if (_mm256_movemask_ps(pass) == 0) {
      if (zero_rest) _mm256_storeu_ps(out + x, zero);
      continue;
    }
    for (int k = x; k < x + 8; ++k) one(k);
  }
  return x;
}

// one(k) for each k < n, in order, where a[k] > a_bound or, with b, where
// b[k] > b_bound (NaN passes neither), eight places at a time where none does.
template <class One>
__attribute__((target("avx2"))) int each_above_avx2(const float* a, float a_bound, const float* b, float b_bound, int n,
                                                    const One& one) {
  const __m256 ab = _mm256_set1_ps(a_bound), bb = _mm256_set1_ps(b_bound);
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    __m256 pass = _mm256_cmp_ps(_mm256_loadu_ps(a + x), ab, _CMP_GT_OQ);
    if (b) pass = _mm256_or_ps(pass, _mm256_cmp_ps(_mm256_loadu_ps(b + x), bb, _CMP_GT_OQ));
    if (_mm256_movemask_ps(pass) == 0) continue;
    for (int k = x; k < x + 8; ++k)
      if (a[k] > a_bound || (b && b[k] > b_bound)) one(k);
  }
  return x;
}
#endif

template <class One>
void each_above(const float* a, float a_bound, const float* b, float b_bound, int n, const One& one) {
  int x = 0;
#if defined(__x86_64__)
  if (avx2()) x = each_above_avx2(a, a_bound, b, b_bound, n, one);
#endif
  for (; x < n; ++x)
    if (a[x] > a_bound || (b && b[x] > b_bound)) one(x);
}

// The largest of n logits as the logistic takes them (NaN as -30, the rest
// clipped to [-30, 30]).
float largest_clipped(const float* p, int n) {
  float top = -30.0f;
  int x = 0;
#if defined(__x86_64__)
  // The largest is the same whichever way the places are grouped.
  if (avx2()) top = largest_avx2(p, n, x);
#endif
#if CV_SIMD128
  cv::v_float32x4 best = cv::v_setall_f32(top);
  for (; x + 4 <= n; x += 4) {
    const cv::v_float32x4 v = cv::v_load(p + x);
    best = cv::v_max(best, cv::v_select(v == v, v, best));
  }
  top = cv::v_reduce_max(best);
#endif
  for (; x < n; ++x)
    if (!std::isnan(p[x])) top = std::max(top, p[x]);
  return std::min(top, 30.0f);
}

// out[x] = logistic(in[x]) for each x < n whose test[x] > bound (NaN never
// is); the other places are left as they are.
void logistic_where_above(const float* test, float bound, const float* in, float* out, int n) {
  int x = 0;
#if CV_SIMD128
  const cv::v_float32x4 b = cv::v_setall_f32(bound);
  for (; x + 4 <= n; x += 4) {
    if (!cv::v_check_any(cv::v_reinterpret_as_s32(cv::v_load(test + x) > b))) continue;
    for (int k = x; k < x + 4; ++k)
      if (test[k] > bound) out[k] = logistic(in[k]);
  }
#endif
  for (; x < n; ++x)
    if (test[x] > bound) out[x] = logistic(in[x]);
}

// The first largest value written to a box's plane, row-major, and its
// place in the box. The places left 0 never beat it: every logistic is
// above 0, and a box of zeros has its peak at its first place.
struct FirstLargest {
  float value = 0.0f;
  cv::Point at{0, 0};
  void see(float p, int x, int y) {
    if (p > value) {
      value = p;
      at = {x, y};
    }
  }
};

// Each of out[0, n): logistic(in[x]) where in[x] > bound or, with `body`,
// where body[x] > kBelowBody (NaN passes neither); 0 elsewhere, or left as
// it is without `zero_rest`. Each place is read before it is written, so out
// may be in, and body may be either. `top`, when given, sees each value
// written, as row `y` of its box.
void logistic_or_zero(const float* body, const float* in, float bound, float* out, int n, FirstLargest* top = nullptr,
                      int y = 0, bool zero_rest = true) {
  int x = 0;
  const auto one = [&](int k) {
    const float v = in[k];
    if (v > bound || (body && body[k] > kBelowBody)) {
      const float p = logistic(v);
      out[k] = p;
      if (top) top->see(p, k, y);
    } else if (zero_rest) {
      out[k] = 0.0f;
    }
  };
#if defined(__x86_64__)
  if (avx2()) x = zero_or_each_avx2(body, in, bound, out, n, one, zero_rest);
#endif
#if CV_SIMD128
  const cv::v_float32x4 b = cv::v_setall_f32(bound), kb = cv::v_setall_f32(kBelowBody), zero = cv::v_setzero_f32();
  for (; x + 4 <= n; x += 4) {
    cv::v_float32x4 pass = cv::v_load(in + x) > b;
    if (body) pass = pass | (cv::v_load(body + x) > kb);
    if (!cv::v_check_any(cv::v_reinterpret_as_s32(pass))) {
      if (zero_rest) cv::v_store(out + x, zero);
      continue;
    }
    for (int k = x; k < x + 4; ++k) one(k);
  }
#endif
  for (; x < n; ++x) one(x);
}

// Floats in their order as unsigned integers (-0 just below +0).
std::uint32_t ordered(float f) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  return (u & 0x80000000u) != 0 ? ~u : u | 0x80000000u;
}
float from_ordered(std::uint32_t o) { return std::bit_cast<float>((o & 0x80000000u) != 0 ? o & 0x7fffffffu : ~o); }

// A logit at or below the bound returned has a smaller probability than
// that of `top`, the largest (so cannot tie it); below -30 when every one may.
float bound_below(float top) {
  const float largest = logistic(top);
  float below = top - 1.0f, step = 1.0f;
  while (below >= -30.0f && logistic(below) == largest) {
    step *= 2.0f;
    below = top - step;
  }
  if (below < -30.0f) return below;
  // Close to the top, so that the peaks' rows and places read are those
  // near the largest alone: the last logit under the top whose probability
  // is smaller, then three times as far again below the top, well past any
  // rounding of the logistic's last bits there.
  std::uint32_t lo = ordered(below), hi = ordered(top);
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    (logistic(from_ordered(mid)) < largest ? lo : hi) = mid;
  }
  const float near = from_ordered(lo);
  const float bound = near - 3.0f * (top - near);
  return bound > below && logistic(bound) < largest ? bound : below;
}

// bound_below for a region's largest logit. `tops` (or null) gets each
// row's largest as largest_clipped takes it: a row whose largest is at or
// below the bound holds no logit above it.
float peak_bound(const float* in, int cols, int x0, int y0, int x1, int y1, float* tops = nullptr) {
  float top = -30.0f;
  for (int y = y0; y < y1; ++y) {
    const float row = largest_clipped(in + static_cast<std::size_t>(y) * cols + x0, x1 - x0);
    if (tops) tops[y - y0] = row;
    top = std::max(top, row);
  }
  return bound_below(top);
}

}  // namespace

namespace {

struct Region {
  int x0, y0, x1, y1;
};

// A box clipped to the map; none when nothing of it is left.
std::optional<Region> clipped(const Box& b, int rows, int cols) {
  const int x0 = std::clamp(b[0], 0, cols), x1 = std::clamp(b[2], 0, cols);
  const int y0 = std::clamp(b[1], 0, rows), y1 = std::clamp(b[3], 0, rows);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Region{x0, y0, x1, y1};
}

bool overlap(const Region& a, const Region& b) {
  return std::max(a.x0, b.x0) < std::min(a.x1, b.x1) && std::max(a.y0, b.y0) < std::min(a.y1, b.y1);
}

bool apart(const std::vector<Region>& regions) {
  for (std::size_t i = 0; i < regions.size(); ++i)
    for (std::size_t j = i + 1; j < regions.size(); ++j)
      if (overlap(regions[i], regions[j])) return false;
  return true;
}

// A map this size comes every frame: the thread's last one is reused once
// nobody holds it any more, rather than mapping fresh pages each time.
cv::Mat reusable_like(const cv::Mat& map) {
  thread_local cv::Mat reused;
  if (reused.empty() || reused.u == nullptr || reused.u->refcount > 1 || reused.dims != map.dims ||
      reused.size != map.size || reused.type() != CV_32F)
    reused = cv::Mat(map.dims, map.size.p, CV_32F);
  return reused;
}

// Plane c of one box that overlaps no other: every place of it written once.
// out may be the map's own data: then the body plane (which the head plane's
// test reads) goes last.
void region_probability(const cv::Mat& map, float* out, int c, const Region& g) {
  const int cols = map.size[2];
  const std::size_t plane = static_cast<std::size_t>(map.size[1]) * cols;
  const float* body_logits = map.ptr<float>();
  const float* in = map.ptr<float>() + c * plane;
  float* o = out + c * plane;
  // The body plane has no peak taken: only its test.
  const float below = c == 0 ? std::numeric_limits<float>::infinity() : peak_bound(in, cols, g.x0, g.y0, g.x1, g.y1);
  for (int y = g.y0; y < g.y1; ++y) {
    const std::size_t at = static_cast<std::size_t>(y) * cols + g.x0;
    if (below < -30.0f) logistic_into(in + at, o + at, static_cast<std::size_t>(g.x1 - g.x0));  // all may tie
    else logistic_or_zero(c <= 1 ? body_logits + at : nullptr, in + at, below, o + at, g.x1 - g.x0);
  }
}

}  // namespace

std::optional<BoxPeaks> box_probability_in_place(cv::Mat& map, const Box& box) {
  CV_Assert(map.dims == 3 && map.size[0] >= 4 && map.type() == CV_32F && map.isContinuous());
  const auto g = clipped(box, map.size[1], map.size[2]);
  if (!g) return std::nullopt;
  // The network has just written these logits from other cores: every line
  // of the box is asked for at once, rather than row after row as it is read.
  const int cols = map.size[2];
  const std::size_t plane = static_cast<std::size_t>(map.size[1]) * cols;
  for (int c = 0; c < 4; ++c)
    for (int y = g->y0; y < g->y1; ++y) {
      const char* row =
          reinterpret_cast<const char*>(map.ptr<float>() + c * plane + static_cast<std::size_t>(y) * cols);
      for (int x = g->x0 * 4; x < g->x1 * 4; x += 64) __builtin_prefetch(row + x);
      __builtin_prefetch(row + g->x1 * 4 - 1);
    }
  // The peaks' bounds first. The centre and tail planes are read for their
  // peaks alone, and only on the rows holding a logit above their bound;
  // nothing of theirs is written. Then each line of the box through the head
  // and body planes at once (the body plane's line last: the head plane's
  // test reads it), so each plane's line is read from memory once more, not
  // twice; the head plane is written only where it may be read.
  const float* logits = map.ptr<float>();
  float* out = map.ptr<float>();
  const int width = g->x1 - g->x0, height = g->y1 - g->y0;
  float below[4] = {std::numeric_limits<float>::infinity(), 0.0f, 0.0f, 0.0f};
  thread_local std::vector<float> row_tops;
  row_tops.resize(static_cast<std::size_t>(height));
  float* const tops = row_tops.data();
  FirstLargest top[4];
  below[1] = peak_bound(logits + plane, cols, g->x0, g->y0, g->x1, g->y1);
  for (int c = 2; c < 4; ++c) {
    below[c] = peak_bound(logits + c * plane, cols, g->x0, g->y0, g->x1, g->y1, tops);
    for (int y = g->y0; y < g->y1; ++y) {
      const float* in = logits + c * plane + static_cast<std::size_t>(y) * cols + g->x0;
      if (below[c] < -30.0f) {  // all may tie
        for (int x = 0; x < width; ++x) top[c].see(logistic(in[x]), x, y - g->y0);
      } else if (tops[y - g->y0] > below[c]) {
        for (int x = 0; x < width; ++x)
          if (in[x] > below[c]) top[c].see(logistic(in[x]), x, y - g->y0);
      }
    }
  }
  for (int y = g->y0; y < g->y1; ++y) {
    const std::size_t at = static_cast<std::size_t>(y) * cols + g->x0;
    for (const int c : {1, 0}) {
      const float* in = logits + c * plane + at;
      float* o = out + c * plane + at;
      FirstLargest* seen = c == 0 ? nullptr : &top[c];
      if (below[c] < -30.0f) {  // all may tie
        logistic_into(in, o, static_cast<std::size_t>(width));
        if (seen)
          for (int x = 0; x < width; ++x) seen->see(o[x], x, y - g->y0);
      } else {
        logistic_or_zero(logits + at, in, below[c], o, width, seen, y - g->y0, c == 0);
      }
    }
  }
  return BoxPeaks{{top[1].at, top[2].at, top[3].at}};
}

BoxRows::BoxRows(const std::vector<Box>& boxes, int rows, int cols) : rows_(rows), cols_(cols) {
  parts_.reserve(boxes.size());
  for (const auto& b : boxes) {
    Part p{};
    if (const auto g = clipped(b, rows, cols)) {
      p.x0 = g->x0, p.y0 = g->y0, p.x1 = g->x1, p.y1 = g->y1, p.present = true;
      for (auto& t : p.tops) t.resize(static_cast<std::size_t>(g->y1 - g->y0));
    }
    parts_.push_back(std::move(p));
  }
}

void BoxRows::rows(float* map, int y0, int y1) {
  if (y0 == 0 && next_ == 0) map_ = map;
  if (map != map_) return;  // another run's: this map's rows stay as they were
  if (broken_ || y0 != next_ || y1 <= y0 || y1 > rows_) {
    broken_ = true;
    return;
  }
  next_ = y1;
  const std::size_t plane = static_cast<std::size_t>(rows_) * cols_;
  constexpr float kNever = std::numeric_limits<float>::infinity();
  for (auto& p : parts_) {
    if (!p.present) continue;
    const int width = p.x1 - p.x0;
    for (int y = std::max(y0, p.y0); y < std::min(y1, p.y1); ++y) {
      float* at = map + static_cast<std::size_t>(y) * cols_ + p.x0;
      for (int c = 1; c < 4; ++c)
        p.tops[c - 1][static_cast<std::size_t>(y - p.y0)] = largest_clipped(at + c * plane, width);
      // The head under the body first: its test reads the body's logits.
      logistic_or_zero(at, at + plane, kNever, at + plane, width, nullptr, 0, false);
      logistic_or_zero(at, at, kNever, at, width);
    }
  }
}

bool BoxRows::unread(const float* map, int y0, int y1) const {
  // Never the first band: until then a map handed over may be another run's.
  if (map_ == nullptr || map != map_ || broken_ || y0 != next_ || y0 <= 0) return false;
  for (const auto& p : parts_)
    if (p.present && p.y0 < y1 && y0 < p.y1) return false;
  return true;
}

std::optional<BoxPeaks> BoxRows::peaks(cv::Mat& map, std::size_t i) {
  CV_Assert(whole(map.ptr<float>()) && map.dims == 3 && map.size[0] >= 4 && map.size[1] == rows_ &&
            map.size[2] == cols_ && map.type() == CV_32F && map.isContinuous());
  const Part& p = parts_.at(i);
  if (!p.present) return std::nullopt;
  const std::size_t plane = static_cast<std::size_t>(rows_) * cols_;
  float* out = map.ptr<float>();
  const int width = p.x1 - p.x0;
  FirstLargest top[4];
  for (int c = 1; c < 4; ++c) {
    const std::vector<float>& tops = p.tops[c - 1];
    const float below = bound_below(std::max(-30.0f, *std::max_element(tops.begin(), tops.end())));
    for (int y = p.y0; y < p.y1; ++y) {
      if (below >= -30.0f && tops[static_cast<std::size_t>(y - p.y0)] <= below) continue;
      const std::size_t at = static_cast<std::size_t>(y) * cols_ + p.x0;
      const float* in = out + c * plane + at;
      const int row = y - p.y0;
      if (c > 1) {
        const auto see = [&](int x) { top[c].see(logistic(in[x]), x, row); };
        if (below < -30.0f) {  // all may tie
          for (int x = 0; x < width; ++x) see(x);
        } else {
          each_above(in, below, nullptr, 0.0f, width, see);
        }
        continue;
      }
      // The head's places under the body hold their probability already
      // (the body's is then above 0); the others still their logit.
      const float* body = out + at;
      float* head = out + plane + at;
      const auto see = [&](int x) {
        if (body[x] <= 0.0f) head[x] = logistic(head[x]);
        top[1].see(head[x], x, row);
      };
      if (below < -30.0f) {  // all may tie
        for (int x = 0; x < width; ++x) see(x);
      } else {
        each_above(head, below, body, 0.0f, width, see);
      }
    }
  }
  return BoxPeaks{{top[1].at, top[2].at, top[3].at}};
}

cv::Mat probability_where_read(const cv::Mat& map, const std::vector<Box>& boxes) {
  CV_Assert(map.dims == 3 && map.size[0] >= 4 && map.type() == CV_32F && map.isContinuous());
  const int rows = map.size[1], cols = map.size[2];
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  std::vector<Region> regions;
  regions.reserve(boxes.size());
  std::vector<std::vector<std::pair<int, int>>> spans(static_cast<std::size_t>(rows));
  for (const auto& b : boxes) {
    const auto g = clipped(b, rows, cols);
    if (!g) continue;
    regions.push_back(*g);
    for (int y = g->y0; y < g->y1; ++y) spans[static_cast<std::size_t>(y)].emplace_back(g->x0, g->x1);
  }
  for (auto& row : spans) {
    std::sort(row.begin(), row.end());
    std::vector<std::pair<int, int>> merged;
    for (const auto& s : row) {
      if (!merged.empty() && s.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, s.second);
      else merged.push_back(s);
    }
    row = std::move(merged);
  }
  cv::Mat out = reusable_like(map);
  const float* body_logits = map.ptr<float>();
  // Wells' boxes do not overlap as a rule: then each box's places are
  // written once, in one pass a plane.
  const bool separate = apart(regions);
  cv::parallel_for_(cv::Range(0, 4), [&](const cv::Range& r) {
    for (int c = r.start; c < r.end; ++c) {
      const float* in = map.ptr<float>() + c * plane;
      float* o = out.ptr<float>() + c * plane;
      if (separate) {
        for (const auto& g : regions) region_probability(map, out.ptr<float>(), c, g);
        continue;
      }
      // The body plane, and the head plane under it; 0 elsewhere.
      for (int y = 0; y < rows; ++y)
        for (const auto& [x0, x1] : spans[static_cast<std::size_t>(y)]) {
          const std::size_t at = static_cast<std::size_t>(y) * cols + x0;
          std::fill(o + at, o + at + (x1 - x0), 0.0f);
          if (c <= 1) logistic_where_above(body_logits + at, kBelowBody, in + at, o + at, x1 - x0);
        }
      if (c == 0) continue;
      // Each box's peak: its largest logit gives its largest probability,
      // and a logit at or below one of smaller probability cannot tie it.
      for (const auto& g : regions) {
        const float below = peak_bound(in, cols, g.x0, g.y0, g.x1, g.y1);
        for (int y = g.y0; y < g.y1; ++y) {
          const std::size_t at = static_cast<std::size_t>(y) * cols + g.x0;
          if (below < -30.0f) logistic_into(in + at, o + at, static_cast<std::size_t>(g.x1 - g.x0));  // all may tie
          else logistic_where_above(in + at, below, in + at, o + at, g.x1 - g.x0);
        }
      }
    }
  });
  return out;
}

cv::Mat sigmoid_logits(const cv::Mat& logits) {
  cv::Mat source = logits;
  if (source.depth() != CV_32F || !source.isContinuous()) {
    cv::Mat converted;
    (source.isContinuous() ? source : source.clone()).convertTo(converted, CV_32F);
    source = converted;
  }
  cv::Mat out(source.dims, source.size.p, CV_MAKETYPE(CV_32F, source.channels()));
  const std::size_t n = source.total() * static_cast<std::size_t>(source.channels());
  cv::parallel_for_(cv::Range(0, static_cast<int>((n + 65535) / 65536)), [&](const cv::Range& r) {
    for (int chunk = r.start; chunk < r.end; ++chunk) {
      const std::size_t begin = static_cast<std::size_t>(chunk) * 65536, end = std::min(n, begin + 65536);
      logistic_into(source.ptr<float>() + begin, out.ptr<float>() + begin, end - begin);
    }
  });
  return out;
}

std::vector<json::Value> infer(onnx::InferenceSession& session, const std::string& input_name, const cv::Mat& current,
                               const cv::Mat& background, const cv::Mat& arena, const std::vector<Box>& boxes,
                               double exposure_shift) {
  return infer([&](const NetworkFrame& frame) { return run_on_frame(session, input_name, frame); }, current, background,
               arena, boxes, exposure_shift);
}

std::vector<cv::Mat> run_on_frame(onnx::InferenceSession& session, const std::string& input_name,
                                  const NetworkFrame& frame, std::vector<cv::Mat>* into) {
  const cv::Mat& c = frame.current;
  const bool bytes = c.type() == CV_8UC1 && frame.background.type() == CV_8UC1 && frame.arena.type() == CV_8UC1 &&
                     frame.background.size() == c.size() && frame.arena.size() == c.size() && c.rows % 2 == 0 &&
                     c.cols % 2 == 0;
  if (bytes && session.input_pool() == std::pair<int, int>{2, 2}) {
    const auto fill = [&](int, float* out) { write_input_means(c, frame.background, frame.arena, out); };
    // The frame's rows shared over all the session's threads: no cap of the call's own.
    constexpr int kSessionThreads = std::numeric_limits<int>::max();
    if (auto out = session.run_filled_pooled_items(input_name, {1, 4, c.rows, c.cols}, fill, kSessionThreads, {}, into))
      return std::move(*out);
  }
  return session.run(input_name, make_input(c, frame.background, frame.arena));
}

std::vector<json::Value> infer(const NetworkRun& network, const cv::Mat& current, const cv::Mat& background,
                               const cv::Mat& arena, const std::vector<Box>& boxes, double exposure_shift) {
  std::vector<Region> present;
  for (const auto& b : boxes)
    if (const auto g = clipped(b, current.rows, current.cols)) present.push_back(*g);
  // Boxes apart (as wells' are): the network's last layer hands over its
  // rows as it writes them, and the boxes' largest logits and body
  // probabilities are taken there, while the rows are in this core's cache,
  // instead of from memory afterwards.
  std::optional<BoxRows> watched;
  std::vector<cv::Mat> outputs;
  if (!present.empty() && apart(present)) {
    watched.emplace(boxes, current.rows, current.cols);
    // Rows no well reads (between and around the wells) are not written:
    // the wells' tasks read their own boxes alone.
    const onnx::OutputRowsWatch watch(
        [&](float* out, int channels, int rows, int columns, int y0, int y1) {
          if (channels >= 4 && rows == current.rows && columns == current.cols) watched->rows(out, y0, y1);
        },
        [&](const float* out, int y0, int y1) { return watched->unread(out, y0, y1); });
    outputs = network(NetworkFrame{current, background, arena});
  } else {
    outputs = network(NetworkFrame{current, background, arena});
  }
  if (outputs.empty()) throw std::runtime_error("fry plate pose network returned no output");
  cv::Mat& logits = outputs[0];
  if (logits.dims != 4 || logits.size[1] < 4 || logits.size[2] != current.rows || logits.size[3] != current.cols)
    throw std::runtime_error("fry plate pose network output is not 1 x C x 640 x 960 with C >= 4");
  // Only the four read channels of batch element 0 are converted.
  const int rows = logits.size[2], cols = logits.size[3];
  const int plane_sizes[] = {4, rows, cols};
  cv::Mat head(3, plane_sizes, logits.type(), logits.ptr());
  const bool floats = logits.depth() == CV_32F && logits.isContinuous();
  // Rows handed over that were not these outputs' (another run's) are not used.
  const bool rows_seen = watched && floats && watched->whole(head.ptr<float>());
  // Boxes apart (as wells' are): each well's probabilities are its own box's
  // alone, so they are taken in the well's own task just before it decodes,
  // over the box's logits (the outputs are ours), while they are still in
  // that core's cache.
  const bool per_well = floats && apart(present);
  cv::Mat probability;
  if (per_well) probability = head;
  else probability = floats ? probability_where_read(head, boxes) : sigmoid_logits(head.clone());
  ProbabilityPlanes planes;
  for (int c = 0; c < 4; ++c)
    planes.emplace_back(
        rows, cols, CV_32F,
        const_cast<uchar*>(probability.ptr()) + static_cast<std::size_t>(c) * rows * cols * sizeof(float));
  const bool flash = std::abs(exposure_shift) >= EXPOSURE_SHIFT_THRESHOLD;
  std::vector<json::Value> records(boxes.size());
  // Wells only read the shared map (and write their own boxes of it), so they
  // decode in parallel; each keeps its place.
  cv::parallel_for_(cv::Range(0, static_cast<int>(boxes.size())), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      std::optional<BoxPeaks> peaks;
      if (rows_seen) peaks = watched->peaks(head, static_cast<std::size_t>(i));
      else if (per_well) peaks = box_probability_in_place(head, boxes[static_cast<std::size_t>(i)]);
      const auto& b = boxes[static_cast<std::size_t>(i)];
      const std::array<double, 4> box{static_cast<double>(b[0]), static_cast<double>(b[1]), static_cast<double>(b[2]),
                                      static_cast<double>(b[3])};
      const BoxPeaks* known = peaks ? &*peaks : nullptr;
      json::Value row = flash ? flash_guarded_decode(planes, box, current, background, known)
                              : ring_guarded_decode(planes, box, current, background, known);
      project_head_to_contour(row);
      records[static_cast<std::size_t>(i)] = std::move(row);
    }
  });
  return records;
}

bool plausible_fallback(const json::Value& row) {
  if (!truthy(row, "found")) return false;
  if (static_cast<std::int64_t>(std::trunc(number_or_zero(row, "body_area_px"))) < FALLBACK_MIN_AREA) return false;
  if (number_or_zero(row, "body_confidence") < FALLBACK_MIN_CONFIDENCE) return false;
  return !truthy(row, "head_off_body");
}

std::pair<std::vector<json::Value>, std::size_t> select_guarded_fallback(const std::vector<json::Value>& baseline,
                                                                         const std::vector<json::Value>& candidate) {
  std::pair<std::vector<json::Value>, std::size_t> out;
  const std::size_t n = std::min(baseline.size(), candidate.size());
  out.first.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool use = !truthy(baseline[i], "found") && plausible_fallback(candidate[i]);
    out.first.push_back(use ? candidate[i] : baseline[i]);
    out.second += use ? 1 : 0;
  }
  return out;
}

}  // namespace zorvela::larva_plate
