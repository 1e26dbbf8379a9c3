#pragma once
// Tracking jobs of recorded videos: the job folder and its files, the start,
// the desktop program's status writes, the inspection of ended children, the
// stop and the job list, all over the supervisor's job registry (the commands
// reach them through RuntimeSupervisor). Operations that the front end sees
// return an error text (the failure sentence) or their value.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/job_status.h"
#include "base/json.h"
#include "capture_feeds/outcome.h"
#include "capture_feeds/tracking_settings.h"
#include "runtime_supervisor/job_registry.h"

namespace zorvela::supervisor {

using feeds::Outcome;
using feeds::Result;

inline constexpr std::string_view kStopControlText = R"({"action": "stop"})";

// ---- Job folder ----
struct JobPaths {
  std::filesystem::path folder, status, control, task, stdout_log, stderr_log;
};
// Throws std::invalid_argument for an id that is not one path component.
JobPaths job_paths(const std::filesystem::path& tracking_dir, const std::string& video_id);
std::filesystem::path default_analysis_manifest(const std::filesystem::path& runtime_root,
                                                const std::string& project_id, const std::string& video_id);

// The task as the desktop program writes it: its own keys set, compact, keys sorted.
void apply_desktop_task_keys(json::Value& task, const std::string& compute_mode, const std::string& ffmpeg_path,
                             const std::optional<std::filesystem::path>& cache_dir,
                             const std::filesystem::path& analysis_manifest);
std::string task_file_text(const json::Value& task);

// ---- Status file ----
// (status::is_active_tracking_status tells an unfinished job; every write goes
// through status::write_job_status.)
void write_tracking_status(const std::filesystem::path& status_file, const std::string& status,
                           const std::string& message);
void write_tracking_error_status(const std::filesystem::path& status_file, const std::string& code,
                                 const std::string& error, std::optional<std::int32_t> exit_code);
// The desktop process that starts a job records its pid and start time in
// the job's status; another instance's start-up recovery leaves the job of a
// live owner alone.
void record_job_owner(const std::filesystem::path& status_file);
bool job_owner_alive(const std::filesystem::path& status_file);
std::optional<std::string> read_log_tail(const std::filesystem::path& log_file);
Outcome inspect_tracking_process(JobRegistry& jobs, const std::filesystem::path& tracking_dir);
Result<json::Value> read_video_tracking_status(JobRegistry& jobs, const std::string& video_id);

// ---- Process trees ----
std::optional<std::uint32_t> read_recorded_tracking_pid(const std::filesystem::path& status_file);
// Whether pid is still a job process of this folder: alive, not us, and its
// command line names the job's task file. A recorded id may by now name an
// unrelated process.
bool is_job_process(std::uint32_t pid, const std::filesystem::path& task_file);
// Whether the job still has a process: registered, or its recorded id is one of its own.
bool job_process_alive(JobRegistry& jobs, const std::string& video_id);

// ---- Start, stop, list ----
// The supervisor's queue gate: nothing to proceed, or the refusal text.
using QueueGate = std::function<Outcome(const std::string& project_id, const std::string& video_id)>;

struct StartOptions {
  // Lines for the developer go here (standard output by default).
  std::ostream* debug = nullptr;
};

Outcome start_video_tracking(JobRegistry& jobs, const QueueGate& gate, const std::string& project_id,
                             const std::string& group_id, const std::string& video_id, const std::string& task_json,
                             const StartOptions& options = {});
// Starts the job again from the task file it was last given; refused while
// its status is unfinished.
Outcome restart_video_tracking(JobRegistry& jobs, const QueueGate& gate, const std::string& project_id,
                               const std::string& group_id, const std::string& video_id,
                               const StartOptions& options = {});
Outcome stop_video_tracking_process(JobRegistry& jobs, const std::string& project_id, const std::string& group_id,
                                    const std::string& video_id);
Result<std::vector<json::Value>> list_video_tracking_jobs(JobRegistry& jobs,
                                                          const std::optional<std::string>& project_id);

}  // namespace zorvela::supervisor
