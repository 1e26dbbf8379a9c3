// The appearance stage and the foreground recovery of the decoder.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "larva_pose_runtime/decoder.h"

namespace zorvela::larva_pose {
namespace {

Planes quiet_logits(int size) {
  Planes p;
  for (int c = 0; c < 5; ++c) p.emplace_back(size, size, CV_32F, cv::Scalar(-6));
  return p;
}

std::vector<std::string> sources(const Record& r) {
  std::vector<std::string> out;
  if (!r.contains("component_candidates")) return out;
  for (const auto& c : r.at("component_candidates").as_list()) out.push_back(c.as_record().at("source").as_text());
  return out;
}

// A compact square of appearance over body probability 0.6 (below the body threshold):
// 100 pixels pass as a primary candidate, 99 are rejected as compact.
TEST(LarvaPoseAppearanceStage, CompactAreaLimit) {
  for (const bool notch : {false, true}) {
    Planes logits = quiet_logits(128);
    cv::Mat appearance = cv::Mat::zeros(128, 128, CV_32F);
    const cv::Rect square(60, 60, 10, 10);
    logits[0](square).setTo(std::log(0.6 / 0.4));
    appearance(square).setTo(0.5);
    if (notch) appearance.at<float>(60, 60) = 0.0f;
    DecodeOptions o;
    o.body_threshold = 0.7;
    o.head_appearance_evidence = &appearance;
    o.keypoint_decoder = "heatmap";
    const Record r = decode_pose(logits, o);
    if (!notch) {
      EXPECT_EQ(sources(r), std::vector<std::string>{"appearance_primary_candidate"});
      // Found at the first threshold only; the repeats at later ones are duplicates.
      EXPECT_EQ(r.at("selected_component").as_record().at("label").as_int(), 950001);
    } else {
      ASSERT_FALSE(r.at("found").as_bool());
      const List& rejections = r.at("appearance_candidate_rejections").as_list();
      ASSERT_EQ(rejections.size(), 4u);  // thresholds 0.075, 0.12, 0.18, 0.22
      const Record& first = rejections[0].as_record();
      EXPECT_EQ(first.keys(), (std::vector<std::string>{"threshold", "area", "elongation", "semantic_peak", "reason"}));
      EXPECT_EQ(first.at("reason").as_text(), "compact");
      EXPECT_EQ(first.at("area").as_int(), 99);
      EXPECT_DOUBLE_EQ(first.at("threshold").as_double(), 0.075);
      EXPECT_DOUBLE_EQ(rejections[3].as_record().at("threshold").as_double(), 0.22);
    }
  }
}

TEST(LarvaPoseAppearanceStage, SwitchesAndRejectionForms) {
  Planes logits = quiet_logits(128);
  cv::Mat appearance = cv::Mat::zeros(128, 128, CV_32F);
  appearance(cv::Rect(40, 40, 3, 3)).setTo(0.5);                                        // too small
  cv::ellipse(appearance, {80, 64}, {12, 3}, 0, 0, 360, cv::Scalar(0.13), cv::FILLED);  // weak, found at 0.075 and 0.12
  DecodeOptions o;
  o.head_appearance_evidence = &appearance;
  const Record r = decode_pose(logits, o);
  ASSERT_FALSE(r.at("found").as_bool());
  std::vector<std::string> reasons;
  for (const auto& v : r.at("appearance_candidate_rejections").as_list())
    reasons.push_back(v.as_record().at("reason").as_text());
  EXPECT_EQ(reasons, (std::vector<std::string>{"too_small", "weak_appearance", "too_small", "weak_appearance",
                                               "too_small", "too_small"}));
  const Record& weak = r.at("appearance_candidate_rejections").as_list()[1].as_record();
  EXPECT_EQ(weak.keys(), (std::vector<std::string>{"threshold", "area", "appearance_mean", "reason"}));
  // Switched off: no stage, no records.
  o.enable_appearance_recovery = false;
  EXPECT_TRUE(decode_pose(logits, o).at("appearance_candidate_rejections").as_list().empty());
  o.enable_appearance_recovery = true;
  o.enable_independent_appearance_candidates = false;
  EXPECT_TRUE(decode_pose(logits, o).at("appearance_candidate_rejections").as_list().empty());
}

// The hysteresis pass grows a body candidate whose appearance region is larger.
TEST(LarvaPoseAppearanceStage, HysteresisNextToASeed) {
  Planes logits = quiet_logits(128);
  logits[0](cv::Rect(60, 62, 6, 4)).setTo(6.0f);  // the network's body: 24 pixels
  for (int x = 50; x < 80; ++x)
    for (int y = 62; y < 66; ++y)
      if (logits[0].at<float>(y, x) < 0) logits[0].at<float>(y, x) = -2.0f;  // probability 0.12 >= 0.055
  cv::Mat appearance = cv::Mat::zeros(128, 128, CV_32F);
  appearance(cv::Rect(50, 62, 30, 4)).setTo(0.3);
  DecodeOptions o;
  o.head_appearance_evidence = &appearance;
  o.enable_independent_appearance_candidates = false;
  o.keypoint_decoder = "heatmap";
  const Record r = decode_pose(logits, o);
  const auto s = sources(r);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1], "appearance_hysteresis_recovery");
  EXPECT_EQ(r.at("component_candidates").as_list()[1].as_record().at("label").as_int(), 900001);
}

