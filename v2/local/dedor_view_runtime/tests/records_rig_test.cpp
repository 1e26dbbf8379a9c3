/*
 * Checks the detection and state records, the camera model that turns image pixels into tank
 * coordinates, and the Python module that exposes them along with the view detector. The C++ tests
 * build detections with at() and load rigs from scenario files, then compare the mappings with
 * worked numbers and with the ground truth of a generated scene. The Python tests put their input
 * in a temporary directory, pass that directory to a script and compare the printed text with an
 * expected one. Exit codes are asserted before any result is read, so a script that breaks off is
 * reported with its own stderr.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <opencv2/imgcodecs.hpp>

#include "base/json.h"
#include "common/py_error.h"
#include "dedor_view_runtime/records.h"
#include "dedor_view_runtime/synthetic_rig.h"
#include "dedor_view_runtime/view_detector.h"
#include "testing/support.h"

namespace dv = zorvela::dedor_view_runtime;
namespace zt = zorvela::testing;
namespace json = zorvela::json;

namespace {

// Runs fn and gives the error it throws as one line in Python's form, such as "KeyError:
// 'innerZ'". A call that throws nothing gives an empty text, so an error that stops being raised
// fails the comparison instead of passing unnoticed. An exception not derived from std::exception
// is not caught here and goes on to GoogleTest.
template <class Fn>
std::string failure(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return zorvela::pyerr::last_line(e);
  }
  return "";
}

// Sets the centre, the view and a fixed frame of 3, and leaves the other fields at their defaults,
// which the first test checks.
dv::ViewDetection at(double x, double y, const char* view = "top") {
  dv::ViewDetection d;
  d.frame = 3;
  d.center_x = x;
  d.center_y = y;
  d.view = view;
  return d;
}

// Writes a scenario to disk and loads it back, so the values take the same way as a real file.
// innerY is the text "30" and must load as a number; standoff is a JSON value so that a caller can
// pass text too. The two sizes are the side image and then the top image. Another call with the
// same directory overwrites scenario.json.
dv::UnitySyntheticRig worked_rig(const zt::TempDir& dir, json::Value standoff = 10) {
  json::Value scenario = {{"tank", {{"innerX", 60}, {"innerY", "30"}, {"innerZ", 40}}},
                          {"camera", {{"fov", 60}, {"sideStandoff", standoff}}},
                          {"fish", {{{"id", "a"}, {"tint", {1, 0, 0}}}}}};
  zt::write_text(dir / "scenario.json", json::dumps(scenario));
  return dv::UnitySyntheticRig::from_scenario((dir / "scenario.json").string(), {1920, 1080}, {1920, 1080});
}

}  // namespace

TEST(ViewDetection, DefaultsEqualityAndKeyOrder) {
  dv::ViewDetection d = at(10, 20);
  EXPECT_EQ(d.axis_x, 1.0);
  EXPECT_EQ(d.axis_y, 0.0);
  // These fields are optionals, so the test is for presence and not for value: a head centre
  // stored as 0.0 would count as set and fail here.
  EXPECT_FALSE(d.profile_index || d.head_center_x || d.head_center_y);
  EXPECT_TRUE(d.texture_signature.empty());
  EXPECT_EQ(d.center(), std::make_pair(10.0, 20.0));
  // Records built alike compare equal, and a different score is enough to part them, so equality
  // covers more than the position and frame.
  dv::ViewDetection e = at(10, 20);
  EXPECT_EQ(d, e);
  e.score = 0.5;
  EXPECT_NE(d, e);
  const auto dict = dv::to_dict(d);
  // The vectors are compared element by element, so the order of the keys counts as well as their
  // names. A field added to the record's dictionary form has to be added here at the same place.
  const std::vector<std::string> keys{"frame",
                                      "center_x",
                                      "center_y",
                                      "left",
                                      "top",
                                      "width",
                                      "height",
                                      "area",
                                      "score",
                                      "mean_bgr",
                                      "view",
                                      "profile_index",
                                      "axis_x",
                                      "axis_y",
                                      "axis_quality",
                                      "heading_x",
                                      "heading_y",
                                      "heading_quality",
                                      "head_center_x",
                                      "head_center_y",
                                      "long_axis",
                                      "short_axis",
                                      "texture_signature"};
  std::vector<std::string> got;
  for (auto it = dict.begin(); it != dict.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  // An unset optional stays in the dictionary as null rather than being left out, so a reader can
  // look up any of the listed keys without testing for it first.
  EXPECT_TRUE(dict["profile_index"].is_null());
  EXPECT_TRUE(dict["head_center_y"].is_null());
  EXPECT_EQ(dict["mean_bgr"], json::Value({0.0, 0.0, 0.0}));
  EXPECT_EQ(dict["texture_signature"], json::Value::array());
}

// A prediction is the position plus velocity times the frame gap, with the gap held between 1 and
// 5. From (100, 50) at frame 10 with velocity (2, -1), frame 13 has gap 3 and gives (106, 47).
// Frame 40 has gap 30, held at 5, and gives (110, 45). The same frame or an earlier one, such as
// 4, still moves one step, to (102, 49).
TEST(StatePrediction, GapClampedToOneToFiveFrames) {
  dv::ViewDetection d = at(100, 50);
  d.frame = 10;
  d.width = 8;
  // The head column is carried into the state beside the centre and does not replace it: the
  // predictions below start from x = 100, not from 104.
  d.head_center_x = 104.0;
  dv::ViewState s = dv::ViewState::from_detection(d);
  EXPECT_EQ(s.last_frame, 10);
  EXPECT_EQ(s.head_x, 104.0);
  EXPECT_EQ(s.width, 8.0);
  s.vx = 2;
  s.vy = -1;
  struct Case {
    std::int64_t frame;
    double x, y;
  } cases[] = {{10, 102, 49}, {11, 102, 49}, {13, 106, 47}, {15, 110, 45}, {40, 110, 45}, {4, 102, 49}};
  for (const auto& c : cases) EXPECT_EQ(s.predicted(c.frame), std::make_pair(c.x, c.y)) << c.frame;

  // Each world axis counts its gap from its own last frame, here 20, 12 and 0. For frame 21 the
  // first axis has gap 1 and gives 0.5 + 0.01 = 0.51. The second has gap 9, held at 5, and gives
  // 0.4 + 5 * 0.02 = 0.5. The third has no velocity, so its long gap changes nothing.
  dv::WorldState w{0.5, 0.4, 0.3, 0.01, 0.02, 0.0, 20, 12, 0};
  auto p = w.predicted(21);
  EXPECT_DOUBLE_EQ(p[0], 0.51);
  EXPECT_DOUBLE_EQ(p[1], 0.5);
  EXPECT_EQ(p[2], 0.3);
}

TEST(SyntheticRig, WorkedScenarioTable) {
  zt::TempDir dir;
  const auto rig = worked_rig(dir);
  // The scenario asks for 10 cm, but the tank must fit the picture with the framing reach added.
  // Half the height needs (15 + 1.5) / tan(30°) = 28.58 cm, half the width needs (30 + 1.5) /
  // (tan(30°) * 16/9) = 30.69 cm, and the largest of the three is taken.
  EXPECT_NEAR(rig.side_standoff_cm, 30.689775, 1e-6);
  EXPECT_EQ(rig.framing_reach_cm, 1.5);
  EXPECT_EQ(rig.side_fov_deg, 60.0);
  EXPECT_EQ(rig.height_cm, 30.0);
  // The top view has to hold half the depth plus the reach, 20 + 1.5 = 21.5, and half the width,
  // 31.5 / (16/9) = 17.72 once turned into a height. The larger one wins.
  EXPECT_EQ(rig.top_orthographic_half_height_cm(), 21.5);
  // The image centre maps to the middle of the tank. At pixel (0, 0) the top view reaches 21.5 *
  // 16/9 = 38.22 cm to the left, so x = 0.5 - 38.22 / 60 = -0.137, and mirroring gives 1 - x. The
  // side view spreads with distance: at depth 1 the plane lies 40 cm further away, 70.69 cm in
  // all, so the same pixel lands much further out than at depth 0. Results outside 0 to 1 are not
  // clamped.
  struct Pair {
    std::pair<double, double> got, want;
    // The centre cases are exact up to rounding error, while the corner values are written to six
    // decimals and need the wider tolerance.
    double tol;
  } table[] = {
      {rig.top_to_normalized(at(960, 540), false), {0.5, 0.5}, 1e-12},
      {rig.top_to_normalized(at(960, 540), true), {0.5, 0.5}, 1e-12},
      {rig.top_to_normalized(at(0, 0), false), {-0.137037, 1.0375}, 1e-6},
      {rig.top_to_normalized(at(0, 0), true), {1.137037, 1.0375}, 1e-6},
      {rig.side_to_normalized_at_depth(at(960, 540, "side"), 0.0), {0.5, 0.5}, 1e-12},
      {rig.side_to_normalized_at_depth(at(960, 540, "side"), 1.0), {0.5, 0.5}, 1e-12},
      {rig.side_to_normalized_at_depth(at(0, 0, "side"), 0.0), {-0.025, 1.090625}, 1e-6},
      {rig.side_to_normalized_at_depth(at(0, 0, "side"), 1.0), {-0.709267, 1.860425}, 1e-6},
  };
  for (const auto& t : table) {
    EXPECT_NEAR(t.got.first, t.want.first, t.tol);
    EXPECT_NEAR(t.got.second, t.want.second, t.tol);
  }
  const auto side = at(333, 100, "side");
  // Mapping a pixel to x at some depth and projecting that x back must return to the same column,
  // so the error is zero whatever the depth. The second check pairs the right edge, column 1920,
  // with x = 0.5, which projects to column 960 at any depth: 960 / 1920 = 0.5, so the error is a
  // share of the image width.
  for (double depth : {0.0, 0.3, 1.0}) {
    const double x = rig.side_to_normalized_at_depth(side, depth).first;
    EXPECT_NEAR(rig.side_reprojection_error_normalized(side, x, depth), 0.0, 1e-12);
    EXPECT_NEAR(rig.side_reprojection_error_normalized(at(1920, 10, "side"), 0.5, depth), 0.5, 1e-12);
  }
  // Width and depth are measured from the middle of the tank and height from its floor, so {0.5,
  // 0.5, 0} is the origin and {0, 0, 1} is a top corner at (-30, -20, 30).
  EXPECT_EQ(rig.normalized_to_cm({0.5, 0.5, 0}), (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(rig.normalized_to_cm({0, 0, 1}), (std::array<double, 3>{-30, -20, 30}));
  // A standoff above the 30.69 cm needed for framing is kept as given, and text is accepted for it
  // as for the tank sizes.
  EXPECT_EQ(worked_rig(dir, "45.5").side_standoff_cm, 45.5);
  // The field of view goes to radians as math.radians does; the standoff is
  // written to the document unrounded (value from Python's own arithmetic).
  json::Value narrow = {{"tank", {{"innerX", 60}, {"innerY", 30}, {"innerZ", 40}}},
                        {"camera", {{"fov", 38}, {"sideStandoff", 10}}}};
  // The printed number is compared digit for digit, so a change in the order of the floating-point
  // operations can fail here even when a tolerance would hide it.
  zt::write_text(dir / "narrow.json", json::dumps(narrow));
  EXPECT_EQ(json::dumps(dv::UnitySyntheticRig::from_scenario((dir / "narrow.json").string(), {1920, 1080}, {1920, 1080})
                            .side_standoff_cm),
            "51.45898648881848");

  EXPECT_EQ(failure([&] {
              rig.normalized_to_cm({0.5, 0.5});
            }),
            "ValueError: not enough values to unpack (expected 3, got 2)");
  // A zero field of view has a zero tangent, and the framing distance divides by it. The error
  // must be raised as in Python rather than an infinite standoff being returned.
  zt::write_text(dir / "bad.json",
                 R"({"tank": {"innerX": 60, "innerY": 30, "innerZ": 40}, "camera": {"fov": 0, "sideStandoff": 1}})");
  EXPECT_EQ(failure([&] {
              dv::UnitySyntheticRig::from_scenario((dir / "bad.json").string(), {640, 480}, {640, 480});
            }),
            "ZeroDivisionError: float division by zero");
  zt::write_text(dir / "short.json",
                 R"({"tank": {"innerX": 60, "innerY": 30}, "camera": {"fov": 60, "sideStandoff": 1}})");
  EXPECT_EQ(failure([&] {
              dv::UnitySyntheticRig::from_scenario((dir / "short.json").string(), {640, 480}, {640, 480});
            }),
            "KeyError: 'innerZ'");
  // The byte-order mark is refused before the empty document is looked at; otherwise the error
  // would be a KeyError for the tank.
  zt::write_text(dir / "bom.json", "\xEF\xBB\xBF{}");
  EXPECT_NE(failure([&] {
              dv::UnitySyntheticRig::from_scenario((dir / "bom.json").string(), {640, 480}, {640, 480});
            }).find("JSONDecodeError"),
            std::string::npos);
  // Works on a copy, so the shared rig keeps its size. A width of 0 gives an aspect ratio of 0,
  // and fitting the tank's width divides by that ratio.
  auto zero_top = rig;
  zero_top.top_size = {0, 1080};
  EXPECT_EQ(failure([&] { zero_top.top_orthographic_half_height_cm(); }), "ZeroDivisionError: float division by zero");
}

// The generator's render pair: the true projections of every fish map back to
// its true normalised tank coordinates.
TEST(SyntheticRig, GeneratedRenderPairMapsBackToTheTruth) {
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
              "8",
              "--fish",
              "4",
              "--no-flash"};
  // The images are rendered at 1280 x 720, and the rig below must be loaded with the same sizes,
  // because the pixel mappings depend on the aspect ratio.
  auto g = zorvela::proc::run(gen);
  ASSERT_EQ(g.exit_code, 0) << g.err;
  const auto truth = json::load_file((dir / "twoview.truth.json").string());
  const auto rig =
      dv::UnitySyntheticRig::from_scenario((dir / "twoview.scenario.json").string(), {1280, 720}, {1280, 720});
  // Multiplies the 3 x 4 camera matrix by the point with a fourth coordinate of 1, then divides by
  // the third component to get the pixel column and row.
  auto project = [](const json::Value& P, const json::Value& X) {
    double h[3];
    for (int i = 0; i < 3; ++i)
      h[i] = P[i][0].get<double>() * X[0].get<double>() + P[i][1].get<double>() * X[1].get<double>() +
             P[i][2].get<double>() * X[2].get<double>() + P[i][3].get<double>();
    return std::make_pair(h[0] / h[2], h[1] / h[2]);
  };
  int checked = 0;
  for (const auto& t : truth["truth"])
    for (const auto& f : t["fish"]) {
      const auto& X = f["centre3d"];
      // Inverts normalized_to_cm for this 60 x 40 x 30 cm tank: width and depth are shifted by a
      // half because their origin is the middle, while height starts at the floor.
      const double xn = X[0].get<double>() / 60.0 + 0.5, dn = X[1].get<double>() / 40.0 + 0.5,
                   hn = X[2].get<double>() / 30.0;
      // Camera 1 of the truth file is the top view and camera 0 the side view.
      auto [tu, tv] = project(truth["cameras"][1]["P"], X);
      auto [su, sv] = project(truth["cameras"][0]["P"], X);
      auto top = rig.top_to_normalized(at(tu, tv), false);
      EXPECT_NEAR(top.first, xn, 1e-9);
      EXPECT_NEAR(top.second, dn, 1e-9);
      // A side pixel alone does not fix a point, since the view is in perspective. The true depth
      // is supplied here, so that the test measures the mapping and not an estimate of the depth.
      auto side = rig.side_to_normalized_at_depth(at(su, sv, "side"), dn);
      EXPECT_NEAR(side.first, xn, 1e-9);
      EXPECT_NEAR(side.second, hn, 1e-9);
      EXPECT_NEAR(rig.side_reprojection_error_normalized(at(su, sv, "side"), xn, dn), 0.0, 1e-9);
      const auto cm = rig.normalized_to_cm({xn, dn, hn});
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(cm[k], X[k].get<double>(), 1e-9);
      ++checked;
    }
  // 8 frames of 4 fish. Without this count an empty truth file would run no comparison and still
  // pass.
  EXPECT_EQ(checked, 32);
}

// The records reach Python as the values the module passes: a detection from
// its eleven required fields with the rest defaulted, read-only and equal
// field by field; the camera model built on the type from a scenario file,
// its framing and mappings those of the C++ model.
TEST(ViewRecordsPython, DetectionAndCameraModelAreOnTheModule) {
  zt::TempDir dir;
  zt::write_text(
      dir / "scenario.json",
      R"({"tank": {"innerX": 40, "innerY": "25", "innerZ": 20}, "camera": {"fov": 60, "sideStandoff": 10}})");
  // Each print is one line of the expected text below. The sizes differ between the views, (640,
  // 480) and (320, 240), so swapping them would show. JSONless construction by position also fixes
  // the parameter order: width, height, depth, field of view, standoff, side size, top size.
  const auto r = zt::run_python(R"PY(
import sys, dedor_view_runtime as m
d = m.ViewDetection(frame=3, center_x=10.0, center_y=20.0, left=5, top=15, width=10, height=10, area=50, score=0.9,
                    mean_bgr=(1, 2, 3), view="side")
print(d.axis_x, d.axis_y, d.axis_quality, d.heading_x, d.heading_y, d.heading_quality, d.head_center_x,
      d.head_center_y, d.profile_index, d.long_axis, d.short_axis, d.texture_signature, d.center, d.mean_bgr)
print(d == m.ViewDetection(3, 10.0, 20.0, 5, 15, 10, 10, 50, 0.9, (1, 2, 3), "side"),
      d == m.ViewDetection(3, 10.0, 20.0, 5, 15, 10, 10, 50, 0.9, (1, 2, 3), "top"))
try:
    d.frame = 4
except AttributeError:
    print("read-only")
rig = m.UnitySyntheticRig.from_scenario(sys.argv[1] + "/scenario.json", (640, 480), (320, 240))
print(rig.width_cm, rig.height_cm, rig.depth_cm, rig.side_fov_deg, round(rig.side_standoff_cm, 4), rig.side_size,
      rig.top_size, rig.framing_reach_cm, round(rig.top_orthographic_half_height_cm, 4))
top = m.ViewDetection(0, 80, 60, 0, 0, 1, 1, 1, 1.0, (0, 0, 0), "top")
side = m.ViewDetection(0, 320, 240, 0, 0, 1, 1, 1, 1.0, (0, 0, 0), "side")
print([round(v, 6) for v in rig.top_to_normalized(top, False)],
      [round(v, 6) for v in rig.top_to_normalized(top, mirrored_x=True)])
print(rig.side_to_normalized_at_depth(side, 0.5), rig.side_reprojection_error_normalized(side, 0.5, 0.5),
      rig.normalized_to_cm((0.5, 0.5, 0.5)))
print(rig == m.UnitySyntheticRig(40.0, 25.0, 20.0, 60.0, rig.side_standoff_cm, (640, 480), (320, 240)))
print(repr(m.UnitySyntheticRig(40.0, 25.0, 20.0, 60.0, 12.5, (640, 480), (320, 240))))
)PY",
                                {dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With a 4:3 image the width decides both framings: 21.5 / (tan(30°) * 4/3) = 27.9293 and 21.5 /
  // (4/3) = 16.125. Top pixel (80, 60) lies halfway to the left edge, so x = 0.5 - 10.75 / 40 =
  // 0.23125. In the last line the standoff stays 12.5: the constructor takes it as given, and the
  // framing distance is applied when a scenario is loaded.
  EXPECT_EQ(r.out,
            "1.0 0.0 0.0 0.0 0.0 0.0 None None None 0.0 0.0 () (10.0, 20.0) (1.0, 2.0, 3.0)\n"
            "True False\n"
            "read-only\n"
            "40.0 25.0 20.0 60.0 27.9293 (640, 480) (320, 240) 1.5 16.125\n"
            "[0.23125, 0.903125] [0.76875, 0.903125]\n"
            "(0.5, 0.5) 0.0 (0.0, 0.0, 12.5)\n"
            "True\n"
            "UnitySyntheticRig(width_cm=40.0, height_cm=25.0, depth_cm=20.0, side_fov_deg=60.0, "
            "side_standoff_cm=12.5, side_size=(640, 480), top_size=(320, 240), framing_reach_cm=1.5)\n");
}

// A scenario the rig cannot be built from fails with the error of its read,
// parse, missing member or conversion, as the interpreter names them.
TEST(ViewRecordsPython, ScenarioFailuresAreTheInterpretersOwnKinds) {
  zt::TempDir dir;
  // JSONDecodeError is a subclass of ValueError, so its handler has to come first or the position
  // fields would never be printed. The cut document is 9 characters long, which puts the error at
  // position 9, column 10.
  const auto r = zt::run_python(R"PY(
import json, sys, dedor_view_runtime as m
path = sys.argv[1] + "/scenario.json"
for text in ("\ufeff{}", "{\"tank\": ", '{"tank": {"innerX": 1, "innerY": 1}, "camera": {"fov": 1, "sideStandoff": 1}}',
             '{"tank": {"innerX": "a", "innerY": 1, "innerZ": 1}, "camera": {"fov": 1, "sideStandoff": 1}}'):
    open(path, "w", encoding="utf-8").write(text)
    try:
        m.UnitySyntheticRig.from_scenario(path, (10, 10), (10, 10))
    except json.JSONDecodeError as e:
        print("JSONDecodeError", isinstance(e, ValueError), e.msg, e.pos, e.lineno, e.colno)
    except (KeyError, ValueError) as e:
        print(type(e).__name__, e)
try:
    m.UnitySyntheticRig.from_scenario(sys.argv[1] + "/missing.json", (10, 10), (10, 10))
except FileNotFoundError:
    print("FileNotFoundError")
)PY",
                                {dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "JSONDecodeError True Unexpected UTF-8 BOM (decode using utf-8-sig) 0 1 1\n"
            "JSONDecodeError True Expecting value 9 1 10\n"
            "KeyError 'innerZ'\n"
            "ValueError could not convert string to float: 'a'\n"
            "FileNotFoundError\n");
}

// The view detector reaches Python with its attributes as the constructor set
// them (the caller's background itself, the caller's profiles) and finds in a
// frame what the C++ detector finds in the same pixels.
TEST(ViewRecordsPython, ViewDetectorIsOnTheModule) {
  zt::TempDir dir;
  // The frame is 320 x 240 and the background 160 x 120, which fits the default scale of 0.5. The
  // first detector uses scale 1.0 but is never given a frame; its attributes alone are read.
  const auto r = zt::run_python(R"PY(
import sys, cv2, numpy as np, dedor_view_runtime as m
frame = np.full((240, 320, 3), (180, 190, 200), np.uint8)
# The background at the detector's processing scale, as the frames it works on.
background = np.full((120, 160, 3), (180, 190, 200), np.uint8)
cv2.ellipse(frame, (100, 120), (30, 8), 20, 0, 360, (40, 50, 60), -1)
cv2.ellipse(frame, (230, 80), (26, 7), -35, 0, 360, (60, 40, 50), -1)
cv2.imwrite(sys.argv[1] + "/background.png", background)
cv2.imwrite(sys.argv[1] + "/frame.png", frame)
profiles = [{"target_bgr": [0, 0, 255], "name": "red"}, {"target_bgr": [255, 0, 0]}]
d = m.RobustFishViewDetector(background, view="top", expected_animals=3, processing_scale=1.0,
                             identity_profiles=profiles)
print(d.view, d.expected_animals, d.processing_scale, d.background is background, d.identity_profiles is profiles,
      d.background_lab.dtype, d.background_gray.shape, d.background_gray.dtype, d.profile_hues.dtype,
      d.profile_hues.tolist())
plain = m.RobustFishViewDetector(background, view="side")
# Only the background goes by position.
try:
    m.RobustFishViewDetector(background, "side")
except TypeError:
    print("TypeError")
print(plain.expected_animals, plain.processing_scale, plain.identity_profiles, plain.profile_hues.tolist())
# Any view that is not the text side or top is a value error, whatever its type.
for bad in ("Side", 1, None):
    try:
        m.RobustFishViewDetector(background, view=bad)
    except ValueError as e:
        print("ValueError", e)
# A background the colour conversions cannot take fails as cv2's own conversion does.
grey = np.zeros((120, 160), np.uint8)
try:
    cv2.cvtColor(grey, cv2.COLOR_BGR2LAB)
except cv2.error as e:
    own = (e.code, e.err)
try:
    m.RobustFishViewDetector(grey, view="side")
except cv2.error as e:
    print("cv2.error", (e.code, e.err) == own)
found = plain.detect(frame, 7)
print(len(found), all(type(f).__name__ == "ViewDetection" and f.frame == 7 and f.view == "side" for f in found))
for f in found:
    print("%.3f %.3f %.4f" % (f.center_x, f.center_y, f.score))
# Its settings are plain attributes: an assignment reaches the next frame.
plain.processing_scale = 1.0
try:
    plain.detect(frame, 8)
except ValueError as e:
    print(e)
plain.processing_scale, plain.view, plain.expected_animals = 0.5, "top", 1
plain.identity_profiles, plain.profile_hues = [], [10.0]
print(plain.view, plain.expected_animals, plain.identity_profiles, plain.profile_hues.tolist(),
      len(plain.detect(frame, 9)) <= 3)
)PY",
                                {dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  namespace dv = zorvela::dedor_view_runtime;
  // PNG is lossless, so the C++ detector gets the very pixels the script used, and its results can
  // be compared as text.
  const cv::Mat background = cv::imread((dir / "background.png").string());
  const cv::Mat frame = cv::imread((dir / "frame.png").string());
  const dv::RobustFishViewDetector own(background, "side");
  const auto found = own.detect(frame, 7);
  // Guards the comparison below: two empty results would agree without showing anything.
  ASSERT_FALSE(found.empty());
  // The lines follow the order of the script's prints. The hues are in OpenCV's 8-bit scale of
  // half degrees, so red is 0 and blue, at 240 degrees, is 120. Two expected animals, scale 0.5
  // and no profiles are the defaults of a detector given just a background and a view.
  std::string expected =
      "top 3 1.0 True True int16 (120, 160) int16 float32 [0.0, 120.0]\nTypeError\n2 0.5 [] []\n"
      "ValueError view must be side or top\nValueError view must be side or top\nValueError view must be side or top\n"
      "cv2.error True\n" +
      std::to_string(found.size()) + " True\n";
  for (const auto& f : found) {
    char line[96];
    // The format matches the one in the script, including the number of decimals.
    std::snprintf(line, sizeof line, "%.3f %.3f %.4f\n", f.center_x, f.center_y, f.score);
    expected += line;
  }
  // At scale 1.0 the 320 x 240 frame is no longer reduced to the size of the 160 x 120 background,
  // which the detector reports instead of comparing images of different sizes.
  expected += "Frame dimensions do not match the detector background\ntop 1 [] [10.0] True\n";
  EXPECT_EQ(r.out, expected);
}
