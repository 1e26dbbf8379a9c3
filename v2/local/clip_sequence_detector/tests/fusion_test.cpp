// The fusion state machine driven frame by frame with scripted frames and candidates.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "../src/numeric.h"
#include "clip_sequence_detector/clip_sequence_detector.h"
#include "testing/support.h"

namespace csd = zorvela::clip_sequence_detector;
using csd::CandidateRow;
using csd::FishCandidate;
using csd::Point;
using csd::TemporalFishFusion;
using csd::TemporalFusionConfig;

namespace {

// The three channels are equal, so converting to gray gives back the same value. The background
// tests rely on this when they expect exactly 50.0 from flat(50).
cv::Mat flat(int value, int rows = 200, int cols = 200) { return cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(value)); }

// A flat frame with a bright square centred at (x, y).
cv::Mat with_block(double x, double y, int half = 15, int base = 50, int value = 200, int rows = 200, int cols = 200) {
  cv::Mat frame = flat(base, rows, cols);
  // OpenCV includes both corners of a filled rectangle, hence the - 1 on the far corner. With x =
  // 110 and half = 15 the block covers columns 95 to 124, which is 30 wide with its centroid at
  // 109.5, half a pixel left of x.
  cv::rectangle(frame, cv::Point(static_cast<int>(x) - half, static_cast<int>(y) - half),
                cv::Point(static_cast<int>(x) + half - 1, static_cast<int>(y) + half - 1), cv::Scalar::all(value), -1);
  return frame;
}

FishCandidate neural(double x, double y, double conf, double w = 20, double h = 20) {
  return FishCandidate{{x, y}, {w, h}, conf, "neural"};
}

// Nine significant digits are enough to restore a float32 exactly, so Python works on the same
// bits as the C++ side. The trailing comma is legal in a Python list.
std::string py_list(const std::vector<float>& v) {
  std::string s = "[";
  char buf[64];
  for (float f : v) {
    std::snprintf(buf, sizeof buf, "%.9g,", static_cast<double>(f));
    s += buf;
  }
  return s + "]";
}

// Lets a test change one setting in the middle of an expression and keep the defaults for the
// rest.
template <typename F>
TemporalFusionConfig config_with(F change) {
  TemporalFusionConfig config;
  change(config);
  return config;
}

}  // namespace

// ---- the five states ----

TEST(FusionStep, StatesOfOneTrackFromMissingToTrackEnded) {
  TemporalFishFusion fusion;
  const cv::Mat frame = flat(60);
  auto d = fusion.step(frame, {});
  EXPECT_EQ(d.state, "missing");
  EXPECT_EQ(d.candidate_count, 0);
  EXPECT_FALSE(d.observation_xy || d.predicted_xy || d.selected_box_wh);
  EXPECT_EQ(d.fused_score, 0.0);
  EXPECT_EQ(fusion.missing_frames(), 1);
  EXPECT_EQ(fusion.frame_index(), 0);

  d = fusion.step(frame, {neural(100, 90, 0.9)});
  EXPECT_EQ(d.state, "observed");
  EXPECT_EQ(*d.observation_xy, (Point{100, 90}));
  EXPECT_EQ(*d.selected_box_wh, (Point{20, 20}));
  EXPECT_FALSE(d.predicted_xy);  // no track existed before this frame
  EXPECT_EQ(d.confidence, d.fused_score);
  // The weights are 0.42 for the network, 0.22 for motion and 0.36 for the trajectory. Without a
  // prediction the trajectory score is a neutral 0.5, so this comes to 0.378 + 0 + 0.18 = 0.558.
  EXPECT_DOUBLE_EQ(d.fused_score, 0.42 * 0.9 + 0.22 * 0.0 + 0.36 * 0.5);
  EXPECT_TRUE(fusion.has_track());
  EXPECT_EQ(fusion.missing_frames(), 0);

  // Four misses are bridged by the prediction, the fifth ends the track.
  for (int i = 0; i < 4; ++i) {
    d = fusion.step(frame, {});
    EXPECT_EQ(d.state, "predicted_only") << i;
    ASSERT_TRUE(d.predicted_xy);
    EXPECT_EQ(*d.predicted_xy, (Point{100, 90}));
    EXPECT_FALSE(d.observation_xy);
    EXPECT_EQ(d.confidence, 0.0);
  }
  d = fusion.step(frame, {});
  EXPECT_EQ(d.state, "track_ended");
  EXPECT_FALSE(d.predicted_xy);
  EXPECT_FALSE(fusion.has_track());
  EXPECT_FALSE(fusion.predict());
  EXPECT_FALSE(fusion.local_radius(200, 200));
  // Ending the track also clears the miss counter, so the gap of the next track does not start
  // with old misses.
  EXPECT_EQ(fusion.missing_frames(), 0);
  d = fusion.step(frame, {});
  EXPECT_EQ(d.state, "missing");

  // The order matters as well as the names: the loop below compares key by key in iteration order,
  // and this order is not alphabetical, so the profile has to keep its insertion order.
  const std::vector<std::string> keys{"detector_fusion_gray_ms",       "detector_fusion_motion_map_ms",
                                      "detector_fusion_prediction_ms", "detector_fusion_motion_candidates_ms",
                                      "detector_fusion_decision_ms",   "detector_fusion_background_ms"};
  // This must stop the test on a mismatch, because the loop indexes keys without a bounds check.
  ASSERT_EQ(fusion.last_profile().size(), keys.size());
  std::size_t i = 0;
  for (const auto& [key, value] : fusion.last_profile().items()) {
    EXPECT_EQ(key, keys[i++]);
    EXPECT_TRUE(value.is_number_float());
  }
}

