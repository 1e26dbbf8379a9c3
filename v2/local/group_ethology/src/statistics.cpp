/*
 * Compares two samples by a rank test with a normal approximation and by a standardised mean
 * difference, and corrects lists of p-values through the shared stats code. Nothing is kept
 * between calls. Both comparisons answer an empty sample with neutral values before dividing by
 * its size.
 */
#include <algorithm>
#include <cmath>

#include "common/stats.h"
#include "detail.h"
#include "group_ethology/group_ethology.h"

namespace zorvela::group_ethology {

namespace detail {

// An empty span gives 0/0, a NaN, so both callers here rule that out first.
double plain_mean(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double population_std(std::span<const double> v) {
  if (v.size() <= 1) return 0.0;
  const double m = plain_mean(v);
  double s = 0.0;
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / static_cast<double>(v.size()));
}

}  // namespace detail

using detail::plain_mean;
using detail::population_std;

double norm_cdf(double z) { return stats::normal_cdf(z); }

MannWhitney mann_whitney_u(std::span<const double> x, std::span<const double> y) {
  const std::size_t n1 = x.size(), n2 = y.size();
  if (n1 == 0 || n2 == 0) return {0.0, 1.0, 0.5};
  struct Tagged {
    double value;
    int tag;
  };
  std::vector<Tagged> combined;
  combined.reserve(n1 + n2);
  for (double v : x) combined.push_back({v, 0});
  for (double v : y) combined.push_back({v, 1});
  // Values alone decide the order; a NaN (equal to nothing) goes last.
  std::stable_sort(combined.begin(), combined.end(), [](const Tagged& a, const Tagged& b) {
    if (std::isnan(a.value)) return false;
    if (std::isnan(b.value)) return true;
    return a.value < b.value;
  });
  double rank_sum_x = 0.0;
  for (std::size_t i = 0; i < combined.size();) {
    std::size_t j = i;
    while (j < combined.size() && combined[j].value == combined[i].value) ++j;
    if (j == i) j = i + 1;  // a NaN ties with nothing, itself included
    // Tied values share the mean of their 1-based ranks: i = 1 and j = 4 cover ranks 2, 3 and 4,
    // so avg is 3.
    const double avg = static_cast<double>(i + 1 + j) / 2.0;
    for (std::size_t k = i; k < j; ++k)
      if (combined[k].tag == 0) rank_sum_x += avg;
    i = j;
  }
  const double nn = static_cast<double>(n1 * n2);
  const double u1 = rank_sum_x - static_cast<double>(n1 * (n1 + 1)) / 2.0;
  const double u2 = nn - u1;
  const double u = std::min(u1, u2);
  const double mean_u = nn / 2.0;
  const double std_u = std::sqrt(static_cast<double>(n1 * n2 * (n1 + n2 + 1)) / 12.0);
  const double z = (u - mean_u) / std_u;
  // 1 - cdf rounds to 0 for a large |z|, so p is held at 1e-12 or above.
  const double p = std::max(1e-12, std::min(1.0, 2.0 * (1.0 - norm_cdf(std::fabs(z)))));
  // The effect uses u1, not u, so it keeps the direction: 0 when every x lies below every y, 1
  // when above.
  return {u, p, u1 / nn};
}

double cohens_d(std::span<const double> x, std::span<const double> y) {
  if (x.empty() || y.empty()) return 0.0;
  const double sx = population_std(x), sy = population_std(y);
  const double pooled = std::sqrt((sx * sx + sy * sy) / 2.0);
  // Two constant samples leave no spread to divide by; the negated test catches NaN as well.
  if (!(pooled > 0)) return 0.0;
  return (plain_mean(x) - plain_mean(y)) / pooled;
}

std::vector<double> fdr_correct(std::span<const double> pvalues) { return stats::benjamini_hochberg(pvalues); }

}  // namespace zorvela::group_ethology
