// The motion guard's anchor rules, gates and the instant-reversal check.
#include <gtest/gtest.h>

#include "larva_plate_runtime/motion_guard.h"

namespace zorvela::larva_plate {
namespace {

using P = std::array<double, 2>;

// A found row with its head and a body box from x0 to x0 + span, rows 96 to 104.
json::Value body(P head, double span, double x0 = 90) {
  // Both ends are cut to whole pixels. The box is only 8 pixels high, so the longer side, `span`,
  // is what the expected gates in these tests are worked from.
  const int a = static_cast<int>(x0), b = static_cast<int>(x0 + span);
  return json::Value{
      {"found", true}, {"head", {head[0], head[1]}}, {"contour", {{a, 96}, {b, 96}, {b, 104}, {a, 104}}}};
}

// A row that just qualifies for the anatomical override: a ratio of 1.35 passes, while 1.34 is
// refused among the spoilers below.
json::Value anatomical(P head, double span) {
  json::Value r = body(head, span);
  r["thickness_decision"] = "thick_end";
  r["end_thickness_ratio"] = 1.35;
  r["ring_guard"] = "not_triggered";
  return r;
}

// Takes a plain head and gate, so answers that lack either are written out as AnchorAnswer with
// nullopt.
AnchorAnswer answer(P head, const char* source, bool boundary, double gate, bool flowed = false) {
  return {head, source, boundary, gate, flowed};
}

TEST(LarvaPlateMotionGuard, Gates) {
  // The base gates fit a fifth of the span held between 8 and 24: 60 gives 12, 20 would give 4 and
  // is raised to 8, 150 would give 30 and is cut to 24. The fast gates fit 0.55 of the span held
  // between 8 and 38: 20 gives 11, 60 gives 33.
  const std::pair<double, std::array<double, 2>> cases[] = {
      {0, {8.0, 8.0}}, {20, {8.0, 11.0}}, {60, {12.0, 33.0}}, {100, {20.0, 38.0}}, {150, {24.0, 38.0}}};
  for (const auto& [span, gates] : cases) {
    EXPECT_EQ(base_step_gate(span), gates[0]) << span;
    EXPECT_EQ(anatomical_fast_gate(span), gates[1]) << span;
  }
}

TEST(LarvaPlateMotionGuard, BaselineRule) {
  const P prior{100, 100};
  const json::Value lost{{"found", false}};
  // A lost row gives no head even when a flowed one is at hand. It counts as a boundary only if
  // there was a prior anchor to break from, hence true here and false in the next check.
  EXPECT_EQ(v55_anchor(lost, P{1, 1}, prior), (AnchorAnswer{std::nullopt, "unknown", true, std::nullopt, false}));
  EXPECT_EQ(v55_anchor(lost, std::nullopt, std::nullopt),
            (AnchorAnswer{std::nullopt, "unknown", false, std::nullopt, false}));
  EXPECT_EQ(v55_anchor(body({130, 100}, 60), std::nullopt, std::nullopt),
            answer({130, 100}, "neural_reacquired", true, 12.0));
  // Exactly one gate away connects; a hair farther re-acquires.
  EXPECT_EQ(v55_anchor(body({112, 100}, 60), std::nullopt, prior), answer({112, 100}, "neural_connected", false, 12.0));
  EXPECT_EQ(v55_anchor(body({112.01, 100}, 60), std::nullopt, prior).source, "neural_reacquired");
  // A fast step that flow confirms (candidate and flowed head 8.0 apart), span 60: fast gate 27.
  EXPECT_EQ(v55_anchor(body({120, 100}, 60), P{112, 100}, prior), answer({120, 100}, "neural_flow_fast", false, 27.0));
  // The same 20 pixel step as above, but a rejected cut bars the fast route. The flowed head lies
  // 12 from the prior, just inside the base gate, so it is kept instead and the gate reported is
  // 12 again.
  json::Value cut = body({120, 100}, 60);
  cut["ring_guard"] = "cut_rejected";
  EXPECT_EQ(v55_anchor(cut, P{112, 100}, prior), answer({112, 100}, "flow_anchor_conflict", false, 12.0, true));
  EXPECT_EQ(v55_anchor(body({120, 100}, 60), P{112.1, 90}, prior).source, "neural_reacquired");
  // Within the gate of the prior but far from the flowed head.
  const P near_prior{120, 100};
  // The candidate is 10 from the prior but 20 from the flowed head, so flow wins. In the next
  // check the two are about 15.6 apart, which is still close enough for the candidate to connect.
  EXPECT_EQ(v55_anchor(body({130, 100}, 60), P{110, 100}, near_prior),
            answer({110, 100}, "flow_anchor_conflict", false, 12.0, true));
  EXPECT_EQ(v55_anchor(body({130, 100}, 60), P{120, 88}, near_prior),
            answer({130, 100}, "neural_connected", false, 12.0));
}

TEST(LarvaPlateMotionGuard, AnatomicalOverride) {
  const P prior{100, 100}, motion{25, 0};
  // A step of 30 is past the base gate of 12 but inside the fast gate of 33. With neither motion
  // nor a prior to lean on, the next two checks fall back to the baseline's re-acquisition.
  EXPECT_EQ(choose_motion_guarded_anchor(anatomical({130, 100}, 60), std::nullopt, prior, motion),
            answer({130, 100}, "anatomical_fast", false, 33.0));
  EXPECT_EQ(choose_motion_guarded_anchor(anatomical({130, 100}, 60), std::nullopt, prior, std::nullopt),
            answer({130, 100}, "neural_reacquired", true, 12.0));
  EXPECT_EQ(choose_motion_guarded_anchor(anatomical({130, 100}, 60), std::nullopt, std::nullopt, motion),
            answer({130, 100}, "neural_reacquired", true, 12.0));
  // A head the baseline already connects keeps its source and its base gate; the override does not
  // relabel it.
  EXPECT_EQ(choose_motion_guarded_anchor(anatomical({112, 100}, 60), std::nullopt, prior, motion),
            answer({112, 100}, "neural_connected", false, 12.0));
  // Each entry spoils one condition on a fresh row, so a refusal can be laid to that key alone.
  // The last one adds a key that the good row lacks.
  const std::vector<std::pair<const char*, json::Value>> spoilers = {{"thickness_decision", "ambiguous"},
                                                                     {"end_thickness_ratio", 1.34},
                                                                     {"ring_guard", "rim_cut"},
                                                                     {"flash_guard", "x"}};
  for (const auto& [key, value] : spoilers) {
    json::Value r = anatomical({130, 100}, 60);
    r[key] = value;
    EXPECT_EQ(choose_motion_guarded_anchor(r, std::nullopt, prior, motion).source, "neural_reacquired") << key;
  }
  // A missing ring guard is refused like a bad one: absence is not read as "not_triggered".
  json::Value no_ring = anatomical({130, 100}, 60);
  no_ring.erase("ring_guard");
  EXPECT_EQ(choose_motion_guarded_anchor(no_ring, std::nullopt, prior, motion).source, "neural_reacquired");
  // An anatomical head within the fast gate beats a flowed head the baseline preferred.
  json::Value r = anatomical({125, 100}, 60);
  r["ring_guard"] = "not_triggered";
  // No motion is given, yet the override holds: the step of 25 is within 33, and the flowed head
  // is at hand.
  EXPECT_EQ(choose_motion_guarded_anchor(r, P{110, 100}, prior, std::nullopt),
            answer({125, 100}, "anatomical_fast", false, 33.0));
}

TEST(LarvaPlateMotionGuard, InstantReversal) {
  const P prior{100, 100};
  // The head steps 20 to the left after moving 20 to the right. The step is inside the gate of 24,
  // so only the reversal check can break the track; a previous motion of 18 leaves it connected.
  EXPECT_EQ(choose_motion_guarded_anchor(body({80, 100}, 120, 60), std::nullopt, prior, P{20, 0}),
            answer({80, 100}, "neural_reacquired", true, 24.0));
  EXPECT_EQ(choose_motion_guarded_anchor(body({80, 100}, 120, 60), std::nullopt, prior, P{18, 0}),
            answer({80, 100}, "neural_connected", false, 24.0));
  // Called directly, the check also breaks an answer taken from flow, keeping its head, gate and
  // flowed flag. An answer that is already a boundary comes back unchanged.
  const AnchorAnswer conflict = answer({80, 100}, "flow_anchor_conflict", false, 24.0, true);
  EXPECT_EQ(reject_instant_reversal(conflict, prior, P{20, 0}),
            answer({80, 100}, "neural_reacquired", true, 24.0, true));
  const AnchorAnswer broken = answer({80, 100}, "neural_reacquired", true, 24.0);
  EXPECT_EQ(reject_instant_reversal(broken, prior, P{20, 0}), broken);
}

TEST(LarvaPlateMotionGuard, LocalBodyRadii) {
  const json::Value row{{"found", true}, {"contour", {{10, 10}, {30, 10}, {30, 20}, {10, 20}}}};
  // The points lie at the centre, one pixel past the right edge, and far from the body.
  const auto radii = local_body_radii(row, {{20, 15}, {31, 15}, {100, 100}});
  ASSERT_EQ(radii.size(), 3u);
  // The middle row of an 11-row body: six steps of the 3 x 3 mask, 0.955 each.
  EXPECT_NEAR(radii[0], 6 * 0.955, 1e-3);
  // The pixel (27, 15) is 4 away from the point and four mask steps deep, 4 x 0.955 = 3.82, hence
  // the bound of 3.5.
  EXPECT_GT(radii[1], 3.5);  // just outside: the widest point within 4 pixels
  EXPECT_EQ(radii[2], 0.0);
}

}  // namespace
}  // namespace zorvela::larva_plate
