#include "larva_plate_tracker/background.h"

#include <algorithm>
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
  for (int k = 0; k < n - 1; ++k)
    out.push_back(static_cast<std::int64_t>(std::floor(static_cast<double>(low) + k * step)));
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

namespace {

// One sample, stepped to by a seek unless it follows the one read before
// (next: the frame the reader gives next, -1 when unknown); empty when it
// does not read. A seek costs a decode from the last key frame, and for a
// short clip or a dense window most samples follow each other.
cv::Mat read_sample(larva_plate::VideoReader& capture, std::int64_t index, std::int64_t& next, cv::Mat& bgr) {
  if (index != next) capture.seek(index);
  next = index + 1;
  if (!capture.read(bgr) || bgr.empty()) {
    next = -1;
    return {};
  }
  cv::Mat grey;
  if (bgr.channels() == 3) cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  else grey = bgr.clone();
  return grey;
}

// The quantile of the samples that read.
cv::Mat quantile_background(const std::vector<cv::Mat>& frames) {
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

}  // namespace

cv::Mat sample_background(larva_plate::VideoReader& capture, const std::vector<std::int64_t>& indices) {
  const std::set<std::int64_t> unique(indices.begin(), indices.end());
  std::vector<cv::Mat> frames;
  std::int64_t next = -1;
  cv::Mat bgr;
  for (const auto index : unique)
    if (cv::Mat grey = read_sample(capture, index, next, bgr); !grey.empty()) frames.push_back(std::move(grey));
  return quantile_background(frames);
}

cv::Mat make_inputs(const cv::Mat& current_gray, const cv::Mat& background_gray, const std::vector<Well>& wells) {
  cv::Mat batch;
  make_inputs(current_gray, background_gray, wells, batch);
  return batch;
}

void make_inputs(const cv::Mat& current_gray, const cv::Mat& background_gray, const std::vector<Well>& wells,
                 cv::Mat& batch) {
  // No well leaves nothing to stack, as NumPy's stacking refuses it.
  if (wells.empty()) throw std::invalid_argument("need at least one array to stack");
  std::vector<cv::Mat> current, background;
  well_crops(current_gray, wells, current);
  well_crops(background_gray, wells, background);
  make_inputs(current, background, batch);
}

void well_crops(const cv::Mat& gray, const std::vector<Well>& wells, std::vector<cv::Mat>& crops) {
  crops.resize(wells.size());
  for (std::size_t w = 0; w < wells.size(); ++w) crop(gray, wells[w], crops[w]);
}

namespace {

// One row of a well's three input planes, in plain float32 steps the
// compiler runs several pixels at a time (no multiply feeds an addition, so
// nothing is fused, whatever the instructions).
inline __attribute__((always_inline)) void input_row(const std::uint8_t* cr, const std::uint8_t* br, float* grey,
                                                     float* sd, float* ad) {
  for (int x = 0; x < INPUT_SIZE; ++x) {
    const float g = static_cast<float>(cr[x]) / 255.0f;
    const float d = g - static_cast<float>(br[x]) / 255.0f;
    const float s2 = d * 2.5f, a4 = std::fabs(d) * 4.0f;
    grey[x] = g;
    sd[x] = s2 < -1.0f ? -1.0f : (s2 > 1.0f ? 1.0f : s2);
    ad[x] = a4 > 1.0f ? 1.0f : a4;
  }
}

// The same eight at a time where the processor has them (the divisions
// are most of the work); the same bits, as each step is one exact float
// operation either way.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void input_row_avx2(const std::uint8_t* cr, const std::uint8_t* br, float* grey,
                                                    float* sd, float* ad) {
  input_row(cr, br, grey, sd, ad);
}
#endif

}  // namespace

void make_inputs(const std::vector<cv::Mat>& current_crops, const std::vector<cv::Mat>& background_crops,
                 cv::Mat& batch) {
  if (current_crops.size() != background_crops.size())
    throw std::invalid_argument("the frame and its background have different numbers of well crops");
  const int sizes[] = {static_cast<int>(current_crops.size()), 3, INPUT_SIZE, INPUT_SIZE};
  batch.create(4, sizes, CV_32F);
  const std::size_t plane = static_cast<std::size_t>(INPUT_SIZE) * INPUT_SIZE;
  for (std::size_t w = 0; w < current_crops.size(); ++w)
    make_input(current_crops[w], background_crops[w], batch.ptr<float>() + w * 3 * plane);
}

void make_input(const cv::Mat& current_crop, const cv::Mat& background_crop, float* out) {
  const std::size_t plane = static_cast<std::size_t>(INPUT_SIZE) * INPUT_SIZE;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
#endif
  for (int y = 0; y < INPUT_SIZE; ++y) {
    const auto* cr = current_crop.ptr<std::uint8_t>(y);
    const auto* br = background_crop.ptr<std::uint8_t>(y);
    float* grey = out + static_cast<std::size_t>(y) * INPUT_SIZE;
    float* sd = grey + plane;
    float* ad = sd + plane;
#if defined(__x86_64__)
    if (avx2) {
      input_row_avx2(cr, br, grey, sd, ad);
      continue;
    }
#endif
    input_row(cr, br, grey, sd, ad);
  }
}

}  // namespace zorvela::larva_plate_tracker
