#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>

#include "base/cpu_count.h"
#include "base/digest.h"
#include "common/onnx_session.h"
#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

namespace {

bool has(const std::vector<std::string>& list, const char* name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// ((v / 255) - mean) / std in float32, per channel in R, G, B order, for every byte value.
struct Normaliser {
  float table[3][256];
  const float mean[3] = {0.485f, 0.456f, 0.406f};
  const float dev[3] = {0.229f, 0.224f, 0.225f};
  Normaliser() {
    for (int c = 0; c < 3; ++c)
      for (int v = 0; v < 256; ++v) {
        const float scaled = float(v) / 255.0f;
        const float centred = scaled - mean[c];
        table[c][v] = centred / dev[c];
      }
  }
};

const Normaliser& normaliser() {
  static const Normaliser norm;
  return norm;
}

// n copies of value from out on.
void fill_constant(float* out, int n, float value) {
  int k = 0;
#if CV_SIMD128
  const cv::v_float32x4 v = cv::v_setall_f32(value);
  for (; k + 4 <= n; k += 4) cv::v_store(out + k, v);
#endif
  for (; k < n; ++k) out[k] = value;
}

// Columns [lo, hi) of a crop's row (224 pixels, B, G, R) outside which it is
// all the grey the crop was laid on (lo == hi: all of it). Whole grey rows
// (above and below the body) are found in one compare.
void grey_span(const std::uint8_t* p, int& lo, int& hi) {
  static const std::array<std::uint8_t, 3 * 224> grey_row = [] {
    std::array<std::uint8_t, 3 * 224> row;
    row.fill(127);
    return row;
  }();
  auto is_grey = [p](int c) { return p[3 * c] == 127 && p[3 * c + 1] == 127 && p[3 * c + 2] == 127; };
  lo = 0, hi = 224;
  if (std::memcmp(p, grey_row.data(), grey_row.size()) == 0) {
    lo = hi;
    return;
  }
  // Sixteen pixels at a time over the grey ends, then pixel by pixel.
  constexpr int kBlock = 16;
  while (lo + kBlock <= hi && std::memcmp(p + 3 * lo, grey_row.data(), 3 * kBlock) == 0) lo += kBlock;
  while (lo < hi && is_grey(lo)) ++lo;
  while (hi - kBlock >= lo && std::memcmp(p + 3 * (hi - kBlock), grey_row.data(), 3 * kBlock) == 0) hi -= kBlock;
  while (hi > lo && is_grey(hi - 1)) --hi;
}

}  // namespace

// The average pool's windows of one crop (224 x 224 x 3 bytes, B, G, R) over
// its normalised planes, each window summed from 0 row by row, column by
// column in float and divided by its size, as the executor's pool does: the
// same floats without the planes. The grey a crop was laid on comes first
// in most windows, and a run of grey values summed from 0 is the same
// whatever the window, so a window starts from the sum of its leading grey.
class RodiZaOnnxEncoder::CropPooler {
 public:
  // table: per plane (R, G, B) the normalised value of every byte.
  CropPooler(const float (*table)[256], int rows, int cols) : table_(table), rows_(rows), cols_(cols) {
    const int size = rows * cols;
    for (int c = 0; c < 3; ++c) {
      grey_sums_[c].resize(std::size_t(size) + 1);
      float acc = 0.f;
      grey_sums_[c][0] = acc;
      for (int k = 1; k <= size; ++k) grey_sums_[c][std::size_t(k)] = acc += table[c][127];
    }
  }

