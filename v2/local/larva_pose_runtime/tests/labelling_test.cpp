// Labelling inside the box of the set pixels numbers the components exactly
// as labelling the whole mask does, wherever the box lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <opencv2/imgproc.hpp>

#include "../src/mask_ops.h"
#include "common/stats.h"

namespace zorvela::larva_pose {
namespace {

void expect_same_as_whole_mask(const cv::Mat& mask, const std::string& what) {
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  const detail::Labelled ours = detail::label_components(mask);
  ASSERT_EQ(ours.count, count) << what;
  ASSERT_EQ(ours.size, labels.size()) << what;
  ASSERT_EQ(ours.box & cv::Rect(0, 0, mask.cols, mask.rows), ours.box) << what;
  ASSERT_EQ(ours.labels.size(), ours.box.size()) << what;
  if (!ours.box.empty()) {
    ASSERT_EQ(ours.labels.type(), CV_32S) << what;
  }
  const cv::Mat whole = ours.whole();
  ASSERT_EQ(whole.type(), CV_32S) << what;
  EXPECT_EQ(cv::countNonZero(whole != labels), 0) << what;  // so none outside the box
  for (int y = 0; y < mask.rows; y += 3)
    for (int x = 0; x < mask.cols; x += 2)
      EXPECT_EQ(ours.at(y, x), labels.at<int>(y, x)) << what << " at " << y << "," << x;
  for (int l = 0; l < count; ++l)
    EXPECT_EQ(ours.areas[static_cast<std::size_t>(l)], stats.at<int>(l, cv::CC_STAT_AREA)) << what << " label " << l;
  ASSERT_EQ(ours.boxes.size(), static_cast<std::size_t>(count)) << what;
  EXPECT_EQ(ours.boxes[0], ours.box) << what;
  for (int l = 1; l < count; ++l) {
    const cv::Rect theirs(stats.at<int>(l, cv::CC_STAT_LEFT), stats.at<int>(l, cv::CC_STAT_TOP),
                          stats.at<int>(l, cv::CC_STAT_WIDTH), stats.at<int>(l, cv::CC_STAT_HEIGHT));
    EXPECT_EQ(ours.boxes[static_cast<std::size_t>(l)], theirs) << what << " label " << l;
  }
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
    // Taller and sparser: the leftmost and rightmost pixels on rows of their
    // own, after and before each other, with clear rows between.
    for (int k = 0; k < 20; ++k) {
      cv::Mat m = cv::Mat::zeros(40, cols, CV_8U);
      for (int p = 0; p < 1 + k % 4; ++p) m.at<std::uint8_t>(rng.uniform(0, 40), rng.uniform(0, cols)) = 1 + p;
      masks.push_back(m);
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

TEST(LarvaPoseLabelling, SameLabelsOnNoiseDiagonalsAndViews) {
  // Speckle of every density up to half the pixels on crops of a well's
  // size, where runs join, split and meet again many rows later; diagonal
  // steps and a checkerboard (joined only through corners); combs whose teeth
  // join at the bottom, so the component found first on the scan is not the
  // first run; single rows and columns; and views with odd offsets and strides.
  std::vector<std::pair<std::string, cv::Mat>> cases;
  cv::RNG rng(29);
  for (int density : {1, 3, 10, 25, 40, 50}) {
    for (int k = 0; k < 6; ++k) {
      const int rows = rng.uniform(1, 193), cols = rng.uniform(1, 193);
      cv::Mat noise(rows, cols, CV_8U);
      rng.fill(noise, cv::RNG::UNIFORM, 0, 100);
      cases.emplace_back("noise " + std::to_string(density) + " " + std::to_string(k), noise < density);
    }
  }
  cv::Mat checker(33, 47, CV_8U);
  for (int y = 0; y < checker.rows; ++y)
    for (int x = 0; x < checker.cols; ++x) checker.at<std::uint8_t>(y, x) = (x + y) % 2 ? 255 : 0;
  cases.emplace_back("checkerboard", checker);
  cv::Mat stairs = cv::Mat::zeros(40, 40, CV_8U);
  for (int i = 0; i < 30; ++i) stairs.at<std::uint8_t>(5 + i, 34 - i) = 1;
  for (int i = 0; i < 12; ++i) stairs.at<std::uint8_t>(3 + i, 3 + i) = 1;
  cases.emplace_back("diagonals", stairs);
  for (int offset : {0, 1}) {
    cv::Mat comb = cv::Mat::zeros(30, 41, CV_8U);
    for (int x = 2 + offset; x < 38; x += 4) comb(cv::Rect(x, 3 + x % 3, 1, 20)).setTo(1);
    comb(cv::Rect(2 + offset, 24, 33, 1)).setTo(1);
    comb(cv::Rect(37, 1, 3, 2)).setTo(1);  // a later block row's neighbour to the right
    cases.emplace_back("comb " + std::to_string(offset), comb);
  }
  cv::Mat row(1, 70, CV_8U), column(70, 1, CV_8U);
  rng.fill(row, cv::RNG::UNIFORM, 0, 3);
  rng.fill(column, cv::RNG::UNIFORM, 0, 3);
  cases.emplace_back("one row", row);
  cases.emplace_back("one column", column);
  cv::Mat plane(192, 192, CV_8U);
  rng.fill(plane, cv::RNG::UNIFORM, 0, 100);
  plane = plane < 20;
  for (const cv::Rect view : {cv::Rect(1, 1, 101, 77), cv::Rect(3, 8, 150, 183), cv::Rect(17, 0, 9, 192)})
    cases.emplace_back("view " + std::to_string(view.x) + "," + std::to_string(view.y), plane(view));
  for (const auto& [what, mask] : cases) expect_same_as_whole_mask(mask, what);
}

TEST(LarvaPosePercentile, BitForBitAsTheCommonRoutine) {
  // Each case also through the float32 entry, on the values rounded to float32.
  // Sizes about the bucketed path's thresholds and not a multiple of eight; float32 crop values in
  // [0, 1] with many clamped to an end, values on bucket edges, heavy ties,
  // all equal, zeros of both signs, and values that send it back to the
  // common routine (NaN, above 1, below 0).
  std::mt19937_64 rng(19);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::pair<std::string, std::vector<double>>> cases;
  // 65535 and 70000: the largest count of 16 bits, and more values than it holds (all in one bucket in "equal").
  for (std::size_t n : {2047u, 2048u, 2053u, 5000u, 19000u, 65535u, 70000u}) {
    std::vector<double> crop(n), edges(n), ties(n), equal(n, 0.375), zeros(n), dark(n), levels(n), near(n);
    for (std::size_t k = 0; k < n; ++k) {
      crop[k] = static_cast<double>(std::clamp(static_cast<float>(unit(rng) * 1.5 - 0.3), 0.0f, 1.0f));
      edges[k] = std::floor(unit(rng) * 4097.0) / 4096.0;
      ties[k] = std::floor(unit(rng) * 5.0) / 4.0;
      zeros[k] = k % 3 == 0 ? 0.0 : (k % 3 == 1 ? -0.0 : unit(rng));
      dark[k] = static_cast<double>(static_cast<float>(0.2 + 0.01 * unit(rng)));
      // 8-bit intensities: thousands of equal values in every bucket that holds any.
      levels[k] = static_cast<double>(static_cast<float>(std::floor(unit(rng) * 256.0)) / 255.0f);
      // Two values a bucket holds thousands of each, most of them the lower one.
      near[k] = k % 5 == 0 ? static_cast<double>(0.5f + 1e-5f) : 0.5;
    }
    const std::string at = " " + std::to_string(n);
    cases.emplace_back("crop" + at, crop);
    cases.emplace_back("edges" + at, edges);
    cases.emplace_back("ties" + at, ties);
    cases.emplace_back("equal" + at, equal);
    cases.emplace_back("8-bit levels" + at, levels);
    cases.emplace_back("two values in one bucket" + at, near);
    cases.emplace_back("zeros" + at, zeros);
    cases.emplace_back("one narrow bucket" + at, dark);
    for (const double odd : {std::numeric_limits<double>::quiet_NaN(), 1.0000001, -0.25}) {
      std::vector<double> v = crop;
      v[n / 3] = odd;
      cases.emplace_back("with " + std::to_string(odd) + at, v);
      v = crop;
      v[n - 1] = odd;  // in the last values, after any taken eight at a time
      cases.emplace_back("last " + std::to_string(odd) + at, v);
    }
  }
  for (const auto& [what, values] : cases)
    for (double q : {0.0, 0.5, 25.0, 50.0, 68.0, 88.0, 92.0, 99.99, 100.0}) {
      std::vector<double> ours = values;
      const double got = detail::percentile_linear_of_unit(ours, q);
      const double expected = stats::percentile_linear(values, q);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << what << " q " << q;
      // The float32 entry on the same values rounded to float32.
      const std::vector<float> singles(values.begin(), values.end());
      const std::vector<double> widened(singles.begin(), singles.end());
      const double got32 = detail::percentile_linear_of_unit(singles.data(), singles.size(), q);
      const double expected32 = stats::percentile_linear(widened, q);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got32), std::bit_cast<std::uint64_t>(expected32))
          << what << " float32 q " << q;
    }
}

TEST(LarvaPoseClosing, SameAsOpenCVsClosingAndDilation) {
  // Speckle of several densities, values other than 0 and 1, blobs and
  // gaps on every border, one pixel, none, all set, a single row and
  // column, and views with offsets and strides.
  std::vector<std::pair<std::string, cv::Mat>> cases;
  cases.emplace_back("empty", cv::Mat::zeros(12, 17, CV_8U));
  cases.emplace_back("all set", cv::Mat(12, 17, CV_8U, cv::Scalar(1)));
  cv::Mat pixel = cv::Mat::zeros(12, 17, CV_8U);
  pixel.at<std::uint8_t>(5, 9) = 1;
  cases.emplace_back("one pixel", pixel);
  cv::Mat border = cv::Mat::zeros(20, 20, CV_8U);
  border(cv::Rect(0, 0, 20, 2)).setTo(1);
  border(cv::Rect(0, 3, 1, 10)).setTo(255);
  border(cv::Rect(18, 5, 2, 14)).setTo(7);
  border(cv::Rect(4, 19, 9, 1)).setTo(1);
  border.at<std::uint8_t>(19, 14) = 1;
  cases.emplace_back("borders", border);
  cv::RNG rng(71);
  for (int density : {2, 10, 30, 60}) {
    for (int k = 0; k < 8; ++k) {
      const int rows = rng.uniform(1, 100), cols = rng.uniform(1, 100);
      cv::Mat noise(rows, cols, CV_8U), values(rows, cols, CV_8U);
      rng.fill(noise, cv::RNG::UNIFORM, 0, 100);
      rng.fill(values, cv::RNG::UNIFORM, 0, 256);
      cv::Mat m = cv::Mat::zeros(rows, cols, CV_8U);
      values.copyTo(m, noise < density);
      if (k % 2) m = m > 0;
      cases.emplace_back("speckle " + std::to_string(density) + " " + std::to_string(k), m);
    }
  }
  cv::Mat big = cv::Mat::zeros(100, 100, CV_8U);
  cv::ellipse(big, {50, 50}, {40, 9}, 35, 0, 360, cv::Scalar(1), cv::FILLED);
  cv::line(big, {10, 90}, {90, 88}, cv::Scalar(1), 1);
  big.at<std::uint8_t>(50, 50) = 0;
  for (const cv::Rect view : {cv::Rect(1, 1, 97, 60), cv::Rect(30, 30, 40, 40), cv::Rect(0, 87, 100, 3)})
    cases.emplace_back("view " + std::to_string(view.x) + "," + std::to_string(view.y), big(view));
  for (const auto& [what, mask] : cases) {
    cv::Mat theirs;
    cv::morphologyEx(mask, theirs, cv::MORPH_CLOSE, cv::Mat::ones(3, 3, CV_8U));
    const cv::Mat ours = detail::close3x3(mask);
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    ASSERT_EQ(ours.type(), theirs.type()) << what;
    EXPECT_EQ(cv::countNonZero(ours != theirs), 0) << what;
    cv::Mat dilated_theirs, dilated_ours;
    // A view is dilated on its own, as a copy of it would be.
    cv::dilate(mask.clone(), dilated_theirs, cv::Mat::ones(3, 3, CV_8U));
    detail::dilate3x3(mask, dilated_ours);
    ASSERT_EQ(dilated_ours.size(), dilated_theirs.size()) << what;
    EXPECT_EQ(cv::countNonZero(dilated_ours != dilated_theirs), 0) << what << " dilated";
  }
}

}  // namespace
}  // namespace zorvela::larva_pose
