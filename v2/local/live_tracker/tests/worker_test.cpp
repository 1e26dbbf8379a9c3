/*
 * Checks the live tracker's worker from outside: what it prints, which exit code it gives, and
 * what it leaves in the status, control and track files. Each test builds a Worker, whose folder
 * holds a painted clip, a rig description that names the clip as camera 0, and a task. Most tests
 * then run the Python module in a child process, either to its end or in the background while the
 * test polls the status file and sends commands. The tests that need a replaced detector or an
 * exactly placed signal call run_tracking in C++ instead and hook in through after_set_up. Track
 * paths are relative, so the run's working directory has to be the Worker's folder.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <set>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/job_folder.h"
#include "base/json.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
namespace proc = zorvela::proc;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

// A clip of a dark body crossing a light tank.
void write_clip(const stdfs::path& path, int frames, double fps = 30.0) {
  // The writer's size has to equal that of the frames painted below, 320 wide and 240 high, since
  // OpenCV does not store frames of another size. The clip is finished when the writer is
  // destroyed at the end of this function, so callers get a complete file.
  cv::VideoWriter w(path.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, {320, 240});
  for (int i = 0; i < frames; ++i) {
    cv::Mat f(240, 320, CV_8UC3, cv::Scalar(200, 200, 200));
    // The remainder is taken before the 60 is added: x runs 60, 64, ... up to 256 at i = 49 and is
    // back at 60 at i = 50. With a half-length of 22 the body spans 38 to 278 at most and never
    // touches the frame's edge.
    cv::ellipse(f, {60 + 4 * i % 200, 120}, {22, 8}, 0, 0, 360, cv::Scalar(40, 40, 40), cv::FILLED);
    w.write(f);
  }
}

// The files and settings for one run. dir has to stay the first member, because status and control
// are initialised from it.
struct Worker {
  zt::TempDir dir;
  stdfs::path status = dir / zorvela::job_folder::kStatusFile;
  // The constructor does not create the ctl folder. A test that leaves a command before the run
  // creates it first, and the test with the missing camera checks that the worker creates it
  // itself.
  stdfs::path control = dir / "ctl" / zorvela::job_folder::kControlFile;
  // Handed to the child processes by run and start. A test that calls run_tracking in its own
  // process has to set the rig variable itself.
  std::map<std::string, std::string> env;
  Worker(int frames, Value camera_extra = Value::object(), double clip_fps = 30.0) {
    write_clip(dir / "clip.mp4", frames, clip_fps);
    Value camera = {{"clip", (dir / "clip.mp4").string()}, {"paced", false}, {"label", "Rig camera"}};
    // Extra keys win over the defaults: {"paced", true} replaces the false above, while {"fps",
    // 25} adds a key.
    for (auto it = camera_extra.begin(); it != camera_extra.end(); ++it) camera[it.key()] = it.value();
    // The rig lists camera 0 alone, so any other index stands for a camera that cannot be opened.
    zt::write_text(dir / "rig.json", zorvela::json::dumps(Value{{"cameras", {{"0", camera}}}}));
    zt::write_text(dir / zorvela::job_folder::kTaskFile,
                   R"({"ramka": "0:0:320:240", "experiment_scenario_id": "legacy_custom"})");
    env["ZORVELA_TEST_CAMERA_RIG"] = (dir / "rig.json").string();
  }
  std::vector<std::string> argv(int index = 0) const {
    return {"--camera-index", std::to_string(index),
            "--stream-id",    "s",
            "--project-id",   "p",
            "--group-id",     "g",
            "--task-file",    (dir / zorvela::job_folder::kTaskFile).string(),
            "--control-file", control.string(),
            "--status-file",  status.string()};
  }
  // Waits for the worker to end and keeps its two output streams apart; start below returns while
  // the worker is still running.
  proc::RunResult run(int index = 0) const { return zt::run_module("live_tracker", argv(index), env, dir.str()); }
  proc::Child start() const {
    proc::SpawnOptions o;
    // Python passes what follows the -c code on in sys.argv, and SystemExit turns main's return
    // value into the exit code.
    o.argv = {zt::python_executable(), "-c",
              "import live_tracker as zorvela_entry; raise SystemExit(zorvela_entry.main())"};
    for (const auto& a : argv()) o.argv.push_back(a);
    o.env = env;
    // The child starts in the Worker's folder, which holds no Python module, so the import needs
    // this search path.
    o.env["PYTHONPATH"] = zt::runtime_local_dir();
    o.cwd = dir.str();
    // drain reads only stdout; merged, the worker's error text also shows up in a failed test's
    // message.
    o.merge_stderr = true;
    return proc::spawn(o);
  }
  Value last_status() const { return zorvela::json::loads(zt::read_text(status)); }
};

// Keeps the document's own order, so comparing the result with a list also fails when a key has
// merely moved.
std::vector<std::string> keys_of(const Value& doc) {
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Reads until the pipe closes, which happens once the child has ended, or until a read fails. Call
// it before wait: a child blocked on a full pipe would otherwise never exit.
std::string drain(proc::Child& child) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

const std::vector<std::string> kStopKeys = {"status", "frames", "fps", "elapsed_sec", "effective_fps", "time_source"};

}  // namespace

TEST(LiveWorker, TenFramesThenTheSourceEnds) {
  // The rate the camera reports against the rate the run should use. 0 and 5000 are not taken over
  // and give 30.0, which is also the clip's own rate; 25 is kept.
  struct {
    Value reported;
    const char* fps_text;
  } cases[] = {{0, "30.0"}, {5000, "30.0"}, {25, "25.0"}};
  for (const auto& c : cases) {
    Worker w(10, Value{{"fps", c.reported}});
    auto r = w.run();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("Tracking started: Camera 0, 320x240 @ ") + c.fps_text + " FPS\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[TRACKER] Track published: tracks/p/s.track\n"), std::string::npos) << r.out;
    const Value stop = w.last_status();
    EXPECT_EQ(keys_of(stop), kStopKeys);
    EXPECT_EQ(stop["status"], "stopped");
    EXPECT_EQ(stop["frames"], 10);
    // Compared as text, because a number comparison would also accept an integer 30 where 30.0 is
    // wanted.
    EXPECT_EQ(zorvela::json::dumps(stop["fps"]), c.fps_text);
    EXPECT_TRUE(stdfs::exists(w.dir / "tracks" / "p" / "s.track"));
    // One record per frame: the first-frame record and nine frame records.
    const std::string track = zt::read_text(w.dir / "tracks" / "p" / "s.track");
    std::size_t rows = 0;
    // Records are counted by the text each one opens with. Stepping at by one moves the search
    // past the match just found; without it the loop would not end.
    for (std::size_t at = 0; (at = track.find("{'num': ", at)) != std::string::npos; ++at) ++rows;
    EXPECT_EQ(rows, 10u);
  }
}

// Enters through run_tracking with a ready Namespace, so the command-line parsing in main is left
// out. The paths are written as JSON strings, whose quoting Python also reads as string literals.
TEST(LiveWorker, TheRunIsCalledWithAParsedCommandLine) {
  Worker w(6);
  const std::string code =
      "import argparse, live_tracker\n"
      "args = argparse.Namespace(camera_index=0, stream_id='s', project_id='p', group_id='g', "
      "task_file=" +
      zorvela::json::dumps((w.dir / zorvela::job_folder::kTaskFile).string()) +
      ", control_file=" + zorvela::json::dumps(w.control.string()) +
      ", status_file=" + zorvela::json::dumps(w.status.string()) +
      ")\nprint('result', live_tracker.run_tracking(args))\n";
  auto r = zt::run_python(code, {}, w.env, w.dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[TRACKER] Track published: tracks/p/s.track\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("result 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(w.last_status()["frames"], 6);
}

TEST(LiveWorker, ACameraThatDoesNotOpenGivesOnlyTheErrorStatus) {
  Worker w(3);
  auto r = w.run(99);
  EXPECT_EQ(r.exit_code, 1);
  // The whole text is compared, so the two-space indent and the missing final newline are part of
  // what is checked.
  EXPECT_EQ(zt::read_text(w.status), "{\n  \"status\": \"error\",\n  \"error\": \"Camera 99 not available\"\n}");
  EXPECT_TRUE(stdfs::is_directory(w.control.parent_path()));
  EXPECT_EQ(r.out.find("Tracking started"), std::string::npos);
}

TEST(LiveWorker, AStopLeftInTheControlFileEndsTheRunBeforeItsFirstFrame) {
  Worker w(10);
  stdfs::create_directories(w.control.parent_path());
  zt::write_text(w.control, R"({"action": "stop"})");
  auto r = w.run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Value stop = w.last_status();
  EXPECT_EQ(stop["frames"], 0);
  // With no frame done there is no time to divide by: elapsed stays 0.0 and the effective rate is
  // given as the nominal 30.0. The stop command is also still in its file afterwards.
  EXPECT_EQ(stop["elapsed_sec"], 0.0);
  EXPECT_EQ(stop["effective_fps"], 30.0);
  EXPECT_TRUE(stdfs::exists(w.control));
}

TEST(LiveWorker, AControlDocumentThatIsNoObjectEndsTheRunWithAnError) {
  Worker w(10);
  stdfs::create_directories(w.control.parent_path());
  // Valid JSON but a list, so it gets past the parser and fails where an object's keys are looked
  // up. The expected message is Python's own wording for that.
  zt::write_text(w.control, "[1]");
  auto r = w.run();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(w.last_status(), (Value{{"status", "error"}, {"error", "'list' object has no attribute 'get'"}}));
  EXPECT_NE(r.out.find("Error: 'list' object has no attribute 'get'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("incomplete track left unpublished at "), std::string::npos) << r.out;
  EXPECT_FALSE(stdfs::exists(w.dir / "tracks" / "p" / "s.track"));
}

// A command as the console writes one: whole, by a rename, so that the worker
// never reads or removes half of it.
static void send_command(const stdfs::path& control, const std::string& text) {
  // The part file lies beside its target, so the rename stays within one file system. The folder
  // has to exist already; the caller sends its first command only after frames have been reported.
  const stdfs::path part = control.string() + ".part";
  zt::write_text(part, text);
  stdfs::rename(part, control);
}

TEST(LiveWorker, StatusesOverlayRequestsAndTheStopCommand) {
  // Long enough that a loaded machine still gets through the three requests
  // before the clip ends; the stop command ends the run.
  Worker w(900, Value{{"paced", true}});
  auto child = w.start();
  std::vector<Value> seen;
  std::string last;
  bool asked_overlay = false, asked_bad = false, asked_stop = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text;
    // Until the first status is written there may be nothing to read; text then stays empty and
    // the next round tries again.
    try {
      text = zt::read_text(w.status);
    } catch (const std::exception&) {
    }
    // Only changed documents are kept, which lets the check further down demand that the frame
    // count rises from one to the next.
    if (!text.empty() && text != last) {
      last = text;
      seen.push_back(zorvela::json::loads(text));
      const Value& doc = seen.back();
      if (doc["status"] == "stopped") break;
      const std::int64_t frames = doc.value("frames", 0);
      // The requests form a chain: the overlay is asked for after three frames, the bad path once
      // the overlay's path is reported, the stop once the error is reported. The flags send each
      // command a single time, although the reported keys stay in later documents.
      if (frames >= 3 && !asked_overlay) {
        asked_overlay = true;
        // The empty output_path has to be passed over in favour of outputPath, and the "." in the
        // path has to be gone from the reported one. The shots folder does not exist yet, so the
        // worker must create it.
        send_command(w.control, R"({"action": "capture_overlay_frame", "output_path": "", "outputPath": ")" +
                                    (w.dir / "shots" / "." / "a.jpg").string() + "\"}");
      } else if (doc.contains("overlay_frame_path") && !asked_bad) {
        asked_bad = true;
        send_command(w.control,
                     R"({"action": "capture_overlay_frame", "path": ")" + (w.dir / "b.unknown").string() + "\"}");
      } else if (doc.contains("overlay_frame_error") && !asked_stop) {
        asked_stop = true;
        send_command(w.control, R"({"action": "stop"})");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string out = drain(child);
  EXPECT_EQ(child.wait(), 0) << out;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["status"], "stopped") << out;
  const std::vector<std::string> frame_keys = {"status",
                                               "frames",
                                               "fps",
                                               "elapsed_sec",
                                               "effective_fps",
                                               "time_source",
                                               "detector_processing_device",
                                               "detector_processing_device_label",
                                               "detector_runtime_backend",
                                               "detector_runtime_device_name",
                                               "fish_found",
                                               "fish_scoring_true",
                                               "fish_scoring_fail"};
  std::int64_t previous = -1;
  bool saw_path = false, saw_error = false;
  for (const auto& doc : seen) {
    if (doc["status"] == "tracking" && !doc.contains("frames")) {  // the start status, when it was caught
      EXPECT_EQ(keys_of(doc),
                (std::vector<std::string>{"status", "camera_index", "fps", "time_source", "width", "height"}));
      continue;
    }
    if (doc["status"] != "tracking") continue;
    auto keys = keys_of(doc);
    ASSERT_GE(keys.size(), frame_keys.size());
    // The first 13 keys are fixed in order; last_name and the overlay keys may follow them.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 13), frame_keys);
    EXPECT_EQ(doc.contains("last_name"), doc["fish_found"].get<bool>());
    EXPECT_GT(doc["frames"].get<std::int64_t>(), previous);
    previous = doc["frames"];
    if (doc.contains("overlay_frame_path")) {
      saw_path = true;
      EXPECT_EQ(doc["overlay_frame_path"], (w.dir / "shots" / "a.jpg").string());
    }
    if (doc.contains("overlay_frame_error")) {
      saw_error = true;
      EXPECT_TRUE(doc.contains("overlay_frame_path"));  // the earlier success stays reported
    }
  }
  EXPECT_TRUE(saw_path && saw_error) << out;
  EXPECT_TRUE(stdfs::exists(w.dir / "shots" / "a.jpg"));
  EXPECT_NE(out.find("[TRACKER] Track published: tracks/p/s.track"), std::string::npos) << out;
}

TEST(LiveWorker, SigtermEndsTheRunWithTheTrackUnpublished) {
  Worker w(600, Value{{"paced", true}});
  auto child = w.start();
  // A missing or unreadable status counts as not yet. Waiting for three frames makes sure the
  // signal arrives during tracking and not during the set-up.
  ASSERT_TRUE(zt::wait_until(
      [&] {
        try {
          auto doc = zorvela::json::loads(zt::read_text(w.status));
          return doc.value("frames", 0) >= 3;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(60)));
  ::kill(child.pid(), SIGTERM);
  const std::string out = drain(child);
  EXPECT_EQ(child.wait(), 0) << out;
  EXPECT_NE(out.find("Received signal, stopping tracking...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[TRACKER] Session ended with an error; incomplete track left unpublished at "), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Track published"), std::string::npos) << out;
  // The status file keeps the last frame's document.
  EXPECT_EQ(w.last_status()["status"], "tracking");
}

#include "detection_core/detector.h"
#include "live_tracker/live_tracker.h"
#include "testing/scoped_env.h"

namespace {

// Throws on every predict call, to show how an error inside a frame's work ends the run. The other
// overrides return plain fixed values.
class FailingDetector final : public zorvela::detection_core::Detector {
 public:
  std::vector<zorvela::detection_core::Result> predict(const std::vector<cv::Mat>&, double) override {
    throw std::runtime_error("detector session lost");
  }
  const Value& last_profile() const override { return profile_; }
  const std::string& provider() const override { return provider_; }
  std::optional<int> cpu_intra_op_threads() const override { return 1; }
  std::int64_t proposal_limit() const override { return 1; }

 private:
  Value profile_ = Value::object();
  std::string provider_ = "CPUExecutionProvider";
};

// Finds nothing; on the third frame's call it takes a stop signal, as a
// SIGTERM arriving while that frame is worked on.
class SignalledDetector final : public zorvela::detection_core::Detector {
 public:
  std::vector<zorvela::detection_core::Result> predict(const std::vector<cv::Mat>& frames, double) override {
    // The handler is called directly from within predict, so the signal falls inside frame 3 on
    // every run, with no timing involved. The second condition limits it to one call.
    if (zorvela::live_tracker::state()._frame_number >= 3 && !signalled_at) {
      signalled_at = zorvela::live_tracker::state()._frame_number;
      zorvela::live_tracker::signal_handler(SIGTERM);
    }
    return std::vector<zorvela::detection_core::Result>(frames.size());
  }
  const Value& last_profile() const override { return profile_; }
  const std::string& provider() const override { return provider_; }
  std::optional<int> cpu_intra_op_threads() const override { return 1; }
  std::int64_t proposal_limit() const override { return 1; }
  // Static because the run's state owns the detector, while the test reads this after run_tracking
  // has returned. 0 means that no signal was given.
  static inline std::int64_t signalled_at = 0;

 private:
  Value profile_ = Value::object();
  std::string provider_ = "CPUExecutionProvider";
};

}  // namespace

// The run ends where the signal came: the frame being worked on gets no
// status and its control file stays, so the status file holds the frame
// before, and the track stays unpublished.
TEST(LiveWorkerDeathTest, ASignalInsideAPassEndsTheRunBeforeThatFramesStatus) {
  namespace lt = zorvela::live_tracker;
  Worker w(30);
  // The body runs in a child process, so its working directory, environment and tracker state do
  // not reach the other tests. It exits with 3 when all conditions hold and 4 otherwise, codes
  // distinct from the worker's own 0 and 1. The files it leaves are checked from the parent below.
  EXPECT_EXIT(
      {
        zt::ScopedEnv env;
        env.set("ZORVELA_TEST_CAMERA_RIG", w.env.at("ZORVELA_TEST_CAMERA_RIG"));
        stdfs::current_path(w.dir.path());
        lt::load_state(true);
        lt::WorkerArgs args;
        args.stream_id = "s";
        args.project_id = "p";
        args.group_id = "g";
        args.task_file = w.dir / zorvela::job_folder::kTaskFile;
        args.control_file = w.control;
        args.status_file = w.status;
        args.after_set_up = [] { lt::state().yoloinframe = std::make_shared<SignalledDetector>(); };
        const int rc = lt::run_tracking(args);
        const Value last = zorvela::json::loads(zt::read_text(w.status));
        std::cerr << "rc " << rc << " signalled at " << SignalledDetector::signalled_at << " last "
                  << zorvela::json::dumps(last) << std::endl;
        const bool ok = rc == 0 && SignalledDetector::signalled_at == 3 && last["status"] == "tracking" &&
                        last.value("frames", 0) == 2;
        std::exit(ok ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
  EXPECT_FALSE(stdfs::exists(w.dir / "tracks" / "p" / "s.track"));
}

TEST(LiveWorker, AFrameEngineErrorLeavesTheTrackUnpublished) {
  namespace lt = zorvela::live_tracker;
  Worker w(10);
  zt::ScopedEnv env;
  env.set("ZORVELA_TEST_CAMERA_RIG", w.env.at("ZORVELA_TEST_CAMERA_RIG"));
  // This run shares the process with the other tests, so the working directory is put back before
  // the first check.
  const auto old = stdfs::current_path();
  stdfs::current_path(w.dir.path());
  lt::load_state(true);
  lt::WorkerArgs args;
  args.stream_id = "s";
  args.project_id = "p";
  args.group_id = "g";
  args.task_file = w.dir / zorvela::job_folder::kTaskFile;
  args.control_file = w.control;
  args.status_file = w.status;
  // Swapped in after the set-up, so the tracker initialises with its real detector and the failure
  // comes only once frames are processed.
  args.after_set_up = [] { lt::state().yoloinframe = std::make_shared<FailingDetector>(); };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = lt::run_tracking(args);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  stdfs::current_path(old);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(zt::read_text(w.status), "{\n  \"status\": \"error\",\n  \"error\": \"detector session lost\"\n}");
  EXPECT_NE(out.find("Error: detector session lost\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[TRACKER] Session ended with an error; incomplete track left unpublished at "
                     "tracks/p/s.track.partial\n"),
            std::string::npos)
      << out;
  EXPECT_NE(err.find("detector session lost"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(w.dir / "tracks" / "p" / "s.track"));
  EXPECT_TRUE(stdfs::exists(w.dir / "tracks" / "p" / "s.track.partial"));
}

// A stop signal while the models load ends the run there: nothing is
// tracked and no status is written, however long the camera would go on.
TEST(LiveWorkerDeathTest, ASignalDuringTheSetUpEndsTheRunThere) {
  namespace lt = zorvela::live_tracker;
  Worker w(300);
  EXPECT_EXIT(
      {
        zt::ScopedEnv env;
        env.set("ZORVELA_TEST_CAMERA_RIG", w.env.at("ZORVELA_TEST_CAMERA_RIG"));
        stdfs::current_path(w.dir.path());
        lt::load_state(true);
        lt::WorkerArgs args;
        args.stream_id = "s";
        args.project_id = "p";
        args.group_id = "g";
        args.task_file = w.dir / zorvela::job_folder::kTaskFile;
        args.control_file = w.control;
        args.status_file = w.status;
        args.after_set_up = [] { lt::signal_handler(SIGTERM); };
        const int rc = lt::run_tracking(args);
        std::exit(rc == 0 && lt::state()._frame_number == 0 ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
  // Not even the start status may appear, although the clip still has all its 300 frames to give.
  EXPECT_FALSE(stdfs::exists(w.status));
  EXPECT_FALSE(stdfs::exists(w.dir / "tracks" / "p" / "s.track"));
}
