#pragma once
// The camera model of the synthetic validation renders: a side pinhole camera
// looking at the tank's front face and an orthographic top camera, framed
// from the render's scenario file.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dedor_view_runtime/records.h"

namespace zorvela::dedor_view_runtime {

using FrameSize = std::array<std::int64_t, 2>;  // width, height in pixels

struct UnitySyntheticRig {
  double width_cm = 0, height_cm = 0, depth_cm = 0;
  double side_fov_deg = 0, side_standoff_cm = 0;
  FrameSize side_size{0, 0}, top_size{0, 0};
  double framing_reach_cm = 1.5;

  // Reads tank.innerX/Y/Z, camera.fov and camera.sideStandoff; the standoff
  // grows until the tank plus the reach fits the side image.
  static UnitySyntheticRig from_scenario(const std::string& path, FrameSize side_size, FrameSize top_size);

  double top_orthographic_half_height_cm() const;
  // (x_n, depth_n) of a top detection.
  std::pair<double, double> top_to_normalized(const ViewDetection& d, bool mirrored_x) const;
  // (x_n, height_n) of a side detection lying at the given normalised depth.
  std::pair<double, double> side_to_normalized_at_depth(const ViewDetection& d, double depth_normalized) const;
  // Horizontal distance, in side-image widths, between the detection and the tank point's projection.
  double side_reprojection_error_normalized(const ViewDetection& d, double x_normalized, double depth_normalized) const;
  // (x, depth, height) in cm of a normalised point of exactly three values.
  std::array<double, 3> normalized_to_cm(const std::vector<double>& point) const;

  bool operator==(const UnitySyntheticRig&) const = default;
};

}  // namespace zorvela::dedor_view_runtime
