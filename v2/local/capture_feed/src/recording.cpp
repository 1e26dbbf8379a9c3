/*
 * Takes a recording from opening the video writer to the finished files on disk. start_recording
 * fills the shared state, pause and resume keep account of the paused time, and stop_recording
 * closes everything, strips the temporary name, writes a manifest beside the video and updates the
 * status file. _writer_lock guards the writer, the frame log handle and the recording flags.
 * stop_recording takes writer and log out under that lock and does the slow closing after
 * releasing it.
 */
#include "capture_feed/recording.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/atomic_file.h"
#include "base/time.h"
#include "capture_feed/capture.h"
#include "capture_feed/status.h"
#include "recording_health/recording_health.h"
#include "recording_health/video_io.h"

namespace zorvela::capture_feed {

namespace stdfs = std::filesystem;

namespace {

// The error_code overload does not throw for a missing or unreadable path; such a path, like a
// directory, simply gives false.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

// Appended to the whole name, extension included: a.mp4 gives a.mp4.frames.jsonl. stop_recording
// calls this again with the final name to find the log's new place.
std::string log_path_for(const std::string& video) { return video + ".frames.jsonl"; }

// An absent value becomes JSON null, so the key stays in the manifest.
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

std::string final_recording_name(const std::string& name) {
  std::string out = name;
  // Searches from the beginning after every erase, so a marker formed by the joined remains goes
  // too: tetemp_mp_a.mp4 becomes temp_a.mp4 and then a.mp4.
  for (std::size_t at; (at = out.find("temp_")) != std::string::npos;) out.erase(at, 5);
  return out;
}

// Turns four pixel numbers into percentages, the first and third of the width, the second and
// fourth of the height. On 1920 by 1080, 192:108:960:540 becomes 10.0:10.0:50.0:50.0.
std::string zone_percent_text(const std::string& ramka, int width, int height) {
  long long v[4];
  // Catches any character after the fourth number. sscanf then returns 5 and the text is passed
  // back unchanged, as is text with decimals such as 10.0:10.0:50.0:50.0, where matching stops at
  // the first point.
  char tail = 0;
  if (width <= 0 || height <= 0 ||
      std::sscanf(ramka.c_str(), "%lld:%lld:%lld:%lld%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
    return ramka;
  const double size[4] = {double(width), double(height), double(width), double(height)};
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += ':';
    out += json::python_float_repr(static_cast<double>(v[i]) / size[i] * 100.0);
  }
  return out;
}

void start_recording(CaptureState& state, const RecordingStart& start) {
  {
    std::lock_guard lock(state._writer_lock);
    // A second start while a writer exists is ignored without an error, and the running recording
    // keeps its settings.
    if (state._writer) return;
    state._recording_path = start.output_path;
    recording_health::RecorderOptions o;
    o.cv2_module = recording_health::opencv_video_facility();
    o.output_path = start.output_path;
    o.fps = start.fps;
    o.width = start.width;
    o.height = start.height;
    o.segment_seconds = state._recording_segment_seconds;
    o.min_free_bytes = state._recording_min_free_bytes;
    if (state._recording_ffmpeg_path) o.ffmpeg_path = *state._recording_ffmpeg_path;
    state._writer = std::make_unique<recording_health::SegmentedVideoRecorder>(std::move(o));
    if (state._recording_free_space_probe) {
      // The probe is copied into the lambda, so the recorder does not depend on the state's
      // member; the lambda merely converts the path to a string.
      auto probe = state._recording_free_space_probe;
      state._writer->free_space_probe = [probe](const stdfs::path& p) { return probe(p.string()); };
    }
    state._writer->start();
    // Undoes the partial start before throwing. A writer left in the state would make every later
    // start return early.
    if (!state._writer->isOpened()) {
      try {
        state._writer->release();
      } catch (const std::exception&) {
        // nothing was recorded; the open failure is the error that matters
      }
      state._writer.reset();
      state._recording_path.reset();
      state._recording = false;
      throw std::runtime_error("Video writer could not open: " + start.output_path);
    }
    // Results of the previous recording are cleared only once the new writer is open, so an open
    // failure reported above leaves them readable.
    state._last_recording_saved_path.reset();
    state._last_recording_saved_name.reset();
    state._recorded_frame_count = 0;
    // Wall time gives the start stamp and the wall duration; monotonic time gives the active
    // duration, which clock adjustments must not distort.
    state._recording_started_at = time::unix_seconds();
    state._recording_started_monotonic = monotonic_seconds();
    state._recording_paused_total = 0.0;
    state._recording_pause_started.reset();
    state._recording_batch_id = start.capture_batch_id;
    state._recording_topology = start.capture_topology;
    state._recording_scheduled_start_unix_ms = start.scheduled_start_unix_ms;
    state._recording_stream_id = start.stream_id;
    state._recording_camera_label = start.camera_label;
    state._recording_device_id = start.device_id;
    state.set_recording_fault(std::nullopt);
    state._frame_timestamps_path = log_path_for(start.output_path);
    // The frame log is optional. If it cannot be opened, recording continues and the path is
    // reset, so the manifest carries null for it.
    std::FILE* log = std::fopen(state._frame_timestamps_path->c_str(), "w");
    if (log) {
      // Must come before the first write to the stream. With full buffering, lines reach the file
      // in blocks; pause_recording and stop_recording flush the remainder.
      std::setvbuf(log, nullptr, _IOFBF, 65536);
      state._frame_timestamps_handle = log;
    } else {
      const std::string reason = std::strerror(errno);
      state._frame_timestamps_handle = nullptr;
      std::cout << "Could not open frame timestamp provenance: [Errno " << errno << "] " << reason << ": '"
                << *state._frame_timestamps_path << "'" << std::endl;
      state._frame_timestamps_path.reset();
    }
    state._recording_paused = false;
    // Raised last, when the writer, the counters and the log are ready.
    state._recording = true;
  }
  std::cout << "Recording started: " << start.output_path << std::endl;
}

void pause_recording(CaptureState& state) {
  {
    std::lock_guard lock(state._writer_lock);
    if (state._recording_paused) return;
    // Flushed before the flag changes, so a failed flush throws and leaves the recording unpaused.
    if (state._frame_timestamps_handle && std::fflush(state._frame_timestamps_handle) != 0)
      throw std::runtime_error(std::string("frame log flush failed: ") + std::strerror(errno));
    state._recording_paused = true;
    state._recording_pause_started = monotonic_seconds();
  }
  std::cout << "Recording paused" << std::endl;
}

void resume_recording(CaptureState& state) {
  {
    std::lock_guard lock(state._writer_lock);
    if (!state._recording_paused) return;
    // Adds the finished pause to the total: paused at 100.0 and resumed at 112.5 adds 12.5
    // seconds.
    if (state._recording_pause_started)
      state._recording_paused_total += std::max(0.0, monotonic_seconds() - *state._recording_pause_started);
    state._recording_pause_started.reset();
    state._recording_paused = false;
  }
  std::cout << "Recording resumed" << std::endl;
}

// Reads what start_recording stored and what accumulated since. Call it after the writer and log
// are closed, so that a fault from closing is included, and before another start overwrites the
// fields.
json::Value build_capture_manifest(CaptureState& state, const std::string& video_file,
                                   const std::optional<std::string>& frame_timestamps_file, double wall_now,
                                   double monotonic_now, double finalized_at) {
  std::string zone_percent;
  {
    // Copied under the tracker's own lock, which is released before the rest is gathered.
    std::lock_guard lock(state._tracker_state_lock);
    zone_percent = state._tracking_zone_percent;
  }
  // Any one of the three flags is enough, so tracking that was still initializing counts as
  // requested.
  const bool tracking_requested = state._tracking || state._tracker_initializing || state._tracking_requested_at_signal;
  const long long skipped = state._tracking_skipped_capture_frames;
  json::Value m = json::Value::object();
  m["schema"] = kCaptureManifestSchema;
  m["video_file"] = video_file;
  m["frame_timestamps_file"] = optional_text(frame_timestamps_file);
  m["capture_batch_id"] = state._recording_batch_id;
  m["capture_topology"] = state._recording_topology;
  m["scheduled_start_at_unix_ms"] =
      state._recording_scheduled_start_unix_ms ? json::Value(*state._recording_scheduled_start_unix_ms) : json::Value();
  // Seconds become whole milliseconds by cutting off the fraction: 1700000000.1239 gives
  // 1700000000123. A start time of zero is treated like a missing one.
  m["actual_start_at_unix_ms"] =
      state._recording_started_at && *state._recording_started_at != 0.0
          ? json::Value(static_cast<std::int64_t>(std::trunc(*state._recording_started_at * 1000.0)))
          : json::Value();
  m["stream_id"] = optional_text(state._recording_stream_id);
  m["camera_label"] = optional_text(state._recording_camera_label);
  m["device_id"] = optional_text(state._recording_device_id);
  m["capture_width"] = state._camera_width.load();
  m["capture_height"] = state._camera_height.load();
  m["nominal_fps"] = state._camera_fps.load();
  m["recorded_frames"] = state._recorded_frame_count;
  // Includes pauses, unlike the active duration below, and is held at zero if the wall clock was
  // set back.
  m["wall_duration_seconds"] =
      state._recording_started_at ? json::Value(std::max(0.0, wall_now - *state._recording_started_at)) : json::Value();
  // With 60 s since the start and 12.5 s paused, this gives 47.5. An unfinished pause would count
  // as active time, which is why stop_recording closes it first.
  m["active_duration_seconds"] = state._recording_started_monotonic
                                     ? json::Value(std::max(0.0, monotonic_now - *state._recording_started_monotonic -
                                                                     state._recording_paused_total))
                                     : json::Value();
  m["paused_duration_seconds"] = state._recording_paused_total;
  m["capture_read_errors"] = state._capture_read_errors.load();
  json::Value gaps = json::Value::array();
  for (auto& g : state.capture_gaps()) gaps.push_back(g);
  m["capture_gaps"] = gaps;
  m["recording_fault"] = optional_text(state.recording_fault());
  m["segmented_recording"] = true;
  m["segment_seconds"] = state._recording_segment_seconds;
  m["authoritative_tracking_requested"] = tracking_requested;
  m["authoritative_tracking_source"] = "finalized_video";
  m["tracking_zone"] = zone_percent;
  // Recorded minus skipped, so 300 recorded and 20 skipped give 280. The floor covers more skips
  // than recorded frames; without a tracking request the value is zero.
  m["preview_tracking_processed_frames"] =
      tracking_requested ? std::max(0LL, state._recorded_frame_count - skipped) : 0LL;
  m["preview_tracking_skipped_frames"] = skipped;
  m["finalized_at"] = finalized_at;
  return m;
}

void stop_recording(CaptureState& state, const std::string& status_file) {
  // Serializes concurrent stops for the whole finalization, since the renames and the path members
  // below are handled outside _writer_lock.
  std::lock_guard one_stop(state._stop_recording_mutex);
  std::unique_ptr<recording_health::SegmentedVideoRecorder> writer;
  std::FILE* log = nullptr;
  {
    std::lock_guard lock(state._writer_lock);
    // A stop during a pause ends that pause here, so its time enters the paused total.
    if (state._recording_pause_started) {
      state._recording_paused_total += std::max(0.0, monotonic_seconds() - *state._recording_pause_started);
      state._recording_pause_started.reset();
    }
    // Moving the writer out leaves the member null, so a repeated stop does not release it twice
    // and a new start is no longer refused.
    writer = std::move(state._writer);
    log = state._frame_timestamps_handle;
    state._frame_timestamps_handle = nullptr;
    state._recording = false;
    state._recording_paused = false;
  }
  std::optional<std::string> failure;
  if (writer) {
    try {
      writer->release();
    } catch (const std::exception& e) {
      // Kept rather than thrown: the log must still be closed, and a video that reached the disk
      // is still renamed and described.
      failure = e.what();
      state.set_recording_fault(failure);
    }
  }
  if (log) {
    const bool flushed = std::fflush(log) == 0;
    const int flush_errno = errno;
    // Closed even when the flush failed, so the handle is not leaked. An earlier writer failure
    // takes precedence over a log error.
    const bool closed = std::fclose(log) == 0;
    if ((!flushed || !closed) && !failure) {
      failure = std::string("[Errno ") + std::to_string(flush_errno) + "] " + std::strerror(flush_errno);
      state.set_recording_fault(failure);
    }
  }
  std::optional<std::string> saved_path, saved_name;
  // Without a video file there is no rename and no manifest, and saved_path stays empty, which
  // leads to the fault branch at the end.
  if (state._recording_path && file_exists(*state._recording_path)) {
    const stdfs::path recorded(*state._recording_path);
    const std::string final_name = final_recording_name(recorded.filename().string());
    const stdfs::path final_path = recorded.parent_path() / final_name;
    std::error_code ec;
    // Renamed within the same directory, temp_a.mp4 to a.mp4. A name without the marker needs no
    // rename, and ec stays clear.
    if (final_path != recorded) stdfs::rename(recorded, final_path, ec);
    if (!ec) {
      saved_path = final_path.string();
      saved_name = final_name;
      std::cout << "Recording saved to: " << final_path.string() << std::endl;
    } else {
      std::cout << "Error renaming recording file: " << ec.message() << std::endl;
      // The video still lies under its old name, so that is the one reported as saved.
      saved_path = recorded.string();
      saved_name = recorded.filename().string();
    }
    state._recording_path.reset();
    state._last_recording_saved_path = saved_path;
    state._last_recording_saved_name = saved_name;

    const std::string log_target = log_path_for(final_path.string());
    std::optional<std::string> log_now = state._frame_timestamps_path;
    // The log follows the video's final name. If its rename fails, log_now keeps the old path, so
    // the manifest names the file that exists.
    if (log_now && file_exists(*log_now) && *log_now != log_target) {
      std::error_code lec;
      stdfs::rename(*log_now, log_target, lec);
      if (lec) std::cout << "Could not finalize frame timestamps: " << lec.message() << std::endl;
      else log_now = log_target;
    }
    state._frame_timestamps_path.reset();
    std::optional<std::string> log_name;
    if (log_now && file_exists(*log_now)) log_name = stdfs::path(*log_now).filename().string();

    const double wall_now = time::unix_seconds();
    const double monotonic_now = monotonic_seconds();
    const json::Value manifest =
        build_capture_manifest(state, final_name, log_name, wall_now, monotonic_now, time::unix_seconds());
    const std::string manifest_path = final_path.string() + ".capture.json";
    std::ofstream out(manifest_path, std::ios::binary | std::ios::trunc);
    const std::string text = json::dumps(manifest, json::indented(2, true));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    // The stream records errors instead of throwing, so this one test covers open, write and
    // flush. A missing manifest does not undo the saved video.
    if (!out) std::cout << "Could not write capture manifest: " << std::strerror(errno) << std::endl;
  }
  // A saved video takes precedence: its path and name go into an existing status file, and a
  // closing fault is then found in the manifest. The fault branch runs only if nothing was saved.
  if (saved_path && !status_file.empty()) {
    try {
      if (file_exists(status_file)) {
        json::Value status = json::loads(fs::read_file(status_file));
        // Anything but an object cannot take the two keys; the throw is caught below and the file
        // stays untouched.
        if (!status.is_object()) throw std::runtime_error("status is not an object");
        status["recording_file_path"] = *saved_path;
        status["recording_file_name"] = *saved_name;
        write_status_file(status_file, status);
      }
    } catch (const std::exception& e) {
      std::cout << "Error updating status with recording path: " << e.what() << std::endl;
    }
  } else if (failure && !status_file.empty()) {
    json::Value updates = json::Value::object();
    updates["recording"] = false;
    updates["recording_paused"] = false;
    updates["recording_fault"] = *failure;
    updates["error"] = "Recording finalization failed: " + *failure;
    try {
      merge_status_file(status_file, updates);
    } catch (const std::exception& e) {
      // Only printed, because the writer and the log are already closed by now.
      std::cout << "Error updating status with recording fault: " << e.what() << std::endl;
    }
  }
}

}  // namespace zorvela::capture_feed
