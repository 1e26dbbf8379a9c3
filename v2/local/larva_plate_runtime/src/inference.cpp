#include "larva_plate_runtime/inference.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "common/onnx_session.h"
#include "larva_plate_runtime/decode.h"
#include "larva_plate_runtime/guards.h"
#include "larva_plate_runtime/network_input.h"
#include "larva_plate_runtime/pose.h"

namespace zorvela::larva_plate {

namespace {

inline float logistic(float x) {
  if (std::isnan(x)) x = -30.0f;
  x = std::min(std::max(x, -30.0f), 30.0f);  // also maps +-inf
  const float p = 1.0f / (1.0f + std::exp(-x));
  return std::isnan(p) ? 0.0f : p;
}

void scalar_logistic_into(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = logistic(in[i]);
}

// The C library's expf on x86-64 with FMA (glibc since 2.27): x / ln2 * 32 =
// k + r in double, 2^(k/32) from a table and 2^(r/32) from a cubic, rounded
// once to float. The same steps four lanes at a time give the same bits; the
// clipped logistic never leaves expf's ordinary range, so its special cases
// do not arise. Whether the steps match the library in use is checked once
// (logistic_matches_library) before they are used.
alignas(32) constexpr std::uint64_t kExp2Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
constexpr std::uint64_t kInvLn2Scaled = 0x40471547652b82fe, kShift = 0x4338000000000000;
constexpr std::uint64_t kPoly0 = 0x3ebc6af84b912394, kPoly1 = 0x3f2ebfce50fac4f3, kPoly2 = 0x3f962e42ff0c52d6;

__attribute__((target("avx2,fma"))) inline __m128 logistic4(__m128 x) {
  const __m128 low = _mm_set1_ps(-30.0f), high = _mm_set1_ps(30.0f), one = _mm_set1_ps(1.0f);
  x = _mm_blendv_ps(x, low, _mm_cmpunord_ps(x, x));
  x = _mm_min_ps(_mm_max_ps(x, low), high);
  const __m256d xd = _mm256_cvtps_pd(_mm_xor_ps(x, _mm_set1_ps(-0.0f)));
  const __m256d scale = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(kInvLn2Scaled)));
  const __m256d shift = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(kShift)));
  __m256d kd = _mm256_fmadd_pd(scale, xd, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d r = _mm256_fmsub_pd(scale, xd, kd);
  const __m256i entry = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExp2Table),
                                               _mm256_and_si256(ki, _mm256_set1_epi64x(31)), 8);
  const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(entry, _mm256_slli_epi64(ki, 47)));
  const __m256d z = _mm256_fmadd_pd(r, _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(kPoly0))),
                                    _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(kPoly1))));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(r, _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(kPoly2))),
                              _mm256_set1_pd(1.0));
  y = _mm256_mul_pd(_mm256_fmadd_pd(z, r2, y), s);
  const __m128 p = _mm_div_ps(one, _mm_add_ps(one, _mm256_cvtpd_ps(y)));
  return _mm_blendv_ps(p, _mm_setzero_ps(), _mm_cmpunord_ps(p, p));
}

__attribute__((target("avx2,fma"))) void vector_logistic_into(const float* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128 a = logistic4(_mm_loadu_ps(in + i)), b = logistic4(_mm_loadu_ps(in + i + 4));
    _mm_storeu_ps(out + i, a);
    _mm_storeu_ps(out + i + 4, b);
  }
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, logistic4(_mm_loadu_ps(in + i)));
  scalar_logistic_into(in + i, out + i, n - i);
}

// Every 2^11-th float from -31 to 31 (about 1.1 million), the clip bounds,
// both zeros, infinities and NaN: the vector steps against the library.
bool vector_logistic_matches_library() {
  std::vector<float> in;
  for (std::uint32_t bits = 0; bits < 0x41f80000u; bits += 1u << 11)
    for (const std::uint32_t sign : {0u, 0x80000000u}) in.push_back(std::bit_cast<float>(bits | sign));
  for (const float v : {-30.0f, 30.0f, std::nextafter(30.0f, 0.0f), std::nextafter(-30.0f, 0.0f),
                        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN(), 0.0f, -0.0f})
    in.push_back(v);
  std::vector<float> a(in.size()), b(in.size());
  scalar_logistic_into(in.data(), a.data(), in.size());
  vector_logistic_into(in.data(), b.data(), in.size());
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

bool logistic_is_vectorised() {
  static const bool vectorised =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && vector_logistic_matches_library();
  return vectorised;
}

void logistic_into(const float* in, float* out, std::size_t n) {
  if (logistic_is_vectorised()) vector_logistic_into(in, out, n);
  else scalar_logistic_into(in, out, n);
}

namespace {

// Python truthiness of a record value; an absent key is false.
bool truthy(const json::Value& row, const char* key) {
  if (!row.is_object()) return false;
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return false;
}

// row.get(key) or 0, as a number; a string is refused like a failed conversion.
double number_or_zero(const json::Value& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return 0.0;
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_number()) return it->get<double>();
  throw std::invalid_argument(std::string("fallback row value is not a number: ") + key);
}

// The logistic of a C x rows x cols float32 map over the wells' boxes only,
// which is all the decoders read; the rest of the map is left unset.
cv::Mat sigmoid_in_boxes(const cv::Mat& map, const std::vector<Box>& boxes) {
  const int channels = map.size[0], rows = map.size[1], cols = map.size[2];
  std::vector<std::vector<std::pair<int, int>>> spans(static_cast<std::size_t>(rows));
  for (const auto& b : boxes) {
    const int x0 = std::clamp(b[0], 0, cols), x1 = std::clamp(b[2], 0, cols);
    const int y0 = std::clamp(b[1], 0, rows), y1 = std::clamp(b[3], 0, rows);
    if (x1 <= x0) continue;
    for (int y = y0; y < y1; ++y) spans[static_cast<std::size_t>(y)].emplace_back(x0, x1);
  }
  for (auto& row : spans) {
    std::sort(row.begin(), row.end());
    std::vector<std::pair<int, int>> merged;
    for (const auto& s : row) {
      if (!merged.empty() && s.first <= merged.back().second) merged.back().second = std::max(merged.back().second, s.second);
      else merged.push_back(s);
    }
    row = std::move(merged);
  }
  // A map this size comes every frame: the thread's last one is reused once
  // nobody holds it any more, rather than mapping fresh pages each time.
  thread_local cv::Mat reused;
  if (reused.empty() || reused.u == nullptr || reused.u->refcount > 1 || reused.dims != map.dims ||
      reused.size != map.size || reused.type() != CV_32F)
    reused = cv::Mat(map.dims, map.size.p, CV_32F);
  cv::Mat out = reused;
  cv::parallel_for_(cv::Range(0, channels * rows), [&](const cv::Range& r) {
    for (int k = r.start; k < r.end; ++k) {
      const int y = k % rows;
      const std::size_t offset = static_cast<std::size_t>(k) * cols;
      for (const auto& [x0, x1] : spans[static_cast<std::size_t>(y)])
        logistic_into(map.ptr<float>() + offset + x0, out.ptr<float>() + offset + x0, static_cast<std::size_t>(x1 - x0));
    }
  });
  return out;
}

}  // namespace