  // out: 3 planes of (224 / rows) x (224 / cols), in R, G, B order.
  void pool(const cv::Mat& img, float* out) const {
    const int oh = 224 / rows_, ow = 224 / cols_;
    const float count = float(rows_ * cols_);
    const std::size_t plane = std::size_t(oh) * std::size_t(ow);
    const float* t_r = table_[0];
    const float* t_g = table_[1];
    const float* t_b = table_[2];
    std::array<int, 224> lo{}, hi{};
    for (int r = 0; r < 224; ++r) grey_span(img.ptr<std::uint8_t>(r), lo[std::size_t(r)], hi[std::size_t(r)]);
    // A row of windows at a time, one window row after another across
    // them: each window's adds still come in its own order, and the
    // neighbouring windows' chains of adds overlap.
    std::array<float, 224> r_acc, g_acc, b_acc;
    std::array<int, 224> first_row, first_col;
    for (int oy = 0; oy < oh; ++oy) {
      const int y0 = oy * rows_;
      for (int ox = 0; ox < ow; ++ox) {
        const int x0 = ox * cols_, x1 = x0 + cols_;
        // Leading grey: whole window rows outside the row's span, then the
        // first row's columns before it.
        int ky = 0, kx = 0;
        for (; ky < rows_; ++ky) {
          const int l = lo[std::size_t(y0 + ky)], h = hi[std::size_t(y0 + ky)];
          if (l < h && l < x1 && h > x0) {
            kx = std::max(0, l - x0);
            break;
          }
        }
        const std::size_t lead = std::size_t(ky * cols_ + (ky < rows_ ? kx : 0));
        const std::size_t w = std::size_t(ox);
        r_acc[w] = grey_sums_[0][lead], g_acc[w] = grey_sums_[1][lead], b_acc[w] = grey_sums_[2][lead];
        first_row[w] = ky, first_col[w] = kx;
      }
      for (int ky = 0; ky < rows_; ++ky) {
        const std::uint8_t* line = img.ptr<std::uint8_t>(y0 + ky);
        for (int ox = 0; ox < ow; ++ox) {
          const std::size_t w = std::size_t(ox);
          if (ky < first_row[w]) continue;
          const std::uint8_t* p = line + 3 * ox * cols_;
          float r = r_acc[w], g = g_acc[w], b = b_acc[w];
          for (int kx = ky == first_row[w] ? first_col[w] : 0; kx < cols_; ++kx) {
            r += t_r[p[3 * kx + 2]];
            g += t_g[p[3 * kx + 1]];
            b += t_b[p[3 * kx]];
          }
          r_acc[w] = r, g_acc[w] = g, b_acc[w] = b;
        }
      }
      float* row_out = out + std::size_t(oy) * std::size_t(ow);
      for (int ox = 0; ox < ow; ++ox) {
        const std::size_t w = std::size_t(ox);
        row_out[w] = r_acc[w] / count;
        row_out[plane + w] = g_acc[w] / count;
        row_out[2 * plane + w] = b_acc[w] / count;
      }
    }
  }

