#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "common/py_error.h"
#include "dedor_view_runtime/joint_tracker.h"
#include "testing/support.h"

namespace dv = zorvela::dedor_view_runtime;
namespace zt = zorvela::testing;
namespace json = zorvela::json;

namespace {

dv::JointTrackerOptions base(std::int64_t animals = 2) {
  dv::JointTrackerOptions o;
  o.expected_animals = animals;
  o.side_size = {640, 480};
  o.top_size = {640, 480};
  return o;
}

dv::ViewDetection at(double x, double y, const char* view) {
  dv::ViewDetection d;
  d.center_x = x;
  d.center_y = y;
  d.view = view;
  return d;
}

std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return zorvela::pyerr::last_line(e);
  }
  return "";
}

}  // namespace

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
  EXPECT_EQ(plain.identities[1].identity_id, "fish_02");
  EXPECT_FALSE(plain.identities[0].profile_index);

  auto o = base();
  o.body_texture_weight = 0.4;
  o.body_stable_texture_weight = 0.1;
  o.view_motion_weight = -1.0;
  o.stable_size_weight = -1.0;
  o.world_motion_scale = 0.0;
  o.joint_missing_observation_cost = std::nan("");
  o.exact_joint_assignment_max_animals = 3.9;
  dv::JointTwoViewIdentityTracker t(o);
  EXPECT_EQ(t.body_stable_texture_weight, 0.1);
  EXPECT_EQ(t.body_recent_texture_weight, 0.4);
  EXPECT_EQ(t.view_motion_weight, 0.0);
  EXPECT_EQ(t.stable_size_weight, -1.0);
  EXPECT_EQ(t.world_motion_scale, 0.0);
  EXPECT_EQ(t.joint_missing_observation_cost, 0.0);
  EXPECT_EQ(t.exact_joint_assignment_max_animals, 3);
  o.exact_joint_assignment_max_animals = -2;
  EXPECT_EQ(dv::JointTwoViewIdentityTracker(o).exact_joint_assignment_max_animals, 0);
  o.exact_joint_assignment_max_animals = "2.5";
  EXPECT_EQ(failure([&] { dv::JointTwoViewIdentityTracker{o}; }), "ValueError: invalid literal for int() with base 10: '2.5'");

  EXPECT_TRUE(dv::JointTwoViewIdentityTracker(base(0)).identities.empty());
  EXPECT_TRUE(dv::JointTwoViewIdentityTracker(base(-3)).identities.empty());
  EXPECT_EQ(dv::JointTwoViewIdentityTracker(base(100)).identities.back().identity_id, "fish_100");

  auto profiled = [](json::Value profiles, std::int64_t animals) {
    auto p = base(animals);
    p.identity_profiles = std::move(profiles);
    return dv::JointTwoViewIdentityTracker(p);
  };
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
  EXPECT_EQ(coloured.assignment_missing_cost(), 10000.0);
  json::Value shared = three;
  shared[2]["target_bgr"] = {0, 0, 255};
  EXPECT_FALSE(profiled(shared, 3).use_colour_profiles);
  json::Value missing = three;
  missing[0].erase("target_bgr");
  auto partial = profiled(missing, 3);
  EXPECT_FALSE(partial.use_colour_profiles);
  EXPECT_EQ(partial.identities[0].display_name, "7");
  EXPECT_EQ(partial.assignment_missing_cost(), 100.0);
  auto wrong_length = profiled({three[0], three[1]}, 3);
  EXPECT_FALSE(wrong_length.use_colour_profiles);
  EXPECT_FALSE(wrong_length.identities[0].profile_index);
  EXPECT_FALSE(wrong_length.identities[0].display_name);

  t.set_authoritative_view("top");
  EXPECT_EQ(failure([&] { t.set_authoritative_view("front"); }), "ValueError: authoritative view must be side, top or None");
  EXPECT_EQ(t.authoritative_view, "top");
  t.set_authoritative_view(std::nullopt);
  EXPECT_FALSE(t.authoritative_view);
  std::map<std::string, dv::ImagePoint> side{{"fish_01", {1, 2}}};
  t.set_flow_predictions(side, {});
  side.clear();
  EXPECT_EQ(t.side_flow_predictions.at("fish_01"), dv::ImagePoint(1, 2));
  t.set_flow_predictions({}, {});
  EXPECT_TRUE(t.side_flow_predictions.empty());
}

