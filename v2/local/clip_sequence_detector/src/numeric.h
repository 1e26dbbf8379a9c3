#pragma once
// NumPy's float32 statistics as this module's numbers depend on them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "base/rounding.h"
#include "common/stats.h"

namespace zorvela::clip_sequence_detector::detail {

// numpy.median of float32 values (stats::median_inplace). Reorders values.
inline float median_f32(std::vector<float>& values) { return stats::median_inplace(values); }

// numpy.percentile(float32 values, q) with the linear method: the float32
// difference of the two neighbours, interpolated in float64 from the nearer
// end. Reorders values. NaN for none.
inline double percentile_f32(std::vector<float>& values, double q) {
  const std::size_t n = values.size();
  if (n == 0) return std::nan("");
  const double virtual_index = static_cast<double>(n - 1) * (q / 100.0);
  std::size_t previous;
  std::size_t next;
  if (virtual_index >= static_cast<double>(n - 1)) {
    previous = next = n - 1;
  } else {
    previous = static_cast<std::size_t>(std::floor(virtual_index));
    next = previous + 1;
  }
  const double gamma = virtual_index - static_cast<double>(previous);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(previous), values.end());
  const float a = values[previous];
  float b = a;
  if (next != previous) b = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(next), values.end());
  const double diff = static_cast<double>(b - a);
  if (gamma >= 0.5) return static_cast<double>(b) - diff * (1.0 - gamma);
  return static_cast<double>(a) + diff * gamma;
}

// Python's round() to an integer: halves go to the even neighbour.
inline long long round_even(double x) { return static_cast<long long>(round_half_even_int(x)); }

inline double elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * 1000.0;
}

}  // namespace zorvela::clip_sequence_detector::detail
