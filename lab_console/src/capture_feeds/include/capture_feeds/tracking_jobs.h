#pragma once
// Tracking jobs of recorded videos: the job folder and its files, the start,
// the desktop program's status writes, the inspection of ended children, the
// stop and the job list. Operations that the front end sees return an error
// text (the failure sentence) or their value.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "capture_feeds/manager.h"

namespace zorvela::feeds {

// Success, or the failure text.
using Outcome = std::optional<std::string>;
template <class T>
using Result = std::variant<T, std::string>;

inline constexpr std::string_view kStopControlText = R"({"action": "stop"})";

// ---- Job folder ----
struct JobPaths {
  std::filesystem::path folder, status, control, task, stdout_log, stderr_log;
};
// Throws std::invalid_argument for an id that is not one path component.
JobPaths job_paths(const std::filesystem::path& tracking_dir, const std::string& video_id);
std::filesystem::path default_analysis_manifest(const std::filesystem::path& runtime_root,
                                                const std::string& project_id, const std::string& video_id);

// ---- Compute settings and the scenario gate ----
// "gpu", or "cpu" for cpu, cpu_only and cpu-only (trimmed, any case); none otherwise.
std::optional<std::string> parse_tracking_compute_mode(std::string_view text);
std::filesystem::path tracking_compute_settings_path(const std::filesystem::path& app_data);
// Whether a job's CUDA session could be made here: a listed NVIDIA device and
// an OpenCV with a CUDA target; asked once per process.
bool cuda_device_usable();
// The mode when none is stored: "gpu" only where a CUDA session can be made.
std::string default_tracking_compute_mode(bool cuda_usable);
// The mode of <app data>/tracking-compute.json (a u32 "schemaVersion" and a
// valid "mode"); none for anything missing or unreadable.
std::optional<std::string> stored_tracking_compute_mode(const std::filesystem::path& app_data);
// The stored mode, else the default for this computer.
std::string load_tracking_compute_mode(const std::filesystem::path& app_data);
// A "gpu" mode that cannot be honoured for the task's scenario, refused before the start.
inline constexpr const char* kShoalNeedsCpuMode =
    "The compute mode is GPU, but this computer has no usable CUDA device: choose CPU in Settings to track the "
    "adult shoal scenario.";
Outcome check_tracking_compute(const json::Value& task, const std::string& mode, bool cuda_usable);
// The detector device of a mode: "cpu" for a cpu mode, else "auto".
std::string detector_device_for_mode(const std::string& mode);
// The built-in gate: nothing, or "tracking_task_invalid", "tracking_scenario_required",
// "tracking_scenario_detector_mismatch".
Outcome check_tracking_scenario(const json::Value& task);
// Whether the task names a scenario package; a named package that cannot be
// verified here gives "tracking_scenario_package_missing".
Result<bool> parse_tracking_task(json::Value& task);

// The task as the desktop program writes it: its own keys set, compact, keys sorted.
void apply_desktop_task_keys(json::Value& task, const std::string& compute_mode, const std::string& ffmpeg_path,
                             const std::optional<std::filesystem::path>& cache_dir,
                             const std::filesystem::path& analysis_manifest);
std::string task_file_text(const json::Value& task);

// ---- Status file ----
bool is_active_tracking_status(std::string_view status);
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
Outcome inspect_tracking_process(CaptureFeedManager& feeds, const std::filesystem::path& tracking_dir);
Result<json::Value> read_video_tracking_status(CaptureFeedManager& feeds, const std::string& video_id);

// ---- Process trees ----
// Ends the process group and every descendant of pid; outcome ignored.
void kill_process_tree(std::uint32_t pid);
std::optional<std::uint32_t> read_recorded_tracking_pid(const std::filesystem::path& status_file);
// Whether pid is still a job process of this folder: alive, not us, and its
// command line names the job's task file. A recorded id may by now name an
// unrelated process.
bool is_job_process(std::uint32_t pid, const std::filesystem::path& task_file);
// Whether the job still has a process: registered, or its recorded id is one of its own.
bool job_process_alive(CaptureFeedManager& feeds, const std::string& video_id);

// ---- Start, stop, list ----
// The supervisor's queue gate: nothing to proceed, or the refusal text.
using QueueGate = std::function<Outcome(const std::string& project_id, const std::string& video_id)>;

struct StartOptions {
  // Lines for the developer go here (standard output by default).
  std::ostream* debug = nullptr;
};

Outcome start_video_tracking(CaptureFeedManager& feeds, const QueueGate& gate, const std::string& project_id,
                             const std::string& group_id, const std::string& video_id, const std::string& task_json,
                             const StartOptions& options = {});
Outcome stop_video_tracking_process(CaptureFeedManager& feeds, const std::string& project_id,
                                    const std::string& group_id, const std::string& video_id);
Result<std::vector<json::Value>> list_video_tracking_jobs(CaptureFeedManager& feeds,
                                                          const std::optional<std::string>& project_id);

// ---- Output relays ----
void append_log_line(const std::filesystem::path& file, const std::string& line);
// Copies one pipe line by line: each valid UTF-8 line is echoed as
// prefix + line and appended to the log (when given). Closes the pipe at its end.
void relay_lines(int fd, const std::string& prefix, std::ostream& echo, const std::optional<std::filesystem::path>& log);
// On a detached thread; the thread owns fd. The drain, when given, hears of its end.
void start_relay(int fd, std::string prefix, bool to_stderr, std::optional<std::filesystem::path> log,
                 std::shared_ptr<RelayDrain> drain = nullptr);

}  // namespace zorvela::feeds
