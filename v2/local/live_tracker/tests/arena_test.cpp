/*
 * Checks the arena rules of the live tracker: reading loose task values, converting a circle from
 * percent to pixels, testing whether a point lies inside, padding boxes and drawing the mask and
 * outline. The cases share the process-wide state, so each geometry test first sets a zone, which
 * reloads the state, and adds a circle afterwards when it needs one.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "fixture.h"

namespace lt = zorvela::live_tracker;
using zorvela::json::Value;

namespace {

// load_state() puts the shape back to "rect" and drops the circle, so nothing leaks in from an
// earlier test. For the same reason it has to run before set_circle(), whose values it would
// erase.
void set_zone(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  lt::load_state(true);
  auto& s = lt::state();
  s.top_x = x;
  s.top_y = y;
  s.zone_width = w;
  s.zone_height = h;
}

void set_circle(double x, double y, double r) {
  lt::state().tracking_arena_shape = "circle";
  lt::state().tracking_arena_circle_percent = lt::CirclePercent{x, y, r};
}

}  // namespace

TEST(LiveArenaValues, SafeFloatAndShape) {
  struct {
    Value in;
    std::optional<double> want;
  } floats[] = {{" 2.5 ", 2.5},
                {"abc", std::nullopt},
                {nullptr, std::nullopt},
                {"inf", std::nullopt},
                {"nan", std::nullopt},
                {INFINITY, std::nullopt},
                {true, 1.0},
                {Value::array(), std::nullopt},
                {7, 7.0},
                {"1_0", std::nullopt},
                {" 1e1 ", 10.0}};
  // Surrounding spaces and exponents are accepted, and true counts as 1. Infinity and NaN give no
  // value, whether they come as text or as a number. "1_0" is refused although Python's own
  // float() would read it as 10.
  for (const auto& c : floats) EXPECT_EQ(lt::_safe_float(c.in), c.want) << c.in.dump();
  EXPECT_EQ(lt::_safe_float("x", -1.0), -1.0);

  struct {
    Value in;
    std::string want;
  } shapes[] = {{nullptr, "rect"},
                {"", "rect"},
                {0, "rect"},
                {" Circle ", "circle"},
                {"CIRCLE", "circle"},
                {"ellipse", "rect"},
                {"circle\n", "circle"},
                {"\u00a0circle\u2003", "circle"}};
  // Case and surrounding whitespace do not matter, including Unicode spaces such as the no-break
  // space. Unknown names fall back to "rect" instead of failing.
  for (const auto& c : shapes) EXPECT_EQ(lt::normalize_tracking_arena_shape(c.in), c.want) << c.in.dump();
}

TEST(LiveArenaValues, CircleParsing) {
  const lt::CirclePercent half{50.0, 50.0, 25.0};
  struct {
    Value in;
    std::optional<lt::CirclePercent> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"{broken", std::nullopt},
      {"[1, 2]", std::nullopt},
      {"null", std::nullopt},
      {R"({"x": "50", "y": 50, "radius": "25"})", half},
      {Value{{"x", "50"}, {"y", 50}, {"radius", "25"}}, half},
      {R"({"x": 50, "y": 50, "radius": 0})", std::nullopt},
      {R"({"x": 50, "y": 50, "radius": -3})", std::nullopt},
      {R"({"x": 50, "y": 50, "radius": "NaN"})", std::nullopt},
      {R"({"x": 50, "radius": 5})", std::nullopt},
      {R"({"x": -10, "y": 150, "radius": 5})", lt::CirclePercent{-10, 150, 5}},
  };
  // Both JSON text and a ready object are accepted, with numbers as text too. The radius must be
  // above zero, but the centre may lie outside 0 to 100, as the last case with -10 and 150 shows.
  for (const auto& c : cases) EXPECT_EQ(lt::parse_tracking_arena_circle(c.in), c.want) << c.in.dump();
}

TEST(LiveArenaGeometry, CircleInPixels) {
  set_zone(0, 0, 100, 100);
  EXPECT_FALSE(lt::tracking_arena_circle_px(480, 640));  // shape rect
  lt::state().tracking_arena_shape = "circle";
  EXPECT_FALSE(lt::tracking_arena_circle_px(480, 640));  // no percent record
  set_circle(50, 50, 25);
  // The first argument is the height. The centre is half of 640 and half of 480; the radius is a
  // percentage of the shorter side: 25 % of 480 = 120.
  EXPECT_EQ(lt::tracking_arena_circle_px(480, 640), (lt::CirclePx{320, 240, 120}));
  set_circle(50, 50, 0.01);
  // 0.01 % of 480 is 0.048 pixels, which is raised to the smallest radius of 1.
  EXPECT_EQ(lt::tracking_arena_circle_px(480, 640), (lt::CirclePx{320, 240, 1}));
  set_circle(33.3, 66.6, 10);
  // Pins truncation instead of rounding: 66.6 % of 720 is 479.52 and gives 479, and 33.3 % of 1280
  // is 426.24 and gives 426.
  EXPECT_EQ(lt::tracking_arena_circle_px(720, 1280), (lt::CirclePx{426, 479, 72}));
}

TEST(LiveArenaGeometry, ContainmentInTheRectangleAndTheCircle) {
  set_zone(0, 0, 100, 100);
  struct {
    double x, y, margin;
    bool want;
  } rect[] = {{100, 100, 0, true}, {100.5, 50, 0, false}, {5, 50, 10, false},
              {103, 50, -5, true}, {0, 0, 0, true},       {50, -0.1, 0, false}};
  // The edges belong to the arena. A positive margin shrinks it, so x = 5 with margin 10 is
  // outside; a negative one widens it, so x = 103 with margin -5 is still within 105.
  for (const auto& c : rect)
    EXPECT_EQ(lt::point_in_tracking_arena(c.x, c.y, 480, 640, c.margin), c.want) << c.x << "," << c.y;
  set_circle(50, 50, 25);  // (320, 240, 120) on 640 x 480
  struct {
    double x, y, margin;
    bool want;
  } circle[] = {{440, 240, 0, true},    {440, 240, 20, false}, {420, 240, 20, true},   {440, 240, -20, true},
                {441, 240, -20, false}, {320, 240, 120, true}, {321, 240, 120, false}, {320, 240, 500, true}};
  // The point 440 lies exactly 120 from the centre. Margin 20 leaves a radius of 100, so 440 fails
  // and 420 passes. Unlike with the rectangle, a negative margin does not widen the circle: 441
  // stays outside. A margin of 500 leaves a radius of 0, where the centre still counts.
  for (const auto& c : circle)
    EXPECT_EQ(lt::point_in_tracking_arena(c.x, c.y, 480, 640, c.margin), c.want)
        << c.x << "," << c.y << " m" << c.margin;
}

TEST(LiveArenaGeometry, CoordResizeExamples) {
  struct {
    std::int64_t zx, zy, zw, zh;
    double box[4];
    double img_h, img_w;
    lt::BoxXYWH want;
  } cases[] = {
      {0, 0, 640, 480, {100, 100, 80, 50}, 480, 640, {80, 80, 120, 90}},
      {0, 0, 640, 480, {100, 100, 50, 50}, 480, 640, {80, 85, 90, 80}},
      {0, 0, 640, 480, {10, 10, 100, 100}, 480, 640, {10, 10, 140, 140}},
      {0, 0, 640, 480, {600, 440, 80, 80}, 720, 1280, {580, 420, 60, 60}},
      {0, 0, 640, 480, {700, 200, 60, 60}, 480, 1280, {680, 180, -40, 100}},
      {100, 0, 540, 480, {520, 200, 60, 60}, 480, 640, {500, 180, 60, 100}},
      {100, 0, 540, 480, {520, 200, 59, 60}, 480, 640, {500, 185, 59, 90}},
  };
  // With 40 pixels of padding the first box moves by 20 and grows from 80 by 50 to 120 by 90. The
  // third would start at -10 and keeps its start at 10. In the fourth the zone, not the larger
  // image, cuts the width to 640 - 580 = 60. In the fifth the start lies beyond the zone, and the
  // expected width is 640 - 680 = -40.
  for (const auto& c : cases) {
    set_zone(c.zx, c.zy, c.zw, c.zh);
    EXPECT_EQ(lt::coord_resize(c.box[0], c.box[1], c.box[2], c.box[3], c.img_h, c.img_w, 40, 40), c.want)
        << c.box[0] << "," << c.box[1] << "," << c.box[2] << "," << c.box[3];
  }
}

TEST(LiveArenaGeometry, MaskAndOutlineMarkTheArena) {
  set_zone(10, 20, 30, 40);
  cv::Mat mask = cv::Mat::zeros(100, 100, CV_8UC1);
  lt::draw_tracking_arena_mask(mask);
  // at() takes the row first, so (20, 10) is the point x = 10, y = 20, the zone's top left corner.
  EXPECT_EQ(mask.at<uchar>(20, 10), 255);
  EXPECT_EQ(mask.at<uchar>(60, 40), 255);  // both corners belong to it
  EXPECT_EQ(mask.at<uchar>(61, 40), 0);
  // Because both edges are included, a zone 30 wide and 40 high covers 31 columns and 41 rows.
  EXPECT_EQ(cv::countNonZero(mask), 31 * 41);

  set_circle(50, 50, 25);
  cv::Mat frame(100, 100, CV_8UC3, cv::Scalar::all(0));
  lt::draw_tracking_arena_overlay(frame, lt::color_red);
  const auto red = frame.at<cv::Vec3b>(50, 75);  // on the outline, radius 25 around (50, 50)
  // OpenCV stores colours as blue, green, red, so red is the last channel.
  EXPECT_EQ(red, cv::Vec3b(0, 0, 255));
  // The overlay draws only the outline and leaves the centre black, whereas the mask below is
  // filled.
  EXPECT_EQ(frame.at<cv::Vec3b>(50, 50), cv::Vec3b(0, 0, 0));
  cv::Mat disc = cv::Mat::zeros(100, 100, CV_8UC1);
  lt::draw_tracking_arena_mask(disc);
  EXPECT_EQ(disc.at<uchar>(50, 50), 255);
  // This pixel was a corner of the rectangle, but it lies 50 from the circle's centre and so
  // outside radius 25: the circle replaces the zone in the mask.
  EXPECT_EQ(disc.at<uchar>(20, 10), 0);
}
