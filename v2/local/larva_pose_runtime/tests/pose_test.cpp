// Pose descriptors, terminal evidence, the anatomical pose under its three
// profiles, orientation history and the dark-line tail extension.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "larva_pose_runtime/pose.h"

namespace zorvela::larva_pose {
namespace {

// The six values fill the matrix row by row: i / 2 picks the point and i % 2 picks x or y. So {20,
// 10, 10, 10, 0, 15} means head (20, 10), centre (10, 10) and tail (0, 15).
cv::Mat points3(std::array<float, 6> v) {
  cv::Mat m(3, 2, CV_32F);
  for (int i = 0; i < 6; ++i) m.at<float>(i / 2, i % 2) = v[i];
  return m;
}

// Heading is the direction from centre to head, with y growing downwards, so a head at (10, 20)
// over a centre at (10, 10) gives 90. Bend is the angle between tail-to-centre and centre-to-head.
// In the second row these are (10, -5) and (10, 0), so the bend is atan(0.5) = 26.565 and the
// length is 10 + sqrt(125) = 21.180.
TEST(LarvaPosePoseFromKeypoints, WorkedRows) {
  struct Row {
    std::array<float, 6> points;
    double heading, bend, length;
    const char* cls;
  };
  // In the last three rows a direction has no length or the two are opposed. A zero-length segment
  // gives a bend of 90, and with no turn to either side the class falls to the right-hand name.
  // The tiny parts of the expected lengths lie below the 1e-3 tolerance, so the rows do not pin
  // them down.
  const std::vector<Row> rows{
      {{20, 10, 10, 10, 0, 10}, 0, 0, 20, "straight"},
      {{20, 10, 10, 10, 0, 15}, 0, 26.565, 21.180, "left_bend"},
      {{20, 10, 10, 10, 0, 5}, 0, 26.565, 21.180, "right_bend"},
      {{20, 10, 10, 10, 10, 20}, 0, 90, 20, "left_c_bend"},
      {{20, 10, 10, 10, 10, 0}, 0, 90, 20, "right_c_bend"},
      {{10, 20, 10, 10, 10, 0}, 90, 0, 20, "straight"},
      {{0, 10, 10, 10, 20, 10}, 180, 0, 20, "straight"},
      // Head on the centre; all three equal; folded back on itself.
      {{10, 10, 10, 10, 20, 10}, 0, 90, 10.000001, "right_c_bend"},
      {{5, 5, 5, 5, 5, 5}, 0, 90, 2e-6, "right_c_bend"},
      {{20, 10, 10, 10, 30, 10}, 0, 180, 30, "right_c_bend"},
  };
  for (const auto& row : rows) {
    const Record r = pose_from_keypoints(points3(row.points));
    // The vectors are compared in order, so adding, dropping or reordering a key of the record
    // fails here.
    EXPECT_EQ(r.keys(),
              (std::vector<std::string>{"heading_degrees", "bend_degrees", "body_axis_length_pixels", "pose_class"}));
    EXPECT_NEAR(r.at("heading_degrees").as_double(), row.heading, 1e-3) << row.cls;
    EXPECT_NEAR(r.at("bend_degrees").as_double(), row.bend, 1e-3) << row.cls;
    EXPECT_NEAR(r.at("body_axis_length_pixels").as_double(), row.length, 1e-3) << row.cls;
    EXPECT_EQ(r.at("pose_class").as_text(), row.cls);
  }
  // Class boundaries are strict: exactly 15 is a bend and exactly 55 a c-bend.
  EXPECT_STREQ(pose_class_for(14.999999, 1), "straight");
  EXPECT_STREQ(pose_class_for(15.0, 1), "left_bend");
  EXPECT_STREQ(pose_class_for(15.0, -1), "right_bend");
  // A side of 0 counts as right, which is why the degenerate rows above are named right_c_bend.
  EXPECT_STREQ(pose_class_for(54.999999, 0), "right_bend");
  EXPECT_STREQ(pose_class_for(55.0, 1), "left_c_bend");
  EXPECT_STREQ(pose_class_for(55.0, 0), "right_c_bend");
}

TEST(LarvaPosePoseFromKeypoints, RejectsShapesAndNonFinitePoints) {
  const float nan = std::nanf("");
  // Two wrong shapes, a NaN, an infinity and a matrix with no data must end in the same message,
  // so a caller cannot tell from the text which check failed.
  const std::vector<cv::Mat> bad{cv::Mat::zeros(2, 2, CV_32F), cv::Mat::zeros(3, 3, CV_32F),
                                 points3({0, 0, 1, nan, 2, 2}), points3({0, 0, 1, 1, INFINITY, 2}), cv::Mat()};
  for (const auto& m : bad) {
    try {
      pose_from_keypoints(m);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "Pose requires finite head, center and tail points");
    }
  }
}

// The expected widths fit weights that fall evenly from 1 at the first sample to 0.55 at the last,
// divided by their sum. For {3, 2, 1} that is (3 + 2 * 0.775 + 0.55) / 2.325 = 2.1935. The order
// of the widths therefore matters: the first counts most.
TEST(LarvaPoseTerminalFeatures, WidthScoresAndEvidence) {
  const Evidence none;
  // The points all sit at the origin and no evidence maps are given, so the returned score depends
  // on the widths alone.
  auto width = [&](std::vector<float> v) {
    std::vector<cv::Point2f> pts(v.size(), cv::Point2f(0, 0));
    return terminal_features(v, pts, none).width_score;
  };
  EXPECT_NEAR(width({2, 1}), 2.55 / 1.55, 1e-6);
  EXPECT_NEAR(width({2, 1}), 1.6452, 1e-4);
  EXPECT_NEAR(width({3, 2, 1}), 2.1935, 1e-4);
  EXPECT_NEAR(width({4, 3, 2, 1}), 2.7419, 1e-4);
  // With one sample there is no second end for the weights to fall towards; the score must still
  // be the width itself. The constant run after it checks that the weights are normalised.
  EXPECT_DOUBLE_EQ(width({7.5}), 7.5);
  EXPECT_NEAR(width({3.25, 3.25, 3.25, 3.25, 3.25}), 3.25, 1e-6);

  cv::Mat head = cv::Mat::zeros(8, 8, CV_32F), fg = cv::Mat::zeros(8, 8, CV_32F);
  cv::Mat appearance = cv::Mat::zeros(8, 8, CV_32F), intensity = cv::Mat::ones(8, 8, CV_32F);
  // The two pixels differ in each map, so the expected values show how samples combine. Head
  // probability takes the largest (0.9, where a mean would give 0.5). Foreground and appearance
  // take the mean, (0.5 + 0) / 2 = 0.25 and (1 + 0) / 2 = 0.5. Darkness is 1 minus the mean
  // intensity, 1 - 0.3 = 0.7.
  head.at<float>(4, 2) = 0.9f;
  head.at<float>(2, 4) = 0.1f;
  fg.at<float>(4, 2) = 0.5f;
  intensity.at<float>(4, 2) = 0.2f;
  intensity.at<float>(2, 4) = 0.4f;
  appearance.at<float>(4, 2) = 1.0f;
  const Evidence all{&head, &fg, &appearance, &intensity};
  // (2.5, 3.5) reads row 4, column 2; (3.5, 2.5) reads row 2, column 4.
  const auto t = terminal_features({1, 1}, {{2.5f, 3.5f}, {3.5f, 2.5f}}, all);
  // These values also prove the rounding of half coordinates to the even neighbour: 2.5 goes to 2
  // and 3.5 to 4. Rounding halves upwards would read row 4, column 3, where the head map holds 0.
  EXPECT_NEAR(t.neural_evidence, 0.9, 1e-6);
  EXPECT_NEAR(t.contrast_evidence, 0.25, 1e-6);
  EXPECT_NEAR(t.appearance_evidence, 0.5, 1e-6);
  EXPECT_NEAR(t.darkness_evidence, 0.7, 1e-6);
  // A pixel listed twice counts twice; negative head values floor at 0.
  const auto twice = terminal_features({1, 1, 1}, {{2, 4}, {2, 4}, {4, 2}}, all);
  EXPECT_NEAR(twice.contrast_evidence, 1.0 / 3, 1e-6);
  cv::Mat negative(8, 8, CV_32F, cv::Scalar(-0.5));
  EXPECT_EQ(terminal_features({1}, {{1, 1}}, Evidence{&negative}).neural_evidence, 0.0);
  // With no samples darkness must be 0 too, not 1 minus an empty mean. The same holds below when
  // samples exist but the intensity map is absent.
  const auto empty = terminal_features({}, {}, all);
  EXPECT_EQ(empty.width_score + empty.neural_evidence + empty.darkness_evidence, 0.0);
  const auto absent = terminal_features({2, 1}, {{1, 1}, {2, 2}}, none);
  EXPECT_EQ(absent.neural_evidence + absent.contrast_evidence + absent.appearance_evidence + absent.darkness_evidence,
            0.0);
}

TEST(LarvaPoseAnatomicalPose, WindowSizes) {
  struct Row {
    std::size_t n, terminal, head;
  };
  // The rows fit 28% of n, rounded and at least 3, for the terminal samples, and 12% of n, rounded
  // and at least 2, for the head window. For n = 21 these are 5.88, giving 6, and 2.52, giving 3;
  // for n = 12 the head share of 1.44 is raised to 2.
  for (const Row& r : std::vector<Row>{{2, 3, 2}, {12, 3, 2}, {20, 6, 2}, {21, 6, 3}, {50, 14, 6}, {100, 28, 12}}) {
    EXPECT_EQ(terminal_sample_count(r.n), r.terminal) << r.n;
    EXPECT_EQ(head_window_size(r.n), r.head) << r.n;
  }
  EXPECT_EQ(neural_path_needed(40), 27u);  // 27.2 rounds to 27: 26 points fall short
  // The same 68% share of 2 points would be 1.36, so the 3 here comes from a lower limit.
  EXPECT_EQ(neural_path_needed(2), 3u);
}

// A larva along x: a thick head disc at `head_x` tapering to a thin tail.
cv::Mat drawn_larva(int rows, int cols, int head_x, int tail_x, int y) {
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_8U);
  const int steps = std::abs(tail_x - head_x);
  for (int i = 0; i <= steps; ++i) {
    const int x = head_x + (tail_x > head_x ? i : -i);
    const double radius = 6.0 - 5.0 * i / steps;
    cv::circle(m, {x, y}, static_cast<int>(std::lround(radius)), cv::Scalar(255), cv::FILLED);
  }
  return m;
}

