// The thick-end head and the dark thick-head rescue.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "larva_plate_runtime/decode.h"
#include "larva_plate_runtime/head.h"

namespace zorvela::larva_plate {
namespace {

// A body along x from `from` to `to` on row 30, radius tapering from r0 to r1.
cv::Mat tapered(int from, int to, double r0, double r1) {
  cv::Mat p(60, 100, CV_32F, cv::Scalar(0.01));
  for (int x = from; x <= to; ++x) {
    const double r = r0 + (r1 - r0) * (x - from) / static_cast<double>(to - from);
    cv::circle(p, {x, 30}, static_cast<int>(std::lround(r)), cv::Scalar(0.9), cv::FILLED);
  }
  return p;
}

json::Value record_with_head(int hx, int hy, int span_from = 10, int span_to = 80) {
  return json::Value{{"found", true},
                     {"head", {hx, hy}},
                     {"contour", {{span_from, 25}, {span_to, 25}, {span_to, 35}, {span_from, 35}}},
                     {"head_source", "raw_neural"}};
}

TEST(LarvaPlateHead, EndWindow) {
  EXPECT_EQ(end_window(20), 4);
  EXPECT_EQ(end_window(24), 4);
  EXPECT_EQ(end_window(69), 13);
  EXPECT_EQ(end_window(70), 14);
  EXPECT_EQ(end_window(500), 14);
}

TEST(LarvaPlateHead, ThickEndDecisions) {
  const cv::Mat p = tapered(15, 80, 6, 1.5);
  const std::array<double, 4> box{0, 0, 100, 60};
  json::Value thin_head = record_with_head(80, 30);
  thickness_head(p, box, thin_head);
  EXPECT_EQ(thin_head["thickness_decision"], "thick_end");
  EXPECT_LT(thin_head["head"][0].get<int>(), 30);
  EXPECT_GT(thin_head["thickness_head_shift_px"].get<double>(), 40.0);
  EXPECT_GT(thin_head["end_thickness_ratio"].get<double>(), 1.35);
  EXPECT_EQ(thin_head["end_radii_px"].size(), 2u);

  json::Value thick_head = record_with_head(16, 30);
  thickness_head(p, box, thick_head);
  EXPECT_EQ(thick_head["thickness_decision"], "neural_at_thick_end");
  EXPECT_EQ(thick_head["head"], json::Value::array({16, 30}));
  EXPECT_TRUE(thick_head.contains("distance_to_thin_end_px"));
  EXPECT_FALSE(thick_head.contains("thickness_head_shift_px"));

  json::Value even = record_with_head(80, 30);
  thickness_head(tapered(15, 80, 3, 3), box, even);
  EXPECT_EQ(even["thickness_decision"], "ambiguous");
  EXPECT_FALSE(even.contains("distance_to_thick_end_px"));

  // Stops before measuring: not found, a span under 28, a short path.
  json::Value lost{{"found", false}};
  EXPECT_EQ(thickness_head(p, box, lost), (json::Value{{"found", false}}));
  json::Value small = record_with_head(80, 30, 10, 37);  // span 27
  thickness_head(p, box, small);
  EXPECT_FALSE(small.contains("thickness_decision"));
  json::Value at28 = record_with_head(80, 30, 10, 38);  // span 28 is measured
  thickness_head(p, box, at28);
  EXPECT_TRUE(at28.contains("thickness_decision"));
  json::Value short_path = record_with_head(30, 30);
  thickness_head(tapered(25, 38, 3, 3), box, short_path);
  EXPECT_FALSE(short_path.contains("skeleton_length_px"));
}

TEST(LarvaPlateHead, DarkThickRescue) {
  const cv::Mat p = tapered(15, 80, 4, 4);
  const std::array<double, 4> box{0, 0, 100, 60};
  cv::Mat background(60, 100, CV_8U, cv::Scalar(200)), current = background.clone();
  cv::circle(current, {30, 30}, 3, cv::Scalar(120), cv::FILLED);  // dark where the body is thick
  json::Value row = record_with_head(78, 27);  // on the body's thin rim, far from the dark blob
  thickness_head(p, box, row);
  ASSERT_EQ(row["thickness_decision"], "ambiguous");
  rescue_dark_thick_head(p, box, row, current, background);
  ASSERT_TRUE(row.contains("dark_blob_rescue"));
  EXPECT_EQ(row["head_before_dark_blob_rescue"], json::Value::array({78, 27}));
  EXPECT_LE(std::abs(row["head"][0].get<int>() - 30), 3);
  EXPECT_EQ(row["head_source"], "dark_thick_body_blob_unvalidated");
  EXPECT_EQ(row["thickness_decision"], "ambiguous");
  // Without a decision, or with a frame as bright as its background, nothing moves.
  json::Value undecided = record_with_head(78, 27);
  rescue_dark_thick_head(p, box, undecided, current, background);
  EXPECT_FALSE(undecided.contains("dark_blob_rescue"));
  json::Value bright = record_with_head(78, 27);
  thickness_head(p, box, bright);
  rescue_dark_thick_head(p, box, bright, background, background);
  EXPECT_FALSE(bright.contains("dark_blob_rescue"));
  // A head on a thick part of the body stays.
  json::Value thick = record_with_head(78, 30);
  thickness_head(p, box, thick);
  rescue_dark_thick_head(p, box, thick, current, background);
  EXPECT_FALSE(thick.contains("dark_blob_rescue"));
}

}  // namespace
}  // namespace zorvela::larva_plate
