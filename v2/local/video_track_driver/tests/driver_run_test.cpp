// Whole driver runs through the interpreter and the launch line, against the
// test-only stand-in tracker in a scratch installation folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <cstring>

#include <chrono>
#include <limits>
#include <thread>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/job_folder.h"
#include "scratch_runtime.h"
#include "video_track_driver/driver.h"

namespace zorvela::video_track_driver {
namespace {

using testing_support::ScratchRuntime;
namespace stdfs = std::filesystem;

json::Value J(const char* text) { return json::loads(text); }

json::Value task_with(const char* standin, const char* extra = "{}") {
  json::Value task = J(R"({"video_ident": "vid1", "project_ident": "proj", "video_path": "/data/vid1.mp4"})");
  task.update(J(extra));
  task["standin"] = J(standin);
  return task;
}

// Status files are read strictly, as the desktop reads them.
json::Value status_of(const stdfs::path& job) {
  return json::loads_strict(fs::read_file((job / zorvela::job_folder::kStatusFile).string()));
}

std::optional<json::Value> try_status(const stdfs::path& job) {
  try {
    return status_of(job);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

template <class Pred>
bool wait_for(Pred pred, double seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(DriverRun, UsageAndMissingTaskWriteNoStatus) {
  ScratchRuntime rt;
  auto job = rt.job("a", task_with("{}"));
  stdfs::remove(job / zorvela::job_folder::kTaskFile);
  // "-h" is no request for help here: one argument is too few.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{std::string(zorvela::job_folder::kTaskFile)},
                    std::vector<std::string>{"-h"}}) {
    auto r = rt.run(job, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, std::string(USAGE_LINE) + "\n");
  }
  auto r = rt.run(job);
  EXPECT_EQ(r.exit_code, 1);
  const std::string task_name(zorvela::job_folder::kTaskFile);
  EXPECT_EQ(r.out, "[WRAPPER] Task file: " + task_name +
                       "\n[WRAPPER] Mode: server\n[WRAPPER] ERROR: Task file not found: " + task_name + "\n");
  EXPECT_FALSE(stdfs::exists(job / zorvela::job_folder::kStatusFile));
}

// A task file the job cannot read ends it on the uncaught-error path (exit
// status 1, a traceback naming the file and what is wrong with it) before
// any status is written.
TEST(DriverRun, AnUnreadableTaskEndsOnTheUncaughtPathWritingNoStatus) {
  ScratchRuntime rt;
  auto job = rt.job("a", task_with("{}"));
  const auto task_file = job / zorvela::job_folder::kTaskFile;
  struct Case {
    std::string text, what;
  };
  const std::string utf16 = std::string("\xFF\xFE{\0}\0", 6);
  const std::vector<Case> cases = {
      {"[1, 2]", "it does not hold a JSON object"},
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"video_ident=v", "Expecting value: line 1 column 1 (char 0)"},
      {utf16, "not UTF-8 text ('utf-8' codec can't decode byte 0xff in position 0: invalid start byte)"},
      {"{\"video_ident\": \"v\x87\", \"project_ident\": \"p\"}",
       "not UTF-8 text ('utf-8' codec can't decode byte 0x87 in position 18: invalid start byte)"},
      {std::string(100000, '[') + std::string(100000, ']'), "Nesting too deep"},
  };
  // The run ends before its first status: the status file is as the starter
  // (here an earlier run) left it; the error and its trace go to standard error.
  const std::string earlier = R"({"status": "starting", "video_id": "old"})";
  for (const auto& c : cases) {
    testing::write_text(job / zorvela::job_folder::kStatusFile, earlier);
    testing::write_text(task_file, c.text);
    auto r = rt.run(job);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.err.find("Traceback"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Task file unreadable: " + std::string(zorvela::job_folder::kTaskFile) + ": " + c.what),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testing::read_text(job / zorvela::job_folder::kStatusFile), earlier) << c.what;
    EXPECT_EQ(r.out.find("[WRAPPER] Video ID: "), std::string::npos) << r.out;
  }
}

// A byte-order mark before the task's JSON (as some editors save it) is read
// past: the task's own values decide how the job ends.
TEST(DriverRun, AByteOrderMarkBeforeTheTaskIsReadAsJson) {
  ScratchRuntime rt;
  auto job = rt.job("a", task_with("{}", R"({"project_ident": "../elsewhere"})"));
  const auto task_file = job / zorvela::job_folder::kTaskFile;
  testing::write_text(task_file, "\xEF\xBB\xBF" + testing::read_text(task_file));
  auto r = rt.run(job);
  EXPECT_EQ(r.exit_code, 1);
  auto s = status_of(job);
  EXPECT_EQ(s["video_id"], "vid1");
  EXPECT_EQ(s["error"], "invalid project_ident: ../elsewhere");
}

// An error no step handles, once the status says the job is starting,
// leaves the status "error" rather than "initializing" for good.
TEST(DriverRun, AnUnhandledErrorAfterTheFirstStatusIsRecorded) {
  ScratchRuntime rt;
  for (const char* extra : {R"({"experiment_scenario_id": ["fry_plate_top"]})", R"({"scenario_tracking_abi": 7})"}) {
    auto job = rt.job("a", task_with("{}", extra));
    auto r = rt.run(job);
    if (r.exit_code == 0) continue;  // a value the lanes take as none of theirs
    auto s = status_of(job);
    EXPECT_NE(s["status"], "initializing") << extra << "\n" << r.err;
    EXPECT_NE(s["status"], "running") << extra;
  }
}

// The road of one job: initializing, the accelerator, running with progress,
// completed with the tracker's published track and the analysis manifest.
TEST(DriverRun, CompletedRunPublishesTrackAndManifest) {
  ScratchRuntime rt;
  auto manifest = rt.v2_root() / "tracks" / "proj" / "vid1.analysis.json";
  json::Value extra = json::Value::object();
  extra["analysis_manifest_path"] = manifest.string();
  extra["expected_animal_count"] = 1;
  auto job = rt.job("a", task_with(R"({"frames": 40, "delay": 0.03})", json::dumps(extra).c_str()));
  auto child = rt.start(job);
  std::vector<std::string> seen;
  bool progress_seen = false;
  wait_for([&] {
    if (auto s = try_status(job)) {
      auto status = s->value("status", "");
      if (seen.empty() || seen.back() != status) seen.push_back(status);
      if (status == "running" && s->value("frames", 0) > 0 && s->contains("progress_percent")) progress_seen = true;
    }
    return child.try_wait().has_value();
  });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(progress_seen);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "completed");
  for (const auto& s : seen) EXPECT_TRUE(s == "initializing" || s == "running" || s == "completed") << s;

  auto s = status_of(job);
  EXPECT_EQ(s["track_published"], true);
  EXPECT_EQ(s["frames"], 40);
  EXPECT_EQ(s["total_frames"], 40);
  EXPECT_EQ(s["progress_percent"], 100.0);
  EXPECT_EQ(s["phase"], "completed");
  EXPECT_EQ(s["eta_seconds"], 0.0);
  EXPECT_EQ(s["fps"], 24.99);
  EXPECT_EQ(s["average_fps"], 24.99);
  EXPECT_EQ(s["realtime_factor"], 0.999);
  EXPECT_EQ(s["processing_seconds"], 12.3);
  EXPECT_EQ(s["source_fps"], 25.0);
  EXPECT_EQ(s["expected_animal_count"], "1");
  EXPECT_EQ(s["tracking_subject_mode"], "single_animal");
  EXPECT_EQ(s["message"], "Tracking completed successfully");
  // The stand-in's track has no rows the enrichment can read: refused, and the run goes on.
  EXPECT_EQ(s["posture_annotate_status"], "failed");
  EXPECT_EQ(s["posture_annotate_warning"],
            "Native body-state enrichment failed: Refusing to overwrite non-empty track with zero parsed rows: " +
                (rt.v2_root() / "tracks" / "proj" / "vid1.track").string());
  EXPECT_TRUE(s["error"].is_null());
  EXPECT_TRUE(s["tracker_timing"].is_object());
  EXPECT_TRUE(stdfs::exists(rt.v2_root() / "tracks" / "proj" / "vid1.track"));
  auto m = json::loads_strict(fs::read_file(manifest.string()));
  EXPECT_EQ(m["posture_annotate"]["runtime_version"], "zorvela-posture-annotate-v1");
  EXPECT_EQ(m["posture_annotate"]["status"], "failed");

  auto log = fs::read_file((job / "driver.log").string());
  EXPECT_NE(log.find("[WRAPPER] Tracking completed. Processed 40 frames\n"), std::string::npos);
  EXPECT_NE(log.find("[TRACKER] Фреймов в секунду:  25.0 FPS\n"), std::string::npos);
  // The task file as given is rewritten for nobody: the lanes see the normalised count.
  EXPECT_EQ(json::loads(fs::read_file((job / zorvela::job_folder::kTaskFile).string()))["expected_animal_count"], 1);
}

// A published track of legacy rows gets its body state; status and manifest say so.
TEST(DriverRun, BodyStateEnrichmentIsAttachedToThePublishedTrack) {
  ScratchRuntime rt;
  auto manifest = rt.v2_root() / "tracks" / "proj" / "vid1.analysis.json";
  std::string rows;
  for (int f = 1; f <= 12; ++f)
    rows += "{'num': " + std::to_string(f) + ", 'time': " + std::to_string((f - 1) * 0.04) +
            ", 'x': " + std::to_string(100 + 3 * f) + ".0, 'y': 50.0},\n";
  json::Value plan = {{"frames", 12}, {"track_text", rows}};
  json::Value extra = {{"analysis_manifest_path", manifest.string()}};
  auto job = rt.job("a", task_with(json::dumps(plan).c_str(), json::dumps(extra).c_str()));
  auto child = rt.start(job);
  EXPECT_EQ(child.wait(), 0);
  auto s = status_of(job);
  EXPECT_EQ(s["status"], "completed") << s.dump();
  EXPECT_EQ(s["posture_annotate_status"], "completed") << s.dump();
  EXPECT_EQ(s["body_state_enrichment_source"], "native_zorvela_tracker_postprocess");
  ASSERT_TRUE(s["posture_annotate"].is_object());
  EXPECT_EQ(s["posture_annotate"]["runtime_version"], "zorvela-posture-annotate-v1");
  EXPECT_EQ(s["message"], "Tracking completed successfully; native body-state enrichment attached");
  auto m = json::loads(fs::read_file(manifest.string()));
  EXPECT_EQ(m["posture_annotate"]["status"], "completed") << m.dump();
  auto log = fs::read_file((job / "driver.log").string());
  EXPECT_NE(log.find("[WRAPPER] Native body-state enrichment completed\n"), std::string::npos) << log;
  // The track now carries the body-state fields.
  EXPECT_NE(fs::read_file((rt.v2_root() / "tracks" / "proj" / "vid1.track").string()).find("heading"),
            std::string::npos);
}

TEST(DriverRun, StaleFilesAndTheChildsLaunch) {
  ScratchRuntime rt;
  auto job = rt.job("a", task_with(R"({"frames": 3, "print_env": true})", R"({"expected_animal_count": "4"})"));
  testing::write_text(job / zorvela::job_folder::kControlFile, R"({"action": "stop"})");
  testing::write_text(job / zorvela::job_folder::kStatusFile, R"({"status": "error", "error": "old", "stale_key": 1})");
  // Working files of writers killed before an earlier run's end stay where
  // they are, as do files of others that only look alike.
  const auto tracks = rt.v2_root() / "tracks" / "proj";
  const std::vector<stdfs::path> leftovers = {tracks / ("vid1.track." + uuid4() + ".partial"),
                                              tracks / (".vid1.detections.csv." + uuid4() + ".tmp"),
                                              job / (".status.json." + uuid4() + ".tmp")};
  const std::vector<stdfs::path> others = {tracks / "vid1.track.old.partial", tracks / ("vid1." + uuid4() + ".tmp")};
  stdfs::create_directories(tracks);
  for (const auto& p : leftovers) testing::write_text(p, "x");
  for (const auto& p : others) testing::write_text(p, "x");
  for (const auto& p : leftovers)
    stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - std::chrono::hours(1));
  auto r = rt.run(job);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  for (const auto& p : leftovers) EXPECT_TRUE(stdfs::exists(p)) << p;
  for (const auto& p : others) EXPECT_TRUE(stdfs::exists(p)) << p;
  EXPECT_EQ(r.out.find("Removed a leftover"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[WRAPPER] Removed existing " + std::string(zorvela::job_folder::kControlFile) + "\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("[WRAPPER] Tracking subject mode: school; expected animals: 4\n"), std::string::npos);
  EXPECT_NE(r.out.find("[WRAPPER] Video path: /data/vid1.mp4\n"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(job / zorvela::job_folder::kControlFile));
  auto s = status_of(job);
  EXPECT_FALSE(s.contains("stale_key"));
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s["expected_animal_count"], "4");
  EXPECT_EQ(s["native_school_tracking_status"], "skipped");
  // Script form: the environment the tracker relies on, its own two arguments, cwd v2_root.
  EXPECT_NE(r.out.find("[WRAPPER] Starting tracker: " + (rt.fish() / "sidepair_tracker.py").string()),
            std::string::npos);
  EXPECT_NE(r.out.find("[TRACKER] env ZORVELA_TRACKER_WRAPPED=1\n"), std::string::npos);
  EXPECT_NE(r.out.find("[TRACKER] env PYTHONUNBUFFERED=1\n"), std::string::npos);
  EXPECT_NE(r.out.find("[TRACKER] env PYTHONIOENCODING=utf-8\n"), std::string::npos);
  EXPECT_NE(r.out.find("[TRACKER] env PYTHONPATH=" + (rt.root() / "v2" / "local").string() + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("[TRACKER] argv " + (job / zorvela::job_folder::kTaskFile).string() + " server cwd " +
                       rt.v2_root().string()),
            std::string::npos)
      << r.out;
}

TEST(DriverRun, ProtectedFormPutsTheFishRootFirst) {
  ScratchRuntime rt(ScratchRuntime::Form::Protected);
  auto job = rt.job("a", task_with(R"({"frames": 3, "print_env": true})"));
  auto r = rt.run(job);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[WRAPPER] Starting tracker: protected native module\n"), std::string::npos);
  EXPECT_NE(
      r.out.find("[TRACKER] env PYTHONPATH=" + rt.fish().string() + ":" + (rt.root() / "v2" / "local").string() + "\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(status_of(job)["status"], "completed");
}

// The real compiled tracker through the protected launch line. Without the
// product's detector files it stops at its own start-up check, which the
// driver echoes, flags and reports with the child's exit code.
TEST(DriverRun, RealTrackerStartsThroughTheProtectedForm) {
  if (!ScratchRuntime::real_tracker_built()) GTEST_SKIP() << "sidepair_tracker is not built";
  ScratchRuntime rt(ScratchRuntime::Form::RealTracker);
  testing::write_text(rt.root() / "clip.avi", "not opened before the detector check");
  json::Value extra = J(R"({"experiment_scenario_id": "legacy_custom", "detector_device": "cpu", "ramka": "30:20:40:60",
                            "keras1": "zorvela_fish_LR_41000.keras"})");
  extra["video_path"] = (rt.root() / "clip.avi").string();
  auto job = rt.job("a", task_with("{}", json::dumps(extra).c_str()));
  auto r = rt.run(job);
  EXPECT_NE(r.out.find("[WRAPPER] Starting tracker: protected native module\n"), std::string::npos);
  EXPECT_NE(r.out.find("[TRACKER] [TASK] Reading task file: " + (job / zorvela::job_folder::kTaskFile).string()),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[TRACKER ERROR] [INIT ERROR] "), std::string::npos) << r.out;
  ASSERT_NE(r.exit_code, 0);
  auto s = status_of(job);
  EXPECT_EQ(s["status"], "error");
  // The exit code is the job's error; the refusal itself is in the log.
  EXPECT_NE(r.out.find("[TRACKER] [INIT ERROR] "), std::string::npos) << r.out;
  EXPECT_EQ(s["error"], "Process exited with code " + std::to_string(r.exit_code));
}

TEST(DriverRun, MissingTrackerLeavesOnlyTheError) {
  ScratchRuntime rt(ScratchRuntime::Form::Missing);
  auto job = rt.job("a", task_with("{}"));
  auto r = rt.run(job);
  EXPECT_EQ(r.exit_code, 1);
  auto s = status_of(job);
  std::string message = "Tracker script not found: " + (rt.fish() / "sidepair_tracker.py").string();
  EXPECT_EQ(s["error"], message);
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s.size(), 3u);  // status, error, updated_at
  EXPECT_NE(r.out.find("[WRAPPER] ERROR: " + message + "\n"), std::string::npos);
}

// The driver's stop: the child ignores the control file itself, the driver sees
// the request on a 50th line and terminates it.
TEST(DriverRun, StopRequestTerminatesTheChild) {
  ScratchRuntime rt;
  auto job = rt.job("a", task_with(R"({"frames": 2000, "delay": 0.005, "chatter": 1, "ignore_stop": true})"));
  auto child = rt.start(job);
  ASSERT_TRUE(wait_for([&] {
    auto s = try_status(job);
    return s && s->value("status", "") == "running" && s->value("frames", 0) > 0;
  }));
  // A record that is no object is reported and the run goes on.
  fs::atomic_write((job / zorvela::job_folder::kControlFile).string(), R"(["stop"])");
  ASSERT_TRUE(wait_for([&] {
    return fs::read_file((job / "driver.log").string())
               .find("[WRAPPER] Warning: Failed to parse " + std::string(zorvela::job_folder::kControlFile) + ": ") !=
           std::string::npos;
  }));
  EXPECT_FALSE(child.try_wait().has_value());
  // A byte-order mark is no UTF-8 JSON: reported like any other unreadable record.
  const std::string warning = "[WRAPPER] Warning: Failed to parse " + std::string(zorvela::job_folder::kControlFile);
  fs::atomic_write((job / zorvela::job_folder::kControlFile).string(),
                   "\xEF\xBB\xBF"
                   R"({"action": "stop"})");
  ASSERT_TRUE(wait_for([&] {
    const auto log = fs::read_file((job / "driver.log").string());
    return log.find(warning, log.find(warning) + 1) != std::string::npos;
  }));
  EXPECT_FALSE(child.try_wait().has_value());
  // A folder under the control file's name has a size but cannot be read:
  // reported too, and the run goes on.
  const auto control = job / zorvela::job_folder::kControlFile;
  stdfs::remove(control);
  stdfs::create_directory(control);
  ASSERT_TRUE(wait_for([&] {
    const auto log = fs::read_file((job / "driver.log").string());
    return log.find(warning, log.find(warning, log.find(warning) + 1) + 1) != std::string::npos;
  }));
  EXPECT_FALSE(child.try_wait().has_value());
  stdfs::remove(control);
  // The child here ignores the control file itself: the driver stops it. The
  // record is shown as the interpreter prints it, a wide int with its digits.
  fs::atomic_write((job / zorvela::job_folder::kControlFile).string(),
                   R"({"action": "stop", "reason": "user", "at": 123456789012345678901234567890, "x": 1e5})");
  ASSERT_TRUE(wait_for([&] { return child.try_wait().has_value(); }));
  EXPECT_EQ(child.wait(), 0);
  auto s = status_of(job);
  EXPECT_EQ(s["status"], "idle");
  EXPECT_EQ(s["message"], "Tracking stopped");
  EXPECT_GT(s["frames"].get<int>(), 0);
  EXPECT_FALSE(stdfs::exists(rt.v2_root() / "tracks" / "proj" / "vid1.track"));
  auto log = fs::read_file((job / "driver.log").string());
  EXPECT_NE(log.find("[WRAPPER] Stop command received (" + std::string(zorvela::job_folder::kControlFile) +
                     ": {'action': 'stop', 'reason': 'user', 'at': 123456789012345678901234567890, 'x': 100000.0})"),
            std::string::npos);
  EXPECT_NE(log.find("[WRAPPER] Tracking stopped. Processed "), std::string::npos);
}

// A signal to the job (Ctrl-C to its group, or a SIGTERM to the driver) is its
// stop request, seen at once even while the tracker prints nothing: the
// tracker, in a group of its own, is stopped with it and publishes nothing.
TEST(DriverRun, StopSignalStopsTheJobAndItsTracker) {
  struct Case {
    const char* plan;
    int sig;
    bool to_group;
    int signals;  // a second one kills a tracker that outlives the first
  } cases[] = {
      {R"({"frames": 4000, "delay": 0.005, "chatter": 1, "ignore_stop": true})", SIGINT, true, 1},
      {R"({"frames": 40, "delay": 1.0, "ignore_stop": true})", SIGTERM, false, 1},
      {R"({"frames": 40, "delay": 1.0, "ignore_stop": true, "ignore_term": true})", SIGTERM, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    ScratchRuntime rt;
    auto job = rt.job("a", task_with(c.plan));
    auto driver = rt.start(job);
    std::int64_t tracker = 0;
    ASSERT_TRUE(wait_for([&] {
      auto s = try_status(job);
      if (!s || s->value("status", "") != "running" || s->value("frames", 0) == 0) return false;
      tracker = s->value("pid", std::int64_t{0});
      return true;
    }));
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < c.signals; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_EQ(::kill(c.to_group ? -driver.pid() : driver.pid(), c.sig), 0);
    }
    ASSERT_TRUE(wait_for([&] { return driver.try_wait().has_value(); }, 10));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
    EXPECT_EQ(driver.wait(), 0);
    EXPECT_FALSE(proc::alive(static_cast<pid_t>(tracker)));
    auto s = status_of(job);
    EXPECT_EQ(s["status"], "idle");
    EXPECT_EQ(s["message"], "Tracking stopped");
    EXPECT_FALSE(stdfs::exists(rt.v2_root() / "tracks" / "proj" / "vid1.track"));
    auto log = fs::read_file((job / "driver.log").string());
    EXPECT_NE(
        log.find(std::string("[WRAPPER] Stop signal received (") + (c.sig == SIGINT ? "SIGINT" : "SIGTERM") + ")\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("[WRAPPER] Tracking stopped. Processed "), std::string::npos);
  }
}

// How the child's own end is judged; a run is completed only when the tracker
// reported (in its lines) that it published its track.
TEST(DriverRun, EndStatesOfTheChild) {
  struct Case {
    std::string standin;
    int exit_code;
    const char* status;
    const char* text;     // in "message" or "error"
    const char* message;  // of an error, when the tracker left one
  } cases[] = {
      {R"({"frames": 3, "publish": false})", 0, "stopped",
       "Tracking stopped before the end of the video; the incomplete track was not published", nullptr},
      {R"({"frames": 3, "publish": "omit"})", 1, "error",
       "Tracker exited without reporting a published track (track_published missing)", nullptr},
      // The tracker's own report decides, not a status record that claims more.
      {R"({"frames": 3, "publish": false, "final_record": {"track_published": true}})", 0, "stopped",
       "Tracking stopped before the end of the video; the incomplete track was not published", nullptr},
      {R"({"frames": 3, "exit_code": 3})", 3, "error", "Process exited with code 3", nullptr},
      // The error is the exit code; the reason the tracker wrote into the
      // status file stays beside it, merged.
      {R"({"frames": 3, "exit_code": 1, "publish": false,
           "final_record": {"status": "error", "message": "The video could not be opened or held no frame"}})",
       1, "error", "Process exited with code 1", "The video could not be opened or held no frame"},
      // A refusal it only printed, such as a missing video, stays in the log.
      {R"({"frames": 0, "exit_code": 1, "publish": "omit",
           "preamble": ["[TASK] Using video_path from )" +
           std::string(zorvela::job_folder::kTaskFile) + R"(: /data/gone.mp4",
                        "[TASK ERROR] Video file does not exist: /data/gone.mp4"]})",
       1, "error", "Process exited with code 1", nullptr},
  };
  ScratchRuntime rt;
  int n = 0;
  for (const auto& c : cases) {
    auto job = rt.job("j" + std::to_string(n++), task_with(c.standin.c_str()));
    auto r = rt.run(job);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.standin << r.out;
    auto s = status_of(job);
    EXPECT_EQ(s["status"], c.status) << c.standin;
    EXPECT_EQ(s[std::string(c.status) == "error" ? "error" : "message"], c.text) << c.standin;
    if (c.message) {
      EXPECT_EQ(s["message"], c.message) << c.standin;
    }
    EXPECT_FALSE(s.contains("posture_annotate_status")) << "no post-steps: " << c.standin;
  }
}

TEST(DriverRun, NonFiniteTimingStaysStrictJson) {
  ScratchRuntime rt;
  auto job = rt.job("a", task_with(R"({"frames": 3, "perf": "{\"effective_fps\":Infinity,\"elapsed_seconds\":NaN}"})"));
  auto r = rt.run(job);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto text = fs::read_file((job / zorvela::job_folder::kStatusFile).string());
  EXPECT_EQ(text.find("Infinity"), std::string::npos);
  EXPECT_EQ(text.find("NaN"), std::string::npos);
  auto s = status_of(job);
  EXPECT_TRUE(s["tracker_timing"]["effective_fps"].is_null());
  EXPECT_EQ(s["status"], "completed");
}

TEST(DriverRun, ErrorLinesAndUndecodableBytes) {
  ScratchRuntime rt;
  auto job = rt.job("a", task_with(R"({"frames": 2, "raw_hex": "6b61ff64", "preamble": [
      "[TASK ERROR] video missing", "I tensorflow/core: failed to load", "tensorflow plugin failed",
      "No errors found", "ОШИБКА детектора"]})"));
  auto r = rt.run(job);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(count_of(r.out, "[TRACKER ERROR] [TASK ERROR] video missing\n"), 1);
  EXPECT_EQ(count_of(r.out, "[TRACKER ERROR] I tensorflow"), 0);
  EXPECT_EQ(count_of(r.out, "[TRACKER ERROR] tensorflow plugin failed\n"), 1);
  EXPECT_EQ(count_of(r.out, "[TRACKER ERROR] No errors found"), 0);
  EXPECT_EQ(count_of(r.out, "[TRACKER ERROR] ОШИБКА детектора\n"), 1);
  EXPECT_EQ(count_of(r.out,
                     "[TRACKER] ka\xEF\xBF\xBD"
                     "d\n"),
            1);
}

// A frame count too large for a float ends the run as round() of infinity
// does; one past 64 bits is held at the largest count, never read as negative.
TEST(DriverRun, FrameCountsPastTheNumberRange) {
  ScratchRuntime rt;
  const std::string infinite = "Количество кадров: " + std::string(400, '9');
  auto job = rt.job("inf", task_with(("{\"frames\": 2, \"epilogue\": [\"" + infinite + "\"]}").c_str()));
  auto r = rt.run(job);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  auto s = status_of(job);
  EXPECT_EQ(s["status"], "error");
  EXPECT_NE(json::dumps(s).find("cannot convert float infinity to integer"), std::string::npos) << json::dumps(s);

  auto big = rt.job("big", task_with(R"({"frames": 2, "epilogue": ["total frames: 99999999999999999999"]})"));
  ASSERT_EQ(rt.run(big).exit_code, 0);
  auto b = status_of(big);
  EXPECT_EQ(b["status"], "completed") << json::dumps(b);
  EXPECT_EQ(b["total_frames"], std::numeric_limits<std::int64_t>::max()) << json::dumps(b);
  EXPECT_EQ(b["frames"], std::numeric_limits<std::int64_t>::max());
}

// Without the authorisation an outside tool choice is not looked at.
TEST(DriverRun, AnOutsideToolChoiceNeedsTheAuthorisation) {
  ScratchRuntime rt;
  auto job = rt.job("plain", task_with(R"({"frames": 2})", R"({"tracking_backend_id": "zebrazoom"})"));
  EXPECT_EQ(rt.run(job).exit_code, 0);
  EXPECT_EQ(status_of(job)["status"], "completed");
}

TEST(DriverRun, PoseImportLaneImportsWithoutTheTracker) {
  ScratchRuntime rt;
  const auto videos = rt.root() / "videos";
  stdfs::create_directories(videos);
  zorvela::testing::write_text(videos / "vid1.mp4", "");
  zorvela::testing::write_text(videos / "vid1.csv", "frame,nose_x,nose_y,tail_x,tail_y\n1,1,2,3,4\n2,5,6,7,8\n");
  json::Value extra = J(R"({"external_compatibility_execution_authorized": true, "tracking_backend_id": "apt",
                            "body_state_enrichment_benchmark_execution_request_json": "{\"runId\": \"r1\"}"})");
  extra["video_path"] = (videos / "vid1.mp4").string();
  extra["analysis_manifest_path"] = (rt.root() / "jobs" / "pose" / "manifest.json").string();
  auto job = rt.job("pose", task_with(R"({"frames": 2})", extra.dump().c_str()));
  auto r = rt.run(job);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[WRAPPER] External pose import completed: apt"), std::string::npos) << r.out;
  auto s = status_of(job);
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s["message"], "Imported 2 frames from apt pose output");
  EXPECT_EQ(s["external_pose_import"]["import_format"], "wide_suffix_csv");
  EXPECT_TRUE(stdfs::exists(rt.v2_root() / "tracks" / "proj" / "vid1.track"));
  auto manifest = json::loads(fs::read_file((job / "manifest.json").string()));
  EXPECT_EQ(manifest["engine"], "apt");
  EXPECT_EQ(manifest["body_state_bench_ledger"]["entries"][0]["resultStatus"], "imported");

