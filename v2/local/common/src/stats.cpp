#include "common/stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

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
  // NumPy sums float64 pairwise in blocks of 8; for the sizes we see a plain
  // sum of blocks matches it to the last bit only approximately, so use the
  // same pairwise scheme.
  struct Pairwise {
    static double sum(const double* a, std::size_t n) {
      if (n < 8) {
        double r = 0.0;
        for (std::size_t i = 0; i < n; ++i) r += a[i];
        return r;
      }
      if (n <= 128) {
        double r[8];
        for (int k = 0; k < 8; ++k) r[k] = a[k];
        std::size_t i = 8;
        for (; i + 8 <= n; i += 8)
          for (int k = 0; k < 8; ++k) r[k] += a[i + static_cast<std::size_t>(k)];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
      }
      std::size_t n2 = n / 2;
      n2 -= n2 % 8;
      return sum(a, n2) + sum(a + n2, n - n2);
    }
  };
  return Pairwise::sum(values.data(), values.size()) / static_cast<double>(values.size());
}

double median(std::span<const double> values) {
  if (values.empty()) return std::nan("");
  std::vector<double> s(values.begin(), values.end());
  std::sort(s.begin(), s.end());
  std::size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return (s[n / 2 - 1] + s[n / 2]) / 2.0;
}

}  // namespace zorvela::stats
