// The older plate lane's 68-entry row: found, missed and rejected results.
#include <gtest/gtest.h>

#include <cmath>

#include "larva_plate_tracker/entry.h"
#include "larva_plate_tracker/track_record.h"
#include "testing/support.h"

namespace zorvela {
namespace {

using namespace larva_plate_tracker;
using larva_pose::Record;
using pyrepr::Value;

// Side 192 around (200, 150): input pixel (u, v) is frame pixel (u + 104, v + 54).
const Well kWell{"A1", "Well A1", 1, 2, 200.0, 150.0, 80.0, 192.0, "circle"};

// The box covers columns 90 to 101 and rows 80 to 85. Its middle is (96, 83), which the well's
// offset of (104, 54) turns into frame pixel (200, 137).
cv::Mat body_mask() {
  cv::Mat m = cv::Mat::zeros(192, 192, CV_8U);
  m(cv::Rect(90, 80, 12, 6)).setTo(1);  // 72 pixels
  return m;
}

Record pose() {
  return Record{
      {"pose_class", "left_bend"}, {"heading_degrees", 12.5}, {"bend_degrees", 3.0}, {"body_axis_length_pixels", 40.0}};
}

Record found_result() {
  // The rows are head, body centre and tail, in that order. With the offset added they become
  // (200, 150), (194, 154) and (184, 164), so the head lies exactly on the well's centre.
  cv::Mat keypoints = (cv::Mat_<float>(3, 2) << 96, 96, 90, 100, 80, 110);
  return Record{
      {"found", true},  {"mask", body_mask()},         {"keypoints_xy", keypoints},    {"confidence", 0.123456},
      {"pose", pose()}, {"head_tail_confidence", 0.8}, {"head_tail_ambiguous", false}, {"background_source", "local"}};
}

// Frame 30 at 30 fps makes the time exactly 1.0. The well and the result are passed by address, so
// both have to live until track_record returns.
Value row_of(const Record& r, std::int64_t frame = 30, std::string provider = "CPUExecutionProvider") {
  return track_record({frame, 30.0, 640, 480, &kWell, &r, std::string(64, 'a'), std::move(provider), FAST_DECODER_ID});
}

// Throws on an absent key, which keeps a missing entry apart from one that is present and None.
// The reference points into the row, so it may not outlive it.
const Value& at(const Value& row, const char* key) {
  const Value* v = row.find(key);
  if (!v) throw std::out_of_range(key);
  return *v;
}

TEST(PlateTrackerRecord, FoundMissedAndRejected) {
  const Value found = row_of(found_result());
  ASSERT_EQ(found.size(), 68u);
  // Checking the first and last key together with the size pins both ends of the row's order.
  EXPECT_EQ(found.key_at(0), Value("num"));
  EXPECT_EQ(found.key_at(67), Value("fps"));
  const struct {
    const char* key;
    Value value;
  } found_cases[] = {{"num", 30},
                     {"time", 1.0},
                     {"x", 200.0},
                     {"y", 150.0},
                     {"raw_x", 200.0},
                     {"display_y", 150.0},
                     {"x_zone", 50.0},
                     {"y_zone", 50.0},
                     {"area", 72},
                     {"poza", "left_bend"},
                     {"accuracy", 12.346},
                     {"detection", "fry_pose_v17"},
                     {"qc_status", "valid"},
                     {"qc_reasons", ""},
                     {"kinematics_valid", true},
                     {"body_center_x", 194.0},
                     {"body_center_y", 154.0},
                     {"tail_x", 184.0},
                     {"tail_y", 164.0},
                     {"body_bbox_center_x", 200.0},
                     {"body_bbox_center_y", 137.0},
                     {"body_bbox_width", 12.0},
                     {"body_bbox_height", 6.0},
                     {"body_axis_length_pixels", 40.0},
                     {"heading_degrees", 12.5},
                     {"head_tail_confidence", 0.8},
                     {"head_tail_ambiguous", false},
                     {"background_source", "local"},
                     {"well_row", 1},
                     {"well_column", 2},
                     {"detector_confidence", 0.123456},
                     {"combined_confidence", 0.123456},
                     {"detector_runtime_backend", "cpu"},
                     {"detector_fusion_profile", FAST_DECODER_ID},
                     {"detector_input_shape", Value::list({192, 192})},
                     {"frame_width", 640},
                     {"fps", 30.0}};
  // The less obvious values: zones are percentages across the well, so a head on the centre gives
  // 50. Accuracy is the confidence as a percentage with three decimals, 0.123456 to 12.346, while
  // both confidence entries keep the full number.
  for (const auto& c : found_cases) EXPECT_EQ(at(found, c.key), c.value) << c.key;

  Record missed{{"found", false}, {"mask", cv::Mat(cv::Mat::zeros(192, 192, CV_8U))}};
  Record rejected = found_result();
  rejected.set("found", false);
  const Record no_found{{"mask", cv::Mat(cv::Mat::zeros(192, 192, CV_8U))}};
  // All three must read as a miss: found set to false with an empty mask, found set to false with
  // a full body, and no found entry at all.
  for (const Record* r : std::vector<const Record*>{&missed, &rejected, &no_found}) {
    const Value row = row_of(*r);
    ASSERT_EQ(row.size(), 68u);
    // On a miss these coordinates are 0.0, while the raw, analysis and display ones below are
    // None. A reader of the rows thus cannot tell a miss from a position at zero by "x" alone.
    for (const char* key : {"x", "y", "coord_x", "coord_y", "x_zone", "y_zone", "accuracy"})
      EXPECT_EQ(at(row, key), Value(0.0)) << key;
    for (const char* key :
         {"raw_x", "raw_y", "analysis_x", "analysis_y", "display_x", "display_y", "head_x", "head_y", "body_center_x",
          "body_center_y", "tail_x", "tail_y", "detector_confidence", "combined_confidence"})
      EXPECT_TRUE(at(row, key).is_none()) << key;
    // The area is 0 even for the rejected result, whose mask holds 72 pixels.
    EXPECT_EQ(at(row, "area"), Value(0));
    EXPECT_EQ(at(row, "poza"), Value(""));
    EXPECT_EQ(at(row, "detection"), Value("none"));
    EXPECT_EQ(at(row, "qc_status"), Value("missing"));
    EXPECT_EQ(at(row, "qc_reasons"), Value("detector_no_visible_fry"));
    EXPECT_EQ(at(row, "kinematics_valid"), Value(false));
  }
  // A miss keeps the well's centre and no size; a rejected body keeps its box and pose.
  const Value miss = row_of(missed), reject = row_of(rejected);
  EXPECT_EQ(at(miss, "body_bbox_center_x"), Value(200.0));
  EXPECT_EQ(at(miss, "body_bbox_width"), Value(0.0));
  for (const char* key : {"body_axis_length_pixels", "heading_degrees", "bend_degrees", "head_tail_confidence",
                          "head_tail_ambiguous", "background_source"})
    EXPECT_TRUE(at(miss, key).is_none()) << key;
  EXPECT_EQ(at(reject, "body_bbox_width"), Value(12.0));
  EXPECT_EQ(at(reject, "bend_degrees"), Value(3.0));
  EXPECT_EQ(at(reject, "background_source"), Value("local"));
}

TEST(PlateTrackerRecord, ValuesAndDefaults) {
  // Keypoints pass through float32 before the mapping.
  Record r = found_result();
  // Keypoints may come as nested lists as well as a cv::Mat. The head's second value, 200, lies
  // below the 192-pixel input on purpose: it maps to frame y 254, and y_zone is expected to pass
  // 100 and not be cut off there.
  r.set("keypoints_xy",
        larva_pose::List{larva_pose::List{0.1, 200.0}, larva_pose::List{1.0, 1.0}, larva_pose::List{2.0, 2.0}});
  Value row = row_of(r, 0, "CUDAExecutionProvider");
  const double through_float = point_to_frame(static_cast<double>(0.1f), 0.0, kWell).first;
  // Makes sure the two roads give different numbers; if they were equal, the check on "x" could
  // not tell whether float32 was used.
  ASSERT_NE(through_float, point_to_frame(0.1, 0.0, kWell).first);
  EXPECT_EQ(at(row, "x"), Value(through_float));
  EXPECT_GT(at(row, "y_zone").as_double(), 100.0);  // outside the well's square
  EXPECT_EQ(at(row, "time"), Value(0.0));
  EXPECT_EQ(at(row, "detector_runtime_backend"), Value("cuda"));
  // A head at frame x 0.0 stays 0.0 in "x" and in "raw_x".
  const Well corner{"C", "C", std::nullopt, std::nullopt, 96.0, 96.0, 80.0, 192.0, "circle"};
  r.set("keypoints_xy",
        larva_pose::List{larva_pose::List{0.0, 5.0}, larva_pose::List{1.0, 1.0}, larva_pose::List{2.0, 2.0}});
  // This well is centred on (96, 96) with side 192, so the offset is 0 and input pixels equal
  // frame pixels. A zero here is a true position and must not turn into None. The provider "cuda"
  // is reported as cpu, unlike the full name "CUDAExecutionProvider" above.
  row = track_record({0, 30.0, 640, 480, &corner, &r, "", "cuda", FAST_DECODER_ID});
  EXPECT_EQ(at(row, "x"), Value(0.0));
  EXPECT_EQ(at(row, "raw_x"), Value(0.0));
  EXPECT_EQ(at(row, "detector_runtime_backend"), Value("cpu"));
  // Missing confidence and pose class; text confidence.
  Record plain = found_result();
  // A confidence of None counts as 0.0, in contrast to a miss, where detector_confidence is None.
  // In the pose, a missing class becomes empty text but a missing number becomes None.
  plain.set("confidence", larva_pose::None{});
  plain.set("pose", Record{{"heading_degrees", 1.0}});
  row = row_of(plain);
  EXPECT_EQ(at(row, "accuracy"), Value(0.0));
  EXPECT_EQ(at(row, "detector_confidence"), Value(0.0));
  EXPECT_EQ(at(row, "poza"), Value(""));
  EXPECT_TRUE(at(row, "bend_degrees").is_none());
  // Text is read as a number with the blanks around it ignored, so " 0.5 " gives 50 percent. Text
  // that is no number throws and does not fall back to 0.
  plain.set("confidence", " 0.5 ");
  EXPECT_EQ(at(row_of(plain), "accuracy"), Value(50.0));
  plain.set("confidence", "high");
  EXPECT_THROW(row_of(plain), std::invalid_argument);
  // A head that is not a number spreads to x, raw_x and x_zone.
  plain.set("confidence", 1.0);
  plain.set("keypoints_xy", larva_pose::List{larva_pose::List{std::nan(""), 0.0}, larva_pose::List{1.0, 1.0},
                                             larva_pose::List{2.0, 2.0}});
  row = row_of(plain);
  // Tested with isnan because NaN equals nothing, not even itself.
  for (const char* key : {"x", "raw_x", "x_zone"}) EXPECT_TRUE(std::isnan(at(row, key).as_double())) << key;
  // A found result needs three keypoints.
  plain.set("keypoints_xy", larva_pose::List{larva_pose::List{1.0, 1.0}, larva_pose::List{2.0, 2.0}});
  EXPECT_THROW(row_of(plain), std::out_of_range);
  // With no keypoints entry at all the error type is the same as with too few points.
  Record bare{{"found", true}, {"mask", body_mask()}};
  EXPECT_THROW(row_of(bare), std::out_of_range);
}

}  // namespace
}  // namespace zorvela
