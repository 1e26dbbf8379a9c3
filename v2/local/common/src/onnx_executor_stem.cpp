#include "common/onnx_first_layer.h"

#include <immintrin.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace zorvela::onnx {

namespace {

std::atomic<bool> g_enabled{true};

// Groups of four bytes a pixel sums: the first eight taps of each kernel
// row in two, and the three rows' ninth taps together in a seventh.
constexpr int kRowQuads = 2, kQuads = 3 * kRowQuads + 1;

// Output row oy's three input rows copied between zeros (the pads) into
// copies, so every pixel reads its 3 x 9 bytes at the same offsets. A
// window's rows lie a whole image's width apart, where the hardware's
// prefetch does not follow: the next two output rows' new input rows are
// asked for while this one is summed (first all of them, then two a row).
inline void stage_rows(const std::uint8_t* in, std::size_t in_step, int h, int oy, int oy0, int first, int from, int to,
                       std::size_t line, std::uint8_t* copies, const std::uint8_t* rows[3]) {
  for (int iy = oy == oy0 ? 2 * oy + 2 : 2 * oy + 4; iy < std::min(h, 2 * oy + 6); ++iy)
    if (to > from) {
      const auto* ahead = reinterpret_cast<const char*>(in + static_cast<std::size_t>(iy) * in_step + 3 * from);
      const std::size_t bytes = 3 * static_cast<std::size_t>(to - from);
      for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(ahead + b, 0, 3);
      __builtin_prefetch(ahead + bytes - 1, 0, 3);
    }
  for (int ky = 0; ky < 3; ++ky) {
    std::uint8_t* c = copies + static_cast<std::size_t>(ky) * line;
    const int iy = 2 * oy - 1 + ky;
    std::memset(c, 0, line);
    if (iy >= 0 && iy < h && to > from)
      std::memcpy(c + 3 * (from - first), in + static_cast<std::size_t>(iy) * in_step + 3 * from,
                  3 * static_cast<std::size_t>(to - from));
    rows[ky] = c;
  }
}

// Four bytes times each channel's four weights, added to its sums. Pairs of
// u8 x s8 products stay within 2 x 255 x 63: no saturation.
template <int B>
__attribute__((target("avx2"), always_inline)) inline void add_quad(__m256i* acc, std::int32_t four,
                                                                    const __m256i* weights, __m256i ones) {
  const __m256i a = _mm256_set1_epi32(four);
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b)
    acc[b] =
        _mm256_add_epi32(acc[b], _mm256_madd_epi16(_mm256_maddubs_epi16(a, _mm256_loadu_si256(weights + b)), ones));
}

