#include "base/exp32.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace zorvela {

namespace {

// The C library's expf on processors with fused multiply-add: x / ln2 * 32
// split into an integer k and a remainder r, 2^(k/32) from a table of 32
// entries and the exponent bits, 2^(r/32) by a cubic, all in double, each
// step in the same order and fused where it fuses them. The same steps a
// lane at a time give the same float for every input of its fast range.
constexpr std::uint64_t kTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
constexpr double kInvLn2Scaled = 0x1.71547652b82fep+5;
constexpr double kShift = 0x1.8p+52;
constexpr double kC0 = 0x1.c6af84b912394p-20, kC1 = 0x1.ebfce50fac4f3p-13, kC2 = 0x1.62e42ff0c52d6p-6;
// |x| below 88 (the top 12 bits under 0x42b): no overflow, underflow or special value.
constexpr std::uint32_t kFastBelow = 0x42b00000;

__attribute__((target("avx2,fma"))) void exp32_avx2(const float* in, float* out, std::size_t n) {
  const __m256d inv_ln2 = _mm256_set1_pd(kInvLn2Scaled), shift = _mm256_set1_pd(kShift);
  const __m256d c0 = _mm256_set1_pd(kC0), c1 = _mm256_set1_pd(kC1), c2 = _mm256_set1_pd(kC2);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256i low5 = _mm256_set1_epi64x(31);
  const __m128i abs_mask = _mm_set1_epi32(0x7fffffff), fast_below = _mm_set1_epi32(static_cast<int>(kFastBelow));
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 xf = _mm_loadu_ps(in + i);
    const __m128i bits = _mm_and_si128(_mm_castps_si128(xf), abs_mask);
    if (_mm_movemask_epi8(_mm_cmpgt_epi32(fast_below, bits)) != 0xffff) {
      for (std::size_t k = i; k < i + 4; ++k) out[k] = std::exp(in[k]);
      continue;
    }
    const __m256d xd = _mm256_cvtps_pd(xf);
    __m256d kd = _mm256_fmadd_pd(inv_ln2, xd, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    const __m256d r = _mm256_fmsub_pd(inv_ln2, xd, kd);
    __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kTable), _mm256_and_si256(ki, low5), 8);
    t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
    const __m256d s = _mm256_castsi256_pd(t);
    const __m256d z = _mm256_fmadd_pd(c0, r, c1);
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(c2, r, one);
    y = _mm256_fmadd_pd(z, r2, y);
    y = _mm256_mul_pd(y, s);
    _mm_storeu_ps(out + i, _mm256_cvtpd_ps(y));
  }
  for (; i < n; ++i) out[i] = std::exp(in[i]);
}

// The library picks its fused kernel on these processors only; elsewhere its
// other kernel rounds differently, so the library itself is called.
const bool kFused = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");

}  // namespace

void exp32(const float* in, float* out, std::size_t n) {
  if (kFused) return exp32_avx2(in, out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

}  // namespace zorvela
