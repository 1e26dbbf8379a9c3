// The stop of a recording: the finished file registered as a project video
// and, when its manifest asks, its replay job queued.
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

// ---- Stopping a recording ----

json::Value replay_task(const std::string& video_id, const std::string& project_id, const std::string& video_path,
                        const std::string& manifest_path, const json::Value& manifest, const json::Value& scenario) {
  // Builds the tracking job for a finished recording; register_recorded_video serializes it and
  // hands it to the tracking starter.
  json::Value task = json::Value::object();
  task["video_ident"] = video_id;
  task["project_ident"] = project_id;
  task["video_path"] = video_path;
  task["keras1"] = "zorvela_fish_LR_74000.keras";
  task["keras2"] = "";
  // The zone comes from the capture manifest. One that is missing or not text gives the fixed
  // value, so the task has a zone in every case.
  task["ramka"] = json::text_member(manifest, "tracking_zone").value_or("0:0:100:100");
  task["camera_capture_manifest"] = manifest_path;
  task["tracking_authority"] = "authoritative_finalized_video_replay";
  task["no_frame_drop"] = true;
  // The live tracking's scenario: without one the tracking gate refuses the replay.
  for (const char* key : {"experiment_scenario_id", "detector_profile_id"})
    if (auto value = json::text_member(scenario, key)) task[key] = *value;
  return task;
}

// The steps build on each other: stop the feed's recording, wait for its file, register the video,
// queue the replay if asked, mark the status and only then close the recording on the stream
// record. Each failure returns at once, and the later steps do not run.
Result<json::Value> register_recorded_video(CaptureFeedManager& feeds, const StreamStore& store,
                                            const TrackingStarter& start_tracking, const std::string& stream_id,
                                            const RecordingWait& wait) {
  json::Value stop = json::Value::object();
  stop["action"] = "stop_recording";
  auto queued = enqueue_camera_command(feeds.app_data(), stream_id, stop);
  if (auto* error = std::get_if<Failure>(&queued)) return error->text;
  // This id ties the wait below to this very stop.
  const std::string stop_id = std::get<std::string>(queued);
  std::string project_id, group_id;
  json::Value scenario = json::Value::object();
  {
    // The record's values are copied and the lock is released before the wait. Holding it for the
    // whole timeout would block everything else that needs the stream table.
    auto guard = feeds.streams_lock.lock();
    if (!guard) return std::string(kRegistryUnavailable);
    auto it = feeds.streams.find(stream_id);
    if (it == feeds.streams.end()) return std::string(kStreamNotFound);
    project_id = json::text_member(it->second, "project_id").value_or("");
    group_id = json::text_member(it->second, "group_id").value_or("");
    // A stream whose tracking was never started has no entry, and the scenario stays an empty
    // object.
    auto scenario_it = feeds.tracking_scenarios.find(stream_id);
    if (scenario_it != feeds.tracking_scenarios.end()) scenario = scenario_it->second;
  }
  const fsys::path status_file = stream_paths(feeds.app_data(), stream_id).status;
  // The path counts only once the feed has carried out this stop: a path
  // left from an earlier recording is never registered twice.
  auto finished = [&]() -> std::optional<json::Value> {
    auto status = read_json_file(status_file);
    if (status && json::text_member(*status, "last_command_id") == stop_id) return status;
    return std::nullopt;
  };
  const auto deadline = std::chrono::steady_clock::now() + wait.timeout;
  // Running out of time is no error yet: the status is read once more after the loop, so a path
  // that arrives during the last pause still counts.
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = finished();
    // The stop's id alone does not end the wait, since the feed may report the command before it
    // reports the file.
    if (status && json::text_member(*status, "recording_file_path")) break;
    std::this_thread::sleep_for(wait.poll);
  }

  json::Value reply = json::Value::object();
  std::optional<std::string> video_id;
  std::string file_path;
  if (auto status = finished()) {
    if (auto path = json::text_member(*status, "recording_file_path")) {
      file_path = *path;
      reply["filePath"] = file_path;
      // The store's functions may be unset, and calling an empty std::function would throw.
      if (!store.register_video_path) return std::string("Local project store is unavailable");
      // Registrations run one at a time under this lock. It is taken only now, so the wait for the
      // feed does not hold up other recordings.
      auto guard = feeds.recording_registration_lock.lock();
      if (!guard) return std::string("Recording registration lock is unavailable");
      auto registered = store.register_video_path(project_id, group_id, file_path);
      if (auto* error = std::get_if<Failure>(&registered)) return "Failed to register recorded video: " + error->text;
      video_id = std::get<std::string>(registered);
      reply["videoId"] = *video_id;
      std::cout << "[CAPTURE_FEEDS] Video registered in database: " << *video_id << "\n" << std::flush;
    }
    if (auto name = json::text_member(*status, "recording_file_name")) reply["fileName"] = *name;
  }
  // "filePath" is set only from a status that carries this stop's id, so this is also the answer
  // when the feed never confirmed.
  if (!reply.contains("filePath")) return std::string("Recording stopped but no finalized video artifact was reported");
  {
    // Looked at once the video is registered: an empty one stays a project video.
    std::error_code ec;
    const auto size = fsys::file_size(file_path, ec);
    if (ec) return "Recorded video is not accessible: " + ec.message();
    if (size == 0) return std::string("Recorded video artifact is empty");
  }
  if (!video_id) return std::string("Recorded video was not registered in the project");

  const fsys::path video(file_path);
  // The suffix is added to the whole file name, extension included: "a.mp4" has its manifest in
  // "a.mp4.capture.json" beside it.
  const fsys::path manifest_path = file_path + ".capture.json";
  std::error_code ec;
  // A recording without a manifest is still a complete result; the reply then lacks the manifest
  // entries and no replay is queued.
  if (fsys::exists(manifest_path, ec)) {
    reply["captureManifestPath"] = manifest_path.string();
    if (auto manifest = read_json_file(manifest_path)) {
      if (auto stamps = json::text_member(*manifest, "frame_timestamps_file")) {
        // The name is taken relative to the video's folder, and the path is reported only if that
        // file exists.
        const fsys::path joined = video.parent_path() / *stamps;
        if (fsys::exists(joined, ec)) reply["frameTimestampsPath"] = joined.string();
      }
      // The object test comes before each use of the iterator, because a manifest may hold any
      // JSON value. Only a JSON true asks for the replay; the text "true" does not.
      auto requested = manifest->is_object() ? manifest->find("authoritative_tracking_requested") : manifest->end();
      if (manifest->is_object() && requested != manifest->end() && requested->is_boolean() && requested->get<bool>()) {
        json::Value task = replay_task(*video_id, project_id, file_path, manifest_path.string(), *manifest, scenario);
        if (!start_tracking) return std::string("Video tracking is unavailable");
        // The job is queued before the manifest is marked, so the manifest says "queued" only for
        // a job that was accepted.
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

  // Read afresh, because the feed may have written since the wait. The path and name are taken out
  // and the video's id is put in, which marks this recording as dealt with. A missing or
  // unreadable status is passed over.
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
  // Comes last, so the stream record shows the recording as ended only after the video is
  // registered and any requested replay is queued.
  if (auto err = finish_stream_recording(feeds, stream_id)) return *err;
  return records::sorted_tree(reply);
}

}  // namespace zorvela::feeds
