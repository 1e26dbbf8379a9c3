// One well's probability map decoded into a body, outline and landmarks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "larva_plate_runtime/decode.h"

namespace zorvela::larva_plate {
namespace {

ProbabilityPlanes planes(int rows, int cols) {
  ProbabilityPlanes p;
  for (int c = 0; c < 4; ++c) p.emplace_back(rows, cols, CV_32F, cv::Scalar(0.01));
  return p;
}

std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(LarvaPlateDecode, BodyCountsAndForms) {
  const std::array<double, 4> box{0, 0, 20, 20};
  auto with_pixels = [&](const std::vector<cv::Point>& pixels) {
    ProbabilityPlanes p = planes(20, 20);
    for (const auto& q : pixels) p[0].at<float>(q) = 0.5f;  // exactly the threshold
    return decode_well(p, box);
  };
  EXPECT_EQ(with_pixels({{1, 1}, {2, 1}, {3, 1}}), (json::Value{{"found", false}, {"reason", "no_body"}}));
  const json::Value four = with_pixels({{1, 1}, {2, 1}, {3, 1}, {4, 1}});
  EXPECT_EQ(keys(four), (std::vector<std::string>{"found", "head", "center", "tail", "contour", "body_area_px",
                                                  "body_confidence", "raw_component_count", "head_off_body",
                                                  "head_body_distance_px", "tail_body_distance_px", "head_raw",
                                                  "head_raw_body_distance_px", "head_gate_shift_px", "head_source"}));
  EXPECT_EQ(four["body_area_px"], 4);
  EXPECT_EQ(four["raw_component_count"], 1);
  EXPECT_TRUE(four["body_confidence"].is_number_float());
  EXPECT_FALSE(four["contour"].empty());
  EXPECT_EQ(with_pixels({{1, 1}, {5, 1}, {9, 1}, {13, 1}}),
            (json::Value{{"found", false}, {"reason", "small_component"}}));
  EXPECT_TRUE(with_pixels({{1, 1}, {2, 2}, {3, 3}, {4, 4}})["found"].get<bool>());
  // Empty and inverted boxes.
  ProbabilityPlanes full = planes(20, 20);
  full[0].setTo(0.9f);
  EXPECT_EQ(decode_well(full, {10, 10, 10, 20})["reason"], "no_body");
  EXPECT_EQ(decode_well(full, {10, 10, 5, 20})["reason"], "no_body");
  // Two equal components: the lower label; both counted.
  const json::Value two = with_pixels({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {10, 10}, {11, 10}, {12, 10}, {13, 10}});
  EXPECT_EQ(two["raw_component_count"], 2);
  EXPECT_LT(two["contour"][0][1].get<int>(), 5);
}

// A horizontal body from column 20 to 29 on rows 10 to 12 of a 40 x 40 well.
ProbabilityPlanes bar_well() {
  ProbabilityPlanes p = planes(40, 40);
  p[0](cv::Rect(20, 10, 10, 3)).setTo(0.9f);
  p[2].at<float>(11, 25) = 0.8f;
  p[3].at<float>(11, 29) = 0.8f;
  return p;
}

TEST(LarvaPlateDecode, HeadGate) {
  struct Row {
    cv::Point peak;
    double raw_distance;
    bool gated, off_body;
  };
  const std::vector<Row> rows{
      {{15, 11}, 5.0, false, true},             // 5 columns left: not gated, off the body
      {{15, 9}, std::sqrt(26.0), true, false},  // 5 columns and 1 row: gated
      {{18, 8}, std::sqrt(8.0), false, false},  // 2 columns and 2 rows: near
      {{17, 11}, 3.0, false, true},             // 3 columns: off the body
      {{22, 11}, 0.0, false, false},            // on the body
  };
  for (const auto& row : rows) {
    ProbabilityPlanes p = bar_well();
    p[1].at<float>(row.peak) = 0.9f;
    p[1].at<float>(11, 27) = 0.5f;  // the best head value on the body
    const ProbabilityPlanes before{p[0].clone(), p[1].clone(), p[2].clone(), p[3].clone()};
    EXPECT_EQ(decode_well(p, {100, 200, 140, 240})["reason"], "no_body");  // a box past the map is empty
    const json::Value d = decode_well(p, {0, 0, 40, 40});
    EXPECT_NEAR(d["head_raw_body_distance_px"].get<double>(), row.raw_distance, 1e-12) << row.peak;
    EXPECT_EQ(d["head_raw"], json::Value::array({row.peak.x, row.peak.y}));
    EXPECT_EQ(d["head_off_body"].get<bool>(), row.off_body) << row.peak;
    if (row.gated) {
      EXPECT_EQ(d["head"], json::Value::array({27, 11}));
      EXPECT_EQ(d["head_source"], "body_gated_heatmap_unvalidated");
      EXPECT_EQ(d["head_body_distance_px"].get<double>(), 0.0);
      EXPECT_NEAR(d["head_gate_shift_px"].get<double>(), std::hypot(12.0, 2.0), 1e-12);
    } else {
      EXPECT_EQ(d["head"], d["head_raw"]);
      EXPECT_EQ(d["head_source"], "raw_neural");
      EXPECT_EQ(d["head_gate_shift_px"].get<double>(), 0.0);
      EXPECT_NEAR(d["head_body_distance_px"].get<double>(), row.raw_distance, 1e-12);
    }
    for (int c = 0; c < 4; ++c) EXPECT_EQ(cv::countNonZero(p[c] != before[c]), 0);  // the map is unchanged
  }
  // The tail is never gated and the box origin is added.
  ProbabilityPlanes p = bar_well();
  p[3].setTo(0.01f);
  p[3].at<float>(30, 5) = 0.9f;
  const json::Value d = decode_well(p, {2, 3, 40, 40});
  EXPECT_EQ(d["tail"], json::Value::array({5, 30}));
  EXPECT_NEAR(d["tail_body_distance_px"].get<double>(), std::hypot(15.0, 18.0), 1e-12);
  EXPECT_EQ(d["center"], json::Value::array({25, 11}));
}

// The centre is the first largest value of its channel in row-major order:
// ties, a largest value in a row's last column (past the rows' groups of
// four), values all equal, zeros of both signs, and NaN, which the scan
// never takes but which holds the first place when it comes first.
TEST(LarvaPlateDecode, LandmarksAreTheFirstLargestValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    std::vector<std::pair<cv::Point, float>> values;
    float fill;
    cv::Point center;
  };
  const std::vector<Row> rows{
      {{{{30, 4}, 0.7f}, {{6, 9}, 0.7f}}, 0.01f, {30, 4}},
      {{{{6, 9}, 0.7f}, {{30, 9}, 0.7f}}, 0.01f, {6, 9}},
      {{{{36, 20}, 0.8f}, {{3, 20}, 0.7f}}, 0.01f, {36, 20}},
      {{{{36, 29}, 0.8f}}, 0.01f, {36, 29}},
      {{}, 0.25f, {0, 0}},
      {{{{5, 5}, -0.0f}, {{4, 5}, 0.0f}}, -0.0f, {0, 0}},
      {{{{0, 0}, nan}, {{12, 12}, 0.9f}}, 0.01f, {0, 0}},
      {{{{11, 12}, nan}, {{12, 12}, 0.9f}}, 0.01f, {12, 12}},
      {{{{35, 2}, nan}, {{1, 3}, nan}, {{20, 25}, 0.6f}}, 0.01f, {20, 25}},
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    ProbabilityPlanes p = planes(30, 37);
    p[0](cv::Rect(10, 10, 12, 4)).setTo(0.9f);
    p[2].setTo(rows[k].fill);
    for (const auto& [at, value] : rows[k].values) p[2].at<float>(at) = value;
    const json::Value d = decode_well(p, {0, 0, 37, 30});
    EXPECT_EQ(d["center"], json::Value::array({rows[k].center.x, rows[k].center.y})) << k;
  }
}

TEST(LarvaPlateDecode, ThreadsGiveTheRecordsOfOneThread) {
  std::vector<ProbabilityPlanes> wells;
  cv::RNG rng(3);
  for (int i = 0; i < 96; ++i) {
    ProbabilityPlanes p = planes(48, 48);
    cv::ellipse(p[0], {rng.uniform(12, 36), rng.uniform(12, 36)}, {rng.uniform(4, 10), rng.uniform(2, 4)},
                rng.uniform(0.0, 180.0), 0, 360, cv::Scalar(0.9), cv::FILLED);
    for (int c = 1; c < 4; ++c)
      cv::circle(p[c], {rng.uniform(0, 48), rng.uniform(0, 48)}, 2, cv::Scalar(0.7), cv::FILLED);
    wells.push_back(std::move(p));
  }
  std::vector<json::Value> serial, parallel(wells.size());
  for (const auto& w : wells) serial.push_back(decode_well(w, {0, 0, 48, 48}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < wells.size(); i += 4) parallel[i] = decode_well(wells[i], {0, 0, 48, 48});
    });
  for (auto& th : threads) th.join();
  for (std::size_t i = 0; i < wells.size(); ++i) EXPECT_EQ(serial[i], parallel[i]) << i;
}

}  // namespace
}  // namespace zorvela::larva_plate
