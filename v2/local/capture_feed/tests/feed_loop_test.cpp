// The stream loop in this process, with a scripted live tracker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "capture_feed/feed.h"
#include "common/camera_device.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace cf = zorvela::capture_feed;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

// Stands in for the real tracker with fixed answers. Two knobs shape a test: delay makes each
// frame slow, and throw_after makes processing fail.
struct Slow final : cf::LiveTrackerHandle {
  double delay = 0.0;
  // Number of frames that succeed before process_frame throws; a negative value means it never
  // does.
  int throw_after = -1;
  // Atomic, so the count can be read from one thread while another processes frames.
  std::atomic<int> calls{0};
  bool tracker_available() const override { return true; }
  bool initialize_tracker(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  std::vector<Publication> publish_tracks() override { return {}; }
  Value detector_config() const override { return {{"runtime_backend", "cpu"}, {"device", "cpu"}}; }
  // The check comes before the count goes up. With throw_after at 3, the calls that see 0, 1 and 2
  // pass and the fourth throws, and so would any later one, since a failed call is not counted.
  // The delay is in seconds.
  void process_frame(cv::Mat&, long long) override {
    if (throw_after >= 0 && calls >= throw_after) throw std::runtime_error("detector ran out of memory");
    ++calls;
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
  // The name fish_1 and the 87.0 come back in the heartbeat checks of the slow-tracker test, so
  // change them together.
  FishState fish_state() const override { return {true, "fish_1", 87.0, "detector", 3, 1}; }
};

// Everything one run of the loop needs: a short clip that plays the camera, the paths, the feed
// and the scripted tracker. The thread works on args and feed through this object, so it has to be
// joined before the rig goes away.
struct LoopRig {
  zt::TempDir dir;
  zt::ScopedEnv env;
  cf::FeedArgs args;
  cf::Feed feed;
  std::shared_ptr<Slow> tracker = std::make_shared<Slow>();
  std::thread runner;
  // Stays -1 until run_stream returns. The loop's thread writes it without a lock, so read it only
  // after joining runner.
  int result = -1;
  // camera0 takes extra settings for the simulated camera, such as no_frames or
  // unplug_after_reads; the clip path and looping are added here.
  explicit LoopRig(Value camera0 = Value::object(), double fps = 30.0) {
    {
      // Ten grey frames, from 0 up to 180 in steps of 20. The writer lives in its own block so
      // that its destructor closes the file before anything opens the clip.
      cv::VideoWriter w((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, {160, 120});
      for (int i = 0; i < 10; ++i) w.write(cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(20 * i)));
    }
    camera0["clip"] = (dir / "clip.avi").string();
    // Ten frames last a third of a second at 30 fps, so the clip has to start over for the stream
    // to go on.
    camera0["loop"] = true;
    // The rig lists camera 0 and no other, which is what lets tests use index 7 as a camera that
    // does not exist.
    zt::write_text(dir / "rig.json",
                   zorvela::json::dumps(Value{{"cameras", {{"0", camera0}}}, {"sysfs_root", (dir / "none").string()}}));
    env.set(zorvela::camera::kRigVariable, (dir / "rig.json").string());
    args.stream_id = "s1";
    args.control_file = (dir / "ctl.json").string();
    args.status_file = (dir / "st.json").string();
    args.output_dir = (dir / "out").string();
    args.recordings_dir = (dir / "rec").string();
    args.project_id = "p";
    args.group_id = "g";
    // No reserve, so that a nearly full disk on the test machine does not stop a recording. The
    // low-disk test sets its own value.
    args.min_free_disk_bytes = 0;
    // The lambda holds a second shared pointer to the same tracker, so a delay or throw_after set
    // on rig.tracker later still reaches the loop.
    feed.bridge.binder = [t = tracker] { return t; };
  }
  // Runs its body when a failed ASSERT left the test with the loop still going. Destroying a
  // joinable std::thread would end the whole test process, so the loop is told to stop and joined
  // first. The captured output goes to std::cerr to help explain the failure. After a normal join
  // there is nothing left to do here.
  ~LoopRig() {
    if (runner.joinable()) {
      feed.state._stop_event.set();
      runner.join();
      std::cerr << testing::internal::GetCapturedStdout();
    }
  }
  void start() {
    // Capturing begins before the thread does, so the first lines are not lost. googletest allows
    // one capture of stdout at a time, so a start has to be matched by one GetCapturedStdout, in
    // stop, in the test or in the destructor.
    testing::internal::CaptureStdout();
    runner = std::thread([this] { result = cf::run_stream(args, feed); });
    // Returning after the first heartbeat means start-up is over. Commands sent from then on meet
    // a running loop, not the removal of old files at the start.
    EXPECT_TRUE(wait([](const Value& s) { return s.contains("heartbeat"); }));
  }
  // "999" sorts behind names like "001", so commands queued earlier are taken first. The join
  // comes before the output is fetched, which makes the text complete and result readable.
  std::string stop() {
    command("999", {{"action", "stop"}});
    runner.join();
    return testing::internal::GetCapturedStdout();
  }
  // Written under a .tmp name, which the reader ignores, and then renamed within the same folder.
  // A .json file written in place could be read half-finished, and such a file is dropped, so the
  // command would be lost.
  void command(const std::string& name, const Value& body) {
    stdfs::create_directories(dir / "commands");
    zt::write_text(dir / "commands" / (name + ".tmp"), zorvela::json::dumps(body));
    stdfs::rename(dir / "commands" / (name + ".tmp"), dir / "commands" / (name + ".json"));
  }
  // The file may not exist yet or may not parse at this moment. Both give an empty object, so
  // conditions passed to wait must cope with missing keys, by contains or by value with a default.
  Value status() {
    try {
      return zorvela::json::loads(zt::read_text(dir / "st.json"));
    } catch (const std::exception&) {
      return Value::object();
    }
  }
  // Reads the status afresh on each try and returns false when the time is up, leaving it to the
  // caller to fail the test.
  bool wait(const std::function<bool(const Value&)>& ok, int seconds = 20) {
    return zt::wait_until([&] { return ok(status()); }, std::chrono::seconds(seconds));
  }
};

}  // namespace

TEST(FeedLoop, ASlowTrackerSkipsFramesAndReportsItsLag) {
  LoopRig rig;
  // At 30 fps a frame comes about every 33 ms, so some six arrive during one 0.2 s call. Roughly
  // one in six gets processed, about 17%, and the limits below leave wide room around that for a
  // busy machine.
  rig.tracker->delay = 0.2;
  rig.start();
  rig.command("001", {{"action", "start_tracking"}});
  Value beat;
  // The matching document is copied out, because the loop keeps rewriting the file and a second
  // read could show different numbers.
  ASSERT_TRUE(rig.wait([&](const Value& s) {
    if (!s.contains("heartbeat") || s.value("tracking_processed_frames", 0) < 4) return false;
    beat = s;
    return true;
  }));
  const std::string out = rig.stop();
  EXPECT_EQ(rig.result, 0);
  EXPECT_GE(beat["tracking_skipped_capture_frames"].get<long long>(), 6) << beat.dump();
  // The lag runs from capture to finished result and so includes the tracker's own 200 ms; it
  // cannot be smaller than that.
  EXPECT_GE(beat["tracking_live_lag_ms"].get<double>(), 200.0);
  EXPECT_GE(beat["tracking_last_inference_ms"].get<double>(), 200.0);
  EXPECT_LT(beat["tracking_live_coverage_percent"].get<double>(), 50.0);
  EXPECT_GE(beat["tracking_live_lag_frames"].get<long long>(), 3);
  EXPECT_EQ(beat["tracking_status"], "active");
  EXPECT_EQ(beat["tracking_message"], "Zoza detected: fish_1");
  EXPECT_EQ(beat["tracking_fish_accuracy"], 87.0);
  EXPECT_EQ(beat["detector_processing_device"], "cpu");
  EXPECT_EQ(beat["tracking_authority"], "preview_only");
  // The keys are compared as a list, so their order counts as well as their presence. A new
  // heartbeat field has to be added to this list at the right place.
  std::vector<std::string> keys;
  for (auto it = beat.begin(); it != beat.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> head = {"status",
                                         "recording",
                                         "recording_paused",
                                         "tracking",
                                         "tracking_paused",
                                         "camera_index",
                                         "camera_label",
                                         "device_id",
                                         "frames",
                                         "fps",
                                         "capture_read_errors",
                                         "camera_connection_state",
                                         "camera_disconnect_count",
                                         "camera_reconnect_attempts",
                                         "capture_gap_count",
                                         "recorded_frames",
                                         "tracking_last_inference_ms",
                                         "detector_processing_device",
                                         "detector_processing_device_label",
                                         "detector_runtime_device_name",
                                         "detector_requested_device",
                                         "tracking_compute_mode",
                                         "detector_cpu_intra_op_threads",
                                         "tracking_skipped_capture_frames",
                                         "tracking_processed_frames",
                                         "tracking_live_lag_ms",
                                         "tracking_live_lag_frames",
                                         "tracking_live_coverage_percent",
                                         "tracking_last_processed_capture_frame",
                                         "tracking_source_captured_at_unix_ms",
                                         "tracking_result_published_at_unix_ms",
                                         "tracking_authority",
                                         "tracking_backlog_frames",
                                         "recording_fault",
                                         "recovered_recordings",
                                         "width",
                                         "height",
                                         "mjpeg_url",
                                         "frame_url",
                                         "pid",
                                         "heartbeat",
                                         "last_command_id",
                                         "last_command_action",
                                         "tracking_status",
                                         "tracking_fish_found",
                                         "tracking_fish_scoring_true",
                                         "tracking_fish_scoring_fail",
                                         "tracking_fish_name",
                                         "tracking_fish_accuracy",
                                         "tracking_detection_type",
                                         "tracking_message"};
  // The two last_command keys follow the heartbeat even though the command was sent without an id.
  EXPECT_EQ(keys, head);
}

TEST(FeedLoop, AThrowingTrackerEndsTheFeedWithAnError) {
  LoopRig rig;
  rig.tracker->throw_after = 3;
  rig.start();
  // A recording with a few frames must be under way first, or the clean-up after the failure would
  // have nothing to save.
  rig.command("001", {{"action", "start_recording"}});
  ASSERT_TRUE(rig.wait([&](const Value& s) { return s.value("recorded_frames", 0LL) > 3; }));
  rig.command("002", {{"action", "start_tracking"}});
  // Joined directly, without stop(): the exception ends the loop by itself, and no stop command is
  // sent.
  rig.runner.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rig.result, 1);
  EXPECT_NE(out.find("[STREAM] ERROR: detector ran out of memory\n"), std::string::npos) << out;
  EXPECT_EQ(rig.status()["status"], "error");
  EXPECT_EQ(rig.status()["error"], "detector ran out of memory");
  // The clean-up still finalised the recording.
  EXPECT_NE(out.find("[CLEANUP] Starting graceful cleanup...\nRecording saved to: "), std::string::npos) << out;
  // Counted by extension, as the folder may hold other files of the recording.
  int videos = 0;
  for (const auto& e : stdfs::directory_iterator(rig.dir / "rec"))
    if (e.path().extension() == ".mp4") ++videos;
  EXPECT_EQ(videos, 1);
}

TEST(FeedLoop, AStopSignalDuringStartUpEndsTheProcessAtOnce) {
  LoopRig rig;
  rig.args.camera_index = 7;  // no such camera: the opening is retried
  // The wait between attempts is made longer than the 4 s limit checked below. The signal comes
  // after 0.3 s, so a run that slept out the wait would miss the limit.
  rig.feed.open_retry_wait = 5.0;
  std::atomic<bool> signalled{false};
  // The feed asks this function for a signal number, with 0 for none, so no real SIGTERM is sent
  // to the test process.
  rig.feed.pending_signal = [&] { return signalled ? SIGTERM : 0; };
  testing::internal::CaptureStdout();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    signalled = true;
  });
  const auto started = std::chrono::steady_clock::now();
  // Runs on the test's own thread, with the helper thread raising the flag. That helper is joined
  // right after, since it refers to a local variable.
  const int result = cf::run_stream(rig.args, rig.feed);
  later.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_NE(out.find("[SIGNAL] Received SIGTERM, initiating graceful shutdown...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[SIGNAL] Shutdown complete, exiting...\n"), std::string::npos) << out;
  // Neither a second attempt nor the message for giving up may appear, and the result is 0: a stop
  // during start-up is an orderly end, not a camera failure.
  EXPECT_EQ(out.find("Attempt 2/3"), std::string::npos) << out;
  EXPECT_EQ(out.find("not available after"), std::string::npos) << out;
}

