#pragma once
// The non-causal background model: anchored local backgrounds cleaned of
// ghosts, the master background, and the master shifted to a frame.
#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larva_plate_runtime/canvas.h"

namespace zorvela::larva_plate {

inline constexpr double BACKGROUND_WINDOW_SECONDS = 30.0;
inline constexpr int BACKGROUND_SAMPLES = 15;
inline constexpr double BACKGROUND_SIGMA = 12.0;
inline constexpr double BACKGROUND_QUANTILE = 0.85;
inline constexpr int FULL_VIDEO_BACKGROUND_SAMPLES = 10;

using Box = std::array<std::int32_t, 4>;

// n evenly spaced frames from a to b, floored, sorted, without repeats.
std::vector<std::int32_t> evenly_spaced_frames(std::int64_t a, std::int64_t b, int n);

// Throws InvalidValue("fry_plate_background_frames_unavailable") below 3 frames.
std::vector<std::int32_t> background_sample_indices(std::int64_t frame, std::int64_t count, double fps,
                                                    int samples = BACKGROUND_SAMPLES);

std::vector<cv::Mat> suppress_background_ghosts(const std::vector<cv::Mat>& local_backgrounds);

// What suppress_background_ghosts does, one background at a time: the median
// over all the local backgrounds is taken once, then each is cleaned apart.
class GhostCleaner {
 public:
  explicit GhostCleaner(const std::vector<cv::Mat>& local_backgrounds);
  // residual and broad: float buffers of the caller's, reused from one call to the next.
  cv::Mat clean(const cv::Mat& local_background, cv::Mat& residual, cv::Mat& broad) const;

 private:
  cv::Mat median_;
};

cv::Mat normalized_quantile(const cv::Mat& current, const std::vector<cv::Mat>& samples, const Box& box);

struct Backgrounds {
  std::vector<std::int32_t> anchors;
  std::vector<cv::Mat> backgrounds;  // one cleaned 8-bit canvas image per anchor
  cv::Mat master;
  std::vector<std::int64_t> sample_indices;
};

// The master background: the first cleaned background with each well's box
// the normalized quantile of the full-video samples (where boxes overlap the
// later well wins).
cv::Mat master_background(const cv::Mat& first_background, const std::vector<cv::Mat>& samples,
                          const std::vector<Box>& boxes);

Backgrounds prepare_backgrounds(VideoReader& capture, std::int64_t total, double fps, const FrameTransform& transform,
                                const std::vector<Box>& boxes, std::int64_t well_count);
// cv::GaussianBlur(src, dst, Size(0, 0), sigma, sigma) for one float plane,
// the same floats, its passes wider where the processor has AVX-512.
void gaussian_blur_as_opencv(const cv::Mat& src, cv::Mat& dst, double sigma);

std::size_t nearest_anchor(std::int64_t frame, const std::vector<std::int32_t>& anchors);

cv::Mat shifted_master_background(const cv::Mat& current, const cv::Mat& baseline, const cv::Mat& master,
                                  const std::vector<Box>& boxes);
// The same with only `wells` (ascending indices into boxes) shifted and
// pasted: inside the boxes of a set of wells it equals the whole one when
// `wells` holds every well whose box reaches them (wells_reaching).
cv::Mat shifted_master_background(const cv::Mat& current, const cv::Mat& baseline, const cv::Mat& master,
                                  const std::vector<Box>& boxes, const std::vector<std::size_t>& wells);
// The whole shifted master's crops in the boxes of `wells` alone, one for
// each, without a copy of the rest of the baseline: what a test of a few
// wells reads of it.
std::vector<cv::Mat> shifted_master_in_boxes(const cv::Mat& current, const cv::Mat& baseline, const cv::Mat& master,
                                             const std::vector<Box>& boxes, const std::vector<std::size_t>& wells);
// Ascending: the wells whose boxes share a pixel with the box of one of `wells`, those included.
std::vector<std::size_t> wells_reaching(const std::vector<Box>& boxes, const std::vector<std::size_t>& wells);

}  // namespace zorvela::larva_plate
