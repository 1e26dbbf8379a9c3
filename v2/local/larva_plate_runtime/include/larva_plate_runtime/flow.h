#pragma once
// Heads carried from the previous canvas frame into the current one by
// pyramidal Lucas-Kanade flow, and the on-body test of a point.
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "larva_plate_runtime/background.h"

namespace zorvela::larva_plate {

inline constexpr double FLOW_FORWARD_BACKWARD_LIMIT_PX = 4.0;
inline constexpr double POINT_ON_BODY_TOLERANCE = 3.0;

using Head = std::optional<std::array<double, 2>>;

struct Propagation {
  std::vector<Head> flowed;
  std::vector<std::optional<double>> errors;  // forward-backward error of each kept head
};

// One forward and one backward flow call for all present heads; a head is
// kept when both passes found it, it is finite, the passes agree within 4
// pixels, it stays inside its box and it moved at most 20 pixels.
Propagation propagate(const cv::Mat& previous, const cv::Mat& current, const std::vector<Head>& heads,
                      const std::vector<Box>& boxes);

// A frame's image pyramid exactly as the flow call builds it from the frame
// (two levels below it, bordered for the 15 x 15 window), with the gradients
// the call would compute from it: built once per frame, for both calls it
// takes part in.
using FlowPyramid = std::vector<cv::Mat>;
FlowPyramid flow_pyramid(const cv::Mat& frame);
// The same into `pyramid`, over the buffers it already has where their sizes
// fit (nobody else may hold them): a frame's pyramid is megabytes.
void flow_pyramid_into(const cv::Mat& frame, FlowPyramid& pyramid);
// propagate over two frames' pyramids; the same answers as over the frames.
Propagation propagate(const FlowPyramid& previous, const FlowPyramid& current, const std::vector<Head>& heads,
                      const std::vector<Box>& boxes);

// On, inside, or at most `tolerance` outside the found row's contour.
bool point_on_body(const Head& point, const json::Value& row, double tolerance = POINT_ON_BODY_TOLERANCE);

}  // namespace zorvela::larva_plate
