// The well decoder's thinning (borders kept), endpoint path and body span.
#include <gtest/gtest.h>

#include <random>

#include <opencv2/imgproc.hpp>

#include "larva_plate_runtime/skeleton.h"

namespace zorvela::larva_plate {
namespace {

std::vector<cv::Point> on(const cv::Mat& m) {
  std::vector<cv::Point> out;
  cv::findNonZero(m, out);
  std::sort(out.begin(), out.end(), [](cv::Point a, cv::Point b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  return out;
}

TEST(LarvaPlateSkeleton, TableAndShapes) {
  int row0 = 0, row1 = 0;
  for (int code = 0; code < 512; ++code) {
    row0 += plate_thinning_table()[0][code];
    row1 += plate_thinning_table()[1][code];
  }
  EXPECT_EQ(row0, 34);
  EXPECT_EQ(row1, 34);
  // The 8 x 5 block thins to the middle row's 3rd to 5th columns.
  cv::Mat block = cv::Mat::zeros(9, 12, CV_8U);
  block(cv::Rect(2, 2, 8, 5)).setTo(1);
  EXPECT_EQ(on(thin_binary_mask(block)), (std::vector<cv::Point>{{4, 4}, {5, 4}, {6, 4}}));
  // A 10 x 2 bar keeps 8 pixels of its upper row.
  cv::Mat bar = cv::Mat::zeros(6, 14, CV_8U);
  bar(cv::Rect(2, 2, 10, 2)).setTo(255);
  std::vector<cv::Point> upper;
  for (int x = 3; x <= 10; ++x) upper.emplace_back(x, 2);
  EXPECT_EQ(on(thin_binary_mask(bar)), upper);
  // Border pixels stay: a full image, thin arrays, a block on the top row.
  const cv::Mat full = cv::Mat::ones(5, 7, CV_8U);
  EXPECT_EQ(cv::countNonZero(thin_binary_mask(full) != full), 0);
  const cv::Mat two_rows = cv::Mat::ones(2, 9, CV_8U) * 7;
  EXPECT_EQ(cv::countNonZero(thin_binary_mask(two_rows)), 18);
  cv::Mat top = cv::Mat::zeros(6, 8, CV_8U);
  top(cv::Rect(2, 0, 4, 3)).setTo(1);
  EXPECT_EQ(on(thin_binary_mask(top)), (std::vector<cv::Point>{{2, 0}, {3, 0}, {4, 0}, {5, 0}}));
  // Lines and rings stay; boolean-like and negative inputs agree.
  cv::Mat ring = cv::Mat::zeros(12, 12, CV_8U);
  cv::rectangle(ring, {2, 2}, {8, 8}, cv::Scalar(1));
  EXPECT_EQ(on(thin_binary_mask(ring)), on(ring));
  cv::Mat signed_block;
  block.convertTo(signed_block, CV_32F);
  signed_block.setTo(-1.0f, block == 0);
  EXPECT_EQ(on(thin_binary_mask(signed_block)), on(thin_binary_mask(block)));
}

TEST(LarvaPlateSkeleton, EndpointPaths) {
  cv::Mat line = cv::Mat::zeros(5, 20, CV_8U);
  cv::line(line, {2, 2}, {13, 2}, cv::Scalar(1));  // 12 pixels
  auto [path, skeleton] = skeleton_endpoints(line);
  ASSERT_EQ(path.size(), 12u);
  EXPECT_EQ(path.front(), cv::Point(13, 2));  // from the later endpoint back to the earlier one
  EXPECT_EQ(path.back(), cv::Point(2, 2));
  EXPECT_EQ(cv::countNonZero(skeleton != line), 0);
  cv::Mat short_line = cv::Mat::zeros(5, 20, CV_8U);
  cv::line(short_line, {2, 2}, {12, 2}, cv::Scalar(1));  // 11 pixels
  EXPECT_TRUE(skeleton_endpoints(short_line).first.empty());
  cv::Mat ring = cv::Mat::zeros(12, 12, CV_8U);
  cv::rectangle(ring, {2, 2}, {8, 8}, cv::Scalar(1));
  EXPECT_TRUE(skeleton_endpoints(ring).first.empty());
  // An L of two 10-pixel arms: the corner is cut diagonally, 18 points.
  cv::Mat l = cv::Mat::zeros(14, 14, CV_8U);
  cv::line(l, {2, 2}, {2, 11}, cv::Scalar(1));
  cv::line(l, {2, 11}, {11, 11}, cv::Scalar(1));
  EXPECT_EQ(skeleton_endpoints(l).first.size(), 18u);
  // Two loops with one tail each: a one-point path.
  cv::Mat two = cv::Mat::zeros(14, 30, CV_8U);
  cv::rectangle(two, {2, 2}, {7, 7}, cv::Scalar(1));
  cv::line(two, {7, 7}, {9, 9}, cv::Scalar(1));
  cv::rectangle(two, {17, 2}, {22, 7}, cv::Scalar(1));
  cv::line(two, {22, 7}, {24, 9}, cv::Scalar(1));
  EXPECT_EQ(skeleton_endpoints(two).first.size(), 1u);
}

// What the head stages rely on: over the body's bounding box grown by one
// pixel (within the crop), the end path and the distance transform are the
// whole crop's, moved by the box's corner; bodies inside the crop and
// against each of its edges and corners.
TEST(LarvaPlateSkeleton, TheBodysOwnBoxGivesTheCropsPathAndRadii) {
  std::mt19937 gen(29);
  const cv::Point corners[] = {{20, 18}, {0, 18}, {39, 18}, {20, 0}, {20, 35}, {0, 0}, {39, 35}};
  for (const cv::Point at : corners)
    for (int shape = 0; shape < 6; ++shape) {
      SCOPED_TRACE(::testing::Message() << at << " shape " << shape);
      cv::Mat body = cv::Mat::zeros(36, 40, CV_8U);
      std::uniform_int_distribution<int> angle(0, 179), length(8, 22), width(2, 5);
      cv::ellipse(body, at, cv::Size(length(gen), width(gen)), angle(gen), 0, 360, cv::Scalar(1), cv::FILLED);
      if (shape % 2) cv::circle(body, at + cv::Point(3, 2), width(gen) + 1, cv::Scalar(1), cv::FILLED);
      const cv::Rect tight = cv::boundingRect(body);
      const cv::Rect around =
          cv::Rect(tight.x - 1, tight.y - 1, tight.width + 2, tight.height + 2) & cv::Rect(0, 0, body.cols, body.rows);
      std::vector<cv::Point> moved = skeleton_endpoints(body(around)).first;
      for (cv::Point& p : moved) p += around.tl();
      EXPECT_EQ(moved, skeleton_endpoints(body).first);
      cv::Mat whole, inside;
      cv::distanceTransform(body, whole, cv::DIST_L2, 5);
      cv::distanceTransform(body(around), inside, cv::DIST_L2, 5);
      EXPECT_EQ(cv::norm(whole(around), inside, cv::NORM_INF), 0.0);
      cv::Mat outside = whole.clone();
      outside(around).setTo(0);
      EXPECT_EQ(cv::countNonZero(outside), 0);
    }
}

TEST(LarvaPlateSkeleton, BodySpan) {
  EXPECT_EQ(body_span({{"contour", {{0, 0}, {10, 0}, {10, 4}, {0, 4}}}}), 10.0);
  EXPECT_EQ(body_span({{"contour", {{5, 5}, {8, 5}, {8, 12}}}}), 7.0);
  EXPECT_EQ(body_span({{"contour", {{3, 4}}}}), 0.0);
  EXPECT_THROW(body_span({{"found", true}}), std::invalid_argument);
  EXPECT_THROW(body_span({{"contour", json::Value::array()}}), std::invalid_argument);
}

}  // namespace
}  // namespace zorvela::larva_plate
