#include "larva_plate_runtime/network_input.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "common/labelling.h"

namespace zorvela::larva_plate {

namespace {

#if defined(__x86_64__)
// The same float operations as the rows below, eight pixels at a time, for
// a processor with AVX2 (each step one exact float operation, nothing fused);
// returns how far the row got.
__attribute__((target("avx2"))) inline __m256 eight_floats(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

__attribute__((target("avx2"))) int input_row_avx2(const std::uint8_t* cr, const std::uint8_t* br,
                                                   const std::uint8_t* ar, float* const* planes, std::size_t row,
                                                   int cols, float r, bool arena_plane) {
  const __m256 scale = _mm256_set1_ps(r), signed_gain = _mm256_set1_ps(2.5f), unsigned_gain = _mm256_set1_ps(4.0f),
               one = _mm256_set1_ps(1.0f), minus_one = _mm256_set1_ps(-1.0f), zero = _mm256_setzero_ps(),
               sign = _mm256_set1_ps(-0.0f);
  int x = 0;
  for (; x + 8 <= cols; x += 8) {
    const std::size_t at = row + static_cast<std::size_t>(x);
    const __m256 cv = _mm256_mul_ps(eight_floats(cr + x), scale);
    const __m256 d = _mm256_sub_ps(cv, _mm256_mul_ps(eight_floats(br + x), scale));
    _mm256_storeu_ps(planes[0] + at, cv);
    _mm256_storeu_ps(planes[1] + at, _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(d, signed_gain), minus_one), one));
    _mm256_storeu_ps(planes[2] + at,
                     _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_andnot_ps(sign, d), unsigned_gain), zero), one));
    if (arena_plane) _mm256_storeu_ps(planes[3] + at, _mm256_mul_ps(eight_floats(ar + x), scale));
  }
  return x;
}
#endif

// The frames as the run has them, 8-bit: read straight into the planes
// (bytes are exact in float32, and finite), without float copies of the frames.
cv::Mat make_input_from_bytes(const cv::Mat& current, const cv::Mat& background, const cv::Mat& arena) {
  const float r = 1.0f / 255.0f;
  const int rows = current.rows, cols = current.cols;
  const int sizes[4] = {1, 4, rows, cols};
  // About 10 MB a frame: the thread's last input is written over once nobody
  // holds it any more, rather than mapping fresh pages each time.
  thread_local cv::Mat reused;
  // The arena's bytes whose plane the reused buffer holds (none when empty):
  // the arena is the same every frame of a run, and its plane is a quarter
  // of the writes.
  thread_local std::vector<std::uint8_t> arena_held;
  if (reused.empty() || reused.u == nullptr || reused.u->refcount > 1 || reused.dims != 4 || reused.size[2] != rows ||
      reused.size[3] != cols) {
    // Not advised for huge pages: faulted once, then written over, it gains
    // less than the kernel's compaction of a busy machine's memory costs.
    reused = cv::Mat(4, sizes, CV_32F);
    arena_held.clear();
  }
  const std::size_t row_bytes = static_cast<std::size_t>(cols);
  bool arena_plane = arena_held.size() != static_cast<std::size_t>(rows) * row_bytes;
  for (int y = 0; y < rows && !arena_plane; ++y)
    arena_plane = std::memcmp(arena.ptr<std::uint8_t>(y), arena_held.data() + y * row_bytes, row_bytes) != 0;
  cv::Mat out = reused;
  float* planes[4];
  for (int k = 0; k < 4; ++k) planes[k] = out.ptr<float>(0, k);
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
#endif
  // Each row writes only its own place in the planes.
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& band) {
    for (int y = band.start; y < band.end; ++y) {
      const std::uint8_t* cr = current.ptr<std::uint8_t>(y);
      const std::uint8_t* br = background.ptr<std::uint8_t>(y);
      const std::uint8_t* ar = arena.ptr<std::uint8_t>(y);
      const std::size_t row = static_cast<std::size_t>(y) * cols;
      int x = 0;
#if defined(__x86_64__)
      if (avx2) x = input_row_avx2(cr, br, ar, planes, row, cols, r, arena_plane);
#endif
#if CV_SIMD128
      // The same float operations as below, sixteen pixels at a time.
      const cv::v_float32x4 scale = cv::v_setall_f32(r), signed_gain = cv::v_setall_f32(2.5f),
                            unsigned_gain = cv::v_setall_f32(4.0f), one = cv::v_setall_f32(1.0f),
                            minus_one = cv::v_setall_f32(-1.0f), zero = cv::v_setzero_f32();
      auto floats = [](const cv::v_uint8x16& bytes, cv::v_float32x4(&out)[4]) {
        cv::v_uint16x8 low, high;
        cv::v_expand(bytes, low, high);
        cv::v_uint32x4 q[4];
        cv::v_expand(low, q[0], q[1]);
        cv::v_expand(high, q[2], q[3]);
        for (int k = 0; k < 4; ++k) out[k] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(q[k]));
      };
      for (; x + 16 <= cols; x += 16) {
        cv::v_float32x4 c[4], b[4], a[4];
        floats(cv::v_load(cr + x), c);
        floats(cv::v_load(br + x), b);
        floats(cv::v_load(ar + x), a);
        for (int k = 0; k < 4; ++k) {
          const std::size_t at = row + static_cast<std::size_t>(x + 4 * k);
          const cv::v_float32x4 cv = c[k] * scale;
          const cv::v_float32x4 d = cv - b[k] * scale;
          cv::v_store(planes[0] + at, cv);
          cv::v_store(planes[1] + at, cv::v_min(cv::v_max(d * signed_gain, minus_one), one));
          cv::v_store(planes[2] + at, cv::v_min(cv::v_max(cv::v_abs(d) * unsigned_gain, zero), one));
          if (arena_plane) cv::v_store(planes[3] + at, a[k] * scale);
        }
      }
#endif
      for (; x < cols; ++x) {
        const float cv = static_cast<float>(cr[x]) * r;
        const float d = cv - static_cast<float>(br[x]) * r;
        planes[0][row + x] = cv;
        planes[1][row + x] = std::clamp(d * 2.5f, -1.0f, 1.0f);
        planes[2][row + x] = std::clamp(std::abs(d) * 4.0f, 0.0f, 1.0f);
        if (arena_plane) planes[3][row + x] = static_cast<float>(ar[x]) * r;
      }
    }
  });
  if (arena_plane) {
    arena_held.resize(static_cast<std::size_t>(rows) * row_bytes);
    for (int y = 0; y < rows; ++y)
      std::memcpy(arena_held.data() + y * row_bytes, arena.ptr<std::uint8_t>(y), row_bytes);
  }
  return out;
}

