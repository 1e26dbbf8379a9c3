#pragma once
// The stream status file: the one document a capture process keeps for the
// desktop program. Snapshots replace it whole, merges set single keys; both go
// through a per-process, per-thread temporary sibling renamed into place, so a
// reader finds the previous or the next whole document, never part of one.
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::capture_feed {

// ".<name>.<pid>.<thread id>.tmp" beside the status file.
std::string status_temp_path(const std::string& status_file);

// Indent 2, non-ASCII as \u escapes, no final line break, null where a number
// is not finite. A failed write prints "Error writing status: <reason>",
// removes its temporary file and is dropped.
void write_status_file(const std::string& status_file, const json::Value& status);

// Sets `updates` in the current document (existing keys keep their place, new
// ones are appended); a missing or unreadable document starts empty. The read
// and the write are one hold of the process's status lock.
void merge_status_file(const std::string& status_file, const json::Value& updates);

struct CaptureState;

// The camera health keys of the periodic snapshot, in their order:
// capture_read_errors, camera_connection_state, camera_disconnect_count,
// camera_reconnect_attempts, capture_gap_count. A capture thread that died
// shows as "failed" with its error under capture_error, never as connected.
void append_camera_health(json::Value& snapshot, CaptureState& state);

// Key orders of the writes the desktop reads.
const std::vector<std::string>& startup_snapshot_keys();
const std::vector<std::string>& acknowledgement_keys();

}  // namespace zorvela::capture_feed