// Foreground recovery: a region that repeats a recorded one (ratio above 0.88) is dropped.
TEST(LarvaPoseForegroundRecovery, DuplicatesAndSwitch) {
  Planes logits = quiet_logits(96);
  logits[0](cv::Rect(40, 40, 10, 4)).setTo(6.0f);  // a body candidate
  cv::Mat foreground = cv::Mat::zeros(96, 96, CV_32F);
  foreground(cv::Rect(40, 40, 10, 4)).setTo(0.9);  // the same place: a duplicate
  foreground(cv::Rect(60, 50, 8, 3)).setTo(0.9);   // elsewhere, with body probability 0.2
  logits[0](cv::Rect(60, 50, 8, 3)).setTo(std::log(0.2 / 0.8) + 1e-4f);
  DecodeOptions o;
  o.foreground_evidence = &foreground;
  o.keypoint_decoder = "heatmap";
  EXPECT_EQ(sources(decode_pose(logits, o)), std::vector<std::string>{"neural_body"});
  o.enable_foreground_recovery = true;
  const Record r = decode_pose(logits, o);
  EXPECT_EQ(sources(r), (std::vector<std::string>{"neural_body", "foreground_recovery"}));
  EXPECT_EQ(r.at("component_candidates").as_list()[1].as_record().at("area").as_int(), 24);
  // At 0.19 the recovered region is dropped.
  logits[0](cv::Rect(60, 50, 8, 3)).setTo(std::log(0.19 / 0.81));
  EXPECT_EQ(sources(decode_pose(logits, o)), std::vector<std::string>{"neural_body"});
}

}  // namespace
}  // namespace zorvela::larva_pose

namespace zorvela::larva_pose {
namespace {

// A foreground region of 100 pixels over a body candidate of 88 (ratio exactly
// 0.88, not a duplicate) or 89 (a duplicate).
TEST(LarvaPoseForegroundRecovery, DuplicateRatioBoundary) {
  for (const int body_pixels : {88, 89}) {
    Planes logits = quiet_logits(96);
    cv::Mat foreground = cv::Mat::zeros(96, 96, CV_32F);
    foreground(cv::Rect(40, 40, 10, 10)).setTo(0.9);
    for (int i = 0; i < body_pixels; ++i) logits[0].at<float>(40 + i / 10, 40 + i % 10) = 6.0f;
    DecodeOptions o;
    o.foreground_evidence = &foreground;
    o.enable_foreground_recovery = true;
    o.keypoint_decoder = "heatmap";
    const auto s = sources(decode_pose(logits, o));
    if (body_pixels == 88) EXPECT_EQ(s, (std::vector<std::string>{"neural_body", "foreground_recovery"}));
    else EXPECT_EQ(s, std::vector<std::string>{"neural_body"});
  }
}

}  // namespace
}  // namespace zorvela::larva_pose
