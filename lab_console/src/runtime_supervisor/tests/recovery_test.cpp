/*
 * Exercises what startup does with the remains of a killed run. Each test lays out job folders, a
 * state file or both, and where an old job must still be alive it starts a sleeping Python process
 * whose pid goes into the job's status file. It then calls app_setup_recover,
 * recover_tracking_jobs or recover_supervisor_state and checks status files, processes, events and
 * revisions. Jobs and queues that run again do so in the background, so their results are polled
 * with wait_until, while settled folders are read at once.
 */
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/job_folder.h"
#include "base/process.h"
#include "base/track_paths.h"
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

// A state file and job folders as a run that was killed leaves them.
struct Recovery : ::testing::Test, SupervisorFixture {
  // Owns every process a test starts, in start order. Tests keep pids rather than references to
  // elements, as a later push_back may move the elements.
  std::vector<proc::Child> stale;

  // Kills and reaps whatever the test started; otherwise the sleepers would outlive it by up to a
  // minute.
  ~Recovery() override {
    for (auto& c : stale) {
      c.signal_group(SIGKILL);
      c.wait();
    }
  }

  // A process that stands for the job script of an earlier run.
  pid_t stale_job(const std::string& video) {
    // The task path is passed as an extra argument that the Python one-liner ignores. It is there
    // for is_job_process, which is given the same absolute path to tell a job script from an
    // unrelated process.
    const std::string task = std::filesystem::absolute(fx.job(video) / zorvela::job_folder::kTaskFile).string();
    proc::SpawnOptions o;
    o.argv = {"/usr/bin/python3", "-c", "import time; time.sleep(60)", task, "server"};
    stale.push_back(proc::spawn(o));
    const pid_t pid = stale.back().pid();
    // Waits until the new process is recognizable as the job's script. A recovery that ran earlier
    // could take it for a stranger and leave it alive, which would make the tests fail now and
    // then.
    EXPECT_TRUE(wait_until([&] { return sv::is_job_process(pid, task); }));
    return pid;
  }
  // An exited child keeps its pid until its parent reaps it, so a plain check of the pid could
  // still find it. Children of this test are therefore asked through try_wait, and only other pids
  // go to proc::alive.
  bool ended(pid_t pid) {
    for (auto& c : stale)
      if (c.pid() == pid) return c.try_wait().has_value();
    return !proc::alive(pid);
  }

