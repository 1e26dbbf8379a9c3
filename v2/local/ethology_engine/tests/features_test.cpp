/*
 * Checks the pose metrics, frame features, zone labels, motion states and heading differences
 * against numbers worked out by hand, and two of the calculations also against plain reference
 * formulas on random input. Samples start from at(), which sets only frame, time and position; a
 * test adds the pose fields it needs and passes the sample on alone or in a list. Generators have
 * fixed seeds, so a failure repeats on the next run. In the worked pose example one sample is
 * changed step by step, so each block depends on those before it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "ethology_engine/features.h"

namespace eth = zorvela::ethology;

namespace {

eth::TrackPoint at(std::int64_t frame, double t, double x, double y) {
  eth::TrackPoint p;
  p.frame = frame, p.time_sec = t, p.x = x, p.y = y;
  return p;
}

}  // namespace

TEST(PoseMetrics, WorkedExampleAndTheRulesAroundIt) {
  eth::TrackPoint p = at(1, 0, 0, 0);
  p.head_x = 0.0, p.head_y = 0.0, p.tail_tip_x = 10.0, p.tail_tip_y = 0.0;
  p.tail_points_x = {0, 4, 8, 10};
  p.tail_points_y = {0, 2, 1, 0};
  p.tail_points_semantics = "body_centerline";
  p.native_pose_confidence = 0.8;
  auto m = eth::pose_metrics_for_point(p);
  EXPECT_EQ(m.head_tail_length_px, 10.0);
  // The steps (4,2), (4,-1) and (2,-1) have lengths 4.472, 4.123 and 2.236, together 10.831. The
  // bend index is that path over the head-tail length, less one: 10.831 / 10 - 1 = 0.083. The axis
  // here is the x axis, so the amplitude is the largest y, 2.
  EXPECT_EQ(m.centerline_length_px, 10.831309558117031);
  EXPECT_EQ(m.body_bend_index, 0.08313095581170304);
  EXPECT_EQ(m.tail_amplitude_px, 2.0);
  EXPECT_EQ(m.pose_confidence, 0.8);
  EXPECT_TRUE(m.has_pose);

  // Semantics written another way still count; a motion-axis proxy head does not.
  p.tail_points_semantics = " Body-Centerline ";
  EXPECT_EQ(eth::pose_metrics_for_point(p).centerline_length_px, 10.831309558117031);
  p.body_axis_source = "Motion-Axis-Proxy";
  m = eth::pose_metrics_for_point(p);
  // Without a head and tail there is no axis to measure the points from and no length to divide
  // the path by, so amplitude and bend are 0 as well.
  EXPECT_EQ(m.head_tail_length_px, 0.0);
  EXPECT_EQ(m.tail_amplitude_px, 0.0);
  EXPECT_EQ(m.body_bend_index, 0.0);
  EXPECT_TRUE(m.has_pose);  // the polyline alone

  // Not anatomical points: the centre line falls back to the head-tail length.
  p.body_axis_source.reset();
  p.tail_points_semantics = "motion_axis_proxy";
  m = eth::pose_metrics_for_point(p);
  EXPECT_EQ(m.centerline_length_px, 10.0);
  EXPECT_EQ(m.body_bend_index, 0.0);
  EXPECT_EQ(m.tail_amplitude_px, 0.0);
  EXPECT_TRUE(m.has_pose);

  // Unequal coordinate counts: no path, fall-back length, no amplitude.
  p.tail_points_semantics = "tail_midline";
  p.tail_points_x = {0, 4, 8, 10, 12};
  m = eth::pose_metrics_for_point(p);
  EXPECT_EQ(m.centerline_length_px, 10.0);
  EXPECT_EQ(m.tail_amplitude_px, 0.0);

  // Two points: a length but no amplitude.
  p.tail_points_x = {0, 3};
  p.tail_points_y = {0, 4};
  // The point (3,4) lies 4 pixels off the axis, yet the amplitude stays 0 because it takes at
  // least three points.
  m = eth::pose_metrics_for_point(p);
  EXPECT_EQ(m.centerline_length_px, 5.0);
  EXPECT_EQ(m.tail_amplitude_px, 0.0);

  // Head and tail tip at one place.
  p.tail_tip_x = 0.0;
  p.tail_points_x = {0, 3, 6};
  p.tail_points_y = {0, 4, 8};
  m = eth::pose_metrics_for_point(p);
  EXPECT_EQ(m.head_tail_length_px, 0.0);
  // The path is 5 + 5 = 10, but the head-tail length it would be divided by is 0, so the bend
  // index is set to 0 instead of becoming infinite.
  EXPECT_EQ(m.body_bend_index, 0.0);
  EXPECT_EQ(m.tail_amplitude_px, 0.0);
  EXPECT_EQ(m.centerline_length_px, 10.0);

  // Nothing at all; the confidence is clamped.
  eth::TrackPoint bare = at(1, 0, 0, 0);
  bare.head_x = 1.0, bare.head_y = 1.0, bare.tail_tip_x = 2.0;  // three of four
  bare.native_pose_confidence = 1.7;
  m = eth::pose_metrics_for_point(bare);
  EXPECT_FALSE(m.has_pose);
  EXPECT_EQ(m.head_tail_length_px, 0.0);
  EXPECT_EQ(m.pose_confidence, 1.0);
  bare.native_pose_confidence = -0.2;
  EXPECT_EQ(eth::pose_metrics_for_point(bare).pose_confidence, 0.0);

  EXPECT_EQ(eth::perpendicular_distance_to_axis(-5, 0, 0, 0, 10, 0), 0.0);  // beyond the head, on the line
  EXPECT_EQ(eth::path_length(std::vector<double>{1}, std::vector<double>{1}), 0.0);
}

// The tail amplitude is the largest distance of a point from the head-tail
// axis and the centre line the sum of its steps, to the bit, however many
// points, with a NaN point now and then.
TEST(PoseMetrics, AmplitudeAndCentreLineOfRandomPoses) {
  std::mt19937_64 rng(182);
  std::uniform_real_distribution<double> pixel(0.0, 640.0), offset(-15.0, 15.0);
  std::size_t differing = 0;
  for (int i = 0; i < 20000; ++i) {
    eth::TrackPoint p = at(1, 0, 0, 0);
    const double x = pixel(rng), y = pixel(rng);
    p.head_x = x + offset(rng), p.head_y = y + offset(rng), p.tail_tip_x = x + offset(rng),
    p.tail_tip_y = y + offset(rng);
    // Three to eight points, since fewer than three would give no amplitude to compare.
    const int n = 3 + i % 6;
    for (int k = 0; k < n; ++k) {
      p.tail_points_x.push_back(i % 97 == 0 && k == 1 ? std::nan("") : x + offset(rng));
      p.tail_points_y.push_back(y + offset(rng));
    }
    p.tail_points_semantics = "body_centerline";
    double peak = 0.0, length = 0.0;
    for (int k = 0; k < n; ++k) {
      // The order of the arguments matters: std::max returns its first one when the comparison
      // with NaN is false, so a NaN distance leaves the peak as it was. The length has no such
      // guard and turns NaN with the first NaN step.
      peak = std::max(peak, eth::perpendicular_distance_to_axis(p.tail_points_x[k], p.tail_points_y[k], *p.head_x,
                                                                *p.head_y, *p.tail_tip_x, *p.tail_tip_y));
      if (k > 0)
        length += std::hypot(p.tail_points_x[k] - p.tail_points_x[k - 1], p.tail_points_y[k] - p.tail_points_y[k - 1]);
    }
    const auto m = eth::pose_metrics_for_point(p);
    // The peak is never NaN and can be compared by its bits. The length can be, and NaN is not
    // equal to itself, so that case is tested apart.
    const bool same = std::bit_cast<std::uint64_t>(m.tail_amplitude_px) == std::bit_cast<std::uint64_t>(peak) &&
                      (std::isnan(length) ? std::isnan(m.centerline_length_px) : m.centerline_length_px == length);
    if (!same && differing++ < 5)
      ADD_FAILURE() << i << ": " << m.tail_amplitude_px << " vs " << peak << ", " << m.centerline_length_px << " vs "
                    << length;
  }
  EXPECT_EQ(differing, 0u);
}

TEST(FrameFeatures, TwoSampleThresholdsAndStates) {
  const std::vector<eth::TrackPoint> pts = {at(1, 0.0, 0, 0), at(2, 1.0, 3, 4)};
  auto [features, t] = eth::build_frame_features(pts);
  ASSERT_EQ(features.size(), 2u);
  EXPECT_TRUE(features[0].segment_start);
  EXPECT_EQ(features[0].state_label, "pause");
  EXPECT_FALSE(features[0].heading_deg);
  // The step (3,4) is 5 pixels in 1 second, and the speed rises from 0 to 5 in that second, which
  // gives the acceleration of 5.
  EXPECT_EQ(features[1].speed_px_per_sec, 5.0);
  EXPECT_EQ(features[1].acceleration_px_per_sec2, 5.0);
  EXPECT_NEAR(*features[1].heading_deg, 53.13, 0.01);
  EXPECT_EQ(features[1].angular_speed_deg_per_sec, 0.0);
  EXPECT_EQ(eth::threshold_values(t), (std::vector<double>{2.5, 5.0, 5.0, 5.0, 90.0, 10.0}));
  EXPECT_EQ(features[1].state_label, "burst_swim");

  auto still = eth::build_frame_features(std::vector<eth::TrackPoint>{at(1, 0, 2, 2), at(2, 0.1, 2, 2)});
  // With no movement at all the speed thresholds stay above 0, so a speed of 0 still falls under
  // pause.
  EXPECT_EQ(eth::threshold_values(still.second), (std::vector<double>{1.0, 1.0, 2.0, 3.0, 90.0, 10.0}));
  EXPECT_EQ(still.first[1].state_label, "pause");
  EXPECT_FALSE(still.first[1].heading_deg);

  auto one = eth::build_frame_features(std::vector<eth::TrackPoint>{at(1, 0, 0, 0)});
  EXPECT_TRUE(one.first.empty());
  EXPECT_EQ(eth::threshold_values(one.second), (std::vector<double>(6, 0.0)));
}

TEST(FrameFeatures, SegmentsHeadingsAndTimeSteps) {
  auto starts = [](std::vector<std::int64_t> frames) {
    std::vector<eth::TrackPoint> pts;
    for (std::size_t i = 0; i < frames.size(); ++i) pts.push_back(at(frames[i], 0.1 * i, static_cast<double>(i), 0));
    std::string out;
    for (const auto& f : eth::build_frame_features(pts).first) out += f.segment_start ? "S" : ".";
    return out;
  };
  // Only a step forward of more than one frame opens a segment. A repeated or a lower frame number
  // does not.
  EXPECT_EQ(starts({1, 2, 4}), "S.S");
  EXPECT_EQ(starts({1, 2, 3}), "S..");
  EXPECT_EQ(starts({1, 2, 2}), "S..");
  EXPECT_EQ(starts({1, 2, 1}), "S..");

  // A row where the tracker broke the trajectory starts a segment without a
  // gap: the jump to it is no step of the animal.
  std::vector<eth::TrackPoint> broken = {at(1, 0.0, 0, 0), at(2, 0.1, 1, 0), at(3, 0.2, 40, 0), at(4, 0.3, 41, 0)};
  broken[2].segment_start = true;
  const auto bf = eth::build_frame_features(broken).first;
  EXPECT_TRUE(bf[2].segment_start);
  // Taken as movement, the jump of 39 pixels in 0.1 s would read as 390 pixels per second.
  EXPECT_EQ(bf[2].speed_px_per_sec, 0.0);
  EXPECT_NEAR(bf[3].speed_px_per_sec, 10.0, 1e-9);

  // A standstill keeps the heading; the next move turns from it. Equal times use 1e-06 s.
  const std::vector<eth::TrackPoint> pts = {at(1, 0.0, 0, 0), at(2, 0.1, 1, 0), at(3, 0.2, 1, 0), at(4, 0.3, 1, 1),
                                            at(5, 0.3, 2, 1)};
  auto [f, t] = eth::build_frame_features(pts);
  EXPECT_EQ(f[1].heading_deg, 0.0);
  EXPECT_EQ(f[1].angular_speed_deg_per_sec, 0.0);  // first move of the segment
  EXPECT_EQ(f[2].heading_deg, 0.0);
  EXPECT_EQ(f[2].speed_px_per_sec, 0.0);
  // The heading held through the standstill is 0 and the new move points along y, at 90 degrees:
  // 90 / 0.1 s = 900.
  EXPECT_NEAR(f[3].angular_speed_deg_per_sec, 900.0, 1e-9);
  EXPECT_NEAR(f[4].speed_px_per_sec, 1e6, 1e-3);
}

TEST(FrameFeatures, ZonesStatesAndAngles) {
  // The limits lie near the thirds of a 0 to 100 range, and the middle third includes 33.33 and
  // 66.67. Zero, negative and absent coordinates are unmapped, while values above 100 still count
  // as right or bottom. A small y is the top.
  const std::tuple<std::optional<double>, std::optional<double>, std::string_view> zones[] = {
      {33.33, 50, "center_zone"},
      {33.32, 50, "left_zone"},
      {66.67, 50, "center_zone"},
      {66.68, 50, "right_zone"},
      {0.0, 50, "unmapped_zone"},
      {-1.0, 50, "unmapped_zone"},
      {50, std::nullopt, "unmapped_zone"},
      {10, 50, "left_zone"},
      {50, 10, "top_zone"},
      {50, 50, "center_zone"},
      {80, 90, "bottom_right_zone"},
      {20, 90, "bottom_left_zone"},
      {10, 10, "top_left_zone"},
      {150, 10, "top_right_zone"},
      {50, 120, "bottom_zone"},
  };
  for (const auto& [x, y, label] : zones)
    EXPECT_EQ(eth::zone_label_for(x, y), label) << x.value_or(-99) << "," << y.value_or(-99);

  const eth::Thresholds t{2.0, 4.0, 6.0, 10.0, 90.0, 20.0};
  // The limits are inclusive: a speed of exactly 2 is still a pause and one of exactly 10 already
  // a burst. An acceleration of 20 makes a burst even at speed 7, which would otherwise be a
  // cruise.
  EXPECT_EQ(eth::classify_motion_state(2.0, 0, 0, t), "pause");
  EXPECT_EQ(eth::classify_motion_state(4.0, 0, 90.0, t), "reorientation");
  EXPECT_EQ(eth::classify_motion_state(3.0, 0, 500.0, t), "exploratory_swim");  // a fast turn below explore speed
  EXPECT_EQ(eth::classify_motion_state(10.0, 0, 0, t), "burst_swim");
  EXPECT_EQ(eth::classify_motion_state(7.0, 20.0, 0, t), "burst_swim");
  EXPECT_EQ(eth::classify_motion_state(7.0, 0, 0, t), "cruise");
  EXPECT_EQ(eth::classify_motion_state(5.0, 0, 0, t), "exploratory_swim");

  // The difference goes the short way round: from 170 to -170 is -340, which wraps to 20.
  EXPECT_EQ(eth::angular_delta_degrees(170, -170), 20.0);
  EXPECT_EQ(eth::angular_delta_degrees(10, 350), 20.0);
  EXPECT_EQ(eth::angular_delta_degrees(0, 180), 180.0);
  EXPECT_EQ(eth::angular_delta_degrees(180, 0), 180.0);
  EXPECT_EQ(eth::angular_delta_degrees(-90, 90), 180.0);
  EXPECT_EQ(eth::angular_delta_degrees(std::nullopt, 10), 0.0);
  EXPECT_EQ(eth::angular_delta_degrees(33, 33), 0.0);
  // Python's abs((b - a + 180) % 360 - 180) to the bit, for headings of
  // atan2 in degrees and for turns far outside them.
  auto python_form = [](double left, double right) {
    double m = std::fmod(right - left + 180.0, 360.0);
    // std::fmod keeps the sign of its first argument, where Python's % takes that of the divisor.
    // For 170 and -170 it gives -160, which becomes 200 here and then 20.
    if (m < 0) m += 360.0;
    return std::fabs(m - 180.0);
  };
  std::mt19937_64 rng(181);
  std::uniform_real_distribution<double> heading(-180.0, 180.0), far(-2000.0, 2000.0);
  std::size_t differing = 0;
  for (int i = 0; i < 200000; ++i) {
    const bool wide = i % 4 == 0;
    // One pair in eight is set half a turn apart, where the remainder wraps between 0 and 360 and
    // rounding matters most.
    const double left = wide ? far(rng) : heading(rng), right = i % 8 == 1 ? left + 180.0 : heading(rng);
    const double ours = eth::angular_delta_degrees(left, right), theirs = python_form(left, right);
    if (std::bit_cast<std::uint64_t>(ours) != std::bit_cast<std::uint64_t>(theirs) && differing++ < 5)
      ADD_FAILURE() << std::hexfloat << left << ", " << right << ": " << ours << " vs " << theirs;
  }
  EXPECT_EQ(differing, 0u);
}
