#pragma once
// One plate's wells from the task's tracking arenas, in frame pixels, and the
// square crop of a well for the network with the two mappings back.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/json.h"

namespace zorvela::larva_plate_tracker {

struct Well {
  std::string id, name;
  std::optional<std::int64_t> row, column;
  double center_x = 0.0, center_y = 0.0, radius = 0.0, side = 0.0;
  std::string source_shape;
  bool operator==(const Well&) const = default;
};

// Throws std::invalid_argument with "fry_plate_top_requires_tracking_arenas",
// "fry_plate_top_tracking_arena_invalid" or "fry_plate_top_tracking_arena_too_small";
// conversion and JSON errors pass on.
std::vector<Well> parse_wells(const json::Value& task, std::int64_t width, std::int64_t height);

// INPUT_SIZE x INPUT_SIZE: the well's square (side rounded half to even, at
// least 8) sampled around its centre, edges repeated, then area-resized.
cv::Mat crop(const cv::Mat& image, const Well& well);
// The same into out, whose buffer is reused when it already has the size.
void crop(const cv::Mat& image, const Well& well, cv::Mat& out);

std::pair<double, double> point_to_frame(double u, double v, const Well& well);

// (centre x, centre y, width, height) of the mask's elements above 0, in frame pixels.
std::array<double, 4> mask_bbox(const cv::Mat& mask, const Well& well);

}  // namespace zorvela::larva_plate_tracker
