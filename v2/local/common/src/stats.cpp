#include "common/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "common/numpy_sum.h"

#include <boost/math/special_functions/erf.hpp>
#include <stdexcept>

namespace zorvela::stats {

double percentile_linear_sorted(std::span<const double> s, double q) {
  if (s.empty()) return std::nan("");
  if (s.size() == 1) return s[0];
  // NumPy: virtual index (n - 1) * q / 100, then a + (b - a) * frac, computed
  // as numpy's _lerp does (it switches form at frac >= 0.5 for accuracy).
  double index = (static_cast<double>(s.size()) - 1.0) * (q / 100.0);
  double lo = std::floor(index);
  std::size_t i = static_cast<std::size_t>(lo);
  if (i >= s.size() - 1) return s[s.size() - 1];
  return lerp_numpy(s[i], s[i + 1], index - lo);
}

double lerp_numpy(double a, double b, double t) {
  const double diff = b - a;
  const double r = t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
  return a == b ? a : r;
}

double percentile_linear(std::span<const double> values, double q) {
  std::vector<double> v(values.begin(), values.end());
  const bool ordered = std::none_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
  if (!ordered || v.size() < 2 || !(q >= 0.0 && q <= 100.0)) {
    std::sort(v.begin(), v.end());
    return percentile_linear_sorted(v, q);
  }
  // Only the two neighbours of the virtual index are read: put just those in
  // their sorted places instead of sorting everything.
  const double index = (static_cast<double>(v.size()) - 1.0) * (q / 100.0);
  const std::size_t i = std::min(static_cast<std::size_t>(std::floor(index)), v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  if (i + 1 < v.size())
    std::iter_swap(v.begin() + static_cast<std::ptrdiff_t>(i + 1),
                   std::min_element(v.begin() + static_cast<std::ptrdiff_t>(i + 1), v.end()));
  return percentile_linear_sorted(v, q);
}

double mean(std::span<const double> values) {
  if (values.empty()) return std::nan("");
  // NumPy's pairwise order, so the last bit agrees.
  return numpy_mean(values.data(), values.size());
}

double median_sorted(std::span<const double> s) {
  const std::size_t n = s.size();
  if (n == 0) return std::nan("");
  return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2.0;
}

namespace {

// NumPy's median: NaN for no value or any NaN; the middles selected.
template <class T>
T median_of(std::span<T> s) {
  if (s.empty() || std::any_of(s.begin(), s.end(), [](T v) { return std::isnan(v); }))
    return std::numeric_limits<T>::quiet_NaN();
  const std::size_t n = s.size(), upper = n / 2;
  std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(upper), s.end());
  if (n % 2) return s[upper];
  // The lower middle is the largest value below the upper one.
  const T lower = *std::max_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(upper));
  return (lower + s[upper]) / T(2);
}

}  // namespace

double median_inplace(std::span<double> values) { return median_of(values); }
float median_inplace(std::span<float> values) { return median_of(values); }

double median(std::span<const double> values) {
  std::vector<double> s(values.begin(), values.end());
  return median_of(std::span<double>(s));
}

float median(std::span<const float> values) {
  std::vector<float> s(values.begin(), values.end());
  return median_of(std::span<float>(s));
}

double percentile_closest_ranks_sorted(std::span<const double> v, double q) {
  const std::size_t n = v.size();
  if (n == 0) return std::nan("");
  const double h = static_cast<double>(n - 1) * q / 100.0;
  const auto i = static_cast<std::size_t>(h);
  if (i >= n - 1) return v[n - 1];
  return v[i] + (h - static_cast<double>(i)) * (v[i + 1] - v[i]);
}

