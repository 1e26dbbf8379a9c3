// Tracked frames per second inside the capture feed on a 1280x720 rig camera
// with the shipped networks, as a ratio to process_frame alone on the same
// frames in the same run, with the share of captured frames live tracking skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/job_folder.h"
#include "base/json.h"
#include "capture_feed/feed.h"
#include "live_tracker/live_tracker.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace cf = zorvela::capture_feed;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

// Draws a synthetic clip, measures a plain loop over process_frame on it, then measures the same
// clip played through run_stream on a thread of its own. Both sides take their pictures from one
// MJPG file, so they work on the same decoded frames. The feed is steered through files in the
// commands folder, while st.json and the shared Feed object tell how far it has come. The rig
// variable is set before the feed starts, and the thread is joined before the Feed object goes out
// of scope.
cv::Mat tank(int i) {
  cv::Mat f(720, 1280, CV_8UC3, cv::Scalar(196, 196, 190));
  // The centre stays within x 440 to 840 and y 210 to 510, so the ellipse never reaches the
  // border; frame 0 has it at (840, 360).
  const cv::Point p(640 + static_cast<int>(200 * std::cos(i / 30.0)), 360 + static_cast<int>(150 * std::sin(i / 15.0)));
  cv::ellipse(f, p, cv::Size(22, 9), 0, 0, 360, cv::Scalar(35, 35, 40), -1);
  return f;
}

void BM_FeedTracking(benchmark::State& bench) {
  zt::TempDir dir;
  zt::ScopedEnv env;
  const auto old_cwd = stdfs::current_path();
  // Relative paths now resolve inside the temporary folder, until the old folder is restored at
  // the end.
  stdfs::current_path(dir.path());
  {
    // The inner scope destroys the writer, which finishes the file before the capture below opens
    // it.
    cv::VideoWriter w((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, {1280, 720});
    for (int i = 0; i < 90; ++i) w.write(tank(i));
  }
  zt::write_text(dir / "rig.json", zorvela::json::dumps(Value{
                                       {"cameras", {{"0", {{"clip", (dir / "clip.avi").string()}, {"loop", true}}}}},
                                       {"sysfs_root", (dir / "none").string()}}));
  env.set(zorvela::camera::kRigVariable, (dir / "rig.json").string());

  // process_frame alone on the clip's frames.
  std::vector<cv::Mat> frames;
  {
    cv::VideoCapture cap((dir / "clip.avi").string());
    // Each frame is cloned because the capture may reuse the buffer of f for the next read.
    for (cv::Mat f; cap.read(f);) frames.push_back(f.clone());
  }
  zt::write_text(dir / zorvela::job_folder::kTaskFile,
                 R"({"ramka": "0:0:1280:720", "experiment_scenario_id": "legacy_custom"})");
  zorvela::live_tracker::initialize_tracker(dir / zorvela::job_folder::kTaskFile, "p", "g", "bench");
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The stored frame stays untouched, and the time of this copy is part of the measured rate.
    cv::Mat f = frames[i].clone();
    zorvela::live_tracker::process_frame(f, static_cast<std::int64_t>(i + 1), true);
  }
  const double alone_fps = frames.size() / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  double feed_fps = 0, skipped_share = 0;
  for (auto _ : bench) {
    cf::FeedArgs args;
    args.stream_id = "s1";
    args.control_file = (dir / "ctl.json").string();
    args.status_file = (dir / "st.json").string();
    args.output_dir = (dir / "out").string();
    args.recordings_dir = (dir / "rec").string();
    args.project_id = "p";
    args.group_id = "g";
    cf::Feed feed;
    int result = -1;
    std::thread runner([&] { result = cf::run_stream(args, feed); });
    auto status = [&] {
      // A status file that is absent or not yet readable as JSON counts as an empty object, so the
      // wait below just polls again.
      try {
        return zorvela::json::loads(zt::read_text(dir / "st.json"));
      } catch (const std::exception&) {
        return Value::object();
      }
    };
    zt::wait_until([&] { return status().contains("heartbeat"); }, std::chrono::seconds(30));
    stdfs::create_directories(dir / "commands");
    zt::write_text(dir / "commands" / "001.json",
                   R"({"action": "start_tracking", "experiment_scenario_id": "legacy_custom"})");
    // The six-second window opens after tracking is on, which keeps the tracker's start-up out of
    // the feed's rate.
    zt::wait_until([&] { return feed.state._tracking.load(); }, std::chrono::seconds(60));
    const long long processed0 = feed.live.processed_frames;
    const auto s0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const long long processed = feed.live.processed_frames - processed0;
    feed_fps = processed / std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    const double skipped = static_cast<double>(feed.state._tracking_skipped_capture_frames.load());
    // Both numbers are totals since the feed started, not just those of the window: 30 skipped and
    // 90 processed give 0.25. The floor of 1 avoids a division by zero when both are 0.
    skipped_share = skipped / std::max(1.0, skipped + feed.live.processed_frames);
    zt::write_text(dir / "commands" / "002.json", R"({"action": "stop"})");
    // The thread writes result and uses feed and args by reference, so it has to end before they
    // are destroyed.
    runner.join();
  }
  stdfs::current_path(old_cwd);
  bench.counters["process_frame_fps"] = alone_fps;
  bench.counters["feed_tracked_fps"] = feed_fps;
  bench.counters["ratio_feed_to_process_frame"] = feed_fps / alone_fps;
  bench.counters["skipped_share"] = skipped_share;
}
BENCHMARK(BM_FeedTracking)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
