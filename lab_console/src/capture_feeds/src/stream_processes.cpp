// Process control of capture feeds: the start of a stream's feed, its stop
// and the deletion of a stream.
#include "capture_feeds/streams.h"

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
#include <system_error>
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

#include "capture_feeds/child_output.h"
#include "stream_files.h"

namespace zorvela::feeds {

namespace fsys = std::filesystem;
using namespace stream_files;

// ---- Stopping and deleting ----

namespace {

// The stream's state, or the refusal: unknown, or a recording still open.
Outcome stoppable(CaptureFeedManager& feeds, const std::string& stream_id, const char* recording_refusal,
                  std::string* status = nullptr) {
  // The status is copied out under the same lock as the check, so both describe the record at one
  // moment.
  auto guard = feeds.streams_lock.lock();
  if (!guard) return std::string(kRegistryUnavailable);
  auto it = feeds.streams.find(stream_id);
  if (it == feeds.streams.end()) return std::string(kStreamNotFound);
  // Only the exact text "idle" passes: a paused recording is refused, and so is a record whose
  // state is missing or not text.
  if (json::text_member(it->second, "recording_state").value_or("") != "idle") return std::string(recording_refusal);
  if (status) *status = json::text_member(it->second, "status").value_or("");
  return std::nullopt;
}

// Waits up to 30 x 100 ms for the child to end; its exit status, or nothing.
std::optional<int> wait_briefly(proc::Child& child, int& tests) {
  // Each round sleeps before it asks, so a child found ended in round 3 is reported as "after
  // 300ms".
  for (tests = 1; tests <= 30; ++tests) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto status = child.try_wait()) return status;
  }
  // The loop leaves the counter at 31; it is set back to the 30 tests really made.
  tests = 30;
  return std::nullopt;
}

// The whole tree: a feed's own children (its encoder) must not outlive it.
// The feed runs in a process group of its own (its id is the feed's), which
// outlives a feed that ended by itself while its children stay.
void end_tree(proc::Child& child) {
  // A child without a process must not reach the group kill: with an id of 0 the signal would go
  // to this program's own process group.
  if (child.pid() <= 0) return;
  if (!child.exited()) kill_process_tree(static_cast<std::uint32_t>(child.pid()));
  ::kill(-child.pid(), SIGKILL);
  // Collects the exit status, so that no zombie process stays behind.
  child.wait();
}

}  // namespace

// Asks the feed to stop, gives it up to three seconds, ends what is left of its process tree and
// then resets the record and the status file. A stream without a registered process goes through
// the same reset.
Outcome stop_stream(CaptureFeedManager& feeds, const std::string& stream_id, std::ostream& out) {
  if (auto refused = stoppable(feeds, stream_id, "Stop & save the recording before stopping the camera stream"))
    return refused;
  const std::string tag = "[Stop Stream " + stream_id + "] ";
  // Queued before the process is touched, so that the feed can close the camera itself. If the
  // command cannot be queued, the feed keeps running and the call fails.
  auto queued = enqueue_camera_command(feeds.app_data(), stream_id, json::Value{{"action", "stop"}});
  if (auto* error = std::get_if<Failure>(&queued)) return error->text;
  out << tag << "Sent stop command, waiting for graceful shutdown..." << std::endl;
  {
    // The lock is held through the wait, so start_stream cannot register a new feed for this id
    // until the old one has ended and left the table.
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
      // Needed after a graceful exit too, because children of the feed may still be running. The
      // entry is erased afterwards, since it owns the child used here.
      end_tree(it->second);
      feeds.processes.erase(it);
    }
  }
  // The fields are set to null rather than removed. A stream that was deleted meanwhile gives
  // "Stream not found", although its feed has been ended by now.
  if (auto err = update_stream(feeds, stream_id, [](json::Value& r) {
        r["status"] = "idle";
        r["recording_state"] = "idle";
        r["tracking_state"] = "idle";
        for (const char* key : {"error", "mjpeg_url", "frame_url", "frames", "fps"}) r[key] = nullptr;
      }))
    return err;
  // Written after the process has ended, so the feed cannot overwrite it with a live status. A
  // failed write is ignored, as the stream itself has stopped.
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
  // The same refusal as for stopping, and it also fetches the status that decides whether a feed
  // has to be ended first.
  if (auto refused = stoppable(feeds, stream_id, "Stop & save the recording before removing this camera", &status))
    return refused;
  const std::string tag = "[Delete Stream " + stream_id + "] ";
  // Whether the stop could be queued does not matter here: the process is ended below in either
  // case.
  if (status != "idle") {
    out << tag << "Stream is active (" << status << "), stopping first..." << std::endl;
    (void)enqueue_camera_command(feeds.app_data(), stream_id, json::Value{{"action", "stop"}});
    auto guard = feeds.processes_lock.lock();
    if (guard) {
      auto it = feeds.processes.find(stream_id);
      if (it != feeds.processes.end()) {
        // The child is moved out first because erasing the entry destroys what it holds. The lock
        // stays held until the process has ended.
        proc::Child child = std::move(it->second);
        feeds.processes.erase(it);
        int tests = 0;
        wait_briefly(child, tests);
        end_tree(child);
      }
    }
  }
  {
    // The record goes after the feed has been ended and before its folders are removed.
    auto guard = feeds.streams_lock.lock();
    if (guard) feeds.streams.erase(stream_id);
  }
  // The id was found in the table, so it is one of ours and one path component.
  for (const auto& [folder, what] : {std::pair{feeds.app_data() / "streams" / stream_id, "stream"},
                                     std::pair{feeds.tracking_dir() / stream_id, "tracking"}}) {
    std::error_code ec;
    if (!is_safe_path_component(stream_id) || !fsys::exists(folder, ec)) continue;
    // A folder that cannot be removed gives only a warning, because the stream has already left
    // the table and the deletion counts as done.
    fsys::remove_all(folder, ec);
    if (ec) out << tag << "Warning: could not remove " << what << " dir: " << ec.message() << std::endl;
  }
  out << tag << "Stream deleted successfully" << std::endl;
  return std::nullopt;
}