TEST(FeedLoop, AStaleControlFileThatCannotGoEndsTheStart) {
  LoopRig rig;
  // A folder with something in it, placed where the control file should be, cannot be deleted by a
  // plain remove, whatever rights the test runs with.
  stdfs::create_directories(rig.dir / "ctl.json" / "inside");
  testing::internal::CaptureStdout();
  // The error leaves run_stream as an exception instead of a result of 1, and the last check shows
  // that the camera had not been touched by then.
  EXPECT_THROW(cf::run_stream(rig.args, rig.feed), stdfs::filesystem_error);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("[INIT DEBUG] Removed old control file"), std::string::npos) << out;
  EXPECT_EQ(out.find("[CAMERA] Initializing camera"), std::string::npos) << out;
}

// Records where the text stood at each flush.
struct FlushRecorder final : std::stringbuf {
  // Length of the text at each flush, which is also the position just behind the last character
  // written by then.
  std::vector<std::size_t> flushed_at;
  // std::flush and std::endl arrive here. Returning 0 reports success; -1 would put the stream
  // into a bad state.
  int sync() override {
    flushed_at.push_back(str().size());
    return 0;
  }
  // Whether the line that starts with `start` was flushed as soon as it was written.
  bool flushed(const std::string& start) const {
    const std::string text = str();
    const auto at = text.find(start);
    if (at == std::string::npos) return false;
    // Finds the position just behind the line. In "ab\ncd\n" a search for "c" hits 3, the next
    // newline is at 5, so the end is 6. A start that itself ends in a newline is taken as the full
    // text, which lets the banner check include its blank line.
    const std::size_t end = start.back() == '\n' ? at + start.size() : text.find('\n', at) + 1;
    // The position has to match exactly. A later flush that happens to carry the line along does
    // not count.
    return std::find(flushed_at.begin(), flushed_at.end(), end) != flushed_at.end();
  }
};

