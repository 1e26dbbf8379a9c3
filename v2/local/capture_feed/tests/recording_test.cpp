/*
 * Runs recordings from a looping clip and checks what they leave behind: the video, the per-frame
 * log, the capture manifest and the merged status file. Rig writes the clip and points the camera
 * layer at it. A capture worker fills the state on its own thread, while the test starts, pauses,
 * resumes and stops the recording and polls the counters under their locks. Further tests cover a
 * start refused for low disk space, a failed finalisation, the name and zone texts, and a frame
 * log that cannot be opened.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <opencv2/videoio.hpp>

#include "base/job_folder.h"
#include "capture_feed/capture.h"
#include "capture_feed/recording.h"
#include "capture_feed/status.h"
#include "recording_health/recording_health.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace cf = zorvela::capture_feed;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

struct Rig {
  zt::TempDir dir;
  zt::ScopedEnv env;
  explicit Rig(double paced_fps) {
    {
      // The clip's own rate is the parameter, and the rig plays it paced and in a loop, so four
      // frames last for any length of test. The inner scope finishes the file before it is used.
      cv::VideoWriter w((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), paced_fps, {64, 48});
      for (int i = 0; i < 4; ++i) w.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(40 * i)));
    }
    Value camera0 = {{"clip", (dir / "clip.avi").string()}, {"paced", true}, {"loop", true}};
    zt::write_text(dir / "rig.json",
                   zorvela::json::dumps(Value{{"cameras", {{"0", camera0}}}, {"sysfs_root", (dir / "none").string()}}));
    env.set(zorvela::camera::kRigVariable, (dir / "rig.json").string());
  }
};

// Counts the frames written to the video. The capture thread changes the number, so it is read
// under the writer lock.
long long recorded(cf::CaptureState& s) {
  std::lock_guard lock(s._writer_lock);
  return s._recorded_frame_count;
}
// Counts the frames taken from the camera, which goes on rising during a pause. It has a lock of
// its own, separate from the writer's.
long long captured(cf::CaptureState& s) {
  std::lock_guard lock(s._frame_lock);
  return s._frame_count;
}

cf::RecordingStart start_at(const stdfs::path& path) {
  cf::RecordingStart start;
  start.output_path = path.string();
  // Width and height match the 64 by 48 clip.
  start.fps = 30;
  start.width = 64;
  start.height = 48;
  start.capture_batch_id = "batch-1";
  start.capture_topology = Value{{"cameras", 2}};
  start.scheduled_start_unix_ms = 1700000000000;
  start.stream_id = "s1";
  start.camera_label = "Rig camera";
  start.device_id = "camera-0123456789abcdef";
  return start;
}

// Only lines ended by a newline are parsed, so a last line without one would be missing from the
// rows. The row count checked against the frames therefore also shows that the last line was
// finished.
std::vector<Value> jsonl(const std::string& text) {
  std::vector<Value> rows;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    rows.push_back(zorvela::json::loads(text.substr(start, end - start)));
  return rows;
}

}  // namespace

TEST(Recording, StampedFramesPauseAccountingManifestAndStatus) {
  Rig rig(200.0);
  cf::CaptureState state;
  state._streaming = true;  // as the stream loop has set it
  state._camera_width = 64;
  state._camera_height = 48;
  state._camera_fps = 30.0;
  // A reserve of zero keeps the disk space check from refusing the start on a nearly full machine.
  state._recording_min_free_bytes = 0;
  state._cap = cf::open_camera(0);
  const std::string status_file = (rig.dir / zorvela::job_folder::kStatusFile).string();
  // The file exists before the recording, so the test can see that the stop merges its keys into
  // it and keeps the old ones.
  cf::write_status_file(status_file, Value{{"status", "streaming"}, {"recording", true}});
  testing::internal::CaptureStdout();
  cf::start_capture_worker(state, cf::default_reconnect_clock(state));
  // Frames must be flowing before the recording starts, which shows that the worker is running.
  ASSERT_TRUE(zt::wait_until([&] { return captured(state) >= 2; }));

  const stdfs::path video = rig.dir / "temp_rec_s1.mp4";
  cf::start_recording(state, start_at(video));
  cf::start_recording(state, start_at(rig.dir / "other.mp4"));  // ignored while one runs
  ASSERT_TRUE(zt::wait_until([&] { return recorded(state) >= 10; }));
  cf::pause_recording(state);
  // Pause and resume are each called twice. The second call must change nothing and print nothing,
  // which the unbroken run of messages checked below confirms.
  cf::pause_recording(state);
  const long long at_pause = captured(state);
  // At least eight more frames are captured while paused, so the frame log has to show a clear
  // jump in capture_frame.
  ASSERT_TRUE(zt::wait_until([&] { return captured(state) >= at_pause + 8; }));
  cf::resume_recording(state);
  cf::resume_recording(state);
  ASSERT_TRUE(zt::wait_until([&] { return recorded(state) >= 20; }));
  {
    std::lock_guard lock(state._tracker_state_lock);
    state._tracking_zone = "128:144:640:360";
    // The zone reads x, y, width and height in pixels: 128 of 1280 is 10 percent, 144 of 720 is
    // 20, and 640 and 360 are half of each side.
    state._tracking_zone_percent = cf::zone_percent_text("128:144:640:360", 1280, 720);
  }
  state._tracking = true;
  state._tracking_skipped_capture_frames = 3;
  // The recording is stopped while the worker still runs. Only then is streaming switched off and
  // the thread joined, after which the frame count can be read without the lock.
  state.stop_recording(status_file);
  state._streaming = false;
  state._capture_thread.join();
  const std::string out = testing::internal::GetCapturedStdout();
  const long long frames = state._recorded_frame_count;

  // The name loses its temp_ part when the recording is finalised, so the working file must be
  // gone afterwards.
  const stdfs::path final_video = rig.dir / "rec_s1.mp4";
  EXPECT_NE(out.find("Recording started: " + video.string() + "\nRecording paused\nRecording resumed\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Recording saved to: " + final_video.string() + "\n"), std::string::npos) << out;
  EXPECT_FALSE(stdfs::exists(video));
  EXPECT_FALSE(stdfs::exists(rig.dir / "other.mp4"));
  // The video holds exactly the recorded frames.
  cv::VideoCapture back(final_video.string());
  ASSERT_TRUE(back.isOpened());
  long long in_video = 0;
  for (cv::Mat f; back.read(f);) ++in_video;
  EXPECT_EQ(in_video, frames);

  const auto rows = jsonl(zt::read_text(rig.dir / "rec_s1.mp4.frames.jsonl"));
  ASSERT_EQ(static_cast<long long>(rows.size()), frames);
  int jumps = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["frame"], static_cast<long long>(i + 1));
    // Each row pairs the number in the video with the number from the camera. Without a pause
    // capture_frame rises by 1 from row to row; rows such as 14 and then 23 would be one jump, and
    // the single pause must give exactly one.
    if (i && rows[i]["capture_frame"].get<long long>() - rows[i - 1]["capture_frame"].get<long long>() > 1) ++jumps;
  }
  EXPECT_EQ(jumps, 1);

  const Value manifest = zorvela::json::loads(zt::read_text(rig.dir / "rec_s1.mp4.capture.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : manifest.items()) keys.push_back(k);
  // Comparing the list pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema",
                                            "video_file",
                                            "frame_timestamps_file",
                                            "capture_batch_id",
                                            "capture_topology",
                                            "scheduled_start_at_unix_ms",
                                            "actual_start_at_unix_ms",
                                            "stream_id",
                                            "camera_label",
                                            "device_id",
                                            "capture_width",
                                            "capture_height",
                                            "nominal_fps",
                                            "recorded_frames",
                                            "wall_duration_seconds",
                                            "active_duration_seconds",
                                            "paused_duration_seconds",
                                            "capture_read_errors",
                                            "capture_gaps",
                                            "recording_fault",
                                            "segmented_recording",
                                            "segment_seconds",
                                            "authoritative_tracking_requested",
                                            "authoritative_tracking_source",
                                            "tracking_zone",
                                            "preview_tracking_processed_frames",
                                            "preview_tracking_skipped_frames",
                                            "finalized_at"}));
  EXPECT_EQ(manifest["schema"], "zorvela-camera-capture-v2");
  EXPECT_EQ(manifest["video_file"], "rec_s1.mp4");
  EXPECT_EQ(manifest["frame_timestamps_file"], "rec_s1.mp4.frames.jsonl");
  EXPECT_EQ(manifest["capture_batch_id"], "batch-1");
  EXPECT_EQ(manifest["capture_topology"], (Value{{"cameras", 2}}));
  EXPECT_EQ(manifest["recorded_frames"], frames);
  EXPECT_EQ(manifest["tracking_zone"], "10.0:20.0:50.0:50.0");
  EXPECT_EQ(manifest["authoritative_tracking_requested"], true);
  // Preview tracking was set to have skipped three frames, so a recording of 20 frames would
  // report 17 processed.
  EXPECT_EQ(manifest["preview_tracking_processed_frames"], frames - 3);
  EXPECT_EQ(manifest["preview_tracking_skipped_frames"], 3);
  const double paused = manifest["paused_duration_seconds"].get<double>();
  EXPECT_GT(paused, 0.0);
  // Wall time less active time must equal the paused time. The 0.05 s leaves room for the values
  // not being taken at the same instant.
  EXPECT_NEAR(manifest["wall_duration_seconds"].get<double>() - manifest["active_duration_seconds"].get<double>(),
              paused, 0.05);
  EXPECT_EQ(manifest["recording_fault"], nullptr);

  const Value status = zorvela::json::loads(zt::read_text(status_file));
  // The recording flag is still true here: the stop adds the path and name of the video but leaves
  // the keys already present as they were.
  EXPECT_EQ(status.dump(), Value({{"status", "streaming"},
                                  {"recording", true},
                                  {"recording_file_path", final_video.string()},
                                  {"recording_file_name", "rec_s1.mp4"}})
                               .dump());
  EXPECT_EQ(state._last_recording_saved_name, "rec_s1.mp4");

  // A second stop finds nothing left to finalise.
  testing::internal::CaptureStdout();
  state.stop_recording(status_file);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Recording, StartFaultsAndAFailedFinalisation) {
  Rig rig(30.0);
  cf::CaptureState state;
  state._streaming = true;  // as the stream loop has set it
  const std::string status_file = (rig.dir / zorvela::job_folder::kStatusFile).string();

  // The disk reserve: the recorder is kept, recording stays off, a second start is ignored.
  state._recording_free_space_probe = [](const std::string&) -> std::int64_t { return 10; };
  EXPECT_THROW(cf::start_recording(state, start_at(rig.dir / "low.mp4")), zorvela::recording_health::DiskSpaceLowError);
  EXPECT_FALSE(state._recording);
  EXPECT_TRUE(state._writer);
  testing::internal::CaptureStdout();
  // The refused start left a writer behind, and that is enough for another start to be ignored,
  // although the recording flag is false.
  cf::start_recording(state, start_at(rig.dir / "again.mp4"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // A release that leaves no video merges the four failure keys.
  testing::internal::CaptureStdout();
  // No frame was ever written, so finalising finds no usable video and takes the failure path.
  state.stop_recording(status_file);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(state._writer);
  const Value status = zorvela::json::loads(zt::read_text(status_file));
  std::vector<std::string> keys;
  for (auto& [k, v] : status.items()) keys.push_back(k);
  // There was no status file before, so the keys found are just those the failure writes.
  EXPECT_EQ(keys, (std::vector<std::string>{"recording", "recording_paused", "recording_fault", "error"}));
  const std::string fault = status["recording_fault"].get<std::string>();
  EXPECT_FALSE(fault.empty());
  EXPECT_EQ(status["error"], "Recording finalization failed: " + fault);
  // The same fault text goes to the file and stays in the state, so both can be compared with it.
  EXPECT_EQ(state.recording_fault(), fault);
  // A failed finalisation writes no manifest.
  EXPECT_FALSE(stdfs::exists(rig.dir / "low.mp4.capture.json"));
}

TEST(Recording, NamesAndZoneTexts) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       std::vector<Case>{{"temp_a.mp4", "a.mp4"}, {"a.mp4", "a.mp4"}, {"temp_temp_x_temp_.mp4", "x_.mp4"}})
    EXPECT_EQ(cf::final_recording_name(c.in), c.out);
  EXPECT_EQ(cf::zone_percent_text("128:144:640:360", 1280, 720), "10.0:20.0:50.0:50.0");
  EXPECT_EQ(cf::zone_percent_text("0:0:640:480", 640, 480), "0.0:0.0:100.0:100.0");
  // The last digit depends on the order of the arithmetic: 1 / 3 * 100 gives 33.33333333333333,
  // while 100 / 3 would print as 33.333333333333336.
  EXPECT_EQ(cf::zone_percent_text("1:1:1:1", 3, 3),
            "33.33333333333333:33.33333333333333:33.33333333333333:33.33333333333333");
  // With a zero frame size there is nothing to divide by, so the text comes back unchanged.
  EXPECT_EQ(cf::zone_percent_text("0:0:100:100", 0, 0), "0:0:100:100");
}

TEST(Recording, ALogThatCannotOpenStillRecords) {
  Rig rig(30.0);
  cf::CaptureState state;
  state._streaming = true;  // as the stream loop has set it
  state._recording_min_free_bytes = 0;
  const stdfs::path video = rig.dir / "v.mp4";
  stdfs::create_directories(rig.dir / "v.mp4.frames.jsonl");  // a folder where the log would go
  testing::internal::CaptureStdout();
  cf::start_recording(state, start_at(video));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Could not open frame timestamp provenance: "), std::string::npos) << out;
  EXPECT_TRUE(state._recording);
  // The path is left unset when the log cannot be opened, while the recording itself goes on.
  EXPECT_FALSE(state._frame_timestamps_path);
  testing::internal::CaptureStdout();
  state.stop_recording("");
  testing::internal::GetCapturedStdout();
}
