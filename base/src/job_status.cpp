/*
 * Sorts job status texts into active and failed ones and merges updates into a job's JSON status
 * record. The callback given to merge_json_file_if first checks the status already held, returning
 * false to decline the change, and then edits the record in place.
 */
#include "base/job_status.h"

namespace zorvela::status {

bool is_active_tracking_status(std::string_view s) {
  return s == "queued" || s == "paused" || s == "running" || s == "starting" || s == "stopping" || s == "recovering" ||
         s == "initializing";
}

bool is_failed_tracking_status(std::string_view s) { return s == "error" || s == "failed"; }

// The type test must come first, since get_ref throws on another type; a null or numeric status
// counts as not active.
bool active_status_value(const json::Value& status) {
  return status.is_string() && is_active_tracking_status(status.get_ref<const std::string&>());
}

bool failed_status_value(const json::Value& status) {
  return status.is_string() && is_failed_tracking_status(status.get_ref<const std::string&>());
}

bool write_job_status(const std::string& path, const json::Value& updates, const JobStatusWrite& how) {
  MergeOptions options;
  options.merge = how.merge;
  options.non_object_as_empty = how.replace_non_object;
  options.falsy_as_empty = how.falsy_as_empty;
  options.write = how.form;
  options.fsync = how.fsync;
  return merge_json_file_if(
      path,
      [&](json::Value& record) {
        const json::Value& current = json::member(record, "status");
        if (how.only_over_active && !active_status_value(current)) return false;
        if (how.keep_failure && failed_status_value(current)) return false;
        if (!updates.is_null()) update_object(record, updates);
        // A copy taken after the update, so the rules below judge the new status; a reference
        // could dangle once record["error"] adds a member and the storage moves.
        const json::Value now = json::member(record, "status");
        if (how.clear_error_unless_failed && !failed_status_value(now)) {
          record["error"] = nullptr;
          record["error_code"] = nullptr;
          record["exit_code"] = nullptr;
        }
        if (how.active_writer_pid && active_status_value(now)) record["wrapper_pid"] = *how.active_writer_pid;
        if (!how.updated_at.empty()) record["updated_at"] = how.updated_at;
        return true;
      },
      options);
}

}  // namespace zorvela::status