TEST(FusionStep, GapOfOneEndsTheTrackOnTheFirstMiss) {
  TemporalFusionConfig config;
  // The miss that reaches the limit already ends the track, so a limit of 1 leaves no
  // predicted_only frame at all.
  config.max_prediction_gap_frames = 1;
  TemporalFishFusion fusion(config);
  fusion.step(flat(60), {neural(50, 50, 0.9)});
  EXPECT_EQ(fusion.step(flat(60), {}).state, "track_ended");
}

TEST(FusionStep, MotionRecoveredNeedsTrajectoryAgreementOfAtLeastPointFourFive) {
  // After the warm-up a track at (100, 100); then a bright block near the
  // prediction carries a candidate the network does not vouch for.
  struct Case {
    double factor;
    const char* state;
  };
  for (const Case c : {Case{0.98, "motion_recovered"}, Case{1.02, "predicted_only"}}) {
    TemporalFishFusion fusion;
    for (int i = 0; i < 3; ++i) fusion.step(flat(50), {});
    fusion.step(flat(50), {neural(100, 100, 0.9)});
    // Inverts the trajectory score exp(-d^2 / (2 sigma^2)): a distance of sigma * sqrt(-2 ln
    // 0.45), about 1.26 sigma, scores exactly 0.45. Factor 0.98 then gives 0.45^0.9604, about
    // 0.464, and factor 1.02 gives about 0.436, one on each side of the limit.
    const double sigma = std::max(12.0, 0.55 * *fusion.local_radius(200, 200));
    const double x = 100 + c.factor * sigma * std::sqrt(-2.0 * std::log(0.45));
    // The final false turns off motion components, so the scripted row is the sole candidate. Its
    // confidence of 0.01 is too low to be accepted on the network's word, which leaves motion and
    // trajectory to decide.
    auto d = fusion.step(with_block(x, 100, 20), {neural(x, 100, 0.01)}, false);
    EXPECT_EQ(d.state, c.state) << c.factor;
    // When no candidate is accepted the decision reports a motion score of 0, even though the
    // rejected block did move.
    EXPECT_DOUBLE_EQ(d.motion_score, c.state[0] == 'm' ? 1.0 : 0.0);
    if (c.state[0] == 'm') {
      EXPECT_EQ(d.neural_confidence, 0.01);
      EXPECT_GE(d.trajectory_score, 0.45);
      EXPECT_LT(d.trajectory_score, 0.47);
      EXPECT_EQ(*d.predicted_xy, (Point{100, 100}));
    }
  }
}

TEST(FusionStep, MotionComponentContinuesATrackAfterTheWarmUp) {
  TemporalFishFusion fusion;
  // Three empty frames use up indices 0 to 2. Motion components are offered from index 3 on, so
  // the block two steps later is past the warm-up.
  for (int i = 0; i < 3; ++i) fusion.step(flat(50), {});
  fusion.step(flat(50), {neural(100, 100, 0.9)});
  // No network candidate: the block itself becomes a motion candidate.
  auto d = fusion.step(with_block(110, 100, 15), {});
  EXPECT_EQ(d.state, "motion_recovered");
  EXPECT_EQ(d.candidate_count, 1);
  EXPECT_NEAR((*d.observation_xy)[0], 109.5, 0.01);  // centroid of columns 95..124
  EXPECT_EQ(*d.selected_box_wh, (Point{20, 20}));    // the expected size, not the blob's
  EXPECT_EQ(d.neural_confidence, 0.0);

  // Without motion observations allowed the same frame offers nothing.
  TemporalFishFusion quiet;
  for (int i = 0; i < 3; ++i) quiet.step(flat(50), {});
  quiet.step(flat(50), {neural(100, 100, 0.9)});
  d = quiet.step(with_block(110, 100, 15), {}, false);
  EXPECT_EQ(d.state, "predicted_only");
  EXPECT_EQ(d.candidate_count, 0);
  // Turning off motion candidates must not drop their timing key; the profile keeps its six
  // entries.
  EXPECT_EQ(quiet.last_profile().size(), 6u);
}

TEST(FusionStep, RowsAreFilteredSortedAndClampedAsTheScoreSays) {
  TemporalFishFusion fusion;
  const double nan = std::nan("");
  const double inf = INFINITY;
  auto d = fusion.step(flat(60), {neural(nan, 5, 0.99), neural(5, inf, 0.99), neural(40, 40, 0.5), neural(60, 60, 0.5),
                                  neural(80, 80, 1.3)});
  EXPECT_EQ(d.candidate_count, 3);  // the two non-finite centres count nowhere
  EXPECT_EQ(*d.observation_xy, (Point{80, 80}));
  // The decision reports the confidence as it came in, 1.3, while the fused score uses it clamped
  // to 1.0: 0.42 + 0.18 = 0.60.
  EXPECT_EQ(d.neural_confidence, 1.3);
  EXPECT_DOUBLE_EQ(d.fused_score, 0.42 * 1.0 + 0.36 * 0.5);

  // Equal fused scores: the first built wins.
  TemporalFishFusion tie;
  d = tie.step(flat(60), {neural(40, 40, 0.5), neural(60, 60, 0.5)});
  EXPECT_EQ(*d.observation_xy, (Point{40, 40}));

  // A confidence that is not a number adds nothing to the fused score (a
  // plain clamp would count it as 1.0) and never vouches for a candidate.
  TemporalFishFusion broken;
  for (int i = 0; i < 3; ++i) broken.step(flat(50), {});
  broken.step(flat(50), {neural(100, 100, 0.9)});
  d = broken.step(with_block(105, 100, 20), {neural(105, 100, nan)}, false);
  EXPECT_EQ(d.state, "motion_recovered");
  EXPECT_DOUBLE_EQ(d.fused_score, 0.22 * d.motion_score + 0.36 * d.trajectory_score);
}