// The banner and the paths reach the log at once; the camera's lines go
// through the ordinary buffered output.
TEST(FeedLoop, StartUpFlushesTheBannerAndThePathsOnly) {
  struct Case {
    Value camera;
    long long index;
    std::vector<std::string> buffered;
  };
  // Two start-ups that end by themselves before streaming: a camera that is not there, and one
  // that opens but delivers no frame. Both return 1, so the run needs neither a second thread nor
  // a stop command.
  for (const Case& c : std::vector<Case>{
           {Value::object(),
            7,
            {"[INIT DEBUG] Removed old control file", "[CAMERA] Initializing camera 7...", "[CAMERA] Attempt 1/3",
             "[CAMERA] Attempt 3/3", "ERROR: Camera 7 not available after 3 attempts"}},
           {Value{{"no_frames", true}},
            0,
            {"[CAMERA] Initializing camera 0...",
             "[CAMERA] Requested:  ", "[CAMERA] Actual:     ", "ERROR: Camera 0 opened but cannot read frames"}},
       }) {
    LoopRig rig(c.camera);
    rig.args.camera_index = c.index;
    rig.feed.open_retry_wait = 0.0;
    // An old control file must exist, or the line about removing it would not be printed.
    zt::write_text(rig.dir / "ctl.json", "{}");
    FlushRecorder log;
    // Untied, so that the camera library's warnings on std::cerr flush nothing.
    std::ostream* const tied = std::cerr.tie(nullptr);
    // std::cout writes into the recorder for the length of the run. The old buffer is put back
    // before any check, as log is destroyed at the end of this round and std::cout must not be
    // left pointing at it.
    std::streambuf* const previous = std::cout.rdbuf(&log);
    const int result = cf::run_stream(rig.args, rig.feed);
    std::cout.rdbuf(previous);
    std::cerr.tie(tied);
    EXPECT_EQ(result, 1);
    const std::string rule(60, '=');
    EXPECT_TRUE(log.flushed(rule + "\n\n")) << log.str();
    for (const char* line : {"[INIT DEBUG] Control file path: ", "[INIT DEBUG] Status file path: ",
                             "[INIT DEBUG] Output dir: ", "[INIT DEBUG] Control file exists: "})
      EXPECT_TRUE(log.flushed(line)) << line;
    for (const std::string& line : c.buffered) {
      // Presence is checked first, because flushed() also answers false for a line that was never
      // printed, and the next check alone would then pass for nothing.
      EXPECT_NE(log.str().find(line), std::string::npos) << line << "\n" << log.str();
      EXPECT_FALSE(log.flushed(line)) << line;
    }
  }
}

