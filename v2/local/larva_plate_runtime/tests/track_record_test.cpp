// The 76-key track row of one well and frame.
#include <gtest/gtest.h>

#include "larva_plate_runtime/track_record.h"

namespace zorvela::larva_plate {
namespace {

TrackRecordInput input(double scale = 0.5) {
  TrackRecordInput in;
  in.frame_index = 50;
  in.fps = 25.0;
  in.transform = frame_transform(static_cast<std::int64_t>(960 / scale), static_cast<std::int64_t>(640 / scale));
  in.well = Well{"A1", "Larva's well", 1, 2, "circle", {100, 100, 200, 200}};
  // The contour spans 10 x 24, and head, center and tail lie 10 apart on one vertical line, so
  // box, axis length and pose can be checked by hand.
  in.row = json::Value{{"found", true},
                       {"head", {150, 120}},
                       {"center", {150, 130}},
                       {"tail", {150, 140}},
                       {"contour", {{145, 118}, {155, 118}, {155, 142}, {145, 142}}},
                       {"body_area_px", 250},
                       {"body_confidence", 0.87654},
                       {"end_thickness_ratio", 1.5},
                       {"thickness_decision", "thick_end"},
                       {"ring_guard", "not_triggered"}};
  // The record's position depends on this head, not on the row's own: once it is cleared, head_x
  // is none although the row still has a head.
  in.head = std::array<double, 2>{150.0, 120.0};
  in.source = "neural_connected";
  in.segment_id = 3;
  in.gate = 12.0;
  in.flow_error = 0.5;
  in.provider = "CPUExecutionProvider";
  in.model_sha256 = std::string(64, 'a');
  in.scientific_profile_id = "fry-plate-individual-v1";
  return in;
}

TEST(LarvaPlateTrackRecord, FoundRow) {
  const pyrepr::Value r = track_record(input());
  // ASSERT ends the test on a wrong size, so key_at(75) is not reached on a shorter row. The first
  // and last keys pin the ends of the column order.
  ASSERT_EQ(r.size(), 76u);
  EXPECT_EQ(r.key_at(0).as_str(), "num");
  EXPECT_EQ(r.key_at(75).as_str(), "fps");
  // 50 frames at 25 fps make 2 seconds.
  EXPECT_EQ(r.find("time")->as_double(), 2.0);
  EXPECT_EQ(r.find("head_x")->as_double(), 300.0);
  EXPECT_EQ(r.find("head_y")->as_double(), 240.0);
  // The zones do not double with the frame: they match the head's offset from the well's corner at
  // (100, 100), which is 50 and 20.
  EXPECT_EQ(r.find("x_zone")->as_double(), 50.0);
  EXPECT_EQ(r.find("y_zone")->as_double(), 20.0);
  // 250 px doubled along both axes: 250 * 2 * 2 = 1000.
  EXPECT_EQ(r.find("area")->as_int(), 1000);
  EXPECT_EQ(r.find("accuracy")->as_double(), 87.654);
  EXPECT_EQ(r.find("poza")->as_str(), "straight");
  EXPECT_EQ(r.find("qc_status")->as_str(), "valid");
  EXPECT_TRUE(r.find("kinematics_valid")->as_bool());
  EXPECT_EQ(r.find("body_bbox_width")->as_double(), 20.0);
  EXPECT_EQ(r.find("body_bbox_height")->as_double(), 48.0);
  // Head to center to tail is 10 + 10 = 20, doubled to 40.
  EXPECT_EQ(r.find("body_axis_length_pixels")->as_double(), 40.0);
  EXPECT_EQ(r.find("tail_points_x")->as_str(), "300.0,300.0,300.0");
  EXPECT_EQ(r.find("tail_points_y")->as_str(), "240.0,260.0,280.0");
  EXPECT_EQ(r.find("anchor_gate_px")->as_double(), 24.0);
  EXPECT_EQ(r.find("forward_backward_error_px")->as_double(), 1.0);
  EXPECT_EQ(r.find("detector_runtime_backend")->as_str(), "cpu");
  // The apostrophe in the name makes a Python-style repr switch to double quotes.
  EXPECT_EQ(pyrepr::repr(*r.find("tracking_arena_name")), "\"Larva's well\"");
  EXPECT_EQ(pyrepr::repr(*r.find("detector_input_shape")), "[640, 960]");
  EXPECT_EQ(r.find("frame_width")->as_int(), 1920);
}

TEST(LarvaPlateTrackRecord, BoundariesAndLostRows) {
  TrackRecordInput in = input();
  in.boundary = true;
  pyrepr::Value r = track_record(in);
  EXPECT_EQ(r.find("qc_status")->as_str(), "segment_start");
  EXPECT_EQ(r.find("qc_reasons")->as_str(), "temporal_segment_boundary");
  EXPECT_TRUE(r.find("qc_suspect")->as_bool());
  EXPECT_FALSE(r.find("kinematics_valid")->as_bool());
  // Found body, no head from the guard: pose of the body, no position.
  in.head.reset();
  // The boundary flag is still set here, yet the status turns to missing: a lost head outranks a
  // segment start. The row's area of 250 is dropped to 0 as well.
  r = track_record(in);
  EXPECT_EQ(r.find("poza")->as_str(), "straight");
  EXPECT_TRUE(r.find("head_x")->is_none());
  EXPECT_EQ(r.find("x")->as_double(), 0.0);
  EXPECT_EQ(r.find("area")->as_int(), 0);
  EXPECT_EQ(r.find("qc_status")->as_str(), "missing");
  EXPECT_TRUE(r.find("segment_break")->as_bool());
  EXPECT_FALSE(r.find("qc_suspect")->as_bool());
  EXPECT_TRUE(r.find("detector_confidence")->is_none());
  EXPECT_EQ(r.find("tail_points_x")->as_str(), "");
  in.row = json::Value{{"found", false}, {"reason", "no_body"}};
  r = track_record(in);
  EXPECT_EQ(r.find("poza")->as_str(), "");
  EXPECT_TRUE(r.find("heading_degrees")->is_none());
  EXPECT_EQ(r.find("detection")->as_str(), "none");
  EXPECT_EQ(r.find("qc_reasons")->as_str(), "detector_no_visible_fry");
  EXPECT_EQ(r.find("body_bbox_width")->as_double(), 0.0);
  EXPECT_TRUE(r.find("ring_guard")->is_none());
}

TEST(LarvaPlateTrackRecord, AreaZonesAndAccuracy) {
  TrackRecordInput in = input(1.0);
  const std::pair<double, std::int64_t> areas[] = {{2.5, 2}, {3.5, 4}, {250, 250}};
  // Halves round to the even neighbour: 2.5 gives 2, while 3.5 gives 4.
  for (const auto& [a, expected] : areas) {
    in.row["body_area_px"] = a;
    EXPECT_EQ(track_record(in).find("area")->as_int(), expected) << a;
  }
  in.head = std::array<double, 2>{100.0, 200.0};
  EXPECT_EQ(track_record(in).find("x_zone")->as_double(), 0.0);
  EXPECT_EQ(track_record(in).find("y_zone")->as_double(), 100.0);
  // A found larva without a confidence gets 0.0, unlike a lost one, whose detector_confidence is
  // none.
  in.row.erase("body_confidence");
  EXPECT_EQ(track_record(in).find("accuracy")->as_double(), 0.0);
  EXPECT_EQ(track_record(in).find("detector_confidence")->as_double(), 0.0);
  // The exact double decides: 0.0005 and 2.6745 lie above their halves, 1.0005,
  // 0.1235 and 87.6545 below.
  const std::pair<double, double> rounded[] = {
      {0.0005, 0.001}, {2.6745, 2.675}, {1.0005, 1.0}, {0.1235, 0.123}, {87.6545, 87.654}};
  for (const auto& [v, r] : rounded) EXPECT_EQ(round3(v), r) << v;
}

}  // namespace
}  // namespace zorvela::larva_plate