TEST(JointTracker, GeometryWithAndWithoutTheRenderModel) {
  auto o = base();
  dv::JointTwoViewIdentityTracker t(o);
  EXPECT_EQ(t.normalised_top_x(at(160, 0, "top")), 0.25);
  o.mirrored_x = true;
  dv::JointTwoViewIdentityTracker m(o);
  EXPECT_EQ(m.normalised_top_x(at(160, 0, "top")), 0.75);
  EXPECT_EQ(m.normalised_top_x(at(0, 0, "top")), 1.0);
  auto zero = o;
  zero.top_size = {0, 0};
  EXPECT_EQ(dv::JointTwoViewIdentityTracker(zero).normalised_top_x(at(3.5, 0, "top")), -2.5);
  struct Side {
    double y, z;
  } sides[] = {{0, 1.0}, {480, 0.0}, {600, -0.25}};
  for (const auto& s : sides) {
    EXPECT_EQ(t.side_world(at(10, s.y, "side")).second, s.z);
    EXPECT_EQ(t.side_world(at(10, s.y, "side"), 0.9), t.side_world(at(10, s.y, "side")));
  }
  EXPECT_EQ(m.stereo_x_error(at(160, 100, "side"), at(480, 100, "top")), 0.0);
  EXPECT_EQ(t.top_world(at(320, 120, "top")), std::make_pair(0.5, 0.25));

  const auto world = t.new_world_state(at(128, 240, "side"), at(256, 360, "top"), 12);
  EXPECT_DOUBLE_EQ(world.x, 0.3);
  EXPECT_EQ(world.y_depth, 0.75);
  EXPECT_EQ(world.z_height, 0.5);
  EXPECT_EQ(world.last_x_frame, 12);
  EXPECT_EQ(world.last_z_frame, 12);
  EXPECT_EQ(world.vx, 0.0);

  // With the render model the top view alone gives x, and the side view is placed at its depth.
  zt::TempDir dir;
  zt::write_text(dir / "s.json", R"({"tank": {"innerX": 60, "innerY": 30, "innerZ": 40}, "camera": {"fov": 60, "sideStandoff": 10}})");
  auto rig = std::make_shared<dv::UnitySyntheticRig>(
      dv::UnitySyntheticRig::from_scenario((dir / "s.json").string(), {1920, 1080}, {1920, 1080}));
  auto r = base();
  r.side_size = r.top_size = {1920, 1080};
  r.synthetic_rig = rig;
  dv::JointTwoViewIdentityTracker rigged(r);
  const auto top = at(700, 300, "top"), side = at(820, 400, "side");
  const auto [tx, td] = rig->top_to_normalized(top, false);
  EXPECT_EQ(rigged.top_world(top), std::make_pair(tx, td));
  EXPECT_EQ(rigged.side_world(side, td), rig->side_to_normalized_at_depth(side, td));
  EXPECT_EQ(rigged.stereo_x_error(side, top), rig->side_reprojection_error_normalized(side, tx, td));
  const auto w = rigged.new_world_state(side, top, 3);
  EXPECT_EQ(w.x, tx);
  EXPECT_EQ(w.y_depth, td);
  EXPECT_EQ(w.z_height, rig->side_to_normalized_at_depth(side, td).second);

  dv::ViewDetection d = at(5, 6, "top");
  d.width = 9;
  d.texture_signature = {1.0};
  const auto vs = dv::JointTwoViewIdentityTracker::new_view_state(d, 44);
  EXPECT_EQ(vs.last_frame, 44);
  EXPECT_EQ(vs.x, 5);
  EXPECT_EQ(vs.width, 9);
  EXPECT_FALSE(vs.head_x);
  EXPECT_EQ(vs.vx, 0.0);
  EXPECT_EQ(vs.texture_signature, d.texture_signature);
}