// A recording that cannot start (too little disk) ends the stream through the
// loop's error exit, with the recorder's message in the status document.
TEST(FeedLoop, ALowDiskStartEndsTheFeedWithItsError) {
  LoopRig rig;
  // The probe claims 100 free bytes against a reserve of 1 << 20, or 1048576, so the outcome does
  // not depend on the real disk. Both are set before start(), ahead of the thread that reads them.
  rig.feed.state._recording_free_space_probe = [](const std::string&) -> std::int64_t { return 100; };
  rig.args.min_free_disk_bytes = 1 << 20;
  rig.start();
  rig.command("001", {{"action", "start_recording"}, {"command_id", "r1"}});
  ASSERT_TRUE(rig.wait([](const Value& s) { return s.value("status", "") == "error"; }))
      << "the stream went on: " << rig.status().dump();
  rig.runner.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rig.result, 1);
  EXPECT_NE(out.find("\n[STREAM] ERROR: Recording stopped before the disk reserve"), std::string::npos) << out;
  EXPECT_EQ(out.find("Recording could not start"), std::string::npos) << out;
  const Value status = rig.status();
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(status["error"].get<std::string>().rfind("Recording stopped before the disk reserve", 0), 0u)
      << status.dump();
  // The command carried an id but failed, so the status must not show it as acknowledged.
  EXPECT_FALSE(status.contains("last_command_id")) << status.dump();
}