// ---- Capture feed start ----

std::string capture_fps_text(double fps) {
  // Always plain decimal digits, the fewest that give the value back; never an exponent.
  char buffer[400];
  // For example, 30.0 gives "30" and 29.97 gives "29.97". The largest double has 309 digits before
  // the point, so the buffer holds it.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, fps, std::chars_format::fixed);
  if (ec != std::errc()) return "30";
  return std::string(buffer, end);
}

std::vector<std::string> capture_feed_arguments(const json::Value& record, const StreamPaths& paths,
                                                const fsys::path& videos_dir, const std::string& ffmpeg,
                                                const std::string& detector_device) {
  // Only a JSON integer is taken. A width of 640 gives "640", while null, a text or 640.5 gives
  // the fallback "1280".
  auto integer = [&](const char* key, std::int64_t fallback) {
    auto it = record.find(key);
    return std::to_string(it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback);
  };
  // Whole and fractional rates are both accepted; anything else, such as the null that stop_stream
  // leaves, gives 30.
  auto fps = record.find("fps");
  const double rate = fps != record.end() && fps->is_number() ? fps->get<double>() : 30.0;
  // Flags and values alternate. A text missing from the record is passed as an empty argument, so
  // each flag keeps its own value. Recordings and other output go to the same videos folder.
  return {"--camera-index",    integer("camera_index", 0),
          "--stream-id",       json::text_member(record, "id").value_or(""),
          "--project-id",      json::text_member(record, "project_id").value_or(""),
          "--group-id",        json::text_member(record, "group_id").value_or(""),
          "--camera-label",    json::text_member(record, "camera_label").value_or(""),
          "--device-id",       json::text_member(record, "device_id").value_or(""),
          "--capture-width",   integer("width", 1280),
          "--capture-height",  integer("height", 720),
          "--capture-fps",     capture_fps_text(rate),
          "--control-file",    paths.control.string(),
          "--status-file",     paths.status.string(),
          "--output-dir",      videos_dir.string(),
          "--recordings-dir",  videos_dir.string(),
          "--ffmpeg-path",     ffmpeg,
          "--detector-device", detector_device};
}

namespace {

Outcome prepare_stream_folder(const StreamPaths& paths) {
  std::error_code ec;
  fsys::create_directories(paths.folder, ec);
  if (ec) return "Failed to create dir: " + ec.message();
  // Commands left by an earlier run are dropped; otherwise a "stop" that the old feed never read
  // could end the new one at once.
  if (fsys::exists(paths.commands, ec)) {
    fsys::remove_all(paths.commands, ec);
    if (ec) return "Failed to clear stale camera commands: " + ec.message();
  }
  fsys::create_directories(paths.commands, ec);
  if (ec) return "Failed to initialize camera command queue: " + ec.message();
  return std::nullopt;
}

// When the lookup throws, the bare name is passed on, so the start does not fail here for want of
// a path.
std::string located_ffmpeg() {
  try {
    return runtime::tool_program(runtime::application_folder(), "ffmpeg");
  } catch (const std::exception&) {
    return "ffmpeg";
  }
}

}  // namespace

