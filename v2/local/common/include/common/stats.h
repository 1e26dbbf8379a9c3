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

// numpy.mean / numpy.median of float64 values (NaN for empty input).
double mean(std::span<const double> values);
double median(std::span<const double> values);
// numpy.median of a float32 array: the two middles are averaged in float32.
float median(std::span<const float> values);

}  // namespace zorvela::stats