TEST(FusionStep, AdmissibleRuleTable) {
  TemporalFusionConfig config;
  config.motion_boundary_margin_fraction = 0.1;  // 28.28 px of a 200 x 200 diagonal
  TemporalFishFusion fusion(config);
  // Writing the track state directly skips step(), so each row can be judged against a fixed track
  // at (100, 100) and a frame index past the warm-up.
  fusion.observations().push({100, 100});
  fusion.box_sizes().push({20, 20});
  fusion.frame_index() = 10;
  // The centre stays at y = 100, so x alone decides how close a row is to the border. Note that
  // the fused score comes first in CandidateRow but fourth in this helper.
  auto row = [](double x, double conf, const char* source, double fused, double motion, double traj) {
    return CandidateRow{fused, FishCandidate{{x, 100}, {20, 20}, conf, source}, motion, traj};
  };
  struct Case {
    CandidateRow row;
    bool admissible;
    const char* why;
  };
  // Neighbouring rows differ in as little as possible, so a failure points to one rule. The row at
  // x = 20 with confidence 0.01 is too weak to pass by the network alone; it passes on its motion
  // and trajectory, and its neural source exempts it from the margin of 28.28 px.
  const std::vector<Case> cases{
      {row(100, 0.04, "neural", 0.2, 0, 0), true, "network vouches"},
      {row(100, 0.04, "neural", 0.16, 0, 0), false, "fused below the minimum"},
      {row(100, 0.0, "motion_component", 0.5, 0.5, 0.45), true, "motion continues the track"},
      {row(100, 0.0, "motion_component", 0.5, 0.49, 0.9), false, "too little motion"},
      {row(100, 0.0, "motion_component", 0.5, 0.9, 0.4499), false, "trajectory below 0.45"},
      {row(20, 0.0, "motion_component", 0.5, 0.9, 0.9), false, "motion candidate inside the border margin"},
      {row(20, 0.01, "neural", 0.5, 0.9, 0.9), true, "the margin never rejects a network candidate"},
      {row(-1, 0.5, "neural", 0.5, 0.9, 0.9), true, "nor a network candidate outside the frame"},
  };
  for (const auto& c : cases) EXPECT_EQ(fusion.admissible(c.row, 200, 200), c.admissible) << c.why;

  TemporalFishFusion no_margin;
  no_margin.observations().push({100, 100});
  // Without a margin the frame edge itself is still the limit for motion candidates: x = 0 is
  // inside and x = -0.5 is not.
  EXPECT_TRUE(no_margin.admissible(row(0, 0.0, "motion_component", 0.5, 0.9, 0.9), 200, 200));
  EXPECT_FALSE(no_margin.admissible(row(-0.5, 0.0, "motion_component", 0.5, 0.9, 0.9), 200, 200));
}

// ---- warm-up and acquisition ----

TEST(FusionAcquisition, ColdStartDuringTheWarmUpOnly) {
  TemporalFusionConfig config;
  config.cold_start_neural_acceptance = 0.8;
  config.acquisition_consecutive_frames = 3;
  // A confidence of 0.85 fuses to 0.42 * 0.85 + 0.18 = 0.537, far below this minimum, so the track
  // in the second frame can come from the cold start alone.
  config.minimum_fused_score = 0.9;  // a cold start bypasses it
  TemporalFishFusion fusion(config);
  auto d = fusion.step(flat(60), {neural(50, 50, 0.5)});
  EXPECT_EQ(d.state, "missing");  // below the cold-start confidence
  // A candidate refused during the warm-up must not become a seed either, or it would count
  // towards a later confirmation.
  EXPECT_FALSE(fusion.acquisition_center());
  d = fusion.step(flat(60), {neural(50, 50, 0.85)});
  EXPECT_EQ(d.state, "observed");
  EXPECT_LT(d.fused_score, 0.9);
  EXPECT_TRUE(fusion.has_track());

  // After the warm-up the same candidate has to earn its track.
  TemporalFishFusion late(config);
  // Uses up the warm-up without any candidate. From here a single frame cannot meet the three
  // consecutive frames asked for, however confident the network is.
  for (int i = 0; i < 3; ++i) late.step(flat(60), {});
  EXPECT_EQ(late.step(flat(60), {neural(50, 50, 0.85)}).state, "missing");
}