TEST(FeedLoop, AnOutageShowsInTheHeartbeatWhileNoFramesCome) {
  // One outage: after 30 reads the simulated camera is gone for 2.5 seconds.
  LoopRig rig(Value{{"unplug_after_reads", 30}, {"unplug_seconds", 2.5}});
  rig.start();
  // The waits have to be in this order. "connected" is also true before the outage, so the second
  // wait asks for a gap count of 1 too, which shows that the outage ended and was counted once.
  EXPECT_TRUE(rig.wait([](const Value& s) { return s.value("camera_connection_state", "") == "reconnecting"; }));
  EXPECT_TRUE(rig.wait([](const Value& s) {
    return s.value("camera_connection_state", "") == "connected" && s.value("capture_gap_count", 0) == 1;
  }));
  // An outage is not an error: the loop still takes the stop command afterwards and returns 0.
  const std::string out = rig.stop();
  EXPECT_EQ(rig.result, 0);
}

// A command whose action fails ends the stream through the loop's one error
// exit; a start time that is no number only means "no wait".
TEST(FeedLoop, ACommandThatFailsEndsTheFeedWithItsError) {
  LoopRig rig;
  rig.start();
  // "soon" is not a time, yet the command is carried out and acknowledged under its id "n". This
  // sets a bad value that is tolerated against the one below that is not.
  rig.command("001", {{"action", "start_recording"}, {"command_id", "n"}, {"start_at_unix_ms", "soon"}});
  ASSERT_TRUE(rig.wait([](const Value& s) { return s.value("last_command_id", Value()) == "n"; }));
  // The percentage x cannot be read as a number, so this command fails while the loop is handling
  // it.
  rig.command("002", {{"action", "start_tracking"}, {"command_id", "z"}, {"zone", {{"x", "left"}}}});
  ASSERT_TRUE(rig.wait([](const Value& s) { return s.value("status", "") == "error"; }))
      << "the stream went on: " << rig.status().dump();
  rig.runner.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rig.result, 1);
  EXPECT_NE(out.find("\n[STREAM] ERROR: zone x is not a number: 'left'\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[STREAM] Exiting normally"), std::string::npos) << out;
  const Value status = rig.status();
  EXPECT_EQ(status["status"], "error");
  EXPECT_EQ(status["error"], "zone x is not a number: 'left'");
  // Not even the "n" of the earlier, successful command remains: the error status replaces the
  // document instead of being merged into it.
  EXPECT_FALSE(status.contains("last_command_id")) << status.dump();
}

