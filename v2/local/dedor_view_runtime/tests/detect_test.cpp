/*
 * Checks the fish detector in three widening steps. First the colour pass runs alone on flat
 * patches, with foreground, evidence and hues handed in so that one gate at a time decides. Then
 * the full detection runs on ellipses drawn over a noise background, seen as top and as side view.
 * Last, generated clips go through background building, detection and the rig's back-projection,
 * and the results are matched with the generator's truth in pixels and in millimetres.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "common/py_error.h"
#include "dedor_view_runtime/synthetic_rig.h"
#include "dedor_view_runtime/view_detector.h"
#include "testing/support.h"

namespace dv = zorvela::dedor_view_runtime;
namespace zt = zorvela::testing;
namespace json = zorvela::json;

namespace {

// Gives the last line of the error that fn raises, kind included, or an empty string when it
// returns normally. A comparison with a message therefore also fails when nothing is thrown.
template <class Fn>
std::string failure(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return zorvela::pyerr::last_line(e);
  }
  return "";
}

// Converts a single pixel through OpenCV itself, so the hue is on its 8-bit scale of 0 to 179, the
// scale the profile hues are compared on.
int hue_of(const cv::Vec3b& bgr) {
  cv::Mat px(1, 1, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2])), hsv;
  cv::cvtColor(px, hsv, cv::COLOR_BGR2HSV);
  return hsv.at<cv::Vec3b>(0, 0)[0];
}

struct Patch {
  cv::Rect rect;
  cv::Vec3b bgr;
};

// Profile detections of patches painted on a grey frame, all of it foreground.
std::vector<dv::ViewDetection> colour_of(cv::Size size, const std::vector<Patch>& patches, std::vector<float> hues,
                                         const char* view = "top", double scale = 1.0, std::int64_t expected = 0) {
  // Equal channels give the backdrop a saturation of 0, so it cannot pass the colour gate although
  // the mask calls it foreground.
  cv::Mat image(size, CV_8UC3, cv::Scalar(128, 128, 128));
  for (const auto& p : patches) image(p.rect).setTo(cv::Scalar(p.bgr[0], p.bgr[1], p.bgr[2]));
  // An expected count of 0 stands for one animal per hue. The size is read here, so the move of
  // hues on the next line has to stay after it.
  dv::RobustFishViewDetector det(image, view, expected ? expected : static_cast<std::int64_t>(hues.size()), scale);
  det.profile_hues = std::move(hues);
  const cv::Mat fg(size, CV_8U, cv::Scalar(255));
  // The uniform strength of 48 is what shows up as the 48 / 240 term of the score checked further
  // down.
  const cv::Mat evidence(size, CV_32F, cv::Scalar(48.0f));
  return det.colour_detections(image, fg, evidence, 7);
}

}  // namespace

TEST(ColourDetections, HueSaturationAndAreaGates) {
  const cv::Vec3b pale(235, 235, 255), paler(236, 236, 255);  // saturation 20 and 19, hue 0
  const int h = hue_of(pale);
  ASSERT_EQ(h, 0);
  const cv::Size small(96, 54);
  // The rows sit in pairs around a limit: a hue distance of 18.0 passes and 18.01 does not, 2 x 5
  // = 10 pixels pass and 3 x 3 = 9 do not. A profile at 178 is 2 away from hue 0 across the wrap.
  struct Case {
    std::vector<Patch> patches;
    std::vector<float> hues;
    std::size_t count;
    std::int64_t expected = 0;
  } cases[] = {
      {{{{10, 10, 20, 8}, pale}}, {18.0f, 90.0f}, 1},
      {{{{10, 10, 20, 8}, pale}}, {18.01f, 90.0f}, 0},
      {{{{10, 10, 20, 8}, paler}}, {0.0f, 90.0f}, 0},
      {{{{10, 10, 20, 8}, pale}}, {178.0f, 90.0f}, 1},  // the hue circle wraps at 180
      {{{{10, 10, 20, 8}, pale}}, {10.0f, 10.0f}, 1},   // ties go to the lower index
      {{{{10, 10, 3, 3}, pale}}, {0.0f, 90.0f}, 0},     // 9 pixels under the floor of 10.0
      {{{{10, 10, 2, 5}, pale}}, {0.0f, 90.0f}, 1},
      {{{{10, 10, 20, 8}, pale}}, {0.0f, 90.0f, 100.0f}, 0, 2},  // three profiles for two animals
  };
  for (const auto& c : cases) {
    auto found = colour_of(small, c.patches, c.hues, "top", 1.0, c.expected);
    // Has to stop the test on a wrong count, since found[0] is read next.
    ASSERT_EQ(found.size(), c.count) << c.hues[0] << " " << c.patches[0].rect << " " << c.hues.size();
    if (c.count) {
      EXPECT_EQ(found[0].profile_index, 0);
    }
  }
  // 1920 x 1080 raises the floor to 12.4416.
  EXPECT_TRUE(colour_of({1920, 1080}, {{{10, 10, 3, 4}, pale}}, {0.0f, 90.0f}).empty());
  // Twelve pixels were refused just above and sixteen pass here. Twelve would clear the small
  // frame's floor of 10, so the pair shows that the floor grows with the frame.
  EXPECT_EQ(colour_of({1920, 1080}, {{{10, 10, 4, 4}, pale}}, {0.0f, 90.0f}).size(), 1u);
}

TEST(ColourDetections, FieldsOfTheLargerPatchAtScale) {
  const cv::Vec3b green(40, 200, 40);
  const int gh = hue_of(green);
  // Profile 0 (red) finds nothing; profile 1 (green) takes the larger patch.
  auto found = colour_of({200, 120}, {{{20, 20, 40, 12}, green}, {{150, 90, 8, 6}, green}},
                         {0.0f, static_cast<float>(gh)}, "side", 0.5);
  // Two green patches still give one detection, as a profile yields its best patch and not a list.
  ASSERT_EQ(found.size(), 1u);
  const auto& d = found[0];
  EXPECT_EQ(d.profile_index, 1);
  EXPECT_EQ(d.frame, 7);
  EXPECT_EQ(d.view, "side");
  // The closed and dilated patch spans 42 x 14 working pixels around its centre (39.5, 25.5).
  EXPECT_NEAR(d.center_x, 2 * 39.5, 1.0);
  EXPECT_NEAR(d.center_y, 2 * 25.5, 1.0);
  // At scale 0.5 a whole working column maps to an even full-size column.
  EXPECT_EQ(std::fmod(d.left, 2.0), 0.0);
  EXPECT_NEAR(d.width, 2 * 42, 4.0);
  // Colour and strength are taken over every pixel of the colour in the image.
  EXPECT_EQ(d.mean_bgr, (dv::Bgr{40, 200, 40}));
  // Halving long_axis brings it back to working pixels. The base is 0.72 + 0.2 = 0.92, so the cap
  // of 0.995 takes over from a working length of 60, which this patch does not reach.
  EXPECT_NEAR(d.score, std::min(0.995, 0.72 + 48.0 / 240.0 + (d.long_axis / 2.0) / 800.0), 1e-12);
  // The factor 4 undoes the half scale on both axes: 4 x (480 + 48) = 2112 full-size pixels, the
  // small patch included.
  EXPECT_GE(d.area, 4.0 * (40 * 12 + 8 * 6));
  EXPECT_EQ(d.axis_x, 1.0);
  EXPECT_EQ(d.texture_signature.size(), 64u);
}

TEST(ViewDetect, StillFramesSizeCheckAndGates) {
  cv::Mat bg(180, 320, CV_8UC3);
  // The upper bound is exclusive, so the noise runs from 100 to 119. Bodies at 30 or 40 are
  // clearly darker than it and the one at 250 clearly brighter.
  cv::randu(bg, 100, 120);
  dv::RobustFishViewDetector full(bg, "top", 2, 1.0);
  EXPECT_TRUE(full.detect(bg, 0).empty());
  cv::Mat off(180, 321, CV_8UC3, cv::Scalar::all(110));
  EXPECT_EQ(failure([&] { full.detect(off, 0); }), "ValueError: Frame dimensions do not match the detector background");

  // Three dark bodies of different sizes, one touching the edge, one bright (refused from above).
  cv::Mat frame = bg.clone();
  cv::ellipse(frame, {100, 60}, {24, 6}, 10, 0, 360, cv::Scalar(30, 30, 30), cv::FILLED);
  cv::ellipse(frame, {220, 120}, {16, 5}, -30, 0, 360, cv::Scalar(40, 40, 40), cv::FILLED);
  // Centred on x = 16 with a half-length of 16, this body reaches column 0.
  cv::ellipse(frame, {16, 150}, {16, 5}, 0, 0, 360, cv::Scalar(40, 40, 40), cv::FILLED);
  cv::ellipse(frame, {250, 40}, {18, 5}, 0, 0, 360, cv::Scalar(250, 250, 250), cv::FILLED);
  cv::circle(frame, {60, 140}, 4, cv::Scalar(30, 30, 30), cv::FILLED);  // too round and small
  auto top = full.detect(frame, 5);
  // Three bodies come back although two animals are expected, so the expected count is no hard
  // limit on the list.
  ASSERT_EQ(top.size(), 3u);
  EXPECT_NEAR(top[0].center_x, 100, 1.0);
  EXPECT_NEAR(top[0].center_y, 60, 1.0);
  for (const auto& d : top) {
    EXPECT_FALSE(d.profile_index);
    EXPECT_EQ(d.frame, 5);
    EXPECT_GT(d.score, 0.0);
    EXPECT_LE(d.score, 1.0);
    EXPECT_EQ(d.texture_signature.size(), 64u);
    EXPECT_LT(d.mean_bgr[0], 100.0);
  }
  // Of the drawn shapes only the edge body, centred on x = 16, lies left of column 40.
  const auto edge = std::find_if(top.begin(), top.end(), [](const auto& d) { return d.center_x < 40; });
  ASSERT_NE(edge, top.end());
  // The side view has no brightness gate: the bright body counts there.
  dv::RobustFishViewDetector side(bg, "side", 2, 1.0);
  auto seen = side.detect(frame, 5);
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& d) { return d.mean_bgr[0] > 200; }));
  // With one expected animal the same four bodies give three detections instead of four, so the
  // length of the list does follow the expected count.
  dv::RobustFishViewDetector one(bg, "side", 1, 1.0);
  EXPECT_EQ(one.detect(frame, 5).size(), 3u);
}

// The generator's render pair with two dark fish at 1280 x 720, detected at
// scale 0.5 against backgrounds built from the clips.
TEST(ViewDetect, GeneratedRenderPairAgainstTheTruth) {
  for (bool tinted : {false, true}) {
    zt::TempDir dir;
    zorvela::proc::SpawnOptions gen;
    gen.argv = {ZORVELA_TEST_PYTHON,
                ZORVELA_TEST_SOURCE_DIR "/tools/testing/two_view_scene.py",
                dir.str(),
                "--rig",
                "render",
                "--width",
                "1280",
                "--height",
                "720",
                "--frames",
                "20",
                "--fish",
                "2",
                "--dark",
                "--no-flash"};
    if (tinted) gen.argv.push_back("--tint");
    auto g = zorvela::proc::run(gen);
    ASSERT_EQ(g.exit_code, 0) << g.err;
    const auto truth = json::load_file((dir / "twoview.truth.json").string());
    const auto scenario = json::load_file((dir / "twoview.scenario.json").string());
    json::Value profiles = json::Value::array();
    // The tint is stored red first and the profile wants blue first, hence the reversed indices.
    // Untinted runs keep the empty array and detect without colours.
    if (tinted)
      for (const auto& f : scenario["fish"])
        profiles.push_back({{"target_bgr", {f["tint"][2], f["tint"][1], f["tint"][0]}}});
    const auto rig =
        dv::UnitySyntheticRig::from_scenario((dir / "twoview.scenario.json").string(), {1280, 720}, {1280, 720});
    std::map<std::string, std::vector<std::vector<dv::ViewDetection>>> found;
    for (const std::string view : {"side", "top"}) {
      const std::string clip = (dir / ("twoview." + view + ".avi")).string();
      const cv::Mat bg = dv::build_background(clip, 61, 0.5);
      const dv::RobustFishViewDetector det(bg, view, 2, 0.5, profiles);
      cv::VideoCapture cap(clip, cv::CAP_FFMPEG);
      cv::Mat frame;
      // Frames are pushed in reading order, so the position in the list is the frame number that
      // the truth is looked up by.
      for (int f = 0; cap.read(frame); ++f) found[view].push_back(det.detect(frame, f));
      ASSERT_EQ(found[view].size(), 20u);
    }
    int checked = 0, within_3px = 0, coloured = 0, profiled = 0;
    std::vector<double> errors_mm;
    for (const auto& t : truth["truth"]) {
      const auto f = t["frame"].get<std::size_t>();
      for (const std::string view : {"side", "top"}) {
        const auto& list = found[view][f];
        EXPECT_LE(list.size(), 4u);
        if (tinted) {
          ASSERT_GE(list.size(), 1u) << view << " " << f;
          EXPECT_TRUE(list[0].profile_index.has_value()) << view << " " << f;
        }
      }
      std::size_t k = 0;
      for (const auto& fish : t["fish"]) {
        const auto& X = fish["centre3d"];
        const dv::ViewDetection* pair[2] = {nullptr, nullptr};
        int v = 0;
        for (const std::string view : {"side", "top"}) {
          const auto& tv = fish["views"][view];
          const double u = tv["centre"][0].get<double>(), w = tv["centre"][1].get<double>();
          const dv::ViewDetection* best = nullptr;
          // With no detection at all this distance stays huge and fails the limit below, so a
          // missed body is not passed over.
          double best_d = 1e9;
          for (const auto& d : found[view][f]) {
            const double dd = std::hypot(d.center_x - u, d.center_y - w);
            if (dd < best_d) best_d = dd, best = &d;
          }
          bool touching = false;  // bodies whose boxes meet are one blob to the detector
          for (const auto& other : t["fish"]) {
            if (other["identity"] == fish["identity"]) continue;
            const auto& a = tv["box"];
            const auto& b = other["views"][view]["box"];
            // Boxes are left, top, right, bottom. The 16 pixels of slack also count near
            // neighbours as touching.
            touching = touching ||
                       (a[0].get<double>() < b[2].get<double>() + 16 && b[0].get<double>() < a[2].get<double>() + 16 &&
                        a[1].get<double>() < b[3].get<double>() + 16 && b[1].get<double>() < a[3].get<double>() + 16);
          }
          if (tv["visible"].get<bool>() && tv["mergedWith"].is_null() && !touching) {
            ++checked;
            // Working at half scale, a centre is good to a working pixel or so.
            EXPECT_LT(best_d, 4.0) << view << " frame " << f << " " << fish["identity"];
            within_3px += best_d < 3.0;
            if (tinted) {
              ++coloured;
              profiled += best && best->profile_index == static_cast<std::int64_t>(k);
            }
          }
          // Filled in loop order, so entry 0 is the side view and entry 1 the top view. A match 3
          // pixels off or more is dropped and keeps the fish out of the 3D check.
          pair[v++] = best_d < 3.0 ? best : nullptr;
        }
        if (pair[0] && pair[1]) {
          // The top view goes first because its depth dn is needed to place the side detection.
          // The compared x comes from the top view too; the side's xs is not used.
          const auto [xn, dn] = rig.top_to_normalized(*pair[1], false);
          const auto [xs, hn] = rig.side_to_normalized_at_depth(*pair[0], dn);
          const auto cm = rig.normalized_to_cm({xn, dn, hn});
          errors_mm.push_back(10.0 * std::sqrt(std::pow(cm[0] - X[0].get<double>(), 2) +
                                               std::pow(cm[1] - X[1].get<double>(), 2) +
                                               std::pow(cm[2] - X[2].get<double>(), 2)));
          (void)xs;
        }
        ++k;
      }
    }
    // Twenty frames, two fish and two views give at most 80 checks. This bound keeps the shares
    // below from passing on a handful of them.
    EXPECT_GT(checked, 50);
    EXPECT_GE(within_3px, checked * 95 / 100) << within_3px << " of " << checked;
    // Nearly every tinted body is found as its own colour's detection.
    EXPECT_GE(profiled, coloured * 9 / 10) << profiled << " of " << coloured;
    ASSERT_GT(errors_mm.size(), 25u);
    // Partial sorting is enough for the median. It needs a non-empty list, which the assertion
    // before it ensures.
    std::nth_element(errors_mm.begin(), errors_mm.begin() + errors_mm.size() / 2, errors_mm.end());
    EXPECT_LT(errors_mm[errors_mm.size() / 2], 5.0);
  }
}
