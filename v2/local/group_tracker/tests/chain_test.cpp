// The chain from video: the shoal identity runtime writes the sidecar of a
// generated clip, the tracker links it, and the identity switches against the
// clip's truth are set beside those from the scene's oracle sidecar.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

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

TEST(GroupTrackerChain, FromVideoThroughTheIdentityRuntime) {
  zt::TempDir dir;
  const auto scene = sc::make_scene(dir.path(), "chain", {"--fish", "3", "--frames", "120"});
  stdfs::create_directories(dir / "fish" / "detectors");
  stdfs::copy_file(ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx",
                   dir / "fish" / "detectors" / "zorvela-rodiza-v19-adult-shoal-side.onnx");
  const Value record = {{"schema", "zorvela-arena-validation-v2"}, {"status", "confirmed"}, {"confirmed_by", "agent"},
                        {"method", "agent_sparse_whole_video_preflight"}, {"confirmed_at", "test"},
                        {"source_geometry", {{"width_px", 640}, {"height_px", 360}}},
                        {"arena_rect_percent", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}}};
  di::RunRequest req;
  req.task_data = {{"video_path", scene.video}, {"expected_animal_count", 3}, {"ramka", "0:0:100:100"},
                   {"tracking_arena_validation_json", record}};
  req.fish_root = (dir / "fish").string();
  req.detections_path = (dir / "chain.runtime.detections.csv").string();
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
