#include "conv_kernel.h"

#include <algorithm>
#include <stdexcept>

#include <Eigen/Core>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZORVELA_CONV_DIRECT 1
#endif

namespace zorvela::keras {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMatrixMap = Eigen::Map<const RowMatrix>;
using MatrixMap = Eigen::Map<RowMatrix>;

}  // namespace

void conv2d_reference(const ConvGeometry& g, const float* image, const float* kernel, const std::vector<float>& bias,
                      float* out) {
  const std::int64_t h = g.h, w = g.w, cin = g.cin, kh = g.kh, kw = g.kw;
  const std::int64_t patch = kh * kw * cin, pixels = g.oh * g.ow;
  const bool pointwise = kh == 1 && kw == 1 && g.sh == 1 && g.sw == 1 && g.ph == 0 && g.pw == 0;
  // One scratch per thread: the images of a batch may run side by side.
  thread_local std::vector<float> columns;
  const float* cols = image;
  if (!pointwise) {
    if (static_cast<std::int64_t>(columns.size()) < pixels * patch)
      columns.resize(static_cast<std::size_t>(pixels * patch));
    float* col = columns.data();
    for (std::int64_t oy = 0; oy < g.oh; ++oy) {
      for (std::int64_t ox = 0; ox < g.ow; ++ox) {
        for (std::int64_t ky = 0; ky < kh; ++ky) {
          const std::int64_t y = oy * g.sh - g.ph + ky * g.dh;
          const std::int64_t x0 = ox * g.sw - g.pw;
          // A kernel row inside the image is one run of the source row.
          if (g.dw == 1 && y >= 0 && y < h && x0 >= 0 && x0 + kw <= w) {
            const float* src = image + (y * w + x0) * cin;
            col = std::copy(src, src + kw * cin, col);
            continue;
          }
          for (std::int64_t kx = 0; kx < kw; ++kx, col += cin) {
            const std::int64_t x = ox * g.sw - g.pw + kx * g.dw;
            if (y < 0 || y >= h || x < 0 || x >= w) {
              std::fill(col, col + cin, 0.0f);
            } else {
              const float* src = image + (y * w + x) * cin;
              std::copy(src, src + cin, col);
            }
          }
        }
      }
    }
    cols = columns.data();
  }
  MatrixMap y(out, pixels, g.cout);
  y.noalias() = ConstMatrixMap(cols, pixels, patch) * ConstMatrixMap(kernel, patch, g.cout);
  if (!bias.empty()) y.rowwise() += Eigen::Map<const Eigen::RowVectorXf>(bias.data(), g.cout);
}

#ifdef ZORVELA_CONV_DIRECT

namespace {

using Traits = Eigen::internal::gebp_traits<float, float>;
// Eigen evaluates the row-major product transposed: the output channels are
// its rows, taken mr at a time in two vectors per column, and each vector
// adds its products (no fused multiply-add) one after the other from zero,
// over the whole patch when its depth block is the whole patch. Only that
// build of Eigen is matched here.
constexpr bool kEigenAddsInOrder = Traits::mr == 2 * Traits::LhsProgress && Traits::LhsProgress == 4 && Traits::nr == 4
#ifdef EIGEN_VECTORIZE_FMA
                                   && false
#endif
    ;

// P output pixels by C vectors of 8 output channels, from channel o on.
template <int P, int C>
__attribute__((target("avx"))) void direct_block(const float* const* taps_of, std::int64_t taps, std::int64_t cin,
                                                 const float* kernel, std::int64_t cout, std::int64_t o,
                                                 const float* bias, float* const* dst) {
  // Fully unrolled, so the accumulators stay in registers.
  __m256 acc[P][C];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 2
    for (int c = 0; c < C; ++c) acc[p][c] = _mm256_setzero_ps();
  const float* wk = kernel + o;
  for (std::int64_t t = 0; t < taps; ++t) {
    const float* s[P];
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) s[p] = taps_of[p * taps + t];
    for (std::int64_t ci = 0; ci < cin; ++ci, wk += cout) {
      __m256 wv[C];
#pragma GCC unroll 2
      for (int c = 0; c < C; ++c) wv[c] = _mm256_loadu_ps(wk + 8 * c);
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) {
        const __m256 a = _mm256_broadcast_ss(s[p] + ci);
#pragma GCC unroll 2
        for (int c = 0; c < C; ++c) acc[p][c] = _mm256_add_ps(acc[p][c], _mm256_mul_ps(a, wv[c]));
      }
    }
  }
  // Eigen adds alpha (one) times its sum to the zeroed output, then the bias.
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
#pragma GCC unroll 2
  for (int c = 0; c < C; ++c) {
    const __m256 b = bias ? _mm256_loadu_ps(bias + o + 8 * c) : zero;
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      __m256 r = _mm256_add_ps(_mm256_mul_ps(acc[p][c], one), zero);
      if (bias) r = _mm256_add_ps(r, b);
      _mm256_storeu_ps(dst[p] + o + 8 * c, r);
    }
  }
}

template <int P>
__attribute__((target("avx"))) void direct_pixels(const float* const* taps_of, std::int64_t taps, std::int64_t cin,
                                                  const float* kernel, std::int64_t cout, const float* bias,
                                                  float* const* dst) {
  std::int64_t o = 0;
  for (; o + 16 <= cout; o += 16) direct_block<P, 2>(taps_of, taps, cin, kernel, cout, o, bias, dst);
  for (; o < cout; o += 8) direct_block<P, 1>(taps_of, taps, cin, kernel, cout, o, bias, dst);
}

}  // namespace

