/*
 * Checks the supervisor from its event log up to whole batches run by real worker threads and
 * child processes. A test typically starts a batch from a plan, polls until finished() holds, and
 * then compares three records of the same run: the state in memory, the state file and the status
 * files of the jobs. The state in memory is shared with the workers, so it is read under
 * state_lock whenever a worker may be running. Other tests put files or folders in the way, or
 * poison locks, to reach the refusals and their exact texts.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/job_folder.h"
#include "base/process.h"
#include "runtime_supervisor/tracking_jobs.h"
#include "supervisor_fixture.h"

namespace sv = zorvela::supervisor;
namespace feeds = zorvela::feeds;
namespace json = zorvela::json;
namespace proc = zorvela::proc;
using zorvela::testing::JobFixture;
using zorvela::testing::put;
using zorvela::testing::read_text;
using zorvela::testing::SupervisorFixture;
using zorvela::testing::wait_until;

namespace {

struct Supervisor : ::testing::Test, SupervisorFixture {
  // Converts the batch to a separate JSON tree while the lock is held, so the caller can examine
  // it after the worker has moved on. An unknown project gives null, which lets polling conditions
  // test is_object() first.
  json::Value batch(const std::string& project) {
    auto guard = sup.state_lock.lock();
    auto it = sup.state.batches.find(project);
    return it == sup.state.batches.end() ? json::Value(nullptr) : zorvela::records::to_tree(it->second);
  }
  // The batch is terminal and its worker has written its last change.
  bool finished(const std::string& project) {
    // batch() has released the state lock by the time it returns, so the worker can still take it
    // to finish. The zero timeout below makes the second condition a plain query that suits
    // repeated polling.
    auto b = batch(project);
    return b.is_object() && sv::is_terminal_batch_status(b["status"].get<std::string>()) &&
           sup.wait_for_workers(std::chrono::milliseconds(0));
  }
};

// A fresh state starts at revision 0 and each push adds one, so 513 pushes make revisions 1 to
// 513. The log holds 512 entries, so revision 1 is dropped and the front becomes 2.
TEST(EventLog, KeepsTheNewest512AndSaturates) {
  auto state = sv::fresh_supervisor_state();
  for (int i = 0; i < 513; ++i) sv::push_runtime_event(state, "runtime.recovered");
  EXPECT_EQ(state.events.size(), 512u);
  EXPECT_EQ(state.events.front().revision, 2u);
  EXPECT_EQ(state.events.back().revision, 513u);
  EXPECT_EQ(state.updatedAt, state.events.back().occurredAt);
  // At the largest 64-bit value a further push still records an event but leaves the number where
  // it is. Wrapping to 0 would make the newest event look older than all the others.
  state.revision = UINT64_MAX;
  sv::push_runtime_event(state, "runtime.recovered");
  EXPECT_EQ(state.revision, UINT64_MAX);
  EXPECT_EQ(state.events.back().revision, UINT64_MAX);
}

// Lower ranks come first. The comparison is exact: "Running" with a capital is an unknown word and
// gets 30, behind every rank checked above it.
TEST(StatusRank, OrdersJobStatuses) {
  EXPECT_EQ(sv::tracking_status_rank("running"), 0u);
  EXPECT_EQ(sv::tracking_status_rank("leased"), 1u);
  EXPECT_EQ(sv::tracking_status_rank("awaiting_segments"), 4u);
  EXPECT_EQ(sv::tracking_status_rank("completed_with_errors"), 10u);
  EXPECT_EQ(sv::tracking_status_rank("succeeded"), 20u);
  EXPECT_EQ(sv::tracking_status_rank("cancelled"), 21u);
  EXPECT_EQ(sv::tracking_status_rank("Running"), 30u);
}

// Both copies start from the same state; two pushes bring one to revision 2 and a single push
// brings the other to revision 1. Writing the older one last imitates a slow writer that arrives
// after a faster one.
TEST_F(Supervisor, AnOlderCopyNeverReplacesANewerStateFile) {
  auto newer = sup.state;
  sv::push_runtime_event(newer, "runtime.recovered");
  sv::push_runtime_event(newer, "runtime.recovered");
  auto older = sup.state;
  sv::push_runtime_event(older, "runtime.recovered");
  ASSERT_FALSE(sup.persist_supervisor_state(newer));
  // The call returns an error text or nothing, so this demands that a stale copy is passed over
  // without an error. The file staying at revision 2 shows that it was not written.
  ASSERT_FALSE(sup.persist_supervisor_state(older));
  EXPECT_EQ(state_file()["revision"], 2);
  ASSERT_FALSE(sup.persist_supervisor_state(newer));  // the same revision is written again
  EXPECT_EQ(state_file()["revision"], 2);
}

TEST_F(Supervisor, TheStateFileIsWrittenWhereALinkAtItsPlaceResolves) {
  auto path = sv::supervisor_state_path(fx.app_data());
  std::filesystem::create_directories(path.parent_path());
  // The link's target exists with other content, so the checks below can tell a write through the
  // link from one that replaced the link with a plain file.
  put(fx.app_data() / "elsewhere.json", "old");
  std::filesystem::create_symlink(fx.app_data() / "elsewhere.json", path);
  ASSERT_FALSE(sup.persist_supervisor_state(sup.state));
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(path)));
  EXPECT_EQ(json::loads(read_text(fx.app_data() / "elsewhere.json"))["schema"], "zorvela-runtime-supervisor-state-v1");
  EXPECT_EQ(state_file()["schema"], "zorvela-runtime-supervisor-state-v1");
}

TEST_F(Supervisor, APersistFailureIsWordedByTheDataFileWriter) {
  // A file where the state folder belongs: the folder cannot be made.
  put(sv::supervisor_state_path(fx.app_data()).parent_path(), "not a folder");
  auto err = sup.persist_supervisor_state(sup.state);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("Cannot create the data directory: ")) << *err;
}

// Each case must be turned away with its own text and leave no batch behind. The comparison is by
// prefix because a parse error goes on with the parser's details after the fixed words.
TEST_F(Supervisor, PlansThatCannotRunAreRefused) {
  struct Case {
    std::string plan, expected;
  } cases[] = {
      {"{", "Invalid tracking batch plan: "},
      {plan("p1", json::Value::array()), "Tracking batch plan contains no executable jobs or has inconsistent counts"},
      {plan("p1", json::Value::array({target("v1", "text")})), "tracking_task_invalid"},
      {plan("p1", json::Value::array(
                      {target("v1", JobFixture::task("v1", "p1", {{"experiment_scenario_id", "legacy_custom"}}))})),
       "tracking_scenario_required"},
      {plan("p1", json::Value::array({target("../x", JobFixture::task("v1", "p1"))})), "invalid video id: ../x"},
  };
  for (const auto& c : cases) {
    auto r = sv::start_tracking_batch(sup, c.plan);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.plan;
    EXPECT_TRUE(std::get<std::string>(r).starts_with(c.expected)) << std::get<std::string>(r);
  }
  json::Value p = json::loads(plan("p1", json::Value::array({target("v1", JobFixture::task("v1", "p1"))})));
  // One target against a job count of 3: the plan parses and its task is valid, so the count alone
  // causes the refusal.
  p["jobCount"] = 3;
  EXPECT_EQ(std::get<std::string>(sv::start_tracking_batch(sup, json::dumps(p))),
            "Tracking batch plan contains no executable jobs or has inconsistent counts");
  // A stored GPU mode that this computer cannot honour: a shoal batch is
  // refused before any of its jobs starts.
  put(fx.app_data() / "tracking-compute.json", R"({"schemaVersion": 1, "mode": "gpu"})");
  const std::string shoal = plan(
      "p1",
      json::Value::array({target("v1", JobFixture::task("v1", "p1",
                                                        {{"experiment_scenario_id", "adult_dedor_side"},
                                                         {"detector_profile_id", "zorvela-adult-shoal-side-v1"}}))}));
  // With a usable CUDA device the same plan would be accepted and would start real work, so the
  // call is made only where a refusal is due.
  if (!zorvela::feeds::cuda_device_usable()) {
    EXPECT_EQ(std::get<std::string>(sv::start_tracking_batch(sup, shoal)), zorvela::feeds::kShoalNeedsCpuMode);
  }
  EXPECT_TRUE(sup.state.batches.empty());
}

// A batch whose state cannot be written is not started: nothing is left
// queued without a worker to hold the next starts off.
TEST_F(Supervisor, ABatchWhoseStateCannotBeWrittenLeavesNoActiveBatch) {
  const auto state_path = sv::supervisor_state_path(fx.app_data());
  // The folder that holds the state file can be made, but a non-empty folder occupies the file's
  // own path. The write therefore gets as far as activating the new file and fails there, later
  // than in the test where the parent folder cannot be made.
  std::filesystem::create_directories(state_path / "in-the-way");
  const std::uint64_t revision_before = sup.state.revision;
  auto started =
      sv::start_tracking_batch(sup, plan("p1", json::Value::array({target("v1", JobFixture::task("v1", "p1"))})));
  ASSERT_TRUE(std::holds_alternative<std::string>(started));
  EXPECT_TRUE(std::get<std::string>(started).starts_with("Cannot activate the saved data file: "))
      << std::get<std::string>(started);
  // The failed start has to be undone in memory as well: neither the batch nor the revision it
  // would have used may remain.
  EXPECT_TRUE(sup.state.batches.empty());
  EXPECT_EQ(sup.state.revision, revision_before);
  // Cancelling answers false rather than an error text, which is the answer for a project that has
  // no batch to cancel.
  EXPECT_EQ(std::get<bool>(sv::cancel_tracking_batch(sup, "p1")), false);

  // A single start is refused while a project queue is active, so its success here proves that the
  // failed batch does not block later work.
  ASSERT_EQ(
      sup.start_video_tracking("p1", "g1", "solo", json::dumps(JobFixture::task("solo", "p1", {{"stub_steps", 1}}))),
      std::nullopt);
  EXPECT_TRUE(wait_until([&] { return fx.status("solo").is_object() && fx.status("solo")["status"] == "completed"; }));
}

// Follows one batch through its whole life: the reply, the refusals while it is active, the state
// file, the job files, the notices and finally the snapshots.
TEST_F(Supervisor, TwoTargetBatchRunsItsJobsOneAfterTheOther) {
  std::vector<std::pair<std::uint64_t, std::string>> announced;
  std::mutex announced_mutex;
  sup.set_change_emitter([&](std::uint64_t revision, const std::string& project) {
    // Notices come from the worker thread as well as from the thread that started the batch, so
    // the list needs a lock of its own.
    std::lock_guard<std::mutex> lock(announced_mutex);
    announced.emplace_back(revision, project);
  });
  // The clips have different lengths, 12 and 7 frames, so the total_frames values checked later
  // show that each job worked on its own video.
  const json::Value targets = {
      target("v1",
             JobFixture::task("v1", "p1", {{"video_path", make_video("one.avi", 12).string()}, {"stub_delay", 0.1}})),
      target("v2",
             JobFixture::task("v2", "p1", {{"video_path", make_video("two.avi", 7).string()}, {"stub_delay", 0.1}}))};
  auto started = sv::start_tracking_batch(sup, plan("p1", targets));
  // The streamed text is evaluated only when the assertion fails, so std::get does not throw for a
  // reply that holds JSON.
  ASSERT_TRUE(std::holds_alternative<json::Value>(started)) << std::get<std::string>(started);
  const json::Value reply = std::get<json::Value>(started);
  const std::string batch_id = reply["batchId"].get<std::string>();
  EXPECT_TRUE(batch_id.starts_with("tracking-batch-"));
  EXPECT_EQ(reply["status"], "queued");
  // The reply leaves out the plan, while the state file keeps it in full, as the check of its
  // second target below shows.
  EXPECT_FALSE(reply.contains("plan"));

  // The same plan again answers the active batch; another plan is refused.
  EXPECT_EQ(std::get<json::Value>(sv::start_tracking_batch(sup, plan("p1", targets)))["batchId"], batch_id);
  EXPECT_EQ(std::get<std::string>(sv::start_tracking_batch(sup, plan("p1", targets, "other"))),
            "Another project tracking queue is already active");
  // Only the current job of the active queue may start.
  EXPECT_EQ(sup.start_video_tracking("p2", "g", "x", json::dumps(JobFixture::task("x", "p2"))),
            "A project tracking queue is active; only its current complete-video job may start");

  ASSERT_TRUE(wait_until([&] { return finished("p1"); }, std::chrono::seconds(30)));
  ASSERT_TRUE(sup.wait_for_workers(std::chrono::seconds(5)));

  const json::Value state = state_file();
  const json::Value& b = state["batches"]["p1"];
  EXPECT_EQ(b["status"], "completed");
  EXPECT_EQ(b["completedJobs"], 2);
  EXPECT_EQ(b["failedJobs"], 0);
  EXPECT_TRUE(b["currentJobIndex"].is_null());
  EXPECT_TRUE(b["finishedAt"].is_string());
  // The batch id is stamped into the task data of each target and from there reaches the job's
  // task file. After a restart it tells a result of this batch from one of an earlier batch.
  EXPECT_EQ(b["plan"]["targets"][1]["taskData"]["runtime_batch_id"], batch_id);
  // Progress is collapsed here, so the expected list holds however many polls a job lasted.
  // Everything else has a fixed place, with the second selection after the first completion.
  EXPECT_EQ(event_types(state),
            (std::vector<std::string>{"tracking.batch.queued", "tracking.batch.running", "tracking.job.selected",
                                      "tracking.job.progress", "tracking.job.completed", "tracking.job.selected",
                                      "tracking.job.progress", "tracking.job.completed", "tracking.batch.finished"}));
  // Revisions must run 1, 2, 3 and so on without a gap, because a reader asks for changes by the
  // last number it has seen. The counter is raised before each comparison.
  std::uint64_t expected_revision = 0;
  for (const auto& e : state["events"]) {
    EXPECT_EQ(e["revision"], ++expected_revision);
    EXPECT_EQ(e["batchId"], batch_id);
    // An event has the same eight keys whatever its type; one without a message carries the key
    // with null.
    EXPECT_EQ(e.size(), 8u);
  }
  EXPECT_EQ(state["events"].back()["status"], "completed");

  // One after the other: the second job began after the first one finished.
  auto s1 = fx.status("v1"), s2 = fx.status("v2");
  EXPECT_EQ(s1["total_frames"], 12);
  EXPECT_EQ(s2["total_frames"], 7);
  EXPECT_GT(s2["started_ns"].get<std::int64_t>(), s1["finished_ns"].get<std::int64_t>());
  EXPECT_EQ(json::loads(read_text(fx.job("v2") / zorvela::job_folder::kTaskFile))["runtime_batch_id"], batch_id);
  {
    std::lock_guard<std::mutex> lock(announced_mutex);
    ASSERT_FALSE(announced.empty());
    // The last notice must name the revision that is in the file. A listener that reads the state
    // on that notice then misses nothing.
    EXPECT_EQ(announced.back().first, state["revision"].get<std::uint64_t>());
    EXPECT_EQ(announced.back().second, "p1");
  }

  // The snapshot lists only what came after the revision asked for.
  std::uint64_t first_completed = 0;
  // Zero serves as "not found yet", which works because the first event has revision 1. The
  // condition keeps the earliest completion and ignores the second job's.
  for (const auto& e : state["events"])
    if (e["eventType"] == "tracking.job.completed" && !first_completed) first_completed = e["revision"];
  auto snap = std::get<json::Value>(sv::build_runtime_snapshot(sup, std::string("p1"), first_completed));
  EXPECT_EQ(snap["requestedSinceRevision"], first_completed);
  // The asked-for revision is itself excluded. The list therefore opens with the event that
  // followed the first completion, the selection of the second job.
  ASSERT_FALSE(snap["changesSinceRevision"].empty());
  for (const auto& e : snap["changesSinceRevision"]) EXPECT_GT(e["revision"].get<std::uint64_t>(), first_completed);
  EXPECT_EQ(snap["changesSinceRevision"][0]["eventType"], "tracking.job.selected");
  // The file ended with the batch's finish and no worker is left, so this event was added while
  // the snapshot was being built.
  EXPECT_EQ(snap["changesSinceRevision"].back()["eventType"], "runtime.inventory.changed");
  EXPECT_EQ(snap["batch"]["status"], "completed");
  EXPECT_EQ(snap["trackingJobs"].size(), 2u);
  // Asking again from the snapshot's own revision yields nothing and the revision stays put. An
  // unchanged inventory adds no further event, so a client that polls does not cause changes by
  // polling.
  auto later = std::get<json::Value>(sv::build_runtime_snapshot(sup, std::string("p1"), snap["revision"]));
  EXPECT_TRUE(later["changesSinceRevision"].empty());
  EXPECT_EQ(later["revision"], snap["revision"]);
}

// Two different failures stand ahead of a good job, so the batch has to pass over both to reach
// it. The counts split as 1 completed and 2 failed, which makes the final status
// completed_with_errors.
TEST_F(Supervisor, JobsThatFailOrEndWithoutAFinalStatusDoNotHoldTheQueue) {
  const json::Value targets = {// exits 0 before writing any status of its own: the file keeps "starting"
                               target("gone", JobFixture::task("gone", "p1", {{"stub_mode", "vanish"}})),
                               target("bad", JobFixture::task("bad", "p1", {{"stub_mode", "fail"}, {"stub_steps", 1}})),
                               target("good", JobFixture::task("good", "p1", {{"stub_steps", 1}}))};
  ASSERT_TRUE(std::holds_alternative<json::Value>(sv::start_tracking_batch(sup, plan("p1", targets))));
  ASSERT_TRUE(wait_until([&] { return finished("p1"); }, std::chrono::seconds(30)));
  auto b = batch("p1");
  EXPECT_EQ(b["status"], "completed_with_errors");
  EXPECT_EQ(b["completedJobs"], 1);
  EXPECT_EQ(b["failedJobs"], 2);
  // This text belongs to the second job. The success that follows it does not clear the batch's
  // last error.
  EXPECT_EQ(b["lastError"], "stand-in failure");

  std::vector<std::string> failures;
  const json::Value state = state_file();
  for (const auto& e : state["events"])
    if (e["eventType"] == "tracking.job.failed") failures.push_back(e["message"].get<std::string>());
  EXPECT_EQ(failures, (std::vector<std::string>{"Tracking process ended before it reported a completed result",
                                                "stand-in failure"}));
  // The worker counts the job as failed in the batch but leaves its status file as it was. The
  // exit code was 0 and no process had claimed the file.
  EXPECT_EQ(fx.status("gone")["status"], "starting");
}

// The test writes the status files of two stalled stand-in jobs itself and
// reads what the worker recorded from them.
TEST_F(Supervisor, ProgressRecordsAndFailureTextsFollowTheStatusFile) {
  const json::Value targets = {target("v1", JobFixture::task("v1", "p1", {{"stub_mode", "stall"}})),
                               target("v2", JobFixture::task("v2", "p1", {{"stub_mode", "stall"}}))};
  ASSERT_TRUE(std::holds_alternative<json::Value>(sv::start_tracking_batch(sup, plan("p1", targets))));
  // Returns copies made under the lock, because the worker goes on adding to the event list while
  // the test looks at the result.
  auto events = [&](const std::string& job, const std::string& type) {
    std::vector<zorvela::records::RuntimeEvent> out;
    auto guard = sup.state_lock.lock();
    for (const auto& e : sup.state.events)
      if (e.jobId == job && e.eventType == type) out.push_back(e);
    return out;
  };
  // The stand-in's own last write, then ours in its place (renamed in whole).
  auto settled = [&](const std::string& job) {
    // Both conditions matter: the message shows that the job script has made its last write, and
    // the event shows that the worker has read it. Writing earlier could let the script replace
    // the test's file.
    return wait_until([&] {
      const json::Value s = fx.status(job);
      return s.is_object() && s.value("message", "") == "Tracking" && !events(job, "tracking.job.progress").empty();
    });
  };
  // Starts from the current document so that keys such as the process ids survive. It first
  // removes the five keys under test, so a value from the previous write cannot pass for a new
  // one.
  auto write = [&](const std::string& job, json::Value keys) {
    json::Value doc = fx.status(job);
    for (const char* k : {"progress_percent", "frames", "total_frames", "message", "error"}) doc.erase(k);
    doc.update(keys);
    const auto path = fx.job(job) / zorvela::job_folder::kStatusFile;
    // The document is completed beside the status file and then renamed over it, so the polling
    // worker sees either the old text or the new one and no half-written file.
    put(path.string() + ".test.tmp", json::dumps(doc));
    std::filesystem::rename(path.string() + ".test.tmp", path);
  };
  auto current = [&](const char* key) { return batch("p1")[key]; };

  ASSERT_TRUE(settled("v1"));
  EXPECT_EQ(events("v1", "tracking.job.progress").size(), 1u);  // 0.0 against the start's -1
  // Frame counts are brought into range before they are stored: -5 becomes 0, and 12.9 loses its
  // fraction and becomes 12.
  write("v1", {{"status", "running"}, {"progress_percent", 10.0}, {"frames", -5}, {"total_frames", 12.9}});
  ASSERT_TRUE(wait_until([&] { return current("currentProgressPercent") == 10.0; }));
  EXPECT_EQ(current("currentProcessedFrames"), 0);
  EXPECT_EQ(current("currentTotalFrames"), 12);
  // Less than half a point from the last record: no record, and the next
  // one is measured from 10.0, not from 10.3.
  write("v1", {{"status", "running"}, {"progress_percent", 10.3}, {"frames", "many"}});
  // Nothing observable follows when a record is left out, so the test waits five poll intervals to
  // give the worker time to see 10.3 before the next write.
  std::this_thread::sleep_for(sup.options().poll_interval * 5);
  write("v1", {{"status", "running"}, {"progress_percent", 10.6}, {"frames", "many"}, {"message", "Tracking 7"}});
  ASSERT_TRUE(wait_until([&] { return current("currentProgressPercent") == 10.6; }));
  // A frame count that is not a number becomes null rather than 0, so "unknown" stays distinct
  // from "none yet".
  EXPECT_TRUE(current("currentProcessedFrames").is_null());
  // The three records are 0.0, 10.0 and 10.6. The last step is only 0.3 when taken from 10.3 but
  // 0.6 when taken from 10.0, so its presence shows which value the half-point rule uses.
  EXPECT_EQ(events("v1", "tracking.job.progress").size(), 3u);
  EXPECT_EQ(events("v1", "tracking.job.progress").back().message, "Tracking 7");
  // A paused job is recorded at every poll, even without a change.
  write("v1", {{"status", "paused"}, {"progress_percent", 10.6}});
  // Three records exist already, so reaching eight takes five more with the same percentage.
  ASSERT_TRUE(wait_until([&] { return events("v1", "tracking.job.progress").size() >= 8; }));
  EXPECT_EQ(events("v1", "tracking.job.progress").back().status, "paused");
  // Failed with a message and no error key: the message is the failure.
  write("v1", {{"status", "failed"}, {"message", "lost the fish"}});
  ASSERT_TRUE(wait_until([&] { return !events("v1", "tracking.job.failed").empty(); }));
  EXPECT_EQ(events("v1", "tracking.job.failed")[0].message, "lost the fish");

  // An error that is no text gives the fixed failure text.
  ASSERT_TRUE(settled("v2"));
  write("v2", {{"status", "error"}, {"error", 42}, {"message", "not this"}});
  ASSERT_TRUE(wait_until([&] { return finished("p1"); }));
  // An error key that is present but not text does not fall back on the message: "not this" must
  // not appear. The status "error" ends the job just as "failed" did for the first one.
  EXPECT_EQ(events("v2", "tracking.job.failed").at(0).message,
            "Tracking stopped before complete-video replay finished");
  EXPECT_EQ(batch("p1")["status"], "completed_with_errors");
  EXPECT_EQ(batch("p1")["failedJobs"], 2);
}

// Cancels while the first job is stalled and the second has not begun, so the test covers both a
// process tree to stop and a target that must not start.
TEST_F(Supervisor, CancellingARunningBatchStopsItsJob) {
  // The start's and the cancel's notices go out while the state lock is still
  // held, so no later change can be announced before them.
  const auto commands = std::this_thread::get_id();
  std::mutex seen_mutex;
  std::vector<bool> held_at_notice;
  sup.set_change_emitter([&](std::uint64_t, const std::string&) {
    // Notices from worker threads are left out; what remains are those sent from within the start
    // and cancel calls of this thread.
    if (std::this_thread::get_id() != commands) return;
    bool held = false;
    // The lock is tried from another thread because a thread that already holds an ordinary mutex
    // may not try it again. The join finishes the write to held before it is read.
    std::thread([&] { held = !sup.state_lock.try_lock(); }).join();
    std::lock_guard<std::mutex> g(seen_mutex);
    held_at_notice.push_back(held);
  });
  const json::Value targets = {
      target("v1", JobFixture::task("v1", "p1", {{"stub_mode", "stall"}, {"stub_child", true}})),
      target("v2", JobFixture::task("v2", "p1"))};
  ASSERT_TRUE(std::holds_alternative<json::Value>(sv::start_tracking_batch(sup, plan("p1", targets))));
  // The child's id appears in the status file once the grandchild exists, and cancelling before
  // that would leave the check of the process tree with nothing to watch.
  ASSERT_TRUE(wait_until([&] { return fx.status("v1").is_object() && fx.status("v1").contains("child_pid"); }));
  const pid_t grandchild = fx.status("v1")["child_pid"].get<int>();
  EXPECT_EQ(std::get<bool>(sv::cancel_tracking_batch(sup, "p1")), true);
  // The batch is already being cancelled, or has ended, so a repeated request changes nothing and
  // says so with false. An unknown project gets the same answer.
  EXPECT_EQ(std::get<bool>(sv::cancel_tracking_batch(sup, "p1")), false);
  EXPECT_EQ(std::get<bool>(sv::cancel_tracking_batch(sup, "nobody")), false);
  {
    std::lock_guard<std::mutex> g(seen_mutex);
    // Exactly two notices: one for the start and one for the first cancel. The two requests that
    // answered false sent none.
    EXPECT_EQ(held_at_notice, (std::vector<bool>{true, true}));
  }
  ASSERT_TRUE(wait_until([&] { return finished("p1"); }));
  auto b = batch("p1");
  EXPECT_EQ(b["status"], "cancelled");
  // The running job and the one that never started both count as cancelled, so the number covers
  // all the targets.
  EXPECT_EQ(b["cancelledJobs"], 2);
  EXPECT_TRUE(b["currentJobIndex"].is_null());
  // The stalled job may still report progress while its batch is being
  // cancelled: the batch's own events end in this order.
  auto types = event_types(state_file());
  std::erase_if(types, [](const std::string& t) { return t.rfind("tracking.batch.", 0) != 0; });
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], "tracking.batch.cancelling");
  EXPECT_EQ(types.back(), "tracking.batch.cancelled");
  EXPECT_EQ(fx.status("v1")["status"], "idle");
  EXPECT_TRUE(sup.jobs().registered_names().empty());
  EXPECT_TRUE(wait_until([&] { return !proc::alive(grandchild); }));
  // No folder means that the second job was not even prepared, let alone launched and stopped.
  EXPECT_FALSE(std::filesystem::exists(fx.job("v2")));
}

// Imitates a restart by placing a running batch in memory with no worker behind it, then asking
// for the worker. Both targets have a completed status file, and the batch id in the task file is
// all that tells them apart.
TEST_F(Supervisor, AJobCompletedByThisBatchBeforeARestartIsNotReplayed) {
  const json::Value targets = {target("v1", JobFixture::task("v1", "p1")), target("v2", JobFixture::task("v2", "p1"))};
  zorvela::records::RuntimeTrackingBatch b;
  b.batchId = "tracking-batch-this";
  b.projectId = "p1";
  b.status = "running";
  b.totalJobs = 2;
  b.plan = zorvela::records::build_tracking_plan(plan("p1", targets));
  {
    // The guard's scope ends before the worker is requested, since the worker needs the same lock
    // to read the batch.
    auto guard = sup.state_lock.lock();
    sup.state.batches["p1"] = b;
  }
  // Only a task file of this very batch counts; v2's is of another one.
  put(fx.job("v1") / zorvela::job_folder::kStatusFile, R"({"status": "completed"})");
  put(fx.job("v1") / zorvela::job_folder::kTaskFile, R"({"runtime_batch_id": "tracking-batch-this"})");
  put(fx.job("v2") / zorvela::job_folder::kStatusFile, R"({"status": "completed"})");
  put(fx.job("v2") / zorvela::job_folder::kTaskFile, R"({"runtime_batch_id": "tracking-batch-old"})");
  sup.ensure_supervisor_worker("p1");
  ASSERT_TRUE(wait_until([&] { return finished("p1"); }));
  std::vector<json::Value> completed;
  const json::Value state = state_file();
  for (const auto& e : state["events"])
    if (e["eventType"] == "tracking.job.completed") completed.push_back(e);
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0]["jobId"], "v1");
  EXPECT_EQ(completed[0]["message"], "Recovered completed job without replaying it");
  EXPECT_EQ(completed[1]["jobId"], "v2");
  EXPECT_TRUE(completed[1]["message"].is_null());
  // A wrapper_pid key appears when a process has run the job; the handwritten status files had
  // none. Its absence for v1 shows that the recovered job was not launched.
  EXPECT_TRUE(fx.status("v2").contains("wrapper_pid"));  // v2 ran again
  EXPECT_FALSE(fx.status("v1").contains("wrapper_pid"));
}

// Start, status, restart and stop of one job take the supervisor's one road:
// the job it started is in its own registry, so its stop ends the whole
// process tree instead of falling back on the recorded process id.
TEST_F(Supervisor, StopsAndReportsTheJobItStarted) {
  const json::Value task = JobFixture::task("v1", "p1", {{"stub_mode", "stall"}, {"stub_child", true}});
  ASSERT_EQ(sup.start_video_tracking("p1", "g1", "v1", json::dumps(task)), std::nullopt);
  ASSERT_TRUE(
      wait_until([&] { return fx.status("v1").is_object() && fx.status("v1").value("status", "") == "running"; }));
  const pid_t grandchild = fx.status("v1")["child_pid"].get<int>();
  EXPECT_EQ(sup.jobs().registered_names(), (std::set<std::string>{"video_tracking:v1"}));
  EXPECT_TRUE(sup.job_process_alive("v1"));
  EXPECT_EQ(std::get<json::Value>(sup.video_tracking_status("v1"))["status"], "running");
  // Start and restart give the same refusal while the process lives, so neither can put a second
  // process on the same job files.
  EXPECT_EQ(sup.start_video_tracking("p1", "g1", "v1", json::dumps(task)), "tracking_task_already_active");
  EXPECT_EQ(sup.restart_video_tracking("p1", "g1", "v1"), "tracking_task_already_active");

  EXPECT_EQ(sup.stop_video_tracking("p1", "g1", "v1"), std::nullopt);
  EXPECT_TRUE(sup.jobs().registered_names().empty());
  EXPECT_TRUE(wait_until([&] { return !proc::alive(grandchild); }));
  EXPECT_FALSE(sup.job_process_alive("v1"));
  EXPECT_EQ(std::get<json::Value>(sup.video_tracking_status("v1"))["status"], "idle");
  EXPECT_EQ(json::loads(read_text(fx.job("v1") / zorvela::job_folder::kControlFile)),
            json::Value({{"action", "stop"}}));

  // The restart runs the task file the start wrote, and registers the job again.
  ASSERT_EQ(sup.restart_video_tracking("p1", "g1", "v1"), std::nullopt);
  EXPECT_EQ(sup.jobs().registered_names(), (std::set<std::string>{"video_tracking:v1"}));
  const auto listed = std::get<std::vector<json::Value>>(sup.list_video_tracking_jobs("p1"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["process_registered"], true);
}

// Locks are poisoned one after another and stay that way, so the text that comes back also reveals
// the order of locking. With the registry and launch locks both unusable, the launch lock is
// named; once the state lock is unusable as well, it comes first. The test therefore has to work
// from the innermost lock outwards.
TEST_F(Supervisor, UnusableLocksGiveTheirSentences) {
  // This file gives the snapshot one job to list, which it can still find on disk when the
  // registry cannot be read.
  put(fx.job("v1") / zorvela::job_folder::kStatusFile, R"({"status": "running"})");
  sup.jobs().processes_lock.poison();
  EXPECT_EQ(sup.start_video_tracking("p1", "g", "v1", json::dumps(JobFixture::task("v1", "p1"))),
            "Tracking process registry is unavailable");
  EXPECT_EQ(std::get<std::string>(sup.list_video_tracking_jobs(std::nullopt)),
            "Tracking process registry is unavailable");
  auto snap = sv::build_runtime_snapshot(sup, std::nullopt, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<json::Value>(snap));  // the snapshot goes on without registered jobs
  EXPECT_FALSE(std::get<json::Value>(snap)["trackingJobs"][0]["processRegistered"].get<bool>());

  sup.jobs().launch_lock.poison();
  EXPECT_EQ(sup.start_video_tracking("p1", "g", "v2", json::dumps(JobFixture::task("v2", "p1"))),
            "Video tracking launch lock is unavailable");
  sup.state_lock.poison();
  EXPECT_EQ(sup.start_video_tracking("p1", "g", "v2", "{}"), "Runtime supervisor state is unavailable");
  EXPECT_EQ(std::get<std::string>(sv::build_runtime_snapshot(sup, std::nullopt, std::nullopt)),
            "Runtime supervisor state is unavailable");
  EXPECT_EQ(std::get<std::string>(sv::cancel_tracking_batch(sup, "p1")), "Runtime supervisor state is unavailable");
  EXPECT_EQ(std::get<std::string>(sv::start_tracking_batch(
                sup, plan("p1", json::Value::array({target("v1", JobFixture::task("v1", "p1"))})))),
            "Runtime supervisor state is unavailable");
}

TEST(PoisonMutex, AFailureWhileHoldingTheLockPoisonsIt) {
  feeds::PoisonMutex m;
  try {
    auto guard = m.lock();
    // The guard is destroyed while the exception unwinds the scope, before the handler is entered.
    // That is what sets the mutex apart from the second one, whose guard leaves its scope
    // normally.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // A poisoned mutex hands back an empty result instead of a guard, so a caller has to test the
  // result before it touches the protected data.
  EXPECT_FALSE(m.lock().has_value());
  feeds::PoisonMutex fine;
  { auto guard = fine.lock(); }
  EXPECT_TRUE(fine.lock().has_value());
}

}  // namespace
