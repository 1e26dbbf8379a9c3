#pragma once
// The job status file (base/job_folder.h): its writer, its reader and its time stamp.
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"

namespace zorvela::video_track_driver {

// Where the driver's own lines go (standard output, flushed per line);
// tests may catch them.
void say(const std::string& line);
void set_console(std::function<void(const std::string&)> sink);

bool is_active_status(const json::Value& status);
bool is_terminal_status(const json::Value& status);

// datetime.now(timezone.utc).isoformat()
std::string utc_now_iso();

// Replaces (merge false) or merges into the status file, adding "error",
// "error_code", "exit_code", "wrapper_pid" and "updated_at" by the status's
// set. Never throws for ordinary failures: prints one "[STATUS] " line.
void write_status(const std::string& status_file, const json::Value& data, bool merge = false);

// A progress merge read from the tracker's output, which lags behind the
// tracker: a record whose status the tracker has already set to a failure is
// left as it is, so its reason is not replaced by a running record.
void write_progress_status(const std::string& status_file, const json::Value& data);

// true unless the file is an object whose "track_published" is falsy.
bool tracker_published_track(const std::string& status_file);

}  // namespace zorvela::video_track_driver
