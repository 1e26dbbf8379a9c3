// The rim-guarded decoding on maps drawn here.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "larva_plate_runtime/guards.h"

namespace zorvela::larva_plate {
namespace {

ProbabilityPlanes empty_map(int size) {
  ProbabilityPlanes p;
  for (int c = 0; c < 4; ++c) p.emplace_back(size, size, CV_32F, cv::Scalar(0.01));
  return p;
}

TEST(LarvaPlateRimGuard, Radius) {
  const std::vector<std::pair<int, double>> rows{{4, 0.910}, {5, 0.890}, {10, 0.790}, {11, 0.770}, {19, 0.610}, {20, 0.590}};
  for (const auto& [column, radius] : rows) EXPECT_NEAR(rim_radius(49, column, 100, 100), radius, 5e-4) << column;
  EXPECT_EQ(rim_radius(49, 49, 99, 99), 0.0);
}

TEST(LarvaPlateRimGuard, NotFoundAndShortBodies) {
  const cv::Mat grey(100, 100, CV_8U, cv::Scalar(200));
  ProbabilityPlanes map = empty_map(100);
  EXPECT_EQ(ring_guarded_decode(map, {0, 0, 100, 100}, grey, grey), (json::Value{{"found", false}, {"reason", "no_body"}}));
  map[0](cv::Rect(40, 48, 20, 4)).setTo(0.9f);
  const json::Value r = ring_guarded_decode(map, {0, 0, 100, 100}, grey, grey);
  EXPECT_EQ(r["ring_guard"], "not_triggered");
  EXPECT_FALSE(r.contains("contrast_score_delta"));
}

TEST(LarvaPlateRimGuard, ContrastComponentWorkedExample) {
  // Label 1: 120 pixels, median difference 8; label 2: 40 pixels, median difference 31.
  ProbabilityPlanes map = empty_map(100);
  cv::Mat background(100, 100, CV_8U, cv::Scalar(200)), current = background.clone();
  map[0](cv::Rect(20, 20, 12, 10)).setTo(0.9f);
  current(cv::Rect(20, 20, 12, 10)).setTo(192);
  map[0](cv::Rect(60, 60, 10, 4)).setTo(0.9f);
  current(cv::Rect(60, 60, 10, 4)).setTo(169);
  const ProbabilityPlanes before{map[0].clone(), map[1].clone(), map[2].clone(), map[3].clone()};
  const json::Value r = ring_guarded_decode(map, {0, 0, 100, 100}, current, background);
  EXPECT_EQ(r["ring_guard"], "contrast_component");
  EXPECT_DOUBLE_EQ(r["contrast_score_delta"].get<double>(), 23.0);
  EXPECT_EQ(r["body_area_px"], 40);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(cv::countNonZero(map[c] != before[c]), 0);
  // A lead of 19 over the largest component does not act.
  current(cv::Rect(60, 60, 10, 4)).setTo(173);
  EXPECT_EQ(ring_guarded_decode(map, {0, 0, 100, 100}, current, background)["ring_guard"], "not_triggered");
}

TEST(LarvaPlateRimGuard, BodyMergedWithTheRimIsCutBack) {
  // A dark larva in the middle joined by a pale bridge to a pale ring at the rim.
  const int size = 100;
  ProbabilityPlanes map = empty_map(size);
  cv::Mat background(size, size, CV_8U, cv::Scalar(200)), current = background.clone();
  cv::rectangle(map[0], {35, 48}, {64, 52}, cv::Scalar(0.9), cv::FILLED);
  cv::rectangle(current, {35, 48}, {64, 52}, cv::Scalar(140), cv::FILLED);
  cv::rectangle(map[0], {64, 49}, {96, 51}, cv::Scalar(0.9), cv::FILLED);
  cv::circle(map[0], {50, 50}, 47, cv::Scalar(0.9), 3);
  cv::circle(map[1], {37, 50}, 2, cv::Scalar(0.9), cv::FILLED);
  const json::Value r = ring_guarded_decode(map, {0, 0, size, size}, current, background);
  ASSERT_EQ(r["ring_guard"], "rim_cut");
  EXPECT_GT(r["ring_original_area_px"].get<int>(), r["body_area_px"].get<int>());
  EXPECT_GT(r["ring_original_span_px"].get<double>(), 90.0);
  for (const auto& p : r["contour"]) EXPECT_LT(rim_radius(p[1].get<int>(), p[0].get<int>(), size, size), 0.9);
  EXPECT_LE(std::abs(r["head"][0].get<int>() - 37), 4);
  // The same well placed at an offset on a larger map gives the same record shifted.
  ProbabilityPlanes big;
  for (const auto& m : map) {
    cv::Mat b(140, 160, CV_32F, cv::Scalar(0.01));
    m.copyTo(b(cv::Rect(30, 20, size, size)));
    big.push_back(b);
  }
  cv::Mat bg(140, 160, CV_8U, cv::Scalar(200)), cur = bg.clone();
  current.copyTo(cur(cv::Rect(30, 20, size, size)));
  const json::Value shifted = ring_guarded_decode(big, {30, 20, 130, 120}, cur, bg);
  EXPECT_EQ(shifted["head"][0].get<int>(), r["head"][0].get<int>() + 30);
  EXPECT_EQ(shifted["body_area_px"], r["body_area_px"]);
}

}  // namespace
}  // namespace zorvela::larva_plate
