/*
 * Joins constant file names onto folder paths without touching the disk or checking that anything
 * exists.
 */
#include "base/job_folder.h"

namespace zorvela::job_folder {

namespace fsys = std::filesystem;

fsys::path tracking_jobs_folder(const fsys::path& app_data) { return app_data / kTrackingJobsFolder; }
fsys::path task_file(const fsys::path& folder) { return folder / kTaskFile; }
fsys::path status_file(const fsys::path& folder) { return folder / kStatusFile; }
fsys::path control_file(const fsys::path& folder) { return folder / kControlFile; }
fsys::path stdout_log(const fsys::path& folder) { return folder / kStdoutLog; }
fsys::path stderr_log(const fsys::path& folder) { return folder / kStderrLog; }
fsys::path worker_logs_folder(const fsys::path& folder) { return folder / kWorkerLogsFolder; }
// Starts from the task file and goes up to its folder, so the task file in "jobs/7" leads to the
// status file in "jobs/7"; a bare file name has an empty parent and gives a relative path.
fsys::path status_file_beside(const fsys::path& task_file) { return status_file(task_file.parent_path()); }
fsys::path control_file_beside(const fsys::path& task_file) { return control_file(task_file.parent_path()); }

}  // namespace zorvela::job_folder
