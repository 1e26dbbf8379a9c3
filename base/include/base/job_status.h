#pragma once
// The status file of a tracking job (job_folder.h names it): the statuses that mean
// a job is unfinished, and the one writer that the desktop program and the
// job scripts share. Every write goes through the merge lock (this process's
// lock and a flock() of the job folder), so a desktop write and a driver
// write at the same moment both arrive.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status_merge.h"

namespace zorvela::status {

// "queued", "paused", "running", "starting", "stopping", "recovering",
// "initializing" (exact, case-sensitive): the job is unfinished.
bool is_active_tracking_status(std::string_view status);
// "error" and "failed": the job reported its failure.
bool is_failed_tracking_status(std::string_view status);
// The same of a record's "status" value: anything but text is neither.
bool active_status_value(const json::Value& status);
bool failed_status_value(const json::Value& status);

struct JobStatusWrite {
  // false: the record starts empty instead of from the file.
  bool merge = true;
  // true: a record whose status is not active keeps its final status (nothing is written).
  bool only_over_active = false;
  // true: a record whose status is a failure keeps its reason (nothing is written).
  bool keep_failure = false;
  // true: unless the new status is a failure, "error", "error_code" and
  // "exit_code" become null.
  bool clear_error_unless_failed = false;
  // Recorded as "wrapper_pid" when the new status is active.
  std::optional<std::int64_t> active_writer_pid;
  // "updated_at", when not empty.
  std::string updated_at;
  // true: a file that is valid JSON but no object is replaced (false: refused, untouched).
  bool replace_non_object = false;
  // true: a file holding a value that counts as empty (false, 0, "", []) is merged as {}.
  bool falsy_as_empty = false;
  json::WriteOptions form = status_write_options();
  bool fsync = false;
};

// Merges `updates` (an object; null merges nothing) into the status file by
// the rules above. Returns false when a rule left the file alone; a failed
// read of the object's kind or a failed write is thrown.
bool write_job_status(const std::string& path, const json::Value& updates, const JobStatusWrite& how = {});

}  // namespace zorvela::status
