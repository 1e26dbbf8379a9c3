// Completeness, the local or long-term choice, refinement and reconciliation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "larva_pose_runtime/decoder.h"
#include "larva_pose_runtime/pose.h"
#include "larva_pose_runtime/selection.h"
#include "scene.h"

namespace zorvela::larva_pose {
namespace {

// Builds a pose record by hand, without running the decoder. The keys go in as found, mask, pose,
// selected_component, and then whatever extra adds, so a record without extras has exactly four
// keys; the key position checks in the Paths test count on that.
Record scored(bool found, int rows, int cols, double axis, Record component, Record extra = {}) {
  Record r;
  r.set("found", found);
  r.set("mask", cv::Mat(cv::Mat::zeros(rows, cols, CV_8U)));
  Record pose;
  pose.set("body_axis_length_pixels", axis);
  r.set("pose", pose);
  r.set("selected_component", component);
  r.update(extra);
  return r;
}

TEST(LarvaPoseCompleteness, WorkedScores) {
  const Record component{{"semantic_owner_score", 0.8},
                         {"angular_coverage", 0.7},
                         {"inner_annular_penalty", 0.1},
                         {"oversized_penalty", 0}};
  // The axis fraction checked below is 40 / 100 = 0.4: the axis length is divided by the mask's
  // 100 rows, here the longer side, and not by its 80 columns.
  const Record full = scored(true, 100, 80, 40.0, component, {{"foreground_support", 0.5}, {"confidence", 0.9}});
  EXPECT_NEAR(pose_completeness_score(pose_evidence(full)), 2.45, 1e-12);
  EXPECT_NEAR(pose_axis_fraction(pose_evidence(full)), 0.4, 1e-12);
  // With an empty component and no extras only the axis term is left. The fraction is 30 / 120 =
  // 0.25, below the 0.35 in the divisor, so the term earns 0.25 / 0.35 of its 1.6.
  const Record sparse = scored(true, 120, 100, 30.0, {});
  EXPECT_NEAR(pose_completeness_score(pose_evidence(sparse)), 1.6 * 0.25 / 0.35, 1e-12);
  EXPECT_NEAR(pose_completeness_score(pose_evidence(sparse)), 1.142857, 1e-6);
  Record lost = full;
  lost.set("found", false);
  // Minus infinity makes a lost pose lose against every finite score, however good its other
  // evidence is.
  EXPECT_EQ(pose_completeness_score(pose_evidence(lost)), -std::numeric_limits<double>::infinity());
  // A found key that holds None counts as not found, the same as false.
  lost.set("found", None{});
  EXPECT_EQ(pose_completeness_score(pose_evidence(lost)), -std::numeric_limits<double>::infinity());

  // Axis fraction: an explicit value wins (0 too); no mask or no pose gives 0; a 0 x 0 mask divides by 1.
  Record explicit_zero = full;
  explicit_zero.set("body_axis_length_fraction_of_crop", 0);
  EXPECT_EQ(pose_axis_fraction(pose_evidence(explicit_zero)), 0.0);
  Record big = full;
  // An explicit fraction is passed on as it is, without clamping to 1.
  big.set("body_axis_length_fraction_of_crop", 1.7);
  EXPECT_EQ(pose_axis_fraction(pose_evidence(big)), 1.7);
  Record no_mask{{"found", true}, {"pose", full.at("pose")}};
  EXPECT_EQ(pose_axis_fraction(pose_evidence(no_mask)), 0.0);
  Record no_pose{{"found", true}, {"mask", cv::Mat(cv::Mat::zeros(10, 10, CV_8U))}};
  EXPECT_EQ(pose_axis_fraction(pose_evidence(no_pose)), 0.0);
  Record empty_mask = full;
  empty_mask.set("mask", cv::Mat());
  EXPECT_EQ(pose_axis_fraction(pose_evidence(empty_mask)), 40.0);

  // Coverage up to 0.55 costs nothing, 0.65 costs 0.12; confidence weighs 0.2, semantics 1.0.
  auto with = [&](const char* key, double v, bool on_component) {
    // Each call starts from new copies of the baseline and changes one value, either in the nested
    // component or at the top level. Subtracting two results cancels all the unchanged terms and
    // leaves the effect of that one key.
    Record c = component;
    Record r = full;
    if (on_component) {
      c.set(key, v);
      r.set("selected_component", c);
    } else {
      r.set(key, v);
    }
    return pose_completeness_score(pose_evidence(r));
  };
  EXPECT_NEAR(with("angular_coverage", 0.55, true) - with("angular_coverage", 0.5, true), 0.0, 1e-12);
  EXPECT_NEAR(with("angular_coverage", 0.55, true) - with("angular_coverage", 0.65, true), 0.12, 1e-12);
  // The values 1.9 and 1.8 lie above 1 on purpose: a step of exactly 1.0 makes the difference
  // equal to the weight, and shows that neither input is clamped at 1.
  EXPECT_NEAR(with("confidence", 1.9, false) - with("confidence", 0.9, false), 0.2, 1e-12);
  EXPECT_NEAR(with("semantic_owner_score", 1.8, true) - with("semantic_owner_score", 0.8, true), 1.0, 1e-12);
}

// Runs choose_local_or_global_pose through its outcomes: global lost, global implausible, local
// strong enough to stay, and a comparison of scores. It then checks the fallback test by itself
// and the order of the keys in the result.
TEST(LarvaPoseChoice, Paths) {
  const Record strong_component{{"semantic_owner_score", 0.55}};
  const Record weak_component{{"semantic_owner_score", 0.2}};
  struct Row {
    const char* name;
    Record local, global;
    const char* source;
    // Whether the rejection key must be present is kept apart from its value: a lost global pose
    // has the key with false, while an accepted or compared one has no such key.
    bool rejected_key, rejected;
  };
  // This pose has the shorter axis, 12 / 100 = 0.12, but its semantic score of 0.55 keeps it even
  // against global_ok. The weak one has a fraction of 0.30 and only 0.2 semantics, so it has to
  // win on score.
  const Record local_strong = scored(true, 100, 100, 12.0, strong_component);
  const Record local_weak = scored(true, 100, 100, 30.0, weak_component);
  const Record local_lost{{"found", false}};
  const Record global_ok = scored(true, 100, 100, 50.0, Record{{"semantic_owner_score", 0.9}});
  // A global pose is plausible from 0.1 to 0.72 of the crop, both ends included: 80 / 100 and 5 /
  // 100 are rejected, 10 / 100 and 72 / 100 pass. Without a mask the fraction is 0, which is too
  // short. A rejected global leaves the local pose in place even when that one was not found
  // either.
  const std::vector<Row> rows{
      {"global lost", local_lost, Record{{"found", false}}, "local_temporal_background", true, false},
      {"global too long", local_lost, scored(true, 100, 100, 80.0, {}), "local_temporal_background", true, true},
      {"global too short", local_weak, scored(true, 100, 100, 5.0, {}), "local_temporal_background", true, true},
      {"global without mask", local_weak, Record{{"found", true}}, "local_temporal_background", true, true},
      {"global at 0.1", local_lost, scored(true, 100, 100, 10.0, {}), "long_term_background_fallback", false, false},
      {"global at 0.72", local_lost, scored(true, 100, 100, 72.0, {}), "long_term_background_fallback", false, false},
      {"strong local", local_strong, global_ok, "local_temporal_background", false, false},
      {"weak local loses on score", local_weak, global_ok, "long_term_background_fallback", false, false},
      {"equal scores keep local", local_weak, local_weak, "local_temporal_background", false, false},
  };
  for (const auto& row : rows) {
    const Record out = choose_local_or_global_pose(row.local, row.global);
    EXPECT_EQ(out.at("background_source").as_text(), row.source) << row.name;
    const Record& alt = out.at("background_alternatives").as_record();
    std::vector<std::string> keys{"local_found", "local_completeness_score", "global_found",
                                  "global_completeness_score"};
    if (row.rejected_key) keys.push_back("global_rejected_as_implausible");
    // The lists are compared in order, so the order in which the alternatives are written is
    // checked along with their names.
    EXPECT_EQ(alt.keys(), keys) << row.name;
    if (row.rejected_key) {
      EXPECT_EQ(alt.at("global_rejected_as_implausible").as_bool(), row.rejected) << row.name;
    }
  }
  EXPECT_FALSE(pose_requires_global_fallback(pose_evidence(local_strong)));
  EXPECT_TRUE(pose_requires_global_fallback(pose_evidence(local_weak)));
  EXPECT_TRUE(pose_requires_global_fallback(pose_evidence(local_lost)));
  // Being found is not enough: a record with no other evidence still asks for the long-term
  // background.
  EXPECT_TRUE(pose_requires_global_fallback(pose_evidence(Record{{"found", true}})));
  // Replaced keys keep their place; the input is unchanged.
  Record labelled = local_strong;
  // This becomes the fifth key, index 4, after the four from scored. The choice must overwrite it
  // there and append the alternatives at index 5.
  labelled.set("background_source", "x");
  const Record out = choose_local_or_global_pose(labelled, Record{{"found", false}});
  EXPECT_EQ(out.keys()[4], "background_source");
  EXPECT_EQ(out.keys()[5], "background_alternatives");
  EXPECT_EQ(labelled.at("background_source").as_text(), "x");
}

// The head appearance is the signed appearance negated and clipped to
// [0, 1], bit for bit what OpenCV's negation, max and min give, for every
// kind of value, in float32 and float64 planes and in a view of a larger one.
TEST(LarvaPoseHeadAppearance, NegatedAndClippedAsOpenCvGivesIt) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values = {-inf, -3.0f,  -1.0f, -0.999f, -0.5f, -1e-30f, -0.0f,
                                     0.0f, 1e-30f, 0.25f, 1.0f,    7.0f,  inf,     nan};
  cv::Mat big(9, 40, CV_32F);
  cv::randu(big, -2.0, 2.0);
  // The special values land in rows 2 to 6 and columns 3 to 16. The view below spans rows 1 to 7
  // and columns 1 to 33, so it holds all of them too.
  for (int i = 0; i < static_cast<int>(values.size()); ++i)
    big.at<float>(2 + i % 5, 3 + i) = values[static_cast<std::size_t>(i)];
  cv::Mat as64;
  big.convertTo(as64, CV_64F);
  // The view keeps the row step of the 40-column matrix while being 33 wide, so code that runs
  // over the rows as one block would read wrong pixels.
  const cv::Mat view = big(cv::Rect(1, 1, 33, 7));
  const cv::Mat planes[] = {big, view, as64};
  for (int k = 0; k < 3; ++k) {
    const cv::Mat& plane = planes[k];
    cv::Mat expected;
    plane.convertTo(expected, CV_32F);
    // Negation comes first, then the lower and the upper limit. The result for NaN and for signed
    // zeros can depend on these steps and their operand order, so the expected plane is made with
    // OpenCV's own calls.
    expected = expected * -1.0f;
    cv::max(expected, 0.0f, expected);
    cv::min(expected, 1.0f, expected);
    const cv::Mat got = head_appearance_from_channel(plane);
    ASSERT_EQ(got.type(), CV_32F);
    ASSERT_EQ(got.size(), plane.size());
    for (int y = 0; y < got.rows; ++y)
      for (int x = 0; x < got.cols; ++x) {
        std::uint32_t a, b;
        // Comparing the bits lets equal NaNs match and tells -0.0 from 0.0; a float comparison
        // would do neither.
        std::memcpy(&a, &got.at<float>(y, x), sizeof a);
        std::memcpy(&b, &expected.at<float>(y, x), sizeof b);
        EXPECT_EQ(a, b) << k << " " << y << " " << x;
      }
  }
}

// Both ends of the range 0.1 to 0.72 are accepted, the same limits as for a plausible global pose.
// The second argument has a floor of 18, and 17 fails even with a good fraction.
TEST(LarvaPoseRefinement, LevelLimits) {
  EXPECT_TRUE(refinement_level_accepted(0.1, 18));
  EXPECT_TRUE(refinement_level_accepted(0.72, 18));
  EXPECT_FALSE(refinement_level_accepted(0.0999, 100));
  EXPECT_FALSE(refinement_level_accepted(0.7201, 100));
  EXPECT_FALSE(refinement_level_accepted(0.3, 17));
}

// Decodes a synthetic scene with all its evidence planes. The options hold pointers into the scene
// and to the local appearance matrix, so both must stay alive until decode_pose returns.
Record decoded(const testing::Scene& s) {
  const cv::Mat appearance = testing::head_appearance(s);
  DecodeOptions o;
  o.foreground_evidence = &s.channels[2];
  o.head_appearance_evidence = &appearance;
  o.current_intensity = &s.channels[0];
  o.orientation_profile = ORIENTATION_PROFILE;
  return decode_pose(s.logits, o);
}

TEST(LarvaPoseRefinement, DeclinesAndTinyCrops) {
  const auto s = testing::larva_scene(96, 47.5, 47.5, 0.3, 30);
  Record r = decoded(s);
  ASSERT_TRUE(r.at("found").as_bool());
  // Not found: declined.
  Record lost = r;
  lost.set("found", false);
  EXPECT_FALSE(refine_pose_with_dark_foreground(lost, s.channels, ORIENTATION_PROFILE));
  // An image with no dark pixel inside the disc.
  const Planes flat{cv::Mat(96, 96, CV_32F, cv::Scalar(0.5)), s.channels[1], s.channels[2]};
  // Only the intensity plane was replaced, by a uniform 0.5, so the refusal comes from the missing
  // contrast and not from the pose or the other channels.
  EXPECT_FALSE(refine_pose_with_dark_foreground(r, flat, ORIENTATION_PROFILE));
  // A dark animal: the refinement replaces the pose.
  const auto refined = refine_pose_with_dark_foreground(r, s.channels, ORIENTATION_PROFILE);
  ASSERT_TRUE(refined);
  EXPECT_EQ(refined->at("orientation_source").as_text(), "dark_foreground_global_fallback");
  const Record& refinement = refined->at("dark_foreground_refinement").as_record();
  EXPECT_EQ(refinement.keys(),
            (std::vector<std::string>{"threshold", "reference_level", "area", "axis_fraction", "mean_contrast"}));
  // The scene has only two intensities, 0.3 in the body and 0.9 outside, so thresholds that
  // separate them select the same pixels and tie.
  EXPECT_DOUBLE_EQ(refinement.at("threshold").as_double(), 0.035);  // equal scores: the lowest level
  EXPECT_EQ(refined->keys().back(), "dark_foreground_refinement");
  // 2 x 2 crop: one disc pixel; 1 x 4: none, the pose comes back unchanged.
  const Planes two{cv::Mat(2, 2, CV_32F, cv::Scalar(0.5)), cv::Mat::zeros(2, 2, CV_32F), cv::Mat::zeros(2, 2, CV_32F)};
  // The probabilities form a volume of 5 planes by rows by columns, one plane for each network
  // output. These small records are written by hand to reach crop sizes that larva_scene is not
  // used for here.
  const int sizes[3] = {5, 2, 2};
  Record small{{"found", true},
               {"mask", cv::Mat(2, 2, CV_8U, cv::Scalar(255))},
               {"probabilities", cv::Mat(3, sizes, CV_32F, cv::Scalar(0.5))}};
  EXPECT_FALSE(refine_pose_with_dark_foreground(small, two, ORIENTATION_PROFILE));
  const Planes thin{cv::Mat(1, 4, CV_32F, cv::Scalar(0.5)), cv::Mat::zeros(1, 4, CV_32F), cv::Mat::zeros(1, 4, CV_32F)};
  const int thin_sizes[3] = {5, 1, 4};
  Record line{{"found", true},
              {"mask", cv::Mat(1, 4, CV_8U, cv::Scalar(255))},
              {"probabilities", cv::Mat(3, thin_sizes, CV_32F, cv::Scalar(0.5))}};
  EXPECT_FALSE(refine_pose_with_dark_foreground(line, thin, ORIENTATION_PROFILE));
}

// Reconciliation needs both poses found and a global axis above 0.72 of the crop. The fraction is
// set explicitly, so the limit can be tested without drawing a longer animal.
TEST(LarvaPoseReconcile, Declines) {
  const auto s = testing::larva_scene(96, 47.5, 47.5, 0.3, 30);
  const Record r = decoded(s);
  Record global = r;
  // Exactly 0.72 is still a plausible length, so nothing is cut; 0.73 below is enough to start the
  // cut.
  global.set("body_axis_length_fraction_of_crop", 0.72);
  EXPECT_FALSE(reconcile_closed_loop_with_local_endpoint(r, global, s.channels, ORIENTATION_PROFILE));
  global.set("body_axis_length_fraction_of_crop", 0.73);
  Record lost = r;
  lost.set("found", false);
  EXPECT_FALSE(reconcile_closed_loop_with_local_endpoint(lost, global, s.channels, ORIENTATION_PROFILE));
  EXPECT_FALSE(reconcile_closed_loop_with_local_endpoint(global, lost, s.channels, ORIENTATION_PROFILE));
  // With a long claimed axis it cuts and decodes again.
  const auto cut = reconcile_closed_loop_with_local_endpoint(r, global, s.channels, ORIENTATION_PROFILE);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->at("orientation_source").as_text(), "cross_background_endpoint_consensus");
  // This is the source name that prune_mask_to_endpoint_corridor writes into its record, so it
  // shows which of the two corridor cuts was used.
  EXPECT_EQ(cut->at("axis_pruning").as_record().at("source").as_text(), "cross_background_endpoint_corridor");
}

