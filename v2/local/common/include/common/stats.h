#pragma once
// NumPy-style statistics where our numbers must agree with NumPy's.
#include <span>
#include <vector>

namespace zorvela::stats {

// numpy.percentile(values, q) with the default linear method; q in [0, 100].
// values need not be sorted. Empty input gives NaN.
double percentile_linear(std::span<const double> values, double q);
// Same on already sorted values.
double percentile_linear_sorted(std::span<const double> sorted, double q);
// NumPy's lerp between neighbouring order statistics a <= b at the fraction
// t of the way: a + (b - a) * t below the half, b - (b - a) * (1 - t) from it
// on (for accuracy), a when they are equal.
double lerp_numpy(double a, double b, double t);

// Linear interpolation between the closest ranks written as
// v[i] + (h - i) * (v[i + 1] - v[i]) with h = (n - 1) * q / 100 and i its
// whole part, v[n - 1] once i reaches n - 1, on already sorted values; q in
// [0, 100]. Reads v[i] and v[i + 1] only. NaN for empty input. It can differ
// from percentile_linear in the last bit: NumPy turns the lerp around at
// h - i >= 0.5 and divides q first.
double percentile_closest_ranks_sorted(std::span<const double> sorted, double q);

// Puts the value of each rank in `ranks` in its sorted place in `values`,
// as a full sort would, by selection (ranks past the end are ignored); the
// *_sorted functions that read only those ranks then answer as on the
// sorted list.
void place_ranks(std::vector<double>& values, std::vector<std::size_t> ranks);

// The percentile of the finite values (the others are dropped) with q
// clamped to [0, 100]: at h = (n - 1) * q / 100 the ranks lo = floor(h) and
// hi = ceil(h) weighted as v[lo] * (1 - w) + v[hi] * w, w = h - lo; one
// value gives itself and none gives `fallback`. The two ranks are selected,
// not the whole list sorted.
double percentile_weighted_ranks(std::span<const double> values, double q, double fallback);
// The same on a scratch list it consumes (reordered, non-finite values removed).
double percentile_weighted_ranks_inplace(std::vector<double>& values, double q, double fallback);
// Several of them on one list it consumes, each q with its own fallback
// (one per q, else std::invalid_argument); the ranks they read are selected
// once.
std::vector<double> percentiles_weighted_ranks_inplace(std::vector<double>& values, std::span<const double> qs,
                                                       std::span<const double> fallbacks);

// numpy.mean / numpy.median of float64 values (NaN for empty input). As
// NumPy's, the median is NaN when any value is NaN; an even count gives
// (a + b) / 2 of the two middle values. The middles are selected, not sorted.
double mean(std::span<const double> values);
double median(std::span<const double> values);
// numpy.median of a float32 array: the two middles are averaged in float32
// (NaN as for float64).
float median(std::span<const float> values);
// The same two reordering `values` instead of copying them.
double median_inplace(std::span<double> values);
float median_inplace(std::span<float> values);
// The median of already sorted values; reads the one or two middle values only.
double median_sorted(std::span<const double> sorted);

// scipy.stats.rankdata(values) with the default "average" method: tied values
// share the mean of the 1-based ranks they span.
std::vector<double> average_ranks(std::span<const double> values);

// The standard normal distribution function, 0.5 erfc(-z / sqrt(2)).
double normal_cdf(double z);

// Benjamini-Hochberg q-values in input order: each p-value times the count,
// divided by its 1-based place among the p-values stably sorted ascending,
// then a running minimum from the largest down that starts at 1.0, so no
// q-value exceeds 1 or is NaN. The group comparison and the analysers share
// it.
std::vector<double> benjamini_hochberg(std::span<const double> p_values);

// numpy.corrcoef(x, y)[0, 1] (Pearson over centred values, clipped to
// [-1, 1]). NaN when either series is constant. Needs equal lengths >= 2.
double corrcoef(std::span<const double> x, std::span<const double> y);
// scipy.stats.pearsonr(x, y).statistic: the centred series each scaled to
// unit length, their dot product clipped to [-1, 1]; NaN for a constant series.
double pearson_r(std::span<const double> x, std::span<const double> y);
// scipy.stats.spearmanr(x, y).statistic: corrcoef of the average ranks; NaN
// for a constant series.
double spearman_r(std::span<const double> x, std::span<const double> y);

// Two-sided p-value of scipy.stats.wilcoxon(x, y, zero_method="zsplit") on
// the differences d = x - y, as SciPy 1.10 (Debian 12) computes it by default:
//  - n <= 50 and no zero difference: the exact null distribution of the
//    positive rank sum (that sum truncated to an integer, as SciPy does when
//    ties leave a half), p = 2 min(P(R <= r), P(R >= r)), 1.0 at the centre;
//  - otherwise the normal approximation without continuity correction: zero
//    differences are ranked with the others and half their rank sum goes to
//    each side, T = min(R+, R-), z = (T - n(n+1)/4) / se with the tie
//    correction se^2 = (n(n+1)(2n+1) - sum t(t^2-1)/2) / 24 over tied ranks,
//    p = 2 sf(|z|) of the standard normal.
// Throws std::invalid_argument for an empty series (SciPy answers NaN) or
// a non-finite difference.
double wilcoxon_zsplit_p(std::span<const double> d);

}  // namespace zorvela::stats
