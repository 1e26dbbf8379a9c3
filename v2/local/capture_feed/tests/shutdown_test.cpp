/*
 * Runs the feed's shutdown path inside the test process and checks what it leaves behind. The
 * first test builds a live feed from a looping clip, sends itself SIGTERM, waits on the wake
 * descriptor and then calls handle_signal directly, so the printed lines show the order of the
 * steps. The second puts a camera whose read does not return behind the capture worker and checks
 * that cleanup gives the device up instead of releasing it. In both, the test thread and the
 * capture thread share a CaptureState, which therefore has to outlive that thread.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include <opencv2/videoio.hpp>

#include "base/job_folder.h"
#include "capture_feed/capture.h"
#include "capture_feed/preview.h"
#include "capture_feed/recording.h"
#include "capture_feed/shutdown.h"
#include "capture_feed/status.h"
#include "common/loopback_http.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace cf = zorvela::capture_feed;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

struct Published final : cf::LiveTrackerHandle {
  int publishes = 0;
  bool tracker_available() const override { return true; }
  bool initialize_tracker(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  std::vector<Publication> publish_tracks() override {
    // The first call reports one track; later calls return an entry with neither a path nor an
    // error, which stands for nothing to report.
    return ++publishes == 1 ? std::vector<Publication>{{"tracks/p/s1.track", {}}} : std::vector<Publication>{{}};
  }
  Value detector_config() const override { return Value::object(); }
};

// Keeps only the lines a prefix marks.
std::string lines_with(const std::string& text, const std::vector<std::string>& prefixes) {
  std::string out;
  // Text after the last newline is dropped, because find then returns npos. With the prefix
  // "[CLEANUP]", the lines "[CLEANUP] a", "noise" and an unterminated "[CLEANUP] b" give just the
  // first.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    for (const auto& p : prefixes)
      if (line.rfind(p, 0) == 0) {
        out += line + "\n";
        // Stops at the first match, so a line that fits two prefixes is kept once.
        break;
      }
  }
  return out;
}

}  // namespace

TEST(Shutdown, SignalFinalisesRecordingPublishesTracksAndReleasesInOrder) {
  zt::TempDir dir;
  zt::ScopedEnv env;
  {
    // The writer lives in its own block because its destructor completes the AVI, which must
    // happen before the camera opens the clip. The four frames are grey levels 0, 50, 100 and 150.
    cv::VideoWriter w((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 100.0, {64, 48});
    for (int i = 0; i < 4; ++i) w.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(50 * i)));
  }
  // The clip has four frames and the test waits for five recorded ones, so the rig asks for a loop
  // to keep the source going.
  zt::write_text(dir / "rig.json", zorvela::json::dumps(Value{
                                       {"cameras", {{"0", {{"clip", (dir / "clip.avi").string()}, {"loop", true}}}}},
                                       {"sysfs_root", (dir / "none").string()}}));
  env.set(zorvela::camera::kRigVariable, (dir / "rig.json").string());

  cf::CaptureState state;

  state._streaming = true;  // as the stream loop has set it
  cf::TrackerBridge bridge;
  auto tracker = std::make_shared<Published>();
  bridge.binder = [tracker] { return tracker; };
  state._recording_min_free_bytes = 0;
  state._camera_width = 64;
  state._camera_height = 48;
  state._active_status_file = (dir / zorvela::job_folder::kStatusFile).string();
  cf::write_status_file(state._active_status_file, Value{{"status", "streaming"}});
  // Capturing starts before the worker, the server and the recording, so whatever they print lands
  // in the same text as the shutdown lines.
  testing::internal::CaptureStdout();
  cf::install_signal_handlers();
  state._cap = cf::open_camera(0);
  cf::start_capture_worker(state, cf::default_reconnect_clock(state));
  cf::start_mjpeg_server(state);
  cf::lazy_load_tracker(bridge);
  state._tracking = true;
  cf::RecordingStart start;
  start.output_path = (dir / "recording_s1_1.mp4").string();
  start.fps = 30;
  start.width = 64;
  start.height = 48;
  cf::start_recording(state, start);
  // The capture thread advances the count while the test reads it, hence the lock around each
  // check.
  ASSERT_TRUE(zt::wait_until([&] {
    std::lock_guard lock(state._writer_lock);
    return state._recorded_frame_count >= 5;
  }));

  ::kill(::getpid(), SIGTERM);
  // The signal may be taken on another thread, so the test waits up to five seconds for the wake
  // descriptor to become readable. A result of 1 is the one ready descriptor; 0 would be a
  // timeout.
  pollfd p{cf::signal_wake_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(cf::pending_signal(), SIGTERM);
  cf::handle_signal(state, bridge, cf::pending_signal());
  const std::string out = testing::internal::GetCapturedStdout();

  // lines_with drops blank lines, so the gap before the signal line needs its own check on the raw
  // output.
  EXPECT_NE(out.find("\n\n[SIGNAL] Received SIGTERM"), std::string::npos);  // after an empty line
  // The order is the point here: the recording is closed first, then tracks are published, then
  // the HTTP server stops, and the camera goes last.
  EXPECT_EQ(lines_with(out, {"[SIGNAL]", "[CLEANUP]", "[TRACKER] Track", "Recording saved"}),
            "[SIGNAL] Received SIGTERM, initiating graceful shutdown...\n"
            "[CLEANUP] Starting graceful cleanup...\n"
            "Recording saved to: " +
                (dir / "recording_s1_1.mp4").string() +
                "\n"
                "[TRACKER] Track published: tracks/p/s1.track\n"
                "[CLEANUP] Stopping HTTP server...\n"
                "[CLEANUP] HTTP server stopped\n"
                "[CLEANUP] Releasing camera...\n"
                "[CLEANUP] Camera released successfully\n"
                "[CLEANUP] Cleanup completed\n"
                "[SIGNAL] Shutdown complete, exiting...\n");
  EXPECT_TRUE(stdfs::exists(dir / "recording_s1_1.mp4.capture.json"));
  EXPECT_EQ(zorvela::json::loads(zt::read_text(state._active_status_file))["recording_file_name"],
            "recording_s1_1.mp4");
  // The live slots must be empty afterwards, while the server object stays reachable through
  // _stopped_mjpeg_server and no longer serves.
  EXPECT_FALSE(state._cap);
  EXPECT_FALSE(state._writer);
  EXPECT_FALSE(state._capture_thread.joinable());
  EXPECT_FALSE(state._mjpeg_server);
  EXPECT_FALSE(state._stopped_mjpeg_server->serving());

  // A second clean-up releases nothing and publishes nothing.
  testing::internal::CaptureStdout();
  cf::cleanup(state, bridge);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[CLEANUP] Starting graceful cleanup...\n[CLEANUP] Cleanup completed\n");
  // Signal dispositions belong to the whole process, so SIGTERM gets its default action back for
  // the tests that follow.
  signal(SIGTERM, SIG_DFL);
}

TEST(Shutdown, ACaptureThreadStuckInAReadKeepsItsCamera) {
  struct Stuck final : zorvela::camera::CameraDevice {
    std::atomic<bool>* released;
    std::atomic<bool>* leave;
    std::atomic<bool> entered{false};
    bool is_opened() const override { return true; }
    bool read(cv::Mat&) override {
      // Tells the test that the worker is inside read; cleaning up before that point would not
      // exercise the stuck case.
      entered = true;
      while (!*leave) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    }
    double get(int) const override { return 0; }
    bool set(int, double) override { return false; }
    std::string backend_name() const override { return "x"; }
    void release() override { *released = true; }
  };
  // Declared outside the inner block because the camera refers to both flags until it is deleted
  // at the end.
  std::atomic<bool> released{false}, leave{false};
  auto cam = std::make_unique<Stuck>();
  cam->released = &released;
  cam->leave = &leave;
  // Ownership moves into the state below, so this plain pointer is how the test still reaches the
  // camera.
  Stuck* raw = cam.get();
  {
    cf::CaptureState state;
    state._streaming = true;  // as the stream loop has set it
    cf::TrackerBridge bridge;
    state._cap = std::move(cam);
    cf::start_capture_worker(state, cf::default_reconnect_clock(state));
    ASSERT_TRUE(zt::wait_until([&] { return raw->entered.load(); }));
    testing::internal::CaptureStdout();
    cf::cleanup(state, bridge);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[CLEANUP] Camera left to the process exit"), std::string::npos) << out;
    EXPECT_EQ(out.find("[CLEANUP] Releasing camera..."), std::string::npos);
    // Releasing a device while another thread is inside its read is what must not happen, so the
    // flag has to be still unset.
    EXPECT_FALSE(released);
    // Let the thread go before the state it reads is gone.
    leave = true;
    ASSERT_TRUE(zt::wait_until([&] { return !state.capture_thread_alive; }));
  }
  // Valid because cleanup let go of the camera without destroying it. If state._cap still owned
  // it, leaving the block would have deleted it already and this would be a second delete.
  delete raw;
}