  // A result no parser reads: the lane records the failure itself.
  zorvela::testing::write_text(videos / "vid1.csv", "a,b\n1,2\n");
  extra["analysis_manifest_path"] = (rt.root() / "jobs" / "pose2" / "manifest.json").string();
  job = rt.job("pose2", task_with(R"({"frames": 2})", extra.dump().c_str()));
  r = rt.run(job);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("[WRAPPER] EXTERNAL POSE IMPORT ERROR (apt): Unsupported pose import format for apt: vid1.csv"),
            std::string::npos)
      << r.out;
  s = status_of(job);
  EXPECT_EQ(s.dump().rfind(R"({"status":"error","video_id":"vid1","frames":0,"error":"Unsupported pose import)", 0),
            0u);
  EXPECT_EQ(s["engine"], "apt");
  manifest = json::loads(fs::read_file((job / "manifest.json").string()));
  EXPECT_EQ(manifest["body_state_telemetry"]["status"], "failed");
  EXPECT_EQ(manifest["body_state_telemetry"]["trackArtifactPath"],
            (rt.v2_root() / "tracks" / "proj" / "vid1.track").string());
  EXPECT_EQ(manifest["body_state_bench_ledger"]["entries"][0]["resultStatus"], "failed");
}

// A damaged result file that takes the HDF5 library down: the lane ends in
// the read's error naming the file and publishes no track.
TEST(DriverRun, PoseImportLaneEndsADamagedFileInItsError) {
  ScratchRuntime rt;
  const auto videos = rt.root() / "videos";
  stdfs::create_directories(videos);
  zorvela::testing::write_text(videos / "vid1.mp4", "");
  stdfs::copy_file(stdfs::path(ZORVELA_HOSTILE_FILES_DIR) / "sleap_hdf5_accum_read.h5", videos / "vid1.h5");
  json::Value extra = J(R"({"external_compatibility_execution_authorized": true, "tracking_backend_id": "sleap"})");
  extra["video_path"] = (videos / "vid1.mp4").string();
  extra["analysis_manifest_path"] = (rt.root() / "jobs" / "pose" / "manifest.json").string();
  auto job = rt.job("pose", task_with(R"({"frames": 2})", extra.dump().c_str()));
  auto r = rt.run(job);
  EXPECT_EQ(r.exit_code, 1);
  const std::string why = "Cannot read " + (videos / "vid1.h5").string() + ": the file's reader crashed (signal 11";
  EXPECT_NE(r.out.find("[WRAPPER] EXTERNAL POSE IMPORT ERROR (sleap): " + why), std::string::npos) << r.out;
  auto s = status_of(job);
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error"].get<std::string>().rfind(why, 0), 0u) << s.dump();
  EXPECT_FALSE(stdfs::exists(rt.v2_root() / "tracks" / "proj" / "vid1.track"));
}

