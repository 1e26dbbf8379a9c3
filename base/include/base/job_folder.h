#pragma once
// The files of a job's folder, by the names the desktop program, the worker,
// the job scripts and the trackers all read: a tracking job's folder
// (<app data>/tracking/<video id>), a stream's (<app data>/streams/<stream id>),
// a worker job's (<data>/jobs/<job id>) and an outside tool's run folder. The
// names are part of the files' format: peers find the files by them.
#include <filesystem>
#include <string_view>

namespace zorvela::job_folder {

inline constexpr std::string_view kTaskFile = "task.json";
inline constexpr std::string_view kStatusFile = "status.json";
inline constexpr std::string_view kControlFile = "control.json";
inline constexpr std::string_view kStdoutLog = "stdout.log";
inline constexpr std::string_view kStderrLog = "stderr.log";
// A worker job's folder keeps the job script's output in logs/.
inline constexpr std::string_view kWorkerLogsFolder = "logs";
inline constexpr std::string_view kTrackerStdoutLog = "tracker.stdout.log";
inline constexpr std::string_view kTrackerStderrLog = "tracker.stderr.log";
// The desktop's folder of tracking jobs (camera streams' live tracking included).
inline constexpr std::string_view kTrackingJobsFolder = "tracking";

// Pinned letter for letter: peers written apart from this code (older
// desktops, job scripts, the worker) find the files by these names, so a
// rename must be made here on purpose and cannot slip through a test that
// takes its names from above. The tests' Python stand-ins read the names
// above from this file (base/testing/job_folder_names.py).
static_assert(kTaskFile == "task.json" && kStatusFile == "status.json" && kControlFile == "control.json");
static_assert(kStdoutLog == "stdout.log" && kStderrLog == "stderr.log");
static_assert(kWorkerLogsFolder == "logs" && kTrackerStdoutLog == "tracker.stdout.log" &&
              kTrackerStderrLog == "tracker.stderr.log");
static_assert(kTrackingJobsFolder == "tracking");

// <app data>/tracking: one folder per job, named by its video or stream id.
std::filesystem::path tracking_jobs_folder(const std::filesystem::path& app_data);

// <folder>/task.json: what the job is to do.
std::filesystem::path task_file(const std::filesystem::path& folder);
// <folder>/status.json: how far it has come (job_status.h writes it).
std::filesystem::path status_file(const std::filesystem::path& folder);
// <folder>/control.json: a request to the running job (a stop).
std::filesystem::path control_file(const std::filesystem::path& folder);
// <folder>/stdout.log and <folder>/stderr.log: the job process's output.
std::filesystem::path stdout_log(const std::filesystem::path& folder);
std::filesystem::path stderr_log(const std::filesystem::path& folder);
// <worker job folder>/logs
std::filesystem::path worker_logs_folder(const std::filesystem::path& folder);
// The status file beside a task file (a job script given only its task).
std::filesystem::path status_file_beside(const std::filesystem::path& task_file);
std::filesystem::path control_file_beside(const std::filesystem::path& task_file);

}  // namespace zorvela::job_folder
