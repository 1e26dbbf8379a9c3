// The logistic of the logit maps and the guarded fallback merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>
#include <limits>

#include "larva_plate_runtime/inference.h"

namespace zorvela::larva_plate {
namespace {

TEST(LarvaPlateInference, SigmoidLimits) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float in[] = {nan, -inf, inf, -30.0f, -100.0f, 30.0f, 16.7f, 0.0f, 1.0f};
  const int sizes[] = {1, 3, 3};
  const cv::Mat logits(3, sizes, CV_32F, const_cast<float*>(in));
  const cv::Mat p = sigmoid_logits(logits);
  ASSERT_EQ(p.dims, 3);
  EXPECT_EQ(p.size[1], 3);
  const float low = 1.0f / (1.0f + std::exp(30.0f));
  EXPECT_NEAR(low, 9.36e-14, 1e-15);
  const float* v = p.ptr<float>();
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(v[i], low) << i;
  EXPECT_EQ(v[2], 1.0f);
  EXPECT_EQ(v[5], 1.0f);
  EXPECT_EQ(v[6], 1.0f);
  EXPECT_EQ(v[7], 0.5f);
  EXPECT_FLOAT_EQ(v[8], 1.0f / (1.0f + std::exp(-1.0f)));
  EXPECT_TRUE(std::isnan(in[0]));  // the input stays as it was

  const double wide[] = {0.0, -1.0};
  const cv::Mat p64 = sigmoid_logits(cv::Mat(1, 2, CV_64F, const_cast<double*>(wide)));
  EXPECT_EQ(p64.type(), CV_32F);
  EXPECT_EQ(p64.at<float>(0, 0), 0.5f);
}

// Every 32nd float from -31 to 31 of either sign (about 35 million) and the
// special values: the same bits as the plain formula with the library's expf.
TEST(LarvaPlateInference, LogisticHasTheBitsOfTheLibraryFormula) {
  std::vector<float> in;
  for (std::uint32_t bits = 0; bits < 0x41f80000u; bits += 32u)
    for (const std::uint32_t sign : {0u, 0x80000000u}) in.push_back(std::bit_cast<float>(bits | sign));
  const float inf = std::numeric_limits<float>::infinity();
  for (const float v : {inf, -inf, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                        1e30f, -1e30f, std::nextafter(30.0f, 31.0f), std::nextafter(-30.0f, -31.0f)})
    in.push_back(v);
  std::vector<float> got(in.size() + 3, -1.0f);
  // An odd count and an unaligned start: the lanes' tail and head both run.
  logistic_into(in.data() + 1, got.data() + 1, in.size() - 1);
  std::size_t differing = 0;
  for (std::size_t i = 1; i < in.size(); ++i) {
    float x = std::isnan(in[i]) ? -30.0f : std::min(std::max(in[i], -30.0f), 30.0f);
    float want = 1.0f / (1.0f + std::exp(-x));
    if (std::isnan(want)) want = 0.0f;
    if (std::bit_cast<std::uint32_t>(want) != std::bit_cast<std::uint32_t>(got[i]) && differing++ < 5)
      ADD_FAILURE() << "logit " << in[i] << ": " << got[i] << " against " << want;
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(got[0], -1.0f);
  EXPECT_EQ(got[in.size()], -1.0f);  // nothing written past the end
}

json::Value candidate(json::Value area, json::Value confidence, json::Value off_body) {
  json::Value r{{"found", true}};
  if (!area.is_null()) r["body_area_px"] = area;
  if (!confidence.is_null()) r["body_confidence"] = confidence;
  if (!off_body.is_null()) r["head_off_body"] = off_body;
  return r;
}

TEST(LarvaPlateInference, FallbackPlausibility) {
  struct Case {
    json::Value row;
    bool plausible;
  };
  const Case cases[] = {
      {candidate(16, 0.8, false), true},
      {candidate(16.9, 0.95, nullptr), true},
      {candidate(15.9, 0.95, false), false},
      {candidate(nullptr, 0.95, false), false},
      {candidate(false, 0.95, false), false},
      {candidate(40, 0.79, false), false},
      {candidate(40, nullptr, false), false},
      {candidate(40, 0.9, true), false},
      {json::Value{{"found", false}, {"body_area_px", 40}, {"body_confidence", 0.9}}, false},
      {json::Value{{"body_area_px", 40}, {"body_confidence", 0.9}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(plausible_fallback(c.row), c.plausible) << c.row.dump();
  EXPECT_THROW(plausible_fallback(candidate("many", 0.9, false)), std::invalid_argument);
}

TEST(LarvaPlateInference, FallbackSelection) {
  const json::Value lost{{"found", false}, {"reason", "no_body"}};
  const json::Value kept{{"found", true}, {"body_area_px", 30}, {"body_confidence", 0.9}, {"tag", "baseline"}};
  const json::Value good = candidate(20, 0.9, false);
  const json::Value weak = candidate(20, 0.5, false);
  EXPECT_EQ(select_guarded_fallback({}, {}).second, 0u);
  const auto [selected, accepted] =
      select_guarded_fallback({kept, lost, lost, lost}, {good, good, weak});  // the shorter list ends the walk
  ASSERT_EQ(selected.size(), 3u);
  EXPECT_EQ(selected[0], kept);
  EXPECT_EQ(selected[1], good);
  EXPECT_EQ(selected[2], lost);
  EXPECT_EQ(accepted, 1u);
}

}  // namespace
}  // namespace zorvela::larva_plate
