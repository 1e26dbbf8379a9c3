#pragma once
// The value readers of the behaviour engine and its small shared helpers.
// Nothing that comes from a track, a catalog or a request is trusted: every
// field goes through these readers, which turn unusable input into a default.
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"

namespace zorvela::ethology {

using json::Value;

// A finite number from a number or a numeric text (booleans never count);
// otherwise `fallback`.
std::optional<double> safe_float(const Value& value, std::optional<double> fallback = std::nullopt);
// A text read the same way as safe_float reads the text of a value.
std::optional<double> safe_float_text(std::string_view text);
// safe_float rounded half to even; `fallback` when unusable. A value beyond the
// 64-bit range is not usable either.
std::int64_t safe_int(const Value& value, std::int64_t fallback = 0);
// The trimmed text, or nullopt for a non-text or blank value.
std::optional<std::string> safe_text(const Value& value);
std::vector<double> parse_number_list(const Value& value);

// Linear percentile of the finite members: S[lower]*(1-w) + S[upper]*w
// (stats::percentile_weighted_ranks).
double percentile(std::span<const double> values, double pct, double fallback = 0.0);

std::string utc_now_iso();
std::string slug(std::string_view text);
std::string label_for_state(std::string_view state);
// Display labels of the state ids joined with " -> ".
std::string label_sequence(const std::vector<std::string>& labels);
const char* pattern_confidence(std::int64_t count, double pct);

// Python's str.strip() on code points (Unicode white space).
std::string_view strip_text(std::string_view text);

// The exactly rounded sum of doubles (the partials method of math.fsum).
// Finite values whose sum overflows make add() throw std::overflow_error;
// +inf and -inf together make value() throw an ArithmeticError.
class ExactSum {
 public:
  void add(double x);
  double value() const;
  std::size_t count() const { return n_; }
  void clear() {
    size_ = 0;
    special_ = 0;
    infinities_ = 0;
    has_special_ = false;
    n_ = 0;
  }

 private:
  // Partials never overlap, so the double range holds at most about forty.
  double partials_[64];
  std::size_t size_ = 0;
  double special_ = 0;     // plain sum of the infinities and NaNs seen
  double infinities_ = 0;  // plain sum of the infinities alone: NaN when both signs were seen
  bool has_special_ = false;
  std::size_t n_ = 0;
};

double exact_sum(std::span<const double> values);

// A double-double running sum that knows when its rounded value is certainly
// the exactly rounded sum; when it cannot be sure, the caller sums again with
// ExactSum. Cheap enough for inner loops.
class RunningSum {
 public:
  // Forced inline, as hypot_of: a call per item costs more than the sum.
  [[gnu::always_inline]] void add(double x) {
    const double t = s_ + x;
    const double bp = t - s_;
    c_ += (s_ - (t - bp)) + (x - bp);  // two-sum: the error of s + x, exactly
    s_ = t;
    magnitude_ += x < 0 ? -x : x;
    ++n_;
  }
  std::size_t count() const { return n_; }
  // The exactly rounded sum, or nullopt when the running sum is too near a
  // rounding boundary (or left the finite range) to be sure. Inline too: an
  // episode asks five times, and most episodes are a few frames long.
  [[gnu::always_inline]] std::optional<double> certain() const {
    if (!(std::isfinite(s_) && std::isfinite(c_) && std::isfinite(magnitude_))) return std::nullopt;
    const double hi = s_ + c_;
    const double bp = hi - s_;
    const double r = (s_ - (hi - bp)) + (c_ - bp);  // hi + r == s + c exactly
    // c carries at most n rounding errors of size 2^-53 * 2^-53 * magnitude.
    const double doubt = static_cast<double>(n_ + 2) * 0x1p-104 * magnitude_ + 0x1p-1060;
    if (hi == 0.0) return magnitude_ == 0.0 ? std::optional<double>(0.0) : std::nullopt;
    const double a = hi < 0 ? -hi : hi;
    // The next double toward zero of a positive one is the one whose bits
    // are one less (std::nextafter, without the library call).
    const double half_gap = (a - std::bit_cast<double>(std::bit_cast<std::uint64_t>(a) - 1)) * 0.5;
    if ((r < 0 ? -r : r) + doubt < half_gap) return hi;
    return std::nullopt;
  }

