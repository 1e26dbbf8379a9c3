#pragma once
// The tracking arena: a rectangle or a circle in frame pixels, read from the
// task, completed once the video is open, tested and drawn every frame.
#include <array>
#include <optional>
#include <string>

#include <opencv2/core/types.hpp>

#include "base/json.h"
#include "sidepair_tracker/run_state.h"

namespace cv {
class BackgroundSubtractor;
}

namespace zorvela::sidepair_tracker {

// Lenient number: comma as decimal point, finite values only; bools, None and
// containers give the fallback.
std::optional<double> _safe_float(const json::Value& value, std::optional<double> fallback = std::nullopt);

std::string normalize_tracking_arena_shape(const json::Value& value);
// None, JSON text or an object; nullopt for anything incomplete.
std::optional<CirclePercent> parse_tracking_arena_circle(const json::Value& value);

// Thrown with the exact "[TASK ERROR] ..." text when ramka cannot be read.
struct TaskError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Set-up while the task is read: ramka, shape and percent circle. Prints the
// "[TASK] Zone (raw): ..." line.
void setup_tracking_arena(DetectionSetUp& state, const std::string& ramka, const json::Value& shape,
                          const json::Value& circle_json);
// Once the video is open: percent rectangle to pixels, area limits, pixel circle,
// and the two "[TASK] ..." lines.
void complete_tracking_arena(DetectionSetUp& state, int frame_width, int frame_height);

// max_area, min_area and zone_ratio from the zone rectangle.
void recompute_area_limits(DetectionSetUp& state);
void sync_tracking_arena_circle_px(DetectionSetUp& state, int frame_width, int frame_height);
bool point_in_tracking_arena(const DetectionSetUp& state, double x, double y, double margin = 0);
bool detector_candidate_in_tracking_arena(const DetectionSetUp& state, double x, double y, double width, double height);
void draw_tracking_arena_mask(const DetectionSetUp& state, cv::Mat& mask);
void draw_tracking_arena_overlay(const DetectionSetUp& state, cv::Mat& frame, const std::array<int, 3>& color,
                                 int thickness = 2);

// The smallest rectangle holding every pixel of the arena's mask in a frame
// of that size; the whole frame when the arena holds none of it.
cv::Rect tracking_arena_box(const DetectionSetUp& state, cv::Size frame);
// The background model learns part, a frame's pixels inside box (box within a
// frame of that size); mask, the frame's size, gets the model's values there
// and 0 elsewhere (scratch is the caller's). The model keeps one mixture per
// pixel, so inside the box the values are those of learning whole frames.
void learn_background_part(cv::BackgroundSubtractor& model, const cv::Mat& part, const cv::Rect& box, cv::Size frame,
                           cv::Mat& scratch, cv::Mat& mask);

}  // namespace zorvela::sidepair_tracker
