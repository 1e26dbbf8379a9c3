#include "common/float_exp.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace zorvela::numeric {

namespace {

// The C library's exp of a float (where the CPU has FMA): x * 32 / ln 2 is
// split into k + r by adding 1.5 * 2^52, 2^(k/32) is built from a table of
// 32 doubles and k's bits, 2^(r/32) is a cubic in r, all in double, rounded
// to float once.
constexpr std::uint64_t kTable[32] = {0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
                                      0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
                                      0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
                                      0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
                                      0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
                                      0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
                                      0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
                                      0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
constexpr std::uint64_t kInvLn2Scaled = 0x40471547652b82fe, kShift = 0x4338000000000000;
constexpr std::uint64_t kPoly[3] = {0x3ebc6af84b912394, 0x3f2ebfce50fac4f3, 0x3f962e42ff0c52d6};
// Floats whose top 12 bits (sign aside) reach this (magnitude 80 and up, a
// little below where the library turns to its slow path) go one by one.
constexpr std::uint32_t kLargeTop = 0x42a;

double as_double(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Four values, in double, as the library's steps take them.
__attribute__((target("avx2,fma"))) inline __m256d exp4(__m256d xd) {
  const __m256d inv = _mm256_set1_pd(as_double(kInvLn2Scaled)), shift = _mm256_set1_pd(as_double(kShift));
  const __m256d shifted = _mm256_fmadd_pd(inv, xd, shift);
  const __m256i ki = _mm256_castpd_si256(shifted);
  const __m256d kd = _mm256_sub_pd(shifted, shift);
  const __m256d r = _mm256_fmsub_pd(inv, xd, kd);
  const __m256i index = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256i t = _mm256_add_epi64(_mm256_i64gather_epi64(reinterpret_cast<const long long*>(kTable), index, 8),
                                     _mm256_slli_epi64(ki, 47));
  const __m256d s = _mm256_castsi256_pd(t);
  const __m256d z = _mm256_fmadd_pd(r, _mm256_set1_pd(as_double(kPoly[0])), _mm256_set1_pd(as_double(kPoly[1])));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(as_double(kPoly[2])), _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, r2, y);
  return _mm256_mul_pd(y, s);
}

__attribute__((target("avx2,fma"))) void exp_vectors(const float* in, float* out, std::size_t n) {
  std::size_t i = 0;
  const __m256i large = _mm256_set1_epi32(static_cast<int>(kLargeTop << 20));
  const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(in + i);
    // Any lane for the slow path: the eight go one by one.
    const __m256i top = _mm256_and_si256(_mm256_castps_si256(x), magnitude);
    if (!_mm256_testz_si256(_mm256_cmpgt_epi32(top, _mm256_sub_epi32(large, _mm256_set1_epi32(1))),
                            _mm256_set1_epi32(-1))) {
      for (std::size_t k = i; k < i + 8; ++k) out[k] = std::exp(in[k]);
      continue;
    }
    const __m128 lo = _mm256_cvtpd_ps(exp4(_mm256_cvtps_pd(_mm256_castps256_ps128(x))));
    const __m128 hi = _mm256_cvtpd_ps(exp4(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1))));
    _mm256_storeu_ps(out + i, _mm256_set_m128(hi, lo));
  }
  for (; i < n; ++i) out[i] = std::exp(in[i]);
}

// The logistic of eight clipped values: the same float steps as one at a
// time (negation, the exponential in double, 1 + e, the division).
__attribute__((target("avx2,fma"))) void logistic_vectors(const float* in, float* out, std::size_t n) {
  std::size_t i = 0;
  const __m256 low = _mm256_set1_ps(-30.0f), high = _mm256_set1_ps(30.0f), one = _mm256_set1_ps(1.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (; i + 8 <= n; i += 8) {
    __m256 x = _mm256_loadu_ps(in + i);
    x = _mm256_blendv_ps(x, low, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    x = _mm256_min_ps(_mm256_max_ps(x, low), high);
    x = _mm256_xor_ps(x, sign);
    const __m128 lo = _mm256_cvtpd_ps(exp4(_mm256_cvtps_pd(_mm256_castps256_ps128(x))));
    const __m128 hi = _mm256_cvtpd_ps(exp4(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1))));
    _mm256_storeu_ps(out + i, _mm256_div_ps(one, _mm256_add_ps(one, _mm256_set_m128(hi, lo))));
  }
  for (; i < n; ++i) {
    const float v = std::isnan(in[i]) ? -30.0f : in[i];
    out[i] = 1.0f / (1.0f + std::exp(-(v < -30.0f ? -30.0f : (v > 30.0f ? 30.0f : v))));
  }
}

bool check_vectors() {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return false;
  // Values across the whole fast range, a few thousand of them, and their neighbours.
  constexpr int kSamples = 4096;
  float in[kSamples], out[kSamples];
  for (int k = 0; k < kSamples; ++k) {
    const float v = -87.9f + 175.8f * static_cast<float>(k) / (kSamples - 1);
    in[k] = k % 2 ? std::nextafter(v, 0.0f) : v;
  }
  exp_vectors(in, out, kSamples);
  for (int k = 0; k < kSamples; ++k) {
    const float expected = std::exp(in[k]);
    if (std::memcmp(&expected, &out[k], sizeof expected) != 0) return false;
  }
  return true;
}

}  // namespace

bool exp_floats_vectorised() {
  static const bool ok = check_vectors();
  return ok;
}

void exp_floats(const float* in, float* out, std::size_t n) {
  if (exp_floats_vectorised()) {
    exp_vectors(in, out, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

void logistic_floats(const float* in, float* out, std::size_t n) {
  if (exp_floats_vectorised()) {
    logistic_vectors(in, out, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float v = std::isnan(in[i]) ? -30.0f : in[i];
    out[i] = 1.0f / (1.0f + std::exp(-(v < -30.0f ? -30.0f : (v > 30.0f ? 30.0f : v))));
  }
}

}  // namespace zorvela::numeric
