#include "larva_plate_tracker/background.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "base/rounding.h"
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
  for (const auto index : unique) {
    capture.seek(index);
    if (!capture.read(bgr) || bgr.empty()) continue;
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
  cv::Mat out(rows, cols, CV_8U);
  // One pixel's values at a time: no stack of the frames beyond the frames themselves.
  std::vector<std::uint8_t> v(k);
  for (int y = 0; y < rows; ++y) {
    auto* o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < cols; ++x) {
      for (std::size_t i = 0; i < k; ++i) v[i] = frames[i].ptr<std::uint8_t>(y)[x];
      std::sort(v.begin(), v.end());
      double q = v[j];
      if (t != 0.0 && j + 1 < k) {
        const double a = v[j], b = v[j + 1], d = b - a;
        q = t >= 0.5 ? b - d * (1.0 - t) : a + d * t;  // NumPy's linear interpolation
      }
      o[x] = static_cast<std::uint8_t>(q);
    }
  }
  return out;
}

cv::Mat make_inputs(const cv::Mat& current_gray, const cv::Mat& background_gray, const std::vector<Well>& wells) {
  const int sizes[] = {static_cast<int>(wells.size()), 3, INPUT_SIZE, INPUT_SIZE};
  cv::Mat batch(4, sizes, CV_32F);
  const std::size_t plane = static_cast<std::size_t>(INPUT_SIZE) * INPUT_SIZE;
  for (std::size_t w = 0; w < wells.size(); ++w) {
    const cv::Mat c = crop(current_gray, wells[w]), b = crop(background_gray, wells[w]);
    float* out = batch.ptr<float>() + w * 3 * plane;
    for (int y = 0; y < INPUT_SIZE; ++y) {
      const auto* cr = c.ptr<std::uint8_t>(y);
      const auto* br = b.ptr<std::uint8_t>(y);
      for (int x = 0; x < INPUT_SIZE; ++x) {
        const float cur = static_cast<float>(cr[x]) / 255.0f, bg = static_cast<float>(br[x]) / 255.0f;
        const float d = cur - bg;
        const std::size_t i = static_cast<std::size_t>(y) * INPUT_SIZE + x;
        out[i] = cur;
        out[plane + i] = std::clamp(d * 2.5f, -1.0f, 1.0f);
        out[2 * plane + i] = std::clamp(std::abs(d) * 4.0f, 0.0f, 1.0f);
      }
    }
  }
  return batch;
}

}  // namespace zorvela::larva_plate_tracker
