// The real program killed in the middle of a tracking batch and started
// again: the batch resumes and finishes, one job after the other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"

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

class Xvfb {
 public:
  Xvfb() {
    for (int n = 150 + (::getpid() % 300); n < 1000 && !server_; n += 11) {
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      proc::SpawnOptions o;
      o.argv = {"Xvfb", ":" + std::to_string(n), "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
      o.stdout_mode = o.stderr_mode = proc::Stream::Null;
      proc::Child x = proc::spawn(o);
      const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      if (wait_until([&] { return std::filesystem::exists(sock) || x.try_wait().has_value(); }, 10s) && !x.exited()) {
        server_ = std::move(x);
        name_ = ":" + std::to_string(n);
      } else {
        x.signal_group(SIGKILL);
        x.wait();
      }
    }
    if (!server_) throw std::runtime_error("no X server could be started");
  }
  ~Xvfb() {
    server_->signal_group(SIGKILL);
    server_->wait();
  }
  const std::string& name() const { return name_; }

 private:
  std::optional<proc::Child> server_;
  std::string name_;
};

TEST(ShellRecovery, KilledInTheMiddleOfABatchTheNextRunFinishesIt) {
  Xvfb display;
  zt::TempDir home;
  const auto runtime = home / "runtime-root";
  std::filesystem::create_directories(runtime / "local");
  // __FILE__ may be relative to the build folder; the source root is not.
  std::filesystem::copy_file(std::filesystem::path(ZORVELA_TEST_SOURCE_DIR) /
                                 "lab_console/src/capture_feeds/tests/stand_in/video_track_driver.py",
                             runtime / "local" / "video_track_driver.py");
  const auto app_data = home / "data" / "org.zorvela.dariza.desktop";
  const auto state_file = app_data / "runtime-supervisor" / "state.json";

  // A queue that the front end handed over before: two slow jobs.
  json::Value targets = json::Value::array();
  for (const char* v : {"v1", "v2"}) {
    json::Value task = {{"experiment_scenario_id", "fry_plate_top"}, {"detector_profile_id", "zorvela-fry-plate-pose-v57"},
                        {"video_ident", v}, {"project_ident", "p1"}, {"runtime_batch_id", "tracking-batch-k"},
                        {"stub_steps", 20}, {"stub_delay", 0.1}};
    targets.push_back({{"groupId", "g"}, {"groupName", "G"}, {"sourceVideoId", v}, {"trackingVideoId", v},
                       {"filename", std::string(v) + ".avi"}, {"arenaName", "A"}, {"taskData", task}});
  }
  json::Value plan = {{"projectId", "p1"}, {"scope", "project"}, {"groupCount", 1}, {"videoCount", 2}, {"jobCount", 2},
                      {"skippedTrackedCount", 0}, {"groupSummaries", json::Value::array()}, {"targets", targets},
                      {"fingerprint", "fp"}};
  json::Value batch = {{"batchId", "tracking-batch-k"}, {"projectId", "p1"}, {"status", "queued"}, {"groupCount", 1},
                       {"totalVideos", 2}, {"totalJobs", 2}, {"completedJobs", 0}, {"failedJobs", 0},
                       {"cancelledJobs", 0}, {"skippedTrackedCount", 0}, {"fingerprint", "fp"},
                       {"startedAt", "2025-01-01T09:00:00+00:00"}, {"updatedAt", "2025-01-01T09:00:00+00:00"},
                       {"plan", plan}};
  json::Value state = {{"schema", "zorvela-runtime-supervisor-state-v1"}, {"revision", 1},
                       {"updatedAt", "2025-01-01T09:00:00+00:00"}, {"batches", {{"p1", batch}}},
                       {"events", json::Value::array()}};
  std::filesystem::create_directories(state_file.parent_path());
  zt::write_text(state_file, json::dumps(state));

  auto start = [&](const std::string& log) {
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
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             {"ZORVELA_RUNTIME_ROOT", runtime.string()},
             {"ZORVELA_PYTHON", "/usr/bin/python3"}};
    o.stdin_mode = proc::Stream::Null;
    o.stdout_mode = o.stderr_mode = proc::Stream::File;
    o.stdout_path = o.stderr_path = (home / log).string();
    return proc::spawn(o);
  };
  auto job_status = [&](const char* v) { return read_json(app_data / "tracking" / v / "status.json"); };

  proc::Child first = start("first.log");
  ASSERT_TRUE(wait_until([&] {
    auto s = job_status("v1");
    return s.is_object() && s["status"] == "running" && s.value("progress_percent", 0.0) > 0.0;
  }, 60s)) << zt::read_text(home / "first.log");
  const pid_t old_job = job_status("v1")["wrapper_pid"].get<int>();
  first.signal_group(SIGKILL);
  first.wait();
  ASSERT_TRUE(proc::alive(old_job));  // the job outlives the program

  proc::Child second = start("second.log");
  const bool done = wait_until([&] {
    auto s = read_json(state_file);
    return s.is_object() && s["batches"]["p1"]["status"] == "completed";
  }, 90s);
  second.signal_group(SIGKILL);
  second.wait();
  ASSERT_TRUE(done) << zt::read_text(home / "second.log");

  EXPECT_FALSE(proc::alive(old_job));
  const json::Value final_state = read_json(state_file);
  EXPECT_EQ(final_state["batches"]["p1"]["completedJobs"], 2);
  EXPECT_EQ(final_state["batches"]["p1"]["failedJobs"], 0);
  std::vector<std::string> recovered;
  for (const auto& e : final_state["events"])
    if (e["eventType"] == "runtime.recovered") recovered.push_back(e["occurredAt"].get<std::string>());
  EXPECT_EQ(recovered.size(), 2u);  // once per start
  EXPECT_GT(job_status("v2")["started_ns"].get<std::int64_t>(), job_status("v1")["finished_ns"].get<std::int64_t>());
}

}  // namespace
