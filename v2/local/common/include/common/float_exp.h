#pragma once
// e^x of float32 values, the very floats std::exp(float) gives on this
// machine, eight at a time where the C library's own routine can be followed
// step for step in vectors (its double-precision table and fused polynomial).
#include <cstddef>

namespace zorvela::numeric {

// out[i] = std::exp(in[i]) for i < n; out may be in. Values of magnitude
// 80 or more, infinities and NaN go through std::exp one by one.
void exp_floats(const float* in, float* out, std::size_t n);

// out[i] = 1 / (1 + e^-v) in float32, v being in[i] clipped to [-30, 30]
// and NaN taken as -30 (so every result is finite); out may be in.
void logistic_floats(const float* in, float* out, std::size_t n);

// Whether exp_floats runs in vectors here: the machine has AVX2 and FMA and
// the library's exp gave the vector path's floats on a sample at first use.
bool exp_floats_vectorised();

}  // namespace zorvela::numeric