bool conv2d_direct_fits(const ConvGeometry& g) {
  if (!kEigenAddsInOrder || !__builtin_cpu_supports("avx")) return false;
  const std::int64_t patch = g.kh * g.kw * g.cin, pixels = g.oh * g.ow;
  // Eigen takes other roads for products this small or of one row or column.
  if (g.cout % Traits::mr != 0 || pixels < 2 || patch < 1 || patch + pixels + g.cout < 20) return false;
  std::int64_t kc = patch, mc = g.cout, nc = pixels;
  Eigen::internal::computeProductBlockingSizes<float, float, 1>(kc, mc, nc, std::int64_t{1});
  return kc == patch && mc % Traits::mr == 0;
}

// Six pixels by 16 channels keep twelve sums, two weight vectors and the
// broadcast input in the sixteen vector registers.
constexpr int kPixels = 6;

void conv2d_direct(const ConvGeometry& g, const float* image, const float* kernel, const std::vector<float>& bias,
                   float* out) {
  conv2d_direct_rows(g, image, kernel, bias, out, 0, g.oh);
}

void conv2d_direct_rows(const ConvGeometry& g, const float* image, const float* kernel, const std::vector<float>& bias,
                        float* out, std::int64_t row_begin, std::int64_t row_end) {
  const std::int64_t taps = g.kh * g.kw, cin = g.cin, cout = g.cout;
  // Taps outside the image read zeros, as the gathered patches hold there.
  thread_local std::vector<float> zeros;
  thread_local std::vector<const float*> taps_of;
  if (static_cast<std::int64_t>(zeros.size()) < cin) zeros.assign(static_cast<std::size_t>(cin), 0.0f);
  taps_of.resize(static_cast<std::size_t>(kPixels * taps));
  const float* b = bias.empty() ? nullptr : bias.data();
  // Inside the image every tap lies at a fixed offset from the patch's corner.
  thread_local std::vector<std::int64_t> offsets;
  offsets.resize(static_cast<std::size_t>(taps));
  for (std::int64_t ky = 0; ky < g.kh; ++ky)
    for (std::int64_t kx = 0; kx < g.kw; ++kx)
      offsets[static_cast<std::size_t>(ky * g.kw + kx)] = (ky * g.dh * g.w + kx * g.dw) * cin;
  for (std::int64_t oy = std::max<std::int64_t>(0, row_begin); oy < std::min(g.oh, row_end); ++oy) {
    const std::int64_t y0 = oy * g.sh - g.ph;
    const bool rows_inside = y0 >= 0 && y0 + (g.kh - 1) * g.dh < g.h;
    for (std::int64_t ox = 0; ox < g.ow; ox += kPixels) {
      const int count = static_cast<int>(std::min<std::int64_t>(kPixels, g.ow - ox));
      float* dst[kPixels];
      for (int p = 0; p < count; ++p) {
        dst[p] = out + (oy * g.ow + ox + p) * cout;
        const std::int64_t x0 = (ox + p) * g.sw - g.pw;
        const float** into = taps_of.data() + p * taps;
        if (rows_inside && x0 >= 0 && x0 + (g.kw - 1) * g.dw < g.w) {
          const float* corner = image + (y0 * g.w + x0) * cin;
          for (std::int64_t t = 0; t < taps; ++t) into[t] = corner + offsets[static_cast<std::size_t>(t)];
          continue;
        }
        for (std::int64_t ky = 0; ky < g.kh; ++ky) {
          const std::int64_t y = oy * g.sh - g.ph + ky * g.dh;
          for (std::int64_t kx = 0; kx < g.kw; ++kx) {
            const std::int64_t x = x0 + kx * g.dw;
            const bool inside = y >= 0 && y < g.h && x >= 0 && x < g.w;
            taps_of[static_cast<std::size_t>(p * taps + ky * g.kw + kx)] =
                inside ? image + (y * g.w + x) * cin : zeros.data();
          }
        }
      }
      const float* const* read = taps_of.data();
      switch (count) {
        case 6: direct_pixels<6>(read, taps, cin, kernel, cout, b, dst); break;
        case 5: direct_pixels<5>(read, taps, cin, kernel, cout, b, dst); break;
        case 4: direct_pixels<4>(read, taps, cin, kernel, cout, b, dst); break;
        case 3: direct_pixels<3>(read, taps, cin, kernel, cout, b, dst); break;
        case 2: direct_pixels<2>(read, taps, cin, kernel, cout, b, dst); break;
        default: direct_pixels<1>(read, taps, cin, kernel, cout, b, dst); break;
      }
    }
  }
}

#else

bool conv2d_direct_fits(const ConvGeometry&) { return false; }
void conv2d_direct(const ConvGeometry& g, const float* image, const float* kernel, const std::vector<float>& bias,
                   float* out) {
  conv2d_reference(g, image, kernel, bias, out);
}
void conv2d_direct_rows(const ConvGeometry& g, const float* image, const float* kernel, const std::vector<float>& bias,
                        float* out, std::int64_t row_begin, std::int64_t row_end) {
  if (row_begin > 0 || row_end < g.oh) throw std::logic_error("row bands need the direct convolution");
  conv2d_reference(g, image, kernel, bias, out);
}

#endif

}  // namespace zorvela::keras
