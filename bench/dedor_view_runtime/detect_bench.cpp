// The view detection pass on both views of a generated 1280x720 side/top
// pair (scale 0.5), frame pairs per second as a ratio to decode-only frame
// pairs per second of the same two clips in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include <opencv2/videoio.hpp>

#include "base/process.h"
#include "dedor_view_runtime/view_detector.h"
#include "testing/support.h"

namespace dv = zorvela::dedor_view_runtime;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DetectPairsToDecodeRatio(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  zorvela::proc::SpawnOptions gen;
  constexpr int kFrames = 120;
  gen.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/tools/testing/two_view_scene.py", dir.str(), "--rig",
              "render", "--width", "1280", "--height", "720", "--frames", std::to_string(kFrames), "--fish", "4",
              "--no-flash"};
  if (zorvela::proc::run(gen).exit_code != 0) {
    state.SkipWithError("scene generator failed");
    return;
  }
  const std::string side = (dir / "twoview.side.avi").string(), top = (dir / "twoview.top.avi").string();
  const dv::RobustFishViewDetector side_det(dv::build_background(side), "side", 4);
  const dv::RobustFishViewDetector top_det(dv::build_background(top), "top", 4);
  double decode_pairs = 0, detect_pairs = 0, detections = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      cv::VideoCapture a(side, cv::CAP_FFMPEG), b(top, cv::CAP_FFMPEG);
      cv::Mat fa, fb;
      int n = 0;
      while (a.read(fa) && b.read(fb)) ++n;
      decode_pairs = n / seconds_since(t0);
    }
    t0 = std::chrono::steady_clock::now();
    cv::VideoCapture a(side, cv::CAP_FFMPEG), b(top, cv::CAP_FFMPEG);
    cv::Mat fa, fb;
    int n = 0;
    detections = 0;
    while (a.read(fa) && b.read(fb)) {
      detections += static_cast<double>(side_det.detect(fa, n).size() + top_det.detect(fb, n).size());
      ++n;
    }
    detect_pairs = n / seconds_since(t0);
  }
  state.counters["decode_pairs_per_s"] = decode_pairs;
  state.counters["detect_pairs_per_s"] = detect_pairs;
  state.counters["detect_to_decode"] = detect_pairs / decode_pairs;
  state.counters["detections_per_pair"] = detections / kFrames;
}
BENCHMARK(BM_DetectPairsToDecodeRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
