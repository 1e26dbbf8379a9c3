#pragma once
#include <cstdint>

namespace zorvela {

// Python's round(x, ndigits): the exact binary value rounded half to even
// (round(2.675, 2) == 2.67, round(0.125, 2) == 0.12). ndigits may be negative.
double round_half_even(double x, int ndigits);

// Python's round(x) to an integer, half to even (round(2.5) == 2).
std::int64_t round_half_even_int(double x);

}  // namespace zorvela
