/*
 * Runs the tracking job commands against a real supervisor, with sleeping child processes in place
 * of tracking jobs. The fixture gives the app a temporary data folder; the tests then write status
 * files, register processes or put batches straight into the supervisor's state, call a command
 * and look at what it left behind. Files, the process table and the batch state are shared with
 * the commands, so the tests take the supervisor's locks when they touch the last two.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/state.h"
#include "base/job_folder.h"
#include "base/process.h"
#include "command_harness.h"
#include "runtime_supervisor/supervisor.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace proc = zorvela::proc;
namespace stdfs = std::filesystem;
using zc::testing::failure;
using zc::testing::ok;

namespace {

using zorvela::commands::testing::FakeApp;

// Fresh for every test: its own data folder, app and supervisor, so jobs and batches do not carry
// over.
struct JobCommands : ::testing::Test {
  zt::TempDir dir;
  std::unique_ptr<FakeApp> app;
  stdfs::path tracking;

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // Built only after XDG_DATA_HOME points into the temporary folder, so the supervisor's folders
    // end up there.
    app = std::make_unique<FakeApp>();
    tracking = app->state().supervisor->jobs().tracking_dir();
  }
  // Calls the handler through its table entry without a dispatcher, on the test's own thread, so
  // its effects can be checked as soon as it returns. The command must be in the table, as the
  // entry is used without a check.
  zc::Reply call(const std::string& command, const json::Value& payload) {
    const zc::CommandEntry* entry = zc::testing::full_table().find(command);
    std::optional<json::Value> p = payload;
    return zc::run_command(*entry, command, p, app.get());
  }
  static json::Value job(const std::string& video) {
    return {{"projectId", "p1"}, {"groupId", "g1"}, {"videoId", video}};
  }
  // Makes the job folder as well, so a test that checks that no folder appears must not call this
  // for the same video.
  void write_status(const std::string& video, const std::string& text) {
    stdfs::create_directories(tracking / video);
    zt::write_text(tracking / video / zorvela::job_folder::kStatusFile, text);
  }
  // A registered job process that runs until it is ended.
  pid_t register_sleeper(const std::string& video) {
    proc::SpawnOptions o;
    o.argv = {"sleep", "30"};
    o.stdout_mode = o.stderr_mode = proc::Stream::Null;
    auto child = proc::spawn(o);
    // Taken before the child is moved into the table, after which the local no longer stands for
    // the process.
    pid_t pid = child.pid();
    auto guard = app->state().supervisor->jobs().processes_lock.lock();
    // The key is the job kind and the video id. The stop command has to arrive at this same name
    // to find the process, and the lock is held until the function returns.
    app->state().supervisor->jobs().processes.emplace("video_tracking:" + video, std::move(child));
    return pid;
  }
  json::Value status_of(const std::string& video) {
    return zorvela::records::from_text<json::Value>(zt::read_text(tracking / video / zorvela::job_folder::kStatusFile));
  }
};

TEST_F(JobCommands, VideoIdsAreCheckedBeforeAnyFile) {
  for (const char* command :
       {"local_stop_video_tracking", "local_restart_video_tracking", "local_get_video_tracking_status"})
    for (const char* id : {"..", "a/b", "", "caf\xC3\xA9"})
      EXPECT_EQ(failure(call(command, job(id))), "videoId contains unsafe characters.") << command << " " << id;
  // Not even the parent folder was made, so the ids were refused before a path was built on disk.
  EXPECT_FALSE(stdfs::exists(tracking));
}

TEST_F(JobCommands, StatusOfAJobThatNeverRanIsIdle) {
  EXPECT_EQ(ok(call("local_get_video_tracking_status", job("v1"))), json::Value({{"status", "idle"}}));
  // Asking for a status leaves no trace: an idle job gets no folder.
  EXPECT_FALSE(stdfs::exists(tracking / "v1"));
  write_status("v2", R"({"status": "completed", "progress": 1.0})");
  EXPECT_EQ(ok(call("local_get_video_tracking_status", job("v2"))),
            json::Value({{"status", "completed"}, {"progress", 1.0}}));
  // Valid text but cut-off JSON, so reading succeeds and parsing fails. Searching backwards from
  // position 0 makes rfind a test for the start of the string.
  write_status("v3", "{");
  EXPECT_EQ(failure(call("local_get_video_tracking_status", job("v3"))).rfind("Failed to parse status: ", 0), 0u);
  // The file is read as UTF-8 text: other bytes fail the read, not the parse.
  write_status("v4", "{\"status\": \"caf\xE9\"}");
  EXPECT_EQ(failure(call("local_get_video_tracking_status", job("v4"))),
            "Failed to read status: stream did not contain valid UTF-8");
}

TEST_F(JobCommands, StopEndsTheRegisteredProcessAndMarksTheJobIdle) {
  write_status("v1", R"({"status": "running", "message": "busy"})");
  pid_t pid = register_sleeper("v1");
  EXPECT_TRUE(ok(call("local_stop_video_tracking", job("v1"))).is_null());
  // The process is already gone when the reply arrives, so a caller may go on without waiting.
  EXPECT_FALSE(proc::alive(pid));
  // The entry has to leave the table too, or the stopped job would still look registered.
  EXPECT_TRUE(app->state().supervisor->jobs().registered_names().empty());
  EXPECT_EQ(status_of("v1")["status"], "idle");
  EXPECT_EQ(status_of("v1")["message"], "Tracking stopped");
  EXPECT_EQ(
      zorvela::records::from_text<json::Value>(zt::read_text(tracking / "v1" / zorvela::job_folder::kControlFile)),
      json::Value({{"action", "stop"}}));
  // Stopping a video without a job is no error; only the control file is left.
  ok(call("local_stop_video_tracking", job("v2")));
  EXPECT_FALSE(stdfs::exists(tracking / "v2" / zorvela::job_folder::kStatusFile));
  EXPECT_TRUE(stdfs::exists(tracking / "v2" / zorvela::job_folder::kControlFile));
}

TEST_F(JobCommands, RestartOnlyFromAnInactiveStateWithItsTaskFile) {
  // The listed states all count as active. A task file is in place each time, so the refusal can
  // only come from the state.
  for (const char* state : {"queued", "paused", "running", "starting", "stopping", "recovering", "initializing"}) {
    write_status("v1", std::string(R"({"status": ")") + state + R"("})");
    zt::write_text(tracking / "v1" / zorvela::job_folder::kTaskFile, "{}");
    EXPECT_EQ(failure(call("local_restart_video_tracking", job("v1"))), "tracking_task_already_active") << state;
  }
  // An error state allows a restart, but v2 has no task file, and that is what fails here.
  write_status("v2", R"({"status": "error"})");
  auto text = failure(call("local_restart_video_tracking", job("v2")));
  EXPECT_EQ(text.rfind("tracking_restart_task_unavailable: ", 0), 0u) << text;
  // No status file, an unreadable one or one without a string status all count
  // as idle: the old task goes to the start, which judges it.
  for (const char* status : {"", "{", R"({"status": 3})"}) {
    // Cleared each time so that the status file of the round before cannot decide this one.
    stdfs::remove_all(tracking / "v3");
    // An empty string means that no status file is written.
    if (*status) write_status("v3", status);
    stdfs::create_directories(tracking / "v3");
    // This is valid JSON but not a task. Failing with tracking_task_invalid shows that the restart
    // got past the state check and handed the file on.
    zt::write_text(tracking / "v3" / zorvela::job_folder::kTaskFile, "[1, 2]");
    EXPECT_EQ(failure(call("local_restart_video_tracking", job("v3"))), "tracking_task_invalid") << status;
  }
}

TEST_F(JobCommands, CancelMarksTheBatchOnceAndStopsItsCurrentJob) {
  auto& sup = *app->state().supervisor;
  std::mutex m;
  std::vector<std::string> emitted;
  sup.set_change_emitter([&](std::uint64_t, const std::string& project) {
    // The emitter can be called from a thread of the supervisor, so the list is guarded here and
    // again where it is read.
    std::lock_guard<std::mutex> g(m);
    emitted.push_back(project);
  });
  json::Value cancel = {{"projectId", "p1"}};
  // With no batch for the project the answer is false, which is a result and not an error.
  EXPECT_EQ(ok(call("local_runtime_cancel_tracking_batch", cancel)), false);

  zorvela::records::RuntimeTrackingBatch batch;
  batch.batchId = "b1";
  batch.projectId = "p1";
  batch.status = "running";
  zorvela::records::RuntimeTrackingTarget first, second;
  first.groupId = second.groupId = "g1";
  first.trackingVideoId = "v1";
  second.trackingVideoId = "v2";
  batch.plan.targets = {first, second};
  // Index 0 points at the target with v1, so that is the job the cancel must stop.
  batch.currentJobIndex = 0;
  {
    // The guard lives only in this block and is released before the cancel command works on the
    // same state.
    auto guard = sup.state_lock.lock();
    sup.state.batches["p1"] = batch;
    // The map holds its own copy by now, so changing the local batch makes a second, finished one
    // for p2 and leaves p1 running.
    batch.projectId = "p2";
    batch.status = "completed";
    sup.state.batches["p2"] = batch;
  }
  write_status("v1", R"({"status": "running"})");
  pid_t pid = register_sleeper("v1");

  EXPECT_EQ(ok(call("local_runtime_cancel_tracking_batch", cancel)), true);
  EXPECT_FALSE(proc::alive(pid));
  EXPECT_EQ(status_of("v1")["status"], "idle");
  // Read back from the saved file and not from memory, which proves that the cancel was stored
  // before the reply.
  auto saved = zorvela::records::from_text<json::Value>(
      zt::read_text(zorvela::supervisor::supervisor_state_path(sup.app_data())));
  EXPECT_EQ(saved["batches"]["p1"]["status"], "cancelling");
  EXPECT_EQ(saved["batches"]["p1"]["cancelRequested"], true);
  EXPECT_EQ(saved["events"].back()["eventType"], "tracking.batch.cancelling");
  EXPECT_EQ(saved["events"].back()["jobId"], "v1");
  {
    std::lock_guard<std::mutex> g(m);
    // Exactly one change was announced, and for p1 alone.
    EXPECT_EQ(emitted, std::vector<std::string>{"p1"});
  }
  // Already cancelling, or finished: nothing more to do.
  EXPECT_EQ(ok(call("local_runtime_cancel_tracking_batch", cancel)), false);
  EXPECT_EQ(ok(call("local_runtime_cancel_tracking_batch", {{"projectId", "p2"}})), false);
}

TEST_F(JobCommands, CancelBetweenJobsStopsNothing) {
  auto& sup = *app->state().supervisor;
  zorvela::records::RuntimeTrackingBatch batch;
  batch.batchId = "b1";
  batch.projectId = "p1";
  batch.status = "running";
  zorvela::records::RuntimeTrackingTarget only;
  only.trackingVideoId = "v1";
  batch.plan.targets = {only};
  // The plan has one target, so index 5 names no current job.
  batch.currentJobIndex = 5;  // past the end
  {
    auto guard = sup.state_lock.lock();
    sup.state.batches["p1"] = batch;
  }
  pid_t pid = register_sleeper("v1");
  // Still true: the batch itself is marked as cancelled although there is no job to stop.
  EXPECT_EQ(ok(call("local_runtime_cancel_tracking_batch", {{"projectId", "p1"}})), true);
  // The process belongs to v1, which is in the plan, but being listed is not enough; only the
  // current job is stopped.
  EXPECT_TRUE(proc::alive(pid));
  // Ends the sleeper, and shows that it was properly registered and could have been stopped all
  // along.
  ok(call("local_stop_video_tracking", job("v1")));
  EXPECT_FALSE(proc::alive(pid));
}

}  // namespace
