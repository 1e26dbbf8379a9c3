/*
 * Checks how a detection box is enlarged inside a zone and an image, and how points and candidates
 * are tested against the tracking arena. The first test drives the C++ functions from a table,
 * where both enlargements read the zone from the run state while the box, image size and margins
 * come as arguments. The other two run Python scripts against the module and compare the whole
 * printed output, so the order of the print calls has to match the expected text. Those scripts
 * assign module names between calls, which shows that the functions read them at call time.
 */
#include <gtest/gtest.h>

#include "sidepair_tracker/coord_resize.h"
#include "testing/support.h"

namespace st = zorvela::sidepair_tracker;

namespace {

// One box with two expected results: used belongs to coord_resize and to the function installed by
// use_coord_resize, variant to coord_resize_new.
struct ResizeCase {
  const char* name;
  std::array<int, 4> zone;  // top_x, top_y, zone_width, zone_height
  // Width comes first here, but the calls take img_h before img_w; swapping the two would still
  // compile.
  int img_w, img_h;
  std::array<double, 4> box;
  // Total margins: half goes before the box and the whole is added to its size, so x_add 80 turns
  // x 200, w 100 into x 160, w 180.
  double x_add, y_add;
  st::Box used, variant;
};

TEST(CoordResize, BothVariantsOnTheZoneAndImageEdges) {
  // The two results differ at the edges. With zone left 100, x 120 less 40 gives 80: used keeps
  // 120, variant clamps to 100. With an image 640 wide, a box from 545 to 645 keeps width 100 in
  // used, while variant fills up to the edge, 640 - 505 = 135. Past the zone's right edge the
  // width goes negative, 630 - 660 = -30, but below the zone the height is 0. Halves are
  // truncated: 300 - 12.5 becomes 287.
  const ResizeCase cases[] = {
      {"left shift does not fit",
       {100, 100, 400, 300},
       640,
       480,
       {120, 200, 100, 50},
       80,
       20,
       {120, 190, 180, 70},
       {100, 190, 180, 70}},
      {"top shift does not fit",
       {100, 100, 400, 300},
       640,
       480,
       {200, 105, 100, 50},
       80,
       20,
       {160, 105, 180, 70},
       {160, 100, 180, 70}},
      {"clamped at the zone's right",
       {100, 100, 400, 300},
       640,
       480,
       {450, 200, 60, 50},
       80,
       20,
       {410, 190, 90, 70},
       {410, 190, 90, 70}},
      {"below the zone",
       {100, 100, 400, 300},
       640,
       480,
       {200, 420, 100, 40},
       80,
       20,
       {160, 410, 180, 0},
       {160, 410, 180, 0}},
      {"right of the zone",
       {5, 120, 625, 290},
       800,
       600,
       {700, 250, 60, 50},
       80,
       20,
       {660, 240, -30, 70},
       {660, 240, -30, 70}},
      {"bottom of the image",
       {0, 0, 640, 480},
       640,
       480,
       {300, 430, 100, 50},
       80,
       20,
       {260, 420, 180, 50},
       {260, 420, 180, 60}},
      {"right of the image",
       {0, 0, 640, 480},
       640,
       480,
       {545, 250, 100, 50},
       80,
       20,
       {505, 240, 100, 70},
       {505, 240, 135, 70}},
      {"horizontal test with the zone's left",
       {100, 100, 540, 300},
       640,
       480,
       {560, 200, 70, 50},
       20,
       20,
       {550, 190, 70, 70},
       {550, 190, 90, 70}},
      {"narrow box", {0, 0, 640, 480}, 640, 480, {300, 250, 40, 30}, 0, 0, {300, 235, 40, 60}, {300, 250, 60, 60}},
      {"half margins truncated",
       {5, 120, 625, 290},
       640,
       480,
       {300, 250, 100, 50},
       25,
       25,
       {287, 237, 125, 75},
       {287, 237, 125, 75}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per row keeps one zone, and the function installed below, from reaching the
    // next row.
    st::RunState s;
    s.top_x = c.zone[0];
    s.top_y = c.zone[1];
    s.zone_width = c.zone[2];
    s.zone_height = c.zone[3];
    auto [x, y, w, h] = c.box;
    EXPECT_EQ(st::coord_resize(s, x, y, w, h, c.img_h, c.img_w, c.x_add, c.y_add), c.used);
    EXPECT_EQ(st::coord_resize_new(s, x, y, w, h, c.img_h, c.img_w, c.x_add, c.y_add), c.variant);
    // After this call the state's own coord_resize must give the used result, not the variant.
    st::use_coord_resize(s);
    EXPECT_EQ(s.coord_resize(x, y, w, h, c.img_h, c.img_w, c.x_add, c.y_add), c.used);
  }
}

}  // namespace

namespace {

// From Python, both enlargements take their eight arguments by position and
// read the zone from the module's names at the time of the call.
TEST(CoordResize, OnTheModuleSurfaceWithTheZoneOfItsNames) {
  // The 429.95 pair isolates the image height: the box ends at 479.95, past 479.9 but inside 480,
  // so the height stays 50 in one call and grows to 60 in the other. The 3e9 row needs integers
  // wider than 32 bits: 2000000000 - 2999999960 = -999999960. NaN and infinity must raise
  // different exception types, as int() does.
  auto r = zorvela::testing::run_python(R"(
import sidepair_tracker as t
print(t.top_x, t.top_y, t.zone_width, t.zone_height)
print(t.coord_resize(700, 250, 60, 50, 600, 800, 80, 20), t.coord_resize_new(700.0, 250, 60, 50, 600, 800, 80, 20))
t.top_x, t.top_y, t.zone_width, t.zone_height = 100, 100, 400, 300
print(t.coord_resize(120, 200, 100, 50, 480, 640, 80, 20), t.coord_resize_new(120, 200, 100, 50, 480, 640, 80, 20))
# The image size may be fractional too; a box that is no number fails as int() does.
t.top_x, t.top_y, t.zone_width, t.zone_height = 0, 0, 640, 480
print(t.coord_resize(300, 429.95, 100, 50, 479.9, 640, 80, 20), t.coord_resize(300, 429.95, 100, 50, 480, 640, 80, 20))
# Integers of any size, as int() gives them.
t.zone_width = 2000000000
print(t.coord_resize(3e9, 10, 100, 50, 480, 1e10, 80, 20), t.coord_resize_new(3e9, 10, 100, 50, 480, 1e10, 80, 20))
for x in (float("nan"), float("inf")):
    try:
        t.coord_resize(x, 1, 100, 5, 480, 640, 0, 0)
    except (ValueError, OverflowError) as e:
        print(type(e).__name__)
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "5 120 625 290\n(660, 240, -30, 70) (660, 240, -30, 70)\n(120, 190, 180, 70) (100, 190, 180, 70)\n"
            "(260, 419, 180, 50) (260, 419, 180, 60)\n"
            "(2999999960, 10, -999999960, 70) (2999999960, 0, -999999960, 70)\nValueError\nOverflowError\n");
}

}  // namespace

namespace {

// The arena's functions from Python, on the module's arena names at the call.
TEST(TrackingArena, OnTheModuleSurfaceWithTheArenaOfItsNames) {
  // A decimal comma is accepted, but "1,234.5" is refused, as are booleans and non-finite values.
  // The margin argument shrinks the arena: with left edge 5 and margin 10, 15 is inside and 14.9
  // is not. A 41 x 30 candidate gets margin 20, the whole-number half of 41, so 25 passes and 24.9
  // fails; the temporal kind has no margin, so 5 passes. That config is emptied again before the
  // circle part.
  auto r = zorvela::testing::run_python(R"(
import numpy as np, sidepair_tracker as t
class Unprintable:
    def __str__(self): raise RuntimeError("no text")
print([t._safe_float(v) for v in (" 12,5 ", 7, "1,234.5", "nan", "inf", "1e400", "", True, None, 10**400, -10**400)],
      t._safe_float(None, 3.0),
      [t._safe_float(v, -1.0) for v in (b"3", bytearray(b"3"), [1], {"a": 1}, object(), Unprintable(), np.float32(0.5))],
      t.ramka_vals, t.ramka_is_percent)
print([t.normalize_tracking_arena_shape(v) for v in (" Circle ", "CIRCLE", "circles", "ellipse", "", None, 0, b"circle")])
print([t.parse_tracking_arena_circle(v) for v in (None, "", "{", "[1]", '"x"', {"x": 10**400, "y": 1, "radius": 1})],
      t.parse_tracking_arena_circle({"x": "50", "y": 50, "radius": "25,5", "z": 1}))
print(t.tracking_arena_shape, t.tracking_arena_circle_px,
      [t.point_in_tracking_arena(*p) for p in ((5, 120), (630, 410), (630.5, 410), (14.9, 200, 10), (15, 200, 10))])
mask = np.zeros((480, 640), np.uint8)
t.draw_tracking_arena_mask(mask)
ys, xs = np.nonzero(mask)
print(len(xs), xs.min(), xs.max(), ys.min(), ys.max())
# A candidate's centre keeps half its longer side off the border, except for the temporal detector.
inside = [t.detector_candidate_in_tracking_arena(x, 200, 41, 30) for x in (25, 24.9, 5)]
t.yolo_detector_config = {"kind": "zorvela_mobile_temporal_v2_onnx"}
print(inside, [t.detector_candidate_in_tracking_arena(x, 200, 41, 30) for x in (25, 5, 4.9)])
t.yolo_detector_config = {}
t.tracking_arena_shape, t.tracking_arena_circle_percent = "circle", {"x": 50, "y": 50, "radius": 50}
t.sync_tracking_arena_circle_px(640, 480)
print(t.tracking_arena_circle_px, [t.point_in_tracking_arena(*p) for p in ((560, 240), (561, 240), (540, 240, 20), (541, 240, 20))])
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both rectangle edges belong to the mask: x 5 to 630 and y 120 to 410 give 626 x 291 = 182166
  // pixels. The circle radius is 50 percent of the shorter side, 240, so x 560 is exactly on the
  // border and inside, while 561 is out; margin 20 moves that limit to 540.
  EXPECT_EQ(
      r.out,
      "[12.5, 7.0, None, None, None, None, None, None, None, None, None] 3.0 [-1.0, -1.0, -1.0, -1.0, -1.0, -1.0, 0.5] "
      "None False\n"
      "['circle', 'circle', 'rect', 'rect', 'rect', 'rect', 'rect', 'rect']\n"
      "[None, None, None, None, None, None] {'x': 50.0, 'y': 50.0, 'radius': 25.5}\n"
      "rect None [True, True, False, False, True]\n"
      "182166 5 630 120 410\n"
      "[True, False, False] [True, True, False]\n"
      "(320, 240, 240) [True, False, True, False]\n");
}

}  // namespace
