#include "capture_feeds/streams.h"

#include "capture_feeds/child_output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/path_id.h"
#include "base/record_codec.h"
#include "base/time.h"
#include "base/utf8.h"
#include "dependency_manager/media_toolchain.h"
#include "records/capture_feed.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"

namespace zorvela::feeds {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kStreamNotFound = "Stream not found";

// A status or manifest file as the listing and the acknowledgement waits read
// it: strict JSON in UTF-8 (a byte-order mark does not parse); nothing when
// it is missing, unreadable, or caught mid-write. Text that is not UTF-8 is
// no record at all, not one with replacement characters in its texts.
std::optional<json::Value> read_json_file(const fsys::path& path) {
  std::string text;
  try {
    text = fs::read_file(path.string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!utf8::valid(text)) return std::nullopt;
  try {
    return json::loads(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Free-form trees are written compact with their keys sorted.
std::string compact_sorted(const json::Value& value) { return records::write_compact(records::sorted_tree(value)); }

void write_file_atomic(const fsys::path& path, std::string_view bytes) {
  fs::atomic_write(path.string(), bytes, {.temp_name = "", .fsync = true});
}

std::optional<std::string> text_member(const json::Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <class T>
T clamp_or(const std::optional<T>& value, T low, T high, T fallback) {
  return value ? std::min(high, std::max(low, *value)) : fallback;
}

// Updates one record under the streams lock.
template <class F>
Outcome update_stream(CaptureFeedManager& feeds, const std::string& stream_id, F&& change) {
  auto guard = feeds.streams_lock.lock();
  if (!guard) return std::string(kRegistryUnavailable);
  auto it = feeds.streams.find(stream_id);
  if (it == feeds.streams.end()) return std::string(kStreamNotFound);
  change(it->second);
  return std::nullopt;
}

}  // namespace

StreamPaths stream_paths(const fsys::path& app_data, const std::string& stream_id) {
  require_safe_path_component(stream_id, "stream id");
  StreamPaths p;
  p.folder = app_data / "streams" / stream_id;
  p.control = p.folder / "control.json";
  p.status = p.folder / "status.json";
  p.commands = p.folder / "commands";
  return p;
}

// ---- Records ----

json::Value new_stream_record(const StreamRequest& request, const std::string& id, const std::string& group_name) {
  records::CaptureFeedRecord r;
  r.id = id;
  r.project_id = request.project_id;
  r.group_id = request.group_id;
  r.group_name = group_name;
  r.camera_index = request.camera_index;
  r.camera_label = request.camera_label.value_or("Camera " + std::to_string(std::int64_t(request.camera_index) + 1));
  r.device_id = request.device_id.value_or("opencv-index-" + std::to_string(request.camera_index));
  r.name = request.name;
  r.status = "idle";
  r.recording_state = "idle";
  r.tracking_state = "idle";
  r.fps = clamp_or<double>(request.fps, 1.0, 240.0, 30.0);
  r.width = clamp_or<std::int32_t>(request.width, 320, 7680, 1280);
  r.height = clamp_or<std::int32_t>(request.height, 240, 4320, 720);
  r.capture_read_errors = 0;
  r.recorded_frames = 0;
  r.tracking_skipped_capture_frames = 0;
  r.tracking_processed_frames = 0;
  r.tracking_live_lag_frames = 0;
  r.tracking_backlog_frames = 0;
  r.camera_connection_state = "connected";
  r.camera_disconnect_count = 0;
  r.camera_reconnect_attempts = 0;
  r.capture_gap_count = 0;
  return json::loads(records::to_text(r));
}

TextResult create_stream(CaptureFeedManager& feeds, const StreamStore& store, const StreamRequest& request) {
  if (!store.group_name) return Failure{"Local project store is unavailable"};
  auto group = store.group_name(request.project_id, request.group_id);
  if (auto* error = std::get_if<Failure>(&group)) return *error;
  const std::string id = uuid4();
  json::Value record = new_stream_record(request, id, std::get<std::string>(group));
  auto guard = feeds.streams_lock.lock();
  if (!guard) return Failure{std::string(kRegistryUnavailable)};
  for (const auto& [other_id, other] : feeds.streams) {
    auto index = other.find("camera_index");
    if (index == other.end() || !index->is_number_integer() || index->get<std::int64_t>() != request.camera_index)
      continue;
    return Failure{text_member(other, "camera_label").value_or("") + " is already assigned to " +
           text_member(other, "name").value_or("") + ". Remove that assignment before reusing the physical camera."};
  }
  feeds.streams.emplace(id, std::move(record));
  return id;
}

Outcome mark_stream_streaming(CaptureFeedManager& feeds, const std::string& stream_id) {
  const std::string now = time::utc_rfc3339();
  return update_stream(feeds, stream_id, [&](json::Value& r) {
    r["status"] = "streaming";
    r["started_at"] = now;
    r["error"] = nullptr;
  });
}

Outcome finish_stream_recording(CaptureFeedManager& feeds, const std::string& stream_id) {
  return update_stream(feeds, stream_id, [](json::Value& r) {
    r["recording_state"] = "idle";
    r["recording_artifact_pending"] = false;
    r.erase("pending_recording_file_name");
  });
}

// ---- Listing and renaming ----

namespace {

std::optional<std::int64_t> integer_of(const json::Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// The fields of 32-bit width keep the value's low 32 bits.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

struct Merge {
  const json::Value& from;
  const json::Value* at(const char* key) const {
    auto it = from.find(key);
    return it == from.end() ? nullptr : &*it;
  }
  void text(const char* key, std::string& field) const {
    if (auto* v = at(key); v && v->is_string()) field = v->get<std::string>();
  }
  void text(const char* key, std::optional<std::string>& field) const {
    if (auto* v = at(key); v && v->is_string()) field = v->get<std::string>();
  }
  void boolean(const char* key, std::optional<bool>& field) const {
    if (auto* v = at(key); v && v->is_boolean()) field = v->get<bool>();
  }
  void number(const char* key, std::optional<double>& field) const {
    if (auto* v = at(key); v && v->is_number()) field = v->get<double>();
  }
  void integer(const char* key, std::optional<std::int64_t>& field) const {
    if (auto* v = at(key)) {
      if (auto i = integer_of(*v)) field = *i;
    }
  }
  void integer(const char* key, std::optional<std::int32_t>& field) const {
    if (auto* v = at(key)) {
      if (auto i = integer_of(*v)) field = low32(*i);
    }
  }
  std::optional<bool> flag(const char* key) const {
    auto* v = at(key);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
  }
};

void merge_feed_status(records::CaptureFeedRecord& r, const json::Value& status) {
  if (!status.is_object()) {
    r.recording_artifact_pending = false;
    r.pending_recording_file_name.reset();
    return;
  }
  const Merge m{status};
  m.text("status", r.status);
  if (auto rec = m.flag("recording")) r.recording_state = *rec ? "recording" : "idle";
  if (m.flag("recording_paused").value_or(false)) r.recording_state = "paused";
  if (auto t = m.flag("tracking")) r.tracking_state = *t ? "running" : "idle";
  if (m.flag("tracking_paused").value_or(false)) r.tracking_state = "paused";
  m.integer("frames", r.frames);
  m.number("fps", r.fps);
  m.integer("width", r.width);
  m.integer("height", r.height);
  m.integer("capture_read_errors", r.capture_read_errors);
  m.integer("recorded_frames", r.recorded_frames);
  m.number("recording_duration_seconds", r.recording_duration_seconds);
  m.number("tracking_last_inference_ms", r.tracking_last_inference_ms);
  m.text("detector_processing_device", r.detector_processing_device);
  m.text("detector_processing_device_label", r.detector_processing_device_label);
  m.integer("tracking_skipped_capture_frames", r.tracking_skipped_capture_frames);
  m.integer("tracking_processed_frames", r.tracking_processed_frames);
  m.number("tracking_live_lag_ms", r.tracking_live_lag_ms);
  m.integer("tracking_live_lag_frames", r.tracking_live_lag_frames);
  m.number("tracking_live_coverage_percent", r.tracking_live_coverage_percent);
  m.integer("tracking_last_processed_capture_frame", r.tracking_last_processed_capture_frame);
  m.integer("tracking_source_captured_at_unix_ms", r.tracking_source_captured_at_unix_ms);
  m.integer("tracking_result_published_at_unix_ms", r.tracking_result_published_at_unix_ms);
  m.text("tracking_authority", r.tracking_authority);
  m.integer("tracking_backlog_frames", r.tracking_backlog_frames);
  m.text("camera_connection_state", r.camera_connection_state);
  m.integer("camera_disconnect_count", r.camera_disconnect_count);
  m.integer("camera_reconnect_attempts", r.camera_reconnect_attempts);
  m.integer("capture_gap_count", r.capture_gap_count);
  m.text("recording_fault", r.recording_fault);
  auto* path = m.at("recording_file_path");
  r.recording_artifact_pending = path && path->is_string() && !path->get<std::string>().empty();
  auto* name = m.at("recording_file_name");
  if (name && name->is_string()) r.pending_recording_file_name = name->get<std::string>();
  else r.pending_recording_file_name.reset();
  m.text("error", r.error);
  m.text("mjpeg_url", r.mjpeg_url);
  m.text("frame_url", r.frame_url);
  m.number("recording_file_size_mb", r.recording_file_size_mb);
  m.number("heartbeat", r.heartbeat);
  if (auto* ts = m.at("tracking_status"); ts && ts->is_string()) {
    r.tracking_status = ts->get<std::string>();
    if (*r.tracking_status == "initializing") r.tracking_state = "running";
  }
  m.text("tracking_message", r.tracking_message);
  m.boolean("tracking_fish_found", r.tracking_fish_found);
  m.text("tracking_fish_name", r.tracking_fish_name);
  m.number("tracking_fish_accuracy", r.tracking_last_accuracy);
  m.integer("tracking_fish_scoring_true", r.tracking_fish_scoring_true);
  m.integer("tracking_fish_scoring_fail", r.tracking_fish_scoring_fail);
  m.text("tracking_detection_type", r.tracking_detection_type);
}

void merge_live_tracking(records::CaptureFeedRecord& r, const json::Value& live) {
  if (!live.is_object()) return;
  const Merge m{live};
  m.boolean("fish_found", r.tracking_fish_found);
  m.number("last_accuracy", r.tracking_last_accuracy);
  m.text("last_name", r.tracking_last_name);
  m.integer("fish_scoring_true", r.tracking_fish_scoring_true);
  m.text("detection_type", r.tracking_detection_type);
}

}  // namespace

json::Value merge_stream_status(const json::Value& record, const std::optional<json::Value>& status,
                                const std::optional<json::Value>& live) {
  records::CaptureFeedRecord r;
  try {
    r = records::from_text<records::CaptureFeedRecord>(records::write_compact(record));
  } catch (const std::exception&) {
    return record;  // not a stream record of ours: shown as it is
  }
  if (status) merge_feed_status(r, *status);
  if (r.tracking_state == "running" && live) merge_live_tracking(r, *live);
  return json::loads(records::to_text(r));
}

std::vector<json::Value> list_streams_with_status(CaptureFeedManager& feeds) {
  std::vector<json::Value> out;
  for (auto& record : feeds.list_streams()) {
    const std::string id = text_member(record, "id").value_or("");
    if (!is_safe_path_component(id)) {
      out.push_back(std::move(record));
      continue;
    }
    auto status = read_json_file(feeds.app_data() / "streams" / id / "status.json");
    // The live tracker's file is read only when the merged state says it runs.
    json::Value merged = merge_stream_status(record, status, std::nullopt);
    if (merged.value("tracking_state", json::Value()) == "running")
      merged = merge_stream_status(record, status, read_json_file(feeds.app_data() / "tracking" / id / "status.json"));
    out.push_back(std::move(merged));
  }
  return out;
}

Outcome rename_stream(CaptureFeedManager& feeds, const std::string& stream_id, const std::string& name) {
  return update_stream(feeds, stream_id, [&](json::Value& r) { r["name"] = name; });
}

bool stream_exists(CaptureFeedManager& feeds, const std::string& stream_id) {
  auto guard = feeds.streams_lock.lock();
  return guard && feeds.streams.count(stream_id) > 0;
}

Outcome set_stream_field(CaptureFeedManager& feeds, const std::string& stream_id, const std::string& key,
                         json::Value value) {
  return update_stream(feeds, stream_id, [&](json::Value& r) { r[key] = std::move(value); });
}

// ---- Acknowledged camera commands ----

Outcome await_camera_ack(const fsys::path& app_data, const std::string& stream_id, const json::Value& command,
                         const std::string& label, const AckRule& rule, const AckWait& wait) {
  fsys::path status_file;
  try {
    status_file = stream_paths(app_data, stream_id).status;
  } catch (const std::exception& e) {
    return "Failed to create camera command queue: " + std::string(e.what());
  }
  // An error the feed wrote before this command was queued is not this command's.
  const std::optional<json::Value> before = read_json_file(status_file);
  auto queued = enqueue_camera_command(app_data, stream_id, command);
  if (auto* error = std::get_if<Failure>(&queued)) return error->text;
  const std::string id = std::get<std::string>(queued);
  const auto deadline = std::chrono::steady_clock::now() + wait.timeout;
  json::Value last = json::Value::object();
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (wait.timeout_text) return *wait.timeout_text;
      return "Camera did not confirm " + label + " within " + std::to_string(wait.timeout.count()) +
             " ms. Last status: " + compact_sorted(last);
    }
    if (auto status = read_json_file(status_file)) {
      const bool fresh = !before || *status != *before;
      if (fresh && status->is_object() && !status->empty() && status->value("status", json::Value()) == "error") {
        auto error = status->find("error");
        if (error != status->end() && error->is_string()) return wait.error_prefix + error->get<std::string>();
        return wait.error_prefix + "Camera worker reported an error";
      }
      if (status->is_object() && !status->empty() && text_member(*status, "last_command_id") == id && rule(*status))
        return std::nullopt;
      last = std::move(*status);
    }
    std::this_thread::sleep_for(wait.poll);
  }
}

// ---- Live tracking and recording control ----

namespace {

bool flag_is_true(const json::Value& status, const char* key) {
  auto it = status.find(key);
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

Outcome stream_known(CaptureFeedManager& feeds, const std::string& stream_id) {
  if (!stream_exists(feeds, stream_id)) return "Stream not found: " + stream_id;
  return std::nullopt;
}

}  // namespace

Outcome start_stream_tracking(CaptureFeedManager& feeds, const std::string& stream_id,
                              const std::optional<json::Value>& zone, const json::Value& scenario_task_fields,
                              const AckWait& wait) {
  if (auto refused = check_tracking_scenario(scenario_task_fields)) return refused;
  if (auto missing = stream_known(feeds, stream_id)) return missing;
  auto command = start_tracking_command(zone, load_tracking_compute_mode(feeds.app_data()), scenario_task_fields);
  if (auto* error = std::get_if<std::string>(&command)) return *error;
  auto rule = [](const json::Value& status) {
    const auto state = text_member(status, "tracking_status").value_or("");
    return flag_is_true(status, "tracking") || state == "initializing" || state == "active" || state == "paused";
  };
  if (auto err = await_camera_ack(feeds.app_data(), stream_id, std::get<json::Value>(command),
                                  "tracking queue acknowledgement", rule, wait))
    return err;
  if (auto err = set_stream_field(feeds, stream_id, "tracking_state", "running")) return err;
  {
    auto guard = feeds.streams_lock.lock();
    if (!guard) return std::string(kRegistryUnavailable);
    feeds.tracking_scenarios[stream_id] = scenario_task_fields;
  }
  std::cout << "[TRACKING] Start tracking command sent for stream: " << stream_id << "\n" << std::flush;
  return std::nullopt;
}

Outcome stop_stream_tracking(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait) {
  if (auto missing = stream_known(feeds, stream_id)) return missing;
  auto rule = [](const json::Value& status) { return !flag_is_true(status, "tracking"); };
  if (auto err = await_camera_ack(feeds.app_data(), stream_id, {{"action", "stop_tracking"}}, "tracking stop", rule, wait))
    return err;
  if (auto err = set_stream_field(feeds, stream_id, "tracking_state", "idle")) return err;
  std::cout << "[TRACKING] Stop tracking command sent for stream: " << stream_id << "\n" << std::flush;
  return std::nullopt;
}

namespace {

// One camera action confirmed by the status it leads to, then the stream record's state.
Outcome acknowledged_change(CaptureFeedManager& feeds, const std::string& stream_id, const char* action,
                            const char* what, bool (*confirmed)(const json::Value&), const char* field,
                            const char* state, const AckWait& wait) {
  if (auto missing = stream_known(feeds, stream_id)) return missing;
  if (auto err = await_camera_ack(feeds.app_data(), stream_id, {{"action", action}}, what, confirmed, wait)) return err;
  return set_stream_field(feeds, stream_id, field, state);
}

}  // namespace

Outcome resume_stream_tracking(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait) {
  return acknowledged_change(
      feeds, stream_id, "resume_tracking", "tracking resume",
      [](const json::Value& s) { return flag_is_true(s, "tracking") && !flag_is_true(s, "tracking_paused"); },
      "tracking_state", "running", wait);
}

Outcome pause_stream_recording(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait) {
  return acknowledged_change(
      feeds, stream_id, "pause_recording", "recording pause",
      [](const json::Value& s) { return flag_is_true(s, "recording_paused"); }, "recording_state", "paused", wait);
}

Outcome resume_stream_recording(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait) {
  return acknowledged_change(
      feeds, stream_id, "resume_recording", "recording resume",
      [](const json::Value& s) { return flag_is_true(s, "recording") && !flag_is_true(s, "recording_paused"); },
      "recording_state", "recording", wait);
}

Outcome pause_stream_tracking(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait) {
  return acknowledged_change(
      feeds, stream_id, "pause_tracking", "tracking pause",
      [](const json::Value& s) { return flag_is_true(s, "tracking_paused"); }, "tracking_state", "paused", wait);
}

Outcome start_stream_recording(CaptureFeedManager& feeds, const std::string& stream_id, const RecordingStart& start,
                               std::optional<AckWait> wait) {
  if (auto missing = stream_known(feeds, stream_id)) return missing;
  const fsys::path status_file = stream_paths(feeds.app_data(), stream_id).status;
  if (auto status = read_json_file(status_file)) {
    if (status->is_object())
      for (const char* key : {"recording_file_path", "recording_file_name", "recording_registered_video_id"})
        status->erase(key);
    try {
      write_file_atomic(status_file, records::write_compact(*status));
    } catch (const std::exception&) {
    }
  }
  json::Value command = json::Value::object();
  command["action"] = "start_recording";
  command["start_at_unix_ms"] = start.start_at_unix_ms ? json::Value(*start.start_at_unix_ms) : json::Value(nullptr);
  command["capture_batch_id"] = start.capture_batch_id ? json::Value(*start.capture_batch_id) : json::Value(nullptr);
  command["capture_topology"] = start.capture_topology ? json::Value(*start.capture_topology) : json::Value(nullptr);
  AckWait how = wait.value_or(AckWait{});
  if (!wait) how.timeout = std::chrono::seconds(5);
  how.error_prefix = "Recording could not start: ";
  how.timeout_text = "Camera did not confirm recording start within 5 seconds";
  // Only this command's acknowledgement counts: a recording flag left from
  // before would otherwise confirm the start at once.
  auto rule = [](const json::Value& status) {
    return flag_is_true(status, "recording") || flag_is_true(status, "recording_paused");
  };
  if (auto err = await_camera_ack(feeds.app_data(), stream_id, command, "recording start", rule, how)) return err;
  return set_stream_field(feeds, stream_id, "recording_state", "recording");
}

// ---- Stopping and deleting ----

namespace {

// The stream's state, or the refusal: unknown, or a recording still open.
Outcome stoppable(CaptureFeedManager& feeds, const std::string& stream_id, const char* recording_refusal,
                  std::string* status = nullptr) {
  auto guard = feeds.streams_lock.lock();
  if (!guard) return std::string(kRegistryUnavailable);
  auto it = feeds.streams.find(stream_id);
  if (it == feeds.streams.end()) return std::string(kStreamNotFound);
  if (text_member(it->second, "recording_state").value_or("") != "idle") return std::string(recording_refusal);
  if (status) *status = text_member(it->second, "status").value_or("");
  return std::nullopt;
}

// Waits up to 30 x 100 ms for the child to end; its exit status, or nothing.
std::optional<int> wait_briefly(proc::Child& child, int& tests) {
  for (tests = 1; tests <= 30; ++tests) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto status = child.try_wait()) return status;
  }
  tests = 30;
  return std::nullopt;
}

// The whole tree: a feed's own children (its encoder) must not outlive it.
// The feed runs in a process group of its own (its id is the feed's), which
// outlives a feed that ended by itself while its children stay.
void end_tree(proc::Child& child) {
  if (child.pid() <= 0) return;
  if (!child.exited()) kill_process_tree(static_cast<std::uint32_t>(child.pid()));
  ::kill(-child.pid(), SIGKILL);
  child.wait();
}

}  // namespace

Outcome stop_stream(CaptureFeedManager& feeds, const std::string& stream_id, std::ostream& out) {
  if (auto refused = stoppable(feeds, stream_id, "Stop & save the recording before stopping the camera stream"))
    return refused;
  const std::string tag = "[Stop Stream " + stream_id + "] ";
  auto queued = enqueue_camera_command(feeds.app_data(), stream_id, json::Value{{"action", "stop"}});
  if (auto* error = std::get_if<Failure>(&queued)) return error->text;
  out << tag << "Sent stop command, waiting for graceful shutdown..." << std::endl;
  {
    auto guard = feeds.processes_lock.lock();
    if (!guard) return std::string(kRegistryUnavailable);
    auto it = feeds.processes.find(stream_id);
    if (it != feeds.processes.end()) {
      int tests = 0;
      if (auto status = wait_briefly(it->second, tests)) {
        out << tag << "Process exited gracefully with status: exit status: " << *status << " (after " << tests * 100
            << "ms)" << std::endl;
      } else {
        out << tag << "Process did not exit gracefully, forcing kill..." << std::endl;
      }
      end_tree(it->second);
      feeds.processes.erase(it);
    }
  }
  if (auto err = update_stream(feeds, stream_id, [](json::Value& r) {
        r["status"] = "idle";
        r["recording_state"] = "idle";
        r["tracking_state"] = "idle";
        for (const char* key : {"error", "mjpeg_url", "frame_url", "frames", "fps"}) r[key] = nullptr;
      }))
    return err;
  try {
    write_file_atomic(stream_paths(feeds.app_data(), stream_id).status,
                      records::write_indented(json::Value{{"frames", 0}, {"status", "stopped"}}));
  } catch (const std::exception&) {
  }
  out << tag << "Stream stopped successfully" << std::endl;
  return std::nullopt;
}

Outcome delete_stream(CaptureFeedManager& feeds, const std::string& stream_id, std::ostream& out) {
  std::string status;
  if (auto refused = stoppable(feeds, stream_id, "Stop & save the recording before removing this camera", &status))
    return refused;
  const std::string tag = "[Delete Stream " + stream_id + "] ";
  if (status != "idle") {
    out << tag << "Stream is active (" << status << "), stopping first..." << std::endl;
    (void)enqueue_camera_command(feeds.app_data(), stream_id, json::Value{{"action", "stop"}});
    auto guard = feeds.processes_lock.lock();
    if (guard) {
      auto it = feeds.processes.find(stream_id);
      if (it != feeds.processes.end()) {
        proc::Child child = std::move(it->second);
        feeds.processes.erase(it);
        int tests = 0;
        wait_briefly(child, tests);
        end_tree(child);
      }
    }
  }
  {
    auto guard = feeds.streams_lock.lock();
    if (guard) feeds.streams.erase(stream_id);
  }
  // The id was found in the table, so it is one of ours and one path component.
  for (const auto& [folder, what] : {std::pair{feeds.app_data() / "streams" / stream_id, "stream"},
                                     std::pair{feeds.app_data() / "tracking" / stream_id, "tracking"}}) {
    std::error_code ec;
    if (!is_safe_path_component(stream_id) || !fsys::exists(folder, ec)) continue;
    fsys::remove_all(folder, ec);
    if (ec) out << tag << "Warning: could not remove " << what << " dir: " << ec.message() << std::endl;
  }
  out << tag << "Stream deleted successfully" << std::endl;
  return std::nullopt;
}

// ---- Capture feed start ----

std::string capture_fps_text(double fps) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, fps);
  if (ec != std::errc()) return "30";
  return std::string(buffer, end);
}

std::vector<std::string> capture_feed_arguments(const json::Value& record, const StreamPaths& paths,
                                                const fsys::path& videos_dir, const std::string& ffmpeg,
                                                const std::string& detector_device) {
  auto integer = [&](const char* key, std::int64_t fallback) {
    auto it = record.find(key);
    return std::to_string(it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback);
  };
  auto fps = record.find("fps");
  const double rate = fps != record.end() && fps->is_number() ? fps->get<double>() : 30.0;
  return {"--camera-index", integer("camera_index", 0),
          "--stream-id", text_member(record, "id").value_or(""),
          "--project-id", text_member(record, "project_id").value_or(""),
          "--group-id", text_member(record, "group_id").value_or(""),
          "--camera-label", text_member(record, "camera_label").value_or(""),
          "--device-id", text_member(record, "device_id").value_or(""),
          "--capture-width", integer("width", 1280),
          "--capture-height", integer("height", 720),
          "--capture-fps", capture_fps_text(rate),
          "--control-file", paths.control.string(),
          "--status-file", paths.status.string(),
          "--output-dir", videos_dir.string(),
          "--recordings-dir", videos_dir.string(),
          "--ffmpeg-path", ffmpeg,
          "--detector-device", detector_device};
}

namespace {

Outcome prepare_stream_folder(const StreamPaths& paths) {
  std::error_code ec;
  fsys::create_directories(paths.folder, ec);
  if (ec) return "Failed to create dir: " + ec.message();
  if (fsys::exists(paths.commands, ec)) {
    fsys::remove_all(paths.commands, ec);
    if (ec) return "Failed to clear stale camera commands: " + ec.message();
  }
  fsys::create_directories(paths.commands, ec);
  if (ec) return "Failed to initialize camera command queue: " + ec.message();
  return std::nullopt;
}

std::string located_ffmpeg() {
  try {
    return runtime::tool_program(runtime::application_folder(), "ffmpeg");
  } catch (const std::exception&) {
    return "ffmpeg";
  }
}

}  // namespace

Outcome start_stream(CaptureFeedManager& feeds, const StreamStore& store, const std::string& stream_id) {
  auto start = feeds.stream_start_lock.lock();
  if (!start) return std::string(kRegistryUnavailable);
  {
    auto guard = feeds.processes_lock.lock();
    if (!guard) return std::string(kRegistryUnavailable);
    auto running = feeds.processes.find(stream_id);
    if (running != feeds.processes.end()) {
      // A feed that has ended no longer holds its stream: it may start again.
      if (!running->second.try_wait()) return std::nullopt;
      feeds.processes.erase(running);
    }
  }
  json::Value record;
  {
    auto guard = feeds.streams_lock.lock();
    if (!guard) return std::string(kRegistryUnavailable);
    auto it = feeds.streams.find(stream_id);
    if (it == feeds.streams.end()) return std::nullopt;
    record = it->second;
  }
  StreamPaths paths;
  try {
    paths = stream_paths(feeds.app_data(), stream_id);
  } catch (const std::exception& e) {
    return "Failed to start stream: " + std::string(e.what());
  }
  const std::string project_id = text_member(record, "project_id").value_or("");
  const std::string group_id = text_member(record, "group_id").value_or("");
  if (!store.group_video_dir) return std::string("Local project store is unavailable");
  auto videos = store.group_video_dir(project_id, group_id);
  if (auto* error = std::get_if<std::string>(&videos)) return "group videos directory: " + *error;
  if (auto err = prepare_stream_folder(paths)) return err;

  proc::SpawnOptions command;
  try {
    const fsys::path root = runtime::resolve_runtime_root();
    const fsys::path local = runtime::protected_module_folder(root);
    command = runtime::python_command(runtime::resolve_python(root));
    command.cwd = root.string();
    runtime::launch_protected_python(command, local, "capture_feed", local / "capture_feed.py");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  const std::string device = detector_device_for_mode(load_tracking_compute_mode(feeds.app_data()));
  for (auto& arg : capture_feed_arguments(record, paths, std::get<fsys::path>(videos), located_ffmpeg(), device))
    command.argv.push_back(std::move(arg));
  command.stdin_mode = proc::Stream::Null;
  command.stdout_mode = proc::Stream::Pipe;
  command.stderr_mode = proc::Stream::Pipe;
  proc::Child child;
  try {
    child = proc::spawn(command);
  } catch (const std::exception& e) {
    return "Failed to start stream: " + std::string(e.what());
  }
  const std::string tag = "[Camera Stream " + stream_id + "] ";
  int out_fd = ::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 0);
  int err_fd = ::fcntl(child.stderr_fd(), F_DUPFD_CLOEXEC, 0);
  if (out_fd >= 0) start_relay(out_fd, tag, false, std::nullopt);
  if (err_fd >= 0) start_relay(err_fd, tag, true, std::nullopt);
  {
    auto guard = feeds.processes_lock.lock();
    if (!guard) {
      // A feed that cannot be registered could never be stopped.
      kill_process_tree(static_cast<std::uint32_t>(child.pid()));
      child.wait();
      return std::string(kRegistryUnavailable);
    }
    feeds.processes.emplace(stream_id, std::move(child));
  }
  if (auto err = mark_stream_streaming(feeds, stream_id)) {
    // The stream went away meanwhile: its feed must not run on unseen.
    auto guard = feeds.processes_lock.lock();
    if (guard) {
      auto it = feeds.processes.find(stream_id);
      if (it != feeds.processes.end()) {
        kill_process_tree(static_cast<std::uint32_t>(it->second.pid()));
        it->second.wait();
        feeds.processes.erase(it);
      }
    }
    return err;
  }
  return std::nullopt;
}

// ---- Camera command queue ----

std::string camera_command_file_name(std::int64_t unix_micros, const std::string& command_id) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(unix_micros));
  return std::string(digits) + "-" + command_id + ".json";
}