// The map is flat inside a disc of radius 3 and zero elsewhere, so a sample a few pixels off the
// tip still reads the full value.
cv::Mat peak_at(cv::Size size, cv::Point at, float value) {
  cv::Mat m = cv::Mat::zeros(size, CV_32F);
  cv::circle(m, at, 3, cv::Scalar(value), cv::FILLED);
  return m;
}

// Keys of a found record in the order they are set; the test compares the whole sequence, not just
// membership.
const std::vector<std::string> kFoundKeys{"found",
                                          "mask",
                                          "centerline_mask",
                                          "centerline_source",
                                          "keypoints_xy",
                                          "opposite_keypoints_xy",
                                          "head_tail_confidence",
                                          "head_tail_ambiguous",
                                          "orientation_source",
                                          "orientation_profile",
                                          "terminal_widths",
                                          "terminal_head_evidence",
                                          "terminal_neural_reliability",
                                          "terminal_foreground_evidence",
                                          "terminal_head_appearance_evidence",
                                          "terminal_current_darkness",
                                          "pose"};

// The same body is drawn in both directions, so a rule that preferred the left or right end would
// fail one of the two rounds.
TEST(LarvaPoseAnatomicalPose, ThickProbableEndIsTheHead) {
  for (bool head_left : {true, false}) {
    const cv::Mat mask = head_left ? drawn_larva(40, 80, 15, 60, 20) : drawn_larva(40, 80, 60, 15, 20);
    const int head_x = head_left ? 15 : 60, tail_x = head_left ? 60 : 15;
    const cv::Mat hp = peak_at(mask.size(), {head_x, 20}, 0.9f);
    AnatomicalOptions o;
    // The options hold the address of the map, so hp must stay alive until the call returns.
    o.evidence.head_probability = &hp;
    const Record r = anatomical_pose_from_mask(mask, o);
    EXPECT_EQ(r.keys(), kFoundKeys);
    const cv::Mat& k = r.at("keypoints_xy").as_mat();
    EXPECT_LE(std::abs(k.at<float>(0, 0) - head_x), 4.0f) << head_left;
    // The tail tolerance is tighter than the head's because the tail disc has radius 1, leaving
    // little room between its centre and the tip, while the head disc has radius 6.
    EXPECT_LE(std::abs(k.at<float>(2, 0) - tail_x), 2.0f);
    EXPECT_NEAR(k.at<float>(1, 0), (head_x + tail_x) / 2.0, 4.0);
    EXPECT_EQ(r.at("orientation_source").as_text(), "terminal_thickness");
    const List& widths = r.at("terminal_widths").as_list();
    EXPECT_GT(widths[0].as_double(), widths[1].as_double());
    // 0.35 is also the confidence from which stabilize_pose_orientation leaves a pose alone,
    // unless its widths contradict it.
    EXPECT_GT(r.at("head_tail_confidence").as_double(), 0.35);
    EXPECT_FALSE(r.at("head_tail_ambiguous").as_bool());
    EXPECT_DOUBLE_EQ(r.at("terminal_neural_reliability").as_double(), 1.0);
    EXPECT_EQ(r.at("pose").as_record().at("pose_class").as_text(), "straight");
    // The opposite assignment keeps the centre and puts its tail on the head tip.
    const cv::Mat& o2 = r.at("opposite_keypoints_xy").as_mat();
    EXPECT_EQ(o2.at<float>(1, 0), k.at<float>(1, 0));
    EXPECT_LE(std::abs(o2.at<float>(0, 0) - tail_x), 6.0f);  // within the 5-point window
    // The centreline may not leave the body: no pixel of it may fall where the mask is 0.
    EXPECT_EQ(cv::countNonZero(r.at("centerline_mask").as_mat() & (mask == 0)), 0);
  }
}

