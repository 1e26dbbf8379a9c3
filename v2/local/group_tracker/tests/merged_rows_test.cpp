// A fish hidden in a merged body keeps a row at the body, but no measure of
// the behaviour engine, the group ethology or the analysers may come from it:
// over a generated school with a long merge, every figure they give equals
// the figure of the same track with those rows taken out.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "ethology_engine/features.h"
#include "ethology_engine/school.h"
#include "ethology_engine/track.h"
#include "group_ethology/group_ethology.h"
#include "group_tracker/detections.h"
#include "group_tracker/linking.h"
#include "scene_support.h"
#include "testing/support.h"

namespace gt = zorvela::group_tracker;
namespace sc = zorvela::group_tracker::scene;
namespace eth = zorvela::ethology;
namespace ge = zorvela::group_ethology;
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

}  // namespace

TEST(GroupTrackerMergedRows, NoAnalyserFigureComesFromAMergedBody) {
  zt::TempDir dir;
  // Fish 3 rides on fish 2 for a tenth of the clip: 30 frames of one body.
  const auto scene = sc::make_scene(dir.path(), "merge", {"--fish", "4", "--frames", "300", "--no-video"});
  gt::SchoolTrackingConfig config;
  config.expected_animal_count = 4;
  const Value doc = gt::link_school_detections_to_tracks(gt::load_detections(scene.detections), "P1", "merge",
                                                         std::nullopt, config);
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