TEST(FusionAcquisition, StaticReflectionNeverStartsATrackAMovingBlobDoes) {
  TemporalFusionConfig config;
  config.acquisition_consecutive_frames = 3;
  config.acquisition_minimum_motion = 0.3;
  TemporalFishFusion fusion(config);
  // A reflection: a bright spot that never moves, found by the network every frame.
  const cv::Mat reflection = with_block(150, 150, 8, 50, 255);
  // The first frame is copied into the background with the spot in it, so the spot shows no motion
  // from then on. The first three rounds also show that the default cold-start setting does not
  // let 0.95 through.
  for (int i = 0; i < 10; ++i) {
    auto d = fusion.step(reflection, {neural(150, 150, 0.95)});
    EXPECT_EQ(d.state, "missing") << i;
  }
  EXPECT_FALSE(fusion.has_track());
  // A blob moving 6 px a frame, with the reflection still there: seed, follow, confirm.
  std::vector<std::string> states;
  for (int i = 0; i < 3; ++i) {
    // Copying a cv::Mat shares its pixels. Without clone() each blob would be painted into the
    // reflection and leave a trail in the later frames.
    cv::Mat frame = reflection.clone();
    const double x = 40 + 6 * i;
    cv::rectangle(frame, cv::Point(static_cast<int>(x) - 10, 40), cv::Point(static_cast<int>(x) + 9, 59),
                  cv::Scalar::all(220), -1);
    auto d = fusion.step(frame, {neural(150, 150, 0.95), neural(x, 50, 0.4)});
    states.push_back(d.state);
    // The blob is at x = 40, 46 and 52. The first two frames raise the streak to 1 and 2; the
    // third confirms the track and clears the seed, so there the observation is checked instead.
    if (i < 2) {
      EXPECT_EQ(fusion.acquisition_streak(), i + 1);
      EXPECT_EQ(*fusion.acquisition_center(), (Point{x, 50}));
    } else {
      EXPECT_EQ(*d.observation_xy, (Point{x, 50}));
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"missing", "missing", "observed"}));
  EXPECT_FALSE(fusion.acquisition_center());  // reset once confirmed
}

TEST(FusionAcquisition, SelectionAndConfirmationRules) {
  TemporalFusionConfig config;
  config.acquisition_consecutive_frames = 3;
  config.acquisition_minimum_motion = 0.2;
  TemporalFishFusion fusion(config);
  // Moves past the warm-up, where the motion and streak rules apply.
  fusion.frame_index() = 5;
  auto row = [](double x, double fused, double motion, double conf) {
    return CandidateRow{fused, FishCandidate{{x, 50}, {10, 10}, conf, "neural"}, motion, 0.5};
  };
  // No seed: moving beats static, then motion, then confidence, then fused.
  auto chosen =
      fusion.select_acquisition_row({row(10, 0.9, 0.0, 0.9), row(30, 0.5, 0.4, 0.2), row(60, 0.4, 0.4, 0.3)}, 200, 200);
  // The row at 10 leads on fused score and confidence but has no motion. Those at 30 and 60 tie at
  // motion 0.4, so confidence 0.3 beats 0.2, although the row at 60 has the lower fused score.
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->candidate.center_xy[0], 60);
  chosen = fusion.select_acquisition_row({row(10, 0.3, 0.4, 0.3), row(30, 0.5, 0.4, 0.3)}, 200, 200);
  EXPECT_EQ(chosen->candidate.center_xy[0], 30);
  // With no seed yet, motion of 0.1 against a minimum of 0.2 yields no row, so a still object
  // cannot plant a seed.
  EXPECT_FALSE(fusion.select_acquisition_row({row(10, 0.9, 0.1, 0.9)}, 200, 200));

  // With a seed the coherent row with the highest fused score wins, moving or not.
  fusion.acquisition_center() = Point{12, 50};
  chosen = fusion.select_acquisition_row({row(100, 0.9, 0.9, 0.9), row(20, 0.6, 0.0, 0.1), row(15, 0.5, 0.0, 0.1)}, 200,
                                         200);
  // The row at 100 leads on every score but lies 88 px from the seed and is not coherent with it.
  // Of the two near rows, 0.6 beats 0.5, although neither moves.
  EXPECT_EQ(chosen->candidate.center_xy[0], 20);

  // Coherent rows that never move are never confirmed.
  fusion.reset_acquisition();
  // The centre drifts 1 px a call, so each row continues the last and the streak passes the
  // required 3. Motion stays at 0.1, below 0.2, and that alone blocks the confirmation.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(fusion.acquisition_confirmed(row(50 + i, 0.5, 0.1, 0.5), 200, 200));
  EXPECT_EQ(fusion.acquisition_streak(), 6);

  // The policy off: first row at once, even in the warm-up; confirmation at once.
  TemporalFishFusion off;
  // List order decides here, not the score: the row at 10 wins with 0.1 against 0.9. A caller that
  // wants the best row must therefore pass the rows sorted.
  EXPECT_EQ(off.select_acquisition_row({row(10, 0.1, 0, 0.1), row(20, 0.9, 0, 0.9)}, 200, 200)->candidate.center_xy[0],
            10);
  EXPECT_TRUE(off.acquisition_confirmed(row(10, 0.1, 0, 0.1), 200, 200));

  // Boundary margin: a centre exactly at the margin stays.
  TemporalFusionConfig margin;
  margin.acquisition_boundary_margin_fraction = 0.1;  // 10 px of the 60 x 80 frame's diagonal of 100
  TemporalFishFusion edge(margin);
  auto kept = edge.select_acquisition_row({row(9.99, 0.9, 0, 0.9), row(10.0, 0.1, 0, 0.1)}, 60, 80);
  EXPECT_EQ(kept->candidate.center_xy[0], 10.0);
}

