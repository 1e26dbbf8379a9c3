// Stream records: the stream folder, the records, their listing with the
// feeds' status files, renaming and single-field updates.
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
#include "base/job_folder.h"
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

// The id becomes a folder name, so it is checked before any path is built from it. Code that
// places stream files should go through here or repeat that check.
StreamPaths stream_paths(const fsys::path& app_data, const std::string& stream_id) {
  require_safe_path_component(stream_id, "stream id");
  StreamPaths p;
  p.folder = app_data / "streams" / stream_id;
  p.control = job_folder::control_file(p.folder);
  p.status = job_folder::status_file(p.folder);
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
  // The index is widened to 64 bits before one is added, so the largest 32-bit index cannot
  // overflow. Labels count from one and device ids from zero: index 0 gives "Camera 1" and
  // "opencv-index-0".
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
  // The typed record is written to text and parsed back, so the registry holds plain JSON in the
  // same field layout that merge_stream_status later reads.
  return json::loads(records::to_text(r));
}

// The group lookup and the building of the record happen before the lock is taken, which keeps the
// locked part short. The camera scan and the insertion share one lock, because otherwise two
// requests for the same camera could both pass the scan. On success the result is the new stream's
// id.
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
    // A record without an integer camera_index claims no camera and is passed over. With one
    // stream on index 2, a request for index 2 fails with that stream's label and name, while a
    // request for index 3 goes on to the insertion.
    if (index == other.end() || !index->is_number_integer() || index->get<std::int64_t>() != request.camera_index)
      continue;
    return Failure{json::text_member(other, "camera_label").value_or("") + " is already assigned to " +
                   json::text_member(other, "name").value_or("") +
                   ". Remove that assignment before reusing the physical camera."};
  }
  feeds.streams.emplace(id, std::move(record));
  return id;
}

// The time is taken before update_stream is entered, so started_at is the moment of the call, not
// that of the edit. Setting error to null drops the message of an earlier failed run.
Outcome mark_stream_streaming(CaptureFeedManager& feeds, const std::string& stream_id) {
  const std::string now = time::utc_rfc3339();
  return update_stream(feeds, stream_id, [&](json::Value& r) {
    r["status"] = "streaming";
    r["started_at"] = now;
    r["error"] = nullptr;
  });
}

// The three recording fields change in one update, so a reader of the record does not find it idle
// with a recording still pending. The stream's status and tracking state stay as they are.
Outcome finish_stream_recording(CaptureFeedManager& feeds, const std::string& stream_id) {
  return update_stream(feeds, stream_id, [](json::Value& r) {
    r["recording_state"] = "idle";
    r["recording_artifact_pending"] = false;
    r.erase("pending_recording_file_name");
  });
}

// ---- Listing and renaming ----

namespace {

// Unsigned values are tested first, so that one above the signed maximum gives nothing instead of
// wrapping to a negative number: 9223372036854775807 passes, 9223372036854775808 does not.
// Floating-point numbers give nothing either, even whole ones such as 30.0.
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

// Overlays single JSON members on record fields. A key that is absent, null or of another type
// leaves the field alone, so a status file can replace a stored value through these methods but
// cannot clear it by sending null. The struct holds only a reference: the JSON object must outlive
// it.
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
      // Wide values are cut rather than rejected: 4294967298 is stored as 2, and 3000000000 as
      // -1294967296.
      if (auto i = integer_of(*v)) field = low32(*i);
    }
  }
  // Keeps an absent flag apart from a false one. merge_feed_status relies on this to leave a state
  // alone when the key is missing and to set "idle" on an explicit false.
  std::optional<bool> flag(const char* key) const {
    auto* v = at(key);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
  }
};

