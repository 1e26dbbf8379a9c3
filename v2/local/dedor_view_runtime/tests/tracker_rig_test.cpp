#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/rounding.h"
#include "dedor_view_runtime/joint_tracker.h"
#include "testing/support.h"

namespace dv = zorvela::dedor_view_runtime;
namespace zt = zorvela::testing;
namespace json = zorvela::json;

namespace {

dv::ViewDetection at(double x, double y, const char* view) {
  dv::ViewDetection d;
  d.center_x = x;
  d.center_y = y;
  d.width = 30;
  d.height = 12;
  d.area = 200;
  d.score = 1.0;
  d.view = view;
  return d;
}

struct Config {
  bool rig, mirrored;
};

}  // namespace

// The same tracker facts on the worked render rig (60 x 30 x 40 cm tank, 60 degree
// side camera, 1920 x 1080 views) and on plain image fractions, mirrored and not.
TEST(JointTrackerRig, WorkedRigMirroredAndNot) {
  zt::TempDir dir;
  zt::write_text(dir / "worked.json",
                 R"({"tank": {"innerX": 60, "innerY": 30, "innerZ": 40}, "camera": {"fov": 60, "sideStandoff": 1}})");
  auto rig = std::make_shared<dv::UnitySyntheticRig>(
      dv::UnitySyntheticRig::from_scenario((dir / "worked.json").string(), {1920, 1080}, {1920, 1080}));
  const double inf = std::numeric_limits<double>::infinity();
  const auto top = at(700, 300, "top"), side = at(820, 400, "side");
  std::map<bool, std::pair<double, double>> top_seen;  // by mirroring, per model
  for (const Config c : {Config{false, false}, Config{false, true}, Config{true, false}, Config{true, true}}) {
    SCOPED_TRACE(std::string(c.rig ? "rig" : "plain") + (c.mirrored ? " mirrored" : ""));
    dv::JointTrackerOptions o;
    o.expected_animals = 2;
    o.side_size = o.top_size = {1920, 1080};
    o.mirrored_x = c.mirrored;
    if (c.rig) o.synthetic_rig = rig;
    dv::JointTwoViewIdentityTracker t(o);

    // Geometry: mirroring reflects the top view's x and leaves its depth.
    const auto [tx, td] = t.top_world(top);
    if (c.mirrored) {
      EXPECT_NEAR(tx, 1.0 - top_seen[false].first, 1e-12);
      EXPECT_EQ(td, top_seen[false].second);
    } else {
      top_seen[false] = {tx, td};
    }
    const auto w = t.new_world_state(side, top, 4);
    const auto [sx, sz] = t.side_world(side, td);
    EXPECT_EQ(w.x, c.rig ? tx : (sx + tx) / 2.0);
    EXPECT_EQ(w.z_height, sz);

    // Costs without any state, whatever the geometry.
    EXPECT_EQ(t.view_cost(t.identities[0], side, 1, "side"), 0.45);
    EXPECT_EQ(t.view_cost(t.identities[1], top, 1, "top"), 0.45);
    EXPECT_EQ(t.joint_identity_cost(1, 0, nullptr, nullptr), 2.7);

    // Initialisation needs expected_animals detections in each view.
    EXPECT_FALSE(t.initialise(1, {side}, {top, at(100, 100, "top")}));
    EXPECT_FALSE(t.initialise(1, {side, at(100, 100, "side")}, {top}));
    EXPECT_FALSE(t.initialized);

    // The first rows: centimetres only with the model, the direct point's x
    // from the top view alone with it, the mean of both views without.
    // Side detections where each top detection reprojects, found by a scan.
    auto matching_side = [&](const dv::ViewDetection& T, double y) {
      double best_x = 0, best = inf;
      for (double x = 0; x <= 1920; x += 0.5) {
        const double e = t.stereo_x_error(at(x, y, "side"), T);
        if (e < best) best = e, best_x = x;
      }
      return at(best_x, y, "side");
    };
    const auto other_top = at(1400, 800, "top");
    auto rows = t.update(1, {matching_side(top, 400), matching_side(other_top, 700)}, {top, other_top});
    ASSERT_EQ(rows.size(), 2u);
    const json::Value& r = *rows[0];
    EXPECT_EQ(r.contains("world_3d_cm"), c.rig);
    const auto& d = t.identities[0].side;
    ASSERT_TRUE(d);
    const auto paired_top = r["top"]["center_x"].get<double>() == 700 ? top : other_top;
    const auto [ptx, ptd] = t.top_world(paired_top);
    const auto [psx, psz] = t.side_world(at(r["side"]["center_x"], r["side"]["center_y"], "side"), ptd);
    EXPECT_EQ(r["world_normalized"]["x"], zorvela::round_half_even(c.rig ? ptx : (psx + ptx) / 2.0, 9));
    EXPECT_EQ(r["world_normalized"]["z_height"], zorvela::round_half_even(psz, 9));
    if (c.rig) {
      const auto cm = rig->normalized_to_cm(
          {t.identities[0].world->x, t.identities[0].world->y_depth, t.identities[0].world->z_height});
      EXPECT_EQ(r["world_3d_cm"]["x_cm"], zorvela::round_half_even(cm[0], 6));
      EXPECT_EQ(r["world_3d_cm"]["measurement_mode"], "stereo");
    }

    // No detections at all: a single candidate, no runner-up.
    rows = t.update(2, {}, {});
    EXPECT_TRUE((*rows[0])["association_margin"].is_null());
    EXPECT_EQ((*rows[1])["world_3d_normalized"]["measurement_mode"], "predicted_only");
    EXPECT_EQ(t.incomplete_frames, 1);
    dv::JointTrackerOptions three = o;
    three.expected_animals = 3;
    three.exact_joint_assignment_max_animals = 3;
    dv::JointTwoViewIdentityTracker v(three);
    EXPECT_EQ(v.volumetric_assignments(1, {}, {}).margin, inf);
  }
}