// One row's four plane values into `planes` (each a row of cols floats), the
// same float operations as make_input_from_bytes.
void plane_row(const std::uint8_t* cr, const std::uint8_t* br, const std::uint8_t* ar, float* const* planes, int cols) {
  const float r = 1.0f / 255.0f;
  int x = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) x = input_row_avx2(cr, br, ar, planes, 0, cols, r, true);
#endif
  for (; x < cols; ++x) {
    const float cv = static_cast<float>(cr[x]) * r;
    const float d = cv - static_cast<float>(br[x]) * r;
    planes[0][x] = cv;
    planes[1][x] = std::clamp(d * 2.5f, -1.0f, 1.0f);
    planes[2][x] = std::clamp(std::abs(d) * 4.0f, 0.0f, 1.0f);
    planes[3][x] = static_cast<float>(ar[x]) * r;
  }
}

#if defined(__x86_64__)
// Eight 2 x 2 means of two rows, each summed from 0 along the top row, then
// the bottom one; returns how far the row of means got.
__attribute__((target("avx2"))) inline void split_even_odd(const float* p, __m256& even, __m256& odd) {
  const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
  even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
  odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
}

__attribute__((target("avx2"))) int means_row_avx2(const float* top, const float* bottom, float* out, int half) {
  const __m256 zero = _mm256_setzero_ps(), quarter = _mm256_set1_ps(0.25f);
  int x = 0;
  for (; x + 8 <= half; x += 8) {
    __m256 te, to, be, bo;
    split_even_odd(top + 2 * x, te, to);
    split_even_odd(bottom + 2 * x, be, bo);
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(zero, te), to), be), bo);
    _mm256_storeu_ps(out + x, _mm256_mul_ps(sum, quarter));
  }
  return x;
}
#endif

}  // namespace

