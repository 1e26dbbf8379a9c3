#include "common/stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/numpy_sum.h"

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
  double frac = index - lo;
  double a = s[i], b = s[i + 1];
  double diff = b - a;
  double r = frac >= 0.5 ? b - diff * (1.0 - frac) : a + diff * frac;
  if (a == b) r = a;
  return r;
}

double percentile_linear(std::span<const double> values, double q) {
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  return percentile_linear_sorted(sorted, q);
}

double mean(std::span<const double> values) {
  if (values.empty()) return std::nan("");
  // NumPy's pairwise order, so the last bit agrees.
  return numpy_mean(values.data(), values.size());
}

double median(std::span<const double> values) {
  if (values.empty()) return std::nan("");
  std::vector<double> s(values.begin(), values.end());
  std::sort(s.begin(), s.end());
  std::size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return (s[n / 2 - 1] + s[n / 2]) / 2.0;
}

float median(std::span<const float> values) {
  if (values.empty()) return std::nanf("");
  std::vector<float> s(values.begin(), values.end());
  std::sort(s.begin(), s.end());
  std::size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return (s[n / 2 - 1] + s[n / 2]) / 2.0f;
}

}  // namespace zorvela::stats
