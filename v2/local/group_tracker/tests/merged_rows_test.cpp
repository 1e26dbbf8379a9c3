// A fish hidden in a merged body keeps a row at the body, but no measure of
// the behaviour engine, the group ethology or the analysers may come from it:
// over a generated school with a long merge, every figure they give equals
// the figure of the same track with those rows taken out.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/json.h"
#include "ethology_engine/features.h"
#include "ethology_engine/school.h"
#include "ethology_engine/track.h"
#include "group_ethology/group_ethology.h"
#include "group_tracker/detections.h"
#include "group_tracker/linking.h"
#include "identity_audit/identity_audit.h"
#include "keypoint_net/keypoint_net.h"
#include "posture_annotate/enrich.h"
#include "posture_annotate/track_rows.h"
#include "scene_support.h"
#include "testing/support.h"

namespace gt = zorvela::group_tracker;
namespace sc = zorvela::group_tracker::scene;
namespace eth = zorvela::ethology;
namespace ge = zorvela::group_ethology;
namespace kn = zorvela::keypoint_net;
namespace pa = zorvela::posture_annotate;
namespace ia = zorvela::identity_audit;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

Value without_merged_rows(Value doc) {
  for (auto& e : doc["identities"]) {
    Value kept = Value::array();
    for (auto& r : e["track_data"])
      if (!r.value("merged_body", false)) kept.push_back(r);
    e["track_data"] = std::move(kept);
  }
  return doc;
}

// The same document as the writer gives frames without a row of their own:
// each merged row replaced by a gap row of that frame.
Value with_merged_rows_as_gaps(Value doc) {
  for (auto& e : doc["identities"])
    for (auto& r : e["track_data"]) {
      if (!r.value("merged_body", false)) continue;
      Value gap = Value::object();
      for (const char* key : {"num", "frame", "time"}) gap[key] = r[key];
      for (const char* key : {"x", "y", "coord_x", "coord_y"}) gap[key] = 0.0;
      for (const char* key : {"raw_x", "raw_y", "analysis_x", "analysis_y", "display_x", "display_y"})
        gap[key] = nullptr;
      gap["coordinate_source"] = "missing";
      gap["qc_status"] = "missing";
      gap["qc_reasons"] = "no_identity_assignment";
      gap["kinematics_valid"] = false;
      gap["detection"] = "none";
      for (const char* key : {"identity_id", "track_id", "animal_id"}) gap[key] = r[key];
      r = std::move(gap);
    }
  return doc;
}

// The readers that walk an identity's rows one after another and mark each:
// the pose template and the posture enrichment. Rows of merged frames are
// left out: they are the ones that differ.
Value row_readers(const stdfs::path& dir, const std::string& name, const Value& doc) {
  const Value model = zorvela::json::loads(R"({"modelId": "tpl", "template": {"bodyLengthCropPxMedian": 25.0,
    "centerlinePointCountMedian": 5}, "qc": {"usableForCenterline": true}})");
  Value out = Value::object();
  for (const auto& e : doc["identities"]) {
    const std::string id = e["identityId"].get<std::string>();
    std::set<std::int64_t> hidden;
    for (const auto& r : e["track_data"])
      if (r["qc_status"] == "missing") hidden.insert(r["frame"].get<std::int64_t>());
    auto kept = [&](const Value& rows) {
      Value list = Value::array();
      for (const auto& r : rows)
        if (!hidden.count(r["num"].get<std::int64_t>())) list.push_back(r);
      return list;
    };
    const auto pose = kn::apply_pose_template_to_rows(e["track_data"], model);
    out["pose"][id] = kept(pose.rows);
    out["poseSummary"][id] = pose.summary;
    Value one = doc;
    one["primaryIdentityId"] = id;
    one["track_data"] = e["track_data"];
    const std::string own = (dir / (name + "." + id + ".rows.track")).string();
    zt::write_text(own, zorvela::json::dumps(one));
    const pa::Enriched enriched = pa::enrich_track_rows(pa::load_track_rows(own).rows);
    Value rows = Value::array();
    for (const auto& r : enriched.rows) rows.push_back(zorvela::pyrepr::to_json(r));
    out["posture"][id] = kept(rows);
    out["postureSummary"][id] = enriched.summary;
    out["postureSummary"][id].erase("created_at");
  }
  return out;
}

Value features_json(const std::vector<eth::FrameFeature>& features) {
  Value out = Value::array();
  for (const auto& f : features)
    out.push_back({f.frame, f.time_sec, f.x, f.y, f.speed_px_per_sec, f.acceleration_px_per_sec2,
                   f.heading_deg ? Value(*f.heading_deg) : Value(), f.angular_speed_deg_per_sec,
                   std::string(f.state_label), std::string(f.zone_label), f.segment_start});
  return out;
}