namespace {

// Places the sorted, distinct ranks [first, last), all inside [lo, hi), where
// every value before lo and from hi on is already in its sorted place: one
// rank splits the range and each side is placed on its own, so a value is
// partitioned about as many times as the ranks are halved. A rank at an end
// of its range is its least or greatest value.
void place_ranks_in(std::vector<double>::iterator v, std::size_t lo, std::size_t hi, const std::size_t* first,
                    const std::size_t* last) {
  auto at = [v](std::size_t i) { return v + static_cast<std::ptrdiff_t>(i); };
  while (first != last) {
    if (last - first == 1) {
      const std::size_t r = *first;
      if (r == lo) std::iter_swap(at(lo), std::min_element(at(lo), at(hi)));
      else if (r == hi - 1) std::iter_swap(at(r), std::max_element(at(lo), at(hi)));
      else std::nth_element(at(lo), at(r), at(hi));
      return;
    }
    // The rank nearest the middle of the range: both sides shrink most, and
    // of two neighbouring ranks the one left over ends the shorter side.
    const std::size_t centre = lo + (hi - lo) / 2;
    const std::size_t* mid = std::lower_bound(first, last, centre);
    if (mid == last || (mid != first && centre - *(mid - 1) < *mid - centre)) --mid;
    std::nth_element(at(lo), at(*mid), at(hi));
    place_ranks_in(v, lo, *mid, first, mid);
    lo = *mid + 1;
    first = mid + 1;
  }
}

// A long list is first put in order by the leading 16 bits of each value's
// order key (sign, exponent, four bits of mantissa) with a counting pass and
// a scatter, and only the buckets that hold ranks are selected in: the
// selection's comparisons cost more than the two passes. Without zeros and
// NaN, equal values have the same bits, so the values placed are exactly a
// full sort's; a list with either, or whose ranks share one bucket holding
// most of it, is left to selection alone (false).
bool place_ranks_by_buckets(std::vector<double>& v, const std::vector<std::size_t>& ranks) {
  constexpr std::size_t kBuckets = std::size_t{1} << 16;
  const std::size_t n = v.size();
  if (n >= std::numeric_limits<std::uint32_t>::max()) return false;
  // Unsigned keys in the order of the values they come from.
  auto bucket = [](double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t key = (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
    return static_cast<std::size_t>(key >> 48);
  };
  std::vector<std::uint32_t> start(kBuckets + 1, 0);
  bool plain = true;
  for (const double x : v) {
    plain &= x == x && x != 0.0;
    ++start[bucket(x) + 1];
  }
  if (!plain) return false;
  for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
  // The bucket of each rank, and how much of the list those buckets hold.
  std::vector<std::size_t> of_rank(ranks.size());
  for (std::size_t i = 0; i < ranks.size(); ++i)
    of_rank[i] = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), ranks[i]) - start.begin()) - 1;
  for (std::size_t i = 0; i < ranks.size(); ++i)
    if (start[of_rank[i] + 1] - start[of_rank[i]] > n / 2) return false;
  std::vector<double> ordered(n);
  std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
  for (const double x : v) ordered[next[bucket(x)]++] = x;
  std::copy(ordered.begin(), ordered.end(), v.begin());
  for (std::size_t i = 0; i < ranks.size();) {
    std::size_t j = i + 1;
    while (j < ranks.size() && of_rank[j] == of_rank[i]) ++j;
    place_ranks_in(v.begin(), start[of_rank[i]], start[of_rank[i] + 1], ranks.data() + i, ranks.data() + j);
    i = j;
  }
  return true;
}

}  // namespace

void place_ranks(std::vector<double>& v, std::vector<std::size_t> ranks) {
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  while (!ranks.empty() && ranks.back() >= v.size()) ranks.pop_back();
  if (ranks.empty()) return;
  // Below a few thousand values selection alone is as quick.
  if (v.size() >= 4096 && place_ranks_by_buckets(v, ranks)) return;
  place_ranks_in(v.begin(), 0, v.size(), ranks.data(), ranks.data() + ranks.size());
}