// B blocks of eight channels. Each kernel row's input is copied once an
// output row between zeros (the pads), so every pixel reads its 3 x 9 bytes
// at the same offsets.
template <int B>
__attribute__((target("avx2"))) void stem_block(const U8Stem& s, const std::uint8_t* in, std::size_t in_step, int h,
                                                int w, std::uint8_t* out, std::size_t out_step, int oy0, int oy1,
                                                int ox0, int ox1) {
  const int cols = ox1 - ox0;
  // Input columns 2 ox0 - 1 .. 2 ox1 - 1, and zeros past them.
  const std::size_t line = static_cast<std::size_t>(cols) * 6 + 16;
  const int first = 2 * ox0 - 1;
  const int from = std::max(first, 0), to = std::min(w, 2 * ox1);
  thread_local std::vector<std::uint8_t> copies;
  if (copies.size() < 3 * line) copies.resize(3 * line);
  const __m256i ones = _mm256_set1_epi16(1);
  const auto* packed = reinterpret_cast<const __m256i*>(s.packed.data());
  __m256 bias[B], scale[B];
  for (int b = 0; b < B; ++b) {
    bias[b] = _mm256_loadu_ps(s.bias.data() + 8 * b);
    scale[b] = _mm256_loadu_ps(s.scale.data() + 8 * b);
  }
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.f);
  for (int oy = oy0; oy < oy1; ++oy) {
    const std::uint8_t* rows[3];
    stage_rows(in, in_step, h, oy, oy0, first, from, to, line, copies.data(), rows);
    std::uint8_t* o = out + static_cast<std::size_t>(oy) * out_step + static_cast<std::size_t>(ox0) * s.oc;
    // A run of pixels' sums first, then their requantization: a pixel's
    // sums and its requantization are each a long chain, and one after the
    // other they kept the next pixel's products waiting.
    constexpr int kRun = 16;
    __m256i sums[kRun][B];
    for (int x0 = 0; x0 < cols; x0 += kRun) {
      const int n = std::min(kRun, cols - x0);
      for (int k = 0; k < n; ++k) {
        __m256i* acc = sums[k];
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) acc[b] = _mm256_setzero_si256();
        const std::size_t at = static_cast<std::size_t>(6) * static_cast<std::size_t>(x0 + k);
#pragma GCC unroll 8
        for (int ky = 0; ky < 3; ++ky)
#pragma GCC unroll 8
          for (int q = 0; q < kRowQuads; ++q) {
            std::int32_t four;
            std::memcpy(&four, rows[ky] + at + 4 * q, 4);
            add_quad<B>(acc, four, packed + (ky * kRowQuads + q) * B, ones);
          }
        add_quad<B>(acc, static_cast<std::int32_t>(rows[0][at + 8] | rows[1][at + 8] << 8 | rows[2][at + 8] << 16),
                    packed + 3 * kRowQuads * B, ones);
      }
      // As oneDNN: the bias in the sums' units, then the scale, then the
      // u8 range, rounded to the nearest (ties to even).
      for (int k = 0; k < n; ++k, o += s.oc) {
        __m256i v[B];
        for (int b = 0; b < B; ++b) {
          __m256 f = _mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(sums[k][b]), bias[b]), scale[b]);
          f = _mm256_min_ps(_mm256_max_ps(f, zero), top);
          v[b] = _mm256_cvtps_epi32(f);
        }
        for (int b = 0; b < B; b += 2) {
          const __m256i second = b + 1 < B ? v[b + 1] : v[b];
          const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(v[b], second), 0xD8);
          const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
          if (b + 1 < B) _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8 * b), bytes);
          else _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 8 * b), bytes);
        }
      }
    }
  }
}

// The same sums on AVX-512's 8-bit dot products: sixteen channels a
// register and one instruction a group of four bytes where AVX2 takes three
// for eight channels (the products are summed exactly, so the integers and
// the bytes out are the same). B registers of sixteen channels.
// GCC 12 warns of the intrinsics' own undefined start values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int B>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void stem_block_vnni(
    const U8Stem& s, const std::uint8_t* in, std::size_t in_step, int h, int w, std::uint8_t* out, std::size_t out_step,
    int oy0, int oy1, int ox0, int ox1) {
  const int cols = ox1 - ox0;
  const std::size_t line = static_cast<std::size_t>(cols) * 6 + 16;
  const int first = 2 * ox0 - 1;
  const int from = std::max(first, 0), to = std::min(w, 2 * ox1);
  thread_local std::vector<std::uint8_t> copies;
  if (copies.size() < 3 * line) copies.resize(3 * line);
  // Two blocks of eight channels side by side in the packing are sixteen in order.
  const int blocks = s.oc / 8;
  __m512i weights[kQuads][B];
  for (int q = 0; q < kQuads; ++q)
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b)
      weights[q][b] = _mm512_loadu_si512(s.packed.data() + static_cast<std::size_t>((q * blocks + 2 * b) * 32));
  __m512 bias[B], scale[B];
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) {
    bias[b] = _mm512_loadu_ps(s.bias.data() + 16 * b);
    scale[b] = _mm512_loadu_ps(s.scale.data() + 16 * b);
  }
  const __m512 zero = _mm512_setzero_ps(), top = _mm512_set1_ps(255.f);
  for (int oy = oy0; oy < oy1; ++oy) {
    const std::uint8_t* rows[3];
    stage_rows(in, in_step, h, oy, oy0, first, from, to, line, copies.data(), rows);
    std::uint8_t* o = out + static_cast<std::size_t>(oy) * out_step + static_cast<std::size_t>(ox0) * s.oc;
    constexpr int kRun = B == 1 ? 16 : 4;  // the sums and weights within the 32 registers
    __m512i sums[kRun][B];
    for (int x0 = 0; x0 < cols; x0 += kRun) {
      const int n = std::min(kRun, cols - x0);
      for (int k = 0; k < n; ++k) {
        __m512i* acc = sums[k];
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) acc[b] = _mm512_setzero_si512();
        const std::size_t at = static_cast<std::size_t>(6) * static_cast<std::size_t>(x0 + k);
#pragma GCC unroll 8
        for (int ky = 0; ky < 3; ++ky)
#pragma GCC unroll 8
          for (int q = 0; q < kRowQuads; ++q) {
            std::int32_t four;
            std::memcpy(&four, rows[ky] + at + 4 * q, 4);
            const __m512i a = _mm512_set1_epi32(four);
#pragma GCC unroll 8
            for (int b = 0; b < B; ++b) acc[b] = _mm512_dpbusd_epi32(acc[b], a, weights[ky * kRowQuads + q][b]);
          }
        const __m512i a = _mm512_set1_epi32(
            static_cast<std::int32_t>(rows[0][at + 8] | rows[1][at + 8] << 8 | rows[2][at + 8] << 16));
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) acc[b] = _mm512_dpbusd_epi32(acc[b], a, weights[3 * kRowQuads][b]);
      }
      // Four pixels' values packed to bytes at once: only the top is
      // clamped first (NaN stays NaN there), and a value below zero or NaN
      // packs to 0, as the clamp on both sides gives.
      const int whole = B == 1 ? n / 4 * 4 : 0;
      for (int k = 0; k < whole; k += 4, o += 4 * s.oc) {
        __m512i v[4];
#pragma GCC unroll 8
        for (int j = 0; j < 4; ++j)
          v[j] = _mm512_cvtps_epi32(
              _mm512_min_ps(top, _mm512_mul_ps(_mm512_add_ps(_mm512_cvtepi32_ps(sums[k + j][0]), bias[0]), scale[0])));
        const __m512i bytes = _mm512_packus_epi16(_mm512_packus_epi32(v[0], v[1]), _mm512_packus_epi32(v[2], v[3]));
        // Per 128-bit lane l: pixel 0's, 1's, 2's and 3's four channels 4l..4l+3.
        const __m512i order = _mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0);
        _mm512_storeu_si512(o, _mm512_permutexvar_epi32(order, bytes));
      }
      for (int k = whole; k < n; ++k, o += s.oc)
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) {
          __m512 f = _mm512_mul_ps(_mm512_add_ps(_mm512_cvtepi32_ps(sums[k][b]), bias[b]), scale[b]);
          f = _mm512_min_ps(_mm512_max_ps(f, zero), top);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * b), _mm512_cvtusepi32_epi8(_mm512_cvtps_epi32(f)));
        }
    }
  }
}

