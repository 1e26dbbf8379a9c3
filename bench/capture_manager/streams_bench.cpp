// Frames encoded and served per second per stream with 1, 2 and 4 streams on
// one unpaced rig camera, as a ratio to the camera's own stored rate in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "capture_manager/capture_manager.h"
#include "common/camera_device.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace cm = zorvela::capture_manager;
namespace zt = zorvela::testing;
using zorvela::json::Value;

namespace {

// Runs a CaptureManager with a given number of streams that share camera index 0 and compares how
// fast their frame counters grow with how fast the camera's own counter grows. The counters come
// from the status files the manager keeps in its folder, read once before and once after a
// four-second pause. Setup has to come first: the clip, the rig file and the environment variable
// are in place before the manager is built.
void BM_SharedCamera(benchmark::State& bench) {
  const int streams = static_cast<int>(bench.range(0));
  zt::TempDir dir;
  zt::ScopedEnv env;
  {
    // Leaving this scope closes the clip, so the rig finds a complete file; ten frames are enough
    // because it loops.
    cv::VideoWriter w((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, {1280, 720});
    cv::Mat f(720, 1280, CV_8UC3, cv::Scalar(120, 120, 120));
    for (int i = 0; i < 10; ++i) w.write(f);
  }
  // With pacing off, the clip's nominal 30 frames per second is not meant to cap the camera.
  zt::write_text(dir / "rig.json",
                 zorvela::json::dumps(Value{
                     {"cameras", {{"0", {{"clip", (dir / "clip.avi").string()}, {"paced", false}, {"loop", true}}}}},
                     {"sysfs_root", (dir / "none").string()}}));
  env.set(zorvela::camera::kRigVariable, (dir / "rig.json").string());
  std::ostringstream quiet;
  // Anything printed to cout during the run goes into a string and stays out of the benchmark's
  // report.
  auto* old = std::cout.rdbuf(quiet.rdbuf());
  double per_stream = 0, camera_rate = 0;
  for (auto _ : bench) {
    cm::CaptureManager manager((dir / "cm").string());
    for (int i = 0; i < streams; ++i)
      manager.add_stream(
          {{"stream_id", "s" + std::to_string(i)},
           {"camera_index", 0},
           {"group_id", "g"},
           {"group_name", "G"},
           {"http_port", zorvela::testing::free_port()},
           {"zones", Value::array({{{"x", 10}, {"y", 10}, {"width", 100}, {"height", 100}, {"name", "z"}}})}});
    // One second of warm-up keeps the start of the streams out of the measured window.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto counts = [&] {
      for (int i = 0; i < streams; ++i)
        manager.update_stream("s" + std::to_string(i), Value::object());  // fresh status
      long long total = 0, camera = 0;
      for (int i = 0; i < streams; ++i) {
        const Value s = zorvela::json::loads(zt::read_text(dir / "cm" / ("stream_s" + std::to_string(i) + ".json")));
        total += s["frame_count"].get<long long>();
        // Overwritten, not summed: the streams share one camera, so the last stream's value stands
        // for it, while frame_count is added up over the streams.
        camera = s["camera_frame_count"].get<long long>();
      }
      return std::pair{total, camera};
    };
    const auto [t0, c0] = counts();
    // The clock starts after the first count and stops after the second, so the time of one counts
    // call is inside the window.
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const auto [t1, c1] = counts();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Total growth is split over time and streams: 480 new frames in 4 s over 4 streams give 30
    // each.
    per_stream = (t1 - t0) / seconds / streams;
    camera_rate = (c1 - c0) / seconds;
    manager.stop();
  }
  // cout must get its own buffer back before quiet is destroyed, or later output would go to a
  // dead buffer.
  std::cout.rdbuf(old);
  bench.counters["frames_per_second_per_stream"] = per_stream;
  bench.counters["camera_frames_per_second"] = camera_rate;
  bench.counters["ratio_to_camera"] = per_stream / camera_rate;
}
BENCHMARK(BM_SharedCamera)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