TEST(FusionAcquisition, AcquisitionRadius) {
  TemporalFishFusion fusion;
  // A tiny box falls back to a floor of 12 px. The 30 x 40 box below has a diagonal of 50, and 75
  // is 1.5 times that.
  EXPECT_EQ(fusion.acquisition_radius(FishCandidate{{0, 0}, {1, 1}, 0, "neural"}, 20, 20), 12.0);
  EXPECT_EQ(fusion.acquisition_radius(FishCandidate{{0, 0}, {30, 40}, 0, "neural"}, 20, 20), 75.0);
}

// ---- background protection ----

TEST(FusionBackground, ProtectionFollowsObservationPredictionAndNothing) {
  TemporalFishFusion fusion;
  fusion.step(flat(50), {});
  EXPECT_EQ(fusion.background().at<float>(0, 0), 50.0f);  // copied, not blended
  // Observed at (100, 100) with a 20 x 20 box: half-axes round(27) = 27.
  fusion.step(flat(100), {neural(100, 100, 0.9)});
  const float blended = fusion.background().at<float>(0, 0);
  // The gap between 50 and 100 closes by 0.6 in one frame, a blend weight of 0.012.
  EXPECT_NEAR(blended, 50.6f, 1e-4);
  EXPECT_EQ(fusion.background().at<float>(100, 100), 50.0f);
  // Column 126 is 26 px from the centre, inside the half-axis of 27, and keeps the old value.
  // Column 128 is 28 px away and blends like the rest.
  EXPECT_EQ(fusion.background().at<float>(100, 126), 50.0f);
  EXPECT_EQ(fusion.background().at<float>(100, 128), blended);
  // predicted_only: the prediction and the newest stored box.
  auto d = fusion.step(flat(100), {});
  ASSERT_EQ(d.state, "predicted_only");
  EXPECT_EQ(fusion.background().at<float>(100, 100), 50.0f);
  EXPECT_GT(fusion.background().at<float>(0, 0), blended);

  // missing: nothing protected.
  TemporalFishFusion bare;
  bare.step(flat(50), {});
  bare.step(flat(100), {});
  EXPECT_EQ(bare.background().at<float>(100, 100), bare.background().at<float>(0, 0));
}

TEST(FusionBackground, UpdateBackgroundEllipse) {
  TemporalFishFusion fusion;  // exclusion scale 1.35
  const cv::Mat zero = cv::Mat::zeros(100, 100, CV_8U);
  const cv::Mat bright(100, 100, CV_8U, cv::Scalar(100));
  fusion.update_background(zero, std::nullopt, std::nullopt);
  // A centre without a size protects max(12, round(40 x 1.35)) = 54.
  fusion.update_background(bright, Point{0, 0}, std::nullopt);
  EXPECT_EQ(fusion.background().at<float>(0, 52), 0.0f);
  EXPECT_GT(fusion.background().at<float>(0, 56), 0.0f);
  // A 1 x 1 size still protects 12.
  TemporalFishFusion small;
  small.update_background(zero, std::nullopt, std::nullopt);
  small.update_background(bright, Point{50, 50}, Point{1, 1});
  // Column 61 is 11 px from the centre and protected; column 64 is 14 px away and blended.
  EXPECT_EQ(small.background().at<float>(50, 61), 0.0f);
  EXPECT_GT(small.background().at<float>(50, 64), 0.0f);
  // A size without a centre protects nothing.
  TemporalFishFusion none;
  none.update_background(zero, std::nullopt, std::nullopt);
  none.update_background(bright, std::nullopt, Point{30, 30});
  EXPECT_GT(none.background().at<float>(50, 50), 0.0f);
}

// ---- trajectory ----

TEST(FusionTrajectory, PredictionTable) {
  TemporalFishFusion fusion;
  EXPECT_FALSE(fusion.predict());
  fusion.observations().push({10.0, 20.0});
  // A single observation gives no velocity, so the prediction stays where the object was last
  // seen.
  EXPECT_EQ(*fusion.predict(), (Point{10.0, 20.0}));
  TemporalFishFusion two;
  two.observations().push({0, 0});
  two.observations().push({2, 4});
  struct Case {
    int missing;
    Point expected;
  };
  // The velocity is (2, 4) and the horizon is min(3, 1 + missing) frames. From (2, 4) that gives
  // (4, 8) for no miss, (6, 12) for one, and (8, 16) for five, where the cap of 3 holds.
  for (const Case c : {Case{0, {4, 8}}, Case{1, {6, 12}}, Case{5, {8, 16}}}) {
    two.missing_frames() = c.missing;
    EXPECT_EQ(*two.predict(), c.expected) << c.missing;
  }
  TemporalFishFusion seven(config_with([](TemporalFusionConfig& c) { c.history_frames = 7; }));
  // The first step is 100 and the other five are 1. A mean would be 17.5, but the median stays 1,
  // so one jump does not throw the prediction off: 105 + 1 = 106.
  for (double x : {0, 100, 101, 102, 103, 104, 105}) seven.observations().push({x, 3});
  EXPECT_EQ(*seven.predict(), (Point{106, 3}));
}

