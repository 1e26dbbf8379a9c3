/*
 * Holds one flat record per camera stream together with the field list that maps it to JSON.
 * Members that are always there are plain values; figures that may be unknown are optionals, and
 * most of those carry kPresent so that they are left out when empty. A new member is picked up by
 * copying and comparison on its own but reaches the JSON only once it is added to the field list
 * as well.
 */
#pragma once
// One camera stream as the capture feed manager holds it and the stream list
// shows it: its identity, its three states and the feed's live figures.
#include <cstdint>
#include <optional>
#include <string>

#include "records/codec.h"

namespace zorvela::records {

// Copying a record duplicates every field (the stream starts copy it whole).
struct CaptureFeedRecord {
  std::string id;
  std::string project_id;
  std::string group_id;
  std::string group_name;
  // The initializer matters: without it a default-constructed record would hold an indeterminate
  // number, whereas the strings around it start out empty. Index 0 therefore doesn't prove that a
  // camera was assigned.
  std::int32_t camera_index = 0;
  std::string camera_label;
  std::string device_id;
  std::string name;
  // The three states are separate strings and nothing here ties them together, so code that
  // changes one must see to the others itself.
  std::string status;
  std::string recording_state;
  std::string tracking_state;
  // From here to error the optionals are listed without kPresent, unlike the later figures; adding
  // the flag would change which keys a reader of the JSON finds.
  std::optional<std::string> started_at;
  std::optional<std::int32_t> frames;
  std::optional<double> fps;
  std::optional<std::string> error;
  // This address is left out of the JSON when empty, while frame_url just below is listed without
  // that flag.
  std::optional<std::string> mjpeg_url;
  std::optional<std::string> frame_url;
  std::optional<double> recording_file_size_mb;
  // Three cases: not reported, no fish, fish found. Testing the optional itself only tells whether
  // a value was reported, so read the contained bool for the answer.
  std::optional<bool> tracking_fish_found;
  std::optional<double> tracking_last_accuracy;
  std::optional<std::string> tracking_last_name;
  std::optional<std::int32_t> tracking_fish_scoring_true;
  std::optional<std::string> tracking_detection_type;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int64_t> capture_read_errors;
  std::optional<std::int64_t> recorded_frames;
  std::optional<double> recording_duration_seconds;
  std::optional<double> tracking_last_inference_ms;
  std::optional<std::string> detector_processing_device;
  std::optional<std::string> detector_processing_device_label;
  std::optional<std::int64_t> tracking_skipped_capture_frames;
  std::optional<std::int64_t> tracking_processed_frames;
  std::optional<double> tracking_live_lag_ms;
  std::optional<std::int64_t> tracking_live_lag_frames;
  std::optional<double> tracking_live_coverage_percent;
  std::optional<std::int64_t> tracking_last_processed_capture_frame;
  // Milliseconds since 1970 are above 1.7 trillion today, far past the 32-bit limit of 2147483647,
  // so these two times need 64 bits.
  std::optional<std::int64_t> tracking_source_captured_at_unix_ms;
  std::optional<std::int64_t> tracking_result_published_at_unix_ms;
  std::optional<std::string> tracking_authority;
  std::optional<std::int64_t> tracking_backlog_frames;
  std::optional<std::string> camera_connection_state;
  std::optional<std::int64_t> camera_disconnect_count;
  std::optional<std::int64_t> camera_reconnect_attempts;
  std::optional<std::int64_t> capture_gap_count;
  std::optional<std::string> recording_fault;
  // Not optional and listed without kPresent, so the record always has a definite yes or no here,
  // false until set.
  bool recording_artifact_pending = false;
  std::optional<std::string> pending_recording_file_name;
  std::optional<double> heartbeat;
  std::optional<std::string> tracking_status;
  std::optional<std::string> tracking_message;
  std::optional<std::string> tracking_fish_name;
  std::optional<std::int32_t> tracking_fish_scoring_fail;

