#include "base/rounding.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zorvela {

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits >= 0 && ndigits <= 22) {
    // Fast path, taken when the scaled value is clearly away from a tie: the
    // product's error is below half an ulp, so the nearest integer of the exact
    // product is the nearest integer of the rounded one, and dividing two exact
    // doubles rounds correctly, giving the same double as the decimal route.
    const double scale = kPow10[ndigits];
    const double y = x * scale;
    const double ay = std::fabs(y);
    if (ay < 0x1p52) {
      const double frac = ay - floor_below_2p52(ay);  // exact below 2^52
      if (std::fabs(frac - 0.5) > ay * 0x1p-51 + 0x1p-1000) {
        const double r = nearest_whole_below_2p52(y) / scale;
        return r == 0.0 ? std::copysign(0.0, x) : r;
      }
    }
  }
  if (ndigits >= 0) {
    if (ndigits > 330) return x;
    // glibc prints the exact binary value, rounding ties to even: the same
    // correctly rounded decimal that CPython's round() computes.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    double r = std::strtod(buf, nullptr);
    if (r == 0.0) return std::copysign(0.0, x);
    return r;
  }
  double pow10 = std::pow(10.0, -ndigits);
  double y = x / pow10;
  double z = std::nearbyint(y);  // default rounding mode: ties to even
  if (std::fabs(y - std::trunc(y)) == 0.5) z = 2.0 * std::nearbyint(y / 2.0);
  double r = z * pow10;
  if (r == 0.0) return std::copysign(0.0, x);
  return r;
}

std::int64_t round_half_even_int(double x) { return static_cast<std::int64_t>(std::nearbyint(x)); }

}  // namespace zorvela