TEST(FusionTrajectory, PredictionAndRadiusInFloat32MatchNumPy) {
  // The floor is set to zero so that it cannot hide the computed radius.
  TemporalFishFusion fusion(config_with([](TemporalFusionConfig& c) { c.minimum_local_radius_px = 0.0; }));
  // Most of these decimals have no exact binary form, so arithmetic done in double instead of
  // float32 would show in the last digits.
  const std::vector<Point> pts{{10.1, 7.3}, {13.37, 9.91}, {17.05, 12.2}, {20.9, 15.123}};
  const std::vector<Point> boxes{{11.3, 8.7}, {12.1, 9.9}, {10.05, 7.77}, {13.3, 6.6}};
  for (std::size_t i = 0; i < pts.size(); ++i) {
    fusion.observations().push(pts[i]);
    fusion.box_sizes().push(boxes[i]);
  }
  // One miss makes the horizon 2 in the prediction and the step factor 3 + 1 = 4 in the radius,
  // matching the constants in the Python expressions.
  fusion.missing_frames() = 1;
  const std::string setup =
      "__import__('numpy').array([[10.1,7.3],[13.37,9.91],[17.05,12.2],[20.9,15.123]],dtype='float32')";
  const std::string expected = zorvela::testing::python_print(
      "(lambda np, a: [repr(float(v)) for v in a[-1] + np.median(np.diff(a, axis=0)[-5:], axis=0) * min(3.0, 1.0 + 1)])"
      "(__import__('numpy'), " +
      setup + ")");
  auto p = *fusion.predict();
  // Python's repr gives the shortest digits that restore the value, so equal text means equal
  // doubles, with no tolerance.
  EXPECT_EQ(expected,
            "['" + zorvela::json::python_float_repr(p[0]) + "', '" + zorvela::json::python_float_repr(p[1]) + "']");
  const std::string radius = zorvela::testing::python_print(
      "(lambda np, a, s: repr(float(max(0.0, 0.0, float(np.median(np.sqrt(np.sum(s ** 2, axis=1)))) * 1.7,"
      " float(np.percentile(np.linalg.norm(np.diff(a, axis=0), axis=1), 80)) * (3.0 + min(3, 1))))))"
      "(__import__('numpy'), " +
      setup + ", __import__('numpy').array([[11.3,8.7],[12.1,9.9],[10.05,7.77],[13.3,6.6]],dtype='float32'))");
  EXPECT_EQ(radius, zorvela::json::python_float_repr(*fusion.local_radius(10, 10)));
}

TEST(FusionTrajectory, LocalRadiusAndTrajectoryScore) {
  TemporalFishFusion one;
  one.observations().push({0, 0});
  one.box_sizes().push({30, 40});
  // The size term is 1.7 times the median box diagonal: 1.7 * 50 = 85.
  EXPECT_DOUBLE_EQ(*one.local_radius(10, 10), 85.0);
  TemporalFishFusion steps(config_with([](TemporalFusionConfig& c) { c.minimum_local_radius_px = 0.0; }));
  double x = 0;
  steps.observations().push({x, 0});
  // The x positions are 0, 1, 3, 6, 10 and 15, so the step lengths are exactly 1 to 5.
  for (double s : {1, 2, 3, 4, 5}) steps.observations().push({x += s, 0});
  struct Case {
    int missing;
    double term;
  };
  // The 80th percentile of the steps 1 to 5 is 4.2, and the factor is 3 + min(missing, 3): 4.2 * 3
  // = 12.6, 4.2 * 5 = 21 and 4.2 * 6 = 25.2, which seven misses do not exceed.
  for (const Case c : {Case{0, 12.6}, Case{2, 21.0}, Case{3, 25.2}, Case{7, 25.2}}) {
    steps.missing_frames() = c.missing;
    EXPECT_NEAR(*steps.local_radius(10, 10), c.term, 1e-9) << c.missing;
  }
  TemporalFishFusion lone;
  lone.observations().push({3, 3});
  EXPECT_EQ(*lone.local_radius(10, 10), 42.0);  // no motion term, no size term

  // A missing prediction or radius gives the neutral 0.5, so a candidate is neither rewarded nor
  // punished when there is nothing to compare it with.
  EXPECT_EQ(TemporalFishFusion::trajectory_score({0, 0}, std::nullopt, 10.0), 0.5);
  EXPECT_EQ(TemporalFishFusion::trajectory_score({0, 0}, Point{0, 0}, std::nullopt), 0.5);
  EXPECT_EQ(TemporalFishFusion::trajectory_score({5, 5}, Point{5, 5}, 10.0), 1.0);
  EXPECT_NEAR(TemporalFishFusion::trajectory_score({12, 0}, Point{0, 0}, 10.0), 0.60653, 1e-5);  // sigma 12, not 5.5
  // Here sigma is 0.55 * 40 = 22, so 44 px is two sigma and the score is exp(-2).
  EXPECT_NEAR(TemporalFishFusion::trajectory_score({0, 44}, Point{0, 0}, 40.0), 0.1353, 1e-4);
}

// ---- motion evidence ----

