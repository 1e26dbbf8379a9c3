#include "capture_feeds/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/path_id.h"
#include "base/record_codec.h"
#include "base/time.h"
#include "dependency_manager/media_toolchain.h"
#include "records/capture_feed.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"

namespace zorvela::feeds {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kStreamNotFound = "Stream not found";

std::optional<json::Value> read_json_file(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  try {
    return json::loads(s.str());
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
    if (feeds.processes.count(stream_id)) return std::nullopt;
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
  return mark_stream_streaming(feeds, stream_id);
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
  command["action"] = "start_tracking";
  if (zone) command["zone"] = *zone;
  command["tracking_compute_mode"] = compute_mode;
  command["detector_device"] = detector_device_for_mode(compute_mode);
  if (scenario_task_fields.is_object()) {
    for (const auto& [key, value] : scenario_task_fields.items()) {
      if (key.rfind("scenario_package_", 0) == 0)
        return "Scenario packages cannot be named for camera tracking: " + key;
      command[key] = value;
    }
  }
  return command;
}

// ---- Stopping a recording ----

json::Value replay_task(const std::string& video_id, const std::string& project_id, const std::string& video_path,
                        const std::string& manifest_path, const json::Value& manifest) {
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
  return task;
}

Result<json::Value> register_recorded_video(CaptureFeedManager& feeds, const StreamStore& store,
                                            const TrackingStarter& start_tracking, const std::string& stream_id,
                                            const RecordingWait& wait) {
  json::Value stop = json::Value::object();
  stop["action"] = "stop_recording";
  auto queued = enqueue_camera_command(feeds.app_data(), stream_id, stop);
  if (auto* error = std::get_if<Failure>(&queued)) return error->text;
  std::string project_id, group_id;
  {
    auto guard = feeds.streams_lock.lock();
    if (!guard) return std::string(kRegistryUnavailable);
    auto it = feeds.streams.find(stream_id);
    if (it == feeds.streams.end()) return std::string(kStreamNotFound);
    project_id = text_member(it->second, "project_id").value_or("");
    group_id = text_member(it->second, "group_id").value_or("");
  }
  const fsys::path status_file = stream_paths(feeds.app_data(), stream_id).status;
  const auto deadline = std::chrono::steady_clock::now() + wait.timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = read_json_file(status_file);
    if (status && text_member(*status, "recording_file_path")) break;
    std::this_thread::sleep_for(wait.poll);
  }

  json::Value reply = json::Value::object();
  std::optional<std::string> video_id;
  std::string file_path;
  if (auto status = read_json_file(status_file)) {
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
        json::Value task = replay_task(*video_id, project_id, file_path, manifest_path.string(), *manifest);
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
