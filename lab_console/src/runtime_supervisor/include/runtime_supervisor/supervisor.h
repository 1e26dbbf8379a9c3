#pragma once
// The runtime supervisor: the tracking jobs of recorded videos (their
// processes, locks, start, stop and status), the durable record of tracking
// batches and their event log, the batch worker that runs a project's jobs one
// after another, the runtime snapshot and the start-up recovery. These are the
// entry points that the front-end commands call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "capture_feeds/manager.h"
#include "records/supervisor.h"
#include "runtime_supervisor/job_registry.h"
#include "runtime_supervisor/tracking_jobs.h"

namespace zorvela::supervisor {

using feeds::Outcome;
using feeds::Result;
using records::RuntimeEvent;
using records::RuntimeSupervisorData;
using records::RuntimeTrackingBatch;

inline constexpr std::string_view kStateUnavailable = "Runtime supervisor state is unavailable";
inline constexpr std::string_view kBatchGone = "Tracking batch is no longer available";
inline constexpr std::string_view kStateChangedEvent = "zorvela://runtime-state-changed";
inline constexpr std::size_t kEventLogLimit = 512;

bool is_terminal_batch_status(std::string_view status);
unsigned tracking_status_rank(std::string_view status);
// The parsed file, or an empty object when it cannot be read or parsed.
json::Value read_json_or_empty(const std::filesystem::path& path);
// <app data>/runtime-supervisor/state.json
std::filesystem::path supervisor_state_path(const std::filesystem::path& app_data);
RuntimeSupervisorData fresh_supervisor_state();

void push_runtime_event(RuntimeSupervisorData& state, const std::string& event_type,
                        std::optional<std::string> project_id = std::nullopt,
                        std::optional<std::string> batch_id = std::nullopt,
                        std::optional<std::string> job_id = std::nullopt,
                        std::optional<std::string> status = std::nullopt,
                        std::optional<std::string> message = std::nullopt);

struct GpuCache {
  std::optional<std::chrono::steady_clock::time_point> taken;
  json::Value reading;  // the `gpu` object, or null for an empty reading
};

struct SupervisorOptions {
  std::chrono::milliseconds poll_interval{1000};
};

class RuntimeSupervisor {
 public:
  // Change events go to emitter: (revision, project id).
  using ChangeEmitter = std::function<void(std::uint64_t, const std::string&)>;

  // The camera feeds are read for the snapshot only.
  RuntimeSupervisor(std::filesystem::path app_data, feeds::CaptureFeedManager& feeds, SupervisorOptions options = {});
  RuntimeSupervisor(const RuntimeSupervisor&) = delete;
  RuntimeSupervisor& operator=(const RuntimeSupervisor&) = delete;
  // Ends the worker loops at their next step and joins them (the end of the program, or a test).
  ~RuntimeSupervisor();

  const std::filesystem::path& app_data() const { return app_data_; }
  feeds::CaptureFeedManager& feeds() { return feeds_; }
  JobRegistry& jobs() { return jobs_; }
  const SupervisorOptions& options() const { return options_; }
  void set_change_emitter(ChangeEmitter emitter);

  feeds::PoisonMutex state_lock;
  RuntimeSupervisorData state;
  feeds::PoisonMutex workers_lock;
  std::set<std::string> running_workers;
  feeds::PoisonMutex gpu_lock;
  GpuCache gpu_cache;

  // Writes a state copy. A copy older than one already written is not
  // written: concurrent writers finish in any order. Error text on failure.
  Outcome persist_supervisor_state(const RuntimeSupervisorData& copy);
  void emit_runtime_state_changed(std::uint64_t revision, const std::string& project_id);

  // ---- Tracking jobs: every start, stop and status of a job comes here ----
  // The start of a job through the queue gate of the active batch.
  Outcome start_video_tracking(const std::string& project_id, const std::string& group_id, const std::string& video_id,
                               const std::string& task_json);
  // The same start from the task file the job was last given.
  Outcome restart_video_tracking(const std::string& project_id, const std::string& group_id,
                                 const std::string& video_id);
  Outcome stop_video_tracking(const std::string& project_id, const std::string& group_id, const std::string& video_id);
  // The job's status file once ended children are inspected; {"status": "idle"} when it never ran.
  Result<json::Value> video_tracking_status(const std::string& video_id);
  Result<std::vector<json::Value>> list_video_tracking_jobs(const std::optional<std::string>& project_id);
  bool job_process_alive(const std::string& video_id);
  // The close request: every registered job's process tree is ended (after begin_shutdown()).
  void stop_all_jobs(std::ostream& out);
  supervisor::QueueGate queue_gate();

  // Starts the project's worker thread unless one is alive.
  void ensure_supervisor_worker(const std::string& project_id);
  // Waits until no worker runs; false on timeout (tests and shutdown).
  bool wait_for_workers(std::chrono::milliseconds timeout);
  bool stopping() const { return stopping_; }
  // The program is closing: workers stop before they look at their job
  // again, so that the jobs which the close ends stay current for the
  // start-up recovery of the next run. Called before the jobs are ended.
  void begin_shutdown() { stopping_ = true; }

 private:
  void run_supervisor_worker(const std::string& project_id);

  std::filesystem::path app_data_;
  feeds::CaptureFeedManager& feeds_;
  JobRegistry jobs_;
  SupervisorOptions options_;
  std::mutex emitter_mutex_;
  ChangeEmitter emitter_;
  std::mutex persist_mutex_;
  std::optional<std::uint64_t> last_written_revision_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

// ---- Batches (the start and cancel commands) ----
// The new batch's public form, the active batch of the same plan, or the failure text.
Result<json::Value> start_tracking_batch(RuntimeSupervisor& sup, const std::string& plan_json);
// true when a cancellation was recorded, false when there was nothing to cancel.
Result<bool> cancel_tracking_batch(RuntimeSupervisor& sup, const std::string& project_id);

// ---- Worker body ----
void supervisor_batch_loop(RuntimeSupervisor& sup, const std::string& project_id);
Outcome finalize_batch_cancellation(RuntimeSupervisor& sup, const std::string& project_id);
Outcome fail_tracking_job(RuntimeSupervisor& sup, const std::string& project_id, const std::string& job_id,
                          const std::string& failure);

// ---- Snapshot ----
std::optional<json::Value> summarize_tracking_job(const std::filesystem::path& job_folder,
                                                  const std::optional<std::string>& project_id,
                                                  const std::set<std::string>& registered);
bool compare_job_summaries(const json::Value& a, const json::Value& b);
// The fingerprint of what the inventory holds, without its live counters.
std::string inventory_fingerprint(const json::Value& jobs, const json::Value& feeds, const json::Value& compute);
json::Value parse_gpu_reading(const std::string& output);
Result<json::Value> build_runtime_snapshot(RuntimeSupervisor& sup, const std::optional<std::string>& project_id,
                                           std::optional<std::uint64_t> since_revision);

// ---- Start-up recovery ----
// Stage 1: the job-folder sweep.
void recover_tracking_jobs(RuntimeSupervisor& sup);
// Stage 2: the supervisor state file.
void recover_supervisor_state(RuntimeSupervisor& sup);
// Both stages in order; the close handling is the shell's.
void app_setup_recover(RuntimeSupervisor& sup);

}  // namespace zorvela::supervisor