TextResult enqueue_camera_command(const fsys::path& app_data, const std::string& stream_id,
                                           const json::Value& command) {
  fsys::path queue;
  try {
    queue = stream_paths(app_data, stream_id).commands;
  } catch (const std::exception& e) {
    return Failure{"Failed to create camera command queue: " + std::string(e.what())};
  }
  std::error_code ec;
  fsys::create_directories(queue, ec);
  if (ec) return Failure{"Failed to create camera command queue: " + ec.message()};
  const std::string id = uuid4();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  json::Value copy = command;
  if (copy.is_object()) copy["command_id"] = id;
  std::string bytes;
  try {
    bytes = compact_sorted(copy);
  } catch (const std::exception& e) {
    return Failure{"Failed to serialize camera command: " + std::string(e.what())};
  }
  try {
    // The temporary sibling ends in ".tmp", so the feed never picks it up.
    write_file_atomic(queue / camera_command_file_name(micros, id), bytes);
  } catch (const std::exception& e) {
    return Failure{"Failed to enqueue camera command: " + std::string(e.what())};
  }
  return id;
}

Result<json::Value> start_tracking_command(const std::optional<json::Value>& zone, const std::string& compute_mode,
                                           const json::Value& scenario_task_fields) {
  json::Value command = json::Value::object();
  if (scenario_task_fields.is_object()) {
    for (const auto& [key, value] : scenario_task_fields.items()) {
      if (key.rfind("scenario_package_", 0) == 0)
        return "Scenario packages cannot be named for camera tracking: " + key;
      command[key] = value;
    }
  }
  // The start's own members come last, so no task field can make it another action.
  command["action"] = "start_tracking";
  if (zone && !zone->is_null()) command["zone"] = *zone;
  command["tracking_compute_mode"] = compute_mode;
  command["detector_device"] = detector_device_for_mode(compute_mode);
  return command;
}

