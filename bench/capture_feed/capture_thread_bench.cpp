// Capture-thread frames per second on an unpaced rig camera with a recording
// running, as a ratio to the same source without recording, in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "capture_feed/capture.h"
#include "capture_feed/recording.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace cf = zorvela::capture_feed;
namespace zt = zorvela::testing;

namespace {

constexpr int kWidth = 1280, kHeight = 720;
// Ten times the 30 frames in the clip, so the rig entry has to loop for the count to be reached.
constexpr long long kFrames = 300;

struct Rig {
  zt::TempDir dir;
  zt::ScopedEnv env;
  Rig() {
    {
      // Leaving the block closes the writer, which completes the clip before the rig file names
      // it.
      cv::VideoWriter w((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0,
                        {kWidth, kHeight});
      cv::Mat f(kHeight, kWidth, CV_8UC3);
      for (int i = 0; i < 30; ++i) {
        // Each frame is fresh noise, which compresses badly and so gives the recording's encoder
        // heavy work.
        cv::randu(f, 0, 255);
        w.write(f);
      }
    }
    zt::write_text(dir / "rig.json",
                   zorvela::json::dumps(zorvela::json::Value{
                       {"cameras", {{"0", {{"clip", (dir / "clip.avi").string()}, {"paced", false}, {"loop", true}}}}},
                       {"sysfs_root", (dir / "none").string()}}));
    env.set(zorvela::camera::kRigVariable, (dir / "rig.json").string());
  }
};

// Seconds for the capture thread to take kFrames frames.
double capture_seconds(Rig& rig, bool record, int round) {
  cf::CaptureState state;
  state._recording_min_free_bytes = 0;
  // Opening the camera and starting the recording both happen before t0, so their set-up cost
  // stays out of the frame rate.
  state._cap = cf::open_camera(0);
  if (record) {
    cf::RecordingStart start;
    start.output_path = (rig.dir / ("r" + std::to_string(round) + ".mp4")).string();
    start.fps = 30;
    start.width = kWidth;
    start.height = kHeight;
    cf::start_recording(state, start);
  }
  const auto t0 = std::chrono::steady_clock::now();
  cf::start_capture_worker(state, cf::default_reconnect_clock(state));
  for (;;) {
    {
      // The lock covers only the look at the counter and is released before the sleep, so waiting
      // here does not hold up code that needs it.
      std::lock_guard lock(state._frame_lock);
      // The count can move on between two looks, so the test is for at least kFrames and not for
      // equality.
      if (state._frame_count >= kFrames) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The clock is read before shutdown, so joining the thread and finishing the file do not count
  // as capture time.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The order matters: the flag is cleared before the join, and the recording is stopped only
  // after it, when the capture thread has ended and can no longer deliver frames.
  state._streaming = false;
  state._capture_thread.join();
  if (record) state.stop_recording("");
  return seconds;
}

void BM_CaptureThread(benchmark::State& state) {
  Rig rig;
  const bool record = state.range(0) != 0;
  double plain = 0, with = 0;
  int round = 0;
  for (auto _ : state) {
    // The plain run is repeated right before each recording run, so the ratio compares neighbours
    // in time. round gives each recording its own file, r0.mp4, r1.mp4 and so on.
    plain = capture_seconds(rig, false, round);
    if (record) with = capture_seconds(rig, true, round);
    ++round;
  }
  state.counters["fps_without_recording"] = kFrames / plain;
  if (record) {
    state.counters["fps_recording"] = kFrames / with;
    // Time over time equals the quotient of the frame rates: 1.0 s plain and 1.25 s recording are
    // 300 and 240 frames a second, a ratio of 0.8.
    state.counters["ratio_recording_to_plain"] = plain / with;
  }
}
// The argument 1 switches the recording run on; with 0 only the plain rate would be reported.
BENCHMARK(BM_CaptureThread)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
