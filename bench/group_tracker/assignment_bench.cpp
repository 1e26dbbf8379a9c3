// Frame-by-frame assignment (merge, costs, global solve, reacquisition,
// updates) of ten identities on the oracle detections of a generated clip,
// as a ratio to decode-only frames per second of the same clip, with the
// identity switches of that assignment against the clip's truth.
#include <benchmark/benchmark.h>

#include <chrono>

#include <opencv2/videoio.hpp>

#include "group_tracker/detections.h"
#include "scene_support.h"
#include "testing/support.h"

namespace gt = zorvela::group_tracker;
namespace sc = zorvela::group_tracker::scene;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_AssignmentToDecodeRatio(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  const auto scene = sc::make_scene(dir.path(), "school10",
                                    {"--fish", "10", "--frames", "300", "--width", "1280", "--height", "720",
                                     "--noise", "1.0", "--miss-rate", "0.02"});
  const auto detections = gt::load_detections(scene.detections);
  gt::SchoolTrackingConfig config;
  config.expected_animal_count = 10;
  double decode_fps = 0, assign_fps = 0;
  sc::Linked linked;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    cv::VideoCapture capture(scene.video);
    cv::Mat frame;
    int decoded = 0;
    while (capture.read(frame)) ++decoded;
    decode_fps = decoded / seconds_since(t0);
    // Repeat the linking so the timing is not one short burst.
    constexpr int kRounds = 20;
    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
      linked = sc::link_frame_by_frame(detections, config);
      benchmark::DoNotOptimize(linked);
    }
    assign_fps = kRounds * 300.0 / seconds_since(t0);
  }
  const auto score = gt::score_identities(sc::read_truth(scene.truth), sc::track_points(linked.tracks), 20.0);
  state.counters["decode_fps"] = decode_fps;
  state.counters["assignment_fps"] = assign_fps;
  state.counters["assignment_to_decode"] = assign_fps / decode_fps;
  state.counters["identity_switches"] = static_cast<double>(score.switches);
  state.counters["fragments"] = static_cast<double>(score.fragments);
  state.counters["coverage"] = score.coverage;
  state.counters["identities"] = static_cast<double>(linked.tracks.size());
}
BENCHMARK(BM_AssignmentToDecodeRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