TEST(LarvaPoseAnatomicalPose, ProfileDecisions) {
  // Thick end on the left, network head evidence on the thin right end.
  const cv::Mat mask = drawn_larva(40, 80, 15, 60, 20);
  const cv::Mat hp = peak_at(mask.size(), {60, 20}, 0.5f);
  cv::Mat appearance = cv::Mat::zeros(mask.size(), CV_32F);
  cv::circle(appearance, {14, 20}, 6, cv::Scalar(1.0), cv::FILLED);
  struct Row {
    const char* profile;
    bool with_appearance;
    bool head_left;
    const char* source;
  };
  // Width votes left and the network votes right. The first profile follows the network even
  // against appearance; the second follows the thick end. The third sides with the network until
  // appearance also points left, and then turns, while its source text stays the same.
  const std::vector<Row> rows{
      {"neural_head_priority_v1", false, false, "neural_head_priority"},
      {"neural_head_priority_v1", true, false, "neural_head_priority"},
      {"anatomical_appearance_v1", false, true, "terminal_thickness"},
      {"anatomical_appearance_v1", true, true, "terminal_thickness_and_head_appearance"},
      {"structural_neural_consensus_v2", false, false, "structural_neural_consensus"},
      {"structural_neural_consensus_v2", true, true, "structural_neural_consensus"},
  };
  for (const auto& row : rows) {
    AnatomicalOptions o;
    o.evidence.head_probability = &hp;
    if (row.with_appearance) o.evidence.head_appearance_evidence = &appearance;
    o.orientation_profile = row.profile;
    const Record r = anatomical_pose_from_mask(mask, o);
    const float head_x = r.at("keypoints_xy").as_mat().at<float>(0, 0);
    // The ends lie near columns 15 and 60, so column 40 separates them with room for a few pixels
    // of shift.
    EXPECT_EQ(head_x < 40, row.head_left) << row.profile << " " << row.with_appearance << " " << head_x;
    EXPECT_EQ(r.at("orientation_source").as_text(), row.source);
    EXPECT_EQ(r.at("orientation_profile").as_text(), row.profile);
  }
}

