/*
 * Runs small hand-made tracks through the enrichment and checks the rows and the summary against
 * worked numbers. Most checks compare a row's or a value's repr, so key order and number form
 * count as well as the values. Heading, turn and speed depend on earlier rows, so the order and
 * the gaps in each track are part of what is tested. Where a row has no time, speeds follow from
 * frame numbers at the default of 30 frames per second.
 */
#include <gtest/gtest.h>

#include "posture_annotate/enrich.h"

namespace pa = zorvela::posture_annotate;
using zorvela::pyrepr::repr;
using zorvela::pyrepr::Value;

namespace {

// Text is compared in place of values so that a moved key, or an int that became a float, shows up
// as a difference.
std::vector<std::string> reprs(const std::vector<Value>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(repr(r));
  return out;
}

}  // namespace

// The step from (100, 50) to (103, 54) is 5 px in 1/30 s: heading atan2(4, 3) = 53.1301 degrees,
// speed 150. Frame 2 has no size, so the head lies 4 px ahead, at 103 + 4 * 0.6 = 105.4. Frame 3
// has not moved: it gets no speed and keeps the heading, and its longer side of 20 puts the head
// 10 px ahead, at 109.
TEST(BodyStateEnrich, WorkedTrackOfThreeFrames) {
  std::vector<Value> rows = {
      Value::dict({{"num", 2}, {"x", 103}, {"y", 54}}),
      Value::dict({{"num", 1}, {"x", 100}, {"y", 50}}),
      Value::dict({{"num", 3}, {"x", 103}, {"y", 54}, {"w", 20}, {"h", 10}}),
  };
  // The rows are given out of frame order; this copy shows that the caller's vector is neither
  // sorted nor enriched in place.
  const std::vector<Value> input = rows;
  pa::Enriched e = pa::enrich_track_rows(rows);
  EXPECT_EQ(reprs(rows), reprs(input));
  EXPECT_EQ(
      reprs(e.rows),
      (std::vector<std::string>{
          "{'num': 1, 'x': 100, 'y': 50}",
          "{'num': 2, 'x': 103, 'y': 54, 'heading_deg': 53.1301, 'speed_px_s': 150.0, 'head_x': 105.4, 'head_y': 57.2, "
          "'tail_tip_x': 100.6, 'tail_tip_y': 50.8, 'body_axis_source': 'motion_axis_proxy', 'body_axis_confidence': "
          "0.45, "
          "'tail_point_count': 2}",
          "{'num': 3, 'x': 103, 'y': 54, 'w': 20, 'h': 10, 'heading_deg': 53.1301, 'head_x': 109.0, 'head_y': 62.0, "
          "'tail_tip_x': 97.0, 'tail_tip_y': 46.0, 'body_axis_source': 'motion_axis_proxy', 'body_axis_confidence': "
          "0.45, "
          "'tail_point_count': 2}"}));
  const auto& s = e.summary;
  EXPECT_EQ(s["row_count"], 3);
  EXPECT_EQ(s["usable_position_rows"], 3);
  EXPECT_EQ(s["frames_with_heading"], 2);
  EXPECT_EQ(s["frames_with_speed"], 1);
  EXPECT_EQ(s["frames_with_motion_axis_proxy"], 2);
  EXPECT_EQ(s["heading_coverage_pct"], 66.67);
  EXPECT_EQ(s["proxy_axis_coverage_pct"], 66.67);
  EXPECT_EQ(s["status"], "completed");
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "runtime_version", "status", "row_count", "usable_position_rows", "frames_with_heading",
                      "frames_with_speed", "frames_with_pose_tail_centerline", "frames_with_trajectory_tail_trail",
                      "frames_with_motion_axis_proxy", "heading_coverage_pct", "pose_tail_centerline_coverage_pct",
                      "trajectory_tail_trail_coverage_pct", "proxy_axis_coverage_pct", "native_algorithm",
                      "scientific_cautions", "created_at"}));
  // The first two rows alone: one heading of two.
  auto two = pa::enrich_track_rows({input[0], input[1]});
  EXPECT_EQ(two.summary["heading_coverage_pct"], 50.0);
  // One heading out of three rows.
  auto one = pa::enrich_track_rows({input[0], input[1], Value::dict({{"num", 9}, {"qc_status", "Missing"}})});
  // Coverage is taken over all rows, so the missing one still counts in the divisor: 1 of 3.
  EXPECT_EQ(one.summary["heading_coverage_pct"], 33.33);
}

