// Wells from tracking arenas, the network crop and the mappings back to frame pixels.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "larva_plate_tracker/entry.h"
#include "larva_plate_tracker/wells.h"
#include "testing/support.h"

namespace zorvela {
namespace {

using namespace larva_plate_tracker;

// Wraps a list, or any other value under test, as the task field that parse_wells reads.
json::Value arenas(json::Value list) { return json::Value{{"tracking_arenas_json", std::move(list)}}; }

// Rect values are percentages of the frame, each axis on its own. On 1920 by 1080, x 10 with width
// 10 centres at 15% of 1920 = 288, and y 20 with height 20 at 30% of 1080 = 324. The arena is 192
// by 216 pixels, so the circle's radius is half the shorter side, 96.
TEST(PlateTrackerWells, LayoutOfTheArenas) {
  // No shape is given here, and the expectations below show that such an arena counts as a circle.
  const json::Value one =
      json::Value::array({json::Value{{"rect", {{"x", 10}, {"y", 20}, {"width", 10}, {"height", 20}}}}});
  const Well circle = parse_wells(arenas(one), 1920, 1080).at(0);
  EXPECT_EQ(circle.center_x, 288.0);
  EXPECT_EQ(circle.center_y, 324.0);
  EXPECT_EQ(circle.radius, 96.0);
  EXPECT_DOUBLE_EQ(circle.side, 96.0 / 0.43);
  EXPECT_EQ(circle.id, "well-r1-c1");
  EXPECT_EQ(circle.name, "Well 1");
  EXPECT_EQ(circle.source_shape, "circle");
  // The field may hold the list itself or its JSON text; both must give equal wells.
  EXPECT_EQ(parse_wells(json::Value{{"tracking_arenas_json", json::dumps(one)}}, 1920, 1080),
            parse_wells(arenas(one), 1920, 1080));
  // Only the exact text "circle" selects the circle rule. Other spellings take the longer side of
  // the 192 by 216 pixel box as the crop side, hence 216.
  for (const char* shape : {"rect", "Circle", "circle "}) {
    json::Value other = one;
    other[0]["shape"] = shape;
    EXPECT_EQ(parse_wells(arenas(other), 1920, 1080).at(0).side, 216.0) << shape;
  }
  json::Value many = json::Value::array();
  // With no grid given, positions are numbered 100 to a row, so 101 arenas are the fewest that
  // reach a second row: index 99 is column 100 of row 1 and index 100 is column 1 of row 2.
  for (int i = 0; i < 101; ++i) many.push_back(json::Value{{"rect", {{"width", 1}, {"height", 1}}}});
  const auto wells = parse_wells(arenas(many), 1000, 1000);
  EXPECT_EQ(wells[99].id, "well-r1-c100");
  EXPECT_EQ(wells[100].id, "well-r2-c1");
  EXPECT_EQ(wells[0].center_x, 5.0);  // no x or y: the top-left corner
  EXPECT_DOUBLE_EQ(wells[0].side, 10.0 / 0.86);
  json::Value grid = one;
  // Grid numbers are cut to integers, so 2.7 gives 2, and numeric text is read as a number. A
  // numeric id becomes text.
  grid[0]["grid"] = {{"row", 2.7}, {"column", "3"}};
  grid[0]["id"] = 7;
  const Well g = parse_wells(arenas(grid), 1920, 1080).at(0);
  EXPECT_EQ(g.row, 2);
  EXPECT_EQ(g.column, 3);
  EXPECT_EQ(g.id, "7");
  // Ids, names and shapes that are lists or maps take str() of the value.
  for (const auto& [value, text] :
       std::vector<std::pair<json::Value, std::string>>{{json::Value::array({"a", nullptr, 2.0}), "['a', None, 2.0]"},
                                                        {json::Value{{"k", false}}, "{'k': False}"}}) {
    json::Value named = one;
    named[0]["id"] = named[0]["name"] = named[0]["shape"] = value;
    const Well w = parse_wells(arenas(named), 1920, 1080).at(0);
    EXPECT_EQ(w.id, text);
    EXPECT_EQ(w.name, text);
    EXPECT_EQ(w.source_shape, text);
  }
  const struct {
    json::Value task;
    std::int64_t width;
    const char* message;
  } refused[] = {
      {json::Value::object(), 100, "fry_plate_top_requires_tracking_arenas"},
      {arenas(json::Value::array()), 100, "fry_plate_top_requires_tracking_arenas"},
      {arenas(json::Value::object()), 100, "fry_plate_top_requires_tracking_arenas"},
      {arenas(json::Value::array({1})), 100, "fry_plate_top_tracking_arena_invalid"},
      {arenas(json::Value::array({one[0], json::Value{{"rect", 3}}})), 1920, "fry_plate_top_tracking_arena_invalid"},
      {arenas(json::Value::array({json::Value{{"rect", {{"width", 7.99}, {"height", 50}}}}})), 100,
       "fry_plate_top_tracking_arena_too_small"},
  };
  // The exact message is compared, so changing the wording of a refusal fails here. A single bad
  // arena refuses the whole list, even after a good one.
  for (const auto& c : refused)
    EXPECT_EQ(testing::failure_of<std::invalid_argument>([&] { parse_wells(c.task, c.width, 100); }), c.message);
  // Arena text that is no JSON is a bad value (ValueError), not a failure of the run.
  EXPECT_THROW(parse_wells(json::Value{{"tracking_arenas_json", "[{\"rect\": "}}, 100, 100), std::invalid_argument);
  // The lower limit on size is inclusive: 8 pixels pass, while the 7.99 above is refused.
  EXPECT_NO_THROW(
      parse_wells(arenas(json::Value::array({json::Value{{"rect", {{"width", 8}, {"height", 8}}}}})), 100, 100));
  const Well tiny =
      parse_wells(arenas(json::Value::array({json::Value{{"rect", {{"width", 8}, {"height", 8}}}}})), 100, 100).at(0);
  EXPECT_EQ(tiny.radius, 4.0);
  // Even the smallest accepted arena is scaled up to the full network input size.
  EXPECT_EQ(crop(cv::Mat(100, 100, CV_8U, cv::Scalar(3)), tiny).size(), cv::Size(INPUT_SIZE, INPUT_SIZE));
}

// Draws a dot in the frame, finds it in the crop and maps it back, so an offset or scale that
// differs between crop and point_to_frame shows up.
TEST(PlateTrackerWells, CropAndMappingsMeetAtADot) {
  const Well well{"w", "w", std::nullopt, std::nullopt, 288.0, 324.0, 96.0, 96.0 / 0.43, "circle"};
  for (const cv::Point dot : {cv::Point(300, 300), cv::Point(250, 380), cv::Point(288, 324)}) {
    cv::Mat frame(1080, 1920, CV_8U, cv::Scalar(0));
    cv::circle(frame, dot, 2, cv::Scalar(255), cv::FILLED);
    cv::Point peak;
    cv::minMaxLoc(crop(frame, well), nullptr, nullptr, nullptr, &peak);
    // The added halves address pixel centres, both here and in the expected frame position. The
    // tolerance is one and a half crop pixels measured in the frame, about 1.74 frame pixels for
    // this well.
    const auto [x, y] = point_to_frame(peak.x + 0.5, peak.y + 0.5, well);
    EXPECT_NEAR(x, dot.x + 0.5, well.side / INPUT_SIZE * 1.5) << dot;
    EXPECT_NEAR(y, dot.y + 0.5, well.side / INPUT_SIZE * 1.5) << dot;
  }
  EXPECT_EQ(point_to_frame(96, 96, well), std::make_pair(288.0, 324.0));
  // A mask with nothing set gives the well's centre and a box of zero size; negative values do not
  // count as set.
  cv::Mat mask(INPUT_SIZE, INPUT_SIZE, CV_64F, cv::Scalar(-1));
  EXPECT_EQ(mask_bbox(mask, well), (std::array<double, 4>{288.0, 324.0, 0.0, 0.0}));
  // Ranges exclude their end, so the block is 12 columns by 16 rows. One crop pixel is 223.2558 /
  // 192 = 1.1628 frame pixels, giving 13.9535 by 18.6047. The block's middle row, 88, lies 8 above
  // the crop's centre, so y is 324 - 9.3023 = 314.6977.
  mask(cv::Range(80, 96), cv::Range(90, 102)).setTo(1.0);
  const auto box = mask_bbox(mask, well);
  EXPECT_DOUBLE_EQ(box[0], 288.0);
  EXPECT_NEAR(box[1], 314.6977, 1e-4);
  EXPECT_NEAR(box[2], 13.9535, 1e-4);
  EXPECT_NEAR(box[3], 18.6047, 1e-4);
  // Byte masks as the decoders give them: the same boxes, none when clear,
  // and pixels on the mask's edges.
  cv::Mat bytes = cv::Mat::zeros(INPUT_SIZE, INPUT_SIZE, CV_8U);
  EXPECT_EQ(mask_bbox(bytes, well), (std::array<double, 4>{288.0, 324.0, 0.0, 0.0}));
  bytes(cv::Range(80, 96), cv::Range(90, 102)).setTo(1);
  // Lies inside the block, so the box must stay the same whether a set byte is 1 or 255.
  bytes.at<std::uint8_t>(85, 95) = 255;
  EXPECT_EQ(mask_bbox(bytes, well), box);
  cv::Mat edges = cv::Mat::zeros(INPUT_SIZE, INPUT_SIZE, CV_64F);
  // A cv::Point is (x, y): the first pixel is column 0 of row 7, the second the last column of the
  // last row. Together they stretch the box to the left, right and bottom edges.
  for (const cv::Point p : {cv::Point(0, 7), cv::Point(INPUT_SIZE - 1, INPUT_SIZE - 1)}) {
    edges.at<double>(p) = 1.0;
    bytes.at<std::uint8_t>(p) = 1;
  }
  edges(cv::Range(80, 96), cv::Range(90, 102)).setTo(1.0);
  EXPECT_EQ(mask_bbox(bytes, well), mask_bbox(edges, well));
}

}  // namespace
}  // namespace zorvela