  // Builds one stored batch that stands at its first job with nothing done. The totals come from
  // the number of targets, so targets must be an array; the entries of extra are applied last and
  // replace defaults of the same name, as completedJobs 3 replaces 0 for project A.
  static json::Value batch(const std::string& project, const std::string& status, const std::string& started,
                           const json::Value& targets, json::Value extra = json::Value::object()) {
    json::Value b = {{"batchId", "tracking-batch-" + project},
                     {"projectId", project},
                     {"status", status},
                     {"groupCount", 1},
                     {"totalVideos", targets.size()},
                     {"totalJobs", targets.size()},
                     {"completedJobs", 0},
                     {"failedJobs", 0},
                     {"cancelledJobs", 0},
                     {"currentJobIndex", 0},
                     {"currentFilename", "f"},
                     {"skippedTrackedCount", 0},
                     {"fingerprint", "fp"},
                     {"startedAt", started},
                     {"updatedAt", started},
                     {"plan", json::loads(plan(project, targets))}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }
  // Stores the batches with an empty event list. With the default revision of 7, the first event
  // that recovery adds carries revision 8.
  void write_state(const json::Value& batches, std::uint64_t revision = 7) {
    json::Value s = {{"schema", "zorvela-runtime-supervisor-state-v1"},
                     {"revision", revision},
                     {"updatedAt", "2025-01-01T00:00:00+00:00"},
                     {"batches", batches},
                     {"events", json::Value::array()}};
    put(sv::supervisor_state_path(fx.app_data()), json::dumps(s));
  }
  // The runtime_batch_id has the same form as the batchId made by batch(), which is what ties a
  // job folder to its queue.
  json::Value batch_task(const std::string& video, const std::string& project) {
    return JobFixture::task(video, project, {{"runtime_batch_id", "tracking-batch-" + project}});
  }
};

// With neither jobs nor a state file, recovery must not raise the revision or create the file.
TEST_F(Recovery, NothingToRecover) {
  sv::app_setup_recover(sup);
  EXPECT_EQ(sup.state.revision, 0u);
  EXPECT_TRUE(sup.state.events.empty());
  EXPECT_FALSE(std::filesystem::exists(sv::supervisor_state_path(fx.app_data())));
}

// The recovery settles job folders and the supervisor's state only: working
// files a killed writer left beside the tracks stay where they are, as old
// as they may be; the job that runs again cleans up its own.
TEST_F(Recovery, LeftoversOfKilledWritersStayInTheTracks) {
  const auto tracks = zorvela::track_paths::tracks_root(fx.runtime_root());
  // Two names carry a uuid as a temporary file would, one lies directly in the root instead of a
  // project folder, and two are plain names next to them.
  const std::vector<std::filesystem::path> files = {tracks / "p1" / ("v.track." + zorvela::uuid4() + ".partial"),
                                                    tracks / "p2" / (".v.analysis.json." + zorvela::uuid4() + ".tmp"),
                                                    tracks / "p1" / "v.track", tracks / "p2" / "v.track.partial",
                                                    tracks / ("loose." + zorvela::uuid4() + ".partial")};
  for (const auto& p : files) {
    put(p, "x");
    // Dated an hour back, so that a file cannot survive merely because it looks fresh.
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  sv::app_setup_recover(sup);
  for (const auto& p : files) EXPECT_EQ(read_text(p), "x") << p;
}

// One folder per case, all handled by a single call, so a fault in one folder must not keep the
// others from being settled. Only solo and old-queue run again, and only their results need
// waiting for.
TEST_F(Recovery, SweepSettlesJobFoldersByTheirStatus) {
  // A live job started alone: its old process is ended and it runs again.
  put(fx.job("solo") / zorvela::job_folder::kTaskFile, json::dumps(JobFixture::task("solo", "p9")));
  const pid_t solo_old = stale_job("solo");
  put(fx.job("solo") / zorvela::job_folder::kStatusFile,
      R"({"status": "running", "wrapper_pid": )" + std::to_string(solo_old) + "}");
  // A job once started by a queue that is no longer unfinished runs again like any other.
  put(fx.job("old-queue") / zorvela::job_folder::kTaskFile,
      json::dumps(JobFixture::task("old-queue", "p9", {{"runtime_batch_id", "tracking-batch-gone"}})));
  put(fx.job("old-queue") / zorvela::job_folder::kStatusFile, R"({"status": "queued"})");
  // A job being stopped, with no recorded process.
  put(fx.job("halting") / zorvela::job_folder::kStatusFile, R"({"status": "stopping"})");
  // Live, without a task; live with a broken task; live with an array as its task.
  put(fx.job("notask") / zorvela::job_folder::kStatusFile, R"({"status": "paused"})");
  // A link where its stop request goes stays; the stop request lands where it resolves.
  put(fx.app_data() / "elsewhere.json", "old");
  std::filesystem::create_symlink(fx.app_data() / "elsewhere.json",
                                  fx.job("notask") / zorvela::job_folder::kControlFile);
  put(fx.job("broken") / zorvela::job_folder::kStatusFile, R"({"status": "starting"})");
  put(fx.job("broken") / zorvela::job_folder::kTaskFile, "{");
  put(fx.job("array") / zorvela::job_folder::kStatusFile, R"({"status": "initializing"})");
  put(fx.job("array") / zorvela::job_folder::kTaskFile, "[1]");
  // Finished jobs keep their files.
  for (const char* s : {"idle", "completed", "error"})
    put(fx.job(std::string("final-") + s) / zorvela::job_folder::kStatusFile,
        std::string(R"({"status": ")") + s + "\"}");
  // A recorded id of an unrelated process is not ended.
  proc::SpawnOptions o;
  // Started without a task path among its arguments, which is the difference from the processes
  // made by stale_job.
  o.argv = {"/usr/bin/python3", "-c", "import time; time.sleep(60)"};
  stale.push_back(proc::spawn(o));
  const pid_t stranger = stale.back().pid();
  put(fx.job("strange") / zorvela::job_folder::kStatusFile,
      R"({"status": "stopping", "wrapper_pid": )" + std::to_string(stranger) + "}");

  sv::app_setup_recover(sup);

  EXPECT_TRUE(wait_until([&] { return ended(solo_old); }));
  // The restarted job script removes the stop request as it starts, so it may be gone already.
  try {
    // The stop request {"action":"stop","reason":"app_startup_cleanup"} is 48 characters long. A
    // missing file makes read_text throw, which is accepted here; a file with other content of
    // another length is not.
    EXPECT_EQ(read_text(fx.job("solo") / zorvela::job_folder::kControlFile).size(), 48u);
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(wait_until([&] { return fx.status("solo")["status"] == "completed"; }));
  // A different pid shows that a new process finished the job, not the old one.
  EXPECT_NE(fx.status("solo")["wrapper_pid"], solo_old);

  EXPECT_TRUE(wait_until([&] { return fx.status("old-queue")["status"] == "completed"; }));
  // Read without waiting: a job that was already stopping is settled by the call itself and is not
  // started again.
  EXPECT_EQ(fx.status("halting")["status"], "idle");
  EXPECT_EQ(fx.status("halting")["message"], "Tracking stopped");
  EXPECT_FALSE(std::filesystem::exists(fx.job("halting") / zorvela::job_folder::kControlFile));

  // The three bad tasks end with different messages: a missing file could not be recovered, text
  // that does not parse is invalid, and valid JSON that is not an object gives
  // tracking_task_invalid. For the first two only the start is compared, as the rest depends on
  // the underlying error.
  EXPECT_EQ(fx.status("notask")["status"], "error");
  EXPECT_TRUE(
      fx.status("notask")["message"].get<std::string>().starts_with("Tracking replay task could not be recovered: "));
  EXPECT_EQ(read_text(fx.job("notask") / zorvela::job_folder::kControlFile),
            R"({"action":"stop","reason":"app_startup_cleanup"})");
  // symlink_status looks at the link itself, where a plain status call would follow it and report
  // the regular file behind it.
  EXPECT_TRUE(std::filesystem::is_symlink(
      std::filesystem::symlink_status(fx.job("notask") / zorvela::job_folder::kControlFile)));
  EXPECT_EQ(read_text(fx.app_data() / "elsewhere.json"), R"({"action":"stop","reason":"app_startup_cleanup"})");
  EXPECT_TRUE(fx.status("broken")["message"].get<std::string>().starts_with("Tracking replay task is invalid: "));
  EXPECT_EQ(fx.status("array")["message"], "Tracking replay restart failed: tracking_task_invalid");
  for (const char* s : {"idle", "completed", "error"}) {
    // Compared as text, so even rewriting a finished job's status with the same values in another
    // layout would fail.
    EXPECT_EQ(read_text(fx.job(std::string("final-") + s) / zorvela::job_folder::kStatusFile),
              std::string(R"({"status": ")") + s + "\"}");
    EXPECT_FALSE(std::filesystem::exists(fx.job(std::string("final-") + s) / zorvela::job_folder::kControlFile));
  }
  // The job is settled as idle although the process it recorded lives on: a pid in a status file
  // is not enough to end a process.
  EXPECT_FALSE(ended(stranger));
  EXPECT_EQ(fx.status("strange")["status"], "idle");
}

// A task without a text video id runs again under the folder's name, read
// with bad bytes replaced.
TEST_F(Recovery, ALiveJobWithoutAVideoIdRestartsUnderItsFolderName) {
  // The single byte e9 is not valid UTF-8 and is read as U+FFFD, whose bytes are ef bf bd. The two
  // strings therefore name two different folders.
  const std::string raw = "caf\xe9", readable = "caf\xef\xbf\xbd";
  // The number 5 replaces the text id "x", so the folder name is all that is left to name the job.
  put(fx.job(raw) / zorvela::job_folder::kTaskFile, json::dumps(JobFixture::task("x", "p9", {{"video_ident", 5}})));
  put(fx.job(raw) / zorvela::job_folder::kStatusFile, R"({"status": "running"})");
  sv::app_setup_recover(sup);
  EXPECT_TRUE(wait_until([&] { return fx.status(readable)["status"] == "completed"; }));
  // The job that runs again reports under the readable name, so the original folder keeps the
  // status that recovery gave it before the restart.
  EXPECT_EQ(fx.status(raw)["status"], "recovering");
}

// A job that another running instance started is its, not ours to restart;
// an owner whose id now names a later process no longer holds it.
TEST_F(Recovery, AJobOfALiveOwnerIsLeftAlone) {
  proc::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c", "import time; time.sleep(60)"};
  stale.push_back(proc::spawn(o));
  const pid_t owner = stale.back().pid();
  // A pid can be reused once its process is gone, so the owner is identified by pid and start time
  // together.
  const auto owner_start = proc::start_time(owner);
  ASSERT_TRUE(owner_start);
  for (const char* video : {"owned", "orphan"}) {
    put(fx.job(video) / zorvela::job_folder::kTaskFile, json::dumps(JobFixture::task(video, "p9")));
    const pid_t job = stale_job(video);
    // Both jobs name the same live pid, but orphan records a start time one higher than the real
    // one. If the owner started at 1000, owned stores 1000 and matches, while orphan stores 1001
    // and counts as abandoned.
    const auto recorded = *owner_start + (std::string(video) == "orphan" ? 1 : 0);
    put(fx.job(video) / zorvela::job_folder::kStatusFile,
        R"({"status": "running", "wrapper_pid": )" + std::to_string(job) + R"(, "owner_pid": )" +
            std::to_string(owner) + R"(, "owner_start_time": )" + std::to_string(recorded) + "}");
  }
  // Taken before recovery as the reference for the check that the file was not touched.
  const std::string owned_status = read_text(fx.job("owned") / zorvela::job_folder::kStatusFile);
  // The pids are read back now because a job that runs again replaces its wrapper_pid.
  const pid_t owned_job = fx.status("owned")["wrapper_pid"].get<int>();
  const pid_t orphan_job = fx.status("orphan")["wrapper_pid"].get<int>();

  sv::app_setup_recover(sup);

  // Waiting for orphan first proves that the sweep did its work, so the unchanged state of owned
  // below is not just a matter of looking too early.
  EXPECT_TRUE(wait_until([&] { return fx.status("orphan")["status"] == "completed"; }));
  EXPECT_TRUE(ended(orphan_job));
  EXPECT_EQ(read_text(fx.job("owned") / zorvela::job_folder::kStatusFile), owned_status);
  EXPECT_FALSE(std::filesystem::exists(fx.job("owned") / zorvela::job_folder::kControlFile));
  EXPECT_FALSE(ended(owned_job));
}

// Recovers in two steps, job folders first and queues second, so that the state between them can
// be checked. No old job process may be left when the surviving queue starts the same videos
// again.
TEST_F(Recovery, BatchesAreSettledAndOneQueueResumes) {
  // Project A: a pending cancellation whose current index lies beyond its plan.
  // B (earlier) and C (later): two unfinished queues; D: settled.
  json::Value batches = json::Value::object();
  // The counters contradict the plan on purpose: 3 completed and 2 failed out of 4 targets would
  // leave -1 to cancel, and the expected cancelledJobs is 0. Index 9 lies outside the valid 0 to
  // 3.
  batches["A"] = batch("A", "cancelling", "2025-01-01T08:00:00+00:00",
                       {target("a1", batch_task("a1", "A")), target("a2", batch_task("a2", "A")),
                        target("a3", batch_task("a3", "A")), target("a4", batch_task("a4", "A"))},
                       {{"completedJobs", 3}, {"failedJobs", 2}, {"currentJobIndex", 9}});
  // C is stored ahead of B although it started a day later, so taking the first stored queue would
  // resume the wrong one. The single target is wrapped in an explicit array, as braces around one
  // value could be read as that value itself.
  batches["C"] =
      batch("C", "running", "2025-01-02T10:00:00+00:00", json::Value::array({target("c1", batch_task("c1", "C"))}));
  batches["B"] = batch("B", "queued", "2025-01-01T09:00:00+00:00",
                       {target("b1", batch_task("b1", "B")), target("b2", batch_task("b2", "B"))});
  batches["D"] = batch("D", "completed", "2024-12-01T09:00:00+00:00",
                       json::Value::array({target("d1", batch_task("d1", "D"))}), {{"currentJobIndex", nullptr}});
  // Still marked queued, but with a cancellation requested. It must end as cancelled with its one
  // target counted, and not compete with B and C for being resumed.
  batches["E"] = batch("E", "queued", "2025-01-03T09:00:00+00:00",
                       json::Value::array({target("e1", batch_task("e1", "E"))}), {{"cancelRequested", true}});
  write_state(batches);
  // The current jobs of B and C were running when the program died.
  for (const auto& [video, project] : {std::pair{"b1", "B"}, std::pair{"c1", "C"}}) {
    put(fx.job(video) / zorvela::job_folder::kTaskFile, json::dumps(batch_task(video, project)));
    const pid_t old = stale_job(video);
    put(fx.job(video) / zorvela::job_folder::kStatusFile,
        R"({"status": "running", "wrapper_pid": )" + std::to_string(old) + "}");
  }
  // The loop above started b1 before c1, and stale keeps that order.
  const pid_t b1_old = stale[0].pid(), c1_old = stale[1].pid();

  sv::recover_tracking_jobs(sup);
  // A queue's job is not restarted beside the queue: the queue runs it again.
  EXPECT_TRUE(wait_until([&] { return ended(b1_old) && ended(c1_old); }));
  EXPECT_EQ(fx.status("b1")["status"], "idle");
  EXPECT_EQ(fx.status("c1")["status"], "idle");
  // Has to be checked before the queues are recovered, since a job started by then would have come
  // from the sweep alone.
  EXPECT_TRUE(sup.jobs().registered_names().empty());

  sv::recover_supervisor_state(sup);
  ASSERT_TRUE(wait_until(
      [&] {
        // The queue runs on a worker that changes the state, so each poll takes the lock and gives
        // it back before the next one.
        auto guard = sup.state_lock.lock();
        return sup.state.batches["B"].status == "completed";
      },
      std::chrono::seconds(30)));
  // The batch can be marked completed before its worker has returned; the file is read only after
  // that, when nothing is left to write to it.
  ASSERT_TRUE(sup.wait_for_workers(std::chrono::seconds(10)));

  const json::Value state = state_file();
  const json::Value& a = state["batches"]["A"];
  EXPECT_EQ(a["status"], "cancelled");
  EXPECT_EQ(a["cancelRequested"], true);
  EXPECT_EQ(a["cancelledJobs"], 0);
  EXPECT_TRUE(a["currentJobIndex"].is_null() && a["currentFilename"].is_null());
  EXPECT_TRUE(a["finishedAt"].is_string());
  const json::Value& c = state["batches"]["C"];
  EXPECT_EQ(c["status"], "interrupted");
  EXPECT_EQ(c["lastError"], "A second recovered queue was stopped to preserve serial file tracking");
  EXPECT_TRUE(c["currentJobIndex"].is_null());
  EXPECT_EQ(state["batches"]["E"]["status"], "cancelled");
  EXPECT_EQ(state["batches"]["E"]["cancelledJobs"], 1);
  EXPECT_EQ(state["batches"]["D"]["status"], "completed");
  // b1 counts once although it was started in both runs, so the two targets give 2.
  EXPECT_EQ(state["batches"]["B"]["completedJobs"], 2);

  std::vector<std::string> head;
  // Only the first five events have a fixed place, with revisions 8 to 12 following the stored 7.
  // What the running queue adds later is checked by its last event alone.
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& e = state["events"][i];
    EXPECT_EQ(e["revision"], 8 + i);
    head.push_back(e["eventType"].get<std::string>() + " " +
                   (e["projectId"].is_string() ? e["projectId"].get<std::string>() : "-"));
  }
  // Both cancellations come first, then the interrupted queue, then the event for the recovery as
  // a whole. B starts running only after that, so its worker never sees the other queues
  // unsettled.
  EXPECT_EQ(head, (std::vector<std::string>{"tracking.batch.cancelled A", "tracking.batch.cancelled E",
                                            "tracking.batch.interrupted C", "runtime.recovered -",
                                            "tracking.batch.running B"}));
  EXPECT_EQ(state["events"][0]["message"], "Pending cancellation was finalized during application recovery");
  EXPECT_EQ(state["events"][3]["message"], "Durable runtime state recovered after application restart");
  EXPECT_EQ(state["events"][3]["status"], "running");
  EXPECT_EQ(state["events"].back()["eventType"], "tracking.batch.finished");
  // C's job was stopped and stays stopped; B's ran again under the queue.
  EXPECT_EQ(fx.status("c1")["status"], "idle");
  EXPECT_EQ(fx.status("b1")["status"], "completed");
  EXPECT_EQ(fx.status("b2")["status"], "completed");
  // The second job starts after the first has finished, so the queue runs them one at a time.
  EXPECT_GT(fx.status("b2")["started_ns"].get<std::int64_t>(), fx.status("b1")["finished_ns"].get<std::int64_t>());
}

// Each text differs from a loadable file in one respect. Recovery must take nothing from it, leave
// it in place and put exactly one copy beside it.
TEST_F(Recovery, UnusableStateFilesChangeNothingAndAreKeptAside) {
  json::Value batches = json::Value::object();
  batches["B"] =
      batch("B", "queued", "2025-01-01T09:00:00+00:00", json::Value::array({target("b1", batch_task("b1", "B"))}));
  // Writes a valid file first, which is read back and varied, so that each variant fails for its
  // own fault only.
  write_state(batches);
  json::Value doc = json::loads(read_text(sv::supervisor_state_path(fx.app_data())));
  doc["schema"] = "zorvela-runtime-supervisor-state-v2";
  const std::string wrong_schema = json::dumps(doc);
  doc["schema"] = "zorvela-runtime-supervisor-state-v1";
  doc.erase("events");
  const std::string no_events = json::dumps(doc);
  doc["events"] = json::Value::array();
  const std::string good = json::dumps(doc);
  // A key given twice, or more than white space after the document.
  const std::string twice = "{\"revision\": 1, " + good.substr(1), trailing = good + " x";
  // One faulty event, or a plan's target without its task data, fails the whole file.
  json::Value faulty = doc;
  // The first event is well formed and the second has a negative revision and no eventType, so a
  // loader that kept the good entries would be noticed.
  faulty["events"] = json::Value::array(
      {{{"revision", 1}, {"occurredAt", "t"}, {"eventType", "a"}}, {{"revision", -1}, {"occurredAt", "t"}}});
  const std::string bad_event = json::dumps(faulty);
  faulty = doc;
  faulty["batches"]["B"]["plan"]["targets"][0].erase("taskData");
  const std::string bad_target = json::dumps(faulty);
  const auto folder = sv::supervisor_state_path(fx.app_data()).parent_path();
  for (const std::string& text :
       {wrong_schema, no_events, std::string("not json"), twice, trailing, bad_event, bad_target}) {
    // Empties the folder each round, as the copy kept from the previous text would otherwise be
    // counted again.
    for (const auto& e : std::filesystem::directory_iterator(folder)) std::filesystem::remove(e.path());
    put(sv::supervisor_state_path(fx.app_data()), text);
    sv::recover_supervisor_state(sup);
    // The stored revision is 7, so 0 shows that not even the revision was taken over.
    EXPECT_EQ(sup.state.revision, 0u);
    EXPECT_TRUE(sup.state.batches.empty());
    EXPECT_EQ(read_text(sv::supervisor_state_path(fx.app_data())), text);
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().filename() != "state.json") aside.push_back(read_text(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{text});
  }
  // A wait of zero succeeds only when no worker is running. The stored queue B is unfinished and
  // would have started one had any of the texts been accepted.
  EXPECT_TRUE(sup.wait_for_workers(std::chrono::milliseconds(0)));
}

TEST_F(Recovery, SettledStateGetsOneEventAndNoWorker) {
  json::Value batches = json::Value::object();
  batches["D"] =
      batch("D", "completed", "2024-12-01T09:00:00+00:00", json::Value::array({target("d1", batch_task("d1", "D"))}));
  // Written out by hand to choose revision 41; the single recovery event then makes it 42.
  json::Value s = {{"schema", "zorvela-runtime-supervisor-state-v1"},
                   {"revision", 41},
                   {"updatedAt", "2025-01-01T00:00:00+00:00"},
                   {"batches", batches},
                   {"events", json::Value::array()}};
  put(sv::supervisor_state_path(fx.app_data()), json::dumps(s));  // no inventoryFingerprint
  sv::recover_supervisor_state(sup);
  EXPECT_TRUE(sup.wait_for_workers(std::chrono::milliseconds(0)));
  const json::Value state = state_file();
  EXPECT_EQ(state["revision"], 42);
  ASSERT_EQ(state["events"].size(), 1u);
  EXPECT_EQ(state["events"][0]["eventType"], "runtime.recovered");
  EXPECT_EQ(state["inventoryFingerprint"], "");
}

}  // namespace