// A dark larva joined at both ends of its tail by a dark arc of plate: the
// long-term background sees larva and arc as one closed loop.
TEST(LarvaPoseReconcile, DarkLarvaOnAPlateLoop) {
  const int size = 128;
  const auto local = testing::larva_scene(size, 50, 64, 0.0, 34);  // head at the left, x about 36
  auto global = local;
  // The arc: a ring through the larva's tail half, pale in the network's eyes but body-like in its mask.
  cv::Mat loop = cv::Mat::zeros(size, size, CV_8U);
  // The ring's centre line has its left edge at 86 - 30 = 56, which is inside the tail half of the
  // larva: the body is centred at x = 50 and its tail peak is at 50 + (34 / 2 - 3) = 64.
  cv::circle(loop, {86, 64}, 30, cv::Scalar(255), 5);
  cv::Mat larva = global.logits[0] > 0;
  cv::Mat bridge = cv::Mat::zeros(size, size, CV_8U);
  cv::line(bridge, {60, 64}, {58, 64}, cv::Scalar(255), 5);
  global.logits[0].setTo(6.0f, loop | bridge);
  global.logits[1].setTo(4.0f, loop);
  global.channels[0].setTo(0.35f, loop | bridge);
  global.channels[1].setTo(-0.5f, loop | bridge);
  global.channels[2].setTo(0.7f, loop | bridge);

  // A refusal by the refinement is no error here: the decoded pose is then used unchanged.
  auto decode_refine = [&](const testing::Scene& s) {
    Record r = decoded(s);
    auto refined = refine_pose_with_dark_foreground(r, s.channels, ORIENTATION_PROFILE);
    return refined ? *refined : r;
  };
  const Record local_pose = decode_refine(local);
  ASSERT_TRUE(local_pose.at("found").as_bool());
  EXPECT_FALSE(pose_requires_global_fallback(pose_evidence(local_pose)) &&
               pose_axis_fraction(pose_evidence(local_pose)) > 0.5);
  const Record global_pose = decode_refine(global);
  ASSERT_TRUE(global_pose.at("found").as_bool());
  const double global_axis = pose_axis_fraction(pose_evidence(global_pose));
  const auto reconciled =
      reconcile_closed_loop_with_local_endpoint(local_pose, global_pose, global.channels, ORIENTATION_PROFILE);
  // If reconciliation declines, the global pose goes into the choice as it was.
  const Record final_global = reconciled ? *reconciled : global_pose;
  const Record chosen = choose_local_or_global_pose(local_pose, final_global);
  const cv::Mat& k = chosen.at("keypoints_xy").as_mat();
  // Row 0 of the keypoints is the head, stored as x, then y. The check below allows it to lie up
  // to 3 pixels from where the scene drew it.
  const cv::Point2f head(k.at<float>(0, 0), k.at<float>(0, 1));
  EXPECT_LE(cv::norm(head - local.head), 3.0) << head << " global axis " << global_axis;
  const std::string source = chosen.at("orientation_source").as_text();
  EXPECT_TRUE(source == "dark_foreground_global_fallback" || source == "cross_background_endpoint_consensus" ||
              source == "supervised_neural_terminals")
      << source;
  // A cut is demanded only when the measured global axis passes the 0.72 limit; at or below it,
  // reconciliation may decline and the head position is what counts.
  if (global_axis > 0.72) {
    ASSERT_TRUE(reconciled);
    EXPECT_EQ(reconciled->at("orientation_source").as_text(), "cross_background_endpoint_consensus");
  }
}

}  // namespace
}  // namespace zorvela::larva_pose
