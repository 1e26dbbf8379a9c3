#include "video_track_driver/status_file.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/time.h"
#include "common/status_merge.h"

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

bool status_in(const json::Value& status, std::initializer_list<const char*> names) {
  if (!status.is_string()) return false;
  const auto& s = status.get_ref<const std::string&>();
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

json::Value read_json(const std::string& path, bool& ok) {
  ok = false;
  std::string text;
  try {
    text = fs::read_file(path);
  } catch (const std::exception&) {
    return {};
  }
  try {
    auto v = json::loads(text);
    ok = true;
    return v;
  } catch (const json::ParseError&) {
    return {};
  }
}

}  // namespace

void say(const std::string& line) {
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

bool is_active_status(const json::Value& status) {
  return status_in(status, {"queued", "recovering", "stopping", "initializing", "running", "starting", "paused"});
}

bool is_terminal_status(const json::Value& status) { return status_in(status, {"error", "failed"}); }

std::string utc_now_iso() { return time::utc_iso_python(); }

void write_status(const std::string& status_file, const json::Value& data, bool merge) {
  try {
    status::MergeOptions options;
    options.merge = merge;
    status::merge_json_file(
        status_file,
        [&](json::Value& record) {
          status::update_object(record, data);
          json::Value s = record.contains("status") ? record["status"] : json::Value();
          if (!is_terminal_status(s)) {
            record["error"] = nullptr;
            record["error_code"] = nullptr;
            record["exit_code"] = nullptr;
          }
          if (is_active_status(s)) record["wrapper_pid"] = static_cast<std::int64_t>(::getpid());
          record["updated_at"] = utc_now_iso();
        },
        options);
  } catch (const std::exception& e) {
    say(std::string("[STATUS] Error writing status: ") + e.what());
  }
}

bool tracker_published_track(const std::string& status_file) {
  bool ok;
  json::Value v = read_json(status_file, ok);
  if (!ok || !v.is_object() || !v.contains("track_published")) return true;
  return py::truthy(v["track_published"]);
}

bool tracker_confirmed_published_track(const std::string& status_file) {
  bool ok;
  json::Value v = read_json(status_file, ok);
  return ok && v.is_object() && v.contains("track_published") && py::truthy(v["track_published"]);
}

}  // namespace zorvela::video_track_driver
