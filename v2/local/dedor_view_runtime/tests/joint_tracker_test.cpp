/*
 * Takes the two-view identity tracker through its life: reading the settings, founding identities
 * from a first frame, pricing detections against them, choosing an assignment and updating the
 * records. Most C++ tests build a small tracker, seed its public state by hand or through
 * initialise_forced, and compare single cost terms or whole assignments with values worked out
 * independently. The choice of pairing is checked against brute force and against generated scenes
 * with known truth. The later tests run short Python scripts and compare their printed output,
 * which pins down conversions, error texts and object identity at the module boundary.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "base/json.h"
#include "common/py_error.h"
#include "dedor_view_runtime/joint_tracker.h"
#include "testing/support.h"

namespace dv = zorvela::dedor_view_runtime;
namespace zt = zorvela::testing;
namespace json = zorvela::json;

namespace {

// Both views are 640 x 480, so positions convert easily by hand: x = 320 or y = 240 is 0.5.
// Settings not named here keep their defaults, which the first test relies on.
dv::JointTrackerOptions base(std::int64_t animals = 2) {
  dv::JointTrackerOptions o;
  o.expected_animals = animals;
  o.side_size = {640, 480};
  o.top_size = {640, 480};
  return o;
}

// Sets just the centre and the view. Tests that need size, score or colour start from scored()
// further down or fill in the fields themselves.
dv::ViewDetection at(double x, double y, const char* view) {
  dv::ViewDetection d;
  d.center_x = x;
  d.center_y = y;
  d.view = view;
  return d;
}

// Returns the error's last line, kind and message together, or an empty string if fn completes, so
// an expected failure that does not happen shows up as a mismatch.
std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return zorvela::pyerr::last_line(e);
  }
  return "";
}

}  // namespace

// Reads the settings back from the tracker's public members, first with defaults and then with
// values at or beyond their limits, and goes on to the identity list and the colour profiles.
TEST(JointTracker, SettingsClampsAndIdentities) {
  dv::JointTwoViewIdentityTracker plain(base());
  EXPECT_EQ(plain.view_motion_fraction, 0.02);
  EXPECT_EQ(plain.world_motion_weight, 1.15);
  EXPECT_EQ(plain.body_stable_texture_weight, 0.0);
  EXPECT_EQ(plain.body_recent_texture_weight, 0.0);
  EXPECT_EQ(plain.exact_joint_assignment_max_animals, 2);
  EXPECT_EQ(plain.missing_observation_cost, 100.0);
  EXPECT_FALSE(plain.use_colour_profiles);
  EXPECT_FALSE(plain.initialized);
  EXPECT_EQ(plain.side_width, 640);
  EXPECT_EQ(plain.top_height, 480);
  ASSERT_EQ(plain.identities.size(), 2u);
  // Identity ids count from 1 and are padded to two digits, while list positions count from 0.
  EXPECT_EQ(plain.identities[1].identity_id, "fish_02");
  EXPECT_FALSE(plain.identities[0].profile_index);

  auto o = base();
  // The recent texture weight is not set here and comes out as 0.4, taken from
  // body_texture_weight. The stable weight has a value of its own, 0.1, and keeps it.
  o.body_texture_weight = 0.4;
  o.body_stable_texture_weight = 0.1;
  o.view_motion_weight = -1.0;
  o.stable_size_weight = -1.0;
  o.world_motion_scale = 0.0;
  // A NaN cost must not survive, since comparisons with it are always false and would upset the
  // choice of a minimum. It is read as 0.
  o.joint_missing_observation_cost = std::nan("");
  o.exact_joint_assignment_max_animals = 3.9;
  dv::JointTwoViewIdentityTracker t(o);
  EXPECT_EQ(t.body_stable_texture_weight, 0.1);
  EXPECT_EQ(t.body_recent_texture_weight, 0.4);
  EXPECT_EQ(t.view_motion_weight, 0.0);
  // Clamping differs between settings: a view motion weight of -1 becomes 0, while the stable size
  // weight keeps its -1 and the world motion scale its 0.
  EXPECT_EQ(t.stable_size_weight, -1.0);
  EXPECT_EQ(t.world_motion_scale, 0.0);
  EXPECT_EQ(t.joint_missing_observation_cost, 0.0);
  // A real number is cut towards zero, 3.9 to 3, and a negative limit ends at 0. Text goes by the
  // rules of Python's int(), which refuses "2.5" instead of cutting it.
  EXPECT_EQ(t.exact_joint_assignment_max_animals, 3);
  o.exact_joint_assignment_max_animals = -2;
  EXPECT_EQ(dv::JointTwoViewIdentityTracker(o).exact_joint_assignment_max_animals, 0);
  o.exact_joint_assignment_max_animals = "2.5";
  EXPECT_EQ(failure([&] { dv::JointTwoViewIdentityTracker{o}; }),
            "ValueError: invalid literal for int() with base 10: '2.5'");

  // A count of zero or less builds an empty identity list and does not throw.
  EXPECT_TRUE(dv::JointTwoViewIdentityTracker(base(0)).identities.empty());
  EXPECT_TRUE(dv::JointTwoViewIdentityTracker(base(-3)).identities.empty());
  // Two digits are a minimum width, so the hundredth id keeps its three.
  EXPECT_EQ(dv::JointTwoViewIdentityTracker(base(100)).identities.back().identity_id, "fish_100");

  auto profiled = [](json::Value profiles, std::int64_t animals) {
    auto p = base(animals);
    p.identity_profiles = std::move(profiles);
    return dv::JointTwoViewIdentityTracker(p);
  };
  // The first profile has a number as its name, read as the text "7", and display channels that
  // are cut, 10.7 to 10. The second has an empty name, which counts as no name.
  const json::Value three = {{{"name", 7}, {"display_bgr", {10.7, 20.2, 30.9}}, {"target_bgr", {10, 20, 30}}},
                             {{"name", ""}, {"target_bgr", {0, 0, 255}}},
                             {{"name", "c"}, {"target_bgr", {255, 0, 0}}}};
  auto coloured = profiled(three, 3);
  EXPECT_TRUE(coloured.use_colour_profiles);
  EXPECT_EQ(coloured.identities[2].profile_index, 2);
  EXPECT_EQ(coloured.identities[0].display_name, "7");
  EXPECT_FALSE(coloured.identities[1].display_name);
  EXPECT_EQ(coloured.identities[0].display_bgr, (std::vector<std::int64_t>{10, 20, 30}));
  EXPECT_EQ(coloured.identities[0].target_bgr, (std::vector<double>{10.0, 20.0, 30.0}));
  // With usable colours a missing observation costs 10000 instead of 100, so leaving an identity
  // out is far dearer than in a tracker without colours.
  EXPECT_EQ(coloured.assignment_missing_cost(), 10000.0);
  json::Value shared = three;
  // Profiles 1 and 2 now share one target colour. Colours that cannot tell two fish apart switch
  // the colour mode off for the whole tracker.
  shared[2]["target_bgr"] = {0, 0, 255};
  EXPECT_FALSE(profiled(shared, 3).use_colour_profiles);
  json::Value missing = three;
  // One profile without a target colour is enough to switch the colour mode off too, but the names
  // are still taken over.
  missing[0].erase("target_bgr");
  auto partial = profiled(missing, 3);
  EXPECT_FALSE(partial.use_colour_profiles);
  EXPECT_EQ(partial.identities[0].display_name, "7");
  EXPECT_EQ(partial.assignment_missing_cost(), 100.0);
  // Two profiles for three animals cannot be matched by position, so the list is ignored as a
  // whole: no index and no name reach the identities.
  auto wrong_length = profiled({three[0], three[1]}, 3);
  EXPECT_FALSE(wrong_length.use_colour_profiles);
  EXPECT_FALSE(wrong_length.identities[0].profile_index);
  EXPECT_FALSE(wrong_length.identities[0].display_name);

  t.set_authoritative_view("top");
  EXPECT_EQ(failure([&] { t.set_authoritative_view("front"); }),
            "ValueError: authoritative view must be side, top or None");
  // The refused value leaves the earlier choice in place.
  EXPECT_EQ(t.authoritative_view, "top");
  t.set_authoritative_view(std::nullopt);
  EXPECT_FALSE(t.authoritative_view);
  std::map<std::string, dv::ImagePoint> side{{"fish_01", {1, 2}}};
  t.set_flow_predictions(side, {});
  // Emptying the caller's map must not reach the tracker, which holds its own copy.
  side.clear();
  EXPECT_EQ(t.side_flow_predictions.at("fish_01"), dv::ImagePoint(1, 2));
  // A second call replaces the predictions and does not merge them, so empty maps clear what was
  // set before.
  t.set_flow_predictions({}, {});
  EXPECT_TRUE(t.side_flow_predictions.empty());
}

// Pins down the pixel to tank conversions, first by plain proportion and then through the render
// model, where the side view can only be placed once the top view has given a depth.
TEST(JointTracker, GeometryWithAndWithoutTheRenderModel) {
  auto o = base();
  dv::JointTwoViewIdentityTracker t(o);
  EXPECT_EQ(t.normalised_top_x(at(160, 0, "top")), 0.25);
  o.mirrored_x = true;
  dv::JointTwoViewIdentityTracker m(o);
  // Mirroring turns x into 1 - x: 160 / 640 = 0.25 becomes 0.75, and the left border becomes 1.
  EXPECT_EQ(m.normalised_top_x(at(160, 0, "top")), 0.75);
  EXPECT_EQ(m.normalised_top_x(at(0, 0, "top")), 1.0);
  auto zero = o;
  zero.top_size = {0, 0};
  // A width of 0 is taken as 1 to avoid the division by zero: 1 - 3.5 / 1 = -2.5. The result is
  // not clamped to the tank.
  EXPECT_EQ(dv::JointTwoViewIdentityTracker(zero).normalised_top_x(at(3.5, 0, "top")), -2.5);
  // Image rows run downwards and height runs upwards, so z = 1 - y / 480. Row 600 lies below the
  // image and gives -0.25, again without a clamp.
  struct Side {
    double y, z;
  } sides[] = {{0, 1.0}, {480, 0.0}, {600, -0.25}};
  for (const auto& s : sides) {
    EXPECT_EQ(t.side_world(at(10, s.y, "side")).second, s.z);
    // Without a render model the depth argument has no influence on the side position.
    EXPECT_EQ(t.side_world(at(10, s.y, "side"), 0.9), t.side_world(at(10, s.y, "side")));
  }
  // The side x is 160 / 640 = 0.25 and the mirrored top x is 1 - 480 / 640 = 0.25, so the two
  // views agree exactly.
  EXPECT_EQ(m.stereo_x_error(at(160, 100, "side"), at(480, 100, "top")), 0.0);
  EXPECT_EQ(t.top_world(at(320, 120, "top")), std::make_pair(0.5, 0.25));

  const auto world = t.new_world_state(at(128, 240, "side"), at(256, 360, "top"), 12);
  // Without a render model x is the mean of both views: (128 / 640 + 256 / 640) / 2 = (0.2 + 0.4)
  // / 2. Depth comes from the top row, 360 / 480, and height from the side row, 1 - 240 / 480.
  EXPECT_DOUBLE_EQ(world.x, 0.3);
  EXPECT_EQ(world.y_depth, 0.75);
  EXPECT_EQ(world.z_height, 0.5);
  EXPECT_EQ(world.last_x_frame, 12);
  EXPECT_EQ(world.last_z_frame, 12);
  // One frame gives no motion, so a new state starts at rest.
  EXPECT_EQ(world.vx, 0.0);

  // With the render model the top view alone gives x, and the side view is placed at its depth.
  zt::TempDir dir;
  zt::write_text(dir / "s.json",
                 R"({"tank": {"innerX": 60, "innerY": 30, "innerZ": 40}, "camera": {"fov": 60, "sideStandoff": 10}})");
  auto rig = std::make_shared<dv::UnitySyntheticRig>(
      dv::UnitySyntheticRig::from_scenario((dir / "s.json").string(), {1920, 1080}, {1920, 1080}));
  auto r = base();
  // The view sizes must be those the rig was built with just above, as the rig turns pixels of
  // that size into tank positions.
  r.side_size = r.top_size = {1920, 1080};
  r.synthetic_rig = rig;
  dv::JointTwoViewIdentityTracker rigged(r);
  const auto top = at(700, 300, "top"), side = at(820, 400, "side");
  // The depth td found from the top view feeds the side conversions below, so the expected values
  // are built in the same order as the tracker's.
  const auto [tx, td] = rig->top_to_normalized(top, false);
  EXPECT_EQ(rigged.top_world(top), std::make_pair(tx, td));
  EXPECT_EQ(rigged.side_world(side, td), rig->side_to_normalized_at_depth(side, td));
  EXPECT_EQ(rigged.stereo_x_error(side, top), rig->side_reprojection_error_normalized(side, tx, td));
  const auto w = rigged.new_world_state(side, top, 3);
  // No mean here: x is exactly the top view's value, unlike the plain tracker above.
  EXPECT_EQ(w.x, tx);
  EXPECT_EQ(w.y_depth, td);
  EXPECT_EQ(w.z_height, rig->side_to_normalized_at_depth(side, td).second);

  dv::ViewDetection d = at(5, 6, "top");
  d.width = 9;
  d.texture_signature = {1.0};
  // A view state copies the detection's fields, starts with zero velocity, and leaves the head
  // unset when the detection has none.
  const auto vs = dv::JointTwoViewIdentityTracker::new_view_state(d, 44);
  EXPECT_EQ(vs.last_frame, 44);
  EXPECT_EQ(vs.x, 5);
  EXPECT_EQ(vs.width, 9);
  EXPECT_FALSE(vs.head_x);
  EXPECT_EQ(vs.vx, 0.0);
  EXPECT_EQ(vs.texture_signature, d.texture_signature);
}

namespace {

// Size and area are the same for each detection made here, so costs between them differ by
// position, and by colour where one is given, but not by size.
dv::ViewDetection scored(double x, double y, double score, const char* view, dv::Bgr colour = {90, 90, 90}) {
  dv::ViewDetection d = at(x, y, view);
  d.score = score;
  d.mean_bgr = colour;
  d.width = 20;
  d.height = 8;
  d.area = 120;
  return d;
}

}  // namespace

// Covers founding from detections alone. The tracker either takes on a full set of identities and
// returns the chosen indices, or returns nothing and stays uninitialised, so a later frame can be
// tried.
TEST(JointTracker, InitialiseFromTheFirstUsableFrame) {
  dv::JointTwoViewIdentityTracker t(base());
  // Too few side detections: nothing changes.
  EXPECT_FALSE(t.initialise(0, {scored(100, 100, 0.9, "side")},
                            {scored(1, 1, 0.9, "top"), scored(2, 2, 0.9, "top"), scored(3, 3, 0.9, "top")}));
  // One side detection cannot found two identities, however many top ones there are.
  EXPECT_FALSE(t.initialized);
  EXPECT_FALSE(t.identities[0].side);
  // The two best-scoring side detections, left to right; the top ones by stereo x.
  const std::vector<dv::ViewDetection> side{scored(50, 100, 0.5, "side"), scored(300, 100, 0.9, "side"),
                                            scored(120, 200, 0.9, "side")};
  const std::vector<dv::ViewDetection> top{scored(301, 50, 0.8, "top"), scored(118, 300, 0.8, "top")};
  auto got = t.initialise(7, side, top);
  ASSERT_TRUE(got);
  // Indices refer to the caller's lists, not to the sorted selection. The side detection with
  // score 0.5 drops out; the others, ordered by x, are index 2 at 120 and index 1 at 300. The tops
  // at 118 and 301 follow them as 1 and 0.
  EXPECT_EQ(got->first, (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(got->second, (std::vector<std::int64_t>{1, 0}));
  EXPECT_TRUE(t.initialized);
  EXPECT_EQ(t.identities[0].side->x, 120);
  EXPECT_EQ(t.identities[0].top->x, 118);
  EXPECT_EQ(t.identities[1].world->last_y_frame, 7);
  // Founding also starts the appearance record, with this detection as its first sample.
  EXPECT_EQ(t.identities[1].side_appearance->samples, 1);

  // One fish: a stereo x error of 0.05 pairs, 0.07 does not (1.35 is cheaper).
  for (auto [dx, ok] : {std::pair<double, bool>{0.05, true}, std::pair<double, bool>{0.07, false}}) {
    dv::JointTwoViewIdentityTracker one(base(1));
    // The top detection sits 32 pixels to the right for 0.05 and 44.8 for 0.07. Once leaving it
    // out is cheaper than pairing, the only identity lacks a view and nothing is founded.
    auto r = one.initialise(0, {scored(320, 100, 1, "side")}, {scored(320 + dx * 640, 100, 1, "top")});
    EXPECT_EQ(r.has_value(), ok) << dx;
  }
  // Colour profiles: both side detections claim profile 0, so identity 1 stays unassigned.
  auto o = base();
  o.identity_profiles = {{{"target_bgr", {0, 0, 255}}}, {{"target_bgr", {255, 0, 0}}}};
  dv::JointTwoViewIdentityTracker coloured(o);
  ASSERT_TRUE(coloured.use_colour_profiles);
  // Channels are blue first, so a is the red detection that fits identity 0 and b the blue one
  // that fits identity 1.
  auto a = scored(100, 100, 0.9, "side", {0, 0, 250}), b = scored(300, 100, 0.9, "side", {250, 0, 0});
  a.profile_index = 0;
  b.profile_index = 0;
  EXPECT_FALSE(coloured.initialise(0, {a, b}, {scored(100, 10, 1, "top"), scored(300, 10, 1, "top")}));
  // Without its claim b is judged by its own mean colour, and blue leads it to identity 1.
  b.profile_index = std::nullopt;
  auto found =
      coloured.initialise(0, {b, a}, {scored(300, 10, 1, "top", {250, 0, 0}), scored(100, 10, 1, "top", {0, 0, 250})});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, (std::vector<std::int64_t>{1, 0}));  // colour decides, not position
  EXPECT_EQ(found->second, (std::vector<std::int64_t>{1, 0}));
  // An identity whose colour was cleared fails the colour comparison and founds nothing.
  dv::JointTwoViewIdentityTracker cleared(o);
  // The colour is cleared after construction, when the colour mode has already been decided, so
  // founding still compares colours and runs into the missing one.
  cleared.identities[1].target_bgr = std::nullopt;
  EXPECT_EQ(failure([&] {
              cleared.initialise(0, {b, a}, {scored(300, 10, 1, "top"), scored(100, 10, 1, "top")});
            }),
            "TypeError: cannot unpack non-iterable NoneType object");
  // The error comes before anything is stored, so the tracker can still be founded afterwards.
  EXPECT_FALSE(cleared.initialized);
  // With no animals there is no cost matrix to solve and this way of founding fails. The forced
  // variant accepts the same empty input, as the next test shows.
  EXPECT_EQ(failure([] { dv::JointTwoViewIdentityTracker(base(0)).initialise(0, {}, {}); }),
            "ValueError: cost matrix must be two-dimensional");
}

// An assignment given from outside is checked in full before any state is written. The table holds
// the order of the checks, since the first one that fails decides the message.
TEST(JointTracker, ForcedInitialisationChecksInOrder) {
  const std::vector<dv::ViewDetection> side{scored(50, 100, 0.5, "side"), scored(300, 100, 0.9, "side")};
  const std::vector<dv::ViewDetection> top{scored(60, 50, 0.8, "top"), scored(290, 300, 0.8, "top"),
                                           scored(9, 9, 0.1, "top")};
  using O = dv::Option;
  const auto none = std::nullopt;
  // Some rows break two rules at once. Sides {1, 1} with a missing top reports the missing top, so
  // completeness is tested before reuse. Index 2 is refused for the side list of two but is valid
  // for the top list of three, where using it twice counts as reuse.
  struct Case {
    O side, top;
    std::string error;
  } cases[] = {
      {{0, 1}, {0}, "ValueError: forced assignment size does not match identity count"},
      {{0, 2}, {0, 1}, "ValueError: forced initialization requires every side identity"},
      {{-1, 1}, {0, 1}, "ValueError: forced initialization requires every side identity"},
      {{1, 1}, {0, none}, "ValueError: forced initialization requires every top identity"},
      {{1, 1}, {0, 1}, "ValueError: forced initialization reuses a side detection"},
      {{0, 1}, {2, 2}, "ValueError: forced initialization reuses a top detection"},
  };
  for (const auto& c : cases) {
    dv::JointTwoViewIdentityTracker t(base());
    EXPECT_EQ(failure([&] { t.initialise_forced(3, side, top, c.side, c.top); }), c.error);
    EXPECT_FALSE(t.initialized);
    // A rejected assignment leaves no half-founded identity behind.
    EXPECT_FALSE(t.identities[0].side);
  }
  dv::JointTwoViewIdentityTracker t(base());
  // The entry's position is the identity and its value the detection: identity 0 takes detection 1
  // in both views, at x = 300 and x = 290. The score plays no part in this.
  auto r = t.initialise_forced(3, side, top, {1, 0}, {1, 0});
  EXPECT_EQ(r.first, (O{1, 0}));
  EXPECT_TRUE(t.initialized);
  EXPECT_EQ(t.identities[0].side->x, 300);
  EXPECT_EQ(t.identities[0].top->x, 290);
  EXPECT_EQ(t.identities[1].top_appearance->samples, 1);
  dv::JointTwoViewIdentityTracker empty(base(0));
  EXPECT_EQ(empty.initialise_forced(0, {}, {}, {}, {}).first, O{});
  // An empty tracker counts as initialised once it has been given an empty assignment.
  EXPECT_TRUE(empty.initialized);
  // A negative count is kept as given, so no assignment can match it.
  dv::JointTwoViewIdentityTracker negative(base(-1));
  EXPECT_EQ(failure([&] { negative.initialise_forced(0, {}, {}, {}, {}); }),
            "ValueError: forced assignment size does not match identity count");
  EXPECT_FALSE(negative.initialized);
}

// Takes the cost of one detection in one view apart, term by term. First the defaults show the
// motion term; then a second tracker with other weights shows the axis, heading and texture terms
// one after the other.
TEST(JointTracker, ViewCostTerms) {
  auto o = base();
  o.side_size = {1000, 500};
  dv::JointTwoViewIdentityTracker t(o);
  // Works on a copy, which is enough because view_cost takes the identity as an argument. The flow
  // predictions are looked up by its id and still come from the tracker.
  dv::IdentityState id = t.identities[0];
  const auto det = [](double x, double y) {
    dv::ViewDetection d = at(x, y, "side");
    d.width = 20;
    d.height = 10;
    return d;
  };
  // An identity not yet seen in this view has nothing to compare with and costs a flat 0.45.
  EXPECT_EQ(t.view_cost(id, det(1, 1), 5, "side"), 0.45);
  id.side = dv::JointTwoViewIdentityTracker::new_view_state(det(100, 100), 5);
  EXPECT_EQ(t.view_cost(id, det(100, 100), 5, "side"), 0.0);
  // The motion unit is 0.02 of the image diagonal, about 22.36 pixels here. A step of 10 pixels
  // therefore costs 10 / 22.36 x 1.2, about 0.54.
  const double norm = std::hypot(1000.0, 500.0) * 0.02;
  EXPECT_DOUBLE_EQ(t.view_cost(id, det(110, 100), 5, "side"), 10.0 / norm * 1.2);
  // A flow prediction for this id replaces the position expected from the last frame, so the same
  // detection now lies exactly on it.
  t.set_flow_predictions({{"fish_01", {110, 100}}}, {});
  EXPECT_EQ(t.view_cost(id, det(110, 100), 5, "side"), 0.0);
  // A prediction for another identity is not used, and the cost returns to the earlier value.
  t.set_flow_predictions({{"fish_02", {110, 100}}}, {});
  EXPECT_DOUBLE_EQ(t.view_cost(id, det(110, 100), 5, "side"), 10.0 / norm * 1.2);

  auto w = base();
  w.side_size = {1000, 500};
  // Motion and size are switched off and the body terms get weight 1, so each result below can be
  // read as the bare value of the term under test.
  w.view_motion_weight = 0.0;
  w.stable_size_weight = 0.0;
  w.body_axis_weight = 1.0;
  w.body_heading_weight = 1.0;
  w.body_heading_motion_weight = 1.0;
  w.body_stable_texture_weight = 1.0;
  dv::JointTwoViewIdentityTracker weighted(w);
  dv::IdentityState h = weighted.identities[0];
  h.side = dv::JointTwoViewIdentityTracker::new_view_state(det(100, 100), 5);
  auto perpendicular = det(100, 100);
  perpendicular.axis_x = 0.0;
  perpendicular.axis_y = 1.0;
  // The axis term runs from 0 for parallel bodies to 1 for perpendicular ones. Turning an axis
  // round costs nothing, as a body axis has no front end.
  EXPECT_EQ(weighted.view_cost(h, perpendicular, 5, "side"), 1.0);
  auto reversed = det(100, 100);
  reversed.axis_x = -1.0;
  EXPECT_EQ(weighted.view_cost(h, reversed, 5, "side"), 0.0);
  h.side->heading_x = 1.0;
  // The state's heading quality of 0.5 is lower than the detection's 0.8, and 0.5 is the factor
  // that shows up in the sum below.
  h.side->heading_quality = 0.5;
  auto against = det(99, 100);  // one pixel against the heading
  against.heading_x = -1.0;
  against.heading_quality = 0.8;
  // Two terms object: the detection's heading is opposite to the state's, and so is the step from
  // 100 to 99. Each scores 2 for opposite directions, times 0.5, which gives 2 in total.
  EXPECT_DOUBLE_EQ(weighted.view_cost(h, against, 5, "side"), 0.1 * 0.0 + 2.0 * 0.5 + 2.0 * 0.5);
  // The step is 0.99 pixels, just under the full pixel that the motion check needs, and this
  // detection carries no heading quality. Neither term counts.
  auto short_step = det(99.01, 100);
  EXPECT_DOUBLE_EQ(weighted.view_cost(h, short_step, 5, "side"), 0.0);
  // Takes the heading out again, so what remains is the texture term.
  h.side->heading_quality = 0.0;
  // Starting from no earlier record, the update builds a first one from the detection. The
  // signature {1, 0} shares nothing with {0, 1} below, which gives the full texture cost of 1.
  h.side_appearance = dv::update_stable_appearance(std::nullopt, [] {
    dv::ViewDetection d;
    d.texture_signature = {1.0, 0.0};
    return d;
  }());
  auto textured = det(100, 100);
  textured.texture_signature = {0.0, 1.0};
  EXPECT_EQ(weighted.view_cost(h, textured, 5, "side"), 1.0);
  h.top = h.side;
  h.top_appearance = h.side_appearance;
  // The identical state and detection cost only 0.55 when read as the top view, so texture weighs
  // less there than in the side view.
  EXPECT_NEAR(weighted.view_cost(h, textured, 5, "top"), 0.55, 1e-12);
}

// Compares the two ways of pricing an identity: the joint cost of a side and top pair, and the
// scalable cost of one view with an optional counterpart in the other. Both share the 0.45 for an
// unseen view but use different stereo and motion scales.
TEST(JointTracker, JointAndScalableCosts) {
  dv::JointTwoViewIdentityTracker t(base());
  const auto side = scored(320, 240, 1, "side"), top = scored(320, 240, 1, "top");
  // Nothing observed: two missing penalties, whatever the state.
  EXPECT_EQ(t.joint_identity_cost(0, 0, nullptr, nullptr), 2.7);
  t.identities[0].world = dv::WorldState{0.5, 0.5, 0.5};
  // A known world position adds nothing while no view observes the fish, as there is no measured
  // point to set against the prediction.
  EXPECT_EQ(t.joint_identity_cost(0, 0, nullptr, nullptr), 2.7);
  // No states: each view costs 0.45; the pair agrees in x, so the cross-view term is 0.
  t.identities[0].world.reset();
  EXPECT_EQ(t.joint_identity_cost(0, 0, &side, nullptr), 0.45 + 1.35);
  // Two unseen views cost 0.45 each and no view is missing, so the 1.35 falls away.
  EXPECT_EQ(t.joint_identity_cost(0, 0, &side, &top), 0.9);
  // A cross-view error of exactly 0.1 adds 24, anything above it 1000.
  const auto off = scored(320 + 64, 240, 1, "top"), far = scored(320 + 65, 240, 1, "top");
  // 64 pixels are exactly 0.1 of the width and still graded. One more pixel gives 65 / 640, about
  // 0.1016, and the flat 1000 that rules the pair out in practice.
  EXPECT_NEAR(t.joint_identity_cost(0, 0, &side, &off), 0.9 + 24.0, 1e-9);
  EXPECT_EQ(t.joint_identity_cost(0, 0, &side, &far), 0.9 + 1000.0);
  // On the predicted position the motion term is 0; one unit of scale away costs world_motion_weight.
  t.identities[0].world = dv::WorldState{0.5, 0.5, 0.5};
  EXPECT_EQ(t.joint_identity_cost(0, 0, &side, &top), 0.9);
  // 0.03 x 480 = 14.4 rows put the fish 0.03 too deep, one motion unit. The sum is 0.45 for the
  // view, 1.15 for the motion and 1.35 for the missing side.
  const auto shifted = scored(320, 240 + 0.03 * 480, 1, "top");
  EXPECT_NEAR(t.joint_identity_cost(0, 0, nullptr, &shifted), 0.45 + 1.15 + 1.35, 1e-9);
  // The joint cost is the sum of its identity costs.
  const std::vector<dv::ViewDetection> sides{side, scored(100, 100, 1, "side")}, tops{top, off};
  // Identity 0 takes side 0 with top 1, and identity 1 takes side 1 with no top.
  const dv::Option sa{0, 1}, ta{1, std::nullopt};
  EXPECT_EQ(t.joint_cost(0, sides, tops, sa, ta),
            0.0 + t.joint_identity_cost(0, 0, &sides[0], &tops[1]) + t.joint_identity_cost(0, 1, &sides[1], nullptr));

  // The scalable cost: world motion against the prediction, stereo with a counterpart.
  t.identities[0].world.reset();
  EXPECT_EQ(t.scalable_view_cost(t.identities[0], side, 0, "side"), 0.45);
  // The scalable stereo term is squared: 0.1 / 0.045 is about 2.22, which costs about 4.94 here,
  // against 24 in the joint cost.
  EXPECT_NEAR(t.scalable_view_cost(t.identities[0], side, 0, "side", &off), 0.45 + (0.1 / 0.045) * (0.1 / 0.045),
              1e-12);
  // The scalable limit is wider, 0.18 of the width or 115.2 pixels. One pixel beyond it costs the
  // flat 1000.
  const auto wide = scored(320 + 0.18 * 640 + 1, 240, 1, "top");
  EXPECT_EQ(t.scalable_view_cost(t.identities[0], side, 0, "side", &wide), 0.45 + 1000.0);
  t.identities[0].world = dv::WorldState{0.5, 0.5, 0.5};
  // The same 0.03 of depth error costs 1.0 here and 1.15 in the joint cost, so the two costs are
  // not interchangeable.
  EXPECT_NEAR(t.scalable_view_cost(t.identities[0], shifted, 0, "top"), 0.45 + 1.0, 1e-9);
}

// The motion term measures the distance over the axes the pair observes:
// the side's x and height at the top's depth (the predicted depth without a
// top), the top's x and depth; x is their mean, or the top's alone under the
// render model.
TEST(JointTracker, MotionTermOverTheObservedAxes) {
  // Builds a plain tracker and one with the render model on the same view sizes, then recomputes
  // the motion term by hand for side alone, top alone and both.
  zt::TempDir dir;
  zt::write_text(dir / "s.json",
                 R"({"tank": {"innerX": 60, "innerY": 30, "innerZ": 40}, "camera": {"fov": 60, "sideStandoff": 10}})");
  auto o = base(1);
  o.side_size = o.top_size = {1920, 1080};
  dv::JointTwoViewIdentityTracker plain(o);
  o.synthetic_rig = std::make_shared<dv::UnitySyntheticRig>(
      dv::UnitySyntheticRig::from_scenario((dir / "s.json").string(), {1920, 1080}, {1920, 1080}));
  dv::JointTwoViewIdentityTracker rigged(o);
  const auto side = scored(700, 420, 1, "side"), top = scored(760, 380, 1, "top");
  struct Case {
    dv::JointTwoViewIdentityTracker* t;
    const dv::ViewDetection *side, *top;
    bool top_x_alone;
  } cases[] = {{&plain, &side, nullptr, false},  {&plain, nullptr, &top, false},  {&plain, &side, &top, false},
               {&rigged, &side, nullptr, false}, {&rigged, nullptr, &top, false}, {&rigged, &side, &top, true}};
  for (const auto& c : cases) {
    auto& id = c.t->identities[0];
    // With no world state the cost holds everything but the motion term. Subtracting it from the
    // cost with a state leaves motion alone, whatever the other terms are worth.
    id.world.reset();
    const double without = c.t->joint_identity_cost(4, 0, c.side, c.top);
    // The state was last seen at frame 2 and is priced at frame 4, so the velocities enter the
    // prediction that both sides of the comparison use.
    id.world = dv::WorldState{0.31, 0.62, 0.47, 0.01, -0.02, 0.005, 2, 2, 2};
    const auto [px, py, pz] = id.world->predicted(4);
    std::vector<double> squared, xs;
    // Without a top detection the predicted depth has to serve for placing the side view; with
    // one, the measured depth takes over.
    double depth = py;
    if (c.top) depth = c.t->top_world(*c.top).second;
    if (c.side) {
      const auto [sx, sz] = c.t->side_world(*c.side, depth);
      // With both views under the render model the side's x is left out, so the list holds the
      // top's x alone. In the other cases each observed view adds one.
      if (!c.top_x_alone) xs.push_back(sx);
      squared.push_back((sz - pz) * (sz - pz));
    }
    if (c.top) {
      const auto [tx, ty] = c.t->top_world(*c.top);
      xs.push_back(tx);
      squared.push_back((ty - py) * (ty - py));
    }
    // Each case observes at least one view that adds an x, so xs[0] exists.
    const double x = xs.size() == 2 ? (xs[0] + xs[1]) / 2 : xs[0];
    squared.push_back((x - px) * (x - px));
    double sum = 0;
    for (double v : squared) sum += v;
    // Guards the comparison below against passing with zero on both sides.
    EXPECT_GT(sum, 0.0);
    EXPECT_DOUBLE_EQ(c.t->joint_identity_cost(4, 0, c.side, c.top) - without, std::sqrt(sum) / 0.03 * 1.15)
        << (c.t == &rigged) << " side " << !!c.side << " top " << !!c.top;
  }
}

// Checks the assignment path meant for larger groups: which view leads, what missing views cost
// and when the margin is infinite.
TEST(JointTracker, ScalableAssignmentsLeadAndMargins) {
  auto o = base(3);
  dv::JointTwoViewIdentityTracker t(o);
  const std::vector<dv::ViewDetection> side{scored(100, 200, 1, "side"), scored(320, 200, 1, "side"),
                                            scored(540, 200, 1, "side")};
  const std::vector<dv::ViewDetection> top{scored(100, 100, 1, "top"), scored(320, 300, 1, "top"),
                                           scored(540, 200, 1, "top")};
  const std::vector<dv::ViewDetection> four_top{top[0], top[1], top[2], scored(600, 50, 1, "top")};
  // Identities seeded on the detections: every pairing follows the seeds.
  ASSERT_TRUE(t.initialise_forced(0, side, top, {0, 1, 2}, {0, 1, 2}).first.size() == 3);
  // The number of solves tells the routes apart. Naming the side view gives 4 and naming the top
  // view gives 3. With no view named, three against three detections take 4, and a fourth top
  // detection brings it to 3.
  struct Case {
    std::optional<std::string> authority;
    const std::vector<dv::ViewDetection>* tops;
    int solves;
  } cases[] = {{std::nullopt, &top, 4}, {std::nullopt, &four_top, 3}, {"side", &four_top, 4}, {"top", &top, 3}};
  for (const auto& c : cases) {
    // The choice of view stays in the tracker between calls, so it is set for each case and
    // cleared after the loop.
    t.set_authoritative_view(c.authority);
    const auto r = t.scalable_assignments(1, side, *c.tops);
    EXPECT_EQ(r.solves, c.solves);
    EXPECT_EQ(r.side, (dv::Option{0, 1, 2}));
    EXPECT_EQ(r.top, (dv::Option{0, 1, 2}));
    EXPECT_GT(r.margin, 0.0);
  }
  t.set_authoritative_view(std::nullopt);
  const auto empty = t.scalable_assignments(1, {}, {});
  const auto none = std::nullopt;
  EXPECT_EQ(empty.side, (dv::Option{none, none, none}));
  // Three identities missing in two views cost 100 each, 600 in all.
  EXPECT_EQ(empty.cost, 0.0 + 100.0 + 100.0 + 100.0 + (0.0 + 100.0 + 100.0 + 100.0));
  // With nothing to assign there is no second solution, and the lead over it is infinite.
  EXPECT_EQ(empty.margin, std::numeric_limits<double>::infinity());
  // A view without detections leaves every identity missing there; the margin is the other view's.
  const auto one_view = t.scalable_assignments(1, side, {});
  EXPECT_EQ(one_view.top, (dv::Option{none, none, none}));
  EXPECT_EQ(one_view.side, (dv::Option{0, 1, 2}));
  EXPECT_LT(one_view.margin, std::numeric_limits<double>::infinity());
}

namespace {

// Every hyper-assignment of the selected slots, folded by pair, cheapest first.
std::vector<dv::JointTwoViewIdentityTracker::Candidate> brute_force(const dv::JointTwoViewIdentityTracker& t,
                                                                    const std::vector<dv::ViewDetection>& side,
                                                                    const std::vector<dv::ViewDetection>& top) {
  // The reference has as many slots per view as there are animals, and it permutes slots instead
  // of detections, so missing entries are tried as well.
  const auto n = static_cast<std::size_t>(t.expected_animals);
  auto slots = [&](const std::vector<dv::ViewDetection>& list) {
    std::vector<std::int64_t> idx(list.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::int64_t>(i);
    // Higher scores come first and equal scores keep the list order. Four detections scored 0.5,
    // 0.6, 0.7 and 0.8 with three animals leave the indices 3, 2 and 1.
    std::stable_sort(idx.begin(), idx.end(), [&](auto a, auto b) { return list[a].score > list[b].score; });
    if (idx.size() > n) idx.resize(n);
    dv::Option s(idx.begin(), idx.end());
    // Fills up with missing entries when there are fewer detections than animals, so both slot
    // lists have the same length.
    s.resize(n, std::nullopt);
    return s;
  };
  const auto ss = slots(side), ts = slots(top);
  std::vector<std::size_t> sp(n), tp(n);
  // next_permutation stops after the last ordering, so the search must begin with the sorted one
  // to cover them all. Three animals give 6 x 6 = 36 combinations.
  for (std::size_t i = 0; i < n; ++i) sp[i] = tp[i] = i;
  std::map<std::pair<dv::Option, dv::Option>, double> best;
  do {
    // The top order starts afresh for each side order.
    std::vector<std::size_t> tq = tp;
    do {
      double cost = 0.0;
      dv::Option sa, ta;
      for (std::size_t k = n; k-- > 0;) {
        const auto* sd = ss[sp[k]] ? &side[static_cast<std::size_t>(*ss[sp[k]])] : nullptr;
        const auto* td = ts[tq[k]] ? &top[static_cast<std::size_t>(*ts[tq[k]])] : nullptr;
        // Priced at frame 0 while the callers ask the tracker about frame 1. That works because
        // the identities are seeded at rest and their predicted positions are the same in both
        // frames.
        cost = t.joint_identity_cost(0, k, sd, td) + cost;
      }
      for (std::size_t k = 0; k < n; ++k) sa.push_back(ss[sp[k]]), ta.push_back(ts[tq[k]]);
      auto key = std::make_pair(sa, ta);
      auto it = best.find(key);
      // Swapping two missing slots gives the same pair of assignments again. Such repeats fold
      // into one entry that keeps the lowest cost, as the tracker's candidates are distinct as
      // well.
      if (it == best.end() || cost < it->second) best[key] = cost;
    } while (std::next_permutation(tq.begin(), tq.end()));
  } while (std::next_permutation(sp.begin(), sp.end()));
  std::vector<dv::JointTwoViewIdentityTracker::Candidate> out;
  for (const auto& [k, c] : best) out.push_back({c, k.first, k.second});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.cost < b.cost; });
  return out;
}

}  // namespace

// The exact solver has to list the same candidates as the exhaustive search, in cost order and
// without repeats. Empty and fully tied inputs come first, as their results follow from rules and
// not from costs.
TEST(JointTracker, ExactJointAssignmentAgainstBruteForce) {
  dv::JointTwoViewIdentityTracker zero(base(0));
  const auto empty = zero.volumetric_assignments(0, {}, {});
  EXPECT_EQ(empty.cost, 0.0);
  EXPECT_TRUE(empty.side.empty());
  // With no animals the empty assignment is the one solution, hence a cost of 0 and no runner-up.
  EXPECT_EQ(empty.margin, std::numeric_limits<double>::infinity());

  // Two fish, all costs equal: the slot order decides.
  dv::JointTwoViewIdentityTracker two(base(2));
  const std::vector<dv::ViewDetection> same_side{scored(320, 100, 1, "side"), scored(320, 100, 1, "side")};
  const std::vector<dv::ViewDetection> same_top{scored(320, 100, 1, "top"), scored(320, 100, 1, "top")};
  // The last argument limits the list to two results. With equal costs the order of the slots
  // breaks the tie, so {0, 1} comes before {1, 0}.
  const auto equal = two.solve_slots(0, same_side, same_top, {0, 1}, {0, 1}, 2);
  ASSERT_EQ(equal.size(), 2u);
  EXPECT_EQ(equal[0].top, (dv::Option{0, 1}));
  EXPECT_EQ(equal[1].top, (dv::Option{1, 0}));
  // The runner-up costs the same, which makes the margin exactly 0, the sign of an undecided
  // choice.
  EXPECT_EQ(two.volumetric_assignments(0, same_side, same_top).margin, 0.0);
  const auto none = std::nullopt;
  const auto nothing = two.volumetric_assignments(0, {}, {});
  // Each animal misses both views, 2 x 1.35 = 2.7.
  EXPECT_EQ(nothing.cost, 2.7 + 2.7);
  EXPECT_EQ(nothing.side, (dv::Option{none, none}));

  // Three seeded fish and up to four detections per view, with and without missing slots.
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> px(40, 600), py(40, 440);
  for (int round = 0; round < 12; ++round) {
    dv::JointTwoViewIdentityTracker t(base(3));
    std::vector<dv::ViewDetection> seed_side, seed_top;
    for (int k = 0; k < 3; ++k) {
      const double x = px(gen);
      seed_side.push_back(scored(x, py(gen), 1, "side"));
      // The top seed lies 3 pixels from the side seed, a stereo difference of 3 / 640, well inside
      // the limit for a pair.
      seed_top.push_back(scored(x + 3, py(gen), 1, "top"));
    }
    t.initialise_forced(0, seed_side, seed_top, {0, 1, 2}, {0, 1, 2});
    // Side counts run from 1 to 4 and top counts from 4 down to 2. As 4 and 3 have no common
    // factor, the twelve rounds meet each combination once.
    const int ns = round % 4 + 1, nt = 4 - round % 3;
    std::vector<dv::ViewDetection> side, top;
    // Side scores rise with the index and top scores fall. When there are four detections, the
    // selection drops the first on the side and the last on the top.
    for (int k = 0; k < ns; ++k) side.push_back(scored(px(gen), py(gen), 0.5 + 0.1 * k, "side"));
    for (int k = 0; k < nt; ++k) top.push_back(scored(px(gen), py(gen), 0.9 - 0.1 * k, "top"));
    const auto want = brute_force(t, side, top);
    // Three animals allow at most 36 distinct candidates, so a limit of 1000 asks for the full
    // list and the sizes can be compared.
    const auto got = t.volumetric_assignment_candidates(1, side, top, 1000);
    ASSERT_EQ(got.size(), want.size()) << round;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].cost, want[i].cost, 1e-9) << round << " " << i;
      // Candidates within 1e-9 of a neighbour may come in either order, so the assignments are
      // compared only where the cost stands apart. The size test comes first to keep want[i + 1]
      // in range.
      if (i + 1 < got.size() && std::abs(want[i].cost - want[i + 1].cost) > 1e-9 &&
          (i == 0 || std::abs(want[i].cost - want[i - 1].cost) > 1e-9)) {
        EXPECT_EQ(got[i].side, want[i].side) << round << " " << i;
        EXPECT_EQ(got[i].top, want[i].top) << round << " " << i;
      }
    }
    // The margin is the distinct runner-up's, also with two or more missing slots.
    const auto best = t.volumetric_assignments(1, side, top);
    EXPECT_NEAR(best.cost, want[0].cost, 1e-9);
    ASSERT_GE(want.size(), 2u);
    // Measured against the second entry of the folded list, so the same assignment with its
    // missing slots swapped does not count as the runner-up.
    EXPECT_NEAR(best.margin, want[1].cost - want[0].cost, 1e-9) << round << " side " << ns;
  }
}

// The generator's projected truth as detections, identity states set from the
// true previous frame: the chosen pairing is the true one on every frame where
// each fish is visible in both views, crossings seen by one view included.
TEST(JointTracker, TruePairingOnGeneratedFrames) {
  // The number of fish selects the solver further down: full enumeration up to two, the exact
  // search up to the tracker's limit, and the scalable path beyond it.
  struct Group {
    int fish;
    const char* path;
  } groups[] = {{2, "enumeration"}, {3, "exact"}, {6, "scalable"}};
  for (const auto& g : groups) {
    zt::TempDir dir;
    zorvela::proc::SpawnOptions gen;
    gen.argv = {ZORVELA_TEST_PYTHON,
                ZORVELA_TEST_SOURCE_DIR "/tools/testing/two_view_scene.py",
                dir.str(),
                "--rig",
                "render",
                "--frames",
                "48",
                "--fish",
                std::to_string(g.fish),
                "--no-flash",
                "--noise",
                "0"};
    auto r = zorvela::proc::run(gen);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto truth = json::load_file((dir / "twoview.truth.json").string());
    auto rig = std::make_shared<dv::UnitySyntheticRig>(
        dv::UnitySyntheticRig::from_scenario((dir / "twoview.scenario.json").string(), {640, 480}, {640, 480}));
    // Turns a truth entry into a detection. The box holds left, top, right and bottom. Score and
    // colour are the same for each fish, so they give no hint of identity and the pairing has to
    // come from geometry.
    auto detection = [](const json::Value& v, const char* view) {
      dv::ViewDetection d;
      d.center_x = v["centre"][0].get<double>();
      d.center_y = v["centre"][1].get<double>();
      d.left = v["box"][0].get<double>();
      d.top = v["box"][1].get<double>();
      d.width = v["box"][2].get<double>() - d.left;
      d.height = v["box"][3].get<double>() - d.top;
      d.area = d.width * d.height * 0.5;
      d.long_axis = std::max(d.width, d.height);
      d.short_axis = std::min(d.width, d.height);
      d.score = 1.0;
      d.mean_bgr = {80, 80, 80};
      d.view = view;
      return d;
    };
    int checked = 0;
    // Starts at the third frame because the velocities need two earlier ones.
    for (std::size_t f = 2; f < truth["truth"].size(); ++f) {
      const auto& now = truth["truth"][f]["fish"];
      const auto& before = truth["truth"][f - 1]["fish"];
      const auto& earlier = truth["truth"][f - 2]["fish"];
      // A frame counts only if each fish is visible in both views now and in the frame before,
      // since the identities are founded on the earlier one.
      bool usable = true;
      for (const auto& fish : now)
        for (const char* view : {"side", "top"}) usable = usable && fish["views"][view]["visible"].get<bool>();
      for (const auto& fish : before)
        for (const char* view : {"side", "top"}) usable = usable && fish["views"][view]["visible"].get<bool>();
      // Two bodies that coincide in both views are no fair test of identity.
      for (const auto& fish : now)
        usable =
            usable && (fish["views"]["side"]["mergedWith"].is_null() || fish["views"]["top"]["mergedWith"].is_null());
      if (!usable) continue;
      auto o = base(g.fish);
      o.side_size = o.top_size = {640, 480};
      o.synthetic_rig = rig;
      // The default limit is 2, so three fish would go to the scalable path without this.
      if (g.fish == 3) o.exact_joint_assignment_max_animals = 3;
      // A new tracker per frame keeps a wrong choice in one frame from spoiling the next.
      dv::JointTwoViewIdentityTracker t(o);
      std::vector<dv::ViewDetection> prev_side, prev_top, side, top;
      dv::Option identity_order;
      for (int k = 0; k < g.fish; ++k) {
        prev_side.push_back(detection(before[k]["views"]["side"], "side"));
        prev_top.push_back(detection(before[k]["views"]["top"], "top"));
        identity_order.push_back(k);
      }
      // Founded on the frame before with fish k as identity k, which makes the truth's order the
      // expected answer.
      t.initialise_forced(static_cast<std::int64_t>(f) - 1, prev_side, prev_top, identity_order, identity_order);
      // Velocities from the two true frames before.
      for (int k = 0; k < g.fish; ++k) {
        auto& id = t.identities[static_cast<std::size_t>(k)];
        const auto es = detection(earlier[k]["views"]["side"], "side"),
                   et = detection(earlier[k]["views"]["top"], "top");
        id.side->vx = prev_side[k].center_x - es.center_x;
        id.side->vy = prev_side[k].center_y - es.center_y;
        id.top->vx = prev_top[k].center_x - et.center_x;
        id.top->vy = prev_top[k].center_y - et.center_y;
        // The frame number 0 does not matter, as only the positions of this state are used. The
        // two states are one frame apart, so their differences are velocities per frame.
        const auto w0 = t.new_world_state(es, et, 0);
        id.world->vx = id.world->x - w0.x;
        id.world->vy = id.world->y_depth - w0.y_depth;
        id.world->vz = id.world->z_height - w0.z_height;
      }
      // The frame's detections in a shuffled order, so identity order gives nothing away.
      std::vector<int> order(static_cast<std::size_t>(g.fish));
      // Multiplying by 5 permutes the fish for 2, 3 and 6 of them, as 5 shares no factor with
      // these. With three fish at frame 2 the order is 2, 1, 0.
      for (int k = 0; k < g.fish; ++k) order[static_cast<std::size_t>(k)] = (k * 5 + static_cast<int>(f)) % g.fish;
      // If the fish count were a multiple of 5 the formula would repeat entries, and the plain
      // reversed order takes over.
      if (std::set<int>(order.begin(), order.end()).size() != order.size())
        for (int k = 0; k < g.fish; ++k) order[static_cast<std::size_t>(k)] = g.fish - 1 - k;
      dv::Option want_side(static_cast<std::size_t>(g.fish)), want_top(static_cast<std::size_t>(g.fish));
      for (int pos = 0; pos < g.fish; ++pos) {
        const int k = order[static_cast<std::size_t>(pos)];
        side.push_back(detection(now[k]["views"]["side"], "side"));
        top.push_back(detection(now[k]["views"]["top"], "top"));
        // Inverts the order: the fish at list position pos is k, so identity k should get
        // detection pos, in both views.
        want_side[static_cast<std::size_t>(k)] = pos;
        want_top[static_cast<std::size_t>(k)] = pos;
      }
      dv::Option got_side, got_top;
      const auto frame = static_cast<std::int64_t>(f);
      if (g.fish <= 2) {
        // Every side option against every top option, the cheapest pair first.
        struct Triple {
          double cost;
          dv::Option s, t;
        };
        std::vector<Triple> triples;
        dv::AssignmentOptions sides(static_cast<std::int64_t>(side.size()), g.fish);
        dv::Option so, to;
        while (sides.next(so)) {
          // The enumerator is used up after one pass and has to be built again for each side
          // option.
          dv::AssignmentOptions tops(static_cast<std::int64_t>(top.size()), g.fish);
          while (tops.next(to)) triples.push_back({t.joint_cost(frame, side, top, so, to), so, to});
        }
        // A stable sort keeps the order of enumeration among equal costs, so the winner of a tie
        // is well defined.
        std::stable_sort(triples.begin(), triples.end(), [](const auto& a, const auto& b) { return a.cost < b.cost; });
        got_side = triples[0].s;
        got_top = triples[0].t;
      } else if (g.fish <= t.exact_joint_assignment_max_animals) {
        const auto best = t.volumetric_assignments(frame, side, top);
        got_side = best.side;
        got_top = best.top;
      } else {
        const auto best = t.scalable_assignments(frame, side, top);
        got_side = best.side;
        got_top = best.top;
      }
      EXPECT_EQ(got_side, want_side) << g.path << " frame " << f;
      EXPECT_EQ(got_top, want_top) << g.path << " frame " << f;
      ++checked;
    }
    // There are 46 candidate frames. The bound keeps the test from passing when nearly all of them
    // were skipped as unusable.
    EXPECT_GT(checked, 20) << g.path;
  }
}

// An identity's view, world and appearance records are the tracker's own,
// read from Python: none before the first frame, the detections' values once
// initialised, and the same records showing the next frame's update.
TEST(JointTracker, IdentityRecordsFromPython) {
  // The names side, top and world are bound after the first update and read again after the
  // second, so the new values show that Python holds the tracker's own records and not snapshots.
  const auto r = zorvela::testing::run_python(R"PY(
import math
import dedor_view_runtime as m
t = m.JointTwoViewIdentityTracker(expected_animals=2, side_size=(640, 480), top_size=(640, 480))
i0 = t.identities[0]
names = ("side", "top", "world", "side_appearance", "top_appearance")
print([getattr(i0, k) for k in names])
def det(x, y, view, **kw):
    return m.ViewDetection(frame=1, center_x=x, center_y=y, left=x - 5, top=y - 3, width=10, height=6, area=60,
                           score=0.9, mean_bgr=(50, 60, 70), view=view, **kw)
t.update(1, [det(100, 200, "side", head_center_x=104.0, texture_signature=(0.25, 0.75)), det(400, 200, "side")],
         [det(100, 100, "top"), det(400, 300, "top")])
side, top, world, sa, ta = (getattr(i0, k) for k in names)
print([type(getattr(i0, k)).__name__ for k in names])
print((side.x, side.y, side.vx, side.vy, side.width, side.height, side.mean_bgr, side.axis_x, side.axis_y,
       side.heading_x, side.heading_y, side.heading_quality, side.head_x, side.head_y, side.head_vx, side.head_vy,
       side.texture_signature, side.last_frame))
print((top.x, top.y, top.head_x, top.texture_signature, top.last_frame))
print((world.x, round(world.y_depth * 480, 9), round(world.z_height * 480, 9), world.vx, world.vy, world.vz, world.last_x_frame,
       world.last_y_frame, world.last_z_frame))
print([(round(math.exp(a.log_area), 9), round(math.exp(a.log_long_axis), 9), round(math.exp(a.log_short_axis), 9),
        a.mean_bgr, type(a.samples).__name__) for a in (sa, ta)], len(sa.texture_signature))
print(side.predicted(3), world.predicted(frame=3) == (world.x, world.y_depth, world.z_height))
t.update(2, [det(102, 200, "side"), det(402, 200, "side")], [det(103, 100, "top"), det(402, 300, "top")])
print(side.x, side.last_frame, side.vx > 0, round(side.predicted(4)[0], 9), round(side.x + 2 * side.vx, 9),
      world.last_x_frame, world.vx > 0, t.identities[1].side.x)
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The world x of 0.15625 is 100 / 640, and the height of 280 rows is 480 - 200. Sizes are stored
  // as logarithms, so the script applies exp to get back 60, 10 and 6. After a step of 2 pixels
  // the state at 102 predicts 103.4 two frames on, a velocity of 0.7 per frame.
  EXPECT_EQ(r.out,
            "[None, None, None, None, None]\n"
            "['_ViewState', '_ViewState', '_WorldState', '_StableAppearance', '_StableAppearance']\n"
            "(100.0, 200.0, 0.0, 0.0, 10.0, 6.0, (50.0, 60.0, 70.0), 1.0, 0.0, 0.0, 0.0, 0.0, 104.0, None, 0.0, 0.0, "
            "(0.25, 0.75), 1)\n"
            "(100.0, 100.0, None, (), 1)\n"
            "(0.15625, 100.0, 280.0, 0.0, 0.0, 0.0, 1, 1, 1)\n"
            "[(60.0, 10.0, 6.0, (50.0, 60.0, 70.0), 'int'), (60.0, 10.0, 6.0, "
            "(50.0, 60.0, 70.0), 'int')] 2\n"
            "(100.0, 200.0) True\n"
            "102.0 2 True 103.4 103.4 2 True 402.0\n")
      << r.err;
}

// A profile colour channel that int() or float() refuses fails the
// construction with the built-in's own kind and words; a colour that is no
// sequence fails as a for loop over it does.
TEST(JointTracker, ProfileColoursFailAsTheBuiltInsDo) {
  // Python's own int() and float() run over the same colours at test time, and kind and text are
  // compared with theirs. The expected words therefore follow the interpreter in use. The integer
  // 5 covers the colour that cannot be iterated.
  const auto r = zorvela::testing::run_python(R"PY(
import dedor_view_runtime as m
def built_in(convert, colour):
    try:
        [convert(c) for c in colour]
    except Exception as e:
        return (type(e), str(e))
    return "built"
for key, convert in (("display_bgr", int), ("target_bgr", float)):
    for colour in (["x", 1, 2], [None, 1, 2], [[1], 1, 2], ["1.5", 1, 2], [float("nan"), 1, 2], [float("inf"), 1, 2], 5,
                   {"a": 1}):
        try:
            m.JointTwoViewIdentityTracker(expected_animals=1, side_size=(64, 48), top_size=(64, 48),
                                          identity_profiles=[{key: colour}])
            got = "built"
        except Exception as e:
            got = (type(e), str(e))
        if got != built_in(convert, colour):
            print(key, colour, got, built_in(convert, colour))
print("done")
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A mismatch prints a line before the last one, so a bare "done" means that each colour behaved
  // like the built-in.
  EXPECT_EQ(r.out, "done\n");
}

// The identity records are mutable: a record set from Python replaces the
// tracker's own, the next update starts from it, and a record handed out
// before keeps the value it had (so a tuple swap exchanges two identities).
TEST(JointTracker, IdentityRecordsSetFromPython) {
  // Swaps the five records of both identities one by one, renames the first, and runs another
  // update with the detections near their old places. The tracks then have to follow the swapped
  // records and not the list position.
  const auto r = zorvela::testing::run_python(R"PY(
import dedor_view_runtime as m
t = m.JointTwoViewIdentityTracker(expected_animals=2, side_size=(640, 480), top_size=(640, 480))
a, b = t.identities
def det(frame, x, y, view):
    return m.ViewDetection(frame=frame, center_x=x, center_y=y, left=x - 5, top=y - 3, width=10, height=6, area=60,
                           score=0.9, mean_bgr=(50, 60, 70), view=view)
t.update(1, [det(1, 100, 200, "side"), det(1, 400, 200, "side")], [det(1, 100, 100, "top"), det(1, 400, 300, "top")])
old_side = a.side
names = ("side", "top", "world", "side_appearance", "top_appearance")
for k in names:
    ra, rb = getattr(b, k), getattr(a, k)
    setattr(a, k, ra)
    setattr(b, k, rb)
print(a.side.x, b.side.x, a.top.y, b.top.y, old_side.x, t.identities[0].side.x)
a.identity_id, a.display_name, a.display_bgr, a.target_bgr, a.profile_index = "fish_x", "left", [1, 2, 3], (4, 5, 6), 7
print(a.identity_id, a.display_name, a.display_bgr, a.target_bgr, a.profile_index)
rows = t.update(2, [det(2, 102, 200, "side"), det(2, 402, 200, "side")],
                [det(2, 102, 100, "top"), det(2, 402, 300, "top")])
print(a.side.x, b.side.x, a.top.y, b.top.y, [row["identity_id"] for row in rows])
b.side, b.display_name = None, None
print(b.side, b.display_name)
for bad in [1.0, a.world]:
    try:
        a.side = bad
    except TypeError:
        print("TypeError", a.side.x)
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // After the swap identity 0 sits at 400 while old_side still says 100. The update moves it to
  // 402, and its row carries the new id. Colours set as a list or as integers read back as tuples,
  // the target as floats. A record of the wrong type raises TypeError and leaves the side at 402.
  EXPECT_EQ(r.out,
            "400.0 100.0 300.0 100.0 100.0 400.0\n"
            "fish_x left (1, 2, 3) (4.0, 5.0, 6.0) 7\n"
            "402.0 102.0 300.0 100.0 ['fish_x', 'fish_02']\n"
            "None None\n"
            "TypeError 402.0\n"
            "TypeError 402.0\n")
      << r.err;
}

// A row and its payloads hold one list of each axis kind: the row's
// re-acquired axes are the world payload's, the centimetre payload's measured
// and estimated axes the world payload's.
TEST(JointTracker, RowsShareTheirAxisListsWithTheirPayloads) {
  // The middle update has no top detection, so depth goes unmeasured for one frame and is regained
  // in the third. The script compares with "is", as equal but separate lists would not show the
  // sharing.
  const auto r = zorvela::testing::run_python(R"PY(
import dedor_view_runtime as m
rig = m.UnitySyntheticRig(40.0, 25.0, 20.0, 60.0, 12.5, (640, 480), (640, 480))
t = m.JointTwoViewIdentityTracker(expected_animals=1, side_size=(640, 480), top_size=(640, 480), synthetic_rig=rig)
def det(frame, x, y, view):
    return m.ViewDetection(frame=frame, center_x=x, center_y=y, left=x - 5, top=y - 3, width=10, height=6, area=60,
                           score=0.9, mean_bgr=(50, 60, 70), view=view)
t.update(1, [det(1, 100, 200, "side")], [det(1, 100, 100, "top")])
t.update(2, [det(2, 100, 200, "side")], [])
row = t.update(3, [det(3, 100, 200, "side")], [det(3, 100, 100, "top")])[0]
world, cm = row["world_3d_normalized"], row["world_3d_cm"]
print(row["reacquired_axes"], world["reacquired_axes"] is row["reacquired_axes"],
      cm["measured_axes"] is world["measured_axes"], cm["estimated_axes"] is world["estimated_axes"],
      t.identities[0].rows[-1]["world_3d_normalized"]["reacquired_axes"] is row["reacquired_axes"])
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Just y_depth is listed as regained: the side view was there throughout and kept the other axes
  // measured.
  EXPECT_EQ(r.out, "['y_depth'] True True True True\n");
}

// The tracker is a public class of the module: settings by name with float()
// and int() readings, identities whose rows are the dicts update returns.
// An external assignment's entries count by their value: a real index founds
// from the detection at its whole-number value, a negative or NaN one is
// missing and one past the list is out of range, as the range test reads them.
TEST(JointTracker, ForcedAssignmentEntriesFromPython) {
  // Builds a new tracker for each pair of lists, because a founded one would no longer go through
  // the founding checks. Refusals also print the initialised flag to show that nothing was taken
  // over.
  const auto r = zorvela::testing::run_python(R"PY(
import dedor_view_runtime as m
def det(x, view):
    return m.ViewDetection(frame=3, center_x=x, center_y=100, left=x - 5, top=95, width=10, height=10, area=100,
                           score=0.9, mean_bgr=(10, 20, 30), view=view)
side = [det(50, "side"), det(300, "side")]
top = [det(60, "top"), det(290, "top"), det(9, "top")]
for s, t in [([1.0, 0], [1, 0.0]), ([1, 0], [2.7, 0]), ([-0.5, 1], [0, 1]), ([float("nan"), 1], [0, 1]),
             ([0, 1], [float("inf"), 1]), ([True, 0], [1, 0])]:
    tracker = m.JointTwoViewIdentityTracker(expected_animals=2, side_size=(640, 480), top_size=(640, 480))
    try:
        tracker.update(3, side, top, forced_assignment=(0.0, 0.0, s, t))
        print([(i.side.x, i.top.x) for i in tracker.identities])
    except ValueError as e:
        print(e, tracker.initialized)
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The entry 2.7 reads as index 2 and picks the top detection at x = 9. The entry -0.5 is refused
  // for being negative, although cutting it to a whole number would give 0. Infinity fails as out
  // of range, and True counts as 1.
  EXPECT_EQ(r.out,
            "[(300.0, 290.0), (50.0, 60.0)]\n"
            "[(300.0, 9.0), (50.0, 60.0)]\n"
            "forced initialization requires every side identity False\n"
            "forced initialization requires every side identity False\n"
            "forced initialization requires every top identity False\n"
            "[(300.0, 290.0), (50.0, 60.0)]\n");
}

TEST(JointTracker, ConstructionAndUpdateFromPython) {
  // Works through the class as a Python caller sees it: settings and their conversions, refused
  // arguments, flow predictions as a live mapping, and rows shared between update and the
  // identities. The helper costs() builds a new tracker per call and applies its change between
  // the two updates, so two results differ only through that change.
  const auto r = zorvela::testing::run_python(R"PY(
import dedor_view_runtime as m
T = m.JointTwoViewIdentityTracker
print(T.__doc__)
t = T(expected_animals=2, side_size=(640, 480), top_size=(640, 480))
print(t.expected_animals, t.side_width, t.top_height, t.exact_joint_assignment_max_animals,
      t.body_stable_texture_weight, t.use_colour_profiles, t.initialized, t.flow_predictions, t.authoritative_view)
print([i.identity_id for i in t.identities], t.identities is t.identities, t.identities[0].rows)
t3 = T(expected_animals=3, side_size=[1, 2], top_size=(3, 4), view_motion_weight=-1.0,
       exact_joint_assignment_max_animals=3.9, body_texture_weight="0.4", body_stable_texture_weight=0.1,
       identity_profiles=[{"name": 7, "display_bgr": [10.7, 20.2, 30.9], "target_bgr": [1, 2, 3]},
                          {"target_bgr": [3, 2, 1]}, {"name": "", "target_bgr": [0, 0, 9]}])
print(t3.view_motion_weight, t3.exact_joint_assignment_max_animals, t3.body_stable_texture_weight,
      t3.body_recent_texture_weight, t3.use_colour_profiles,
      [(i.profile_index, i.display_name, i.display_bgr, i.target_bgr) for i in t3.identities])
# the count is kept as given; the identities are built from its whole-number value
t1 = T(expected_animals=True, side_size=(1, 2), top_size=(1, 2))
print(t1.expected_animals, [i.identity_id for i in t1.identities])
for bad in [dict(side_size=(1, 2, 3)), dict(view_motion_fraction="x"), dict(expected_animals=2.0),
            dict(expected_animals="2", exact_joint_assignment_max_animals="1.5"), dict(identity_profiles=5),
            dict(positional=True)]:
    try:
        if "positional" in bad:
            T(2, (1, 2), (1, 2))
        T(**{**dict(expected_animals=2, side_size=(1, 2), top_size=(1, 2)), **bad})
    except (TypeError, ValueError) as e:
        print(type(e).__name__, str(e).split("\n")[0] if "positional" not in bad else "")
try:
    t.set_authoritative_view("front")
except ValueError as e:
    print(e, t.authoritative_view)
t.set_authoritative_view("top")
point = [1, 2]
side = {"fish_01": point}
t.set_flow_predictions(side=side, top={})
side.clear()
# a shallow copy: the caller's point objects, the same mapping on every read
print(t.authoritative_view, t.flow_predictions, t.flow_predictions["side"]["fish_01"] is point,
      t.flow_predictions is t.flow_predictions)
def det(x, y, view):
    return m.ViewDetection(frame=1, center_x=x, center_y=y, left=x - 5, top=y - 3, width=10, height=6, area=60,
                           score=0.9, mean_bgr=(50, 60, 70), view=view)
first = t.update(1, [det(100, 200, "side"), det(400, 200, "side")], [det(100, 100, "top"), det(400, 300, "top")])
second = t.update(2, [det(102, 200, "side"), det(402, 200, "side")], [det(102, 100, "top"), det(402, 300, "top")])
print(t.initialized, len(t.identities[0].rows), first[0] is t.identities[0].rows[0],
      second[1] is t.identities[1].rows[1], first[0]["identity_id"], second[1]["identity_id"])
# the cost reads the mapping at the frame: a change through flow_predictions counts,
# and only the identities' own points are read
def costs(change):
    u = m.JointTwoViewIdentityTracker(expected_animals=2, side_size=(640, 480), top_size=(640, 480))
    u.update(1, [det(100, 200, "side"), det(400, 200, "side")], [det(100, 100, "top"), det(400, 300, "top")])
    change(u)
    rows = u.update(2, [det(102, 200, "side"), det(402, 200, "side")], [det(102, 100, "top"), det(402, 300, "top")])
    return [row["association_cost"] for row in rows]
swapped = {"fish_01": (402.0, 200.0), "fish_02": (102.0, 200.0)}
by_setter = costs(lambda u: u.set_flow_predictions(side=swapped, top={}))
print(by_setter == costs(lambda u: u.flow_predictions["side"].update(swapped)), by_setter != costs(lambda u: None))
print(costs(lambda u: u.set_flow_predictions(side={7: None, "fish_09": "x"}, top={})) == costs(lambda u: None))
try:
    costs(lambda u: u.set_flow_predictions(side={"fish_01": None}, top={}))
except TypeError as e:
    print("TypeError", e)
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The count given as True is kept as True, yet one identity is built. Where the count is the
  // text "2" and the exact limit "1.5", the message is about the limit, so that one is converted
  // first. Changing the mapping in place costs the same as using the setter. Entries under unknown
  // keys are not read, so their odd values do no harm, but None for fish_01 raises.
  EXPECT_EQ(r.out,
            "Volumetric tracker observed through orthogonal side/top projections.\n"
            "2 640 480 2 0.0 False False {'side': {}, 'top': {}} None\n"
            "['fish_01', 'fish_02'] True []\n"
            "0.0 3 0.1 0.4 True [(0, '7', (10, 20, 30), (1.0, 2.0, 3.0)), (1, None, None, (3.0, 2.0, 1.0)), "
            "(2, None, None, (0.0, 0.0, 9.0))]\n"
            "True ['fish_01']\n"
            "ValueError too many values to unpack (expected 2)\n"
            "ValueError could not convert string to float: 'x'\n"
            "TypeError 'float' object cannot be interpreted as an integer\n"
            "ValueError invalid literal for int() with base 10: '1.5'\n"
            "TypeError object of type 'int' has no len()\n"
            "TypeError \n"
            "authoritative view must be side, top or None None\n"
            "top {'side': {'fish_01': [1, 2]}, 'top': {}} True True\n"
            "True 2 True True fish_01 fish_02\n"
            "True True\n"
            "True\n"
            "TypeError flow prediction of fish_01 is not a point (x, y): None\n")
      << r.err;
}