// The figures of each reader for one document: the school report's summary
// and readiness, and per identity its frame features and track windows.
Value figures(const stdfs::path& dir, const std::string& name, const Value& doc) {
  Value out = Value::object();
  const std::string file = (dir / (name + ".track")).string();
  zt::write_text(file, zorvela::json::dumps(doc));
  const Value request = {{"trackFile", file}, {"trackId", "school"}};
  const Value report = eth::social_metrics_report_from_document(request, file, doc);
  out["summary"] = report["summary"];
  out["readiness"] = report["readiness"];
  out["states"] = report["stateDistributionPct"];
  for (const auto& e : doc["identities"]) {
    const std::string id = e["identityId"].get<std::string>();
    Value one = doc;
    one["primaryIdentityId"] = id;
    const std::string own = (dir / (name + "." + id + ".track")).string();
    zt::write_text(own, zorvela::json::dumps(one));
    const auto points = eth::load_track_points(own);
    out["features"][id] = features_json(eth::build_frame_features(points).first);
    Value windows = ge::extract_track_windows(own, std::nullopt, 1.0, 0.5);
    windows.erase("trackFile");
    windows.erase("track_file");
    out["windows"][id] = windows;
  }
  return out;
}

// Four fish tracked with the count given; fish 3 rides on fish 2 for a tenth
// of the clip: 30 frames of one body.
Value school_with_a_long_merge(const stdfs::path& dir) {
  const auto scene = sc::make_scene(dir, "merge", {"--fish", "4", "--frames", "300", "--no-video"});
  gt::SchoolTrackingConfig config;
  config.expected_animal_count = 4;
  return gt::link_school_detections_to_tracks(gt::load_detections(scene.detections), "P1", "merge", std::nullopt,
                                              config);
}

}  // namespace

TEST(GroupTrackerMergedRows, NoAnalyserFigureComesFromAMergedBody) {
  zt::TempDir dir;
  const Value doc = school_with_a_long_merge(dir.path());
  std::int64_t merged = 0;
  for (const auto& e : doc["identities"])
    for (const auto& r : e["track_data"])
      if (r.value("merged_body", false)) {
        ++merged;
        // Listed where the fish was hidden, flagged for review, never a sample.
        EXPECT_EQ(r["qc_status"], "missing");
        EXPECT_EQ(r["kinematics_valid"], false);
        EXPECT_EQ(r["qc_reasons"], "merged_body");
        EXPECT_EQ(r["occlusion_risk"], true);
        EXPECT_TRUE(r["x"].is_number() && r["y"].is_number());
      }
  ASSERT_GE(merged, 20) << "the scene no longer holds a long merge";

  const Value with = figures(dir.path(), "with", doc);
  const Value without = figures(dir.path(), "without", without_merged_rows(doc));
  EXPECT_EQ(with["summary"], without["summary"]);
  EXPECT_EQ(with["readiness"], without["readiness"]);
  EXPECT_EQ(with["states"], without["states"]);
  EXPECT_EQ(with["features"], without["features"]);
  EXPECT_EQ(with["windows"], without["windows"]);
  // The figures are real ones: every identity moved and was measured.
  for (const auto& [id, list] : with["features"].items()) EXPECT_GT(list.size(), 200u) << id;
}

// The readers that walk rows in order meet a merged body as they meet a
// gap: no pose, speed or heading at it, none taken across it, and the
// identity audit counts it unobserved.
TEST(GroupTrackerMergedRows, RowReadersMeetAMergedBodyAsAGap) {
  zt::TempDir dir;
  const Value doc = school_with_a_long_merge(dir.path());
  const Value gaps = with_merged_rows_as_gaps(doc);
  ASSERT_NE(doc, gaps) << "the scene no longer holds a merge";
  const Value with = row_readers(dir.path(), "with", doc);
  const Value as_gaps = row_readers(dir.path(), "gaps", gaps);
  for (const char* reader : {"pose", "poseSummary", "posture", "postureSummary"})
    EXPECT_EQ(with[reader], as_gaps[reader]) << reader;
  for (const auto& [id, rows] : with["posture"].items()) EXPECT_GT(rows.size(), 200u) << id;

  Value audit_with = ia::analyze_identity_artifact(doc), audit_gaps = ia::analyze_identity_artifact(gaps);
  for (Value* a : {&audit_with, &audit_gaps}) {
    a->erase("createdAt");
    (*a)["suggestedCorrectionLedger"].erase("createdAt");
  }
  EXPECT_EQ(audit_with, audit_gaps);
}