TEST(LarvaPoseAnatomicalPose, NotFoundFormsAndProfileCheck) {
  const cv::Mat empty = cv::Mat::zeros(20, 20, CV_32F);
  AnatomicalOptions unknown;
  unknown.orientation_profile = "x";
  // The profile name is not checked until there is a body to orient: an empty mask with an unknown
  // profile returns the not-found record instead of throwing.
  const Record none = anatomical_pose_from_mask(empty, unknown);
  EXPECT_EQ(none.keys(), (std::vector<std::string>{"found", "mask", "keypoints_xy"}));
  EXPECT_FALSE(none.at("found").as_bool());
  EXPECT_TRUE(none.at("keypoints_xy").is_none());
  // Three pixels: the component is kept in the mask, nothing else.
  cv::Mat small = cv::Mat::zeros(20, 20, CV_8U);
  small.at<std::uint8_t>(2, 2) = small.at<std::uint8_t>(2, 3) = small.at<std::uint8_t>(3, 3) = 9;
  small.at<std::uint8_t>(10, 10) = 1;
  const Record three = anatomical_pose_from_mask(small, unknown);
  EXPECT_FALSE(three.at("found").as_bool());
  // Four pixels were set and three remain, so the lone pixel at (10, 10) is dropped and the larger
  // component kept. Three pixels are too few for a pose, while the 2 x 2 blob of the next test,
  // with four, is found.
  EXPECT_EQ(cv::countNonZero(three.at("mask").as_mat()), 3);
  try {
    anatomical_pose_from_mask(drawn_larva(40, 80, 15, 60, 20), unknown);
    ADD_FAILURE() << "accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Unknown orientation profile: x");
  }
  // Names are matched with their case, so this spelling of a valid profile is rejected too.
  unknown.orientation_profile = "Neural_Head_Priority_v1";
  EXPECT_THROW(anatomical_pose_from_mask(drawn_larva(40, 80, 15, 60, 20), unknown), InvalidArgument);
}