TEST(BodyStateEnrich, EmptyAndSingleRow) {
  auto empty = pa::enrich_track_rows({});
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.summary["status"], "empty_track");
  // With no rows there is nothing to divide by, and the coverage is given as 0.
  EXPECT_EQ(empty.summary["heading_coverage_pct"], 0.0);
  auto single = pa::enrich_track_rows({Value::dict({{"x", 1}, {"y", 2}})});
  // A lone point has a usable position but no direction, so no field is added.
  EXPECT_EQ(repr(single.rows[0]), "{'x': 1, 'y': 2}");
  EXPECT_EQ(single.summary["usable_position_rows"], 1);
}

TEST(BodyStateEnrich, ProxyLengthRules) {
  struct Case {
    Value row;
    double half;
  };
  // Each `half` is the distance from the position to either end. A box gives half its longer side,
  // also when a side is text: "30" gives 15. A width of 0 rules the box out and the area decides.
  // With neither, the distance is 4. In the last row the null x gives way to coord_x.
  const std::vector<Case> cases = {
      {Value::dict({{"x", 0}, {"y", 0}, {"area", 25}}), 4.5},
      {Value::dict({{"x", 0}, {"y", 0}, {"area", 4}}), 3.0},
      {Value::dict({{"x", 0}, {"y", 0}}), 4.0},
      {Value::dict({{"x", 0}, {"y", 0}, {"w", 0}, {"h", 10}, {"area", 25}}), 4.5},
      {Value::dict({{"x", 0}, {"y", 0}, {"w", 12}, {"h", "30"}}), 15.0},
      {Value::dict({{"x", Value()}, {"coord_x", 0}, {"y", 0}}), 4.0},
  };
  for (const auto& c : cases) {
    // Heading 0 points along x, so the head's x is the half length itself and the tail's its
    // negative.
    auto est = pa::head_tail_from_tail_series(c.row, 0.0);
    // Must stop the test here, as the lines below dereference the optional.
    ASSERT_TRUE(est.head) << repr(c.row);
    EXPECT_DOUBLE_EQ(est.head->x, c.half) << repr(c.row);
    EXPECT_DOUBLE_EQ(est.tail->x, -c.half) << repr(c.row);
    EXPECT_EQ(est.source, "motion_axis_proxy");
  }
  EXPECT_EQ(pa::head_tail_from_tail_series(Value::dict({{"x", 0}, {"y", 0}}), std::nullopt).source, "missing");
}

TEST(BodyStateEnrich, AnatomicalSeriesAndTrails) {
  auto pose = Value::dict(
      {{"tail_points_x", "1,2,3"}, {"tail_points_y", "4, 5, 6"}, {"tail_points_semantics", "pose centerline"}});
  auto e = pa::enrich_track_rows({pose});
  // The first point is taken as the head and the last as the tail tip; the points between add only
  // to the count.
  EXPECT_EQ(repr(e.rows[0]),
            "{'tail_points_x': '1,2,3', 'tail_points_y': '4, 5, 6', 'tail_points_semantics': 'pose centerline', "
            "'head_x': 1.0, 'head_y': 4.0, 'tail_tip_x': 3.0, 'tail_tip_y': 6.0, "
            "'body_axis_source': 'pose_tail_centerline', 'body_axis_confidence': 0.85, 'tail_point_count': 3}");
  EXPECT_EQ(e.summary["frames_with_pose_tail_centerline"], 1);
  // None of these rows states its semantics; the tracker's or the detection's name marks the
  // points as a body line, and the field is filled in from that.
  for (const Value& marked :
       {Value::dict({{"tail_points_x", "1,3"}, {"tail_points_y", "4,6"}, {"source_tracker", "DeepLabCut"}}),
        Value::dict({{"tail_points_x", "1,3"}, {"tail_points_y", "4,6"}, {"detection", "head_tail_v2"}}),
        Value::dict({{"tail_points_x", "1,3"}, {"tail_points_y", "4,6"}, {"source_tracker", "zorvela_keypoint"}})}) {
    auto m = pa::enrich_track_rows({marked});
    EXPECT_EQ(repr(*m.rows[0].find("tail_points_semantics")), "'body_centerline'") << repr(marked);
  }
  // Unequal series with a marker: neither anatomical nor a trail.
  auto unequal = pa::enrich_track_rows({Value::dict(
      {{"tail_points_x", "1,x,3"}, {"tail_points_y", "4,5,6"}, {"tail_points_semantics", "body_centerline"}})});
  // "1,x,3" holds two numbers against three in the other series.
  EXPECT_EQ(unequal.summary["frames_with_pose_tail_centerline"], 0);
  EXPECT_EQ(unequal.summary["frames_with_trajectory_tail_trail"], 0);
  // Without a marker the points are taken as the path travelled: they are counted as a trail and
  // give no body axis.
  auto trail = pa::enrich_track_rows({Value::dict({{"tail_points_x", "1,2,3,4,5"}, {"tail_points_y", "1,2,3,4,5"}})});
  EXPECT_EQ(trail.summary["trajectory_tail_trail_coverage_pct"], 100.0);
  EXPECT_FALSE(trail.rows[0].contains("body_axis_source"));
  auto listed = pa::enrich_track_rows({Value::dict({{"tail_points_x", Value::list({1, 2})},
                                                    {"tail_points_y", Value::list({1, 2})},
                                                    {"tail_points_semantics", "body_centerline"}})});
  // The points are real lists here, and parse_csv_number_list takes nothing but strings.
  EXPECT_FALSE(listed.rows[0].contains("body_axis_source"));
}

