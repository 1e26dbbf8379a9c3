// Labelling inside the box of the set pixels numbers the components exactly
// as labelling the whole mask does, wherever the box lies.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "../src/numeric.h"

namespace zorvela::larva_pose {
namespace {

void expect_same_as_whole_mask(const cv::Mat& mask, const std::string& what) {
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  const detail::Labelled ours = detail::label_components(mask);
  ASSERT_EQ(ours.count, count) << what;
  ASSERT_EQ(ours.labels.size(), labels.size()) << what;
  ASSERT_EQ(ours.labels.type(), CV_32S) << what;
  EXPECT_EQ(cv::countNonZero(ours.labels != labels), 0) << what;
  ASSERT_EQ(ours.box & cv::Rect(0, 0, mask.cols, mask.rows), ours.box) << what;
  EXPECT_EQ(cv::countNonZero(ours.labels(ours.box)), cv::countNonZero(ours.labels)) << what;  // none outside the box
  for (int l = 0; l < count; ++l) EXPECT_EQ(ours.areas[static_cast<std::size_t>(l)], stats.at<int>(l, cv::CC_STAT_AREA)) << what << " label " << l;
}

TEST(LarvaPoseLabelling, SetBoxIsOpenCVsBoundingRect) {
  // Widths around the eight- and 32-byte steps, pixels at the ends of words
  // and rows, single pixels, none, and random sparse masks.
  cv::RNG rng(11);
  std::vector<cv::Mat> masks;
  for (int cols : {1, 7, 8, 9, 16, 23, 31, 32, 33, 40, 64, 71, 192}) {
    masks.push_back(cv::Mat::zeros(5, cols, CV_8U));
    for (int x : {0, cols / 2, cols - 1}) {
      cv::Mat m = cv::Mat::zeros(5, cols, CV_8U);
      m.at<std::uint8_t>(x % 5, x) = 1;
      masks.push_back(m);
    }
    for (int k = 0; k < 20; ++k) {
      cv::Mat m(7, cols, CV_8U);
      rng.fill(m, cv::RNG::UNIFORM, 0, 256);
      masks.push_back(m > 250);
    }
  }
  // One or two pixels at every byte of the words of a row.
  for (int x = 0; x < 72; ++x) {
    cv::Mat m = cv::Mat::zeros(3, 72, CV_8U);
    m.at<std::uint8_t>(1, x) = 1;
    masks.push_back(m.clone());
    m.at<std::uint8_t>(2, (x * 37 + 5) % 72) = 200;
    masks.push_back(m);
  }
  cv::Mat big = cv::Mat::zeros(192, 192, CV_8U);
  masks.push_back(big(cv::Rect(3, 5, 50, 60)));  // a view with a stride
  cv::rectangle(big, cv::Rect(40, 70, 20, 9), cv::Scalar(255), cv::FILLED);
  masks.push_back(big.clone());
  masks.push_back(big(cv::Rect(45, 50, 100, 100)));
  for (std::size_t i = 0; i < masks.size(); ++i) EXPECT_EQ(detail::set_box(masks[i]), cv::boundingRect(masks[i])) << i;
}

TEST(LarvaPoseLabelling, SameLabelsAsTheWholeMask) {
  // Drawn cases: empty, full, one pixel at each parity of row and column,
  // components whose first rows share a block row, touching the borders.
  std::vector<std::pair<std::string, cv::Mat>> cases;
  cases.emplace_back("empty", cv::Mat::zeros(40, 30, CV_8U));
  cases.emplace_back("full", cv::Mat(40, 30, CV_8U, cv::Scalar(255)));
  for (int y : {0, 1, 6, 7, 39})
    for (int x : {0, 1, 10, 11, 29}) {
      cv::Mat m = cv::Mat::zeros(40, 30, CV_8U);
      m.at<std::uint8_t>(y, x) = 1;
      cases.emplace_back("pixel " + std::to_string(y) + "," + std::to_string(x), m);
    }
  // B starts one row above A but to its right: the block scan meets A first
  // only when both rows fall in one block row.
  for (int top : {5, 6}) {
    cv::Mat m = cv::Mat::zeros(40, 30, CV_8U);
    m(cv::Rect(20, top, 3, 3)).setTo(1);
    m(cv::Rect(4, top + 1, 3, 3)).setTo(1);
    cases.emplace_back("rows " + std::to_string(top), m);
  }
  cv::RNG rng(107);
  for (int k = 0; k < 300; ++k) {
    const int rows = rng.uniform(3, 64), cols = rng.uniform(3, 64);
    cv::Mat m = cv::Mat::zeros(rows, cols, CV_8U);
    const int blobs = rng.uniform(1, 6);
    for (int b = 0; b < blobs; ++b) {
      const cv::Point c(rng.uniform(0, cols), rng.uniform(0, rows));
      if (rng.uniform(0, 2)) cv::circle(m, c, rng.uniform(0, 5), cv::Scalar(255), cv::FILLED);
      else cv::line(m, c, {c.x + rng.uniform(-9, 10), c.y + rng.uniform(-9, 10)}, cv::Scalar(1), 1);
    }
    if (k % 3 == 0) {  // speckle
      cv::Mat noise(rows, cols, CV_8U);
      rng.fill(noise, cv::RNG::UNIFORM, 0, 100);
      m.setTo(1, noise < 4);
    }
    cases.emplace_back("random " + std::to_string(k), m);
  }
  for (const auto& [what, mask] : cases) expect_same_as_whole_mask(mask, what);
}

}  // namespace
}  // namespace zorvela::larva_pose
