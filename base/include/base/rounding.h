#pragma once
#include <cmath>
#include <cstdint>

namespace zorvela {

// Python's round(x, ndigits): the exact binary value rounded half to even
// (round(2.675, 2) == 2.67, round(0.125, 2) == 0.12). ndigits may be negative.
double round_half_even(double x, int ndigits);

// std::nearbyint(y) in the default rounding mode (nearest, ties to even) for
// |y| < 2^52, sign of zero kept, without the library's call, which saves and
// restores the floating-point environment each time: adding 2^52 leaves no
// bits below the units, and taking it away again is exact. Millions of
// values a clip are rounded this way for their text.
inline double nearest_whole_below_2p52(double y) { return std::copysign((std::fabs(y) + 0x1p52) - 0x1p52, y); }

// std::floor(y) for 0 <= y < 2^52, by the same means.
inline double floor_below_2p52(double y) {
  const double t = nearest_whole_below_2p52(y);
  return t > y ? t - 1.0 : t;
}

// Python's round(x) to an integer, half to even (round(2.5) == 2).
std::int64_t round_half_even_int(double x);

// Python's max(0.0, min(1.0, v)): NaN gives 1.0 and -0.0 gives 0.0, as the
// scores written by the modules' first versions did.
constexpr double clamp01(double v) noexcept {
  const double upper = v < 1.0 ? v : 1.0;
  return upper > 0.0 ? upper : 0.0;
}

}  // namespace zorvela