 private:
  double s_ = 0.0, c_ = 0.0, magnitude_ = 0.0;
  std::size_t n_ = 0;
};

// The exactly rounded sum of get(item) over the items that keep(item) accepts,
// and how many they were.
template <typename Range, typename Get, typename Keep>
double exact_sum_of(const Range& items, Get get, Keep keep, std::size_t& count) {
  RunningSum running;
  for (const auto& item : items)
    if (keep(item)) running.add(get(item));
  count = running.count();
  if (auto v = running.certain()) return *v;
  ExactSum exact;
  for (const auto& item : items)
    if (keep(item)) exact.add(get(item));
  return exact.value();
}

double exact_mean(std::span<const double> values, double empty = 0.0);

// std::hypot's own steps (the C library's correction of sqrt(x² + y²) for
// arguments of ordinary size) inline: a frame's features take six lengths,
// and the library call cost a tenth of building them. Sizes the library
// scales first, zeros, infinities and NaN go to std::hypot itself. Forced
// inline: an out-of-line copy in a shared library is called through its PLT.
[[gnu::always_inline]] inline double hypot_of(double x, double y) {
  double ax = std::fabs(x), ay = std::fabs(y);
  if (ay > ax) std::swap(ax, ay);
  if (!(ax <= 0x1p511 && ay >= 0x1p-459)) return std::hypot(x, y);
  if (ax * 0x1p-54 >= ay) return ax + ay;
  const double h = std::sqrt(ax * ax + ay * ay);
  double t1, t2;
  if (ay + ay >= h) {
    const double delta = h - ay;
    t1 = (delta + delta - ax) * ax;
    t2 = (delta - ((ax - ay) + (ax - ay))) * delta;
  } else {
    const double delta = h - ax;
    t1 = (delta + delta) * (ax - (ay + ay));
    t2 = (4.0 * delta - ay) * ay + delta * delta;
  }
  return h - (t1 + t2) / (h + h);
}

// hypot_of of two pairs at once, (x0, y0) and (x1, y1), each lane taking the
// same steps as hypot_of; either pair outside the ordinary sizes sends both
// to hypot_of.
[[gnu::always_inline]] inline void hypot_pair_of(double x0, double y0, double x1, double y1, double& h0, double& h1) {
#if defined(__SSE2__)
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d fx = _mm_andnot_pd(sign, _mm_set_pd(x1, x0)), fy = _mm_andnot_pd(sign, _mm_set_pd(y1, y0));
  const __m128d ax = _mm_max_pd(fx, fy), ay = _mm_min_pd(fy, fx);
  const __m128d ordinary =
      _mm_and_pd(_mm_and_pd(_mm_cmple_pd(ax, _mm_set1_pd(0x1p511)), _mm_cmpge_pd(ay, _mm_set1_pd(0x1p-459))),
                 _mm_cmplt_pd(_mm_mul_pd(ax, _mm_set1_pd(0x1p-54)), ay));
  if (_mm_movemask_pd(ordinary) == 3) [[likely]] {
    const __m128d h = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(ax, ax), _mm_mul_pd(ay, ay)));
    const __m128d ay2 = _mm_add_pd(ay, ay);
    const __m128d near = _mm_cmpge_pd(ay2, h);
    auto pick = [near](__m128d a, __m128d b) { return _mm_or_pd(_mm_and_pd(near, a), _mm_andnot_pd(near, b)); };
    const __m128d delta = _mm_sub_pd(h, pick(ay, ax));
    const __m128d delta2 = _mm_add_pd(delta, delta);
    const __m128d gap = _mm_sub_pd(ax, ay);
    const __m128d t1 = pick(_mm_mul_pd(_mm_sub_pd(delta2, ax), ax), _mm_mul_pd(delta2, _mm_sub_pd(ax, ay2)));
    const __m128d t2 =
        pick(_mm_mul_pd(_mm_sub_pd(delta, _mm_add_pd(gap, gap)), delta),
             _mm_add_pd(_mm_mul_pd(_mm_sub_pd(_mm_mul_pd(_mm_set1_pd(4.0), delta), ay), ay), _mm_mul_pd(delta, delta)));
    const __m128d r = _mm_sub_pd(h, _mm_div_pd(_mm_add_pd(t1, t2), _mm_add_pd(h, h)));
    h0 = _mm_cvtsd_f64(r);
    h1 = _mm_cvtsd_f64(_mm_unpackhi_pd(r, r));
    return;
  }
#endif
  h0 = hypot_of(x0, y0);
  h1 = hypot_of(x1, y1);
}

// Python's round(x, n): the exact binary value, ties to even.
double round_to(double x, int ndigits = 3);

}  // namespace zorvela::ethology