// Thinning a blob this small can leave hardly any path, and head and tail could then fall on one
// point, which has no direction. Both assignments are checked, and a shared x or y alone is
// allowed.
TEST(LarvaPoseAnatomicalPose, CompactBlobHasDistinctHeadAndTail) {
  for (int side : {2, 3}) {
    cv::Mat blob = cv::Mat::zeros(12, 12, CV_8U);
    blob(cv::Rect(5, 5, side, side)).setTo(255);
    const Record r = anatomical_pose_from_mask(blob);
    // This has to stop the test, because a not-found record has no opposite_keypoints_xy to read
    // below.
    ASSERT_TRUE(r.at("found").as_bool());
    const cv::Mat& k = r.at("keypoints_xy").as_mat();
    EXPECT_FALSE(k.at<float>(0, 0) == k.at<float>(2, 0) && k.at<float>(0, 1) == k.at<float>(2, 1)) << side;
    const cv::Mat& o = r.at("opposite_keypoints_xy").as_mat();
    EXPECT_FALSE(o.at<float>(0, 0) == o.at<float>(2, 0) && o.at<float>(0, 1) == o.at<float>(2, 1)) << side;
  }
}

TEST(LarvaPoseAnatomicalPose, CenterlineSource) {
  const cv::Mat mask = drawn_larva(40, 80, 15, 60, 20);
  cv::Mat full = cv::Mat::zeros(mask.size(), CV_32F), partial = cv::Mat::zeros(mask.size(), CV_32F);
  // The full line runs the length of the body, columns 9 to 61. The partial one ends at column 25,
  // about a third of the way, so the mask's own centreline must be used and the source must say
  // why.
  cv::line(full, {9, 20}, {61, 20}, cv::Scalar(0.9), 3);
  cv::line(partial, {9, 20}, {25, 20}, cv::Scalar(0.9), 3);
  const std::vector<std::pair<const cv::Mat*, std::string>> rows{{nullptr, "body_mask"},
                                                                 {&full, "neural_centerline_constrained_to_body"},
                                                                 {&partial, "body_mask_incomplete_neural_centerline"}};
  for (const auto& [cl, source] : rows) {
    AnatomicalOptions o;
    o.centerline_probability = cl;
    EXPECT_EQ(anatomical_pose_from_mask(mask, o).at("centerline_source").as_text(), source);
  }
}

// Builds just the fields the history step works on. The darkness list has three entries on
// purpose, so that a flip can be seen to swap pairs and leave other lists alone. There is no
// "pose" key, which lets the flip test see it being added.
Record pose_for_history(std::array<float, 6> current, std::array<float, 6> opposite, double confidence, List widths) {
  Record r;
  r.set("found", true);
  r.set("keypoints_xy", points3(current));
  r.set("opposite_keypoints_xy", points3(opposite));
  r.set("head_tail_confidence", confidence);
  r.set("orientation_source", "terminal_thickness");
  r.set("terminal_widths", std::move(widths));
  r.set("terminal_head_evidence", List{Value(0.1), Value(0.2)});
  r.set("terminal_neural_reliability", 0.4);
  r.set("terminal_current_darkness", List{Value(0.1), Value(0.2), Value(0.3)});
  return r;
}

