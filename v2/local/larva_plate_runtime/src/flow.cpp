#include "larva_plate_runtime/flow.h"

#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace zorvela::larva_plate {

namespace {

const cv::Size kWindow(15, 15);
constexpr int kLevels = 2;

// Frames or pyramids alike.
Propagation propagate_over(cv::InputArray previous, cv::InputArray current, const std::vector<Head>& heads,
                           const std::vector<Box>& boxes) {
  Propagation out{std::vector<Head>(heads.size()), std::vector<std::optional<double>>(heads.size())};
  std::vector<std::size_t> tracked;
  std::vector<cv::Point2f> start;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (!heads[i]) continue;
    if (i >= boxes.size()) throw std::invalid_argument("fewer well boxes than heads");
    tracked.push_back(i);
    start.emplace_back(static_cast<float>((*heads[i])[0]), static_cast<float>((*heads[i])[1]));
  }
  if (tracked.empty()) return out;
  const cv::Size window = kWindow;
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.03);
  std::vector<cv::Point2f> forward, back;
  std::vector<std::uint8_t> forward_status, back_status;
  std::vector<float> ignored;
  cv::calcOpticalFlowPyrLK(previous, current, start, forward, forward_status, ignored, window, kLevels, criteria, 0,
                           1e-4);
  if (forward.size() != start.size() || forward_status.size() != start.size()) return out;
  cv::calcOpticalFlowPyrLK(current, previous, forward, back, back_status, ignored, window, kLevels, criteria, 0, 1e-4);
  if (back.size() != start.size() || back_status.size() != start.size()) return out;
  for (std::size_t k = 0; k < tracked.size(); ++k) {
    if (!forward_status[k] || !back_status[k]) continue;
    const double x = forward[k].x, y = forward[k].y;
    const cv::Point2f round_trip = back[k] - start[k];
    const double fb = static_cast<double>(std::sqrt(round_trip.x * round_trip.x + round_trip.y * round_trip.y));
    const auto& b = boxes[tracked[k]];
    const cv::Point2f step = forward[k] - start[k];
    const float moved = std::sqrt(step.x * step.x + step.y * step.y);
    if (!std::isfinite(x) || !std::isfinite(y) || !(fb <= FLOW_FORWARD_BACKWARD_LIMIT_PX)) continue;
    if (!(b[0] <= x && x < b[2] && b[1] <= y && y < b[3]) || !(moved <= 20.0f)) continue;
    out.flowed[tracked[k]] = std::array<double, 2>{x, y};
    out.errors[tracked[k]] = fb;
  }
  return out;
}

}  // namespace

Propagation propagate(const cv::Mat& previous, const cv::Mat& current, const std::vector<Head>& heads,
                      const std::vector<Box>& boxes) {
  return propagate_over(previous, current, heads, boxes);
}

FlowPyramid flow_pyramid(const cv::Mat& frame) {
  FlowPyramid pyramid;
  flow_pyramid_into(frame, pyramid);
  return pyramid;
}

void flow_pyramid_into(const cv::Mat& frame, FlowPyramid& pyramid) {
  // OpenCV writes every place of each level and its border again.
  cv::buildOpticalFlowPyramid(frame, pyramid, kWindow, kLevels, true);
}

Propagation propagate(const FlowPyramid& previous, const FlowPyramid& current, const std::vector<Head>& heads,
                      const std::vector<Box>& boxes) {
  return propagate_over(previous, current, heads, boxes);
}

bool point_on_body(const Head& point, const json::Value& row, double tolerance) {
  if (!point || !row.is_object()) return false;
  const auto found = row.find("found");
  if (found == row.end() || found->is_null() || (found->is_boolean() && !found->get<bool>())) return false;
  std::vector<cv::Point2f> contour;
  for (const auto& p : row.at("contour"))
    contour.emplace_back(static_cast<float>(p.at(0).get<double>()), static_cast<float>(p.at(1).get<double>()));
  return cv::pointPolygonTest(contour, cv::Point2f(static_cast<float>((*point)[0]), static_cast<float>((*point)[1])),
                              true) >= -tolerance;
}

}  // namespace zorvela::larva_plate
