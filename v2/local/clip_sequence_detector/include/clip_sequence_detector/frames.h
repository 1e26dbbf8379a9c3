#pragma once
// The image-level pieces of the temporal detector: the prepared frame record
// and the canvases of the network input. Kept apart from the main header so
// that only their users pull in OpenCV's core.
#include <optional>
#include <utility>

#include <opencv2/core/mat.hpp>

#include "clip_sequence_detector/clip_sequence_detector.h"

namespace zorvela::clip_sequence_detector {

struct PreparedTemporalFrame {
  cv::Mat frame;  // the caller's frame itself, not copied
  cv::Mat gray;   // 8-bit grey at frame resolution
  Geometry geometry;
  cv::Mat inputs;  // float32, 1 x 6 x height x width
};

// Letterboxed RGB canvas (height x width x 3, grey 114 around) and its geometry.
std::pair<cv::Mat, Geometry> prepare_image_shape(const cv::Mat& image, int width, int height);
// A one-channel residual pasted into the same rectangle, 0 around it.
cv::Mat residual_canvas(const cv::Mat& residual, const Geometry& geometry, int width, int height);
// A Gaussian spot (float32) around the mapped point, 0 elsewhere.
cv::Mat prior_canvas(const std::optional<Point>& point, const Geometry& geometry, int width, int height, double sigma);

}  // namespace zorvela::clip_sequence_detector
