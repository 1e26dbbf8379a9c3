/*
 * Exercises the handling of single tracking jobs with real child processes: starting, inspecting,
 * stopping and listing them, and writing their status files. Most tests start a job through the
 * registry, wait for a status or for the child to leave the registry, and then read the files in
 * the job's folder. The registry holds the children this process started, while the status file is
 * written by both the job and this program, so many cases turn on which side may change it. The
 * last group calls the status writer and the log reader directly.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "../../capture_feeds/tests/job_fixture.h"
#include "base/job_folder.h"
#include "base/process.h"
#include "runtime_supervisor/tracking_jobs.h"

namespace feeds = zorvela::feeds;
namespace supervisor = zorvela::supervisor;
namespace json = zorvela::json;
namespace proc = zorvela::proc;
using zorvela::testing::JobFixture;
using zorvela::testing::put;
using zorvela::testing::read_text;
using zorvela::testing::wait_until;

namespace {

// An empty outcome means success, so refusals and successes can be compared as plain text, with
// "ok" for the empty one.
std::string text(const feeds::Outcome& o) { return o ? *o : std::string("ok"); }

struct Jobs : ::testing::Test {
  JobFixture fx;
  supervisor::JobRegistry jobs{fx.app_data()};
  // Members are destroyed in reverse order, so the reaper goes first, while the registry it refers
  // to still exists.
  zorvela::testing::Reaper<supervisor::JobRegistry> reaper{jobs};
  std::ostringstream debug;

  feeds::Outcome start(const std::string& video, const json::Value& task, const std::string& project = "p1") {
    return supervisor::start_video_tracking(jobs, nullptr, project, "g1", video, json::dumps(task), {&debug});
  }
  // Looks the job up by its registry key, which is "video_tracking:v1" for the video v1.
  bool registered(const std::string& video) {
    return jobs.registered_names().count(supervisor::tracking_process_key(video)) > 0;
  }
  // A missing file, a missing key and a status that is not text all give the empty string, so
  // polling conditions can call this before the job has written anything.
  std::string status_of(const std::string& video) {
    auto s = fx.status(video);
    return s.is_object() && s["status"].is_string() ? s["status"].get<std::string>() : "";
  }
  // Runs the inspection until the job's child has left the registry.
  void wait_ended(const std::string& video) {
    ASSERT_TRUE(wait_until([&] {
      supervisor::inspect_tracking_process(jobs, jobs.tracking_dir());
      return !registered(video);
    }));
  }
};

TEST_F(Jobs, StartWritesTheTaskRunsTheScriptAndRelaysItsOutput) {
  // The stored mode has blanks and capitals around it and must still be read as "cpu". That choice
  // then overrides the "auto" detector device that the task asks for.
  put(fx.app_data() / "tracking-compute.json", R"({"schemaVersion": 1, "mode": " CPU "})");
  // The keys are given out of order at two levels, so the text checks below can show that the task
  // is written sorted throughout.
  json::Value task = JobFixture::task(
      "v1", "p1",
      {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}, {"analysis_manifest_path", nullptr}, {"detector_device", "auto"}});
  std::filesystem::create_directories(fx.job("v1"));
  put(fx.job("v1") / zorvela::job_folder::kControlFile, "{}");  // a stale request survives the start
  // A link left where the task file goes stays; the file it resolves to gets the task.
  put(fx.app_data() / "elsewhere.json", "old");
  std::filesystem::create_symlink(fx.app_data() / "elsewhere.json", fx.job("v1") / zorvela::job_folder::kTaskFile);
  ASSERT_EQ(text(start("v1", task)), "ok");
  EXPECT_TRUE(
      std::filesystem::is_symlink(std::filesystem::symlink_status(fx.job("v1") / zorvela::job_folder::kTaskFile)));
  EXPECT_EQ(read_text(fx.app_data() / "elsewhere.json"), read_text(fx.job("v1") / zorvela::job_folder::kTaskFile));

  const std::string written = read_text(fx.job("v1") / zorvela::job_folder::kTaskFile);
  auto t = json::loads(written);
  EXPECT_EQ(t["tracking_compute_mode"], "cpu");
  EXPECT_EQ(t["detector_device"], "cpu");
  // An explicit null manifest path is kept. The second job in this test leaves the key out and
  // gets the default path instead, so null and absent are not the same request.
  EXPECT_TRUE(t["analysis_manifest_path"].is_null());
  EXPECT_TRUE(t["ffmpeg_path"].is_string());
  EXPECT_TRUE(t["frame_preprocessing_cache_root"].get<std::string>().ends_with("fry_plate_v57_preprocessing"));
  // The file is compact JSON. The search for a blank works as a check only while no value in the
  // task, paths included, contains one.
  EXPECT_EQ(written.find(' '), std::string::npos);
  EXPECT_LT(written.find("\"a\":{\"y\":2,\"z\":1}"), written.find("\"b\":1"));
  EXPECT_NE(debug.str().find("[TRACKING DEBUG] Process started with PID: "), std::string::npos);

  wait_ended("v1");
  EXPECT_EQ(status_of("v1"), "completed");
  EXPECT_EQ(fx.status("v1")["cwd"], std::filesystem::canonical(fx.runtime_root()).string());
  EXPECT_EQ(fx.status("v1")["cuda_visible_devices"], "-1");  // the "cpu" mode
  EXPECT_EQ(fx.status("v1")["owner_pid"], ::getpid());
  // The start time goes with the process id because ids are reused: the pair identifies this
  // process, where the number alone could later mean another.
  EXPECT_EQ(fx.status("v1")["owner_start_time"], *zorvela::proc::start_time(::getpid()));
  EXPECT_FALSE(std::filesystem::exists(fx.job("v1") / zorvela::job_folder::kControlFile));  // the script removed it
  // The child's output reaches the log through a relay, so the line may arrive a little after the
  // child has left the registry.
  EXPECT_TRUE(
      wait_until([&] { return read_text(fx.job("v1") / zorvela::job_folder::kStdoutLog) == "stand-in started\n"; }));

  // Without a stored mode: the GPU only where a CUDA session can be made, and
  // the default analysis manifest.
  std::filesystem::remove(fx.app_data() / "tracking-compute.json");
  ASSERT_EQ(text(start("v2", JobFixture::task("v2", "p1"))), "ok");
  auto t2 = json::loads(read_text(fx.job("v2") / zorvela::job_folder::kTaskFile));
  const bool cuda = feeds::cuda_device_usable();
  EXPECT_EQ(t2["tracking_compute_mode"], cuda ? "gpu" : "cpu");
  EXPECT_EQ(t2["detector_device"], cuda ? "auto" : "cpu");
  EXPECT_EQ(t2["analysis_manifest_path"], (fx.runtime_root() / "tracks" / "p1" / "v2.analysis.json").string());
  wait_ended("v2");
}

// The second task carries an extra key, so an overwritten task file would show. The refusal has to
// come before any write, or the running job would be left with a description that is not its own.
TEST_F(Jobs, SecondStartOfARunningVideoIsRefusedAndLeavesItsFiles) {
  ASSERT_EQ(text(start("v1", JobFixture::task("v1", "p1", {{"stub_mode", "stall"}}))), "ok");
  ASSERT_TRUE(wait_until([&] { return status_of("v1") == "running"; }));
  const std::string task_before = read_text(fx.job("v1") / zorvela::job_folder::kTaskFile);
  EXPECT_EQ(text(start("v1", JobFixture::task("v1", "p1", {{"other", 1}}))), "tracking_task_already_active");
  EXPECT_EQ(read_text(fx.job("v1") / zorvela::job_folder::kTaskFile), task_before);
  EXPECT_EQ(status_of("v1"), "running");
  // The stalled job does not end on its own, so the test stops it.
  EXPECT_EQ(text(supervisor::stop_video_tracking_process(jobs, "p1", "g1", "v1")), "ok");
}

// Each case must fail before the task file is written. The two package cases differ in form: "ab"
// is too short for a SHA-256 value and is invalid, while 64 letters are well formed but name a
// package that is not installed.
TEST_F(Jobs, RefusedStartsTouchNothing) {
  struct Case {
    json::Value task;
    std::string video, expected;
  } cases[] = {
      {json::Value::array(), "v1", "tracking_task_invalid"},
      {JobFixture::task("v1", "p1", {{"experiment_scenario_id", "legacy_custom"}}), "v1", "tracking_scenario_required"},
      {JobFixture::task("v1", "p1",
                        {{"experiment_scenario_id", "adult_tank_top"},
                         {"detector_profile_id", "zorvela-zezivo-duridaze-rozi-v2-adult-side"}}),
       "v1", "tracking_scenario_detector_mismatch"},
      {JobFixture::task("v1", "p1",
                        {{"scenario_package_artifact_sha256", "ab"},
                         {"scenario_package_id", "x"},
                         {"scenario_package_version", "1"}}),
       "v1", "tracking_scenario_package_invalid"},
      {JobFixture::task("v1", "p1",
                        {{"scenario_package_artifact_sha256", std::string(64, 'a')},
                         {"scenario_package_id", "not-installed"},
                         {"scenario_package_version", "1.0.0"}}),
       "v1", "tracking_scenario_package_missing"},
      {JobFixture::task("v1", "p1"), "../escape", "invalid video id: ../escape"},
      {JobFixture::task("v1", "p1"), "a:b", "invalid video id: a:b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(start(c.video, c.task)), c.expected) << c.task.dump();
    EXPECT_FALSE(std::filesystem::exists(fx.job("v1") / zorvela::job_folder::kTaskFile));
  }
  // An id with a parent step would have put its folder here, beside the jobs folder instead of
  // inside it.
  EXPECT_FALSE(std::filesystem::exists(fx.app_data() / "escape"));
  // The project id names the manifest's folder: one that cannot is refused too.
  for (const std::string project : {"../p", "", ".", "a:b"}) {
    EXPECT_EQ(text(start("v1", JobFixture::task("v1", "p1"), project)), "invalid project id: " + project);
    EXPECT_FALSE(std::filesystem::exists(fx.job("v1") / zorvela::job_folder::kTaskFile));
    EXPECT_FALSE(std::filesystem::exists(fx.job("v1") / zorvela::job_folder::kStatusFile));
  }
}

// A stored GPU mode where no CUDA session can be made would end the shoal
// job after its models loaded: the start refuses it and says what to do.
TEST_F(Jobs, AGpuModeWithoutCudaIsRefusedForTheShoalBeforeTheStart) {
  const json::Value shoal = JobFixture::task(
      "v1", "p1",
      {{"experiment_scenario_id", "adult_dedor_side"}, {"detector_profile_id", "zorvela-adult-shoal-side-v1"}});
  const json::Value plate = JobFixture::task("v1", "p1");
  // The table passes the CUDA answer in as a value, so all the combinations are checked on any
  // computer. The tasks are held by reference and must outlive the table, as the two constants
  // above do.
  struct Case {
    const json::Value& task;
    const char* mode;
    bool cuda;
    bool refused;
  } cases[] = {{shoal, "gpu", false, true},
               {shoal, "gpu", true, false},
               {shoal, "cpu", false, false},
               {plate, "gpu", false, false},
               {shoal, "cpu", true, false}};
  for (const auto& c : cases) {
    const auto refused = feeds::check_tracking_compute(c.task, c.mode, c.cuda);
    EXPECT_EQ(refused.has_value(), c.refused) << c.mode << " " << c.cuda << " " << c.task.dump();
    if (c.refused) {
      EXPECT_EQ(*refused, feeds::kShoalNeedsCpuMode);
    }
  }
  EXPECT_NE(std::string(feeds::kShoalNeedsCpuMode).find("choose CPU in Settings"), std::string::npos);

  // The start itself, with this computer's own answer.
  put(fx.app_data() / "tracking-compute.json", R"({"schemaVersion": 1, "mode": "gpu"})");
  // This part depends on the computer: with a usable device the stored mode is honoured and the
  // start would succeed, so nothing is checked then.
  if (!feeds::cuda_device_usable()) {
    EXPECT_EQ(text(start("v1", shoal)), feeds::kShoalNeedsCpuMode);
    EXPECT_FALSE(std::filesystem::exists(fx.job("v1") / zorvela::job_folder::kTaskFile));
    EXPECT_FALSE(std::filesystem::exists(fx.job("v1") / zorvela::job_folder::kStatusFile));
  }
  // Nothing stored: the default of this computer runs the shoal.
  std::filesystem::remove(fx.app_data() / "tracking-compute.json");
  ASSERT_EQ(text(start("v1", shoal)), "ok");
  wait_ended("v1");
  EXPECT_EQ(status_of("v1"), "completed");
}

// A request with bad arguments leaves no files, but this failure belongs to the installation and
// is recorded. The text returned to the caller and the one in the status file must be the same,
// and no process may stay registered.
TEST_F(Jobs, MissingEntryPointIsRecordedInTheStatusFile) {
  std::filesystem::remove(fx.runtime_root() / "local" / "video_track_driver.py");
  auto r = start("v1", JobFixture::task("v1", "p1"));
  ASSERT_TRUE(r.has_value());
  auto s = fx.status("v1");
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error_code"], "tracking_entrypoint_unavailable");
  EXPECT_EQ(s["error"], *r);
  EXPECT_FALSE(registered("v1"));
}

TEST_F(Jobs, ChildEndingWithoutAFinalStatus) {
  ASSERT_EQ(text(start("v1", JobFixture::task("v1", "p1", {{"stub_mode", "exit"}, {"stub_exit_code", 3}}))), "ok");
  wait_ended("v1");
  auto s = fx.status("v1");
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error_code"], "tracking_process_exited_before_terminal_status");
  EXPECT_EQ(s["exit_code"], 3);
  // The error text joins the exit code with the tail of the job's log, while the separate message
  // below stays the same for any code.
  EXPECT_EQ(s["error"], "Tracking process exited with code 3. Diagnostic: leaving without a final status");
  EXPECT_EQ(s["message"], "Tracking process ended before it reported a completed result");
}

// A child whose status was taken by another wait gives no exit code to report.
TEST_F(Jobs, AChildReapedElsewhereIsRecordedAsUninspectable) {
  ASSERT_EQ(text(start("v1", JobFixture::task("v1", "p1", {{"stub_mode", "exit"}, {"stub_exit_code", 3}}))), "ok");
  pid_t pid = -1;
  {
    // The lock covers just the lookup. wait_ended() runs the inspection, which uses the same
    // registry, so the guard has to be gone by then.
    auto guard = jobs.processes_lock.lock();
    pid = jobs.processes.at(supervisor::tracking_process_key("v1")).pid();
  }
  int st = 0;
  // Collecting the exit status here leaves nothing for the registry's own wait, which then fails
  // with "No child processes". The job still has to end in an error instead of staying active.
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  wait_ended("v1");
  auto s = fx.status("v1");
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error_code"], "tracking_process_status_unavailable");
  EXPECT_EQ(s["error"], "Tracking process status could not be inspected: No child processes");
  EXPECT_FALSE(s.contains("exit_code") && !s["exit_code"].is_null()) << s.dump();
}

// The last lines reach the relay only after the child has gone: the
// diagnostic is read once the relay has written them all.
TEST_F(Jobs, TheDiagnosticOfAnEndedChildHoldsItsLastLines) {
  ASSERT_EQ(
      text(start("v1",
                 JobFixture::task(
                     "v1", "p1",
                     {{"stub_mode", "exit"}, {"stub_exit_code", 4}, {"stub_steps", 1}, {"stub_stderr_lines", 3000}}))),
      "ok");
  wait_ended("v1");
  // The tail holds eight lines: the script's closing line and the seven diagnostics before it,
  // 2993 to 2999. Reading the log before the relay had finished would show lower numbers or lack
  // the closing line.
  EXPECT_EQ(fx.status("v1")["error"],
            "Tracking process exited with code 4. Diagnostic: diagnostic 2993 | diagnostic 2994 | diagnostic 2995 | "
            "diagnostic 2996 | diagnostic 2997 | diagnostic 2998 | diagnostic 2999 | leaving without a final status");
}

// The driver killed alone while its tracker runs on: once the tracker has
// ended, the next status read settles the job, never leaving it "running".
TEST_F(Jobs, AJobWhoseDriverWasKilledIsSettledWhenItsTrackerEnds) {
  // The two cases differ in whether the tracker publishes its track before it ends. A published
  // track makes the job completed even though its driver died; without one the job ends in an
  // error.
  struct Case {
    const char* video;
    bool publish;
    const char* status;
  } cases[] = {{"published", true, "completed"}, {"unpublished", false, "error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    ASSERT_EQ(
        text(start(c.video, JobFixture::task(
                                c.video, "p1",
                                {{"stub_tracker", true}, {"stub_publish", c.publish}, {"stub_tracker_seconds", 1.5}}))),
        "ok");
    ASSERT_TRUE(
        wait_until([&] { return fx.status(c.video).is_object() && fx.status(c.video).contains("tracker_pid"); }));
    const pid_t driver = fx.status(c.video)["wrapper_pid"].get<int>();
    const pid_t tracker = fx.status(c.video)["tracker_pid"].get<int>();
    // A positive id signals that one process and not its group, so the tracker survives its
    // driver.
    ASSERT_EQ(::kill(driver, SIGKILL), 0);
    // While the tracker runs the job is alive and stays active.
    ASSERT_TRUE(wait_until([&] {
      supervisor::inspect_tracking_process(jobs, jobs.tracking_dir());
      return !registered(c.video);
    }));
    // The tracker runs for a short time and may have ended already on a slow computer, so these
    // two checks apply only while it is seen alive.
    if (proc::alive(tracker)) {
      EXPECT_TRUE(supervisor::job_process_alive(jobs, c.video));
      EXPECT_EQ(status_of(c.video), "running");
    }
    ASSERT_TRUE(wait_until(
        [&] {
          // Checks that the id still belongs to a process of this job, not just that some process
          // has it, so a reused number cannot keep the wait going.
          return !supervisor::is_job_process(static_cast<std::uint32_t>(tracker),
                                             fx.job(c.video) / zorvela::job_folder::kTaskFile);
        },
        std::chrono::seconds(20)));
    // Reading the status is what settles the job here; no worker and no further inspection takes
    // part.
    auto read = supervisor::read_video_tracking_status(jobs, c.video);
    ASSERT_TRUE(std::holds_alternative<json::Value>(read));
    const json::Value s = std::get<json::Value>(read);
    EXPECT_EQ(s["status"], c.status) << s.dump();
    if (!c.publish) {
      EXPECT_EQ(s["error_code"], "tracking_driver_ended_before_terminal_status");
      EXPECT_EQ(s["error"],
                "Tracking driver ended before the job finished, and its tracker ended without publishing a "
                "complete track");
    } else {
      EXPECT_EQ(s["track_published"], true);
    }
    EXPECT_FALSE(supervisor::job_process_alive(jobs, c.video));
  }
}

// Children registered by hand, with status files of the kinds the inspection tells apart.
TEST_F(Jobs, InspectionOwnsOnlyItsOwnStatusFiles) {
  // The exit code and wrapper_pid decide together. A completed status stays, exit code 0 leaves an
  // unclaimed file alone, and a file claimed by another process is left even after exit code 1. A
  // file that names this child, or a failure with no owner named, turns into an error.
  struct Case {
    const char* video;
    int exit_code;
    const char* status;  // %PID% is the child's id
    const char* expected_status;
  } cases[] = {
      {"done", 0, R"({"status": "completed", "wrapper_pid": %PID%})", "completed"},
      {"unowned0", 0, R"({"status": "starting"})", "starting"},
      {"other1", 1, R"({"status": "running", "wrapper_pid": 1})", "running"},
      {"owned3", 3, R"({"status": "running", "wrapper_pid": %PID%})", "error"},
      {"unowned2", 2, R"({"status": "running"})", "error"},
  };
  for (const auto& c : cases) {
    proc::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "exit " + std::to_string(c.exit_code)};
    auto child = proc::spawn(o);
    std::string s = c.status;
    // The child's id is known only after the spawn, so the status file is written afterwards. An
    // early exit does no harm, because nothing looks at the child until the inspection below.
    if (auto at = s.find("%PID%"); at != std::string::npos) s.replace(at, 5, std::to_string(child.pid()));
    put(fx.job(c.video) / zorvela::job_folder::kStatusFile, s);
    jobs.processes.emplace(supervisor::tracking_process_key(c.video), std::move(child));
  }
  // The error log holds nothing but a line end, so the diagnostic has to come from the output log,
  // without its carriage return. The unowned2 job has neither log and gets the sentence without a
  // diagnostic.
  put(fx.job("owned3") / zorvela::job_folder::kStderrLog, "\n");
  put(fx.job("owned3") / zorvela::job_folder::kStdoutLog, "out line\r\n");
  ASSERT_TRUE(wait_until([&] {
    supervisor::inspect_tracking_process(jobs, jobs.tracking_dir());
    return jobs.registered_names().empty();
  }));
  for (const auto& c : cases) EXPECT_EQ(status_of(c.video), c.expected_status) << c.video;
  EXPECT_EQ(fx.status("owned3")["error"], "Tracking process exited with code 3. Diagnostic: out line");
  EXPECT_EQ(fx.status("unowned2")["error"], "Tracking process exited with code 2 before publishing a terminal status");
}

TEST_F(Jobs, StopEndsTheWholeTreeAndLeavesIdle) {
  ASSERT_EQ(text(start("v1", JobFixture::task("v1", "p1", {{"stub_mode", "stall"}, {"stub_child", true}}))), "ok");
  // Waits for the grandchild's id as well as the status, so that the stop has a whole tree to end.
  ASSERT_TRUE(wait_until([&] { return status_of("v1") == "running" && fx.status("v1").contains("child_pid"); }));
  const pid_t wrapper = fx.status("v1")["wrapper_pid"].get<int>();
  const pid_t grandchild = fx.status("v1")["child_pid"].get<int>();
  ASSERT_TRUE(proc::alive(grandchild));

  EXPECT_EQ(text(supervisor::stop_video_tracking_process(jobs, "p1", "g1", "v1")), "ok");
  auto s = fx.status("v1");
  EXPECT_EQ(s["status"], "idle");
  EXPECT_EQ(s["message"], "Tracking stopped");
  // A stop that was asked for is no failure, so the three error keys must be null once the job is
  // idle.
  EXPECT_TRUE(s["error"].is_null() && s["error_code"].is_null() && s["exit_code"].is_null());
  EXPECT_EQ(read_text(fx.job("v1") / zorvela::job_folder::kControlFile), R"({"action": "stop"})");
  EXPECT_FALSE(registered("v1"));
  // The registered process must be gone when the stop returns. Its child is given a moment more,
  // as it is not a direct child of this process.
  EXPECT_FALSE(proc::alive(wrapper));
  EXPECT_TRUE(wait_until([&] { return !proc::alive(grandchild); }));
}

// With no registered child, the stop has to rely on the process id in the status file. Such an id
// may be out of date, so it counts only if that process has the job's task path among its
// arguments.
TEST_F(Jobs, StopWithoutARegisteredChildEndsOnlyTheJobsOwnRecordedProcess) {
  const std::string task_path = std::filesystem::absolute(fx.job("v1") / zorvela::job_folder::kTaskFile).string();
  put(task_path, "{}");
  proc::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c", "import time; time.sleep(60)", task_path, "server"};
  auto job = proc::spawn(o);
  proc::SpawnOptions s;
  s.argv = {"/usr/bin/python3", "-c", "import time; time.sleep(60)"};
  auto stranger = proc::spawn(s);
  // Just after the spawn the new program may not be in place yet, so the test waits until the task
  // path can be seen on the process.
  ASSERT_TRUE(wait_until([&] { return supervisor::is_job_process(job.pid(), task_path); }));

  // A recorded id that names some other process is left alone; pid is not
  // consulted when wrapper_pid is there but unusable.
  for (const std::string& file :
       {R"({"status": "running", "wrapper_pid": )" + std::to_string(stranger.pid()) + "}",
        R"({"status": "running", "wrapper_pid": "x", "pid": )" + std::to_string(job.pid()) + "}"}) {
    put(fx.job("v1") / zorvela::job_folder::kStatusFile, file);
    EXPECT_EQ(text(supervisor::stop_video_tracking_process(jobs, "p1", "g1", "v1")), "ok");
    // An empty result means that the process has not ended, so both have to survive each of the
    // two files. The status still becomes idle.
    EXPECT_FALSE(stranger.try_wait().has_value());
    EXPECT_FALSE(job.try_wait().has_value());
    EXPECT_EQ(status_of("v1"), "idle");
  }
  // Without a wrapper_pid key the pid key is used, and this time it names the job's own process,
  // which has to end.
  put(fx.job("v1") / zorvela::job_folder::kStatusFile,
      R"({"status": "running", "pid": )" + std::to_string(job.pid()) + "}");
  EXPECT_EQ(text(supervisor::stop_video_tracking_process(jobs, "p1", "g1", "v1")), "ok");
  EXPECT_TRUE(wait_until([&] { return job.try_wait().has_value(); }));
  EXPECT_FALSE(stranger.try_wait().has_value());
  // The stranger was spared on purpose, so the test ends it and collects its exit status, leaving
  // no process behind.
  stranger.signal_group(SIGKILL);
  stranger.wait();
}

// A stop is accepted for a video that has never run: it creates the folder and the control file
// but invents no status file.
TEST_F(Jobs, StopOfAVideoWithoutAFolderOrWithAReadOnlyFolder) {
  EXPECT_EQ(text(supervisor::stop_video_tracking_process(jobs, "p1", "g1", "fresh")), "ok");
  EXPECT_EQ(read_text(fx.job("fresh") / zorvela::job_folder::kControlFile), R"({"action": "stop"})");
  EXPECT_FALSE(std::filesystem::exists(fx.job("fresh") / zorvela::job_folder::kStatusFile));
  // The filter asks for p9 and still gets this row. Without a task file the job's project is
  // unknown, and such jobs are listed for every project.
  auto rows = std::get<std::vector<json::Value>>(supervisor::list_video_tracking_jobs(jobs, std::string("p9")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["video_id"], "fresh");
  EXPECT_EQ(rows[0]["status"], "idle");

  // A folder in the control file's place fails the write for every user, root included.
  std::filesystem::remove(fx.job("fresh") / zorvela::job_folder::kControlFile);
  // The inner folder keeps the blocking one from being empty, so it cannot simply be replaced or
  // removed as an empty folder could.
  std::filesystem::create_directories(fx.job("fresh") / zorvela::job_folder::kControlFile / "held");
  auto r = supervisor::stop_video_tracking_process(jobs, "p1", "g1", "fresh");
  EXPECT_TRUE(r && r->starts_with("Failed to write control: ")) << text(r);
  std::filesystem::remove_all(fx.job("fresh") / zorvela::job_folder::kControlFile);

  if (::geteuid() != 0) {  // permissions do not bind root
    std::filesystem::permissions(fx.job("fresh"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    r = supervisor::stop_video_tracking_process(jobs, "p1", "g1", "fresh");
    EXPECT_TRUE(r && r->starts_with("Failed to write control: ")) << text(r);
    // Write permission has to come back, or the job's folder could not be emptied during cleanup.
    std::filesystem::permissions(fx.job("fresh"), std::filesystem::perms::owner_all);
  }
}

// The job in project p2 and the loose file must not appear, while the folder without files does.
// The running job leads the list although its file name, z.avi, would sort last.
TEST_F(Jobs, ListBuildsRowsAndSortsRunningFirst) {
  EXPECT_TRUE(std::get<std::vector<json::Value>>(supervisor::list_video_tracking_jobs(jobs, std::nullopt)).empty());
  put(fx.job("a") / zorvela::job_folder::kStatusFile,
      R"({"status": "completed", "frames": 5, "message": {"z": 1, "a": [{"y": 2, "b": 3}]}})");
  put(fx.job("a") / zorvela::job_folder::kTaskFile, R"({"project_ident": "p1", "video_path": "/v/b.avi"})");
  put(fx.job("b") / zorvela::job_folder::kStatusFile, R"({"status": "completed"})");
  put(fx.job("b") / zorvela::job_folder::kTaskFile, R"({"project_ident": "p1", "video_path": "/v/B.avi"})");
  put(fx.job("c") / zorvela::job_folder::kStatusFile, R"({"status": "running"})");
  put(fx.job("c") / zorvela::job_folder::kTaskFile,
      R"({"project_ident": "p1", "video_path": "/v/z.avi", "video_ident": "cc"})");
  put(fx.job("d") / zorvela::job_folder::kTaskFile, R"({"project_ident": "p2"})");
  std::filesystem::create_directories(fx.job("empty"));
  put(fx.app_data() / zorvela::job_folder::kTrackingJobsFolder / "loose.txt", "x");

  auto rows = std::get<std::vector<json::Value>>(supervisor::list_video_tracking_jobs(jobs, std::string("p1")));
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r["video_id"].get<std::string>());
  // The name "cc" comes from the task's video_ident; the others fall back on their folder names.
  // Jobs a and b have the same status, so the file name decides: "B.avi" sorts before "b.avi"
  // because capitals come first in byte order.
  EXPECT_EQ(order, (std::vector<std::string>{"cc", "empty", "b", "a"}));
  EXPECT_EQ(rows[1]["project_id"], "");
  EXPECT_TRUE(rows[1]["filename"].is_null());
  EXPECT_EQ(rows[3]["frames"], 5);
  EXPECT_EQ(rows[3]["filename"], "b.avi");
  EXPECT_FALSE(rows[0]["process_registered"].get<bool>());
  // The row counts as active because of its running status, although no process of this registry
  // belongs to it.
  EXPECT_TRUE(rows[0]["active"].get<bool>());
  // The program's objects are ordered by key at every level, a copied value's included.
  std::vector<std::string> keys;
  for (auto it = rows[3].begin(); it != rows[3].end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 18u);
  EXPECT_EQ(json::dumps(rows[3]["message"], json::compact()), R"({"a":[{"b":3,"y":2}],"z":1})");

  // The file name is the path's last component, whatever separators follow it.
  struct Case {
    const char* video_path;
    json::Value filename;
  } names[] = {{"/v/clip.avi/", "clip.avi"},
               {"/v/clip.avi/.", "clip.avi"},
               {"v//c.mp4", "c.mp4"},
               {"/", nullptr},
               {"..", nullptr},
               {"", nullptr}};
  for (const auto& c : names) {
    // The same job folder is used for every path, with its task file replaced each time. A path
    // without a last component, such as "/" or "..", must give null and not an empty name.
    json::Value task = json::Value::object();
    task["video_path"] = c.video_path;
    put(fx.job("n") / zorvela::job_folder::kTaskFile, json::dumps(task));
    bool seen = false;
    const auto listed = std::get<std::vector<json::Value>>(supervisor::list_video_tracking_jobs(jobs, std::nullopt));
    for (const auto& r : listed)
      if (r["video_id"] == "n") {
        seen = true;
        EXPECT_EQ(r["filename"], c.filename) << c.video_path;
      }
    // Without this flag a row missing from the list would pass unnoticed, as the loop would then
    // compare nothing.
    EXPECT_TRUE(seen);
  }
}

// Status writes merge into the existing file: frames stays at 120 although the call does not
// mention it, while the old error is cleared because the job is no longer in that state.
TEST(StatusWrites, MergeKeysAndNeverOverwriteAFinalStatus) {
  zorvela::testing::TempDir dir;
  const auto file = dir / zorvela::job_folder::kStatusFile;
  put(file, R"({"frames": 120, "status": "running", "error": "old"})");
  supervisor::write_tracking_status(file, "stopping", "Stopping tracking process");
  auto v = json::loads(read_text(file));
  EXPECT_EQ(v["frames"], 120);
  EXPECT_TRUE(v["error"].is_null());
  EXPECT_TRUE(v["updated_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(read_text(file).back(), '}');
  // The status file is indented by two blanks per level, unlike the compact task file.
  EXPECT_NE(read_text(file).find("\n  \"error\": null"), std::string::npos);

  // The smallest 32-bit value has to pass through unchanged, so no exit code is treated as "none".
  supervisor::write_tracking_error_status(file, "c", "e", INT32_MIN);
  EXPECT_EQ(json::loads(read_text(file))["exit_code"], INT32_MIN);
  put(file, R"({"status": "completed"})");
  supervisor::write_tracking_error_status(file, "c", "e", 1);
  // The whole text is compared, so even a rewrite with the same content but another layout would
  // count as touching a finished job.
  EXPECT_EQ(read_text(file), R"({"status": "completed"})");
  // Only "error" keeps the error keys; "failed" is a status like any other here.
  for (const auto& [status, kept] : {std::pair{"failed", false}, std::pair{"error", true}}) {
    put(file, R"({"status": "running", "error": "old", "error_code": "c", "exit_code": 3})");
    supervisor::write_tracking_status(file, status, "m");
    auto w = json::loads(read_text(file));
    EXPECT_EQ(w["status"], status);
    EXPECT_EQ(w["error"].is_null(), !kept) << status;
    EXPECT_EQ(w["error_code"].is_null(), !kept) << status;
    EXPECT_EQ(w["exit_code"].is_null(), !kept) << status;
  }
}

// The desktop's writes and the job driver's (its own module, in another
// process) at the same moment: every driver key arrives, and each desktop
// write is still there when the desktop reads the file back.
TEST(StatusWrites, DesktopAndDriverWritingAtOnceLoseNeither) {
  zorvela::testing::TempDir dir;
  const auto file = dir / "job" / zorvela::job_folder::kStatusFile;
  put(file, R"({"status": "running"})");
  constexpr int kDriverRounds = 300;
  std::atomic<bool> driver_done{false};
  proc::RunResult driver;
  std::thread driver_thread([&] {
    driver = zorvela::testing::run_python(
        "import sys, video_track_driver as d\n"
        "for i in range(int(sys.argv[2])):\n"
        "    d.write_status(sys.argv[1], {'driver_%d' % i: i}, merge=True)\n",
        {file.string(), std::to_string(kDriverRounds)});
    // Set after the result has been stored. The result itself is read only after the join further
    // down.
    driver_done = true;
  });
  int desktop_rounds = 0, desktop_lost = 0;
  // Goes on until the driver has finished and for at least 200 rounds, so the desktop keeps
  // writing for as long as the driver does, however fast either side is.
  while (!driver_done || desktop_rounds < 200) {
    const std::string message = "desktop " + std::to_string(desktop_rounds);
    // The rounds alternate between a plain status write and one followed by recording the owner,
    // so both ways of changing the file compete with the driver.
    if (desktop_rounds % 2) {
      supervisor::write_tracking_status(file, "stopping", message);
    } else {
      supervisor::write_tracking_status(file, "running", message);
      supervisor::record_job_owner(file);
    }
    ++desktop_rounds;
    // The driver merges in its own keys only, so the message just written must still be there
    // whatever the driver did in between.
    if (json::loads(read_text(file))["message"] != message) ++desktop_lost;
  }
  driver_thread.join();
  ASSERT_EQ(driver.exit_code, 0) << driver.err;
  EXPECT_EQ(desktop_lost, 0);
  const auto back = json::loads(read_text(file));
  int driver_keys = 0;
  // All 300 keys must be present at the end; the total reveals a loss in any round.
  for (int i = 0; i < kDriverRounds; ++i) driver_keys += back.contains("driver_" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(driver_keys, kDriverRounds);
  EXPECT_TRUE(back.contains("owner_pid"));
  // The status file has to be the folder's one entry, so neither writer may leave a temporary file
  // or a lock file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "job"), std::filesystem::directory_iterator()), 1);
}

TEST(StatusWrites, LogTailKeepsTheLastEightLines) {
  zorvela::testing::TempDir dir;
  std::string log;
  // Each line is followed by an empty one. Empty lines do not use up the limit of eight, so the
  // tail of 20 lines runs from 13 to 20.
  for (int i = 1; i <= 20; ++i) log += "line " + std::to_string(i) + "\n\n";
  put(dir / "a.log", log);
  EXPECT_EQ(supervisor::read_log_tail(dir / "a.log"),
            "line 13 | line 14 | line 15 | line 16 | line 17 | line 18 | line 19 | line 20");
  // A single line of 3000 characters stays within the line limit, so this shows the separate limit
  // on length, which cuts it to 1600.
  put(dir / "b.log", std::string(3000, 'x') + "\n");
  EXPECT_EQ(supervisor::read_log_tail(dir / "b.log")->size(), 1600u);
  // A log with nothing but white space gives no tail at all, the same answer as a missing file, so
  // callers need to handle just one empty case.
  put(dir / "c.log", "  \n\n");
  EXPECT_FALSE(supervisor::read_log_tail(dir / "c.log"));
  EXPECT_FALSE(supervisor::read_log_tail(dir / "missing.log"));
  // Lines are trimmed of Unicode white space; a file that is not UTF-8 text
  // as a whole has no tail, even where its last lines are.
  put(dir / "d.log", "\u3000first\u00a0\r\n\u2003\n last \n");
  EXPECT_EQ(supervisor::read_log_tail(dir / "d.log"), "first | last");
  // The byte E9 opens a longer UTF-8 sequence, and the line end after it cannot continue one. The
  // valid lines that follow would fill the tail by themselves, so the empty result shows that the
  // whole file is checked.
  put(dir / "e.log", "caf\xE9\n" + log);
  EXPECT_FALSE(supervisor::read_log_tail(dir / "e.log"));
}

}  // namespace