std::vector<double> percentiles_weighted_ranks_inplace(std::vector<double>& v, std::span<const double> qs,
                                                       std::span<const double> fallbacks) {
  if (qs.size() != fallbacks.size()) throw std::invalid_argument("one fallback per percentile");
  v.erase(std::remove_if(v.begin(), v.end(), [](double d) { return !std::isfinite(d); }), v.end());
  const std::size_t n = v.size();
  auto position = [n](double q) { return static_cast<double>(n - 1) * std::max(0.0, std::min(100.0, q)) / 100.0; };
  std::vector<std::size_t> wanted;
  if (n >= 2)
    for (double q : qs) {
      const double pos = position(q);
      wanted.push_back(static_cast<std::size_t>(std::floor(pos)));
      wanted.push_back(static_cast<std::size_t>(std::ceil(pos)));
    }
  place_ranks(v, std::move(wanted));
  std::vector<double> out;
  out.reserve(qs.size());
  for (std::size_t i = 0; i < qs.size(); ++i) {
    if (n == 0) {
      out.push_back(fallbacks[i]);
      continue;
    }
    if (n == 1) {
      out.push_back(v[0]);
      continue;
    }
    const double pos = position(qs[i]);
    const double lower = std::floor(pos), upper = std::ceil(pos);
    const auto lo = static_cast<std::size_t>(lower), hi = static_cast<std::size_t>(upper);
    if (lo == hi) {
      out.push_back(v[lo]);
      continue;
    }
    const double w = pos - lower;
    out.push_back(v[lo] * (1.0 - w) + v[hi] * w);
  }
  return out;
}

double percentile_weighted_ranks_inplace(std::vector<double>& values, double q, double fallback) {
  return percentiles_weighted_ranks_inplace(values, std::span<const double>(&q, 1),
                                            std::span<const double>(&fallback, 1))[0];
}

double percentile_weighted_ranks(std::span<const double> values, double q, double fallback) {
  std::vector<double> scratch(values.begin(), values.end());
  return percentile_weighted_ranks_inplace(scratch, q, fallback);
}

std::vector<double> average_ranks(std::span<const double> values) {
  const std::size_t n = values.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<double> ranks(n);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && values[order[j]] == values[order[i]]) ++j;
    const double rank = 0.5 * (static_cast<double>(i + 1) + static_cast<double>(j));
    for (std::size_t k = i; k < j; ++k) ranks[order[k]] = rank;
    i = j;
  }
  return ranks;
}

namespace {

bool constant(std::span<const double> v) {
  for (double x : v)
    if (!(x == v[0])) return false;
  return true;
}

std::vector<double> centred(std::span<const double> v) {
  const double m = numpy_mean(v.data(), v.size());
  std::vector<double> out(v.begin(), v.end());
  for (double& x : out) x -= m;
  return out;
}

double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// scipy.special.ndtr (the standard normal distribution function), in the
// form of its Cephes source: erf near the centre, erfc in the tails.
double ndtr(double a) {
  const double x = a * 0.70710678118654752440;
  const double z = std::fabs(x);
  if (z < 0.70710678118654752440) return 0.5 + 0.5 * boost::math::erf(x);
  double y = 0.5 * boost::math::erfc(z);
  return x > 0 ? 1.0 - y : y;
}

}  // namespace

double corrcoef(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size() || x.size() < 2) throw std::invalid_argument("corrcoef needs two series of one length >= 2");
  if (constant(x) || constant(y)) return std::nan("");
  const auto cx = centred(x), cy = centred(y);
  const double fact = static_cast<double>(x.size() - 1);
  const double sxx = dot(cx, cx) / fact, syy = dot(cy, cy) / fact, sxy = dot(cx, cy) / fact;
  const double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
  return std::clamp(r, -1.0, 1.0);
}

double pearson_r(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size() || x.size() < 2)
    throw std::invalid_argument("pearson_r needs two series of one length >= 2");
  if (constant(x) || constant(y)) return std::nan("");
  auto cx = centred(x), cy = centred(y);
  const double nx = std::sqrt(dot(cx, cx)), ny = std::sqrt(dot(cy, cy));
  for (double& v : cx) v /= nx;
  for (double& v : cy) v /= ny;
  return std::clamp(dot(cx, cy), -1.0, 1.0);
}

