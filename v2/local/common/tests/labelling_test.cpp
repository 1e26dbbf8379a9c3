// The labelling's stand-in for OpenCV's labelling with stats gives OpenCV's
// count, labels and component rows on masks of every kind the lanes label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/labelling.h"

namespace zorvela::labelling {
namespace {

struct Case {
  std::string name;
  cv::Mat mask;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  cv::RNG rng(23);
  for (const cv::Size size :
       {cv::Size(1, 1), cv::Size(7, 5), cv::Size(33, 17), cv::Size(150, 141), cv::Size(192, 192)}) {
    const std::string at = std::to_string(size.width) + "x" + std::to_string(size.height);
    out.push_back({"clear " + at, cv::Mat::zeros(size, CV_8U)});
    out.push_back({"all set " + at, cv::Mat::ones(size, CV_8U)});
    for (const int above : {200, 240, 252}) {
      cv::Mat noise(size, CV_8U);
      rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
      // 0/1 as the lanes' masks, and 0/255 as a comparison's.
      cv::Mat ones = noise > above;
      out.push_back({"noise>" + std::to_string(above) + " 0/255 " + at, ones.clone()});
      ones &= cv::Scalar(1);
      out.push_back({"noise>" + std::to_string(above) + " 0/1 " + at, ones});
    }
  }
  // Bodies the size of larvae in a well, one touching another only at a
  // corner, one whose first pixel comes later in the rows than its first
  // 2 x 2 block (so the numbering's order shows), and one at the far edges.
  cv::Mat well = cv::Mat::zeros(141, 150, CV_8U);
  cv::ellipse(well, {60, 70}, {22, 5}, 30, 0, 360, cv::Scalar(1), -1);
  cv::circle(well, {120, 20}, 3, cv::Scalar(1), -1);
  well.at<std::uint8_t>(1, 40) = 1;
  well.at<std::uint8_t>(0, 41) = 1;
  well.at<std::uint8_t>(1, 30) = 1;
  well.at<std::uint8_t>(0, 35) = 1;
  well.at<std::uint8_t>(2, 31) = 1;
  well.at<std::uint8_t>(140, 149) = 1;
  well.at<std::uint8_t>(140, 0) = 1;
  out.push_back({"well", well});
  cv::Mat checker(16, 16, CV_8U);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) checker.at<std::uint8_t>(y, x) = (x / 2 + y) % 2;
  out.push_back({"stripes", checker});
  // A view into a larger mask (rows not contiguous).
  cv::Mat big = cv::Mat::zeros(64, 80, CV_8U);
  cv::line(big, {5, 5}, {70, 50}, cv::Scalar(1), 2);
  cv::circle(big, {30, 40}, 6, cv::Scalar(1), -1);
  out.push_back({"view", big(cv::Rect(3, 4, 61, 51))});
  return out;
}

TEST(Labelling, ComponentsWithStatsAreOpenCVs) {
  for (const Case& c : cases()) {
    cv::Mat want_labels, want_stats, centroids;
    const int want = cv::connectedComponentsWithStats(c.mask, want_labels, want_stats, centroids, 8, CV_32S);
    cv::Mat labels, stats;
    const int count = components_with_stats(c.mask, labels, stats);
    ASSERT_EQ(count, want) << c.name;
    ASSERT_EQ(labels.type(), CV_32S) << c.name;
    ASSERT_EQ(labels.size(), c.mask.size()) << c.name;
    EXPECT_EQ(cv::countNonZero(labels != want_labels), 0) << c.name;
    ASSERT_EQ(stats.rows, want) << c.name;
    ASSERT_EQ(stats.cols, cv::CC_STAT_MAX) << c.name;
    EXPECT_EQ(stats.at<int>(0, cv::CC_STAT_AREA), want_stats.at<int>(0, cv::CC_STAT_AREA)) << c.name;
    for (int l = 1; l < count; ++l)
      for (int k = 0; k < cv::CC_STAT_MAX; ++k)
        EXPECT_EQ(stats.at<int>(l, k), want_stats.at<int>(l, k)) << c.name << " label " << l << " stat " << k;
    // Into labels the caller keeps clear (a view of a larger buffer, marked
    // around it): the same labels and stats, nothing written outside.
    cv::Mat whole(c.mask.rows + 2, c.mask.cols + 2, CV_32S, cv::Scalar(-1));
    cv::Mat kept = whole(cv::Rect(1, 1, c.mask.cols, c.mask.rows));
    kept.setTo(0);
    cv::Mat kept_stats;
    ASSERT_EQ(components_with_stats(c.mask, kept, kept_stats, true), want) << c.name << ", kept clear";
    EXPECT_EQ(kept.data, whole.ptr(1, 1)) << c.name;
    EXPECT_EQ(cv::countNonZero(kept != want_labels), 0) << c.name << ", kept clear";
    EXPECT_EQ(cv::norm(kept_stats, stats, cv::NORM_INF), 0.0) << c.name << ", kept clear";
    EXPECT_EQ(cv::countNonZero(whole == -1), 2 * (c.mask.rows + c.mask.cols) + 4) << c.name << ", kept clear";
  }
}

TEST(Labelling, LabelsAreFreshEachCall) {
  // A caller's buffers from an earlier, larger mask hold nothing afterwards.
  cv::Mat labels, stats;
  ASSERT_EQ(components_with_stats(cv::Mat::ones(9, 9, CV_8U), labels, stats), 2);
  cv::Mat small = cv::Mat::zeros(4, 6, CV_8U);
  small.at<std::uint8_t>(3, 5) = 1;
  ASSERT_EQ(components_with_stats(small, labels, stats), 2);
  EXPECT_EQ(labels.size(), small.size());
  EXPECT_EQ(cv::countNonZero(labels), 1);
  EXPECT_EQ(labels.at<int>(3, 5), 1);
  EXPECT_EQ(stats.rows, 2);
  EXPECT_EQ(stats.at<int>(1, cv::CC_STAT_AREA), 1);
  EXPECT_EQ(stats.at<int>(0, cv::CC_STAT_AREA), 23);
  // Of the same size, the buffer is reused: the earlier labels are cleared.
  const uchar* const buffer = labels.data;
  cv::Mat corner = cv::Mat::zeros(4, 6, CV_8U);
  corner.at<std::uint8_t>(0, 0) = 1;
  ASSERT_EQ(components_with_stats(cv::Mat::ones(4, 6, CV_8U), labels, stats), 2);
  ASSERT_EQ(components_with_stats(corner, labels, stats), 2);
  EXPECT_EQ(labels.data, buffer);
  EXPECT_EQ(cv::countNonZero(labels), 1);
  EXPECT_EQ(labels.at<int>(0, 0), 1);
}

}  // namespace
}  // namespace zorvela::labelling