 private:
  const float (*table_)[256];
  const int rows_, cols_;
  std::vector<float> grey_sums_[3];  // k grey values summed from 0, per plane
};

RodiZaOnnxEncoder::RodiZaOnnxEncoder(const std::string& model_path, const std::string& compute_mode) {
  const auto offered = onnx::available_providers();
  require_cuda_ = compute_mode == "gpu" || compute_mode == "cuda";
  if (require_cuda_ && !has(offered, onnx::kCudaProvider))
    throw std::runtime_error("RodiZA GPU requested but ONNX Runtime CUDA provider is unavailable");
  std::vector<std::string> wanted{onnx::kCpuProvider};
  if (compute_mode != "cpu_only" && compute_mode != "cpu" && has(offered, onnx::kCudaProvider))
    wanted = {onnx::kCudaProvider, onnx::kCpuProvider};
  // The network is a small part of a frame's work, run between the frame's
  // other stages: threads that poll for it while idle only take processors
  // from the detector.
  onnx::SessionOptions options;
  options.add_session_config_entry("session.intra_op.allow_spinning", "0");
  session_ = onnx::InferenceSession::from_file(model_path, options, wanted);
  if (require_cuda_ && !has(session_->get_providers(), onnx::kCudaProvider))
    throw std::runtime_error("RodiZA GPU requested but CUDA session initialization failed");
  if (session_->get_inputs().empty()) throw onnx::Error("The RodiZA model declares no input");
  input_name_ = session_->get_inputs().front().name;
  providers_ = session_->get_providers();
  model_path_ = model_path;
  sha256_ = sha256_file_hex(model_path);
  if (const auto window = session_->input_pool(); window && window->first <= 224 && window->second <= 224 &&
                                                  224 % window->first == 0 && 224 % window->second == 0) {
    pooler_ = std::make_shared<const CropPooler>(normaliser().table, window->first, window->second);
    pool_window_ = *window;
  }
}

std::optional<std::pair<int, int>> RodiZaOnnxEncoder::crop_means_window() const {
  if (!pools_crops()) return std::nullopt;
  return pool_window_;
}

RodiZaOnnxEncoder::~RodiZaOnnxEncoder() = default;

std::size_t RodiZaOnnxEncoder::network_count() const { return session_->network_count(); }

bool RodiZaOnnxEncoder::on_executor() const { return session_->executor() == onnx::kOneDnnExecutor; }

cv::Mat RodiZaOnnxEncoder::encode(const std::vector<BodyCandidate>& candidates) {
  if (candidates.empty()) return cv::Mat(0, 256, CV_32F);
  const Normaliser& norm = normaliser();
  const int n = int(candidates.size());
  for (const auto& c : candidates) {
    const cv::Mat& img = c.appearance_image;
    // A body kept as its crop's means has the crop's shape by construction.
    if (img.empty() && c.crop_means) continue;
    if (img.rows != 224 || img.cols != 224 || img.type() != CV_8UC3)
      throw std::invalid_argument("all input arrays must have the same shape");
  }
  constexpr std::size_t plane = 224 * 224;
  // One crop's planes in R, G, B order, normalised. Most of a crop is the
  // grey it was laid on: each row's grey ends are written as one value, a
  // vector at a time, and each plane's row is written in one run of stores.
  auto fill = [&](int i, float* base) {
    const cv::Mat img = candidates[std::size_t(i)].appearance();
    for (int r = 0; r < 224; ++r) {
      const auto* p = img.ptr<std::uint8_t>(r);
      int lo = 0, hi = 0;
      grey_span(p, lo, hi);
      for (int plane_index = 0; plane_index < 3; ++plane_index) {
        float* out = base + std::size_t(plane_index) * plane + std::size_t(r) * 224;
        const float* table = norm.table[plane_index];
        const std::uint8_t* channel = p + (2 - plane_index);  // the crop is B, G, R
        fill_constant(out, lo, table[127]);
        for (int c = lo; c < hi; ++c) out[c] = table[channel[3 * c]];
        fill_constant(out + hi, 224 - hi, table[127]);
      }
    }
  };
  std::optional<std::vector<cv::Mat>> pooled;
  if (pools_crops()) {
    // Each crop straight to the pool's output, on the thread that runs it.
    const int threads = std::clamp(n / 4, 1, zorvela::hardware_threads());
    const auto [rows, cols] = pool_window_;
    const std::size_t pooled_size = 3 * std::size_t(224 / rows) * std::size_t(224 / cols);
    auto pool_fill = [&](int i, float* out) {
      const BodyCandidate& c = candidates[std::size_t(i)];
      const CropMeans* m = c.crop_means.get();
      if (!c.appearance_image.empty() || !m || m->rows != rows || m->cols != cols || m->means.size() != pooled_size) {
        pooler_->pool(c.appearance(), out);
        return;
      }
      // The crop's byte means normalised as its bytes would be.
      const std::size_t plane = pooled_size / 3;
      for (int ch = 0; ch < 3; ++ch)
        for (std::size_t k = 0; k < plane; ++k) {
          const float scaled = m->means[std::size_t(ch) * plane + k] / 255.0f;
          const float centred = scaled - norm.mean[ch];
          out[std::size_t(ch) * plane + k] = centred / norm.dev[ch];
        }
    };
    pooled = session_->run_filled_pooled_items(input_name_, {n, 3, 224, 224}, pool_fill, threads);
  }
  std::vector<cv::Mat> outputs;
  if (pooled) {
    outputs = std::move(*pooled);
  } else if (session_->executor() == onnx::kOneDnnExecutor) {
    // Each crop is written by the thread that runs it, right before it runs:
    // no whole batch is built and paged in every frame. A crop is a fraction
    // of a millisecond of work, less than waking a thread for it costs on a
    // busy machine, so a thread joins only for every four crops.
    const int threads = std::clamp(n / 4, 1, zorvela::hardware_threads());
    outputs = session_->run_filled_items(input_name_, {n, 3, 224, 224}, fill, threads);
  } else {
    const int dims[4] = {n, 3, 224, 224};
    cv::Mat blob(4, dims, CV_32F);
    for (int i = 0; i < n; ++i) fill(i, blob.ptr<float>() + std::size_t(i) * 3 * plane);
    outputs = session_->run(input_name_, blob);
  }
  providers_ = session_->get_providers();
  if (require_cuda_ && !has(providers_, onnx::kCudaProvider))
    throw std::runtime_error("RodiZA GPU requested but CUDA execution failed; refusing silent CPU fallback");
  if (outputs.empty()) throw onnx::Error("The RodiZA model gave no output");
  cv::Mat out = outputs.front();
  // One row per body, as the network laid it out; no copy.
  if (out.dims != 2 && out.isContinuous() && out.total() % std::size_t(n) == 0) out = out.reshape(1, n);
  return out;
}

}  // namespace zorvela::dedor_identity
