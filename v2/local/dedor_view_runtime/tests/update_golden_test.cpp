#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "dedor_view_runtime/joint_tracker.h"
#include "testing/support.h"

namespace dv = zorvela::dedor_view_runtime;
namespace zt = zorvela::testing;
namespace json = zorvela::json;

// Scripted detections through update, compared with reviewed row files in
// tests/golden/. Set ZORVELA_WRITE_GOLDEN=1 to rewrite them after a reviewed change.

namespace {

const std::filesystem::path kGolden = ZORVELA_TEST_SOURCE_DIR "/v2/local/dedor_view_runtime/tests/golden";

dv::ViewDetection body(std::int64_t frame, double x, double y, const char* view, double score = 0.9) {
  dv::ViewDetection d;
  d.frame = frame;
  d.center_x = x;
  d.center_y = y;
  d.left = x - 15;
  d.top = y - 6;
  d.width = 30;
  d.height = 12;
  d.area = 260;
  d.score = score;
  d.mean_bgr = {42.5, 40.25, 38.125};
  d.view = view;
  d.long_axis = 30;
  d.short_axis = 12;
  d.texture_signature = {0.6, 0.8};
  return d;
}

void compare(const std::string& name, const std::vector<dv::Row>& rows) {
  json::Value all = json::Value::array();
  for (const auto& r : rows) all.push_back(*r);
  const std::string text = json::dumps(all, json::indented(2, false)) + "\n";
  const auto path = kGolden / name;
  if (std::getenv("ZORVELA_WRITE_GOLDEN")) zt::write_text(path, text);
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(text, zt::read_text(path)) << name;
}

}  // namespace

// Two fish without the render model: a crossing in the top view while apart
// in height, fish_02 hidden from the side view for two frames, fish_01 lost
// in both views and found again in both.
TEST(UpdateGolden, TwoFishCrossingOcclusionAndReacquisition) {
  dv::JointTrackerOptions o;
  o.expected_animals = 2;
  o.side_size = o.top_size = {640, 480};
  dv::JointTwoViewIdentityTracker t(o);
  std::vector<dv::Row> all;
  auto run = [&](std::int64_t f, std::vector<dv::ViewDetection> side, std::vector<dv::ViewDetection> top) {
    for (auto& r : t.update(f, side, top)) all.push_back(r);
  };
  for (std::int64_t f = 1; f <= 14; ++f) {
    const double xa = 200 + 20.0 * static_cast<double>(f), xb = 480 - 20.0 * static_cast<double>(f);
    std::vector<dv::ViewDetection> side, top;
    const bool a_lost = f == 9 || f == 10, b_hidden = f == 5 || f == 6;
    if (!a_lost) side.push_back(body(f, xa, 120, "side"));
    if (!b_hidden) side.push_back(body(f, xb, 380, "side", 0.8));
    if (!a_lost) top.push_back(body(f, xa, 240 + static_cast<double>(f), "top"));
    top.push_back(body(f, xb, 250 - static_cast<double>(f), "top", 0.8));
    run(f, side, top);
  }
  EXPECT_EQ(t.incomplete_frames, 4);
  compare("two_fish_rows.json", all);
  // The reviewed facts the file holds.
  EXPECT_EQ((*all[0])["association_cost"], 0.0);
  EXPECT_TRUE((*all[0])["association_margin"].is_null());
  const auto& back = *all[2 * 10];  // fish_01 at frame 11
  EXPECT_EQ(back["identity_id"], "fish_01");
  EXPECT_EQ(back["reacquired_axes"], json::Value({"z_height", "y_depth"}));
  EXPECT_EQ((*all[2 * 6 + 1])["reacquired_axes"], json::Value({"z_height"}));  // fish_02 at frame 7
  EXPECT_EQ((*all[2 * 4 + 1])["world_3d_normalized"]["measurement_mode"], "top_partial");
  EXPECT_EQ((*all[2 * 8])["world_3d_normalized"]["measurement_mode"], "predicted_only");
}

// Three fish on the view-by-view path, with the render model's centimetres.
TEST(UpdateGolden, ThreeFishScalablePathWithTheRenderModel) {
  zt::TempDir dir;
  zt::write_text(dir / "worked.json",
                 R"({"tank": {"innerX": 60, "innerY": 30, "innerZ": 40}, "camera": {"fov": 60, "sideStandoff": 1}})");
  dv::JointTrackerOptions o;
  o.expected_animals = 3;
  o.side_size = o.top_size = {1920, 1080};
  o.synthetic_rig = std::make_shared<dv::UnitySyntheticRig>(
      dv::UnitySyntheticRig::from_scenario((dir / "worked.json").string(), {1920, 1080}, {1920, 1080}));
  dv::JointTwoViewIdentityTracker t(o);
  std::vector<dv::Row> all;
  for (std::int64_t f = 1; f <= 6; ++f) {
    const double step = 6.0 * static_cast<double>(f);
    std::vector<dv::ViewDetection> top{body(f, 640 + step, 400, "top"), body(f, 960, 700, "top", 0.8),
                                       body(f, 1260 - step, 540, "top", 0.7)};
    // Each side body where its top body reprojects (to the nearest half pixel).
    std::vector<dv::ViewDetection> side;
    const double heights[] = {400, 600 + step, 500};
    for (std::size_t k = 0; k < 3; ++k) {
      double best_x = 0, best = 1e9;
      for (double x = 0; x <= 1920; x += 0.5) {
        const double e = t.stereo_x_error(body(f, x, heights[k], "side"), top[k]);
        if (e < best) best = e, best_x = x;
      }
      side.push_back(body(f, best_x, heights[k], "side", top[k].score));
    }
    if (f == 4) side.pop_back();
    for (auto& r : t.update(f, side, top)) all.push_back(r);
  }
  ASSERT_EQ(all.size(), 18u);
  compare("three_fish_rows.json", all);
  EXPECT_TRUE((*all[0]).contains("world_3d_cm"));
  EXPECT_EQ((*all[3 * 3 + 2])["measured_side"], false);  // fish_03 at frame 4
}