TEST(DriverRun, IdentityAndBehaviourImportLanes) {
  ScratchRuntime rt;
  const auto videos = rt.root() / "videos";
  stdfs::create_directories(videos);
  zorvela::testing::write_text(videos / "vid1.mp4", "");
  zorvela::testing::write_text(videos / "vid1.identities.csv", "frame,track,x,y\n1,a,1,2\n2,a,2,3\n2,b,5,5\n");
  zorvela::testing::write_text(videos / "vid1.classification.csv", "label,count\nwalk,3\nrest,1\n");
  auto plan = [](const char* slots) {
    json::Value t = json::Value::object();
    t["external_tool_plan_json"] = std::string("{\"slots\": ") + slots + "}";
    return t;
  };
  auto task = [&](json::Value extra, const std::string& name) {
    extra["external_compatibility_execution_authorized"] = true;
    extra["video_path"] = (videos / "vid1.mp4").string();
    extra["analysis_manifest_path"] = (rt.root() / "jobs" / name / "manifest.json").string();
    return task_with(R"({"frames": 2})", extra.dump().c_str());
  };
  // Identity lane, with the behaviour post-step importing the classification file.
  auto job =
      rt.job("ids", task(plan(R"([{"taskSlot": "identity_tracking", "mode": "selected", "selectedToolId": "dreem"},
      {"taskSlot": "behavior_classification", "mode": "selected", "selectedToolId": "mars"}])"),
                         "ids"));
  auto r = rt.run(job);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[WRAPPER] External identity import completed: dreem"), std::string::npos) << r.out;
  auto s = status_of(job);
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s["message"], "Imported 2 identities from dreem; primary track a");
  EXPECT_EQ(s["post_behavior_import_status"], "completed");
  EXPECT_EQ(s["external_behavior_classification_import"]["dominant_label"], "walk");
  auto doc = json::loads(fs::read_file((rt.v2_root() / "tracks" / "proj" / "vid1.track").string()));
  EXPECT_EQ(doc["format"], "zorvela-track-v1-multi");
  // An identity result no reader accepts: the lane records the failure.
  zorvela::testing::write_text(videos / "vid1.identities.csv", "a,b\n1,2\n");
  job = rt.job(
      "ids2",
      task(plan(R"([{"taskSlot": "identity_tracking", "mode": "selected", "selectedToolId": "dreem"}])"), "ids2"));
  r = rt.run(job);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("[WRAPPER] EXTERNAL IDENTITY IMPORT ERROR (dreem): Unsupported identity import format: "
                       "vid1.identities.csv"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(status_of(job)["engine"], "dreem");
  auto manifest = json::loads(fs::read_file((job / "manifest.json").string()));
  EXPECT_EQ(manifest["body_state_telemetry"]["executionMode"], "external_identity_import");
  EXPECT_EQ(manifest["body_state_telemetry"]["status"], "failed");

  // Behaviour lane: both slots, the discovery file missing, so the strict run fails.
  const char* both = R"([{"taskSlot": "behavior_classification", "mode": "selected", "selectedToolId": "mars"},
      {"taskSlot": "behavior_discovery", "mode": "selected", "selectedToolId": "keypoint_moseq"}])";
  job = rt.job("beh", task(plan(both), "beh"));
  r = rt.run(job);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("[WRAPPER] External behavior import backend selected: mars, keypoint_moseq"), std::string::npos);
  s = status_of(job);
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["engine"], "mars,keypoint_moseq");
  zorvela::testing::write_text(videos / "vid1.discovery.csv", "syllable,frames\n1,10\n2,5\n");
  job = rt.job("beh2", task(plan(both), "beh2"));
  r = rt.run(job);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  s = status_of(job);
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s["frames"], 15);
  EXPECT_EQ(s["message"], "External behavior import completed.");
  EXPECT_EQ(s["external_behavior_import_runtime"]["status"], "completed");
}