// ---- Stopping a recording ----

json::Value replay_task(const std::string& video_id, const std::string& project_id, const std::string& video_path,
                        const std::string& manifest_path, const json::Value& manifest, const json::Value& scenario) {
  json::Value task = json::Value::object();
  task["video_ident"] = video_id;
  task["project_ident"] = project_id;
  task["video_path"] = video_path;
  task["keras1"] = "zorvela_fish_LR_74000.keras";
  task["keras2"] = "";
  task["ramka"] = text_member(manifest, "tracking_zone").value_or("0:0:100:100");
  task["camera_capture_manifest"] = manifest_path;
  task["tracking_authority"] = "authoritative_finalized_video_replay";
  task["no_frame_drop"] = true;
  // The live tracking's scenario: without one the tracking gate refuses the replay.
  for (const char* key : {"experiment_scenario_id", "detector_profile_id"})
    if (auto value = text_member(scenario, key)) task[key] = *value;
  return task;
}

Result<json::Value> register_recorded_video(CaptureFeedManager& feeds, const StreamStore& store,
                                            const TrackingStarter& start_tracking, const std::string& stream_id,
                                            const RecordingWait& wait) {
  json::Value stop = json::Value::object();
  stop["action"] = "stop_recording";
  auto queued = enqueue_camera_command(feeds.app_data(), stream_id, stop);
  if (auto* error = std::get_if<Failure>(&queued)) return error->text;
  const std::string stop_id = std::get<std::string>(queued);
  std::string project_id, group_id;
  json::Value scenario = json::Value::object();
  {
    auto guard = feeds.streams_lock.lock();
    if (!guard) return std::string(kRegistryUnavailable);
    auto it = feeds.streams.find(stream_id);
    if (it == feeds.streams.end()) return std::string(kStreamNotFound);
    project_id = text_member(it->second, "project_id").value_or("");
    group_id = text_member(it->second, "group_id").value_or("");
    auto scenario_it = feeds.tracking_scenarios.find(stream_id);
    if (scenario_it != feeds.tracking_scenarios.end()) scenario = scenario_it->second;
  }
  const fsys::path status_file = stream_paths(feeds.app_data(), stream_id).status;
  // The path counts only once the feed has carried out this stop: a path
  // left from an earlier recording is never registered twice.
  auto finished = [&]() -> std::optional<json::Value> {
    auto status = read_json_file(status_file);
    if (status && text_member(*status, "last_command_id") == stop_id) return status;
    return std::nullopt;
  };
  const auto deadline = std::chrono::steady_clock::now() + wait.timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = finished();
    if (status && text_member(*status, "recording_file_path")) break;
    std::this_thread::sleep_for(wait.poll);
  }

  json::Value reply = json::Value::object();
  std::optional<std::string> video_id;
  std::string file_path;
  if (auto status = finished()) {
    if (auto path = text_member(*status, "recording_file_path")) {
      file_path = *path;
      reply["filePath"] = file_path;
      if (!store.register_video_path) return std::string("Local project store is unavailable");
      // An empty or missing file is refused before it becomes a project video.
      std::error_code ec;
      const auto size = fsys::file_size(file_path, ec);
      if (ec) return "Recorded video is not accessible: " + ec.message();
      if (size == 0) return std::string("Recorded video artifact is empty");
      auto guard = feeds.recording_registration_lock.lock();
      if (!guard) return std::string("Recording registration lock is unavailable");
      auto registered = store.register_video_path(project_id, group_id, file_path);
      if (auto* error = std::get_if<Failure>(&registered)) return "Failed to register recorded video: " + error->text;
      video_id = std::get<std::string>(registered);
      reply["videoId"] = *video_id;
      std::cout << "[CAPTURE_FEEDS] Video registered in database: " << *video_id << "\n" << std::flush;
    }
    if (auto name = text_member(*status, "recording_file_name")) reply["fileName"] = *name;
  }
  if (!reply.contains("filePath")) return std::string("Recording stopped but no finalized video artifact was reported");
  if (!video_id) return std::string("Recorded video was not registered in the project");

  const fsys::path video(file_path);
  const fsys::path manifest_path = file_path + ".capture.json";
  std::error_code ec;
  if (fsys::exists(manifest_path, ec)) {
    reply["captureManifestPath"] = manifest_path.string();
    if (auto manifest = read_json_file(manifest_path)) {
      if (auto stamps = text_member(*manifest, "frame_timestamps_file")) {
        const fsys::path joined = video.parent_path() / *stamps;
        if (fsys::exists(joined, ec)) reply["frameTimestampsPath"] = joined.string();
      }
      auto requested = manifest->is_object() ? manifest->find("authoritative_tracking_requested") : manifest->end();
      if (manifest->is_object() && requested != manifest->end() && requested->is_boolean() && requested->get<bool>()) {
        json::Value task = replay_task(*video_id, project_id, file_path, manifest_path.string(), *manifest, scenario);
        if (!start_tracking) return std::string("Video tracking is unavailable");
        if (auto err = start_tracking(project_id, group_id, *video_id, compact_sorted(task))) return *err;
        json::Value tracking = json::Value::object();
        tracking["completeFrameReplay"] = true;
        tracking["source"] = "finalized_video";
        tracking["status"] = "queued";
        tracking["videoId"] = *video_id;
        reply["authoritativeTracking"] = tracking;
        (*manifest)["authoritative_tracking_video_id"] = *video_id;
        (*manifest)["authoritative_tracking_status"] = "queued";
        try {
          write_file_atomic(manifest_path, compact_sorted(*manifest));
        } catch (const std::exception& e) {
          return "Could not update capture tracking manifest: " + std::string(e.what());
        }
      }
    }
  }

  if (auto status = read_json_file(status_file); status && status->is_object()) {
    (*status)["recording_registered_video_id"] = *video_id;
    status->erase("recording_file_path");
    status->erase("recording_file_name");
    try {
      write_file_atomic(status_file, compact_sorted(*status));
    } catch (const std::exception& e) {
      return "Could not mark the recording as registered: " + std::string(e.what());
    }
  }
  if (auto err = finish_stream_recording(feeds, stream_id)) return *err;
  return records::sorted_tree(reply);
}

}  // namespace zorvela::feeds
