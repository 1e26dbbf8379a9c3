/*
 * Puts jobs and batches that an earlier run left unfinished into a settled state at start-up. The
 * first stage walks the job folders, ends leftover processes and replays single jobs from their
 * task files. The second stage loads the saved batches, finishes pending cancellations, keeps one
 * queue and interrupts the others, then hands the kept queue to a worker. Both stages read the
 * same state file, the first just to learn which jobs belong to a queue.
 */
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "base/atomic_file.h"
#include "base/text.h"
#include "base/time.h"
#include "runtime_supervisor/supervisor.h"

#include "capture_feeds/child_output.h"

namespace zorvela::supervisor {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kCleanupControl = R"({"action":"stop","reason":"app_startup_cleanup"})";
constexpr std::string_view kSecondQueue = "A second recovered queue was stopped to preserve serial file tracking";

void stop_recorded_process(const supervisor::JobPaths& paths) {
  auto pid = supervisor::read_recorded_tracking_pid(paths.status);
  // The id comes from an earlier run and may by now name another process.
  if (pid && supervisor::is_job_process(*pid, paths.task)) feeds::kill_process_tree(*pid);
}

}  // namespace

void recover_tracking_jobs(RuntimeSupervisor& sup) {
  const fsys::path tracking = sup.jobs().tracking_dir();
  std::error_code ec;
  fsys::directory_iterator it(tracking, ec), end;
  if (ec) return;
  // Paths are gathered first because the loop below writes into these folders and starts jobs,
  // which should not happen under a live directory iterator.
  std::vector<fsys::path> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Batches that the state file still holds as unfinished: their jobs are
  // theirs to run again, one after another, after stage 2 has settled them.
  std::set<std::string> unfinished_batches;
  // Read from disk because sup.state is filled later, in stage 2. A read or parse that throws, or
  // another schema, leaves the set empty, and then no job is held back for a queue.
  try {
    auto data = records::deserialize_supervisor_state(fs::read_file(supervisor_state_path(sup.app_data()).string()));
    if (data.schema == records::kSupervisorSchema)
      for (const auto& [project, b] : data.batches)
        if (!is_terminal_batch_status(b.status)) unfinished_batches.insert(b.batchId);
  } catch (const std::exception&) {
  }
  for (const auto& folder : entries) {
    const std::string name = folder.filename().string();
    supervisor::JobPaths paths;
    try {
      paths = supervisor::job_paths(tracking, name);
    } catch (const std::exception&) {
      continue;
    }
    if (!fsys::exists(paths.status, ec)) continue;
    json::Value status;
    try {
      status = json::loads(fs::read_file(paths.status.string()));
    } catch (const std::exception&) {
      continue;
    }
    auto word = json::text_member(status, "status");
    if (!word) continue;
    // Another running instance's job: restarting it here would throw away
    // the frames it has tracked and run it twice.
    if (status::is_active_tracking_status(*word) && supervisor::job_owner_alive(paths.status)) continue;
    // A stop was already asked for, so it is carried through and the job is not replayed.
    if (*word == "stopping") {
      stop_recorded_process(paths);
      supervisor::write_tracking_status(paths.status, "idle", "Tracking stopped");
      continue;
    }
    // Just these six words lead on to a replay; a job marked completed, error or idle keeps its
    // status.
    if (*word != "queued" && *word != "paused" && *word != "running" && *word != "starting" && *word != "recovering" &&
        *word != "initializing")
      continue;
    try {
      fsys::create_directories(paths.folder, ec);
      // The stop request is written before the process is ended. A failed write is ignored, since
      // ending the process below does not depend on it.
      fs::atomic_write(paths.control.string(), kCleanupControl, {.temp_name = "", .fsync = true});
    } catch (const std::exception&) {
    }
    // The old process has to be ended before the restart below, or two processes could write to
    // the same job folder.
    stop_recorded_process(paths);
    std::string task_text;
    try {
      task_text = fs::read_file(paths.task.string());
    } catch (const std::exception& e) {
      supervisor::write_tracking_status(paths.status, "error",
                                        "Tracking replay task could not be recovered: " + std::string(e.what()));
      continue;
    }
    json::Value task;
    try {
      task = json::loads(task_text);
    } catch (const std::exception& e) {
      supervisor::write_tracking_status(paths.status, "error",
                                        "Tracking replay task is invalid: " + std::string(e.what()));
      continue;
    }
    // Restarting a queue's job here would run it beside the queue's own
    // next start (or beside a job of the queue that recovery keeps).
    if (auto batch = json::text_member(task, "runtime_batch_id"); batch && unfinished_batches.count(*batch)) {
      supervisor::write_tracking_status(paths.status, "idle", "Tracking stopped");
      continue;
    }
    // A folder name that is not UTF-8 cannot be a video id as it stands.
    const std::string video = json::text_member(task, "video_ident").value_or(text::decode_replace(name));
    const std::string project = json::text_member(task, "project_ident").value_or("unknown");
    // Written before the start, so that the error text of a failed start comes last and stays in
    // the file.
    supervisor::write_tracking_status(paths.status, "recovering",
                                      "Restarting complete-frame replay from the finalized source video");
    // The outcome holds a text on failure and nothing on success, so this branch handles the
    // failed start.
    if (auto err = sup.start_video_tracking(project, "", video, records::write_compact(task)))
      supervisor::write_tracking_status(paths.status, "error", "Tracking replay restart failed: " + *err);
  }
}

