#pragma once
// The records the two-view shoal runtime passes between its stages: one
// detected body in one view, and the per-view and volumetric state of an identity.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::dedor_view_runtime {

using Bgr = std::array<double, 3>;

// A value record: built once, compared field by field. Pixel coordinates are
// of the view's full-resolution frame.
struct ViewDetection {
  std::int64_t frame = 0;
  double center_x = 0, center_y = 0;
  double left = 0, top = 0, width = 0, height = 0;
  double area = 0;
  double score = 0;
  Bgr mean_bgr{0, 0, 0};
  std::string view;
  std::optional<std::int64_t> profile_index;
  double axis_x = 1.0, axis_y = 0.0, axis_quality = 0.0;
  double heading_x = 0.0, heading_y = 0.0, heading_quality = 0.0;
  std::optional<double> head_center_x, head_center_y;
  double long_axis = 0.0, short_axis = 0.0;
  std::vector<double> texture_signature;

  std::pair<double, double> center() const { return {center_x, center_y}; }
  bool operator==(const ViewDetection&) const = default;
};

// The 23 fields by name, in declaration order (absent values as null).
json::Value to_dict(const ViewDetection& d);

// Motion and appearance of one identity in one view; updated in place by the tracker.
struct ViewState {
  double x = 0, y = 0;
  double vx = 0.0, vy = 0.0;
  double width = 0.0, height = 0.0;
  Bgr mean_bgr{0.0, 0.0, 0.0};
  double axis_x = 1.0, axis_y = 0.0;
  double heading_x = 0.0, heading_y = 0.0, heading_quality = 0.0;
  std::optional<double> head_x, head_y;
  double head_vx = 0.0, head_vy = 0.0;
  std::vector<double> texture_signature;
  std::int64_t last_frame = 0;

  static ViewState from_detection(const ViewDetection& d);
  // Constant velocity over a gap clamped to 1..5 frames.
  std::pair<double, double> predicted(std::int64_t frame) const;
};

// The volumetric state of one identity, normalised to the tank; each axis
// keeps the frame of its own last update.
struct WorldState {
  double x = 0, y_depth = 0, z_height = 0;
  double vx = 0.0, vy = 0.0, vz = 0.0;
  std::int64_t last_x_frame = 0, last_y_frame = 0, last_z_frame = 0;

  std::array<double, 3> predicted(std::int64_t frame) const;
};

}  // namespace zorvela::dedor_view_runtime
