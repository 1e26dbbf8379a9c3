// The chain from video: the shoal identity runtime writes the sidecar of a
// generated clip, the tracker links it, and the identity switches against the
// clip's truth are set beside those from the scene's oracle sidecar.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "dedor_identity_runtime/runtime.h"
#include "group_tracker/detections.h"
#include "scene_support.h"
#include "testing/support.h"

namespace gt = zorvela::group_tracker;
namespace sc = zorvela::group_tracker::scene;
namespace di = zorvela::dedor_identity;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

// The identity runtime's detection pass over a whole clip, into
// <dir>/<name>.runtime.detections.csv, with the shipped identity network.
di::RunRequest detection_pass(const zt::TempDir& dir, const std::string& name, const std::string& video, int fish,
                              int width, int height) {
  stdfs::create_directories(dir / "fish" / "detectors");
  stdfs::copy_file(ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx",
                   dir / "fish" / "detectors" / "zorvela-rodiza-v19-adult-shoal-side.onnx",
                   stdfs::copy_options::skip_existing);
  const Value record = {{"schema", "zorvela-arena-validation-v2"},
                        {"status", "confirmed"},
                        {"confirmed_by", "agent"},
                        {"method", "agent_sparse_whole_video_preflight"},
                        {"confirmed_at", "test"},
                        {"source_geometry", {{"width_px", width}, {"height_px", height}}},
                        {"arena_rect_percent", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}}};
  di::RunRequest req;
  req.task_data = {{"video_path", video},
                   {"expected_animal_count", fish},
                   {"ramka", "0:0:100:100"},
                   {"tracking_arena_validation_json", record}};
  req.fish_root = (dir / "fish").string();
  req.detections_path = (dir / (name + ".runtime.detections.csv")).string();
  return req;
}

}  // namespace

TEST(GroupTrackerChain, FromVideoThroughTheIdentityRuntime) {
  zt::TempDir dir;
  const auto scene = sc::make_scene(dir.path(), "chain", {"--fish", "3", "--frames", "120"});
  const di::RunRequest req = detection_pass(dir, "chain", scene.video, 3, 640, 360);
  const Value result = di::run_native_school_identity_video(req);
  ASSERT_EQ(result["frames"], 120);

  gt::SchoolTrackingConfig config;
  config.expected_animal_count = 3;
  // The runtime counts frames from 1, the scene's truth and oracle from 0.
  auto truth = sc::read_truth(scene.truth);
  auto shifted = truth;
  for (auto& p : shifted) ++p.frame;
  const auto from_video = sc::link_frame_by_frame(gt::load_detections(req.detections_path), config);
  const auto from_oracle = sc::link_frame_by_frame(gt::load_detections(scene.detections), config);
  // A detector reports the body's mass centre, which lies nearer the head than the scene's length centre.
  const auto video_score = gt::score_identities(shifted, sc::track_points(from_video.tracks), 20.0);
  const auto oracle_score = gt::score_identities(truth, sc::track_points(from_oracle.tracks), 20.0);
  std::printf("chain from video: %lld switches, coverage %.3f; oracle sidecar: %lld switches, coverage %.3f\n",
              static_cast<long long>(video_score.switches), video_score.coverage,
              static_cast<long long>(oracle_score.switches), oracle_score.coverage);
  EXPECT_GT(video_score.coverage, 0.8);
  EXPECT_LE(video_score.switches, oracle_score.switches + 4);
}

// Touching larvae in a crowded dish come out as bodies of their own wherever
// their pixels allow: nearly every larva has a detection within half a body
// length, though two of them touch in most frames.
TEST(GroupTrackerChain, CrowdedLarvaeAreFoundApart) {
  zt::TempDir dir;
  const auto scene = sc::make_scene(dir.path(), "larvae",
                                    {"--crowded", "--fish", "14", "--frames", "90", "--width", "524", "--height", "338",
                                     "--merge-px", "5", "--seed", "3"});
  const di::RunRequest req = detection_pass(dir, "larvae", scene.video, 14, 524, 338);
  di::run_native_school_identity_video(req);
  std::map<std::int64_t, std::vector<gt::Detection>> by_frame;
  for (auto& d : gt::load_detections(req.detections_path)) by_frame[d.frame].push_back(d);
  const auto doc = zorvela::json::load_file(scene.truth);
  std::int64_t found = 0, total = 0, touching = 0;
  for (const auto& frame : doc["truth"]) {
    const auto& dets = by_frame[frame["frame"].get<std::int64_t>() + 1];  // the runtime counts from 1
    for (const auto& f : frame["fish"]) {
      if (!f["merged_with"].is_null()) continue;  // one over the other: no detector can tell
      const auto& b = f["box"];
      const double reach =
          0.5 * std::max(b[2].get<double>() - b[0].get<double>(), b[3].get<double>() - b[1].get<double>());
      bool near = false;
      for (const auto& d : dets)
        near = near || std::hypot(d.x - f["x"].get<double>(), d.y - f["y"].get<double>()) <= reach;
      found += near;
      ++total;
      for (const auto& g : frame["fish"])
        if (&g != &f && std::hypot(g["x"].get<double>() - f["x"].get<double>(),
                                   g["y"].get<double>() - f["y"].get<double>()) < 20.0) {
          ++touching;
          break;
        }
    }
  }
  std::printf("crowded larvae: %lld of %lld found, %lld beside another\n", static_cast<long long>(found),
              static_cast<long long>(total), static_cast<long long>(touching));
  EXPECT_GT(touching, total / 5);
  EXPECT_GE(static_cast<double>(found), 0.95 * static_cast<double>(total));
}
