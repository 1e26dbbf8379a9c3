#pragma once
// Well decoding guarded against a body merged with the well's rim.
#include <array>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "larva_plate_runtime/decode.h"

namespace zorvela::larva_plate {

// `probability`: the frame's map over the canvas; `box` a well box; `current`
// and `background` canvas-size 8-bit grey images; `peaks`, when given, those
// of the box's planes 1-3 (see decode_well).
json::Value ring_guarded_decode(const ProbabilityPlanes& probability, const std::array<double, 4>& box,
                                const cv::Mat& current, const cv::Mat& background, const BoxPeaks* peaks = nullptr);

// A flashed frame's well: the body channel kept only where the frame is more
// than 15 grey levels darker than the background.
json::Value flash_guarded_decode(const ProbabilityPlanes& probability, const std::array<double, 4>& box,
                                 const cv::Mat& current, const cv::Mat& background, const BoxPeaks* peaks = nullptr);

// The central ellipse of a well box (half-axes 0.55 of the box's, boundary
// excluded), 0/1 8-bit; the 16 most recently used sizes are kept and shared.
std::shared_ptr<const cv::Mat> central_well_mask(int width, int height);

// The normalised elliptic radius of a crop pixel (0 at the crop's middle, 1 on
// the ellipse touching its border pixels' outer edges).
double rim_radius(int row, int column, int height, int width);

}  // namespace zorvela::larva_plate