  // Compares all members in turn; two empty optionals are equal, and an empty one differs from one
  // holding 0. Live figures count too, so a new heartbeat alone makes two records unequal. A NaN
  // in a double makes a record unequal even to its own copy.
  bool operator==(const CaptureFeedRecord&) const = default;
};

template <>
struct RecordTraits<CaptureFeedRecord> {
  static constexpr std::string_view name = "CaptureFeedRecord";
  using P = CaptureFeedRecord;
  // Live figures are written only when the feed reported them.
  static constexpr unsigned kPresent = kDefault | kOmitEmpty;
  // The entries follow the order of the members above, which makes a forgotten one easy to spot.
  // The compiler rejects an entry whose member doesn't exist but says nothing about a member that
  // has no entry.
  static constexpr auto fields = std::make_tuple(
      field("id", &P::id), field("project_id", &P::project_id), field("group_id", &P::group_id),
      field("group_name", &P::group_name), field("camera_index", &P::camera_index),
      field("camera_label", &P::camera_label), field("device_id", &P::device_id), field("name", &P::name),
      field("status", &P::status), field("recording_state", &P::recording_state),
      field("tracking_state", &P::tracking_state), field("started_at", &P::started_at), field("frames", &P::frames),
      field("fps", &P::fps), field("error", &P::error), field("mjpeg_url", &P::mjpeg_url, kPresent),
      field("frame_url", &P::frame_url), field("recording_file_size_mb", &P::recording_file_size_mb, kPresent),
      field("tracking_fish_found", &P::tracking_fish_found, kPresent),
      field("tracking_last_accuracy", &P::tracking_last_accuracy, kPresent),
      field("tracking_last_name", &P::tracking_last_name, kPresent),
      field("tracking_fish_scoring_true", &P::tracking_fish_scoring_true, kPresent),
      field("tracking_detection_type", &P::tracking_detection_type, kPresent), field("width", &P::width, kPresent),
      field("height", &P::height, kPresent), field("capture_read_errors", &P::capture_read_errors, kPresent),
      field("recorded_frames", &P::recorded_frames, kPresent),
      field("recording_duration_seconds", &P::recording_duration_seconds, kPresent),
      field("tracking_last_inference_ms", &P::tracking_last_inference_ms, kPresent),
      field("detector_processing_device", &P::detector_processing_device, kPresent),
      field("detector_processing_device_label", &P::detector_processing_device_label, kPresent),
      field("tracking_skipped_capture_frames", &P::tracking_skipped_capture_frames, kPresent),
      field("tracking_processed_frames", &P::tracking_processed_frames, kPresent),
      field("tracking_live_lag_ms", &P::tracking_live_lag_ms, kPresent),
      field("tracking_live_lag_frames", &P::tracking_live_lag_frames, kPresent),
      field("tracking_live_coverage_percent", &P::tracking_live_coverage_percent, kPresent),
      field("tracking_last_processed_capture_frame", &P::tracking_last_processed_capture_frame, kPresent),
      field("tracking_source_captured_at_unix_ms", &P::tracking_source_captured_at_unix_ms, kPresent),
      field("tracking_result_published_at_unix_ms", &P::tracking_result_published_at_unix_ms, kPresent),
      field("tracking_authority", &P::tracking_authority, kPresent),
      field("tracking_backlog_frames", &P::tracking_backlog_frames, kPresent),
      field("camera_connection_state", &P::camera_connection_state, kPresent),
      field("camera_disconnect_count", &P::camera_disconnect_count, kPresent),
      field("camera_reconnect_attempts", &P::camera_reconnect_attempts, kPresent),
      field("capture_gap_count", &P::capture_gap_count, kPresent),
      field("recording_fault", &P::recording_fault, kPresent),
      field("recording_artifact_pending", &P::recording_artifact_pending),
      field("pending_recording_file_name", &P::pending_recording_file_name, kPresent),
      field("heartbeat", &P::heartbeat, kPresent), field("tracking_status", &P::tracking_status, kPresent),
      field("tracking_message", &P::tracking_message, kPresent),
      field("tracking_fish_name", &P::tracking_fish_name, kPresent),
      field("tracking_fish_scoring_fail", &P::tracking_fish_scoring_fail, kPresent));
};

// All members are values, with no pointers or references among them, so the result shares nothing
// with the source and either can be changed or destroyed on its own.
inline CaptureFeedRecord clone_capture_feed(const CaptureFeedRecord& record) { return record; }

}  // namespace zorvela::records
