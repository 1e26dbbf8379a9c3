/*
 * Pins down the exact results of the keypoint template: how rows of fish centres become head, tail
 * and centreline points. Row tests call the template on in-memory rows and compare headings,
 * confidences, key order and summary text. File tests write a track to a temporary directory, run
 * the file-level call and read back the output and summary it wrote. The last test passes such an
 * output on to the posture enrichment, so the two modules must agree on which rows hold a
 * centreline. Most number checks are exact, so a change in rounding or in the order of arithmetic
 * can fail them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "keypoint_net/keypoint_net.h"
#include "posture_annotate/enrich.h"
#include "testing/support.h"

namespace kn = zorvela::keypoint_net;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace stdfs = std::filesystem;
using json::Value;

namespace {

// The body length of 40 is for rows without a box, and the point count of 3 becomes 5 written
// points.
const Value kModel = json::loads(R"({"modelId": "tpl", "template": {"bodyLengthCropPxMedian": 40.0,
  "centerlinePointCountMedian": 3}, "qc": {"usableForCenterline": true}})");

// Gives keys in the order the object iterates them, so comparing with a fixed vector checks key
// order as well as presence.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

TEST(PoseModelApplication, WorkedExampleOfFourRows) {
  // Rows 1 and 2 arrive swapped to show that the output is sorted by num. Row 3 has no usable
  // centre, and row 4 has its own heading but no box.
  const Value rows =
      json::loads(R"([{"num": 2, "x": 110, "y": 50, "w": 20, "h": 8}, {"num": 1, "x": 100, "y": 50, "w": 20, "h": 8},
    {"num": 3, "x": null, "y": 50}, {"num": 4, "x": 120, "y": 60, "heading_deg": 90}])");
  const Value before = rows;
  auto applied = kn::apply_pose_template_to_rows(rows, kModel);
  // The input rows must stay as they were; the pose goes into a separate result.
  EXPECT_EQ(rows, before);
  const Value& out = applied.rows;
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["num"], 1);
  // Row 1 heads towards row 2 at x 110, so its heading is 0. With a box width of 20 the points run
  // from 100 + 10 down to 100 - 10 in steps of 5, head first.
  EXPECT_EQ(out[0]["tail_points_x"], "110.0,105.0,100.0,95.0,90.0");
  EXPECT_EQ(out[0]["tail_points_y"], "50.0,50.0,50.0,50.0,50.0");
  EXPECT_EQ(out[0]["native_pose_confidence"], 0.76);
  EXPECT_EQ(out[0]["detection"], "zorvela_native_fish_pose");
  EXPECT_EQ(out[0]["native_pose_heading_source"], "trajectory_heading");
  // The row's own keys stay in front in their old order, and the pose keys follow.
  EXPECT_EQ(keys_of(out[0]),
            (std::vector<std::string>{"num", "x", "y", "w", "h", "head_x", "head_y", "tail_tip_x", "tail_tip_y",
                                      "head_heading_deg", "tail_points_x", "tail_points_y", "tail_points_semantics",
                                      "source_tracker", "native_pose_status", "native_pose_confidence",
                                      "native_pose_model_id", "native_pose_heading_source", "detection"}));
  // Row 2 takes its heading from the row before it, which leaves a negative zero. It is compared
  // as text because -0.0 == 0.0 is true for doubles.
  EXPECT_EQ(json::dumps(out[1]["head_heading_deg"]), "-0.0");
  EXPECT_EQ(out[1]["head_x"], 120.0);
  EXPECT_EQ(out[1]["tail_tip_x"], 100.0);
  EXPECT_EQ(out[1]["native_pose_confidence"], 0.76);
  EXPECT_EQ(out[2].dump(), R"({"num":3,"x":null,"y":50,"native_pose_status":"missing","native_pose_confidence":0.0})");
  // Without a box the template length of 40 applies. Heading 90 points along growing y, so the
  // head is at 60 + 20 and the tail tip at 60 - 20.
  EXPECT_EQ(out[3]["head_y"], 80.0);
  EXPECT_EQ(out[3]["tail_tip_y"], 40.0);
  EXPECT_EQ(out[3]["tail_points_y"], "80.0,70.0,60.0,50.0,40.0");
  EXPECT_EQ(out[3]["native_pose_confidence"], 0.8);
  EXPECT_EQ(out[3]["source_tracker"], "zorvela_native_fish_pose");
  EXPECT_EQ(
      applied.summary.dump(),
      R"({"schema":"zorvela-keypoint-template-application-v1","modelId":"tpl","rowCount":4,"poseFrameCount":3,)"
      R"("missingPoseFrameCount":1,"trajectoryProxyHeadingFrameCount":2,"fpsFallback":30.0,"cautions":["Template-estimated )"
      R"(centerline is suitable for candidate body-state features and review; validate against annotated holdout before final pose claims."]})");
  // A second application takes its own headings as explicit.
  auto again = kn::apply_pose_template_to_rows(out, kModel);
  // Row 1 now carries head_heading_deg from the first pass, so its confidence rises from 0.76 to
  // 0.88 though nothing new was measured.
  EXPECT_EQ(again.rows[0]["native_pose_heading_source"], "explicit_heading");
  EXPECT_EQ(again.rows[0]["native_pose_confidence"], 0.88);
}

// A shoal track's gap row (placeholder zeros) and a fish hidden in a merged
// body (the body's centre) are declared missing: neither gets a pose, and no
// neighbour takes its heading from them.
TEST(PoseModelApplication, RowsDeclaredMissingGiveNoPoseAndNoHeading) {
  const Value rows = json::loads(R"([{"num": 1, "x": 100, "y": 50}, {"num": 2, "x": 110, "y": 50},
    {"num": 3, "x": 0.0, "y": 0.0, "qc_status": "missing", "coordinate_source": "missing", "detection": "none"},
    {"num": 4, "x": 130, "y": 90, "qc_status": "missing", "coordinate_source": "raw_measurement", "merged_body": true},
    {"num": 5, "x": 140, "y": 50}, {"num": 6, "x": 140, "y": 60}])");
  // Binding to a member of the returned temporary keeps the whole result alive until the end of
  // the test.
  const Value& out = kn::apply_pose_template_to_rows(rows, kModel).rows;
  ASSERT_EQ(out.size(), 6u);
  // Indices 2 and 3 are rows 3 and 4. Row 4 has real looking coordinates, so the declared status
  // must win over the presence of x and y.
  for (int i : {2, 3}) {
    EXPECT_EQ(out[i]["native_pose_status"], "missing") << i;
    EXPECT_FALSE(out[i].contains("head_x")) << i;
  }
  // Row 2 looks back to row 1, not ahead to the placeholder; row 5 ahead to row 6.
  EXPECT_EQ(out[1]["head_heading_deg"], 0.0);
  EXPECT_EQ(out[1]["native_pose_heading_source"], "trajectory_heading");
  // From row 5 to row 6 y grows by 10 and x stays, which is 90 degrees. Using the hidden fish at
  // (130, 90) would give about -76.
  EXPECT_EQ(out[4]["head_heading_deg"], 90.0);
  EXPECT_EQ(out[4]["native_pose_heading_source"], "trajectory_heading");
}

// Covers the confidence sums, the limits on point count and body length, and the order in which
// heading sources are tried.
TEST(PoseModelApplication, ConfidenceTableAndPointCounts) {
  struct C {
    bool explicit_heading, box, usable;
    double want;
  };
  // The values start at 0.62 and add 0.12 for an explicit heading, 0.08 for a box and 0.06 for a
  // usable centreline: 0.62 + 0.08 + 0.06 = 0.76.
  for (const C& c : std::vector<C>{{false, false, false, 0.62},
                                   {false, false, true, 0.68},
                                   {false, true, false, 0.7},
                                   {false, true, true, 0.76},
                                   {true, false, false, 0.74},
                                   {true, false, true, 0.8},
                                   {true, true, false, 0.82},
                                   {true, true, true, 0.88}}) {
    Value row = {{"x", 1}, {"y", 1}};
    if (c.explicit_heading) row["head_heading_deg"] = 10;
    // A width of zero given as text still counts as having a box for the confidence.
    if (c.box) row["bbox_width"] = "0";
    Value model = {{"modelId", "m"}, {"qc", {{"usableForCenterline", c.usable}}}};
    // The second row gives the first a neighbour to take a heading from in the cases without an
    // explicit one.
    Value rows = Value::array({row, Value{{"x", 5}, {"y", 1}}});
    EXPECT_EQ(kn::apply_pose_template_to_rows(rows, model).rows[0]["native_pose_confidence"], c.want);
  }
  struct P {
    Value median;
    std::size_t points;
  };
  // Two points are added to the median and the result is held between 3 and 64. Text is parsed and
  // cut, so "6.7" gives 6 + 2 = 8, while null and unreadable text give 9.
  for (const P& p :
       std::vector<P>{{nullptr, 9}, {"x", 9}, {5, 7}, {1, 3}, {0, 3}, {-3, 3}, {"6.7", 8}, {20, 22}, {100000, 64}}) {
    Value model = {{"template", {{"centerlinePointCountMedian", p.median}}}};
    // A lone row has no neighbour, so the explicit heading is what lets it get a pose.
    auto r = kn::apply_pose_template_to_rows(json::loads(R"([{"x": 0, "y": 0, "heading_deg": 0}])"), model);
    const std::string xs = r.rows[0]["tail_points_x"].get<std::string>();
    EXPECT_EQ(static_cast<std::size_t>(std::count(xs.begin(), xs.end(), ',')) + 1, p.points) << p.median.dump();
  }
  auto empty = kn::apply_pose_template_to_rows(Value::array(), kModel);
  EXPECT_EQ(empty.summary["rowCount"], 0);
  // A box with a zero side is not taken as it stands: the length is 18, neither the width of 30
  // nor the template's 40.
  EXPECT_EQ(kn::row_body_length(json::loads(R"({"w": 30, "h": 0, "area": 100})"), kModel), 18.0);
  EXPECT_EQ(kn::row_body_length(json::loads(R"({"w": "-5", "h": 8, "area": 4})"), kModel), 6.0);
  // A median of 0 counts as unset and gives 24, but -10 is kept as a number and raised to the
  // lower limit of 6.
  EXPECT_EQ(kn::row_body_length(json::loads("{}"), json::loads(R"({"template": {"bodyLengthCropPxMedian": 0}})")),
            24.0);
  EXPECT_EQ(kn::row_body_length(json::loads("{}"), json::loads(R"({"template": {"bodyLengthCropPxMedian": -10}})")),
            6.0);
  std::vector<Value> left = {json::loads(R"({"x": 10, "y": 0})"), json::loads(R"({"x": 0, "y": 0})")};
  // Both rows describe the same leftward move. Looking ahead gives 180 and looking back gives
  // -180, through the sign of a zero y difference.
  EXPECT_EQ(*kn::heading_for_row(left, 0, std::nullopt).first, 180.0);
  EXPECT_EQ(*kn::heading_for_row(left, 1, std::nullopt).first, -180.0);
  std::vector<Value> oblique = {json::loads(R"({"x": 0, "y": 0})"), json::loads(R"({"x": 33, "y": -2})")};
  EXPECT_EQ(*kn::heading_for_row(oblique, 0, std::nullopt).first, -3.4682292589171477);
  std::vector<Value> one = {json::loads(R"({"x": 1, "y": 1})")};
  // The carried heading is a last resort, used here because a single row has no neighbour.
  EXPECT_EQ(kn::heading_for_row(one, 0, 12.5).second, "carried_heading");
  EXPECT_EQ(kn::heading_for_row(one, 0, std::nullopt).second, "missing_heading");
  // An explicit heading is returned as given, not wrapped into a 360 degree range, and needs no
  // centre.
  EXPECT_EQ(kn::heading_for_row({json::loads(R"({"head_heading_deg": 370})")}, 0, std::nullopt).first, 370.0);
  // A null head_heading_deg hides the heading_deg of 45 beside it, and with no centre the carried
  // heading is not used either.
  EXPECT_EQ(kn::heading_for_row({json::loads(R"({"head_heading_deg": null, "heading_deg": 45})")}, 0, 1.0).second,
            "missing_center");
}

TEST(PoseModelApplication, TrackDocuments) {
  zt::TempDir dir;
  struct Case {
    const char* name;
    std::string track;
    std::string top_rows;    // nums of the written top-level track_data
    // Left empty for single-track documents, which skips the identities check below.
    std::string identities;  // identityIds of the written identities
    std::int64_t total_rows, total_pose;
  };
  const std::string r12 = R"([{"num": 1, "x": 0, "y": 0}, {"num": 2, "x": 4, "y": 3}])";
  // In the first case the 7 is dropped, primary id 2 matches 2.0, and the lone row 9 counts as a
  // row but gets no pose: 3 rows, 2 poses. With the primary id given as text "2", the top level
  // gets the rows of identity 1. An empty identities list also empties the top-level track_data.
  const std::vector<Case> cases = {
      {"multi-identity",
       R"({"format": "zorvela-track-v1-multi", "identities": [{"identityId": 1, "track_data": )" + r12 +
           R"(}, 7, {"identityId": 2.0, "extra": true, "track_data": [{"num": 9, "x": 1, "y": 1}]}], "primaryIdentityId": 2, "track_data": []})",
       "[9]", "[1,2.0]", 3, 2},
      {"no primary match",
       R"({"format": "zorvela-track-v1-multi", "identities": [{"identityId": 1, "track_data": )" + r12 +
           R"(}, {"identityId": 2}], "primaryIdentityId": "2"})",
       "[1,2]", "[1,2]", 2, 2},
      {"empty identities", R"({"format": "zorvela-track-v1-multi", "identities": [], "track_data": [{"num": 1}]})",
       "[]", "[]", 0, 0},
      {"no track_data", R"({"fps": 30})", "[]", "", 0, 0},
      {"single with NaN",
       R"({"track_data": [{"num": 1, "x": 0, "y": 0, "z": NaN}, {"num": 2, "x": 1, "y": 0}], "keypoint": {"old": 1}, "tail": 1})",
       "[1,2]", "", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::write_text(dir / "t.track", c.track);
    kn::ApplyFileRequest r;
    r.track_path = (dir / "t.track").string();
    r.model = kModel;
    // The test does not create the "out" directory, so the call has to.
    r.output_track_path = (dir / "out" / "t.fish-pose.json").string();
    r.output_summary_path = (dir / "out" / "t.fish-pose-summary.json").string();
    const Value summary = kn::apply_pose_template_to_track_file(r);
    EXPECT_EQ(zt::read_text(dir / "t.track"), c.track);
    const std::string written = zt::read_text(r.output_track_path);
    EXPECT_NE(written.back(), '\n');
    const Value doc = json::loads(written);
    // The same summary must come back from the call, sit under "keypoint" in the track and fill
    // the summary file.
    EXPECT_EQ(doc["keypoint"], summary);
    EXPECT_EQ(json::loads(zt::read_text(*r.output_summary_path)), summary);
    Value nums = Value::array();
    for (const auto& row : doc["track_data"]) nums.push_back(row["num"]);
    EXPECT_EQ(nums.dump(), c.top_rows);
    if (!c.identities.empty()) {
      Value ids = Value::array();
      for (const auto& e : doc["identities"]) ids.push_back(e["identityId"]);
      EXPECT_EQ(ids.dump(), c.identities);
    }
    EXPECT_EQ(summary["totalRowCount"], c.total_rows);
    EXPECT_EQ(summary["totalPoseFrameCount"], c.total_pose);
    EXPECT_EQ(summary["modelPath"], "bundled-model-registry");
    EXPECT_EQ(keys_of(summary),
              (std::vector<std::string>{"schema", "createdAt", "sourceTrack", "modelPath", "modelId",
                                        "identitySummaries", "totalPoseFrameCount", "totalRowCount"}));
  }
  // Reads what the last case left behind, so that case must stay last. The old "keypoint" is
  // replaced in its place, before "tail".
  EXPECT_EQ(keys_of(json::loads(zt::read_text(dir / "out" / "t.fish-pose.json"))),
            (std::vector<std::string>{"track_data", "keypoint", "tail"}));
  EXPECT_NE(zt::read_text(dir / "out" / "t.fish-pose.json").find("\"z\": NaN"), std::string::npos);

  struct Bad {
    std::string text, message;
  };
  // An empty message accepts whatever error text is raised, as long as the call fails.
  for (const Bad& b : std::vector<Bad>{{"[]", "Native fish-pose baseline currently expects a JSON .track artifact."},
                                       {"\"{'num': 1}\",\n\"{'num': 2}\",\n", ""},
                                       {"\xEF\xBB\xBF{\"track_data\": []}", ""}}) {
    zt::write_text(dir / "bad.track", b.text);
    kn::ApplyFileRequest r;
    r.track_path = (dir / "bad.track").string();
    r.output_track_path = (dir / "bad.out").string();
    // The request has no model either, so getting another error shows that the track is checked
    // before the model.
    const std::string failure = zt::failure_of([&] { kn::apply_pose_template_to_track_file(r); });
    if (!b.message.empty()) EXPECT_EQ(failure, b.message);
    else EXPECT_NE(failure, "");
    EXPECT_NE(failure, "model_path or model is required");
    EXPECT_FALSE(stdfs::exists(dir / "bad.out"));
  }
  kn::ApplyFileRequest r;
  // This track, left by the loop above, is valid, so now the lack of a model is what gets
  // reported.
  r.track_path = (dir / "t.track").string();
  r.output_track_path = (dir / "x.json").string();
  EXPECT_EQ(zt::failure_of([&] { kn::apply_pose_template_to_track_file(r); }), "model_path or model is required");
}

TEST(PoseModelApplication, EnrichmentCountsTemplateRowsAsCentreLines) {
  zt::TempDir dir;
  Value rows = Value::array();
  for (int f = 1; f <= 30; ++f)
    rows.push_back({{"num", f}, {"x", 100.0 + 2 * f}, {"y", 50.0 + f}, {"w", 20}, {"h", 6}});
  // Row 11 loses its centre, so 29 of the 30 rows can get a pose.
  rows[10]["x"] = nullptr;
  zt::write_text(dir / "t.track", json::dumps(Value{{"track_data", rows}}));
  kn::ApplyFileRequest r;
  r.track_path = (dir / "t.track").string();
  r.model = kModel;
  r.output_track_path = (dir / "t.fish-pose.json").string();
  const Value summary = kn::apply_pose_template_to_track_file(r);
  // Must run after the template call, since it reads that call's output. Template rows have to
  // count as centrelines there, not as trails drawn from the trajectory.
  const Value enriched = zorvela::posture_annotate::enrich_track_file(r.output_track_path);
  EXPECT_EQ(summary["totalPoseFrameCount"], 29);
  EXPECT_EQ(enriched["summary"]["frames_with_pose_tail_centerline"], summary["totalPoseFrameCount"]);
  EXPECT_EQ(enriched["summary"]["frames_with_trajectory_tail_trail"], 0);
}