cv::Mat sigmoid_logits(const cv::Mat& logits) {
  cv::Mat source = logits;
  if (source.depth() != CV_32F || !source.isContinuous()) {
    cv::Mat converted;
    (source.isContinuous() ? source : source.clone()).convertTo(converted, CV_32F);
    source = converted;
  }
  cv::Mat out(source.dims, source.size.p, CV_MAKETYPE(CV_32F, source.channels()));
  const std::size_t n = source.total() * static_cast<std::size_t>(source.channels());
  cv::parallel_for_(cv::Range(0, static_cast<int>((n + 65535) / 65536)), [&](const cv::Range& r) {
    for (int chunk = r.start; chunk < r.end; ++chunk) {
      const std::size_t begin = static_cast<std::size_t>(chunk) * 65536, end = std::min(n, begin + 65536);
      logistic_into(source.ptr<float>() + begin, out.ptr<float>() + begin, end - begin);
    }
  });
  return out;
}

std::vector<json::Value> infer(onnx::InferenceSession& session, const std::string& input_name, const cv::Mat& current,
                               const cv::Mat& background, const cv::Mat& arena, const std::vector<Box>& boxes,
                               double exposure_shift) {
  const cv::Mat input = make_input(current, background, arena);
  const std::vector<cv::Mat> outputs = session.run(input_name, input);
  if (outputs.empty()) throw std::runtime_error("fry plate pose network returned no output");
  const cv::Mat& logits = outputs[0];
  if (logits.dims != 4 || logits.size[1] < 4 || logits.size[2] != current.rows || logits.size[3] != current.cols)
    throw std::runtime_error("fry plate pose network output is not 1 x C x 640 x 960 with C >= 4");
  // Only the four read channels of batch element 0 are converted.
  const int rows = logits.size[2], cols = logits.size[3];
  const int plane_sizes[] = {4, rows, cols};
  const cv::Mat head(3, plane_sizes, logits.type(), const_cast<uchar*>(logits.ptr()));
  const cv::Mat probability = logits.depth() == CV_32F && logits.isContinuous() ? sigmoid_in_boxes(head, boxes)
                                                                                : sigmoid_logits(head.clone());
  ProbabilityPlanes planes;
  for (int c = 0; c < 4; ++c)
    planes.emplace_back(rows, cols, CV_32F, const_cast<uchar*>(probability.ptr()) + static_cast<std::size_t>(c) * rows * cols * sizeof(float));
  const bool flash = std::abs(exposure_shift) >= EXPOSURE_SHIFT_THRESHOLD;
  std::vector<json::Value> records(boxes.size());
  // Wells only read the shared map, so they decode in parallel; each keeps its place.
  cv::parallel_for_(cv::Range(0, static_cast<int>(boxes.size())), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      const auto& b = boxes[static_cast<std::size_t>(i)];
      const std::array<double, 4> box{static_cast<double>(b[0]), static_cast<double>(b[1]), static_cast<double>(b[2]),
                                      static_cast<double>(b[3])};
      json::Value row = flash ? flash_guarded_decode(planes, box, current, background)
                              : ring_guarded_decode(planes, box, current, background);
      project_head_to_contour(row);
      records[static_cast<std::size_t>(i)] = std::move(row);
    }
  });
  return records;
}

bool plausible_fallback(const json::Value& row) {
  if (!truthy(row, "found")) return false;
  if (static_cast<std::int64_t>(std::trunc(number_or_zero(row, "body_area_px"))) < FALLBACK_MIN_AREA) return false;
  if (number_or_zero(row, "body_confidence") < FALLBACK_MIN_CONFIDENCE) return false;
  return !truthy(row, "head_off_body");
}

std::pair<std::vector<json::Value>, std::size_t> select_guarded_fallback(const std::vector<json::Value>& baseline,
                                                                         const std::vector<json::Value>& candidate) {
  std::pair<std::vector<json::Value>, std::size_t> out;
  const std::size_t n = std::min(baseline.size(), candidate.size());
  out.first.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool use = !truthy(baseline[i], "found") && plausible_fallback(candidate[i]);
    out.first.push_back(use ? candidate[i] : baseline[i]);
    out.second += use ? 1 : 0;
  }
  return out;
}

}  // namespace zorvela::larva_plate
