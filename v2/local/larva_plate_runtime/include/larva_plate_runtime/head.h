#pragma once
// Head corrections from the body's shape: the thick end, and a dark thick
// blob when the ends are ambiguous. Both change the record in place.
#include <array>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "larva_plate_runtime/decode.h"

namespace zorvela::larva_plate {

// `probability`: the body probability plane; `box` in its coordinates.
// `known`: the body decode_well found on that plane and box at the body
// threshold, taken instead of labelling it again (and its distance
// transform kept there for the next stage).
json::Value& thickness_head(const cv::Mat& probability, const std::array<double, 4>& box, json::Value& row,
                            WellBody* known = nullptr);
json::Value& rescue_dark_thick_head(const cv::Mat& probability, const std::array<double, 4>& box, json::Value& row,
                                    const cv::Mat& current, const cv::Mat& background, WellBody* known = nullptr);

// max(4, min(14, points / 5)): path points measured at each end.
int end_window(int points);

}  // namespace zorvela::larva_plate