// A command that is no JSON object, queued or in the legacy control file,
// ends the stream through the same error exit.
TEST(FeedLoop, ACommandThatIsNoObjectEndsTheFeed) {
  // where picks the queue or the single control file, and error is the beginning of the message
  // expected for it.
  struct Case {
    const char* where;
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"queue", "[1, 2]", "command file is not a JSON object: "},
      {"legacy", "[1, 2]", "command is not an object: [1, 2]"},
      {"legacy", "null", "command is not an object: None"},
  };
  for (const auto& c : cases) {
    LoopRig rig;
    rig.start();
    if (std::string(c.where) == "queue") {
      stdfs::create_directories(rig.dir / "commands");
      zt::write_text(rig.dir / "commands" / "001.json", c.text);
    } else {
      // Written after start(), because start-up removes a control file it finds. The same bad text
      // put there earlier would never be read as a command.
      zt::write_text(rig.dir / "ctl.json", c.text);
    }
    ASSERT_TRUE(rig.wait([](const Value& s) { return s.value("status", "") == "error"; }))
        << c.where << " " << c.text << ": the stream went on: " << rig.status().dump();
    rig.runner.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.result, 1) << c.text;
    EXPECT_EQ(out.find("[STREAM] Exiting normally"), std::string::npos) << out;
    // Compared as a prefix, since the queue's message carries on after the colon. The log must
    // then hold the full text found in the status, so both places report the same error.
    const std::string error = rig.status()["error"].get<std::string>();
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_NE(out.find("[STREAM] ERROR: " + error + "\n"), std::string::npos) << out;
  }
}

TEST(FeedLoop, RecordingNamesGetASuffixOnlyOnCollision) {
  zt::TempDir dir;
  const std::string base = (dir / "recording_s1_100").string();
  EXPECT_EQ(cf::recording_path_for(dir.path().string(), "s1", 100), base + ".mp4");
  // An empty file is enough to make the name count as taken, so an existing recording is not
  // overwritten whatever its state.
  zt::write_text(base + ".mp4", "");
  EXPECT_EQ(cf::recording_path_for(dir.path().string(), "s1", 100), base + "_2.mp4");
  // There is no _2.mp4 here, only a file that belongs to such a recording. That alone reserves the
  // name, and the next free one is _3.
  zt::write_text(base + "_2.mp4.capture.json", "");
  EXPECT_EQ(cf::recording_path_for(dir.path().string(), "s1", 100), base + "_3.mp4");
  // Another time stamp has no collision and gets no suffix.
  EXPECT_EQ(cf::recording_path_for(dir.path().string(), "s1", 101), (dir / "recording_s1_101.mp4").string());
}

TEST(FeedLoop, TrackingWithoutAUsableTrackerIsTheSimpleOverlay) {
  cf::FeedArgs args;
  cf::Feed feed;
  // The flag is set by hand and the document built directly, with no camera, thread or files
  // involved. No tracker is bound, so the status is "simple" and the fish fields are left out.
  feed.state._tracking = true;
  Value beat = cf::heartbeat_document(args, feed, 1.0);
  EXPECT_EQ(beat["tracking_status"], "simple");
  EXPECT_EQ(beat["tracking_message"], "Simple overlay mode");
  EXPECT_FALSE(beat.contains("tracking_fish_found"));

  feed.state._tracking_paused = true;  // pausing still says so
  EXPECT_EQ(cf::heartbeat_document(args, feed, 1.0)["tracking_status"], "paused");
}

// A tracker set-up that failed with an error of no text still reports the
// failure, with its code, until tracking starts again.
TEST(FeedLoop, AFailedTrackerSetUpShowsEvenWithoutAMessage) {
  cf::FeedArgs args;
  cf::Feed feed;
  // The starting point: without tracking and without a failure there is no tracking_status at all,
  // so the "error" below can come only from the two fields set next.
  EXPECT_FALSE(cf::heartbeat_document(args, feed, 1.0).contains("tracking_status"));
  feed.bridge._tracking_error_code = "runtime_initialization_failed";
  // The message is set but empty. A check for a non-empty text would hide this failure, so the
  // heartbeat must not depend on the text to decide that there was one.
  feed.bridge._tracking_error_message = "";
  Value beat = cf::heartbeat_document(args, feed, 1.0);
  EXPECT_EQ(beat["tracking_status"], "error");
  EXPECT_EQ(beat["tracking_message"], "");
  EXPECT_EQ(beat["tracking_error_code"], "runtime_initialization_failed");
}