// Settles every batch in a local copy first, then installs it, saves it, stops jobs and starts the
// worker. Say A and B are running, started at 09:00 and 10:00, and C is cancelling: A stays
// running, B becomes interrupted, C becomes cancelled, the current jobs of B and C are stopped,
// and a worker starts for A.
void recover_supervisor_state(RuntimeSupervisor& sup) {
  const fsys::path path = supervisor_state_path(sup.app_data());
  const auto read = fs::try_read_file(path.string());
  if (!read) return;
  const std::string& text = *read;
  RuntimeSupervisorData data;
  bool usable = true;
  try {
    data = records::deserialize_supervisor_state(text);
    usable = data.schema == records::kSupervisorSchema;
  } catch (const std::exception&) {
    usable = false;
  }
  if (!usable) {
    // The file stays as it is, and a copy is kept aside: the next write of
    // the fresh state would otherwise replace it.
    try {
      const fsys::path aside =
          path.parent_path() / ("state.unreadable-" + time::format_utc(time::Clock::now(), "%Y%m%d-%H%M%S") + ".json");
      fs::atomic_write(aside.string(), text, {.temp_name = "", .fsync = true});
    } catch (const std::exception&) {
    }
    return;
  }

  struct StopRequest {
    std::string project, group, video;
  };
  std::vector<std::string> cancelled, candidates, interrupted;
  std::vector<StopRequest> stops;
  const std::string now = time::utc_rfc3339();
  // Has to run before clear_current, which resets the index read here. An index beyond the targets
  // is passed over, so no stop is noted for it.
  auto note_stop = [&](const std::string& project, const RuntimeTrackingBatch& b) {
    if (b.currentJobIndex && *b.currentJobIndex < b.plan.targets.size()) {
      const auto& t = b.plan.targets[*b.currentJobIndex];
      stops.push_back({project, t.groupId, t.trackingVideoId});
    }
  };
  auto clear_current = [&](RuntimeTrackingBatch& b) {
    b.currentJobIndex.reset();
    b.currentFilename.reset();
    b.currentGroupName.reset();
    b.currentArenaName.reset();
    b.finishedAt = now;
  };
  for (auto& [project, b] : data.batches) {
    if (is_terminal_batch_status(b.status)) continue;
    if (b.status == "cancelling" || b.cancelRequested) {
      note_stop(project, b);
      b.status = "cancelled";
      b.cancelRequested = true;
      // The sum stops at UINT64_MAX instead of wrapping. With 10 jobs in total, 4 completed and 1
      // failed, done is 5 and 5 count as cancelled; when done reaches the total or exceeds it, the
      // count is 0.
      const std::uint64_t done =
          b.completedJobs > UINT64_MAX - b.failedJobs ? UINT64_MAX : b.completedJobs + b.failedJobs;
      b.cancelledJobs = b.totalJobs > done ? b.totalJobs - done : 0;
      clear_current(b);
      cancelled.push_back(project);
    } else {
      b.status = "running";
      b.finishedAt.reset();
      candidates.push_back(project);
    }
  }
  // Earliest start first, so the longest-standing queue is the one kept; equal start times keep
  // the order of the map.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
    return data.batches[a].startedAt < data.batches[b].startedAt;
  });
  // Index 0 is the queue that goes on, so the loop begins at 1 and does nothing for one candidate
  // or none.
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    auto& b = data.batches[candidates[i]];
    note_stop(candidates[i], b);
    b.status = "interrupted";
    b.lastError = std::string(kSecondQueue);
    clear_current(b);
    interrupted.push_back(candidates[i]);
  }
  for (const auto& p : cancelled)
    push_runtime_event(data, "tracking.batch.cancelled", p, data.batches[p].batchId, std::nullopt, "cancelled",
                       std::string("Pending cancellation was finalized during application recovery"));
  for (const auto& p : interrupted)
    push_runtime_event(data, "tracking.batch.interrupted", p, data.batches[p].batchId, std::nullopt, "interrupted",
                       std::string(kSecondQueue));
  push_runtime_event(data, "runtime.recovered", std::nullopt, std::nullopt, std::nullopt, "running",
                     std::string("Durable runtime state recovered after application restart"));
  {
    // The guard ends with this block, so the state lock is not held during the disk write and the
    // stops below.
    auto guard = sup.state_lock.lock();
    if (guard) sup.state = data;
  }
  sup.persist_supervisor_state(data);
  for (const auto& s : stops) sup.stop_video_tracking(s.project, s.group, s.video);
  // Last of all, so that the jobs of the dropped queues have been asked to stop before the kept
  // queue starts its own.
  if (!candidates.empty()) sup.ensure_supervisor_worker(candidates.front());
}

// The order matters: stage 1 needs the batch statuses as the last run saved them to know which
// jobs to leave to their queue, and stage 2 rewrites those statuses.
void app_setup_recover(RuntimeSupervisor& sup) {
  recover_tracking_jobs(sup);
  recover_supervisor_state(sup);
}

}  // namespace zorvela::supervisor
