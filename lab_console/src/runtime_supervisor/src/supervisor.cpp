/*
 * Keeps one shared record of tracking batches and runtime events, and runs a worker thread for a
 * project whose batch is queued. A start command checks the whole plan, then records the batch,
 * writes the state to disk and announces it under state_lock, and only after that wakes the
 * worker. Cancelling marks the batch under the same lock and stops the current job once the lock
 * is free. Single-video commands go on to the job functions, with queue_gate deciding whether a
 * start may pass while a batch is active. The batch statuses and running_workers tie these
 * together: the first says what is left to do, the second who is already doing it.
 */
#include "runtime_supervisor/supervisor.h"

#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/large_files.h"
#include "base/path_id.h"
#include "base/time.h"

namespace zorvela::supervisor {

namespace fsys = std::filesystem;

namespace {

// The id names a folder, so a colon or a backslash is refused on top of the general check: "C:x"
// and "a\b" both fail here.
bool is_safe_project(const std::string& id) {
  return is_safe_path_component(id) && id.find(':') == std::string::npos && id.find('\\') == std::string::npos;
}

}  // namespace

// Whatever is not listed counts as active. "cancelling" is therefore still active, and a batch
// being cancelled keeps blocking new starts until it reaches one of these four.
bool is_terminal_batch_status(std::string_view s) {
  return s == "completed" || s == "completed_with_errors" || s == "cancelled" || s == "interrupted";
}

// Lower ranks are for jobs still in progress, 10 is for failures, 20 and up for other ends.
// "completed_with_errors" ranks with the failures, not with "completed", and an unknown status
// gets 30, behind all known ones.
unsigned tracking_status_rank(std::string_view s) {
  if (s == "running") return 0;
  if (s == "starting" || s == "recovering" || s == "initializing" || s == "leased") return 1;
  if (s == "paused") return 2;
  if (s == "stopping") return 3;
  if (s == "queued" || s == "awaiting_segments") return 4;
  if (s == "error" || s == "failed" || s == "completed_with_errors") return 10;
  if (s == "completed" || s == "succeeded") return 20;
  if (s == "stopped" || s == "interrupted" || s == "cancelled") return 21;
  return 30;
}

// A missing file and broken JSON give the same empty object, so a caller cannot tell them apart.
// Valid JSON of another kind, such as a list, is returned as it is.
json::Value read_json_or_empty(const fsys::path& path) {
  const auto text = fs::try_read_file(path.string());
  if (!text) return json::Value::object();
  try {
    return json::loads(*text);
  } catch (const std::exception&) {
    return json::Value::object();
  }
}

fsys::path supervisor_state_path(const fsys::path& app_data) { return app_data / "runtime-supervisor" / "state.json"; }

RuntimeSupervisorData fresh_supervisor_state() {
  RuntimeSupervisorData d;
  d.updatedAt = time::utc_rfc3339();
  return d;
}

// Each change to be announced goes through here, since this is where the revision grows;
// persist_supervisor_state orders its writes by that number. The caller holds state_lock whenever
// the state is the shared one.
void push_runtime_event(RuntimeSupervisorData& state, const std::string& event_type,
                        std::optional<std::string> project_id, std::optional<std::string> batch_id,
                        std::optional<std::string> job_id, std::optional<std::string> status,
                        std::optional<std::string> message) {
  // The counter stops at its maximum instead of wrapping to 0, which would make the newest state
  // look like the oldest.
  if (state.revision != UINT64_MAX) ++state.revision;
  const std::string now = time::utc_rfc3339();
  state.updatedAt = now;
  RuntimeEvent e;
  e.revision = state.revision;
  e.occurredAt = now;
  e.eventType = event_type;
  e.projectId = std::move(project_id);
  e.batchId = std::move(batch_id);
  e.jobId = std::move(job_id);
  e.status = std::move(status);
  e.message = std::move(message);
  state.events.push_back(std::move(e));
  // The oldest events go first, so the log keeps the latest kEventLogLimit entries.
  if (state.events.size() > kEventLogLimit)
    state.events.erase(state.events.begin(), state.events.end() - static_cast<std::ptrdiff_t>(kEventLogLimit));
}

// jobs_ is built from the member app_data_, as the parameter has been moved from by then;
// app_data_ must stay declared ahead of jobs_.
RuntimeSupervisor::RuntimeSupervisor(fsys::path app_data, feeds::CaptureFeedManager& feeds, SupervisorOptions options)
    : state(fresh_supervisor_state()),
      app_data_(std::move(app_data)),
      feeds_(feeds),
      jobs_(app_data_),
      options_(options) {}

RuntimeSupervisor::~RuntimeSupervisor() {
  // Set before the threads are collected: a worker about to start its successor checks this flag
  // under threads_mutex_, so it either adds the thread before the swap or sees the flag and adds
  // none.
  stopping_ = true;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    // The joins run without the mutex, because an ending worker may still need it; joining while
    // holding it could wait forever.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void RuntimeSupervisor::set_change_emitter(ChangeEmitter emitter) {
  std::lock_guard<std::mutex> lock(emitter_mutex_);
  emitter_ = std::move(emitter);
}

// Returns an error text, or nothing on success. A skipped older copy also counts as success: with
// revision 7 on disk, a copy at 6 is dropped, while another copy at 7 is written again.
Outcome RuntimeSupervisor::persist_supervisor_state(const RuntimeSupervisorData& copy) {
  std::string text;
  try {
    text = records::serialize_supervisor_state(copy);
  } catch (const std::exception& e) {
    return "Cannot serialize runtime supervisor state: " + std::string(e.what());
  }
  const fsys::path path = supervisor_state_path(app_data_);
  std::lock_guard<std::mutex> lock(persist_mutex_);
  // Copies are written outside the state lock; an older one must not land over a newer one.
  if (last_written_revision_ && copy.revision < *last_written_revision_) return std::nullopt;
  try {
    fs::write_data_file(path.string(), text);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // Advanced only after a successful write, so a failed one does not cause later copies to be
  // skipped.
  last_written_revision_ = copy.revision;
  return std::nullopt;
}

void RuntimeSupervisor::emit_runtime_state_changed(std::uint64_t revision, const std::string& project_id) {
  ChangeEmitter emitter;
  {
    std::lock_guard<std::mutex> lock(emitter_mutex_);
    // Called through a copy, so a callback may replace the emitter without deadlocking on
    // emitter_mutex_. The batch commands call this with state_lock held, so a slow callback holds
    // up all other users of the state.
    emitter = emitter_;
  }
  if (!emitter) return;
  try {
    emitter(revision, project_id);
  } catch (const std::exception&) {
  }
}

// The gate looks at the state when it is called, not when it is made, and keeps a plain pointer to
// this supervisor, which must outlive it. With targets A and B and current index 1, only B of that
// project passes; A and the videos of other projects are refused.
supervisor::QueueGate RuntimeSupervisor::queue_gate() {
  return [this](const std::string& project_id, const std::string& video_id) -> Outcome {
    auto guard = state_lock.lock();
    if (!guard) return std::string(kStateUnavailable);
    for (const auto& [key, batch] : state.batches) {
      if (is_terminal_batch_status(batch.status)) continue;
      const auto& targets = batch.plan.targets;
      // The index is checked against the list before use. A batch without a current job matches no
      // video and so refuses every start.
      if (batch.projectId == project_id && batch.currentJobIndex && *batch.currentJobIndex < targets.size() &&
          targets[*batch.currentJobIndex].trackingVideoId == video_id)
        return std::nullopt;
      return std::string("A project tracking queue is active; only its current complete-video job may start");
    }
    return std::nullopt;
  };
}

Outcome RuntimeSupervisor::start_video_tracking(const std::string& project_id, const std::string& group_id,
                                                const std::string& video_id, const std::string& task_json) {
  // The namespace prefix is needed: inside the class the bare name would find this member instead
  // of the free function.
  return supervisor::start_video_tracking(jobs_, queue_gate(), project_id, group_id, video_id, task_json);
}

Outcome RuntimeSupervisor::restart_video_tracking(const std::string& project_id, const std::string& group_id,
                                                  const std::string& video_id) {
  return supervisor::restart_video_tracking(jobs_, queue_gate(), project_id, group_id, video_id);
}

Outcome RuntimeSupervisor::stop_video_tracking(const std::string& project_id, const std::string& group_id,
                                               const std::string& video_id) {
  return supervisor::stop_video_tracking_process(jobs_, project_id, group_id, video_id);
}

Result<json::Value> RuntimeSupervisor::video_tracking_status(const std::string& video_id) {
  return supervisor::read_video_tracking_status(jobs_, video_id);
}

Result<std::vector<json::Value>> RuntimeSupervisor::list_video_tracking_jobs(
    const std::optional<std::string>& project_id) {
  return supervisor::list_video_tracking_jobs(jobs_, project_id);
}

bool RuntimeSupervisor::job_process_alive(const std::string& video_id) {
  return supervisor::job_process_alive(jobs_, video_id);
}

void RuntimeSupervisor::stop_all_jobs(std::ostream& out) { jobs_.stop_all(out); }

// Safe to call repeatedly for a project: the id in running_workers is the claim, and only the
// caller that inserts it creates a thread.
void RuntimeSupervisor::ensure_supervisor_worker(const std::string& project_id) {
  if (stopping_) return;
  {
    auto guard = workers_lock.lock();
    if (!guard) return;
    if (!running_workers.insert(project_id).second) return;
  }
  std::lock_guard<std::mutex> lock(threads_mutex_);
  try {
    threads_.emplace_back([this, project_id] { run_supervisor_worker(project_id); });
  } catch (const std::exception&) {
    auto guard = workers_lock.lock();
    // Without a thread the claim is given back, or the project could get no worker later.
    if (guard) running_workers.erase(project_id);
  }
}

void RuntimeSupervisor::run_supervisor_worker(const std::string& project_id) {
  supervisor_batch_loop(*this, project_id);
  {
    auto guard = workers_lock.lock();
    // The id is erased before the batch is looked at. A start that comes before the erase is
    // noticed by the check below; one that comes after it inserts the id itself, and the insert
    // below then fails. Either way one worker follows, not two.
    if (guard) running_workers.erase(project_id);
  }
  // A batch queued while this loop was ending found the id still here and got no worker.
  bool queued = false;
  {
    auto guard = state_lock.lock();
    if (guard) {
      auto it = state.batches.find(project_id);
      queued = it != state.batches.end() && it->second.status == "queued";
    }
  }
  if (queued && !stopping_) {
    // Started from here the new thread must not be joined by this one.
    auto guard = workers_lock.lock();
    if (!guard || !running_workers.insert(project_id).second) return;
    guard->release();
    std::lock_guard<std::mutex> lock(threads_mutex_);
    if (stopping_) return;
    threads_.emplace_back([this, project_id] { run_supervisor_worker(project_id); });
  }
}

// Polls every 20 ms and looks at the set before the clock, so a timeout of zero still gets one
// check. True is also returned when the lock cannot be had.
bool RuntimeSupervisor::wait_for_workers(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      auto guard = workers_lock.lock();
      if (!guard || running_workers.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- Start and cancel commands ----

Result<json::Value> start_tracking_batch(RuntimeSupervisor& sup, const std::string& plan_json) {
  records::RuntimeTrackingPlan plan;
  try {
    plan = records::build_tracking_plan(plan_json);
  } catch (const std::exception& e) {
    return "Invalid tracking batch plan: " + std::string(e.what());
  }
  if (plan.targets.empty() || plan.targets.size() != plan.jobCount)
    return std::string("Tracking batch plan contains no executable jobs or has inconsistent counts");
  // Read once, so all targets are judged under the same compute mode.
  const std::string mode = feeds::load_tracking_compute_mode(sup.app_data());
  for (const auto& target : plan.targets) {
    // The job start's own gate: a verified scenario package, else the built-in table.
    json::Value task = target.taskData;
    auto package = feeds::parse_tracking_task(task);
    if (auto* code = std::get_if<std::string>(&package)) return *code;
    if (!std::get<bool>(package)) {
      if (auto refused = feeds::check_tracking_scenario(task)) return *refused;
    }
    if (auto refused = feeds::check_tracking_compute(task, mode, feeds::cuda_device_usable())) return *refused;
    try {
      // Called only for its check of the video id; the paths are not used.
      supervisor::job_paths(sup.jobs().tracking_dir(), target.trackingVideoId);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
  if (!is_safe_project(plan.projectId)) return "invalid project id: " + plan.projectId;
  const std::string now = time::utc_rfc3339();
  json::Value reply;
  std::uint64_t revision = 0;
  {
    auto guard = sup.state_lock.lock();
    if (!guard) return std::string(kStateUnavailable);
    for (const auto& [key, batch] : sup.state.batches) {
      if (is_terminal_batch_status(batch.status)) continue;
      // Repeating a start with the same plan is harmless: the project's running batch is returned
      // and nothing new is queued.
      if (batch.projectId == plan.projectId && batch.fingerprint == plan.fingerprint)
        return records::serialize_tracking_batch(batch);
      return std::string("Another project tracking queue is already active");
    }
    // A batch that cannot be recorded is not started: left in memory it would
    // stay "queued" without a worker and hold every later start off.
    RuntimeSupervisorData before = sup.state;
    RuntimeTrackingBatch batch;
    batch.batchId = "tracking-batch-" + uuid4();
    // Done before the plan is moved into the batch, so the stored tasks and the reply both carry
    // the batch id.
    for (auto& target : plan.targets)
      if (target.taskData.is_object()) target.taskData["runtime_batch_id"] = batch.batchId;
    batch.projectId = plan.projectId;
    batch.status = "queued";
    batch.groupCount = plan.groupCount;
    batch.totalVideos = plan.videoCount;
    batch.totalJobs = plan.jobCount;
    batch.skippedTrackedCount = plan.skippedTrackedCount;
    batch.fingerprint = plan.fingerprint;
    batch.startedAt = now;
    batch.updatedAt = now;
    batch.plan = std::move(plan);
    // Copied because the batch is moved into the map before these are used. The map is keyed by
    // project, so the new batch takes the place of that project's finished one.
    const std::string project = batch.projectId, id = batch.batchId;
    reply = records::serialize_tracking_batch(batch);
    sup.state.batches[project] = std::move(batch);
    push_runtime_event(sup.state, "tracking.batch.queued", project, id, std::nullopt, "queued");
    revision = sup.state.revision;
    if (auto err = sup.persist_supervisor_state(sup.state)) {
      // Restores everything, including the event and the revision just added.
      sup.state = std::move(before);
      return *err;
    }
    // Announced before the lock is released, so no later change can be announced first.
    sup.emit_runtime_state_changed(revision, project);
  }
  sup.ensure_supervisor_worker(reply["projectId"].get<std::string>());
  return reply;
}

// True means the request was recorded. False means there was nothing to cancel: no batch, a
// finished one, or one already cancelling.
Result<bool> cancel_tracking_batch(RuntimeSupervisor& sup, const std::string& project_id) {
  std::optional<std::pair<std::string, std::string>> stop;  // group, video
  std::uint64_t revision = 0;
  {
    auto guard = sup.state_lock.lock();
    if (!guard) return std::string(kStateUnavailable);
    auto it = sup.state.batches.find(project_id);
    if (it == sup.state.batches.end()) return false;
    auto& batch = it->second;
    if (is_terminal_batch_status(batch.status) || batch.cancelRequested) return false;
    batch.cancelRequested = true;
    batch.status = "cancelling";
    batch.updatedAt = time::utc_rfc3339();
    std::optional<std::string> job;
    if (batch.currentJobIndex && *batch.currentJobIndex < batch.plan.targets.size()) {
      const auto& t = batch.plan.targets[*batch.currentJobIndex];
      job = t.trackingVideoId;
      // Copied out, because the batch may change or vanish once the lock is released.
      stop.emplace(t.groupId, t.trackingVideoId);
    }
    push_runtime_event(sup.state, "tracking.batch.cancelling", project_id, batch.batchId, job, "cancelling");
    revision = sup.state.revision;
    if (auto err = sup.persist_supervisor_state(sup.state)) return *err;
    sup.emit_runtime_state_changed(revision, project_id);
  }
  // Outside the lock, since stopping kills a process and waits for it, which would block the whole
  // state meanwhile.
  if (stop) sup.stop_video_tracking(project_id, stop->first, stop->second);
  return true;
}

}  // namespace zorvela::supervisor
