/*
 * Checks how imported pose points become track rows, working up from small pieces to whole frames.
 * Point names are ranked first, the head and tail labels are picked from that order, and then rows
 * and their summary are built from frame lists. Results are mostly compared exactly, because key
 * order, rounding and number spelling are part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "freeswim_bridge/result_values.h"
#include "pose_import_bridge/pose_import.h"

namespace zorvela::pose_import_bridge {
namespace {

using json::Value;

// A null z or score means the point has no such value; with no z in the frame, RowFields expects
// world_z to be nan.
Value point(double x, double y, Value z = nullptr, Value score = nullptr) {
  return {{"x", x}, {"y", y}, {"z", z}, {"score", score}};
}

// Sorts by the whole pair, rank first and then the lower-cased name, so equal ranks fall in text
// order and tail10 comes before tail2. Names that differ only in case compare equal, and the
// stable sort keeps them in input order.
std::vector<std::string> ranked(std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return _rank_point_name(a) < _rank_point_name(b); });
  return names;
}

TEST(PointRank, RankNumbers) {
  // The expected ranks for body and spine names are 20 plus their digits joined together: spine1_2
  // gives 20 + 12 = 32. A number too large for int64 stops at its maximum. head_tail ranks 0, so
  // the head word decides, and tail base with a space does not get the 80 of tail_base.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"Snout", 0},
      {"forehead", 0},
      {"Eye_L", 10},
      {"spine3", 23},
      {"spine1_2", 32},
      {"midbody10", 30},
      {"body", 20},
      {"mid_tail", 20},
      {"tail_base", 80},
      {"TailBase", 80},
      {"tail base", 100},
      {"Caudal_Fin", 100},
      {"pectoral_fin", 50},
      {"head_tail", 0},
      {"body99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& [name, rank] : cases) EXPECT_EQ(_rank_point_name(name).first, rank) << name;
  EXPECT_EQ(_rank_point_name("Snout").second, "snout");
  // The tie-break is the name as str.lower() gives it: a capital dotted I
  // becomes i and its dot, a closing capital sigma the final sigma.
  EXPECT_EQ(_rank_point_name("\u0130ris_\u03a3\u0391\u03a3").second, "i\u0307ris_\u03c3\u03b1\u03c2");
}

// In these cases the head is the first name in rank order, but the tail is not simply the last: a
// tail-named point goes before it. spine90 sorts behind tail, yet tail is picked for both ends.
// Without a tail name the last entry is taken, and a lone point serves as both.
TEST(PointRank, HeadAndTailPicks) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> head, tail;
  } cases[] = {
      {{"bodypart10", "bodypart2", "bodypart1"}, "bodypart1", "bodypart10"},
      {{"tail10", "tail2", "tail1"}, "tail1", "tail2"},
      {{"sleap_node_10", "sleap_node_9", "sleap_node_1"}, "sleap_node_1", "sleap_node_9"},
      {{"tail_tip", "snout", "nose"}, "nose", "tail_tip"},
      {{"head_tail", "head"}, "head", "head_tail"},
      {{"fin", "mid_tail"}, "mid_tail", "mid_tail"},
      {{"spine90", "tail"}, "tail", "tail"},
      {{"pectoral_fin", "dorsal_fin"}, "dorsal_fin", "pectoral_fin"},
      {{"centroid"}, "centroid", "centroid"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto order = ranked(c.names);
    EXPECT_EQ(_pick_head_label(order), c.head);
    EXPECT_EQ(_pick_tail_label(order), c.tail);
  }
  EXPECT_EQ(ranked({"Head", "head"}), (std::vector<std::string>{"Head", "head"}));
  EXPECT_EQ(ranked({"head", "Head"}), (std::vector<std::string>{"head", "Head"}));
}

TEST(PoseTrackRows, RowFields) {
  Value frames = Value::array();
  frames.push_back({{"frame_num", 2}, {"points", {{"tail", point(12.25, 7.0)}, {"nose", point(10.0, 5.0)}}}});
  auto built = _build_pose_track_rows(frames, "sleap", "long_format_csv", 30.0);
  // x and y are means over the points, (12.25 + 10.0) / 2 = 11.125, and time is (2 - 1) / 30. The
  // tail_points lists run from head to tail, nose first, while body_parts_json keeps the input
  // order.
  const Value& row = built.rows[0];
  EXPECT_EQ(row.size(), 24u);
  // Comparing the full text pins the key order and the Python spelling of values along with the
  // numbers.
  EXPECT_EQ(freeswim_bridge::_serialize_legacy_track_rows(built.rows),
            "\"{'num': 2, 'time': 0.033333, 'x': 11.125, 'y': 6.0, 'world_z': nan, 'x_zone': 0, 'y_zone': 0, "
            "'z_score': 0, 'area': 0, 'poza': 'pose_2pt', 'accuracy': '', 'detection': 'sleap', "
            "'tail_points_x': '10.0000,12.2500', 'tail_points_y': '5.0000,7.0000', 'pose_tool': 'sleap', "
            "'pose_import_format': 'long_format_csv', 'pose_point_count': 2, "
            "'body_parts_json': '{\"tail\":{\"x\":12.25,\"y\":7.0,\"z\":null,\"score\":null},"
            "\"nose\":{\"x\":10.0,\"y\":5.0,\"z\":null,\"score\":null}}', 'head_label': 'nose', "
            "'tail_label': 'tail', 'head_x': 10.0, 'head_y': 5.0, 'tail_x': 12.25, 'tail_y': 7.0}\"");
  EXPECT_EQ(
      built.summary.dump(),
      R"({"frame_count":1,"point_names":["nose","tail"],"mean_point_count":2.0,"max_point_count":2,)"
      R"("frames_with_world_z":0,"has_world_z":false,"fps_assumed":30.0,"body_representation":"keypoints_import"})");
}

TEST(PoseTrackRows, NumbersTimesAndSummary) {
  Value frames = Value::array();
  Value seven = Value::object(), eight = Value::object();
  for (int i = 0; i < 7; ++i) seven["p" + std::to_string(i)] = point(i, i);
  for (int i = 0; i < 8; ++i) eight["p" + std::to_string(i)] = point(i, i);
  eight["p0"]["z"] = 1.23456;
  frames.push_back({{"points", Value::object()}});          // skipped, keeps its position
  frames.push_back({{"frame_num", 0}, {"points", seven}});  // 0: position + 1
  frames.push_back({{"points", eight}});                    // no number: position + 1
  frames.push_back({{"frame_num", 31},
                    {"points", {{"Tail", point(12.3456789, 1, nullptr, 0.9)}, {"head", point(1, 1, nullptr, 0.85)}}}});
  frames.push_back({{"frame_num", -5}, {"points", {{"ÜBER", point(2.675, 0.125)}}}});
  frames.push_back({{"frame_num", "7"}, {"points", {{"a", point(1, 1)}}}});
  auto built = _build_pose_track_rows(frames, "apt", "wide_suffix_csv", 30.0);
  ASSERT_EQ(built.rows.size(), 5u);
  EXPECT_EQ(built.rows[0]["num"], 2);
  EXPECT_EQ(built.rows[1]["num"], 3);
  // Only p0 of the eight points has a z, so the mean covers points with depth only; dividing by
  // eight would give 0.1543.
  EXPECT_EQ(built.rows[1]["world_z"], 1.2346);
  EXPECT_EQ(built.rows[2]["num"], 31);
  // Frame 31 at 30 fps lies (31 - 1) / 30 = 1 second after the start.
  EXPECT_EQ(built.rows[2]["time"], 1.0);
  EXPECT_EQ(built.rows[2]["accuracy"], "0.8750");
  EXPECT_EQ(built.rows[2]["head_label"], "head");
  // Head and tail coordinates keep full precision, whereas the centre below is rounded to four
  // decimals: 13.3456789 / 2 becomes 6.6728.
  EXPECT_EQ(built.rows[2]["tail_x"], 12.3456789);
  EXPECT_EQ(built.rows[2]["x"], 6.6728);
  EXPECT_EQ(built.rows[3]["num"], -5);
  // The negative number is kept as num, but the time derived from it stops at 0.
  EXPECT_EQ(built.rows[3]["time"], 0.0);
  EXPECT_EQ(built.rows[3]["x"], 2.675);
  EXPECT_EQ(built.rows[3]["tail_points_x"], "2.6750");
  EXPECT_EQ(built.rows[3]["body_parts_json"], "{\"ÜBER\":{\"x\":2.675,\"y\":0.125,\"z\":null,\"score\":null}}");
  EXPECT_EQ(built.rows[4]["num"], 7);
  // Names are gathered over all frames and sorted by character code, so capitals come before small
  // letters and Ü comes last.
  EXPECT_EQ(built.summary["point_names"].dump(),
            R"(["Tail","a","head","p0","p1","p2","p3","p4","p5","p6","p7","ÜBER"])");
  // The five rows hold 7 + 8 + 2 + 1 + 1 = 19 points; the frame without points does not count in
  // the divisor.
  EXPECT_EQ(built.summary["mean_point_count"], 19.0 / 5.0);
  EXPECT_EQ(built.summary["max_point_count"], 8);
  EXPECT_EQ(built.summary["frames_with_world_z"], 1);
  // One frame with depth is enough to mark the whole track as 3D.
  EXPECT_EQ(built.summary["body_representation"], "keypoints_world_3d_import");

  Value two = Value::array();
  two.push_back({{"points", seven}});
  two.push_back({{"points", eight}});
  EXPECT_EQ(_build_pose_track_rows(two, "apt", "f", 25.0).summary["mean_point_count"], 7.5);
  Value three = Value::array();
  three.push_back({{"points", {{"a", point(1, 1)}, {"b", point(1, 1)}, {"c", point(1, 1)}}}});
  three.push_back({{"points", {{"a", point(1, 1)}, {"b", point(1, 1)}}}});
  three.push_back({{"points", {{"a", point(1, 1)}, {"b", point(1, 1)}}}});
  EXPECT_EQ(_build_pose_track_rows(three, "apt", "f", 25.0).summary["mean_point_count"], 7.0 / 3.0);
}

TEST(PoseTrackRows, FixedTextsAndFailures) {
  EXPECT_EQ(fixed4(0.00015), "0.0001");  // the double lies below the half
  // Here and on the next line the nearest double lies above the half, so both round up.
  EXPECT_EQ(fixed4(1.00005), "1.0001");
  EXPECT_EQ(fixed4(0.00005), "0.0001");
  EXPECT_EQ(fixed4(NAN), "nan");
  EXPECT_EQ(fixed4(-INFINITY), "-inf");
  EXPECT_EQ(fixed4(-0.00001), "-0.0000");
  try {
    _build_pose_track_rows(Value::array(), "apt", "f", 30.0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Imported pose file did not yield any usable frame rows.");
  }
  Value bad = Value::array();
  // A coordinate text that is no number raises a different exception type from the one for input
  // without usable rows.
  bad.push_back({{"points", {{"a", {{"x", "abc"}, {"y", 1}}}}}});
  EXPECT_THROW(_build_pose_track_rows(bad, "apt", "f", 30.0), std::invalid_argument);
}

}  // namespace
}  // namespace zorvela::pose_import_bridge
