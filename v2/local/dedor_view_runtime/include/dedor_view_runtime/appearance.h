#pragma once
// Colour and size comparisons of fish between views and frames.
#include <array>
#include <vector>

#include "dedor_view_runtime/records.h"

namespace zorvela::dedor_view_runtime {

// (hue in [0, 1), saturation, value) of a blue-green-red colour on the 0-255
// scale; channels are clamped with the bound first, so NaN reads as 255.
std::array<double, 3> hsv_signature(const std::vector<double>& bgr);
// Illumination-tolerant colour distance in [0, 2.16], symmetric.
double chromatic_cost(const std::vector<double>& reference_bgr, const std::vector<double>& observed_bgr);
// |ln| of the box-area ratio, capped at 2.0.
double appearance_cost(const ViewState& state, const ViewDetection& detection);

}  // namespace zorvela::dedor_view_runtime