// The cost of an assignment is the distance of its head and tail from the previous ones. The
// opposite here has its tail in place, so its cost equals opposite_head_x.
TEST(LarvaPoseStabilize, MarginsAndVeto) {
  const cv::Mat previous = points3({0, 0, 50, 0, 100, 0});
  // Current cost 10.0 (5 at the head, 5 at the tail).
  const std::array<float, 6> current{5, 0, 50, 0, 105, 0};
  struct Row {
    float opposite_head_x;
    List widths;
    double margin;
    bool flips;
  };
  const List plain{Value(2.0), Value(2.0)}, contradicting{Value(1.0), Value(2.0)};
  // A flip needs a lead above the margin: 10 - 8.5 = 1.5 keeps, 10 - 8.4 = 1.6 flips. When the
  // head end is half as wide as the tail end, the lead must be larger: it has to exceed 6 for a
  // margin of 1.5 (4.0 keeps, 3.9 flips) and 9 for a margin of 3.0.
  const std::vector<Row> rows{{8.5f, plain, 1.5, false},         {8.4f, plain, 1.5, true},
                              {4.0f, contradicting, 1.5, false}, {3.9f, contradicting, 1.5, true},
                              {1.0f, contradicting, 3.0, false}, {0.9f, contradicting, 3.0, true}};
  for (const auto& row : rows) {
    const Record r = pose_for_history(current, {row.opposite_head_x, 0, 50, 0, 100, 0}, 0.2, row.widths);
    const auto out = stabilize_pose_orientation(r, &previous, row.margin);
    EXPECT_EQ(out.has_value(), row.flips) << row.opposite_head_x;
  }
  // A confident pose is only examined when its widths contradict it.
  const Record confident = pose_for_history(current, {0, 0, 50, 0, 100, 0}, 0.35, plain);
  // The opposite cost is 0, so history would clearly flip this pose; the confidence of 0.35 alone
  // prevents it, and 0.3499 does not.
  EXPECT_FALSE(stabilize_pose_orientation(confident, &previous));
  const Record examined = pose_for_history(current, {0, 0, 50, 0, 100, 0}, 0.3499, plain);
  EXPECT_TRUE(stabilize_pose_orientation(examined, &previous));
  // None of these is a contradiction: 1.2 against 2.0 is a ratio of 0.6, where 0.5 counts as one;
  // the second has a zero tail width; the third lacks the tail width. The decision is called
  // directly because a kept pose returns no record in which to read the flag.
  for (const List& widths : {List{Value(1.2), Value(2.0)}, List{Value(1.0), Value(0.0)}, List{Value(1.0)}}) {
    OrientationInputs in;
    in.found = in.has_opposite = true;
    for (const auto& w : widths) in.widths.push_back(w.as_double());
    in.previous = &previous;
    in.current = points3(current);
    in.opposite = points3({0, 0, 50, 0, 100, 0});
    EXPECT_FALSE(decide_orientation(in, 1.5).extreme_thickness_contradiction);
  }
  // Previous keypoints that are not three finite points keep.
  const cv::Mat wrong = cv::Mat::zeros(2, 3, CV_32F);
  const cv::Mat with_nan = points3({0, 0, 50, std::nanf(""), 100, 0});
  EXPECT_FALSE(stabilize_pose_orientation(examined, &wrong));
  EXPECT_FALSE(stabilize_pose_orientation(examined, &with_nan));
  EXPECT_FALSE(stabilize_pose_orientation(examined, nullptr));
}

TEST(LarvaPoseStabilize, ABodyThatMovedMoreThanHalfItsLengthKeepsItsEnds) {
  // Previous body 100 long on y = 0; now reversed on a parallel line `side`
  // away, so the opposite ends lie nearer the old ones.
  const cv::Mat previous = points3({0, 0, 50, 0, 100, 0});
  for (const auto& [side, flips] :
       {std::pair{40.0f, true}, std::pair{49.9f, true}, std::pair{50.1f, false}, std::pair{60.0f, false}}) {
    const Record r = pose_for_history({100, side, 50, side, 0, side}, {0, side, 50, side, 100, side}, 0.2,
                                      List{Value(2.0), Value(2.0)});
    EXPECT_EQ(stabilize_pose_orientation(r, &previous).has_value(), flips) << side;
  }
}

TEST(LarvaPoseStabilize, AThickHeadEndIsNotTurnedIntoTheTail) {
  const cv::Mat previous = points3({0, 0, 50, 0, 100, 0});
  // The history alone would flip (cost 10 against 0).
  for (const auto& [tail_width, flips] :
       {std::pair{1.0, false}, std::pair{1.09, false}, std::pair{1.1, true}, std::pair{2.0, true}}) {
    const Record r =
        pose_for_history({5, 0, 50, 0, 105, 0}, {0, 0, 50, 0, 100, 0}, 0.2, List{Value(2.0), Value(tail_width)});
    EXPECT_EQ(stabilize_pose_orientation(r, &previous).has_value(), flips) << tail_width;
  }
}

