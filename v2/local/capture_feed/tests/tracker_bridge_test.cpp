/*
 * Exercises the bridge between the capture feed and a live tracker. start_tracker_async writes an
 * initializing status and loads the tracker on bridge.init_thread, which then records the outcome
 * in the status file and in CaptureState; finalize_tracking later prints what the tracker
 * published. Most tests use Scripted, whose go flag holds the set-up open while flags are changed,
 * and Bridged, whose settle waits for the thread before results are read. One test runs the linked
 * tracker itself, and a death test covers leaving the process during a set-up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "base/job_folder.h"
#include "capture_feed/tracker_bridge.h"
#include "live_tracker/live_tracker.h"
#include "testing/support.h"

namespace cf = zorvela::capture_feed;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

// A tracker whose initialisation waits for the test's go.
struct Scripted final : cf::LiveTrackerHandle {
  // The plain fields are read by the set-up thread, so tests set them before starting; go and
  // calls are atomic because they change while it runs.
  bool available = true;
  bool result = true;
  std::atomic<bool> go{true};
  std::atomic<int> calls{0};
  Value config = Value::object();
  bool tracker_available() const override { return available; }
  bool initialize_tracker(const std::string&, const std::string&, const std::string&, const std::string&) override {
    // Counted before the wait, so calls == 1 means that the set-up is now held inside this method.
    ++calls;
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return result;
  }
  // One entry of each kind: a published path, an error, and an empty one that must print nothing.
  std::vector<Publication> publish_tracks() override { return {{"tracks/p/s1.track", {}}, {{}, "disk gone"}, {}}; }
  Value detector_config() const override { return config; }
};

// Holds what one set-up needs. Members are destroyed in reverse order, so the bridge goes before
// the state, and the temporary folder goes last.
struct Bridged {
  zt::TempDir dir;
  cf::CaptureState state;
  cf::TrackerBridge bridge;
  std::shared_ptr<Scripted> tracker = std::make_shared<Scripted>();
  cf::TrackerArgs args;
  std::string status_file;
  Bridged() {
    // Captures a copy of the shared pointer, so the bridge and the test work on the same tracker
    // and a test can script it after binding.
    bridge.binder = [t = tracker] { return t; };
    args.camera_index = 2;
    args.stream_id = "s1";
    args.project_id = "p";
    args.group_id = "g";
    args.detector_device = "cpu";
    status_file = (dir / zorvela::job_folder::kStatusFile).string();
  }
  bool start(const Value& scenario = Value::object()) {
    return cf::start_tracker_async(state, bridge, args, dir.path().string(), status_file, "M", "F", "128:144:640:360",
                                   scenario);
  }
  Value status() { return zorvela::json::loads(zt::read_text(status_file)); }
  // Waits for the flag to clear and then joins, so that afterwards the status file, the state and
  // the output are final and the next start finds no unjoined thread.
  void settle() {
    zt::wait_until([&] { return !state._tracker_initializing; });
    if (bridge.init_thread.joinable()) bridge.init_thread.join();
  }
};

}  // namespace

TEST(TrackerBridge, InitializingThenActiveAndTheTaskLine) {
  Bridged s;
  // Holds the set-up open, so the initializing status and the refused second start can be checked
  // without a race.
  s.tracker->go = false;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(s.start(Value{{"keras1", "mine.keras"}, {"experiment_scenario_id", "sc\u00e9"}}));
  // Read directly after the start returns, so this status has to be on disk by then and cannot be
  // left to the set-up thread.
  EXPECT_EQ(zt::read_text(s.status_file),
            "{\n  \"status\": \"streaming\",\n  \"tracking\": false,\n  \"tracking_status\": \"initializing\",\n"
            "  \"tracking_message\": \"Loading detector and tracker models. Capture remains active.\",\n"
            "  \"tracking_zone\": \"128:144:640:360\",\n  \"camera_index\": 2,\n  \"frames\": 0,\n"
            "  \"mjpeg_url\": \"M\",\n  \"frame_url\": \"F\"\n}");
  EXPECT_FALSE(s.start());  // a second start during set-up is refused
  s.tracker->go = true;
  s.settle();
  const std::string out = testing::internal::GetCapturedStdout();
  // An exact match, so the refused start in the middle must not have printed anything.
  EXPECT_EQ(out,
            "[TRACKER] Loading detector and classifier runtime...\n"
            "[TRACKER] This may take 15-30 seconds on first run...\n"
            "[TRACKER] Zoza tracker loaded successfully!\n"
            "[TRACKER] TRACKER_AVAILABLE = True\n"
            "[TRACKER] Initializing stream s1 in arena 128:144:640:360\n");
  EXPECT_TRUE(s.state._tracking);
  // Comparing dumps also fixes the key order. The outcome replaces the whole document:
  // tracking_zone, present while initializing, is gone.
  EXPECT_EQ(s.status().dump(), Value({{"status", "streaming"},
                                      {"tracking", true},
                                      {"tracking_paused", false},
                                      {"tracking_status", "active"},
                                      {"tracking_message", "Tracking active - searching for fish"},
                                      {"tracking_error_code", nullptr},
                                      {"camera_index", 2},
                                      {"frames", 0},
                                      {"mjpeg_url", "M"},
                                      {"frame_url", "F"}})
                                   .dump());
  // The task is a single line of JSON. keras2 was not given and becomes an empty string, ramka
  // takes the zone text, and the accented letter is escaped.
  EXPECT_EQ(zt::read_text(s.dir / "tracker_task_s1.json"),
            R"({"keras1": "mine.keras", "keras2": "", "ramka": "128:144:640:360", "detector_device": "cpu", )"
            R"("experiment_scenario_id": "sc\u00e9"})");
  EXPECT_FALSE(s.start());  // and while tracking runs

  testing::internal::CaptureStdout();
  cf::finalize_tracking(s.bridge);
  // Three publications give two lines, as the empty third entry is passed over.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[TRACKER] Track published: tracks/p/s1.track\n[TRACKER] Failed to publish track: disk gone\n");
}

// Each case starts a held set-up, changes flags while it waits, lets it go and checks the outcome.
// Cancelling and the stop event win over a tracker that initialised well, while a pause keeps
// tracking on and changes just the reported status.
TEST(TrackerBridge, OutcomesOfASetUp) {
  struct Case {
    const char* name;
    bool available, result, cancel, pause, stop;
    const char* tracking_status;
    const char* message;
    bool tracking;
  };
  for (const Case& c : std::vector<Case>{
           {"cancelled", true, true, true, false, false, "idle", "Tracker start cancelled", false},
           {"stop signal", true, true, false, false, true, "idle", "Tracker start cancelled", false},
           {"paused meanwhile", true, true, false, true, false, "paused", "Tracking active - searching for fish", true},
           {"init false", true, false, false, false, false, "error", "Failed to initialize tracker models", false},
           {"unavailable", false, true, false, false, false, "error", "Required tracker models are unavailable", false},
       }) {
    Bridged s;
    s.tracker->available = c.available;
    s.tracker->result = c.result;
    s.tracker->go = false;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.start());
    // The flags below must change during initialisation, so the test first waits until the thread
    // is there. An unavailable tracker is never asked to initialise, so waiting for its call would
    // time out.
    if (c.available) {
      ASSERT_TRUE(zt::wait_until([&] { return s.tracker->calls == 1; }));
    }
    if (c.cancel) {
      s.state._tracker_start_cancelled = true;
      s.state._tracking = false;
    }
    if (c.pause) s.state._tracking_paused = true;
    if (c.stop) s.state._stop_event.set();
    s.tracker->go = true;
    s.settle();
    const std::string out = testing::internal::GetCapturedStdout();
    const Value st = s.status();
    EXPECT_EQ(st["tracking_status"], c.tracking_status) << c.name;
    EXPECT_EQ(st["tracking_message"], c.message) << c.name;
    EXPECT_EQ(st["tracking"], c.tracking) << c.name;
    EXPECT_EQ(s.state._tracking, c.tracking) << c.name;
    const bool failed = std::string(c.tracking_status) == "error";
    // The key is present in each outcome; it is null unless the set-up failed.
    EXPECT_EQ(st["tracking_error_code"], failed ? Value("runtime_initialization_failed") : Value()) << c.name;
    // Availability is checked before the task file is written, so this failure leaves no file.
    if (!c.available) {
      EXPECT_NE(out.find("[TRACKER] Initialization failed: Required tracker models are unavailable\n"),
                std::string::npos);
      EXPECT_FALSE(st.contains("tracking_paused"));
      EXPECT_FALSE(stdfs::exists(s.dir / "tracker_task_s1.json"));
    }
    // A failed or cancelled set-up lets the next start in.
    if (!c.tracking) {
      // The earlier capture was already collected, which matters because GoogleTest allows one
      // stdout capture at a time. In the stop signal case the stop event is still set, and the
      // start is accepted all the same.
      testing::internal::CaptureStdout();
      EXPECT_TRUE(s.start()) << c.name;
      s.settle();
      testing::internal::GetCapturedStdout();
    }
  }
}

// A task file that cannot be written fails the set-up with the file
// system's own error.
TEST(TrackerBridge, ATaskFileThatCannotBeWrittenGivesItsError) {
  Bridged s;
  // A regular file used as a folder gives error 20, whereas a folder that does not exist gives
  // error 2.
  zt::write_text(s.dir / "plain", "");
  for (const auto& [folder, error] :
       std::vector<std::pair<stdfs::path, std::string>>{{s.dir / "missing", "[Errno 2] No such file or directory"},
                                                        {s.dir / "plain", "[Errno 20] Not a directory"}}) {
    testing::internal::CaptureStdout();
    // The start itself succeeds, because the file is written on the set-up thread and the error
    // shows up in the status. The second round can reuse the same state since a failed set-up lets
    // the next one in.
    ASSERT_TRUE(cf::start_tracker_async(s.state, s.bridge, s.args, folder.string(), s.status_file, "M", "F",
                                        "0:0:10:10", Value::object()));
    s.settle();
    testing::internal::GetCapturedStdout();
    // The message is the error text followed by the full path in single quotes.
    const std::string text = error + ": '" + (folder / "tracker_task_s1.json").string() + "'";
    EXPECT_EQ(s.status()["tracking_message"], text);
    EXPECT_EQ(s.status()["tracking_status"], "error");
  }
}

TEST(TrackerBridge, ABinderThatFailsIsTriedAgain) {
  Bridged s;
  int binds = 0;
  s.bridge.binder = [&]() -> std::shared_ptr<cf::LiveTrackerHandle> {
    // Throws on the first call only, like a library that fails to load once.
    if (++binds == 1) throw cf::TrackerUnavailable("libdetector.so: cannot open");
    return s.tracker;
  };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(cf::lazy_load_tracker(s.bridge));
  EXPECT_TRUE(cf::lazy_load_tracker(s.bridge));
  EXPECT_TRUE(cf::lazy_load_tracker(s.bridge));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[TRACKER] ERROR: Zoza tracker not available: libdetector.so: cannot open\n"), std::string::npos);
  // Three loads but two binds: the failure is not remembered, while the success is, so the third
  // load returns true without calling the binder.
  EXPECT_EQ(binds, 2);
}

TEST(TrackerBridge, DeviceKeysAndLagMetrics) {
  Bridged s;
  // Before a tracker is bound there are just two keys, both null. The next check shows that a
  // bound tracker with an empty config gives the same.
  EXPECT_EQ(cf::detector_processing_device_status(s.bridge).dump(),
            R"({"detector_processing_device":null,"detector_processing_device_label":null})");
  testing::internal::CaptureStdout();
  cf::lazy_load_tracker(s.bridge);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(cf::detector_processing_device_status(s.bridge).dump(),
            R"({"detector_processing_device":null,"detector_processing_device_label":null})");
  struct Case {
    Value config;
    std::string expected;
  };
  // The backend name is compared exactly, so "cuda" means GPU while "CUDA" falls back to CPU. On
  // the CPU a missing device name becomes "CPU", but an explicit null stays null.
  for (const Case& c : std::vector<Case>{
           {{{"runtime_backend", "cuda"}, {"runtime_device_name", "RTX"}, {"device", "auto"}},
            R"x({"detector_processing_device":"gpu","detector_processing_device_label":"GPU (CUDA)",)x"
            R"("detector_runtime_device_name":"RTX","detector_requested_device":"auto","tracking_compute_mode":null,)"
            R"("detector_cpu_intra_op_threads":null})"},
           {{{"runtime_backend", "CUDA"}, {"cpu_intra_op_threads", 4}, {"compute_mode", "fast"}},
            R"({"detector_processing_device":"cpu","detector_processing_device_label":"CPU",)"
            R"("detector_runtime_device_name":"CPU","detector_requested_device":null,"tracking_compute_mode":"fast",)"
            R"("detector_cpu_intra_op_threads":4})"},
           {{{"runtime_backend", "cpu"}, {"runtime_device_name", nullptr}},
            R"({"detector_processing_device":"cpu","detector_processing_device_label":"CPU",)"
            R"("detector_runtime_device_name":null,"detector_requested_device":null,"tracking_compute_mode":null,)"
            R"("detector_cpu_intra_op_threads":null})"},
       }) {
    // Changed after binding, so the config must be read from the tracker on each call and not
    // cached.
    s.tracker->config = c.config;
    EXPECT_EQ(cf::detector_processing_device_status(s.bridge).dump(), c.expected);
  }

  // Reorders the arguments so that the varying times come first, and fixes the publishing time at
  // 2.0 seconds, which appears as 2000 ms.
  auto lag = [](double src_mono, double done_mono, long long src_id, long long latest, long long done, long long skip,
                double src_unix) {
    return cf::build_live_tracking_lag_metrics(src_id, latest, src_mono, done_mono, src_unix, 2.0, done, skip).dump();
  };
  // Both lags would be negative here, 9.0 - 10.0 seconds and 3 - 5 frames, and are held at zero.
  // Coverage is 2 of 2 + 1 frames, rounded to 66.7, and 0.0129 seconds is cut to 12 ms, not
  // rounded to 13.
  EXPECT_EQ(lag(10.0, 9.0, 5, 3, 2, 1, 0.0129),
            R"({"tracking_live_lag_ms":0.0,"tracking_live_lag_frames":0,"tracking_processed_frames":2,)"
            R"("tracking_live_coverage_percent":66.7,"tracking_last_processed_capture_frame":5,)"
            R"("tracking_source_captured_at_unix_ms":12,"tracking_result_published_at_unix_ms":2000})");
  // From 10.0 to 10.25 seconds is 250 ms.
  EXPECT_EQ(zorvela::json::loads(lag(10.0, 10.25, 5, 9, 3, 1, 1.0))["tracking_live_lag_ms"], 250.0);
  // Three frames processed and one skipped give 3 / 4, or 75 percent.
  EXPECT_EQ(zorvela::json::loads(lag(10.0, 10.25, 5, 9, 3, 1, 1.0))["tracking_live_coverage_percent"], 75.0);
  // With nothing processed or skipped there is no ratio to form, so coverage is null and not zero.
  EXPECT_EQ(zorvela::json::loads(lag(10.0, 10.25, 5, 9, 0, 0, 1.0))["tracking_live_coverage_percent"], nullptr);
  // Negative counts are raised to zero.
  EXPECT_EQ(zorvela::json::loads(lag(10.0, 10.25, 5, 9, -4, -1, 1.0))["tracking_processed_frames"], 0);
}

// The test takes _tracker_state_lock while the set-up is held in initialize_tracker. If the set-up
// kept that lock while loading, the test would hang there, because go is set only afterwards.
TEST(TrackerBridge, ARaceWithTheSetUpIsNotBlocked) {
  Bridged s;
  s.tracker->go = false;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(zt::wait_until([&] { return s.tracker->calls == 1; }));
  // The stop command's flags and a status merge go through while models load.
  s.state._tracker_start_cancelled = true;
  s.state._tracking = false;
  { std::lock_guard lock(s.state._tracker_state_lock); }
  s.tracker->go = true;
  s.settle();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.status()["tracking_status"], "idle");
}

TEST(TrackerBridge, TheLinkedTrackerWithTheShippedNetworksPublishesItsTrack) {
  zt::TempDir dir;
  const auto old_cwd = stdfs::current_path();
  // The tracker writes below the working directory, so this makes "tracks/p/s1.track" land in the
  // temporary folder.
  stdfs::current_path(dir.path());
  cf::CaptureState state;
  state._camera_width = 1280;
  state._camera_height = 720;
  // No binder is assigned, so the bridge uses its default.
  cf::TrackerBridge bridge;  // the linked live tracker
  cf::TrackerArgs args;
  args.stream_id = "s1";
  args.project_id = "p";
  args.group_id = "g";
  args.detector_device = "cpu";
  const std::string status_file = (dir / zorvela::job_folder::kStatusFile).string();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(cf::start_tracker_async(state, bridge, args, dir.path().string(), status_file, "M", "F", "0:0:1280:720",
                                      Value{{"experiment_scenario_id", "legacy_custom"}}));
  EXPECT_EQ(zorvela::json::loads(zt::read_text(status_file))["tracking_status"], "initializing");
  // Loading real networks takes far longer than the scripted tracker, hence the longer limit.
  EXPECT_TRUE(zt::wait_until([&] { return !state._tracker_initializing; }, std::chrono::seconds(60)));
  bridge.init_thread.join();
  EXPECT_TRUE(state._tracking);
  EXPECT_EQ(zorvela::json::loads(zt::read_text(status_file))["tracking_status"], "active");
  for (int i = 1; i <= 3; ++i) {
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(196, 196, 190));
    // A dark ellipse on a light ground moves 10 pixels right per frame, with its centre at x =
    // 610, 620 and 630, which gives the detector something to follow.
    cv::ellipse(frame, cv::Point(600 + 10 * i, 360), cv::Size(22, 9), 0, 0, 360, cv::Scalar(35, 35, 40), -1);
    // Frames go straight to the live tracker, whose state is shared with the bridge, so
    // finalize_tracking below finds the stream they belong to.
    zorvela::live_tracker::process_frame(frame, i, false);
  }
  cf::finalize_tracking(bridge);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[TRACKER] Track published: tracks/p/s1.track\n"), std::string::npos) << out;
  EXPECT_TRUE(stdfs::exists(dir / "tracks" / "p" / "s1.track"));
  // A remaining partial file would mean that the track was never completed.
  EXPECT_FALSE(stdfs::exists(dir / "tracks" / "p" / "s1.track.partial"));
  testing::internal::CaptureStdout();
  cf::finalize_tracking(bridge);  // nothing left to publish
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Track published"), std::string::npos);
  // The working directory is process-wide, so it is put back for later tests and before the
  // temporary folder is removed.
  stdfs::current_path(old_cwd);
}

// The set-up thread is a daemon: a feed that ends while the models load ends
// its process at once, and the set-up never writes over the last status.
TEST(TrackerBridgeDeathTest, TheProcessEndsWithoutWaitingForASetUp) {
  zt::TempDir dir;
  const std::string status_file = (dir / "status.json").string();
  // The block runs in a child process, and its exit code names the outcome: 3 means the call ended
  // the process as required, 4 that it returned its argument, and 5 that it returned something
  // else.
  EXPECT_EXIT(
      {
        auto tracker = std::make_shared<Scripted>();
        tracker->go = false;
        cf::CaptureState state;
        cf::TrackerBridge bridge;
        bridge.binder = [tracker] { return tracker; };
        cf::TrackerArgs args;
        args.stream_id = "s1";
        cf::start_tracker_async(state, bridge, args, dir.path().string(), status_file, "M", "F", "0:0:10:10",
                                Value::object());
        zt::wait_until([&] { return tracker->calls > 0; });
        const int returned = cf::exit_without_waiting_for_setup(bridge, 3);
        // What waiting for the set-up gives: its outcome, then the exit.
        tracker->go = true;
        bridge.init_thread.join();
        std::exit(returned == 3 ? 4 : 5);
      },
      testing::ExitedWithCode(3), "");
  // The child wrote this file and the parent reads it. It still says initializing, so the
  // interrupted set-up did not record an outcome.
  EXPECT_EQ(zorvela::json::loads(zt::read_text(status_file))["tracking_status"], "initializing");

  // Without a set-up running the status comes back and nothing ends.
  cf::TrackerBridge idle;
  EXPECT_EQ(cf::exit_without_waiting_for_setup(idle, 7), 7);
}
