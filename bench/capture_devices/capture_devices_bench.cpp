// Discovery over a rig of four cameras against opening and reading the same
// four sources directly, in the same run; the ratio is a counter of the
// discovery run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "capture_devices/capture_devices.h"
#include "common/camera_device.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace cd = zorvela::capture_devices;
namespace zt = zorvela::testing;

namespace {

struct Fixture {
  zt::TempDir dir;
  zt::ScopedEnv env;
  Fixture() {
    const auto clip = dir / "clip.avi";
    {
      // The writer lives in its own block because its destructor finishes the AVI; the clip must
      // be complete before a camera opens it.
      cv::VideoWriter w(clip.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, {640, 480});
      for (int i = 0; i < 5; ++i) w.write(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(30 * i)));
    }
    zorvela::json::Value cams = zorvela::json::Value::object();
    // Cameras 0 to 3 all play the one clip.
    for (int i = 0; i < 4; ++i) cams[std::to_string(i)] = {{"clip", clip.string()}, {"paced", false}};
    // Numbers 4 to 8 are entries that do not open, so discovery has to pass over them and still
    // return exactly four.
    for (int i = 4; i <= 8; ++i) cams[std::to_string(i)] = {{"never_open", true}};
    zt::write_text(dir / "rig.json", zorvela::json::dumps(zorvela::json::Value{
                                         {"cameras", cams}, {"sysfs_root", (dir / "none").string()}}));
    // The rig is described through the environment, so the fixture must stay alive for as long as
    // discover_cameras() is in use.
    env.set(zorvela::camera::kRigVariable, (dir / "rig.json").string());
  }
};

// Opens the four sources one after another, reads one frame from each and returns the mean seconds
// per round, so rounds must be above 0. Ten rounds that take 0.4 s in total give 0.04.
double direct_seconds(const std::filesystem::path& clip, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 4; ++i) {
      cv::VideoCapture cap(clip.string());
      cv::Mat frame;
      cap.read(frame);
      benchmark::DoNotOptimize(cap.get(cv::CAP_PROP_FPS));
      cap.release();
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_DirectOpenAndRead(benchmark::State& state) {
  Fixture f;
  double s = 0;
  for (auto _ : state) s = direct_seconds(f.dir / "clip.avi", 1);
  state.counters["seconds"] = s;
}
BENCHMARK(BM_DirectOpenAndRead)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DiscoverCameras(benchmark::State& state) {
  Fixture f;
  // The baseline is a mean of ten rounds taken before the loop, so it does not count in the
  // benchmark's own time.
  const double direct = direct_seconds(f.dir / "clip.avi", 10);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto found = cd::discover_cameras();
    // Each iteration overwrites the value, so the ratio at the end compares the last discovery
    // with the mean direct time.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A wrong count would make the time meaningless, so it marks the run as failed.
    if (found.size() != 4) state.SkipWithError("rig cameras not found");
  }
  state.counters["ratio_to_direct"] = seconds / direct;
}
BENCHMARK(BM_DiscoverCameras)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