TEST(BodyStateEnrich, MotionStateAcrossGapsAndUnusableRows) {
  std::vector<Value> rows = {
      Value::dict({{"num", 1}, {"x", 0}, {"y", 0}}),
      Value::dict({{"num", 2}, {"x", 10}, {"y", 0}}),
      Value::dict({{"num", 3}, {"detection", "No detection"}, {"x", 20}, {"y", 0}}),
      Value::dict({{"num", 4}, {"x", 30}, {"y", 0}}),
      Value::dict({{"num", 5}, {"x", 30}, {"y", 10}}),
      Value::dict({{"num", 6}, {"x", 30}, {"y", 0}}),
      Value::dict({{"num", 7}, {"raw_x", "bad"}, {"x", 5}, {"y", 0}}),
      Value::dict({{"num", 8}, {"x", 40}, {"y", 0}, {"time", "inf"}}),
  };
  auto e = pa::enrich_track_rows(rows);
  EXPECT_EQ(repr(e.rows[2]), repr(rows[2]));
  // The undetected row breaks the motion, so frame 4 starts afresh without a heading. Frame 5 then
  // has a heading but none before it to turn from.
  EXPECT_FALSE(e.rows[3].contains("heading_deg"));
  EXPECT_EQ(repr(*e.rows[4].find("heading_deg")), "90.0");
  EXPECT_FALSE(e.rows[4].contains("turn_angle_deg"));
  EXPECT_EQ(repr(*e.rows[5].find("turn_angle_deg")), "-180.0");
  // From 90 to -90 degrees is -180 in 1/30 s.
  EXPECT_EQ(repr(*e.rows[5].find("angular_speed_deg_s")), "-5400.0");
  // An oblique reversal: with the headings converted as degrees() does, the
  // change is exactly 180 and wraps to -180 (values from Python's own arithmetic).
  auto back = pa::enrich_track_rows({Value::dict({{"num", 1}, {"x", 0}, {"y", 0}}),
                                     Value::dict({{"num", 2}, {"x", -12}, {"y", 1}}),
                                     Value::dict({{"num", 3}, {"x", 0}, {"y", 0}})});
  EXPECT_EQ(repr(*back.rows[2].find("heading_deg")), "-4.7636");
  EXPECT_EQ(repr(*back.rows[2].find("turn_angle_deg")), "-180.0");
  EXPECT_EQ(repr(*back.rows[2].find("angular_speed_deg_s")), "-5400.0");
  // No position for motion, yet a proxy from x along the carried heading.
  EXPECT_FALSE(e.rows[6].contains("speed_px_s"));
  // The heading is carried over from frame 6. Straight along y it adds nothing to x, so the head
  // stays at 5.
  EXPECT_EQ(repr(*e.rows[6].find("heading_deg")), "-90.0");
  EXPECT_EQ(repr(*e.rows[6].find("head_x")), "5.0");
  // A non-finite time falls back to the frame number: 2 frames after frame 6.
  EXPECT_EQ(repr(*e.rows[7].find("speed_px_s")), "150.0");
  // Frames 3 and 7 are the two of eight that do not count.
  EXPECT_EQ(e.summary["usable_position_rows"], 6);
  // Equal times: the step is raised to 1e-06 s.
  auto same = pa::enrich_track_rows(
      {Value::dict({{"time", 1.0}, {"x", 0}, {"y", 0}}), Value::dict({{"time", 1.0}, {"x", 1}, {"y", 0}})});
  EXPECT_EQ(repr(*same.rows[1].find("speed_px_s")), "1000000.0");
  // A second pass replaces its own fields in place.
  auto again = pa::enrich_track_rows(e.rows);
  EXPECT_EQ(reprs(again.rows), reprs(e.rows));
}