#pragma GCC diagnostic pop

// Whether AVX-512's dot products are there and oneDNN may use them too (its
// ONEDNN_MAX_CPU_ISA caps this kernel with its own, so that one setting runs
// the whole network as an AVX2 machine would).
bool vnni_allowed() {
  static const bool allowed = [] {
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("avx512vl") || !__builtin_cpu_supports("avx512vnni"))
      return false;
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto vnni = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_vnni);
    return (isa & vnni) == vnni;
  }();
  return allowed;
}

std::atomic<int> g_path{-1};  // a U8StemPath, or -1: the widest allowed

}  // namespace

namespace detail {

bool u8_stem_available() { return g_enabled.load() && __builtin_cpu_supports("avx2"); }

void set_u8_stem_enabled(bool enabled) { g_enabled.store(enabled); }

std::string u8_instruction_set() {
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto has = [&](dnnl::cpu_isa want) {
    const auto bits = static_cast<unsigned>(want);
    return (isa & bits) == bits;
  };
  if (has(dnnl::cpu_isa::avx512_core_amx)) return "AVX-512 VNNI + AMX";
  if (has(dnnl::cpu_isa::avx512_core_vnni)) return "AVX-512 VNNI";
  if (has(dnnl::cpu_isa::avx512_core)) return "AVX-512";
  if (has(dnnl::cpu_isa::avx2_vnni)) return "AVX2 VNNI";
  if (has(dnnl::cpu_isa::avx2)) return "AVX2";
  return "below AVX2";
}

std::vector<U8StemPath> u8_stem_paths() {
  std::vector<U8StemPath> paths;
  if (__builtin_cpu_supports("avx2")) paths.push_back(U8StemPath::Avx2);
  if (vnni_allowed()) paths.push_back(U8StemPath::Avx512Vnni);
  return paths;
}

void set_u8_stem_path(std::optional<U8StemPath> path) { g_path.store(path ? static_cast<int>(*path) : -1); }

U8StemPath u8_stem_path(int oc) {
  static const std::vector<U8StemPath> paths = u8_stem_paths();
  if (oc % 16 != 0 || paths.empty()) return U8StemPath::Avx2;
  const int chosen = g_path.load();
  if (chosen < 0) return paths.back();
  const auto path = static_cast<U8StemPath>(chosen);
  return std::find(paths.begin(), paths.end(), path) != paths.end() ? path : U8StemPath::Avx2;
}

}  // namespace detail