double spearman_r(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size() || x.size() < 2)
    throw std::invalid_argument("spearman_r needs two series of one length >= 2");
  if (constant(x) || constant(y)) return std::nan("");
  const auto rx = average_ranks(x), ry = average_ranks(y);
  return corrcoef(rx, ry);
}

double wilcoxon_zsplit_p(std::span<const double> d) {
  const std::size_t n = d.size();
  if (n == 0) throw std::invalid_argument("wilcoxon needs at least one difference");
  std::vector<double> magnitude(n);
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(d[i])) throw std::invalid_argument("wilcoxon needs finite differences");
    magnitude[i] = std::fabs(d[i]);
    if (d[i] == 0) ++zeros;
  }
  const std::vector<double> r = average_ranks(magnitude);
  std::vector<double> plus(n), minus(n), zero(n);
  for (std::size_t i = 0; i < n; ++i) {
    plus[i] = d[i] > 0 ? r[i] : 0.0;
    minus[i] = d[i] < 0 ? r[i] : 0.0;
    zero[i] = d[i] == 0 ? r[i] : 0.0;
  }
  double r_plus = pairwise_sum(plus.data(), n), r_minus = pairwise_sum(minus.data(), n);
  const double r_zero = pairwise_sum(zero.data(), n);
  r_plus += r_zero / 2.0;
  r_minus += r_zero / 2.0;
  const double count = static_cast<double>(n);
  if (n <= 50 && zeros == 0) {
    // Distribution of the positive rank sum, 0 .. n(n+1)/2.
    std::vector<double> c{1.0};
    for (std::size_t k = 1; k <= n; ++k) {
      std::vector<double> next(k * (k + 1) / 2 + 1, 0.0);
      const std::size_t m = c.size();
      for (std::size_t i = 0; i < m; ++i) next[i] = c[i] * 0.5;
      for (std::size_t i = 0; i < m; ++i) next[next.size() - m + i] += c[i] * 0.5;
      c = std::move(next);
    }
    const auto rank_sum = static_cast<std::size_t>(r_plus);
    if (rank_sum == (c.size() - 1) / 2) return 1.0;
    const double p_less = pairwise_sum(c.data(), rank_sum + 1);
    const double p_greater = pairwise_sum(c.data() + rank_sum, c.size() - rank_sum);
    return std::clamp(2.0 * std::min(p_greater, p_less), 0.0, 1.0);
  }
  const double t = std::min(r_plus, r_minus);
  const double mn = count * (count + 1.0) * 0.25;
  double se = count * (count + 1.0) * (2.0 * count + 1.0);
  std::vector<double> sorted = r;
  std::sort(sorted.begin(), sorted.end());
  double correction = 0.0;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && sorted[j] == sorted[i]) ++j;
    const double t_count = static_cast<double>(j - i);
    if (j - i > 1) correction += t_count * (t_count * t_count - 1.0);
    i = j;
  }
  se -= 0.5 * correction;
  se = std::sqrt(se / 24.0);
  const double z = (t - mn) / se;
  return 2.0 * ndtr(-std::fabs(z));
}

double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

std::vector<double> benjamini_hochberg(std::span<const double> p_values) {
  const std::size_t n = p_values.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p_values[a] < p_values[b]; });
  std::vector<double> q(n, 0.0);
  for (std::size_t rank = 1; rank <= n; ++rank) {
    const std::size_t idx = order[rank - 1];
    q[idx] = p_values[idx] * static_cast<double>(n) / static_cast<double>(rank);
  }
  // A q-value that is not smaller (NaN among them) leaves the minimum alone.
  double min_q = 1.0;
  for (std::size_t k = n; k-- > 0;) {
    const std::size_t idx = order[k];
    if (q[idx] < min_q) min_q = q[idx];
    q[idx] = min_q;
  }
  return q;
}

}  // namespace zorvela::stats
