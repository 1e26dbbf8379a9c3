/*
 * Drives the capture thread with a camera rig built from a short clip and a JSON description of
 * its failures. capture_until starts the thread, polls a condition, then lowers _streaming and
 * joins, so the final checks look at a state that no longer moves. The recording tests add a
 * driver thread that pauses the recording or makes storage fail while frames are arriving, under
 * the writer lock. The last tests call the text helpers and the capture loop directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <opencv2/videoio.hpp>

#include "base/job_folder.h"
#include "capture_feed/capture.h"
#include "capture_feed/status.h"
#include "recording_health/recording_health.h"
#include "recording_health/video_io.h"
#include "testing/file_size_limit.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace cf = zorvela::capture_feed;
namespace rh = zorvela::recording_health;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

// Owns the directory with the clip and the environment variable that points to the rig. Tests
// declare it before the capture state, so it is destroyed after the state and its camera.
struct Rig {
  zt::TempDir dir;
  zt::ScopedEnv env;
  explicit Rig(Value camera0, int width = 64, int height = 48, double paced_fps = 0) {
    {
      // The frames are plain grey at levels 0, 40, 80 and 120. The enclosing braces close the
      // writer, and so complete the clip, before the rig refers to it.
      cv::VideoWriter w((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                        paced_fps > 0 ? paced_fps : 30.0, {width, height});
      for (int i = 0; i < 4; ++i) w.write(cv::Mat(height, width, CV_8UC3, cv::Scalar::all(40 * i)));
    }
    camera0["clip"] = (dir / "clip.avi").string();
    // A positive rate asks for pacing and also becomes the clip's own rate; otherwise the clip is
    // written at 30 frames a second, unpaced.
    camera0["paced"] = paced_fps > 0;
    camera0["loop"] = true;
    zt::write_text(dir / "rig.json",
                   zorvela::json::dumps(Value{{"cameras", {{"0", camera0}}}, {"sysfs_root", (dir / "none").string()}}));
    env.set(zorvela::camera::kRigVariable, (dir / "rig.json").string());
  }
};

// Runs the capture thread until `done` holds (or a time limit), then stops it.
std::string capture_until(cf::CaptureState& state, const std::function<bool()>& done) {
  testing::internal::CaptureStdout();
  cf::start_capture_worker(state, cf::default_reconnect_clock(state));
  // 1000 polls of 10 ms give about ten seconds. If the condition never holds, the loop still ends
  // and the test's own checks report the failure.
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  state._streaming = false;
  // Joined before the output is collected, so the thread's last lines are included.
  state._capture_thread.join();
  return testing::internal::GetCapturedStdout();
}

// Read under the frame lock, because tests poll the count while the capture thread advances it.
long long frames(cf::CaptureState& s) {
  std::lock_guard lock(s._frame_lock);
  return s._frame_count;
}

}  // namespace

TEST(CaptureThread, TwentyNineFailuresAreNoOutage) {
  // One failure short of the 30 that lead to a reconnect in the next test.
  Rig rig({{"fail_reads", 29}}, 1280, 720);
  cf::CaptureState state;
  state._streaming = true;  // as the stream loop has set it
  state._cap = cf::open_camera(0);
  const std::string out = capture_until(state, [&] { return frames(state) >= 3; });
  // Compared whole, so an extra line about an outage would fail the test. Failures are printed at
  // the first and then at each tenth. The shape puts rows first, so a rig of width 1280 and height
  // 720 reads (720, 1280, 3).
  EXPECT_EQ(out,
            "[CAPTURE] Frame read failed (1 consecutive)\n"
            "[CAPTURE] Frame read failed (10 consecutive)\n"
            "[CAPTURE] Frame read failed (20 consecutive)\n"
            "[CAPTURE] First production frame: (720, 1280, 3)\n");
  EXPECT_EQ(state._capture_read_errors, 29);
  EXPECT_EQ(state._camera_disconnect_count, 0);
  EXPECT_FALSE(state.capture_thread_alive);
}

TEST(CaptureThread, ThirtyFailuresReconnectAndTheFrameGetsTheNextId) {
  Rig rig({{"unplug_after_reads", 2}, {"unplug_seconds", 0.3}});
  cf::CaptureState state;
  state._streaming = true;  // as the stream loop has set it
  state._cap = cf::open_camera(0);
  // The rig unplugs after 2 reads, so waiting for a third frame carries the test past the outage.
  const std::string out = capture_until(state, [&] { return frames(state) >= 3; });
  EXPECT_NE(out.find("[CAPTURE] First production frame: (48, 64, 3)\n"), std::string::npos);
  const std::string expected_outage =
      "[CAPTURE] Frame read failed (1 consecutive)\n"
      "[CAPTURE] Frame read failed (10 consecutive)\n"
      "[CAPTURE] Frame read failed (20 consecutive)\n"
      "[CAPTURE] Frame read failed (30 consecutive)\n"
      "[CAPTURE] Camera stopped responding; entering reconnect loop\n";
  // Searched for as one block: the five lines must follow each other with nothing in between.
  EXPECT_NE(out.find(expected_outage), std::string::npos) << out;
  EXPECT_NE(out.find("[CAPTURE] Camera reconnected on index 0 (stable identity match=False)"), std::string::npos);
  EXPECT_EQ(state._camera_disconnect_count, 1);
  ASSERT_EQ(state.capture_gaps().size(), 1u);
  EXPECT_GE(frames(state), 3);
  EXPECT_EQ(state.connection_state(), "connected");
  Value snapshot = Value::object();
  cf::append_camera_health(snapshot, state);
  EXPECT_EQ(snapshot["camera_disconnect_count"], 1);
  EXPECT_EQ(snapshot["capture_gap_count"], 1);
  // A lower bound: 30 failures lead to the outage, and further ones before the camera returns are
  // allowed.
  EXPECT_GE(snapshot["capture_read_errors"].get<long long>(), 30);
  EXPECT_FALSE(snapshot.contains("capture_error"));
}

TEST(CaptureThread, RecordsStampedFramesAndStopsSafelyOnADiskFault) {
  // Paced at 200 frames a second so the test's pause lands between frames.
  Rig rig({}, 64, 48, 200.0);
  cf::CaptureState state;
  state._streaming = true;  // as the stream loop has set it
  state._cap = cf::open_camera(0);
  rh::RecorderOptions o;
  o.cv2_module = rh::opencv_video_facility();
  o.output_path = rig.dir / "rec.mp4";
  o.fps = 30;
  o.width = 64;
  o.height = 48;
  o.min_free_bytes = 0;
  o.disk_check_interval_frames = 5;
  state._writer = std::make_unique<rh::SegmentedVideoRecorder>(std::move(o));
  bool disk_full = false;
  // Reports 1 TiB free until disk_full is set. The -1 afterwards lies below even the reserve of 0
  // configured above, so it counts as exhausted.
  state._writer->free_space_probe = [&](const stdfs::path&) -> std::int64_t { return disk_full ? -1 : 1LL << 40; };
  state._writer->start();
  state._recording = true;
  const auto log_path = rig.dir / "rec.frames.jsonl";
  state._frame_timestamps_handle = std::fopen(log_path.c_str(), "w");
  int stops = 0;
  // Stands in for the real stop: it counts its calls, checks that the active status file is passed
  // on, and closes the log under the writer lock.
  state.stop_recording = [&](const std::string& status_file) {
    EXPECT_EQ(status_file, zorvela::job_folder::kStatusFile);
    std::lock_guard lock(state._writer_lock);
    ++stops;
    state._recording = false;
    std::fclose(state._frame_timestamps_handle);
    // Without this, ~CaptureState would close the same file a second time.
    state._frame_timestamps_handle = nullptr;
  };
  state._active_status_file = std::string(zorvela::job_folder::kStatusFile);

  // Pause after 4 recorded frames, resume later, then fill the disk.
  std::thread driver([&] {
    // Gives up after 2000 polls of 1 ms and lets the driver go on, so a stuck capture cannot hang
    // the test here.
    auto wait_for = [&](auto pred) {
      for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    wait_for([&] {
      std::lock_guard lock(state._writer_lock);
      // Pausing under the same lock that covers the count keeps the count from moving between the
      // test and the pause.
      if (state._recorded_frame_count >= 4) state._recording_paused = true;
      return state._recording_paused;
    });
    const long long paused_at = frames(state);
    wait_for([&] { return frames(state) >= paused_at + 5; });
    {
      std::lock_guard lock(state._writer_lock);
      state._recording_paused = false;
    }
    wait_for([&] {
      std::lock_guard lock(state._writer_lock);
      return state._recorded_frame_count >= 8;
    });
    std::lock_guard lock(state._writer_lock);
    // A plain bool that the probe reads from the recorder, so it is changed under the lock that
    // guards the writer.
    disk_full = true;
  });
  const std::string out = capture_until(state, [&] {
    std::lock_guard lock(state._writer_lock);
    // The frame lock is taken here while the writer lock is held; code that needs both must keep
    // this order to avoid a deadlock.
    return stops > 0 && frames(state) > 60;
  });
  driver.join();
  // The fault must ask for one stop, not one for each frame that still arrives.
  EXPECT_EQ(stops, 1);
  const auto fault = state.recording_fault();
  ASSERT_TRUE(fault.has_value());
  // rfind with position 0 matches only at the start of the text, leaving the details in
  // parentheses open.
  EXPECT_EQ(fault->rfind("Recording stopped before the disk reserve was exhausted (", 0), 0u);
  EXPECT_NE(out.find("[RECORDING] Safe stop requested: Recording stopped before the disk reserve"), std::string::npos);
  // Frames kept coming after the fault.
  EXPECT_GT(frames(state), 60);

  const auto lines = zt::read_text(log_path);
  std::vector<Value> rows;
  // Takes only lines ended by a newline. A row cut short at the end would be dropped here and show
  // up as a wrong count below.
  for (std::size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
    rows.push_back(zorvela::json::loads(lines.substr(start, end - start)));
  ASSERT_GE(rows.size(), 8u);
  EXPECT_EQ(static_cast<long long>(rows.size()), state._recorded_frame_count);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // "frame" numbers the recorded frames from 1 without gaps, while "capture_frame" numbers the
    // captured ones and may jump.
    EXPECT_EQ(rows[i]["frame"], static_cast<long long>(i + 1));
    if (i > 0) {
      EXPECT_LT(rows[i - 1]["capture_frame"].get<long long>(), rows[i]["capture_frame"].get<long long>());
    }
  }
  // One jump over the frames captured while paused; otherwise consecutive.
  int jumps = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const long long step = rows[i]["capture_frame"].get<long long>() - rows[i - 1]["capture_frame"].get<long long>();
    if (step != 1) {
      ++jumps;
      // If capture frame 4 was the last one recorded and 5 to 9 passed during the pause, the next
      // is 10 at the earliest, a step of 6.
      EXPECT_GE(step, 6);
    }
  }
  EXPECT_EQ(jumps, 1) << lines;
}

// The disk fills while a segment is written (the file-size limit stands in
// for it): the capture thread reports the segment's failure at that
// segment's close and stops the recording once; the segments finished before
// make a playable recording.
TEST(CaptureThread, ADiskThatFillsStopsTheRecordingWithTheSegmentsFailure) {
  Rig rig({}, 64, 48, 200.0);
  cf::CaptureState state;
  state._streaming = true;  // as the stream loop has set it
  state._cap = cf::open_camera(0);
  rh::RecorderOptions o;
  o.cv2_module = rh::opencv_video_facility();
  o.output_path = rig.dir / "rec.mp4";
  o.fps = 30;
  o.width = 64;
  o.height = 48;
  // One second at 30 frames a second puts 30 frames in a segment; the playback check at the end
  // relies on it.
  o.segment_seconds = 1.0;
  o.min_free_bytes = 0;
  std::vector<stdfs::path> finalized;  // under the writer lock
  o.on_segment_finalized = [&](const stdfs::path& p, std::int64_t, std::int64_t) { finalized.push_back(p); };
  state._writer = std::make_unique<rh::SegmentedVideoRecorder>(std::move(o));
  state._writer->start();
  state._recording = true;
  int stops = 0;
  state.stop_recording = [&](const std::string&) {
    std::lock_guard lock(state._writer_lock);
    ++stops;
    state._recording = false;
  };
  // Optional, so that the driver can set the limit in mid-recording and the test can lift it
  // before the recording is put together.
  std::optional<zt::FileSizeLimit> full;
  std::thread driver([&] {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(state._writer_lock);
        if (!finalized.empty()) {
          // Half the size of a finished segment, so a following segment of similar size cannot be
          // written whole.
          full.emplace(stdfs::file_size(finalized.front()) / 2);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  capture_until(state, [&] {
    std::lock_guard lock(state._writer_lock);
    return stops > 0;
  });
  driver.join();
  // Lifted only after the driver has been joined, since that thread sets it, and before release,
  // whose output may be larger than the limit.
  full.reset();
  EXPECT_EQ(stops, 1);
  const auto fault = state.recording_fault();
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->rfind("Video segment could not be written whole (", 0), 0u) << *fault;
  ASSERT_FALSE(finalized.empty());
  const auto out = state._writer->release();
  cv::VideoCapture video(out.string());
  int read = 0;
  for (cv::Mat frame; video.read(frame) && !frame.empty();) ++read;
  // Only finished segments count: two of them give 60 frames, and the one that failed adds none.
  EXPECT_EQ(read, 30 * static_cast<int>(finalized.size()));
}

TEST(CaptureThread, LineAndShapeTexts) {
  // The wall time is cut to milliseconds, so .1234567 s ends in 123, while the monotonic time
  // stays in seconds.
  EXPECT_EQ(cf::frame_timestamp_line(1, 7, 1766131200.1234567, 5.0),
            R"({"frame":1,"capture_frame":7,"captured_at_unix_ms":1766131200123,"captured_at_monotonic_seconds":5.0})"
            "\n");
  // A single channel is left out of the shape instead of being shown as 1.
  EXPECT_EQ(cf::frame_shape_text(cv::Mat(720, 1280, CV_8UC1)), "(720, 1280)");
  EXPECT_EQ(cf::frame_shape_text(cv::Mat(720, 1280, CV_8UC3)), "(720, 1280, 3)");
}

TEST(CaptureThread, AFailingDeviceEndsTheThreadAndSaysSo) {
  // Claims to be open and then throws on the first read, which is a different path from a read
  // that returns false.
  struct Broken final : zorvela::camera::CameraDevice {
    bool is_opened() const override { return true; }
    bool read(cv::Mat&) override { throw std::runtime_error("driver fell over"); }
    double get(int) const override { return 0; }
    bool set(int, double) override { return false; }
    std::string backend_name() const override { return "x"; }
    void release() override {}
  };
  cf::CaptureState state;
  state._streaming = true;  // as the stream loop has set it
  state._cap = std::make_unique<Broken>();
  testing::internal::CaptureStderr();
  // Called on the test's own thread, so an exception that escaped the loop would fail the test
  // directly.
  cf::capture_frames(state, cf::default_reconnect_clock(state));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exception in thread zorvela-camera-capture: driver fell over\n");
  EXPECT_EQ(state.connection_state(), "failed");
  EXPECT_EQ(state.capture_failure(), "driver fell over");
  Value snapshot = {{"status", "streaming"}};
  cf::append_camera_health(snapshot, state);
  // Comparing the dumped text also fixes the order of the keys. capture_read_errors stays 0,
  // because a read that throws is not counted as a failed one.
  EXPECT_EQ(snapshot.dump(), R"({"status":"streaming","capture_read_errors":0,"camera_connection_state":"failed",)"
                             R"("camera_disconnect_count":0,"camera_reconnect_attempts":0,"capture_gap_count":0,)"
                             R"("capture_error":"driver fell over"})");
}