void U8Stem::run(const std::uint8_t* in, std::size_t in_step, int h, int w, std::uint8_t* out, std::size_t out_step,
                 int oy0, int oy1, int ox0, int ox1) const {
  oy1 = std::min(oy1, out_size(h));
  ox1 = std::min(ox1, out_size(w));
  if (oy1 <= oy0 || ox1 <= ox0) return;
  const detail::U8StemPath path = detail::u8_stem_path(oc);
  if (path == detail::U8StemPath::Avx512Vnni) {
    if (oc == 16) stem_block_vnni<1>(*this, in, in_step, h, w, out, out_step, oy0, oy1, ox0, ox1);
    else stem_block_vnni<2>(*this, in, in_step, h, w, out, out_step, oy0, oy1, ox0, ox1);
    return;
  }
  switch (oc / 8) {
    case 1: stem_block<1>(*this, in, in_step, h, w, out, out_step, oy0, oy1, ox0, ox1); break;
    case 2: stem_block<2>(*this, in, in_step, h, w, out, out_step, oy0, oy1, ox0, ox1); break;
    case 3: stem_block<3>(*this, in, in_step, h, w, out, out_step, oy0, oy1, ox0, ox1); break;
    default: stem_block<4>(*this, in, in_step, h, w, out, out_step, oy0, oy1, ox0, ox1); break;
  }
}

void U8Stem::pack() {
  const int blocks = oc / 8;
  packed.assign(static_cast<std::size_t>(kQuads * blocks * 32), 0);
  for (int c = 0; c < oc; ++c)
    for (int ky = 0; ky < 3; ++ky)
      for (int j = 0; j < 9; ++j) {  // j = kx * 3 + channel, the bytes' order
        const int kx = j / 3, ch = j % 3;
        const int quad = j < 8 ? ky * kRowQuads + j / 4 : 3 * kRowQuads, lane = j < 8 ? j % 4 : ky;
        packed[static_cast<std::size_t>((quad * blocks + c / 8) * 32 + c % 8 * 4 + lane)] =
            weights[static_cast<std::size_t>(((c * 3 + ch) * 3 + ky) * 3 + kx)];
      }
}

std::unique_ptr<U8Stem> U8Stem::reversed() const {
  auto r = std::make_unique<U8Stem>(*this);
  for (int c = 0; c < oc; ++c)
    for (int k = 0; k < 9; ++k)
      std::swap(r->weights[static_cast<std::size_t>((c * 3 + 0) * 9 + k)],
                r->weights[static_cast<std::size_t>((c * 3 + 2) * 9 + k)]);
  r->pack();
  return r;
}

namespace detail {

std::unique_ptr<U8Stem> plan_u8_stem(const float* weights, const std::vector<float>& grid, const float* bias, int oc,
                                     const std::vector<float>& scale) {
  if (!u8_stem_available() || oc < 8 || oc > 32 || oc % 8 != 0) return nullptr;
  if (grid.size() != static_cast<std::size_t>(oc) || scale.size() != static_cast<std::size_t>(oc)) return nullptr;
  auto s = std::make_unique<U8Stem>();
  s->oc = oc;
  s->weights.resize(static_cast<std::size_t>(oc) * 27);
  for (int c = 0; c < oc; ++c)
    for (int k = 0; k < 27; ++k) {
      const float v = weights[c * 27 + k] / grid[static_cast<std::size_t>(c)];
      const float q = std::nearbyint(v);
      if (!std::isfinite(v) || std::abs(v - q) > 1e-3f || std::abs(q) > 63.f) return nullptr;
      s->weights[static_cast<std::size_t>(c * 27 + k)] = static_cast<std::int8_t>(q);
    }
  s->pack();
  s->bias.assign(static_cast<std::size_t>(oc), 0.f);
  if (bias != nullptr) std::copy(bias, bias + oc, s->bias.begin());
  s->scale = scale;
  return s;
}

}  // namespace detail

}  // namespace zorvela::onnx