TEST(FusionMotion, MotionMapEdgeCases) {
  TemporalFishFusion fusion;
  const cv::Mat zero = cv::Mat::zeros(60, 60, CV_8U);
  // Before any background exists there is nothing to compare with, and the map is all zero.
  EXPECT_EQ(cv::countNonZero(fusion.motion_map(zero)), 0);
  fusion.update_background(zero, std::nullopt, std::nullopt);
  EXPECT_EQ(cv::countNonZero(fusion.motion_map(zero)), 0);
  // The median difference is subtracted first, so a brightness shift of 7 over the whole frame
  // cancels out.
  EXPECT_EQ(cv::countNonZero(fusion.motion_map(zero + 7)), 0);  // a uniform change
  cv::Mat block = zero.clone();
  // The block covers 100 of 3600 pixels, so median and MAD stay 0 and the scale falls to its floor
  // of 5. A difference of 20 / 5 is clipped to 1.
  block(cv::Rect(20, 20, 10, 10)).setTo(20);
  cv::Mat map = fusion.motion_map(block);
  EXPECT_EQ(map.at<float>(25, 25), 1.0f);
  EXPECT_EQ(cv::countNonZero(map), 100);
  cv::Mat speck = zero.clone();
  speck.at<std::uint8_t>(5, 5) = 200;
  // Both changes are strong, but a single pixel and a bar 2 px wide are too thin to survive the
  // morphological opening.
  speck(cv::Rect(40, 0, 2, 60)).setTo(200);
  EXPECT_EQ(cv::countNonZero(fusion.motion_map(speck)), 0);
}

TEST(FusionMotion, NormalisationIsNumPysFloat32) {
  // Blocks of at least 3 x 3 pass the opening unchanged, so the map is the normalisation alone.
  TemporalFishFusion fusion;
  cv::Mat background(30, 30, CV_8U);
  cv::Mat previous(30, 30, CV_8U);
  cv::Mat current(30, 30, CV_8U);
  for (int by = 0; by < 10; ++by) {
    for (int bx = 0; bx < 10; ++bx) {
      const cv::Rect r(bx * 3, by * 3, 3, 3);
      background(r).setTo((bx * 37 + by * 11) % 256);
      previous(r).setTo((bx * 13 + by * 29 + 7) % 256);
      current(r).setTo((bx * 17 + by * 23 + 3) % 256);
    }
  }
  fusion.update_background(background, std::nullopt, std::nullopt);
  // The second update also makes this image the previous frame, which the map compares with
  // alongside the background.
  fusion.update_background(previous, std::nullopt, std::nullopt);  // blends: a fractional background
  cv::Mat bg8;
  // Rounds the fractional background to 8 bits, the form in which the reference script receives
  // it.
  cv::convertScaleAbs(fusion.background(), bg8);
  const cv::Mat map = fusion.motion_map(current);
  auto flat_list = [](const cv::Mat& m) {
    std::vector<float> v;
    for (int r = 0; r < m.rows; ++r)
      for (int c = 0; c < m.cols; ++c) v.push_back(m.at<std::uint8_t>(r, c));
    return py_list(v);
  };
  // The same steps in NumPy: int16 keeps the subtraction of 8-bit values from wrapping, the
  // background difference is weighted 0.72 against the full frame difference, and the in-place
  // operations keep the result in float32.
  const std::string code =
      "import numpy as np\n"
      "g = np.array(" +
      flat_list(current) +
      ", dtype=np.int16)\n"
      "b = np.array(" +
      flat_list(bg8) +
      ", dtype=np.int16)\n"
      "p = np.array(" +
      flat_list(previous) +
      ", dtype=np.int16)\n"
      "d = np.abs(g - b).astype(np.float32)\n"
      "d *= 0.72\n"
      "i = np.abs(g - p).astype(np.float32)\n"
      "np.maximum(d, i, out=d)\n"
      "med = np.median(d)\n"
      "mad = np.median(np.abs(d - np.float32(med)))\n"
      "s = max(5.0, med + 1.4826 * 4.5 * mad)\n"
      "d -= med\n"
      "d /= s\n"
      "np.clip(d, 0.0, 1.0, out=d)\n"
      "print(repr([float(x) for x in d.ravel()]))\n";
  auto run = zorvela::testing::run_python(code);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string expected = run.out;
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  // The iterators walk row by row, the same order as ravel() in the script.
  std::vector<float> ours(map.begin<float>(), map.end<float>());
  std::string text = "[";
  for (std::size_t i = 0; i < ours.size(); ++i) {
    text += (i ? ", " : "") + zorvela::json::python_float_repr(static_cast<double>(ours[i]));
  }
  EXPECT_EQ(expected, text + "]");
}

