#pragma once
// The well decoder's skeleton: thinning that never removes border pixels,
// the longest endpoint path, and the body span of a decoded outline.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/json.h"

namespace zorvela::larva_plate {

// The 2 x 512 removal table, built once per process.
const std::array<std::array<std::uint8_t, 512>, 2>& plate_thinning_table();

// 0/1 skeleton of the pixels > 0; the outermost rows and columns are never thinned.
cv::Mat thin_binary_mask(const cv::Mat& mask);

// (x, y) points of the longest endpoint path (from its later to its earlier
// endpoint in row-major order) and the skeleton; an empty path for fewer than
// 12 skeleton pixels or fewer than 2 endpoints.
std::pair<std::vector<cv::Point>, cv::Mat> skeleton_endpoints(const cv::Mat& body);

// Larger side of the bounding box of a decoded well's "contour" vertices;
// throws std::invalid_argument when the contour is missing or empty.
double body_span(const json::Value& row);

}  // namespace zorvela::larva_plate
