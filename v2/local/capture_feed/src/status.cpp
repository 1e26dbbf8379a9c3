/*
 * Writes a JSON status document, either whole or by merging keys into the stored one, and adds
 * camera health to snapshots. Both ways take the same merge lock and end in write_locked, which
 * fills a temporary file and renames it over the target, so a reader finds the old document or the
 * new one and no mixture. A failed write is printed and not thrown.
 */
#include "capture_feed/status.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/atomic_file.h"
#include "base/status_merge.h"
#include "base/whole_number.h"
#include "capture_feed/state.h"
#include "common/py_error.h"

namespace zorvela::capture_feed {

namespace stdfs = std::filesystem;

namespace {

json::WriteOptions status_text_options() {
  json::WriteOptions o = status::status_write_options();
  o.ensure_ascii = true;
  return o;
}

// Called with the status lock held.
void write_locked(const std::string& status_file, const json::Value& status) {
  const std::string temp = status_temp_path(status_file);
  try {
    const stdfs::path target(status_file);
    if (target.has_parent_path()) stdfs::create_directories(target.parent_path());
    // Serialized before the file is opened, so a value that cannot be written as JSON leaves no
    // temporary file.
    const std::string text = json::dumps(status, status_text_options());
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot create " + temp + ": " + fs::os_error_text(errno));
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      // Flushing here brings a full disk to light as a stream error; the closing in the destructor
      // would hide it.
      out.flush();
      if (!out) throw std::runtime_error("cannot write " + temp + ": " + fs::os_error_text(errno));
    }
    // The stream is closed by now, and a rename within one directory replaces the target in a
    // single step.
    stdfs::rename(temp, target);
  } catch (const std::exception& e) {
    std::cout << "Error writing status: " << e.what() << std::endl;
    std::error_code ignored;
    // The temporary file may never have been created, and its absence must not throw out of the
    // handler.
    stdfs::remove(temp, ignored);
  }
}

}  // namespace

// Stays in the target's directory, because a rename cannot cross file systems. The process and
// thread ids keep writers apart: out/status.json written by process 120, thread 121, goes through
// out/.status.json.120.121.tmp.
std::string status_temp_path(const std::string& status_file) {
  const stdfs::path p(status_file);
  const std::string name = "." + p.filename().string() + "." + std::to_string(::getpid()) + "." +
                           std::to_string(static_cast<long>(::syscall(SYS_gettid))) + ".tmp";
  return (p.parent_path() / name).string();
}

void write_status_file(const std::string& status_file, const json::Value& status) {
  std::lock_guard lock(status::merge_lock());
  write_locked(status_file, status);
}

// The lock covers reading, merging and writing; otherwise two callers could start from the same
// document and the later write would drop the earlier one's keys. A missing or unparsable file
// counts as an empty object.
void merge_status_file(const std::string& status_file, const json::Value& updates) {
  std::lock_guard lock(status::merge_lock());
  json::Value current = json::Value::object();
  try {
    // A stored int past 64 bits goes back with its digits, as json.load reads it.
    current = json::loads_whole(fs::read_file(status_file));
  } catch (const std::exception&) {
    current = json::Value::object();
  }
  // Valid JSON that is no object cannot take the keys: the caller hears of it.
  if (!current.is_object()) throw pyerr::type_error("status document in " + status_file + " is not a JSON object");
  status::update_object(current, updates);
  write_locked(status_file, current);
}

// The values are read one after another, not under one lock, so they need not belong to the same
// instant. capture_error is left out, not null, while there is no failure.
void append_camera_health(json::Value& snapshot, CaptureState& state) {
  snapshot["capture_read_errors"] = state._capture_read_errors.load();
  snapshot["camera_connection_state"] = state.connection_state();
  snapshot["camera_disconnect_count"] = state._camera_disconnect_count.load();
  snapshot["camera_reconnect_attempts"] = state._camera_reconnect_attempts.load();
  snapshot["capture_gap_count"] = state.capture_gaps().size();
  if (auto failure = state.capture_failure()) snapshot["capture_error"] = *failure;
}

const std::vector<std::string>& startup_snapshot_keys() {
  static const std::vector<std::string> keys = {"status", "camera_index", "camera_label", "device_id", "fps",
                                                "width",  "height",       "mjpeg_url",    "frame_url", "pid"};
  return keys;
}

const std::vector<std::string>& acknowledgement_keys() {
  static const std::vector<std::string> keys = {"last_command_id",  "last_command_action", "recording",
                                                "recording_paused", "recorded_frames",     "tracking",
                                                "tracking_paused",  "tracking_status"};
  return keys;
}

}  // namespace zorvela::capture_feed
