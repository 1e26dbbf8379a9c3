// The joint tracker on the generated 1280x720 pair (detection plus the
// per-frame update) and the whole run, for two fish and for six, each in
// frame pairs per second as a ratio to decode-only frame pairs per second of
// the same two clips in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include <opencv2/videoio.hpp>

#include "base/process.h"
#include "dedor_view_runtime/joint_tracker.h"
#include "dedor_view_runtime/run.h"
#include "dedor_view_runtime/synthetic_rig.h"
#include "dedor_view_runtime/view_detector.h"
#include "testing/support.h"

namespace dv = zorvela::dedor_view_runtime;

namespace {

// Measures the tracker and the complete run against decoding alone, on clips generated separately
// for each benchmark and fish count. The tracker benchmark drives the detectors and the tracker
// itself, pair by pair, while the run benchmark makes one call and also picks up the loop rate
// from the document it returns. Both take their decode rate from the same helper, just before the
// measured work in the same iteration.
double elapsed_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Serves both as the length asked of the generator and as the number of pairs in the whole run's
// rate, so the two cannot drift apart.
constexpr int kFrames = 120;

bool generate(const zorvela::testing::TempDir& dir, int fish) {
  zorvela::proc::SpawnOptions gen;
  gen.argv = {ZORVELA_TEST_PYTHON,
              ZORVELA_TEST_SOURCE_DIR "/tools/testing/two_view_scene.py",
              dir.str(),
              "--rig",
              "render",
              "--width",
              "1280",
              "--height",
              "720",
              "--frames",
              std::to_string(kFrames),
              "--fish",
              std::to_string(fish),
              "--dark",
              "--no-flash"};
  return zorvela::proc::run(gen).exit_code == 0;
}

// The clock starts before the clips are opened, as it does in the tracker pass, so both rates
// carry the opening cost.
double decode_pairs_per_second(const std::string& side, const std::string& top) {
  const auto t0 = std::chrono::steady_clock::now();
  cv::VideoCapture a(side, cv::CAP_FFMPEG), b(top, cv::CAP_FFMPEG);
  cv::Mat fa, fb;
  int n = 0;
  while (a.read(fa) && b.read(fb)) ++n;
  return n / elapsed_since(t0);
}

void BM_TrackerPairsToDecodeRatio(benchmark::State& state) {
  const int fish = static_cast<int>(state.range(0));
  zorvela::testing::TempDir dir;
  if (!generate(dir, fish)) {
    state.SkipWithError("scene generator failed");
    return;
  }
  const std::string side = (dir / "twoview.side.avi").string(), top = (dir / "twoview.top.avi").string();
  // Made outside the loop, so the tracker's rate leaves out the backgrounds, which the whole-run
  // rate further down includes.
  const dv::RobustFishViewDetector side_det(dv::build_background(side), "side", fish);
  const dv::RobustFishViewDetector top_det(dv::build_background(top), "top", fish);
  auto rig = std::make_shared<dv::UnitySyntheticRig>(
      dv::UnitySyntheticRig::from_scenario((dir / "twoview.scenario.json").string(), {1280, 720}, {1280, 720}));
  double decode = 0, tracked = 0;
  for (auto _ : state) {
    decode = decode_pairs_per_second(side, top);
    dv::JointTrackerOptions o;
    o.expected_animals = fish;
    o.side_size = o.top_size = {1280, 720};
    o.synthetic_rig = rig;
    // A new tracker for each iteration, so no identities carry over; it is built before the clock
    // starts.
    dv::JointTwoViewIdentityTracker tracker(o);
    const auto t0 = std::chrono::steady_clock::now();
    cv::VideoCapture a(side, cv::CAP_FFMPEG), b(top, cv::CAP_FFMPEG);
    cv::Mat fa, fb;
    int n = 0;
    while (a.read(fa) && b.read(fb)) {
      // Raised before use, so the first pair is frame 1 for the detectors and the tracker alike.
      ++n;
      benchmark::DoNotOptimize(tracker.update(n, side_det.detect(fa, n), top_det.detect(fb, n)));
    }
    tracked = n / elapsed_since(t0);
  }
  state.counters["decode_pairs_per_s"] = decode;
  state.counters["tracked_pairs_per_s"] = tracked;
  // The tracked pass decodes too: at 400 decoded pairs per second (2.5 ms each) and 7.5 ms more
  // for detection and update, it reaches 100 pairs per second, a ratio of 0.25.
  state.counters["tracked_to_decode"] = tracked / decode;
}
BENCHMARK(BM_TrackerPairsToDecodeRatio)->Arg(2)->Arg(6)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RunPairsToDecodeRatio(benchmark::State& state) {
  const int fish = static_cast<int>(state.range(0));
  zorvela::testing::TempDir dir;
  if (!generate(dir, fish)) {
    state.SkipWithError("scene generator failed");
    return;
  }
  dv::RunOptions o;
  o.side_video = (dir / "twoview.side.avi").string();
  o.top_video = (dir / "twoview.top.avi").string();
  o.output_json = (dir / "doc.json").string();
  o.unity_scenario_json = (dir / "twoview.scenario.json").string();
  o.expected_animals = fish;
  double decode = 0, run = 0, loop = 0;
  for (auto _ : state) {
    decode = decode_pairs_per_second(o.side_video, o.top_video);
    const auto t0 = std::chrono::steady_clock::now();
    const auto doc = dv::run_multiview_school_tracking(o);
    // Divides the requested 120 pairs by the time of the whole call, so 6 seconds would give 20
    // pairs per second.
    run = kFrames / elapsed_since(t0);
    loop = doc["effective_fps_two_views"].get<double>();
  }
  // The whole call (backgrounds included) and the frame loop the document reports.
  state.counters["loop_pairs_per_s"] = loop;
  state.counters["decode_pairs_per_s"] = decode;
  state.counters["run_pairs_per_s"] = run;
  state.counters["run_to_decode"] = run / decode;
}
BENCHMARK(BM_RunPairsToDecodeRatio)->Arg(2)->Arg(6)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
