#pragma once
// A capture process's one recording at a time: start, pause and resume change
// the recording fields under _writer_lock, setting _recording last, so the
// capture thread never sees half a start; the stop takes the recorder and the
// log out under the lock and finalises them outside it, so capture goes on
// while the segments are joined.
#include <optional>
#include <string>

#include "base/json.h"
#include "capture_feed/state.h"

namespace zorvela::capture_feed {

inline constexpr const char* kCaptureManifestSchema = "zorvela-camera-capture-v2";

struct RecordingStart {
  std::string output_path;
  double fps = 0;
  int width = 0;
  int height = 0;
  json::Value capture_batch_id;  // null: none
  json::Value capture_topology;
  std::optional<long long> scheduled_start_unix_ms;
  std::optional<std::string> stream_id;
  std::optional<std::string> camera_label;
  std::optional<std::string> device_id;
};

// Raises the recorder's errors (DiskSpaceLowError among them) and
// "Video writer could not open: <path>".
void start_recording(CaptureState& state, const RecordingStart& start);
void pause_recording(CaptureState& state);
void resume_recording(CaptureState& state);

// Finalises the running recording: the video under its final name, its
// frame log beside it, the capture manifest, and the saved path (or the
// failure) in the status file. status_file may be empty (none).
void stop_recording(CaptureState& state, const std::string& status_file);

// The final name of a recorded file: every "temp_" removed.
std::string final_recording_name(const std::string& name);

// "x:y:w:h" pixels as percent of a width x height frame, in Python's float
// text ("10.0:20.0:50.0:50.0"); the text unchanged when it is no pixel zone.
std::string zone_percent_text(const std::string& ramka, int width, int height);

// The 28-key manifest as the stop builds it, with the given clock readings.
json::Value build_capture_manifest(CaptureState& state, const std::string& video_file,
                                   const std::optional<std::string>& frame_timestamps_file, double wall_now,
                                   double monotonic_now, double finalized_at);

}  // namespace zorvela::capture_feed