void write_input_means(const cv::Mat& current, const cv::Mat& background, const cv::Mat& arena, float* out) {
  if (current.type() != CV_8UC1 || background.type() != CV_8UC1 || arena.type() != CV_8UC1 ||
      background.size() != current.size() || arena.size() != current.size() || current.rows % 2 != 0 ||
      current.cols % 2 != 0)
    throw std::invalid_argument("window means need 8-bit frames of one size with even rows and columns");
  const int cols = current.cols, half_rows = current.rows / 2, half = cols / 2;
  const std::size_t plane = static_cast<std::size_t>(half_rows) * half;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
#endif
  // On the calling thread, not shared out over OpenCV's pool: the
  // sessions' first runs write these beside the backgrounds' read, and loops
  // shared out there from several threads at once waited on one another's
  // tasks without end. Two rows of the four planes at a time, still in this
  // core's cache when summed.
  thread_local std::vector<float> rows;
  rows.resize(static_cast<std::size_t>(8) * cols);
  float* top[4];
  float* bottom[4];
  for (int k = 0; k < 4; ++k) {
    top[k] = rows.data() + static_cast<std::size_t>(k) * cols;
    bottom[k] = rows.data() + static_cast<std::size_t>(4 + k) * cols;
  }
  for (int y = 0; y < half_rows; ++y) {
    plane_row(current.ptr<std::uint8_t>(2 * y), background.ptr<std::uint8_t>(2 * y), arena.ptr<std::uint8_t>(2 * y),
              top, cols);
    plane_row(current.ptr<std::uint8_t>(2 * y + 1), background.ptr<std::uint8_t>(2 * y + 1),
              arena.ptr<std::uint8_t>(2 * y + 1), bottom, cols);
    for (int k = 0; k < 4; ++k) {
      float* o = out + static_cast<std::size_t>(k) * plane + static_cast<std::size_t>(y) * half;
      int x = 0;
#if defined(__x86_64__)
      if (avx2) x = means_row_avx2(top[k], bottom[k], o, half);
#endif
      for (; x < half; ++x) {
        float sum = 0.0f;
        sum += top[k][2 * x];
        sum += top[k][2 * x + 1];
        sum += bottom[k][2 * x];
        sum += bottom[k][2 * x + 1];
        o[x] = sum * 0.25f;
      }
    }
  }
}

cv::Mat make_input(const cv::Mat& current, const cv::Mat& background, const cv::Mat& arena) {
  const float r = 1.0f / 255.0f;  // the float32 nearest to 1/255, multiplied rather than divided
  const int rows = current.rows, cols = current.cols;
  if (current.type() == CV_8UC1 && background.type() == CV_8UC1 && arena.type() == CV_8UC1 &&
      background.size() == current.size() && arena.size() == current.size())
    return make_input_from_bytes(current, background, arena);
  cv::Mat c, b, a;
  current.convertTo(c, CV_32F);
  background.convertTo(b, CV_32F);
  arena.convertTo(a, CV_32F);
  const int sizes[4] = {1, 4, rows, cols};
  cv::Mat out(4, sizes, CV_32F);
  float* planes[4];
  for (int k = 0; k < 4; ++k) planes[k] = out.ptr<float>(0, k);
  bool finite = true;
  for (int y = 0; y < rows; ++y) {
    const float* cr = c.ptr<float>(y);
    const float* br = b.ptr<float>(y);
    const float* ar = a.ptr<float>(y);
    for (int x = 0; x < cols; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * cols + x;
      const float cv = cr[x] * r;
      const float bv = br[x] * r;
      const float d = cv - bv;
      const float signed_contrast = std::clamp(d * 2.5f, -1.0f, 1.0f);
      const float unsigned_contrast = std::clamp(std::abs(d) * 4.0f, 0.0f, 1.0f);
      const float av = ar[x] * r;
      planes[0][i] = cv;
      planes[1][i] = std::isnan(d) ? d : signed_contrast;
      planes[2][i] = std::isnan(d) ? d : unsigned_contrast;
      planes[3][i] = av;
      finite = finite && std::isfinite(cv) && std::isfinite(d) && std::isfinite(av);
    }
  }
  if (!finite) throw NonFiniteInput();
  return out;
}

std::int64_t dark_component_area(const cv::Mat& current, const cv::Mat& background, const std::array<double, 4>& box) {
  const int x0 = static_cast<int>(std::trunc(box[0])), y0 = static_cast<int>(std::trunc(box[1]));
  const int x1 = static_cast<int>(std::trunc(box[2])), y1 = static_cast<int>(std::trunc(box[3]));
  // NumPy-style slicing: bounds clip to the image.
  const int cx0 = std::clamp(x0, 0, current.cols), cx1 = std::clamp(x1, 0, current.cols);
  const int cy0 = std::clamp(y0, 0, current.rows), cy1 = std::clamp(y1, 0, current.rows);
  if (cx1 <= cx0 || cy1 <= cy0) return 0;
  const cv::Rect roi(cx0, cy0, cx1 - cx0, cy1 - cy0);
  cv::Mat c16, b16;
  current(roi).convertTo(c16, CV_16S);
  background(roi).convertTo(b16, CV_16S);
  cv::Mat difference = c16 - b16;
  cv::Mat dark = difference <= -8;
  dark &= cv::Scalar(1);
  cv::Mat labels, stats;
  const int count = labelling::components_with_stats(dark, labels, stats);
  if (count <= 1) return 0;
  int best = 0;
  for (int l = 1; l < count; ++l) best = std::max(best, stats.at<int>(l, cv::CC_STAT_AREA));
  return best;
}

}  // namespace zorvela::larva_plate
