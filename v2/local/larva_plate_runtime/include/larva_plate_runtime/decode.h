#pragma once
// One well's probability map decoded into a larva body with outline, head,
// centre and tail (the DecodedWell record), or a not-found record.
#include <array>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/json.h"

namespace zorvela::larva_plate {

inline constexpr double BODY_THRESHOLD = 0.5;

// Channel planes of a (channel, row, column) float32 probability map:
// body, head, centre, tail (further planes are ignored).
using ProbabilityPlanes = std::vector<cv::Mat>;

// The DecodedWell record: {"found": false, "reason": ...} or the 15 found keys.
json::Value decode_well(const ProbabilityPlanes& probability, const std::array<double, 4>& box,
                        double threshold = BODY_THRESHOLD);

}  // namespace zorvela::larva_plate
