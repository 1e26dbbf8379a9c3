#pragma once
// std::exp over float32 arrays, value for value the same as the C library's
// expf, several values at a time where the processor allows.
#include <cstddef>

namespace zorvela {

// out[i] = std::exp(in[i]); in and out may be the same array.
void exp32(const float* in, float* out, std::size_t n);

}  // namespace zorvela