TEST(LarvaPoseStabilize, FlippedRecord) {
  const cv::Mat previous = points3({0, 0, 50, 0, 100, 0});
  Record r = pose_for_history({5, 0, 50, 0, 105, 0}, {0, 0, 50, 0, 100, 0}, 0.1, List{Value(1.0), Value(2.0)});
  const auto out = stabilize_pose_orientation(r, &previous);
  ASSERT_TRUE(out);
  // Replaced values keep their places in the key order; the new pose and the two orientation flags
  // come at the end.
  EXPECT_EQ(out->keys(),
            (std::vector<std::string>{"found", "keypoints_xy", "opposite_keypoints_xy", "head_tail_confidence",
                                      "orientation_source", "terminal_widths", "terminal_head_evidence",
                                      "terminal_neural_reliability", "terminal_current_darkness", "pose",
                                      "orientation_flipped_by_history", "orientation_extreme_thickness_veto"}));
  EXPECT_TRUE(equal(out->at("keypoints_xy"), r.at("opposite_keypoints_xy")));
  EXPECT_TRUE(equal(out->at("opposite_keypoints_xy"), r.at("keypoints_xy")));
  EXPECT_EQ(out->at("orientation_source").as_text(), "contiguous_temporal_history");
  // The flag records that the widths contradicted the original head, not that the flip was
  // refused: the lead of 10 was enough even for the larger margin.
  EXPECT_TRUE(out->at("orientation_extreme_thickness_veto").as_bool());
  // The pair is swapped with the keypoints, so index 0 still describes the head end after the
  // flip.
  EXPECT_DOUBLE_EQ(out->at("terminal_widths").as_list()[0].as_double(), 2.0);
  EXPECT_DOUBLE_EQ(out->at("terminal_head_evidence").as_list()[0].as_double(), 0.2);
  EXPECT_DOUBLE_EQ(out->at("terminal_current_darkness").as_list()[0].as_double(), 0.1);  // three entries stay
  // The pose is computed again from the swapped points: the head is now at (0, 0) and the centre
  // at (50, 0), so the heading points along negative x.
  EXPECT_EQ(out->at("pose").as_record().at("heading_degrees").as_double(), 180.0);
  // Stabilising the flipped record again with the same history keeps it.
  EXPECT_FALSE(stabilize_pose_orientation(*out, &previous));
  // Not found, or no opposite, keeps.
  Record lost = r;
  lost.set("found", false);
  EXPECT_FALSE(stabilize_pose_orientation(lost, &previous));
  Record no_opposite = r;
  no_opposite.set("opposite_keypoints_xy", None{});
  EXPECT_FALSE(stabilize_pose_orientation(no_opposite, &previous));
}

TEST(LarvaPoseDarkLine, LineWidths) {
  // The rows fit 1.4% of the size, rounded half to even and at least 2. For 250 that is 3.5,
  // giving 4; for 750 it is 10.5, giving 10; for 100 it is 1.4, raised to 2.
  EXPECT_EQ(dark_line_thickness(100), 2);
  EXPECT_EQ(dark_line_thickness(179), 3);
  EXPECT_EQ(dark_line_thickness(250), 4);
  EXPECT_EQ(dark_line_thickness(750), 10);
}

// A 100 x 100 white crop with a short head blob and a dark tail line running up from it.
struct EdgeScene {
  cv::Mat mask, intensity;
};
// The rectangle's corners are inclusive, so it covers columns 48 to 51 and body_length rows, the
// same pixels as the Rect darkened in the image. body_length may be at most 30, or that Rect
// leaves the 100-row crop. The line is drawn in the intensity alone, so the mask does not know of
// it.
EdgeScene edge_scene(int body_length, int line_length) {
  EdgeScene s;
  s.mask = cv::Mat::zeros(100, 100, CV_8U);
  cv::rectangle(s.mask, {48, 70}, {51, 70 + body_length - 1}, cv::Scalar(255), cv::FILLED);
  s.intensity = cv::Mat(100, 100, CV_32F, cv::Scalar(0.95));
  s.intensity(cv::Rect(48, 70, 4, body_length)).setTo(0.2);
  cv::line(s.intensity, {50, 70}, {50, 70 - line_length}, cv::Scalar(0.3), 2);
  return s;
}

TEST(LarvaPoseDarkLine, ExtendsAShortBodyAlongTheLine) {
  const EdgeScene s = edge_scene(6, 20);
  const Pruning p = extend_short_edge_body_with_dark_line(s.mask, &s.intensity);
  ASSERT_TRUE(p.record);
  EXPECT_EQ(p.record->keys(), (std::vector<std::string>{"source", "length_pixels", "touch_distance_pixels",
                                                        "extrapolated_pixels", "score"}));
  EXPECT_EQ(p.record->at("source").as_text(), "current_frame_dark_line_extension");
  const double length = p.record->at("length_pixels").as_double();
  EXPECT_GE(length, 12.0);
  EXPECT_LE(length, 42.0);
  // Short lines are lengthened by 60% of their length, at most 8 pixels, and lines of 16 or more
  // not at all: 13 would give 7.8, and 15 would give 8 rather than 9. The exact length is left
  // open, so the expected value is derived from the one reported.
  const double expected_extra = length < 16.0 ? std::min(0.6 * length, 8.0) : 0.0;
  EXPECT_NEAR(p.record->at("extrapolated_pixels").as_double(), expected_extra, 1e-9);
  EXPECT_EQ(p.mask.at<std::uint8_t>(60, 50), 255);         // along the line
  EXPECT_EQ(cv::countNonZero(s.mask & (p.mask == 0)), 0);  // the body stays
  // A pixel far from both body and line must stay clear, so a result that simply fills the crop
  // fails.
  EXPECT_EQ(p.mask.at<std::uint8_t>(20, 20), 0);
}

