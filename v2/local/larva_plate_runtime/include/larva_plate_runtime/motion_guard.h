#pragma once
// The motion guard: which head continues a well's trajectory in this frame,
// and whether the trajectory breaks here.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "larva_plate_runtime/flow.h"

namespace zorvela::larva_plate {

inline constexpr double MIN_ANCHOR_STEP_PX = 8.0;
inline constexpr double MAX_ANCHOR_STEP_PX = 24.0;
inline constexpr double ANCHOR_SPAN_FRACTION = 0.2;

struct AnchorAnswer {
  Head head;
  std::string source;
  bool boundary = false;
  std::optional<double> gate;
  bool head_is_flowed = false;  // the head is the flowed point passed in
  bool operator==(const AnchorAnswer&) const = default;
};

// 20 % of the body span, clamped to 8..24 pixels.
double base_step_gate(double span);
// min(38, max(base gate, 0.55 x span)).
double anatomical_fast_gate(double span);

AnchorAnswer v55_anchor(const json::Value& row, const Head& flowed, const Head& prior);
AnchorAnswer reject_instant_reversal(const AnchorAnswer& answer, const Head& prior, const Head& prior_motion);
AnchorAnswer choose_motion_guarded_anchor(const json::Value& row, const Head& flowed, const Head& prior,
                                          const Head& prior_motion);

// Largest distance-transform value of the filled contour within a 9 x 9
// window around each point; 0.0 where the window misses the padded mask.
std::vector<double> local_body_radii(const json::Value& row, const std::vector<std::array<double, 2>>& points);

}  // namespace zorvela::larva_plate