// Starts at most one feed per stream. The process table is checked before the work and again after
// the spawn, since its lock is not held in between, and the record is marked as streaming only
// once the process can be found in the table.
Outcome start_stream(CaptureFeedManager& feeds, const StreamStore& store, const std::string& stream_id) {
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
  // Works on a copy, so the streams lock is free during the slow steps of the start.
  json::Value record;
  {
    auto guard = feeds.streams_lock.lock();
    if (!guard) return std::string(kRegistryUnavailable);
    auto it = feeds.streams.find(stream_id);
    // An unknown stream is not reported as an error: nothing is started and the call returns
    // without a message.
    if (it == feeds.streams.end()) return std::nullopt;
    record = it->second;
  }
  StreamPaths paths;
  try {
    paths = stream_paths(feeds.app_data(), stream_id);
  } catch (const std::exception& e) {
    return "Failed to start stream: " + std::string(e.what());
  }
  const std::string project_id = json::text_member(record, "project_id").value_or("");
  const std::string group_id = json::text_member(record, "group_id").value_or("");
  if (!store.group_video_dir) return std::string("Local project store is unavailable");
  // The store's own failure comes back unchanged, before the videos folder is asked.
  if (store.open)
    if (auto error = store.open()) return *error;
  auto videos = store.group_video_dir(project_id, group_id);
  if (auto* error = std::get_if<std::string>(&videos)) return "group videos directory: " + *error;
  // Must come before the spawn: clearing the queue later could remove commands meant for the new
  // feed.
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
  // The stored mode is read at each start; a feed that is already running keeps the device it was
  // given.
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
  // The relays get duplicates because relay_lines closes its descriptor at the end, while the
  // child object keeps its own. The close-on-exec flag keeps the duplicates out of programs
  // started later.
  int out_fd = ::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 0);
  int err_fd = ::fcntl(child.stderr_fd(), F_DUPFD_CLOEXEC, 0);
  const std::uint32_t pid = static_cast<std::uint32_t>(child.pid());
  for (auto [fd, to_stderr] : {std::pair{out_fd, false}, std::pair{err_fd, true}}) {
    if (fd < 0) continue;
    try {
      start_relay(fd, tag, to_stderr, std::nullopt);
    } catch (const std::system_error&) {
      // Without its relay the feed would block on a full pipe, and left
      // unregistered it could never be stopped: it is ended here.
      ::close(fd);
      // If the stdout relay failed, the stderr descriptor has no owner yet and is closed here. If
      // the stderr relay failed, its own was closed just above, and the stdout one belongs to the
      // relay already running.
      if (!to_stderr && err_fd >= 0) ::close(err_fd);
      kill_process_tree(pid);
      child.wait();
      return std::string("failed to spawn thread");
    }
  }
  // Two flags, because there are two reasons for not registering: an unusable lock is an error,
  // while a feed started meanwhile by another call is not.
  bool registered = false, registry_usable = false;
  {
    auto guard = feeds.processes_lock.lock();
    if (guard) {
      registry_usable = true;
      // No lock is held across the spawn, so a start of the same stream may
      // have registered its feed meanwhile: that one runs.
      auto running = feeds.processes.find(stream_id);
      // An entry whose process has ended does not block the start and is replaced. After the move
      // the table owns the child, so the local one must not be used again.
      if (running == feeds.processes.end() || running->second.try_wait()) {
        feeds.processes.insert_or_assign(stream_id, std::move(child));
        registered = true;
      }
    }
  }
  if (!registered) {
    // A feed that is not registered could never be stopped.
    kill_process_tree(pid);
    child.wait();
    // Losing to another start counts as success, since the stream then has a running feed.
    if (!registry_usable) return std::string(kRegistryUnavailable);
    return std::nullopt;
  }
  if (auto err = mark_stream_streaming(feeds, stream_id)) {
    // The stream went away meanwhile: its feed must not run on unseen.
    auto guard = feeds.processes_lock.lock();
    if (guard) {
      // Looked up again by id, because the lock was released after registering and a stop or
      // deletion may have removed the entry by now.
      auto it = feeds.processes.find(stream_id);
      if (it != feeds.processes.end()) {
        kill_process_tree(static_cast<std::uint32_t>(it->second.pid()));
        it->second.wait();
        feeds.processes.erase(it);
      }
    }
    // The reason for the failed marking is returned even if no process was left to end.
    return err;
  }
  return std::nullopt;
}

}  // namespace zorvela::feeds
