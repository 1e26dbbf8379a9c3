#pragma once
// The older plate lane's frame samples, its per-pixel quantile background and
// the three-plane well batch the network reads.
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larva_plate_runtime/canvas.h"
#include "larva_plate_tracker/wells.h"

namespace zorvela::larva_plate_tracker {

// 41 samples spread over the video without its first and last 2 %.
std::vector<std::int64_t> global_indices(std::int64_t total);
// 41 samples of the 30-second window on each side of `center`, cut at the ends.
std::vector<std::int64_t> indices_around(std::int64_t center, std::int64_t total, double fps);
// NumPy's linspace(low, high, n) as integers.
std::vector<std::int64_t> spaced(std::int64_t low, std::int64_t high, int n);

// The 0.85 quantile of the readable sampled frames (grey), truncated to 8 bits;
// unreadable samples are skipped. Throws std::runtime_error
// ("fry_plate_background_frames_unavailable") below 3 frames.
cv::Mat sample_background(larva_plate::VideoReader& capture, const std::vector<std::int64_t>& indices);
// N x 3 x INPUT_SIZE x INPUT_SIZE float32: crop / 255, clip(2.5 d, -1, 1), clip(4 |d|, 0, 1).
cv::Mat make_inputs(const cv::Mat& current_gray, const cv::Mat& background_gray, const std::vector<Well>& wells);
// The same into `batch`, whose buffer is reused when it already has the size.
void make_inputs(const cv::Mat& current_gray, const cv::Mat& background_gray, const std::vector<Well>& wells,
                 cv::Mat& batch);
// Every well's crop of a grey frame, in the wells' order, into crops (buffers reused).
void well_crops(const cv::Mat& gray, const std::vector<Well>& wells, std::vector<cv::Mat>& crops);
// The same batch from the wells' crops of the current frame and of the
// background: a background's crops serve every frame it is used for.
void make_inputs(const std::vector<cv::Mat>& current_crops, const std::vector<cv::Mat>& background_crops,
                 cv::Mat& batch);
// One well's three planes of that batch (3 x INPUT_SIZE x INPUT_SIZE, dense) at `out`.
void make_input(const cv::Mat& current_crop, const cv::Mat& background_crop, float* out);

}  // namespace zorvela::larva_plate_tracker
