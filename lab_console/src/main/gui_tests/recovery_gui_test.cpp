// The real program killed in the middle of a tracking batch and started
// again: the batch resumes and finishes, one job after the other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/job_folder.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"
#include "testing/virtual_display.h"

namespace proc = zorvela::proc;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
using namespace std::chrono_literals;

namespace {

using zt::wait_until;

json::Value read_json(const std::filesystem::path& path) {
  try {
    return json::loads(zt::read_text(path));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A bare X server: the recovery tests need no window manager.
struct Xvfb : zt::VirtualDisplay {
  Xvfb() : zt::VirtualDisplay(Options{"1024x768x24", false}) {}
};

// A home with the stand-in tracking script and a queue that the front end
// handed over before: two slow jobs.
struct BatchHome {
  Xvfb display;
  zt::TempDir home;
  std::filesystem::path runtime = home / "runtime-root";
  std::filesystem::path app_data = home / "data" / "org.zorvela.dariza.desktop";
  std::filesystem::path state_file = app_data / "runtime-supervisor" / "state.json";

  BatchHome() {
    std::filesystem::create_directories(runtime / "local");
    // __FILE__ may be relative to the build folder; the source root is not.
    std::filesystem::copy_file(std::filesystem::path(ZORVELA_TEST_SOURCE_DIR) /
                                   "lab_console/src/capture_feeds/tests/stand_in/video_track_driver.py",
                               runtime / "local" / "video_track_driver.py");
    zorvela::testing::link_job_folder_names(runtime / "local");
    json::Value targets = json::Value::array();
    for (const char* v : {"v1", "v2"}) {
      json::Value task = {{"experiment_scenario_id", "fry_plate_top"},
                          {"detector_profile_id", "zorvela-fry-plate-pose-v57"},
                          {"video_ident", v},
                          {"project_ident", "p1"},
                          {"runtime_batch_id", "tracking-batch-k"},
                          {"stub_steps", 20},
                          {"stub_delay", 0.1}};
      targets.push_back({{"groupId", "g"},
                         {"groupName", "G"},
                         {"sourceVideoId", v},
                         {"trackingVideoId", v},
                         {"filename", std::string(v) + ".avi"},
                         {"arenaName", "A"},
                         {"taskData", task}});
    }
    json::Value plan = {{"projectId", "p1"},
                        {"scope", "project"},
                        {"groupCount", 1},
                        {"videoCount", 2},
                        {"jobCount", 2},
                        {"skippedTrackedCount", 0},
                        {"groupSummaries", json::Value::array()},
                        {"targets", targets},
                        {"fingerprint", "fp"}};
    json::Value batch = {{"batchId", "tracking-batch-k"},
                         {"projectId", "p1"},
                         {"status", "queued"},
                         {"groupCount", 1},
                         {"totalVideos", 2},
                         {"totalJobs", 2},
                         {"completedJobs", 0},
                         {"failedJobs", 0},
                         {"cancelledJobs", 0},
                         {"skippedTrackedCount", 0},
                         {"fingerprint", "fp"},
                         {"startedAt", "2025-01-01T09:00:00+00:00"},
                         {"updatedAt", "2025-01-01T09:00:00+00:00"},
                         {"plan", plan}};
    json::Value state = {{"schema", "zorvela-runtime-supervisor-state-v1"},
                         {"revision", 1},
                         {"updatedAt", "2025-01-01T09:00:00+00:00"},
                         {"batches", {{"p1", batch}}},
                         {"events", json::Value::array()}};
    std::filesystem::create_directories(state_file.parent_path());
    zt::write_text(state_file, json::dumps(state));
  }

  // The program with its output in a log file; with `control`, driven
  // through its test-only channel on standard input.
  proc::Child start(const std::string& log, bool control = false, std::map<std::string, std::string> extra = {}) {
    const auto rt = home / "xdg-runtime";
    std::filesystem::create_directories(rt);
    ::chmod(rt.c_str(), 0700);
    proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_LAB_CONSOLE};
    o.env = {{"DISPLAY", display.name()},
             {"XDG_RUNTIME_DIR", rt.string()},
             {"XDG_DATA_HOME", (home / "data").string()},
             {"XDG_CACHE_HOME", (home / "cache").string()},
             {"XDG_CONFIG_HOME", (home / "config").string()},
             {"HOME", home.str()},
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             {"ZORVELA_RUNTIME_ROOT", runtime.string()},
             {"ZORVELA_PYTHON", "/usr/bin/python3"}};
    if (control) o.env["ZORVELA_TEST_CONTROL"] = "1";
    for (auto& [k, v] : extra) o.env[k] = v;
    o.stdin_mode = control ? proc::Stream::Pipe : proc::Stream::Null;
    o.stdout_mode = o.stderr_mode = proc::Stream::File;
    o.stdout_path = o.stderr_path = (home / log).string();
    return proc::spawn(o);
  }
  std::string log(const std::string& name) { return zt::read_text(home / name); }
  json::Value job_status(const char* v) {
    return read_json(app_data / zorvela::job_folder::kTrackingJobsFolder / v / zorvela::job_folder::kStatusFile);
  }
  json::Value state() { return read_json(state_file); }
  bool first_job_under_way() {
    auto s = job_status("v1");
    return s.is_object() && s["status"] == "running" && s.value("progress_percent", 0.0) > 0.0;
  }
  // A second run that finishes the batch; false when it does not within the time.
  bool finish_in_a_new_run(const std::string& log_name) {
    proc::Child run = start(log_name);
    const bool done = wait_until(
        [&] {
          auto s = state();
          return s.is_object() && s["batches"]["p1"]["status"] == "completed";
        },
        90s);
    run.signal_group(SIGKILL);
    run.wait();
    return done;
  }
  std::vector<std::string> events_of(const std::string& type) {
    std::vector<std::string> out;
    const json::Value s = state();
    if (!s.is_object() || !s.contains("events")) return {"(no state)"};
    for (const auto& e : s["events"])
      if (e["eventType"] == type)
        out.push_back(e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>()
                                                                        : std::string());
    return out;
  }
};

TEST(ShellRecovery, KilledInTheMiddleOfABatchTheNextRunFinishesIt) {
  BatchHome h;
  proc::Child first = h.start("first.log");
  ASSERT_TRUE(wait_until([&] { return h.first_job_under_way(); }, 60s)) << h.log("first.log");
  const pid_t old_job = h.job_status("v1")["wrapper_pid"].get<int>();
  first.signal_group(SIGKILL);
  first.wait();
  ASSERT_TRUE(proc::alive(old_job));  // the job outlives the program

  ASSERT_TRUE(h.finish_in_a_new_run("second.log")) << h.log("second.log");
  EXPECT_FALSE(proc::alive(old_job));
  const json::Value final_state = h.state();
  EXPECT_EQ(final_state["batches"]["p1"]["completedJobs"], 2);
  EXPECT_EQ(final_state["batches"]["p1"]["failedJobs"], 0);
  EXPECT_EQ(h.events_of("runtime.recovered").size(), 2u);  // once per start
  EXPECT_GT(h.job_status("v2")["started_ns"].get<std::int64_t>(),
            h.job_status("v1")["finished_ns"].get<std::int64_t>());
}

// The window closed in the middle of the first job ends that job; the
// program's own close is no failure of the job, so the next run tracks it
// again and then the second one.
TEST(ShellRecovery, ClosedInTheMiddleOfABatchTheNextRunFinishesEveryJob) {
  BatchHome h;
  // The pause after the window has gone stands in for an asynchronous
  // command that is still running at close.
  proc::Child first = h.start("first.log", true, {{"ZORVELA_TEST_CLOSE_DELAY_MS", "3000"}});
  ASSERT_TRUE(wait_until([&] { return h.first_job_under_way(); }, 60s)) << h.log("first.log");
  const std::string quit = "quit\n";
  ASSERT_EQ(::write(first.stdin_fd(), quit.data(), quit.size()), static_cast<ssize_t>(quit.size()));
  const bool closed = wait_until([&] { return first.try_wait().has_value(); }, 30s);
  if (!closed) first.signal_group(SIGKILL);
  ASSERT_EQ(first.wait(), 0) << h.log("first.log");

  const json::Value after_close = h.state();
  EXPECT_EQ(after_close["batches"]["p1"]["failedJobs"], 0) << h.log("first.log");
  EXPECT_EQ(after_close["batches"]["p1"]["currentJobIndex"], 0);
  EXPECT_TRUE(h.events_of("tracking.job.failed").empty());

  ASSERT_TRUE(h.finish_in_a_new_run("second.log")) << h.log("second.log");
  const json::Value final_state = h.state();
  EXPECT_EQ(final_state["batches"]["p1"]["completedJobs"], 2);
  EXPECT_EQ(final_state["batches"]["p1"]["failedJobs"], 0);
  EXPECT_TRUE(h.events_of("tracking.job.failed").empty());
  EXPECT_EQ(h.job_status("v1")["status"], "completed");
  EXPECT_EQ(h.job_status("v2")["status"], "completed");
}

}  // namespace
