/*
 * Checks how a tracking arena goes from text to pixels and is then used. Most tests start from a
 * run state: setup_tracking_arena reads the zone, shape and circle texts into it, and
 * complete_tracking_arena, called second because percentages need the frame size, turns them into
 * pixels. The point, mask, overlay and box functions then read that same state, and some tests
 * fill its circle directly or rely on its default rectangle. The last test feeds two background
 * models the same frames and compares their masks.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "sidepair_tracker/arena.h"

namespace st = zorvela::sidepair_tracker;
using zorvela::json::Value;

// A comma counts as a decimal point, which is why "1,234.5" is refused: it would hold two points.
// Text that is not a finite number gives no value, and 1e400 belongs there because it overflows a
// double. Booleans and "1_0" are refused too, although Python's float() takes both.
TEST(Arena, SafeFloatTable) {
  struct Row {
    Value in;
    std::optional<double> want;
  };
  // The last row's literal is in two pieces because a hex escape takes in every hex digit after
  // it: written as one, the 2 of "2,5" would join \xa0.
  const Row rows[] = {
      {" 12,5 ", 12.5},
      {7, 7.0},
      {"1,234.5", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e400", std::nullopt},
      {"", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {"-3.5e2", -350.0},
      {".5", 0.5},
      {"5.", 5.0},
      {Value::array(), std::nullopt},
      {"1_0", std::nullopt},
      {"\xc2\xa0"
       "2,5\xe3\x80\x80",
       2.5},  // str.strip() drops Unicode spaces too
  };
  for (const auto& r : rows) EXPECT_EQ(st::_safe_float(r.in), r.want) << r.in.dump();
  // The second argument is what comes back when the input gives no usable number, be it null or an
  // infinity that is already a double.
  EXPECT_EQ(st::_safe_float(nullptr, 3.0), 3.0);
  EXPECT_EQ(st::_safe_float(std::numeric_limits<double>::infinity(), 1.0), 1.0);
}

TEST(Arena, ShapeAndCircleParsing) {
  // Case and surrounding white space are ignored, including the em space and the \x1c separator,
  // which Python's strip() also drops.
  for (const Value& v : {Value(" Circle "), Value("CIRCLE"),
                         Value("\xe2\x80\x83"
                               "circle\x1c")})
    EXPECT_EQ(st::normalize_tracking_arena_shape(v), "circle");
  // Whatever is not exactly the word circle falls back to the rectangle, null and numbers
  // included, so a bad shape is no error.
  for (const Value& v : {Value("circles"), Value("ellipse"), Value(""), Value(nullptr), Value(0)})
    EXPECT_EQ(st::normalize_tracking_arena_shape(v), "rect");

  EXPECT_FALSE(st::parse_tracking_arena_circle(nullptr));
  EXPECT_FALSE(st::parse_tracking_arena_circle(""));
  EXPECT_FALSE(st::parse_tracking_arena_circle("{not json"));
  EXPECT_FALSE(st::parse_tracking_arena_circle("[1, 2, 3]"));
  // This text decodes to a string that itself holds JSON; it is not decoded a second time, so
  // there is no object to read.
  EXPECT_FALSE(st::parse_tracking_arena_circle("\"{\\\"x\\\": 1}\""));
  // An object is taken as well as JSON text; its numbers may be strings with a decimal comma, and
  // unknown keys are ignored.
  auto c = st::parse_tracking_arena_circle(Value{{"x", "50"}, {"y", 50}, {"radius", "25,5"}, {"extra", 1}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->x, 50.0);
  EXPECT_EQ(c->y, 50.0);
  EXPECT_EQ(c->radius, 25.5);
  // The centre may lie outside 0 to 100, so a circle can hang over the frame's edge; only the
  // radius has to be above zero.
  EXPECT_TRUE(st::parse_tracking_arena_circle(R"({"x": -10, "y": 150, "radius": 1})"));
  EXPECT_FALSE(st::parse_tracking_arena_circle(R"({"x": 1, "y": 1, "radius": 0})"));
  EXPECT_FALSE(st::parse_tracking_arena_circle(R"({"x": 1, "y": 1, "radius": -5})"));
  EXPECT_FALSE(st::parse_tracking_arena_circle(R"({"x": 1, "radius": 5})"));
}

TEST(Arena, RamkaSetupAndPercentConversion) {
  struct Row {
    const char* ramka;
    bool percent;
    std::array<int, 4> px;  // after the video (640 x 480) is open
  };
  // The zone is read as percentages when its values fit 0 to 100, both ends included: 10:10:80:80
  // on 640 x 480 gives 64, 48, 512, 384. One negative value is enough for pixels, as in
  // -5:0:50:50. Pixel values lose their fraction (5.9 becomes 5), while 12,5 percent keeps it and
  // gives 640 * 0.125 = 80.
  const Row rows[] = {
      {"5:120:625:290", false, {5, 120, 625, 290}}, {"10:10:80:80", true, {64, 48, 512, 384}},
      {"0:0:100:100", true, {0, 0, 640, 480}},      {"5.9:120:625:290", false, {5, 120, 625, 290}},
      {"-5:0:50:50", false, {-5, 0, 50, 50}},       {"12,5:10:50:50", true, {80, 48, 320, 240}},
  };
  for (const auto& r : rows) {
    st::RunState s;
    testing::internal::CaptureStdout();
    st::setup_tracking_arena(s, r.ramka, nullptr, nullptr);
    st::complete_tracking_arena(s, 640, 480);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.ramka_is_percent, r.percent) << r.ramka;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::array<int, 4>{s.top_x, s.top_y, s.zone_width, s.zone_height}), r.px) << r.ramka;
    EXPECT_NE(printed.find("[TASK] Tracking arena shape: rect\n"), std::string::npos);
    if (r.percent) {
      EXPECT_NE(printed.find(" (will convert % to px after video open)\n"), std::string::npos);
      // For a percentage zone the area limit follows the converted pixels: 512 * 384 * 0.1 =
      // 19660.8 for the second row.
      EXPECT_DOUBLE_EQ(s.max_area, r.px[2] * r.px[3] * 0.1);
    }
  }
  st::RunState s;
  testing::internal::CaptureStdout();
  st::setup_tracking_arena(s, "10:10:80:80", nullptr, nullptr);
  st::complete_tracking_arena(s, 640, 480);
  // The whole output is compared, so the order of the lines and their exact wording are fixed, not
  // just their presence.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[TASK] Zone (raw): x=10, y=10, w=80, h=80 (will convert % to px after video open)\n"
            "[TASK] Zone (px from %): x=64, y=48, w=512, h=384 (frame 640x480)\n"
            "[TASK] Tracking arena shape: rect\n");

  try {
    st::setup_tracking_arena(s, "5:120:625", nullptr, nullptr);
    // Reached only if nothing was thrown; FAIL() returns from the test, so the handler below does
    // not see it.
    FAIL();
  } catch (const st::TaskError& e) {
    EXPECT_STREQ(e.what(), "[TASK ERROR] Invalid ramka format. Expected 4 values separated by ':', got: 5:120:625");
  }
  try {
    st::setup_tracking_arena(s, "5:a:625:290", nullptr, nullptr);
    FAIL();
  } catch (const st::TaskError& e) {
    EXPECT_STREQ(e.what(), "[TASK ERROR] Invalid ramka numeric values: 5:a:625:290");
  }
}

TEST(Arena, CircleInPixels) {
  auto circle_px = [](const char* shape, Value circle, int fw, int fh) {
    st::RunState s;
    testing::internal::CaptureStdout();
    st::setup_tracking_arena(s, "5:120:625:290", shape, circle);
    st::complete_tracking_arena(s, fw, fh);
    testing::internal::GetCapturedStdout();
    return s.tracking_arena_circle_px;
  };
  auto c = circle_px("circle", R"({"x": 50, "y": 50, "radius": 50})", 640, 480);
  ASSERT_TRUE(c);
  // The radius is a percentage of the shorter side: half of 480 is 240, not half of 640.
  EXPECT_EQ((std::array<int, 3>{c->cx, c->cy, c->radius}), (std::array<int, 3>{320, 240, 240}));
  // 0.01 percent of 480 is about 0.05 pixel; the radius never drops below 1, even for the 0 x 0
  // frame in the next check.
  EXPECT_EQ(circle_px("circle", R"({"x": 50, "y": 50, "radius": 0.01})", 640, 480)->radius, 1);
  EXPECT_EQ(circle_px("circle", R"({"x": 50, "y": 50, "radius": 50})", 0, 0)->radius, 1);
  // An unreadable circle leaves no pixel circle even though the shape asks for one, and a
  // rectangle ignores a valid circle.
  EXPECT_FALSE(circle_px("circle", "bad", 640, 480));
  EXPECT_FALSE(circle_px("rect", R"({"x": 50, "y": 50, "radius": 50})", 640, 480));
}

TEST(Arena, PointAndCandidateTests) {
  st::RunState rect;  // the default rectangle 5, 120, 625, 290
  EXPECT_TRUE(st::point_in_tracking_arena(rect, 5, 120));
  // The far edges belong to the arena: 5 + 625 = 630 and 120 + 290 = 410.
  EXPECT_TRUE(st::point_in_tracking_arena(rect, 630, 410));
  EXPECT_FALSE(st::point_in_tracking_arena(rect, 630.5, 410));
  EXPECT_FALSE(st::point_in_tracking_arena(rect, 14.9, 200, 10));
  EXPECT_TRUE(st::point_in_tracking_arena(rect, 15, 200, 10));
  EXPECT_TRUE(st::point_in_tracking_arena(rect, 0, 200, -5));  // a negative margin widens the rectangle

  st::RunState circ;
  circ.tracking_arena_circle_px = st::CirclePx{320, 240, 240};
  EXPECT_TRUE(st::point_in_tracking_arena(circ, 560, 240));
  EXPECT_FALSE(st::point_in_tracking_arena(circ, 561, 240));
  // A margin shortens the radius: 240 - 20 = 220, so x = 540 is the last column inside on the
  // centre row.
  EXPECT_TRUE(st::point_in_tracking_arena(circ, 540, 240, 20));
  EXPECT_FALSE(st::point_in_tracking_arena(circ, 541, 240, 20));
  EXPECT_TRUE(st::point_in_tracking_arena(circ, 320, 240, 240));
  // A margin of 300 exceeds the radius. The result must not turn into a usable distance of 60, as
  // squaring -60 would make it.
  EXPECT_FALSE(st::point_in_tracking_arena(circ, 321, 240, 300));
  // Unlike the rectangle, the circle is not widened by a negative margin: 240 stays the limit.
  EXPECT_TRUE(st::point_in_tracking_arena(circ, 560, 240, -20));
  EXPECT_FALSE(st::point_in_tracking_arena(circ, 561, 240, -20));

  // Width 41, height 30: margin 20 inside each side.
  EXPECT_FALSE(st::detector_candidate_in_tracking_arena(rect, 24, 200, 41, 30));
  EXPECT_TRUE(st::detector_candidate_in_tracking_arena(rect, 25, 200, 41, 30));
  rect.yolo_detector_config["kind"] = "zorvela_mobile_temporal_v2_onnx";
  // The arena's corner passes with a 400 x 400 candidate, so for this kind the size does not push
  // the limit inward as it did above.
  EXPECT_TRUE(st::detector_candidate_in_tracking_arena(rect, 5, 120, 400, 400));
}

TEST(Arena, MaskAndOverlay) {
  st::RunState s;
  cv::Mat mask = cv::Mat::zeros(480, 640, CV_8UC1);
  st::draw_tracking_arena_mask(s, mask);
  // Both corners are drawn, so columns 5 to 630 and rows 120 to 410 give 626 * 291 pixels.
  EXPECT_EQ(cv::countNonZero(mask), 626 * 291);
  EXPECT_EQ(mask.at<uchar>(120, 5), 255);
  EXPECT_EQ(mask.at<uchar>(410, 630), 255);
  EXPECT_EQ(mask.at<uchar>(411, 630), 0);
  EXPECT_EQ(mask.at<uchar>(119, 5), 0);

  s.tracking_arena_circle_px = st::CirclePx{320, 240, 10};
  cv::Mat circle = cv::Mat::zeros(480, 640, CV_8UC1);
  st::draw_tracking_arena_mask(s, circle);
  EXPECT_EQ(circle.at<uchar>(240, 320), 255);
  // This pixel is 11 from the centre, yet inside the default rectangle; reading 0 shows that a set
  // circle replaces the rectangle instead of adding to it.
  EXPECT_EQ(circle.at<uchar>(240, 331), 0);

  cv::Mat frame = cv::Mat::zeros(480, 640, CV_8UC3);
  st::draw_tracking_arena_overlay(s, frame, {0, 0, 255});
  EXPECT_EQ(frame.at<cv::Vec3b>(240, 330), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(frame.at<cv::Vec3b>(240, 320), cv::Vec3b(0, 0, 0));  // an outline, not filled
}

// The background model learning only the arena's box gives, inside the box,
// the values of learning whole frames (noise, a moving blob and its shadow),
// and 0 outside; for a rectangle, a circle partly off the frame, a rectangle
// as large as the frame and one wholly outside it (the whole frame then).
TEST(Arena, BackgroundInTheArenasBoxMatchesTheWholeFrame) {
  struct Case {
    const char* name;
    const char* ramka;
    const char* shape;
    const char* circle;
    cv::Rect want_box;
  };
  // Boxes include the far edge and are cut to the frame. The rectangle's 128 x 72 becomes 129 x
  // 73. The circle has its centre at 288, 60 and radius 36, so it starts at column 252 and keeps
  // 68 columns up to 320.
  const Case cases[] = {
      {"rectangle", "30:20:40:60", "rect", "", {96, 24, 129, 73}},
      {"circle off the right edge",
       "0:0:100:100",
       "circle",
       "{\"x\": 90, \"y\": 50, \"radius\": 30}",
       {252, 24, 68, 73}},
      {"whole frame", "0:0:100:100", "rect", "", {0, 0, 320, 120}},
      {"outside the frame", "150:150:20:20", "rect", "", {0, 0, 320, 120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st::DetectionSetUp state;
    st::setup_tracking_arena(state, c.ramka, c.shape, c.circle[0] ? Value(c.circle) : Value());
    st::complete_tracking_arena(state, 320, 120);
    const cv::Rect box = st::tracking_arena_box(state, {320, 120});
    EXPECT_EQ(box, c.want_box);
    // Each model keeps its own history, so both must get every frame in the same order. MOG2
    // models each pixel by itself, which is what lets a cropped input match the whole frame.
    auto whole = cv::createBackgroundSubtractorMOG2(), boxed = cv::createBackgroundSubtractorMOG2();
    // A fixed seed makes the noise the same on each run.
    cv::RNG rng(7);
    cv::Mat frame(120, 320, CV_8UC3), noise(120, 320, CV_8UC3), full, mask, part;
    int moving = 0;
    for (int i = 0; i < 30; ++i) {
      frame.setTo(cv::Scalar(180, 182, 175));
      rng.fill(noise, cv::RNG::UNIFORM, 0, 14);
      frame += noise;
      // The blob moves 9 columns a frame, from 40 to 301, and so passes through each of the boxes.
      cv::circle(frame, cv::Point(40 + 9 * i, 60), 9, cv::Scalar(40, 40, 45), -1);
      whole->apply(frame, full);
      st::learn_background_part(*boxed, frame(box), box, frame.size(), part, mask);
      // Size and type are settled first, since the comparison and the box views below depend on
      // them.
      ASSERT_EQ(mask.size(), frame.size());
      ASSERT_EQ(mask.type(), CV_8UC1);
      EXPECT_EQ(cv::countNonZero(full(box) != mask(box)), 0) << "frame " << i;
      // Clearing the box in a copy leaves only what lies outside it, and keeps the mask whole for
      // the count below.
      cv::Mat outside = mask.clone();
      outside(box).setTo(0);
      EXPECT_EQ(cv::countNonZero(outside), 0) << "frame " << i;
      moving += cv::countNonZero(mask(box));
    }
    EXPECT_GT(moving, 0);  // the blob crossed the box
  }
}
