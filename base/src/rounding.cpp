#include "base/rounding.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zorvela {

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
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
