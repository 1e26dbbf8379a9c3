/*
 * Writes the job's status records and prints its console lines. Both write functions go through
 * write_status_record, which adds the time and this process id and leaves the merging to
 * status::write_job_status. The console sink and its mutex are shared by the whole process; lines
 * go to stdout until set_console installs a sink.
 */
#include "video_track_driver/status_file.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/atomic_file.h"
#include "base/job_status.h"
#include "base/pyvalue.h"
#include "base/text.h"
#include "base/time.h"
#include "common/csv.h"

namespace zorvela::video_track_driver {

namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& console_sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

}  // namespace

void say(const std::string& line) {
  // The lock is held while the sink runs, so lines from several threads do not mix. A sink must
  // not call say or set_console itself: the mutex is not recursive.
  std::lock_guard<std::mutex> g(console_mutex());
  if (auto& sink = console_sink()) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void set_console(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> g(console_mutex());
  console_sink() = std::move(sink);
}

bool is_active_status(const json::Value& status) { return status::active_status_value(status); }

bool is_terminal_status(const json::Value& status) { return status::failed_status_value(status); }

std::string utc_now_iso() { return time::utc_iso_python(); }

namespace {

void write_status_record(const std::string& status_file, const json::Value& data, bool merge, bool keep_failure) {
  try {
    status::JobStatusWrite how;
    how.merge = merge;
    how.keep_failure = keep_failure;
    how.clear_error_unless_failed = true;
    how.active_writer_pid = static_cast<std::int64_t>(::getpid());
    how.updated_at = utc_now_iso();
    status::write_job_status(status_file, data, how);
  } catch (const std::exception& e) {
    say(std::string("[STATUS] Error writing status: ") + e.what());
  }
}

}  // namespace

void write_status(const std::string& status_file, const json::Value& data, bool merge) {
  write_status_record(status_file, data, merge, false);
}

// Merges, and asks for a recorded failure to be kept, so a late progress line does not turn a
// failed job back to running.
void write_progress_status(const std::string& status_file, const json::Value& data) {
  write_status_record(status_file, data, true, true);
}

bool tracker_published_track(const std::string& status_file) {
  std::string text;
  try {
    text = fs::read_file(status_file);
  } catch (const std::exception&) {
    return true;
  }
  // A file that cannot tell says nothing against the track; bytes that are
  // no text are another fault, and the caller hears of it.
  if (auto why = text::utf8_decode_error(text)) throw csv::Utf8Error(*why, text);
  json::Value v;
  try {
    v = json::loads(text);
  } catch (const json::ParseError&) {
    return true;
  }
  if (!v.is_object() || !v.contains("track_published")) return true;
  // Python truthiness decides: false, null, 0 and an empty string all mean not published.
  return py::truthy(v["track_published"]);
}

}  // namespace zorvela::video_track_driver