TEST(LarvaPoseDarkLine, DeclinesAndNormalises) {
  // No intensity: 0/255 normalisation (1 and 7 both become 255), no record.
  cv::Mat mask = cv::Mat::zeros(100, 100, CV_8U);
  mask.at<std::uint8_t>(50, 50) = 1;
  mask.at<std::uint8_t>(50, 51) = 7;
  const Pruning none = extend_short_edge_body_with_dark_line(mask, nullptr);
  EXPECT_FALSE(none.record);
  EXPECT_EQ(cv::countNonZero(none.mask == 255), 2);
  // An empty mask stays empty whatever the image.
  const EdgeScene s = edge_scene(6, 20);
  const cv::Mat empty = cv::Mat::zeros(100, 100, CV_8U);
  const Pruning e = extend_short_edge_body_with_dark_line(empty, &s.intensity);
  EXPECT_FALSE(e.record);
  EXPECT_EQ(cv::countNonZero(e.mask), 0);
  // S = 100: a body path of 11 pixels is not short (11 >= 10.5).
  const EdgeScene long_body = edge_scene(15, 20);
  // This guards the case below: if thinning gave a path of 10 pixels, the body would count as
  // short and the next line would no longer test the length limit.
  ASSERT_EQ(skeleton_diameter_path(thin_binary_mask(long_body.mask)).size(), 11u);
  EXPECT_FALSE(extend_short_edge_body_with_dark_line(long_body.mask, &long_body.intensity).record);
  // A uniform image has no segments.
  const cv::Mat flat(100, 100, CV_32F, cv::Scalar(0.5));
  // The same mask is extended in the test above, so here the refusal comes from the image.
  EXPECT_FALSE(extend_short_edge_body_with_dark_line(s.mask, &flat).record);
}

TEST(LarvaPoseConcurrency, ThreadsGiveTheRecordsOfOneThread) {
  std::vector<cv::Mat> masks;
  std::vector<cv::Mat> heads;
  for (int i = 0; i < 24; ++i) {
    const int hx = 10 + i % 7, tx = 50 + i % 11;
    // Odd cases have the thick end on the left and even ones on the right, and the head peak
    // follows it. Position, height and peak value vary too, so a result that leaked from one call
    // to another would be likely to differ.
    masks.push_back(i % 2 ? drawn_larva(40, 80, hx, tx, 15 + i % 9) : drawn_larva(40, 80, tx, hx, 15 + i % 9));
    heads.push_back(peak_at(masks.back().size(), {i % 2 ? hx : tx, 15 + i % 9}, 0.3f + 0.02f * i));
  }
  // Each call has its own options and reads the shared masks and heads without changing them. Both
  // vectors are complete by now, so the addresses taken into heads stay valid.
  auto decode = [&](std::size_t i) {
    AnatomicalOptions o;
    o.evidence.head_probability = &heads[i];
    o.orientation_profile = ORIENTATION_PROFILES[i % 3];
    return anatomical_pose_from_mask(masks[i], o);
  };
  std::vector<Record> serial;
  for (std::size_t i = 0; i < masks.size(); ++i) serial.push_back(decode(i));
  // Sized before the threads start, so that they write to existing elements and the vector does
  // not move under them.
  std::vector<Record> parallel(masks.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes indices 23 - t, 19 - t and so on, so no two threads write the same element
      // and together they cover all 24. They run backwards, unlike the serial loop. The index is
      // unsigned: subtracting 4 from 3 or less wraps to a huge value, which fails i < masks.size()
      // and ends the loop.
      for (std::size_t i = masks.size() - 1 - t; i < masks.size(); i -= 4) parallel[i] = decode(i);
    });
  // Joining must come before the comparison, which reads what the threads wrote.
  for (auto& th : threads) th.join();
  for (std::size_t i = 0; i < masks.size(); ++i) EXPECT_TRUE(equal(serial[i], parallel[i])) << i;
}

}  // namespace
}  // namespace zorvela::larva_pose
