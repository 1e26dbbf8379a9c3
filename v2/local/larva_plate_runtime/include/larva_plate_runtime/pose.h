#pragma once
// Per-frame corrections and summaries around the well decodes: the global
// exposure shift, heads pulled back onto their body, the posture fields and
// the body box.
#include <array>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "larva_plate_runtime/background.h"

namespace zorvela::larva_plate {

inline constexpr int EXPOSURE_SAMPLE_WELLS = 8;
inline constexpr double EXPOSURE_SHIFT_THRESHOLD = 18.0;
inline constexpr double HEAD_CONTOUR_TOLERANCE = 3.0;

// The wells whose centres measure the exposure: min(8, n) evenly spaced, floored.
std::vector<int> exposure_sample_wells(int well_count);

// (image, shift). Below 18 grey levels of shift the image is `current` itself
// (same buffer) and the shift 0.0; otherwise a new image shifted back by the
// shift rounded half to even.
std::pair<cv::Mat, double> normalize_exposure(const cv::Mat& current, const cv::Mat& background,
                                              const std::vector<Box>& boxes);

// Moves a found head lying more than 3 pixels outside its contour onto the
// nearest filled-contour pixel (row-major first on ties); returns `row`.
json::Value& project_head_to_contour(json::Value& row);

// heading_degrees, bend_degrees, body_axis_length_pixels, pose_class.
json::Value pose_fields(const json::Value& row);

// (centre x, centre y, width, height) of the contour; zeros when nothing was found.
std::array<double, 4> bbox_from_contour(const json::Value& row);

}  // namespace zorvela::larva_plate
