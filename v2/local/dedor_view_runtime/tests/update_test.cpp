/*
 * Feeds a stateful two-view tracker small hand-placed detections and checks the rows, counters and
 * view and world states it produces. The tests that go through update first give it a frame with
 * enough detections in both views to found the identities, so later expectations build on the
 * earlier calls in the same test. Forced assignments then dictate which detection each identity
 * takes, with a chosen margin, which isolates the bookkeeping from the matching. The last two
 * tests call the view and world state updates directly, with numbers that can be worked by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/json.h"
#include "common/py_error.h"
#include "dedor_view_runtime/joint_tracker.h"

namespace dv = zorvela::dedor_view_runtime;
namespace json = zorvela::json;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// The view sizes are the divisors that turn pixels into fractions: with 640 x 480, x = 100 becomes
// 0.15625 and y = 96 becomes 0.2.
dv::JointTrackerOptions sized(std::int64_t animals, dv::FrameSize side = {640, 480}, dv::FrameSize top = {640, 480}) {
  dv::JointTrackerOptions o;
  o.expected_animals = animals;
  o.side_size = side;
  o.top_size = top;
  return o;
}

// Size, colour and score are the same for each detection, so two of them in one view and frame
// differ only by position unless a test edits a field.
dv::ViewDetection at(std::int64_t frame, double x, double y, const char* view) {
  dv::ViewDetection d;
  d.frame = frame;
  d.center_x = x;
  d.center_y = y;
  d.width = 20;
  d.height = 10;
  d.area = 150;
  d.score = 1.0;
  d.mean_bgr = {40, 40, 40};
  d.view = view;
  return d;
}

// Keys come back in iteration order, so comparing them with a vector checks the order of the
// fields as well as their presence.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> k;
  for (const auto& [key, _] : v.items()) k.push_back(key);
  return k;
}

// Returns the last line of the error, type included, or an empty string if nothing was thrown, so
// a missing exception fails the comparison with an expected message.
std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return zorvela::pyerr::last_line(e);
  }
  return "";
}

// Each option holds one entry per identity: an index into that view's detections, or nullopt for
// not seen. The default margin of 1.0 is well above the 0.18 limit, so any ambiguity in such a
// frame has another cause.
dv::ForcedAssignment forced(dv::Option side, dv::Option top, double margin = 1.0, double cost = 0.5) {
  return {cost, margin, std::move(side), std::move(top)};
}

}  // namespace

TEST(JointUpdate, FirstFrameRowsAndCounters) {
  dv::JointTwoViewIdentityTracker t(sized(2));
  // One side detection: the identities cannot be founded yet.
  auto rows = t.update(1, {at(1, 100, 200, "side")}, {at(1, 100, 100, "top"), at(1, 500, 300, "top")});
  EXPECT_TRUE(rows.empty());
  // A frame that cannot found the identities still counts as incomplete, although it yields no
  // rows.
  EXPECT_EQ(t.incomplete_frames, 1);
  EXPECT_FALSE(t.initialized);
  EXPECT_TRUE(t.identities[0].rows.empty());

  rows =
      t.update(2, {at(2, 100, 240, "side"), at(2, 500, 120, "side")}, {at(2, 100, 96, "top"), at(2, 500, 300, "top")});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(t.initialized);
  EXPECT_EQ(t.incomplete_frames, 1);
  EXPECT_EQ(t.ambiguous_frames, 0);
  const json::Value& r = *rows[0];
  EXPECT_EQ(keys(r), (std::vector<std::string>{"frame", "identity_id", "identity_name", "display_bgr", "measured_side",
                                               "measured_top", "side", "top", "association_cost", "association_margin",
                                               "identity_ambiguous", "world_transition_ambiguous", "reacquired_axes",
                                               "world_3d_normalized", "world_normalized"}));
  EXPECT_EQ(r["frame"], 2);
  EXPECT_EQ(r["identity_id"], "fish_01");
  EXPECT_TRUE(r["identity_name"].is_null());
  // The founding frame has no association behind it: its cost is 0 and its margin null, and a null
  // margin does not make the row ambiguous.
  EXPECT_EQ(r["association_cost"], 0.0);
  EXPECT_TRUE(r["association_margin"].is_null());
  EXPECT_EQ(r["identity_ambiguous"], false);
  EXPECT_EQ(r["reacquired_axes"], json::Value::array());
  EXPECT_EQ(r["side"]["center_x"], 100.0);
  EXPECT_EQ(keys(r["side"]).size(), 23u);
  // The rows returned are the identity's rows themselves.
  EXPECT_EQ(rows[0].get(), t.identities[0].rows.back().get());
  const json::Value& w = r["world_3d_normalized"];
  EXPECT_EQ(keys(w), (std::vector<std::string>{"x", "y_depth", "z_height", "vx_per_frame", "vy_per_frame",
                                               "vz_per_frame", "measurement_mode", "measured_axes", "estimated_axes",
                                               "reacquired_axes", "cross_view_x_error"}));
  EXPECT_EQ(w["measurement_mode"], "stereo");
  // Both views put fish_01 at 100 / 640 = 0.15625, so their mean is the same value and the
  // cross-view error is 0.
  EXPECT_EQ(w["x"], 0.15625);
  EXPECT_EQ(w["y_depth"], 0.2);
  // Height grows upwards while image y grows downwards: 1 - 240 / 480 = 0.5. Depth is taken from
  // the top view without the flip, 96 / 480 = 0.2.
  EXPECT_EQ(w["z_height"], 0.5);
  EXPECT_EQ(w["cross_view_x_error"], 0.0);
  // Comparing the dumped text also pins the key order and the way the numbers are printed.
  EXPECT_EQ(json::dumps(r["world_normalized"]),
            R"({"x": 0.15625, "y_depth": 0.2, "z_height": 0.5, "cross_view_x_error": 0.0})");
}

TEST(JointUpdate, EqualLowestCostsTakeTheEarlierCandidate) {
  dv::JointTwoViewIdentityTracker t(sized(2));
  // Two fish seen at one place: every pairing costs the same.
  auto same = [](std::int64_t f) {
    return std::pair{std::vector{at(f, 300, 200, "side"), at(f, 300, 200, "side")},
                     std::vector{at(f, 300, 200, "top"), at(f, 300, 200, "top")}};
  };
  auto [s1, t1] = same(1);
  ASSERT_EQ(t.update(1, s1, t1).size(), 2u);
  auto [s2, t2] = same(2);
  auto rows = t.update(2, s2, t2);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    // The margin is the gap between the best and the next candidate, so a tie gives 0, which is
    // under the limit and marks both rows.
    EXPECT_EQ((*r)["association_margin"], 0.0);
    EXPECT_EQ((*r)["identity_ambiguous"], true);
  }
  // The counter goes up once per frame, not once per ambiguous row, and the founding frame adds
  // nothing.
  EXPECT_EQ(t.ambiguous_frames, 1);
  // The first enumerated option gives fish_01 detection 0 in both views.
  EXPECT_EQ((*rows[0])["side"]["frame"], 2);
  EXPECT_EQ(t.incomplete_frames, 0);
}

TEST(JointUpdate, MarginBoundaryAndNonFiniteMargins) {
  struct Case {
    double margin;
    bool ambiguous;
    json::Value written;
  };
  // The limit is strict: 0.18 itself is clear and 0.1799999 is ambiguous. Infinity and NaN count
  // as clear and are written as null, since JSON has no number for them. Finite margins and costs
  // are written to seven decimals, so 0.123456789 becomes 0.1234568.
  for (const Case& c : {Case{0.18, false, 0.18}, Case{0.1799999, true, 0.1799999}, Case{kInf, false, nullptr},
                        Case{std::nan(""), false, nullptr}, Case{0.123456789, true, 0.1234568}}) {
    // A new tracker for each case keeps ambiguous_frames down to the one forced frame.
    dv::JointTwoViewIdentityTracker t(sized(1));
    ASSERT_EQ(t.update(1, {at(1, 10, 10, "side")}, {at(1, 10, 10, "top")}).size(), 1u);
    auto rows = t.update(2, {at(2, 10, 10, "side")}, {at(2, 10, 10, "top")}, forced({0}, {0}, c.margin, 1.23456789));
    EXPECT_EQ((*rows[0])["identity_ambiguous"], c.ambiguous) << c.margin;
    EXPECT_EQ((*rows[0])["association_margin"], c.written) << c.margin;
    EXPECT_EQ((*rows[0])["association_cost"], 1.2345679);
    EXPECT_EQ(t.ambiguous_frames, c.ambiguous ? 1 : 0);
  }
}

TEST(JointUpdate, PartialAndPredictedPayloadsAndReacquiredAxes) {
  auto o = sized(1);
  // An even blend keeps the velocities easy to follow: z goes from 0.5 to 0.75 in frame 2, so vz
  // becomes 0 * 0.5 + 0.25 * 0.5 = 0.125.
  o.observed_velocity_weight = 0.5;
  dv::JointTwoViewIdentityTracker t(o);
  auto side = [](std::int64_t f, double y) { return std::vector{at(f, 320, y, "side")}; };
  auto top = [](std::int64_t f, double y) { return std::vector{at(f, 320, y, "top")}; };
  t.update(1, side(1, 240), top(1, 240));

  // Side only.
  auto r = *t.update(2, side(2, 120), {}, forced({0}, {std::nullopt}))[0];
  EXPECT_EQ(t.incomplete_frames, 1);
  EXPECT_EQ(r["measured_top"], false);
  EXPECT_TRUE(r["top"].is_null());
  // This block is filled only when both views measured the fish; the 3-D block below is still
  // written and names the axes that were estimated.
  EXPECT_TRUE(r["world_normalized"].is_null());
  EXPECT_EQ(r["world_3d_normalized"]["measurement_mode"], "side_partial");
  EXPECT_EQ(r["world_3d_normalized"]["measured_axes"], json::Value({"x", "z_height"}));
  EXPECT_EQ(r["world_3d_normalized"]["estimated_axes"], json::Value({"y_depth"}));
  EXPECT_FALSE(r["world_3d_normalized"].contains("cross_view_x_error"));
  EXPECT_EQ(r["world_3d_normalized"]["z_height"], 0.75);
  // The side jump of 0.25 is not a re-acquisition: the side was measured before.
  EXPECT_EQ(r["world_transition_ambiguous"], false);

  // Neither view.
  r = *t.update(3, {}, {}, forced({std::nullopt}, {std::nullopt}))[0];
  EXPECT_EQ(r["world_3d_normalized"]["measurement_mode"], "predicted_only");
  EXPECT_EQ(r["world_3d_normalized"]["measured_axes"], json::Value::array());
  EXPECT_EQ(r["world_3d_normalized"]["estimated_axes"], json::Value({"x", "y_depth", "z_height"}));
  // vz was 0.125 after frame 2, carried: 0.75 + 0.125.
  EXPECT_EQ(r["world_3d_normalized"]["z_height"], 0.875);

  // Top only, after a frame without it.
  r = *t.update(4, {}, top(4, 240), forced({std::nullopt}, {0}))[0];
  EXPECT_EQ(r["world_3d_normalized"]["measurement_mode"], "top_partial");
  EXPECT_EQ(r["world_3d_normalized"]["measured_axes"], json::Value({"x", "y_depth"}));
  EXPECT_EQ(r["world_3d_normalized"]["estimated_axes"], json::Value({"z_height"}));
  EXPECT_EQ(r["reacquired_axes"], json::Value({"y_depth"}));

  // Both back together after frames without them: side first.
  t.update(5, {}, {}, forced({std::nullopt}, {std::nullopt}));
  // With vz still 0.125, z was carried to 1.0 in frame 4 and 1.125 in frame 5, so the measured 0.5
  // is a jump of 0.625.
  r = *t.update(6, side(6, 240), top(6, 240), forced({0}, {0}))[0];
  EXPECT_EQ(r["reacquired_axes"], json::Value({"z_height", "y_depth"}));
  EXPECT_EQ(r["world_3d_normalized"]["reacquired_axes"], json::Value({"z_height", "y_depth"}));
  // z came back from the band's edge far below: a world transition, ambiguous despite a clear margin.
  EXPECT_EQ(r["world_transition_ambiguous"], true);
  EXPECT_EQ(r["identity_ambiguous"], true);
  EXPECT_FALSE(r.contains("world_3d_cm"));
}

TEST(JointUpdate, ReacquiredJumpBoundaryIsJudgedPerAxis) {
  // A top height of 20 px makes one pixel exactly 0.05 of depth.
  struct Case {
    double top_y;
    bool transition;
  };
  // Depth starts at 0 and is carried with no velocity through frame 2. Returning at 1 px is a jump
  // of exactly 0.05, still allowed; 1.0001 px gives 0.050005 and is flagged, which also makes the
  // identity ambiguous.
  for (const Case& c : {Case{1.0, false}, Case{1.0001, true}}) {
    dv::JointTwoViewIdentityTracker t(sized(1, {640, 480}, {640, 20}));
    t.update(1, {at(1, 320, 240, "side")}, {at(1, 320, 0, "top")});
    // Leaving out the top view here is what makes depth a re-acquired axis in frame 3; without the
    // gap its jump would not be judged.
    t.update(2, {at(2, 320, 240, "side")}, {}, forced({0}, {std::nullopt}));
    auto r = *t.update(3, {at(3, 320, 240, "side")}, {at(3, 320, c.top_y, "top")}, forced({0}, {0}))[0];
    EXPECT_EQ(r["reacquired_axes"], json::Value({"y_depth"}));
    EXPECT_EQ(r["world_transition_ambiguous"], c.transition) << c.top_y;
    EXPECT_EQ(r["identity_ambiguous"], c.transition) << c.top_y;
  }
  // Only z re-acquired: a large depth jump is not judged.
  dv::JointTwoViewIdentityTracker t(sized(1, {640, 480}, {640, 20}));
  t.update(1, {at(1, 320, 240, "side")}, {at(1, 320, 0, "top")});
  t.update(2, {}, {at(2, 320, 0, "top")}, forced({std::nullopt}, {0}));
  // Depth jumps by 10 / 20 = 0.5, ten times the limit, but the top view was measured in frame 2.
  // The axis that did return, z, comes back at its old height.
  auto r = *t.update(3, {at(3, 320, 240, "side")}, {at(3, 320, 10, "top")}, forced({0}, {0}))[0];
  EXPECT_EQ(r["reacquired_axes"], json::Value({"z_height"}));
  EXPECT_EQ(r["world_transition_ambiguous"], false);
}

TEST(JointUpdate, ForcedAssignmentIsCheckedBeforeAnythingChanges) {
  dv::JointTwoViewIdentityTracker t(sized(2));
  t.update(1, {at(1, 100, 100, "side"), at(1, 500, 100, "side")}, {at(1, 100, 100, "top"), at(1, 500, 100, "top")});
  // Two side detections but one top detection: index 1 is valid for the side and out of range for
  // the top, which the last case relies on.
  const std::vector side{at(2, 100, 100, "side"), at(2, 500, 100, "side")};
  const std::vector top{at(2, 100, 100, "top")};
  struct Case {
    dv::ForcedAssignment f;
    const char* message;
  };
  for (const Case& c :
       {Case{forced({0}, {0, std::nullopt}), "ValueError: forced assignment size does not match identity count"},
        Case{forced({0, 2}, {0, std::nullopt}),
             "ValueError: forced side assignment references an unavailable detection"},
        Case{forced({-1, 0}, {0, std::nullopt}),
             "ValueError: forced side assignment references an unavailable detection"},
        Case{forced({0, 1}, {0, 1}), "ValueError: forced top assignment references an unavailable detection"}}) {
    // The cases share one tracker, so anything changed before a throw would show in the row count
    // or last frame checked next.
    EXPECT_EQ(failure([&] { t.update(2, side, top, c.f); }), c.message);
    EXPECT_EQ(t.identities[0].rows.size(), 1u);
    EXPECT_EQ(t.identities[0].side->last_frame, 1);
  }
  // Repeats and missing entries are taken as given.
  auto rows = t.update(2, side, top, forced({1, 1}, {0, std::nullopt}));
  EXPECT_EQ((*rows[0])["side"]["center_x"], 500.0);
  EXPECT_EQ((*rows[1])["side"]["center_x"], 500.0);
  // Only the accepted call is counted, for fish_02's missing top view; the four rejected calls
  // left the counter alone.
  EXPECT_EQ(t.incomplete_frames, 1);
}

TEST(JointUpdate, ViewStateNumbers) {
  auto o = sized(1);
  dv::JointTwoViewIdentityTracker t(o);
  dv::ViewDetection first = at(10, 100, 50, "side");
  first.axis_x = 0.0;
  first.axis_y = 1.0;
  first.texture_signature = {1.0, 0.0};
  dv::ViewState s = t.update_view(std::nullopt, first, 10);
  EXPECT_EQ(s.vx, 0.0);
  EXPECT_EQ(s.last_frame, 10);
  EXPECT_EQ(s.x, 100.0);

  // Three frames later: a third of the displacement is the observed velocity.
  s.vx = 2.0;
  // (112 - 100) / 3 frames = 4.0, blended with the current velocity as 2.0 * 0.65 + 4.0 * 0.35 =
  // 2.7.
  dv::ViewDetection d = at(13, 112, 50, "side");  // observed 4.0 px/frame
  d.axis_x = 0.0;
  d.axis_y = -1.0;  // reversed into the current half-plane
  d.width = 40;
  d.mean_bgr = {140, 40, 40};
  d.heading_quality = 0.0;
  d.heading_x = 1.0;
  t.update_view_in_place(s, d, 13);
  EXPECT_DOUBLE_EQ(s.vx, 2.7);
  EXPECT_EQ(s.x, 112.0);
  EXPECT_EQ(s.axis_x, 0.0);
  EXPECT_EQ(s.axis_y, 1.0);
  // A quarter of the new width is taken: 20 * 0.75 + 40 * 0.25 = 25. Colour moves more slowly, at
  // 0.08.
  EXPECT_EQ(s.width, 25.0);
  EXPECT_EQ(s.mean_bgr[0], 40 * 0.92 + 140 * 0.08);
  EXPECT_EQ(s.heading_x, 0.0);                                      // quality 0 changes nothing
  EXPECT_EQ(s.texture_signature, (std::vector<double>{1.0, 0.0}));  // empty keeps the old one

  // A repeated frame uses a gap of 1; a zero heading takes the observation at once.
  d = at(13, 113, 50, "side");
  d.axis_x = 0.0;
  d.axis_y = 0.0;  // a zero axis leaves the current one
  d.heading_x = 3.0;
  d.heading_y = 4.0;
  d.heading_quality = 0.8;
  d.head_center_x = 115.0;
  d.head_center_y = 50.0;
  d.texture_signature = {0.0, 1.0};
  const double vx_before = s.vx;
  t.update_view_in_place(s, d, 13);
  EXPECT_EQ(s.vx, vx_before * 0.65 + 1.0 * 0.35);
  EXPECT_EQ(s.axis_y, 1.0);
  // The observed (3, 4) is scaled to unit length, giving (0.6, 0.8). Its quality is still blended
  // by a quarter: 0 * 0.75 + 0.8 * 0.25 = 0.2.
  EXPECT_DOUBLE_EQ(s.heading_x, 0.6);
  EXPECT_DOUBLE_EQ(s.heading_y, 0.8);
  EXPECT_EQ(s.heading_quality, 0.2);
  EXPECT_EQ(*s.head_x, 115.0);
  EXPECT_EQ(s.head_vx, 0.0);  // first head: velocity zeroed
  EXPECT_EQ(s.texture_signature, (std::vector<double>{0.0, 1.0}));

  // Only one head coordinate: the head is left alone.
  d.head_center_y.reset();
  d.head_center_x = 200.0;
  t.update_view_in_place(s, d, 14);
  EXPECT_EQ(*s.head_x, 115.0);
}

TEST(JointUpdate, WorldStateAxesAndCarryBand) {
  auto o = sized(1);
  o.observed_velocity_weight = 0.5;
  dv::JointTwoViewIdentityTracker t(o);
  const auto side = at(1, 320, 240, "side"), top = at(1, 160, 240, "top");
  // A world state can only be founded from both views at once, because one view alone lacks either
  // depth or height.
  EXPECT_FALSE(t.update_world(std::nullopt, &side, nullptr, 1));
  EXPECT_FALSE(t.update_world(std::nullopt, nullptr, &top, 1));
  auto w = t.update_world(std::nullopt, &side, &top, 1);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->x, (0.5 + 0.25) / 2.0);  // no camera model: the mean of both views

  // A side view missing for many frames: z advances by vz until it is held at the band.
  w->vz = 0.3;
  w->z_height = 0.5;
  // From 0.5, steps of 0.3 give 0.8 and 1.1; the next would be 1.4 and is held at 1.25. The
  // velocity itself is kept at 0.3 even while z is held.
  const double expected[] = {0.8, 1.1, 1.25, 1.25};
  for (int f = 2; f <= 5; ++f) {
    w = t.update_world(w, nullptr, &top, f);
    EXPECT_DOUBLE_EQ(w->z_height, expected[f - 2]) << f;
    EXPECT_EQ(w->vz, 0.3);
    // Carried frames stamp the axis too, so the next measurement sees a gap of 1 rather than the
    // whole time unseen.
    EXPECT_EQ(w->last_z_frame, f);
  }
  // The first side measurement replaces z and blends vz over a gap of 1.
  w = t.update_world(w, &side, &top, 6);
  EXPECT_EQ(w->z_height, 0.5);
  // The observed velocity starts from the held value: 0.5 - 1.25 = -0.75, so vz becomes 0.15 -
  // 0.375 = -0.225.
  EXPECT_DOUBLE_EQ(w->vz, 0.3 * 0.5 + (0.5 - 1.25) * 0.5);
  // Neither view: every axis carried and stamped.
  w->vx = -0.4;
  w = t.update_world(w, nullptr, nullptr, 7);
  // The lower edge of the band is -0.25; 0.375 - 0.4 = -0.025 lies inside it, so x is carried
  // without being held.
  EXPECT_DOUBLE_EQ(w->x, std::max(-0.25, 0.375 - 0.4));
  EXPECT_EQ(w->last_x_frame, 7);
  EXPECT_EQ(w->last_y_frame, 7);
}