TEST(DriverRun, PathsFromTheTaskAreChecked) {
  struct Case {
    const char* extra;
    const char* error;
  } cases[] = {
      {R"({"video_ident": "../evil"})", "invalid video_ident: ../evil"},
      {R"({"project_ident": "a/b"})", "invalid project_ident: a/b"},
      {R"({"analysis_manifest_path": "/etc/zorvela-manifest.json"})",
       "analysis_manifest_path must lie in the job folder or the tracks folder: /etc/zorvela-manifest.json"},
  };
  ScratchRuntime rt;
  int n = 0;
  for (const auto& c : cases) {
    auto job = rt.job("j" + std::to_string(n++), task_with(R"({"frames": 2})", c.extra));
    auto r = rt.run(job);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(status_of(job)["error"], c.error);
  }
  EXPECT_FALSE(stdfs::exists(rt.v2_root() / "tracks"));
  // A manifest in the job folder is fine.
  auto job = rt.job("ok", task_with(R"({"frames": 2})", R"({"analysis_manifest_path": "manifest.json"})"));
  EXPECT_EQ(rt.run(job).exit_code, 0);
}

// Two jobs on one lock folder: the second waits, says so, and runs after the first.
TEST(DriverRun, TwoJobsShareTheAcceleratorOneAfterTheOther) {
  ScratchRuntime rt;
  // Long enough that the second driver is surely up and queued while the
  // first still runs, even when the machine is busy starting interpreters.
  auto first = rt.job("first", task_with(R"({"frames": 200, "delay": 0.04})"));
  auto second = rt.job("second", task_with(R"({"frames": 5})", R"({"video_ident": "vid2"})"));
  auto a = rt.start(first);
  ASSERT_TRUE(wait_for([&] {
    auto s = try_status(first);
    return s && s->value("status", "") == "running";
  }));
  auto b = rt.start(second);
  std::vector<double> waits;
  bool ran_after_first = true, queued = false;
  wait_for(
      [&] {
        auto s = try_status(second);
        if (s && s->value("status", "") == "queued") {
          queued = true;
          double w = (*s)["queue_wait_seconds"].get<double>();
          if (waits.empty() || waits.back() != w) waits.push_back(w);
          EXPECT_EQ((*s)["message"], "Waiting for the scientific tracking accelerator. No frames will be skipped.");
          EXPECT_EQ((*s)["queue_kind"], "authoritative_scientific_tracking");
        }
        if (s && s->value("status", "") == "running") {
          auto f = try_status(first);
          if (!f || f->value("status", "") != "completed") ran_after_first = false;
        }
        return b.try_wait().has_value();
      },
      40);
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  EXPECT_TRUE(queued);
  EXPECT_TRUE(ran_after_first);
  ASSERT_GE(waits.size(), 2u);
  // The first report comes as the wait begins (0.0 on a quiet machine; its
  // own first try at the lock may take a few tenths under load), the next a
  // second later.
  EXPECT_LT(waits.front(), 1.0);
  EXPECT_EQ(status_of(second)["status"], "completed");
}