TEST(FusionMotion, MotionCandidates) {
  TemporalFishFusion fusion;
  cv::Mat motion = cv::Mat::zeros(120, 200, CV_32F);
  motion(cv::Rect(10, 10, 30, 20)).setTo(0.6f);
  motion(cv::Rect(100, 50, 40, 20)).setTo(0.9f);
  motion(cv::Rect(150, 100, 2, 2)).setTo(1.0f);           // area 4: below the least area
  EXPECT_TRUE(fusion.motion_candidates(motion).empty());  // no track
  fusion.observations().push({0, 0});
  fusion.box_sizes().push({40, 20});
  fusion.box_sizes().push({60, 20});
  // The expected size is the median of each side on its own: widths 40, 60, 50 give 50 and heights
  // 20, 20, 30 give 20. The resulting 50 x 20 matches none of the stored boxes.
  fusion.box_sizes().push({50, 30});
  fusion.frame_index() = 2;
  EXPECT_TRUE(fusion.motion_candidates(motion).empty());  // warm-up
  fusion.frame_index() = 3;
  auto found = fusion.motion_candidates(motion);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].center_xy, (Point{119.5, 59.5}));  // the stronger first
  EXPECT_EQ(found[0].box_wh, (Point{50, 20}));
  EXPECT_EQ(found[0].source, "motion_component");
  EXPECT_EQ(found[0].neural_confidence, 0.0);
  EXPECT_EQ(found[1].center_xy, (Point{24.5, 19.5}));

  // More than eight components: the eight strongest, equal ones in label order.
  cv::Mat many = cv::Mat::zeros(100, 200, CV_32F);
  // Blocks 0 to 4 share 0.5 and blocks 5 to 9 rise from 0.65 to 0.85. The rising five come first,
  // strongest leading, then blocks 0, 1 and 2; blocks 3 and 4 fall off the end.
  for (int i = 0; i < 10; ++i) many(cv::Rect(5 + i * 19, 5, 10, 10)).setTo(i < 5 ? 0.5f : 0.4f + 0.05f * i);
  fusion.box_sizes().clear();
  fusion.box_sizes().push({4, 4});  // expected 8 x 8: areas 4 to 384
  found = fusion.motion_candidates(many);
  ASSERT_EQ(found.size(), 8u);
  EXPECT_EQ(found[0].center_xy[0], 5 + 9 * 19 + 4.5);
  EXPECT_EQ(found[0].box_wh, (Point{8, 8}));
  EXPECT_EQ(found[5].center_xy[0], 5 + 0 * 19 + 4.5);  // first of the equal 0.5s
  EXPECT_EQ(found[7].center_xy[0], 5 + 2 * 19 + 4.5);
}

TEST(FusionMotion, RegionScore) {
  cv::Mat motion(100, 100, CV_32F);
  // The value depends on the column alone, so the score reveals which columns the window covered.
  for (int r = 0; r < 100; ++r)
    for (int c = 0; c < 100; ++c) motion.at<float>(r, c) = static_cast<float>(c) / 100.0f;
  motion.at<float>(0, 0) = 0.25f;
  // The box lies wholly outside, and the window is clamped to the corner pixel, whose value was
  // made unlike its neighbours for this check.
  EXPECT_EQ(TemporalFishFusion::region_score(motion, {-100, -100}, {20, 20}), 0.25);
  // A 4 x 4 box is scored as 9 x 9: columns 44..55 at cx 50.
  std::vector<float> window;
  for (int c = 44; c < 56; ++c) window.push_back(static_cast<float>(c) / 100.0f);
  std::vector<float> all;
  // The window is 12 rows high as well, and since all rows are alike, twelve copies of one row
  // stand for its 144 pixels.
  for (int r = 0; r < 12; ++r) all.insert(all.end(), window.begin(), window.end());
  const double expected = zorvela::clip_sequence_detector::detail::percentile_f32(all, 82.0);
  EXPECT_EQ(TemporalFishFusion::region_score(motion, {50, 50}, {4, 4}), expected);
  EXPECT_EQ(TemporalFishFusion::region_score(cv::Mat(), {1, 1}, {9, 9}), 0.0);
}

TEST(FusionNumerics, MedianAndPercentileMatchNumPy) {
  namespace d = zorvela::clip_sequence_detector::detail;
  // The sizes cover an odd count, an even count where the median averages the two middle values, a
  // single value, and many repeated zeros.
  const std::vector<std::vector<float>> samples{
      {0.1f, 0.7f, 0.3f},
      {1.0f, 2.0f, 3.0f, 4.0f, 5.0f},
      {0.33333334f, 0.1f, 0.9999f, 0.123456f, 0.5f, 0.77f},
      {3.3f},
      {0.0f, 0.0f, 0.0f, 1.0f, 0.2f, 0.9f, 0.61f, 0.35f, 0.1234567f, 0.7654321f, 0.05f},
  };
  // One interpreter run for the whole table: a line per sample, the three
  // percentiles then the median.
  std::string code = "import numpy as np\n";
  for (const auto& s : samples) {
    code += "a = np.array(" + py_list(s) + ", dtype=np.float32)\n";
    code +=
        "print(' '.join(repr(float(v)) for v in (np.percentile(a, 80.0), np.percentile(a, 82.0), "
        "np.percentile(a, 50.0), np.median(a))))\n";
  }
  auto run = zorvela::testing::run_python(code);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string ours;
  for (const auto& s : samples) {
    // Each call gets its own copy, so no result can depend on the order in which an earlier call
    // left the values.
    std::vector<float> a = s, b = s, c = s, m = s;
    ours += zorvela::json::python_float_repr(d::percentile_f32(a, 80.0)) + " " +
            zorvela::json::python_float_repr(d::percentile_f32(b, 82.0)) + " " +
            zorvela::json::python_float_repr(d::percentile_f32(c, 50.0)) + " " +
            zorvela::json::python_float_repr(d::median_f32(m)) + "\n";
  }
  EXPECT_EQ(run.out, ours);
}
