#include "larva_plate_tracker/background.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "base/rounding.h"
#include "common/frame_median.h"
#include "larva_plate_tracker/entry.h"

namespace zorvela::larva_plate_tracker {

std::vector<std::int64_t> spaced(std::int64_t low, std::int64_t high, int n) {
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  const double step = static_cast<double>(high - low) / (n - 1);
  for (int k = 0; k < n - 1; ++k) out.push_back(static_cast<std::int64_t>(std::floor(static_cast<double>(low) + k * step)));
  out.push_back(high);
  return out;
}

std::vector<std::int64_t> global_indices(std::int64_t total) {
  const std::int64_t low = std::max<std::int64_t>(0, round_half_even_int(static_cast<double>(total - 1) * 0.02));
  const std::int64_t high = std::max<std::int64_t>(low, round_half_even_int(static_cast<double>(total - 1) * 0.98));
  return spaced(low, high, BACKGROUND_SAMPLES);
}

std::vector<std::int64_t> indices_around(std::int64_t center, std::int64_t total, double fps) {
  const std::int64_t radius = round_half_even_int(BACKGROUND_WINDOW_SECONDS * fps);
  return spaced(std::max<std::int64_t>(0, center - radius), std::min<std::int64_t>(total - 1, center + radius),
                BACKGROUND_SAMPLES);
}

cv::Mat sample_background(larva_plate::VideoReader& capture, const std::vector<std::int64_t>& indices) {
  const std::set<std::int64_t> unique(indices.begin(), indices.end());
  std::vector<cv::Mat> frames;
  cv::Mat bgr;
  // Samples that follow each other are read on without a seek: for a short
  // clip or a dense window most are, and a seek costs a decode from the last key frame.
  std::int64_t next = -1;
  for (const auto index : unique) {
    if (index != next) capture.seek(index);
    next = index + 1;
    if (!capture.read(bgr) || bgr.empty()) {
      next = -1;
      continue;
    }
    cv::Mat grey;
    if (bgr.channels() == 3) cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    else grey = bgr.clone();
    frames.push_back(std::move(grey));
  }
  if (frames.size() < 3) throw std::runtime_error("fry_plate_background_frames_unavailable");
  const int rows = frames[0].rows, cols = frames[0].cols;
  for (const auto& f : frames)
    if (f.rows != rows || f.cols != cols) throw std::runtime_error("background sample frames differ in size");
  const std::size_t k = frames.size();
  const double h = BACKGROUND_QUANTILE * static_cast<double>(k - 1);
  const std::size_t j = static_cast<std::size_t>(std::floor(h));
  const double t = h - static_cast<double>(j);
  // The j-th and (j+1)-th smallest of every pixel, as a full sort would place them.
  cv::Mat out = video::rank_frame(frames, j);
  if (t != 0.0 && j + 1 < k) {
    const cv::Mat above = video::rank_frame(frames, j + 1);
    for (int y = 0; y < rows; ++y) {
      auto* o = out.ptr<std::uint8_t>(y);
      const auto* b_row = above.ptr<std::uint8_t>(y);
      for (int x = 0; x < cols; ++x) {
        const double a = o[x], b = b_row[x], d = b - a;
        o[x] = static_cast<std::uint8_t>(t >= 0.5 ? b - d * (1.0 - t) : a + d * t);  // NumPy's linear interpolation
      }
    }
  }
  return out;
}

namespace {

// The three planes depend only on the two 8-bit values of a pixel, so they
// come from tables computed once with the same float32 arithmetic.
struct PlaneTables {
  std::array<float, 256> grey{};
  std::vector<float> signed_diff, abs_diff;  // [current * 256 + background]
  PlaneTables() : signed_diff(65536), abs_diff(65536) {
    for (int v = 0; v < 256; ++v) grey[v] = static_cast<float>(v) / 255.0f;
    for (int c = 0; c < 256; ++c)
      for (int b = 0; b < 256; ++b) {
        const float d = grey[c] - grey[b];
        signed_diff[c * 256 + b] = std::clamp(d * 2.5f, -1.0f, 1.0f);
        abs_diff[c * 256 + b] = std::clamp(std::abs(d) * 4.0f, 0.0f, 1.0f);
      }
  }
};

const PlaneTables& plane_tables() {
  static const PlaneTables tables;
  return tables;
}

}  // namespace

cv::Mat make_inputs(const cv::Mat& current_gray, const cv::Mat& background_gray, const std::vector<Well>& wells) {
  cv::Mat batch;
  make_inputs(current_gray, background_gray, wells, batch);
  return batch;
}

void make_inputs(const cv::Mat& current_gray, const cv::Mat& background_gray, const std::vector<Well>& wells,
                 cv::Mat& batch) {
  const PlaneTables& t = plane_tables();
  const int sizes[] = {static_cast<int>(wells.size()), 3, INPUT_SIZE, INPUT_SIZE};
  batch.create(4, sizes, CV_32F);
  const std::size_t plane = static_cast<std::size_t>(INPUT_SIZE) * INPUT_SIZE;
  for (std::size_t w = 0; w < wells.size(); ++w) {
    const cv::Mat c = crop(current_gray, wells[w]), b = crop(background_gray, wells[w]);
    float* out = batch.ptr<float>() + w * 3 * plane;
    for (int y = 0; y < INPUT_SIZE; ++y) {
      const auto* cr = c.ptr<std::uint8_t>(y);
      const auto* br = b.ptr<std::uint8_t>(y);
      float* grey = out + static_cast<std::size_t>(y) * INPUT_SIZE;
      float* sd = grey + plane;
      float* ad = sd + plane;
      for (int x = 0; x < INPUT_SIZE; ++x) {
        const int pair = cr[x] * 256 + br[x];
        grey[x] = t.grey[cr[x]];
        sd[x] = t.signed_diff[pair];
        ad[x] = t.abs_diff[pair];
      }
    }
  }
}

}  // namespace zorvela::larva_plate_tracker