TEST(DriverRun, StopWhileQueuedEndsIdle) {
  ScratchRuntime rt;
  auto first = rt.job("first", task_with(R"({"frames": 2000, "delay": 0.01})"));
  auto second = rt.job("second", task_with(R"({"frames": 5})", R"({"video_ident": "vid2"})"));
  auto a = rt.start(first);
  ASSERT_TRUE(wait_for([&] {
    auto s = try_status(first);
    return s && s->value("status", "") == "running";
  }));
  auto b = rt.start(second);
  ASSERT_TRUE(wait_for([&] {
    auto s = try_status(second);
    return s && s->value("status", "") == "queued";
  }));
  fs::atomic_write((second / zorvela::job_folder::kControlFile).string(), R"({"action": "stop"})");
  ASSERT_TRUE(wait_for([&] { return b.try_wait().has_value(); }));
  EXPECT_EQ(b.wait(), 0);
  auto s = status_of(second);
  EXPECT_EQ(s["status"], "idle");
  EXPECT_EQ(s["message"], "Tracking queue cancelled before model loading.");
  fs::atomic_write((first / zorvela::job_folder::kControlFile).string(), R"({"action": "stop"})");
  EXPECT_EQ(a.wait(), 0);
}

}  // namespace
}  // namespace zorvela::video_track_driver
