// The older plate lane's preview, probed by pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "larva_plate_tracker/preview.h"

namespace zorvela {
namespace {

using namespace larva_plate_tracker;
using pyrepr::Value;

const cv::Vec3b kOutline(180, 145, 85), kBody(240, 205, 40), kHead(40, 65, 245);

Value record(bool valid) {
  return Value::dict({{"kinematics_valid", valid},
                      {"body_bbox_center_x", 100.0},
                      {"body_bbox_center_y", 100.0},
                      {"body_bbox_width", 40.0},
                      {"body_bbox_height", 20.0},
                      {"head_x", 110.5},
                      {"head_y", 100.0},
                      {"body_center_x", 100.0},
                      {"body_center_y", 100.0},
                      {"tail_x", 84.0},
                      {"tail_y", 100.0}});
}

// Anti-aliased one-pixel lines are dimmer than their colour: a pixel matches
// when it is a clearly lit, scaled copy of the colour.
bool near(const cv::Vec3b& pixel, const cv::Vec3b& colour) {
  const int top = std::max({colour[0], colour[1], colour[2]});
  const int lit = std::max({pixel[0], pixel[1], pixel[2]});
  if (lit < top / 3) return false;
  for (int c = 0; c < 3; ++c)
    if (std::abs(pixel[c] * top - colour[c] * lit) > 8 * top) return false;
  return true;
}

TEST(PlateTrackerPreview, WellsBodiesAxesAndFrameNumber) {
  const cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
  const Well a{"A", "A", 1, 1, 100.0, 100.0, 60.0, 140.0, "circle"};
  const Well b{"B", "B", 1, 2, 250.0, 100.0, 50.0, 120.0, "circle"};
  const Value invalid = record(false);
  const cv::Mat image = render_track_preview(frame, {a, b}, {record(true), invalid}, 1234);
  ASSERT_EQ(image.type(), CV_8UC3);
  EXPECT_EQ(cv::countNonZero(frame.reshape(1)), 0);            // the input stays untouched
  EXPECT_TRUE(near(image.at<cv::Vec3b>(100, 160), kOutline));  // right edge of well A
  EXPECT_TRUE(near(image.at<cv::Vec3b>(100, 300), kOutline));  // well B still gets its outline
  EXPECT_TRUE(near(image.at<cv::Vec3b>(90, 95), kBody));       // top side of the body box
  EXPECT_TRUE(near(image.at<cv::Vec3b>(100, 90), kBody));      // the axis between centre and tail
  EXPECT_TRUE(near(image.at<cv::Vec3b>(100, 110), kHead));     // head at x 110.5 drawn round to 110
  // Well B's record is not valid: nothing inside its outline.
  EXPECT_EQ(cv::countNonZero(image(cv::Rect(230, 85, 40, 30)).reshape(1)), 0);
  // The frame number is white, at the top left.
  cv::Mat text;
  cv::inRange(image(cv::Rect(0, 0, 70, 30)), cv::Scalar(200, 200, 200), cv::Scalar(255, 255, 255), text);
  EXPECT_GT(cv::countNonZero(text), 20);
  cv::Mat expected = frame.clone();
  cv::putText(expected, "1235", {12, 24}, cv::FONT_HERSHEY_SIMPLEX, 0.65, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
  cv::Mat diff;
  cv::absdiff(image(cv::Rect(0, 0, 70, 30)), expected(cv::Rect(0, 0, 70, 30)), diff);
  EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0);
}

TEST(PlateTrackerPreview, PartsDrawnOnlyWhenTheirValuesAreThere) {
  const cv::Mat frame(200, 200, CV_8UC3, cv::Scalar(0, 0, 0));
  const Well w{"A", "A", 1, 1, 100.0, 100.0, 90.0, 190.0, "circle"};
  // No records: the frame number only.
  const cv::Mat bare = render_track_preview(frame, {w}, {}, 0);
  EXPECT_EQ(cv::countNonZero(bare(cv::Rect(0, 40, 200, 160)).reshape(1)), 0);
  // No width: the axis and head dot without a box.
  Value no_box = record(true);
  no_box.set(Value("body_bbox_width"), Value());
  cv::Mat image = render_track_preview(frame, {w}, {no_box}, 0);
  EXPECT_FALSE(near(image.at<cv::Vec3b>(90, 95), kBody));
  EXPECT_TRUE(near(image.at<cv::Vec3b>(100, 90), kBody));
  EXPECT_TRUE(near(image.at<cv::Vec3b>(100, 110), kHead));
  // A missing tail: the box without the axis or head dot.
  Value no_tail = record(true);
  no_tail.set(Value("tail_y"), Value());
  image = render_track_preview(frame, {w}, {no_tail}, 0);
  EXPECT_TRUE(near(image.at<cv::Vec3b>(90, 95), kBody));
  EXPECT_FALSE(near(image.at<cv::Vec3b>(100, 90), kBody));
  EXPECT_FALSE(near(image.at<cv::Vec3b>(100, 110), kHead));
  // A head at x 11.5 goes to column 12, one at 10.5 to column 10.
  Value edge = record(true);
  edge.set(Value("head_x"), Value(11.5));
  image = render_track_preview(frame, {w}, {edge}, 0);
  EXPECT_TRUE(near(image.at<cv::Vec3b>(100, 15), kHead));
  EXPECT_FALSE(near(image.at<cv::Vec3b>(100, 7), kHead));
  edge.set(Value("head_x"), Value(10.5));
  image = render_track_preview(frame, {w}, {edge}, 0);
  EXPECT_TRUE(near(image.at<cv::Vec3b>(100, 7), kHead));
  EXPECT_FALSE(near(image.at<cv::Vec3b>(100, 15), kHead));
  // A value that is not a number fails.
  Value bad = record(true);
  bad.set(Value("head_x"), Value("left"));
  EXPECT_THROW(render_track_preview(frame, {w}, {bad}, 0), std::invalid_argument);
}

}  // namespace
}  // namespace zorvela
