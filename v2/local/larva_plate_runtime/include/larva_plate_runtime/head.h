#pragma once
// Head corrections from the body's shape: the thick end, and a dark thick
// blob when the ends are ambiguous. Both change the record in place.
#include <array>

#include <opencv2/core/mat.hpp>

#include "base/json.h"

namespace zorvela::larva_plate {

// `probability`: the body probability plane; `box` in its coordinates.
json::Value& thickness_head(const cv::Mat& probability, const std::array<double, 4>& box, json::Value& row);
json::Value& rescue_dark_thick_head(const cv::Mat& probability, const std::array<double, 4>& box, json::Value& row,
                                    const cv::Mat& current, const cv::Mat& background);

// max(4, min(14, points / 5)): path points measured at each end.
int end_window(int points);

}  // namespace zorvela::larva_plate
