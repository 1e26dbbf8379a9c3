/*
 * Works through one project's tracking batch, job after job, until the batch finishes, is
 * cancelled or the supervisor is stopping. The loop selects a target by the batch's current index,
 * starts its tracking or joins a run already active, then polls the status until the job completes
 * or fails. Batch records live in the supervisor's shared state under its lock, and every change
 * to them goes through one helper that also saves and announces it. Job ends move the index
 * forward, so the stored record alone tells a later run where to continue.
 */
#include <cmath>
#include <thread>

#include "base/job_folder.h"
#include "base/time.h"
#include "runtime_supervisor/supervisor.h"

namespace zorvela::supervisor {

namespace {

// Gone means that no batch is stored under the project id, Unavailable that the state lock could
// not be had. In both cases the change was not run.
enum class Change { Done, Gone, Unavailable };

// A batch that ends has no job in hand and no progress of one.
void clear_current_job(RuntimeTrackingBatch& b) {
  b.currentJobIndex.reset();
  b.currentFilename.reset();
  b.currentGroupName.reset();
  b.currentArenaName.reset();
  b.currentProcessedFrames.reset();
  b.currentTotalFrames.reset();
  b.currentProgressPercent.reset();
}

// The worker's pattern: change under the lock, record the event, copy,
// release, persist the copy, announce it only when it was written.
template <class F>
Change change_batch(RuntimeSupervisor& sup, const std::string& project_id, F&& change) {
  // Filled under the lock and used after it, so the slow write does not hold up other users of the
  // state. The announced revision is the one in this copy, even if the state has moved on since.
  // Done says that the change was made in memory, also when the write failed.
  RuntimeSupervisorData copy;
  {
    auto guard = sup.state_lock.lock();
    if (!guard) return Change::Unavailable;
    auto it = sup.state.batches.find(project_id);
    if (it == sup.state.batches.end()) return Change::Gone;
    change(it->second, sup.state);
    copy = sup.state;
  }
  if (!sup.persist_supervisor_state(copy)) sup.emit_runtime_state_changed(copy.revision, project_id);
  return Change::Done;
}

// Tests against the room left before adding, so the sum cannot wrap round to a small count.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Gives no value for a missing or non-numeric field, so that "unknown" stays distinct from zero
// frames. Negative numbers and NaN become 0, and fractions are cut: 12.7 gives 12.
std::optional<std::uint64_t> frame_count(const json::Value& status, const char* key) {
  if (!status.is_object()) return std::nullopt;
  auto it = status.find(key);
  if (it == status.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  double d = it->get<double>();
  if (std::isnan(d) || d <= 0) return 0;
  // The constant is 2^64, the first double too large for the result type. Casting it or anything
  // above would be undefined behaviour, so it is capped first.
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(d);
}

// Anything without a readable status counts as "idle": before the start that leads to a start,
// while polling it ends the job as failed.
std::string status_text(const json::Value& status) {
  if (status.is_object()) {
    auto it = status.find("status");
    if (it != status.end() && it->is_string()) return it->get<std::string>();
  }
  return "idle";
}

std::string job_failure_text(const json::Value& status) {
  const json::Value* value = nullptr;
  if (status.is_object()) {
    // "error" wins over "message" by being present. If it is there but not a string, the general
    // text is used and "message" is not looked at.
    if (status.contains("error")) value = &status["error"];
    else if (status.contains("message")) value = &status["message"];
  }
  if (value && value->is_string()) return value->get<std::string>();
  return "Tracking stopped before complete-video replay finished";
}

// False means that the lock or the batch is not to be had; *cancel is written only when the result
// is true.
bool state_available(RuntimeSupervisor& sup, const std::string& project_id, bool* cancel) {
  auto guard = sup.state_lock.lock();
  if (!guard) return false;
  auto it = sup.state.batches.find(project_id);
  if (it == sup.state.batches.end()) return false;
  *cancel = it->second.cancelRequested;
  return true;
}

}  // namespace

// Closes the batch as cancelled. An empty result means success, otherwise it holds the reason why
// the batch could not be changed.
Outcome finalize_batch_cancellation(RuntimeSupervisor& sup, const std::string& project_id) {
  auto r = change_batch(sup, project_id, [&](RuntimeTrackingBatch& b, RuntimeSupervisorData& state) {
    const std::string now = time::utc_rfc3339();
    b.status = "cancelled";
    const std::uint64_t done = saturating_add(b.completedJobs, b.failedJobs);
    // Jobs neither completed nor failed count as cancelled, the current one included: of 10 jobs
    // with 3 completed and 1 failed, 6 are cancelled. The comparison keeps the unsigned
    // subtraction from wrapping.
    b.cancelledJobs = b.totalJobs > done ? b.totalJobs - done : 0;
    clear_current_job(b);
    b.finishedAt = now;
    b.updatedAt = now;
    push_runtime_event(state, "tracking.batch.cancelled", project_id, b.batchId, std::nullopt, "cancelled");
  });
  if (r == Change::Unavailable) return std::string(kStateUnavailable);
  if (r == Change::Gone) return std::string(kBatchGone);
  return std::nullopt;
}

// Counts the failure and moves past the job, so the batch goes on with the next target instead of
// ending.
Outcome fail_tracking_job(RuntimeSupervisor& sup, const std::string& project_id, const std::string& job_id,
                          const std::string& failure) {
  auto r = change_batch(sup, project_id, [&](RuntimeTrackingBatch& b, RuntimeSupervisorData& state) {
    b.failedJobs = saturating_add(b.failedJobs, 1);
    // The fallback takes off 1 because failedJobs has just been raised. With 2 completed and the
    // first failure, 2 + 1 - 1 gives index 2 for the failed job, and the step makes it 3.
    b.currentJobIndex = saturating_add(b.currentJobIndex.value_or(b.completedJobs + b.failedJobs - 1), 1);
    b.lastError = failure;
    b.updatedAt = time::utc_rfc3339();
    push_runtime_event(state, "tracking.job.failed", project_id, b.batchId, job_id, "failed", failure);
  });
  if (r == Change::Unavailable) return std::string(kStateUnavailable);
  if (r == Change::Gone) return std::string(kBatchGone);
  return std::nullopt;
}

// Returns made because the supervisor is stopping leave the batch unfinished with its current
// index in place, so that a later call resumes at the same job. The other ways out close the batch
// as cancelled or finished.
void supervisor_batch_loop(RuntimeSupervisor& sup, const std::string& project_id) {
  // A terminal batch is never changed again.
  {
    auto guard = sup.state_lock.lock();
    if (!guard) return;
    auto it = sup.state.batches.find(project_id);
    if (it != sup.state.batches.end() && is_terminal_batch_status(it->second.status)) return;
  }
  // 1. Begin.
  change_batch(sup, project_id, [&](RuntimeTrackingBatch& b, RuntimeSupervisorData& state) {
    // A cancel requested before the loop began keeps its status here; the first selection then
    // finalizes it.
    if (!b.cancelRequested) b.status = "running";
    b.updatedAt = time::utc_rfc3339();
    push_runtime_event(state, "tracking.batch.running", project_id, b.batchId, std::nullopt, "running");
  });

  for (;;) {
    if (sup.stopping()) return;
    // 2. Select.
    std::uint64_t index = 0;
    records::RuntimeTrackingTarget target;
    bool finish = false;
    {
      auto guard = sup.state_lock.lock();
      if (!guard) {
        finish = true;
      } else {
        auto it = sup.state.batches.find(project_id);
        if (it == sup.state.batches.end()) {
          finish = true;
        } else if (it->second.cancelRequested) {
          // Finalizing takes the same lock again, so it must be let go first.
          guard->release();
          finalize_batch_cancellation(sup, project_id);
          return;
        } else {
          const auto& b = it->second;
          // A stored index wins, which is how an interrupted job is taken up again. Without one,
          // the count of ended jobs is the next index: 2 completed and 1 failed give 3, the fourth
          // target.
          index = b.currentJobIndex.value_or(saturating_add(b.completedJobs, b.failedJobs));
          if (index >= b.plan.targets.size()) finish = true;
          else target = b.plan.targets[index];
        }
      }
    }
    if (finish) break;
    const std::string& job = target.trackingVideoId;

    // 3. Mark selected, before the start: the queue gate admits only the current job.
    change_batch(sup, project_id, [&](RuntimeTrackingBatch& b, RuntimeSupervisorData& state) {
      b.currentJobIndex = index;
      b.currentFilename = target.filename;
      b.currentGroupName = target.groupName;
      b.currentArenaName = target.arenaName;
      b.currentProcessedFrames = 0;
      b.currentTotalFrames.reset();
      b.currentProgressPercent = 0.0;
      b.updatedAt = time::utc_rfc3339();
      push_runtime_event(state, "tracking.job.selected", project_id, b.batchId, job, "starting");
    });

    // 4. The job's status now.
    std::string current = "idle";
    {
      auto read = sup.video_tracking_status(job);
      if (auto* v = std::get_if<json::Value>(&read)) current = status_text(*v);
    }
    std::optional<std::string> batch_id;
    {
      auto guard = sup.state_lock.lock();
      if (guard) {
        auto it = sup.state.batches.find(project_id);
        if (it != sup.state.batches.end()) batch_id = it->second.batchId;
      }
    }

    // 5. Decide.
    bool follow = true;
    if (current == "completed") {
      json::Value task = read_json_or_empty(job_folder::task_file(sup.jobs().tracking_dir() / job));
      const auto it = task.is_object() ? task.find("runtime_batch_id") : task.end();
      // The task file names the batch that ran the job. A match means that this batch's run
      // completed but was not yet counted, so it is only counted now. A result from another batch
      // does not count and the job runs again.
      if (batch_id && task.is_object() && it != task.end() && it->is_string() && it->get<std::string>() == *batch_id) {
        change_batch(sup, project_id, [&](RuntimeTrackingBatch& b, RuntimeSupervisorData& state) {
          b.completedJobs = saturating_add(b.completedJobs, 1);
          b.currentJobIndex = index + 1;
          b.currentProgressPercent = 100.0;
          b.updatedAt = time::utc_rfc3339();
          push_runtime_event(state, "tracking.job.completed", project_id, b.batchId, job, "completed",
                             std::string("Recovered completed job without replaying it"));
        });
        continue;
      }
      current = "idle";  // run again
    }
    // A job that is already being tracked is not started twice; the loop goes straight to polling
    // it.
    if (!status::is_active_tracking_status(current)) {
      std::string task_text = "{}";
      try {
        // If the task data cannot be written as JSON, the job still starts, with an empty object.
        task_text = records::write_compact(records::sorted_tree(target.taskData));
      } catch (const std::exception&) {
      }
      if (auto err = sup.start_video_tracking(project_id, target.groupId, job, task_text)) {
        // A start that fails while the supervisor is stopping is not held against the job, which
        // stays current.
        if (sup.stopping()) return;
        fail_tracking_job(sup, project_id, job, *err);
        follow = false;
      }
    }
    if (!follow) continue;

    // 6. Poll.
    double last_progress = -1.0;
    bool next = false;
    while (!next) {
      if (sup.stopping()) return;
      bool cancel = false;
      if (!state_available(sup, project_id, &cancel) || cancel) {
        // The job is stopped before the batch is closed, so no tracking is left running for a
        // cancelled batch.
        sup.stop_video_tracking(project_id, target.groupId, job);
        finalize_batch_cancellation(sup, project_id);
        return;
      }
      json::Value status;
      auto read = sup.video_tracking_status(job);
      if (auto* v = std::get_if<json::Value>(&read)) status = *v;
      else status = json::Value{{"status", "error"}, {"error", std::get<std::string>(read)}};
      std::string text = status_text(status);

      // A job whose process has gone without a final status would be waited
      // for forever; it has failed. One more read catches a final status
      // written just before the exit.
      if (text != "completed" && text != "idle" && text != "error" && text != "failed" && !sup.job_process_alive(job)) {
        auto again = sup.video_tracking_status(job);
        // If this second read fails, the earlier status stands and the job is failed just below.
        if (auto* v = std::get_if<json::Value>(&again)) status = *v;
        text = status_text(status);
        if (text != "completed" && text != "idle" && text != "error" && text != "failed") {
          // Ended by the program's own close: not a failure; the job stays current.
          if (sup.stopping()) return;
          fail_tracking_job(sup, project_id, job, "Tracking process ended before it reported a completed result");
          break;
        }
      }

      std::optional<double> progress;
      if (status.is_object()) {
        auto it = status.find("progress_percent");
        if (it != status.end() && it->is_number()) progress = it->get<double>();
      }
      bool record = false;
      // Each record saves the whole state, so small steps are skipped. The distance is taken from
      // the last recorded value, so slow progress still adds up: after 10.0, 10.3 is passed over
      // and 10.6 is recorded.
      if (progress && std::fabs(*progress - last_progress) >= 0.5) record = true;
      // A paused job is recorded at every poll, even when its progress stands still.
      if (text == "paused") record = true;
      if (record) {
        if (progress) last_progress = *progress;
        const auto frames = frame_count(status, "frames");
        const auto total = frame_count(status, "total_frames");
        std::optional<std::string> message;
        if (status.is_object() && status.contains("message") && status["message"].is_string())
          message = status["message"].get<std::string>();
        change_batch(sup, project_id, [&](RuntimeTrackingBatch& b, RuntimeSupervisorData& state) {
          b.currentProcessedFrames = frames;
          b.currentTotalFrames = total;
          b.currentProgressPercent = progress;
          b.updatedAt = time::utc_rfc3339();
          push_runtime_event(state, "tracking.job.progress", project_id, b.batchId, job, text, message);
        });
      }

      if (text == "completed") {
        change_batch(sup, project_id, [&](RuntimeTrackingBatch& b, RuntimeSupervisorData& state) {
          b.completedJobs = saturating_add(b.completedJobs, 1);
          b.currentJobIndex = index + 1;
          b.currentProgressPercent = 100.0;
          b.updatedAt = time::utc_rfc3339();
          push_runtime_event(state, "tracking.job.completed", project_id, b.batchId, job, "completed");
        });
        next = true;
      } else if (text == "idle" || text == "error" || text == "failed") {
        if (sup.stopping()) return;
        fail_tracking_job(sup, project_id, job, job_failure_text(status));
        next = true;
      } else {
        // Other statuses, "paused" among them, keep the job current and are read again after the
        // interval.
        std::this_thread::sleep_for(sup.options().poll_interval);
      }
    }
  }

  // 8. Finish.
  change_batch(sup, project_id, [&](RuntimeTrackingBatch& b, RuntimeSupervisorData& state) {
    const std::string now = time::utc_rfc3339();
    // One failed job is enough for "completed_with_errors"; the successful ones keep their count.
    b.status = b.failedJobs == 0 ? "completed" : "completed_with_errors";
    clear_current_job(b);
    b.finishedAt = now;
    b.updatedAt = now;
    push_runtime_event(state, "tracking.batch.finished", project_id, b.batchId, std::nullopt, b.status);
  });
}

}  // namespace zorvela::supervisor