// Lays the feed's own status file over the stored record, field by field. The order matters for
// the states: later lines override what earlier ones set.
void merge_feed_status(records::CaptureFeedRecord& r, const json::Value& status) {
  // With a status that is no object, nothing vouches for a recording file, so the pending marks
  // are cleared. The rest of the record stays as stored.
  if (!status.is_object()) {
    r.recording_artifact_pending = false;
    r.pending_recording_file_name.reset();
    return;
  }
  const Merge m{status};
  m.text("status", r.status);
  if (auto rec = m.flag("recording")) r.recording_state = *rec ? "recording" : "idle";
  // The paused flag is applied after the running flag and wins over it: recording true with
  // recording_paused true ends as "paused". A false or missing paused flag changes nothing.
  // Tracking below follows the same rule.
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
  // Unlike the overlaid fields, the pending mark and the file name are worked out afresh on each
  // merge. A missing or empty path means no pending recording, whatever the stored record said.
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
    // A tracker that is still starting counts as running, even when the flags above gave "idle" or
    // "paused". This also makes merge_stream_status accept the live tracker's values.
    if (*r.tracking_status == "initializing") r.tracking_state = "running";
  }
  m.text("tracking_message", r.tracking_message);
  m.boolean("tracking_fish_found", r.tracking_fish_found);
  m.text("tracking_fish_name", r.tracking_fish_name);
  // This fills the same field as the live file's last_accuracy, so the live value replaces it when
  // both are merged.
  m.number("tracking_fish_accuracy", r.tracking_last_accuracy);
  m.integer("tracking_fish_scoring_true", r.tracking_fish_scoring_true);
  m.integer("tracking_fish_scoring_fail", r.tracking_fish_scoring_fail);
  m.text("tracking_detection_type", r.tracking_detection_type);
}

// Must run after merge_feed_status, since both write some of the same fields and the live
// tracker's values are meant to win. The keys here lack the "tracking_" prefix used in the feed's
// status.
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

// Builds a merged copy and leaves the stored record unchanged. An absent status skips the feed
// merge altogether and keeps the stored pending fields, whereas a status that is present but no
// object clears them.
json::Value merge_stream_status(const json::Value& record, const std::optional<json::Value>& status,
                                const std::optional<json::Value>& live) {
  records::CaptureFeedRecord r;
  try {
    r = records::from_text<records::CaptureFeedRecord>(records::write_compact(record));
  } catch (const std::exception&) {
    return record;  // not a stream record of ours: shown as it is
  }
  if (status) merge_feed_status(r, *status);
  // The state is tested after the feed merge, so the feed's status file can switch the use of live
  // data on or off regardless of the stored state.
  if (r.tracking_state == "running" && live) merge_live_tracking(r, *live);
  return json::loads(records::to_text(r));
}

// Gives one entry per record from list_streams, in the same order. A stream whose files cannot be
// used is still listed.
std::vector<json::Value> list_streams_with_status(CaptureFeedManager& feeds) {
  std::vector<json::Value> out;
  for (auto& record : feeds.list_streams()) {
    const std::string id = json::text_member(record, "id").value_or("");
    // The id is checked before it goes into a path. A record that fails keeps its place in the
    // listing, without file data.
    if (!is_safe_path_component(id)) {
      out.push_back(std::move(record));
      continue;
    }
    auto status = read_json_file(job_folder::status_file(feeds.app_data() / "streams" / id));
    // The live tracker's file is read only when the merged state says it runs.
    json::Value merged = merge_stream_status(record, status, std::nullopt);
    // The second merge starts again from the stored record, not from the first result, so the feed
    // status is applied once with the live values on top.
    if (merged.value("tracking_state", json::Value()) == "running")
      merged = merge_stream_status(record, status, read_json_file(job_folder::status_file(feeds.tracking_dir() / id)));
    out.push_back(std::move(merged));
  }
  return out;
}

Outcome rename_stream(CaptureFeedManager& feeds, const std::string& stream_id, const std::string& name) {
  return update_stream(feeds, stream_id, [&](json::Value& r) { r["name"] = name; });
}

// Also answers false when the lock cannot be taken, so false does not prove that the stream is
// missing. The lock is released on return, and the answer may be out of date by the time the
// caller acts on it.
bool stream_exists(CaptureFeedManager& feeds, const std::string& stream_id) {
  auto guard = feeds.streams_lock.lock();
  return guard && feeds.streams.count(stream_id) > 0;
}

// Adds the key when the record lacks it and replaces its value otherwise. The value is moved into
// the record, so the edit can deliver it only once.
Outcome set_stream_field(CaptureFeedManager& feeds, const std::string& stream_id, const std::string& key,
                         json::Value value) {
  return update_stream(feeds, stream_id, [&](json::Value& r) { r[key] = std::move(value); });
}

}  // namespace zorvela::feeds
