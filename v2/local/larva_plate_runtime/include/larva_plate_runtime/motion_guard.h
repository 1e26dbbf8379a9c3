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

// A step the whole body made: where the guarded answer breaks the trajectory
// (or keeps a flowed head) for a head step beyond the base gate, but the
// body's centre moved with the head, so that the head keeps its place on the
// body (the offset of the head from the centre changed by at most
// max(base gate, 0.35 x span)) and the step is at most 1.5 x span + base gate,
// the candidate continues the trajectory as "whole_body_step" (not for a body
// whose rim cut was rejected). At low frame rates a larva's bout moves it
// farther than the base gate in one frame; a head that jumps to the other end
// of the body changes its offset by about the body's length and still breaks,
// as does a step that the instant-reversal check turns back, unless the head
// is anatomically decisive (the larva turned round).
AnchorAnswer whole_body_step(const AnchorAnswer& guarded, const json::Value& row, const Head& prior,
                             const Head& prior_center, const Head& prior_motion);

// Largest distance-transform value of the filled contour within a 9 x 9
// window around each point; 0.0 where the window misses the padded mask.
std::vector<double> local_body_radii(const json::Value& row, const std::vector<std::array<double, 2>>& points);

}  // namespace zorvela::larva_plate
