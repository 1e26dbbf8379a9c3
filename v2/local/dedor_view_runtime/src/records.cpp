/*
 * Converts detections into JSON records and tracking states, and extrapolates states to a later
 * frame at constant velocity. Prediction reads the last-seen frames stored in a state, so those
 * must be kept current whenever its position changes.
 */
#include "dedor_view_runtime/records.h"

#include <algorithm>

namespace zorvela::dedor_view_runtime {

namespace {

// Limits the time step to 1..5 frames: a gap of 12 counts as 5, so a long-lost target does not
// drift far, and an equal or earlier frame counts as 1.
std::int64_t gap(std::int64_t frame, std::int64_t last) {
  return std::min<std::int64_t>(5, std::max<std::int64_t>(1, frame - last));
}

json::Value optional_value(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

// Absent optional values are written as null rather than left out, so the set of keys is the same
// for every detection.
json::Value to_dict(const ViewDetection& d) {
  json::Value out = json::Value::object();
  out["frame"] = d.frame;
  out["center_x"] = d.center_x;
  out["center_y"] = d.center_y;
  out["left"] = d.left;
  out["top"] = d.top;
  out["width"] = d.width;
  out["height"] = d.height;
  out["area"] = d.area;
  out["score"] = d.score;
  out["mean_bgr"] = {d.mean_bgr[0], d.mean_bgr[1], d.mean_bgr[2]};
  out["view"] = d.view;
  out["profile_index"] = d.profile_index ? json::Value(*d.profile_index) : json::Value(nullptr);
  out["axis_x"] = d.axis_x;
  out["axis_y"] = d.axis_y;
  out["axis_quality"] = d.axis_quality;
  out["heading_x"] = d.heading_x;
  out["heading_y"] = d.heading_y;
  out["heading_quality"] = d.heading_quality;
  out["head_center_x"] = optional_value(d.head_center_x);
  out["head_center_y"] = optional_value(d.head_center_y);
  out["long_axis"] = d.long_axis;
  out["short_axis"] = d.short_axis;
  json::Value sig = json::Value::array();
  for (double v : d.texture_signature) sig.push_back(v);
  out["texture_signature"] = std::move(sig);
  return out;
}

// A single detection says nothing about speed, so velocity keeps the struct's initial value.
ViewState ViewState::from_detection(const ViewDetection& d) {
  ViewState s;
  s.x = d.center_x;
  s.y = d.center_y;
  s.width = d.width;
  s.height = d.height;
  s.mean_bgr = d.mean_bgr;
  s.axis_x = d.axis_x;
  s.axis_y = d.axis_y;
  s.heading_x = d.heading_x;
  s.heading_y = d.heading_y;
  s.heading_quality = d.heading_quality;
  s.head_x = d.head_center_x;
  s.head_y = d.head_center_y;
  s.texture_signature = d.texture_signature;
  s.last_frame = d.frame;
  return s;
}

std::pair<double, double> ViewState::predicted(std::int64_t frame) const {
  const auto dt = static_cast<double>(gap(frame, last_frame));
  return {x + vx * dt, y + vy * dt};
}

// Each axis has its own last frame and thus its own step. At frame 102, an x last seen at 100
// moves by 2 * vx, while a z last seen at 92 moves by 5 * vz.
std::array<double, 3> WorldState::predicted(std::int64_t frame) const {
  return {x + vx * static_cast<double>(gap(frame, last_x_frame)),
          y_depth + vy * static_cast<double>(gap(frame, last_y_frame)),
          z_height + vz * static_cast<double>(gap(frame, last_z_frame))};
}

}  // namespace zorvela::dedor_view_runtime
