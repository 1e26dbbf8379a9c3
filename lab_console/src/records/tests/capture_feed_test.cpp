/*
 * Checks the JSON form of a capture feed record: which keys are written, in what order, and that
 * reading the text back gives an equal record. One test leaves the optional figures unset, the
 * other sets them so that each adds its key.
 */
#include <gtest/gtest.h>

#include "records/capture_feed.h"

namespace rec = zorvela::records;
namespace json = zorvela::json;

namespace {

// Lists the top-level keys in the order the loaded tree holds them.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> out;
  const json::Value tree = json::loads(text);
  for (auto& [k, v] : tree.items()) out.push_back(k);
  return out;
}

// Seventeen keys are written even when unset, as empty text, 0, false or null. The other figures
// have no key at all until they have a value.
TEST(CaptureFeedRecord, AlwaysKeysOnlyUntilTheFeedReportsFigures) {
  rec::CaptureFeedRecord r;
  r.id = "cam-1";
  r.status = "idle";
  const std::string text = rec::to_text(r);
  EXPECT_EQ(text,
            R"({"id":"cam-1","project_id":"","group_id":"","group_name":"","camera_index":0,"camera_label":"",)"
            R"("device_id":"","name":"","status":"idle","recording_state":"","tracking_state":"","started_at":null,)"
            R"("frames":null,"fps":null,"error":null,"frame_url":null,"recording_artifact_pending":false})");
  EXPECT_EQ(rec::from_text<rec::CaptureFeedRecord>(text), r);
}

TEST(CaptureFeedRecord, EveryFieldInOrderAndCopiedWhole) {
  rec::CaptureFeedRecord r;
  r.id = "cam-2";
  r.camera_index = 3;
  r.frames = 120;
  r.fps = 29.97;
  r.mjpeg_url = "http://127.0.0.1/x";
  r.recording_file_size_mb = 1.5;
  r.tracking_fish_found = true;
  r.tracking_last_accuracy = 0.5;
  r.tracking_last_name = "fish";
  r.tracking_fish_scoring_true = 2;
  r.tracking_detection_type = "pose";
  r.width = 1280;
  r.height = 720;
  r.capture_read_errors = 1;
  r.recorded_frames = 90;
  r.recording_duration_seconds = 3.0;
  r.tracking_last_inference_ms = 4.25;
  r.detector_processing_device = "cpu";
  r.detector_processing_device_label = "CPU";
  r.tracking_skipped_capture_frames = 5;
  r.tracking_processed_frames = 85;
  r.tracking_live_lag_ms = 12.5;
  r.tracking_live_lag_frames = 1;
  r.tracking_live_coverage_percent = 94.0;
  r.tracking_last_processed_capture_frame = 119;
  // Milliseconds of this size exceed 32 bits, so the two time fields need a 64-bit type.
  r.tracking_source_captured_at_unix_ms = 1700000000000;
  r.tracking_result_published_at_unix_ms = 1700000000012;
  r.tracking_authority = "live";
  // Zero counts as a set value, so this key is written too.
  r.tracking_backlog_frames = 0;
  r.camera_connection_state = "connected";
  r.camera_disconnect_count = 0;
  r.camera_reconnect_attempts = 0;
  r.capture_gap_count = 0;
  r.recording_fault = "none";
  r.recording_artifact_pending = true;
  r.pending_recording_file_name = "rec.mp4";
  r.heartbeat = 1.0;
  r.tracking_status = "running";
  r.tracking_message = "ok";
  r.tracking_fish_name = "f1";
  r.tracking_fish_scoring_fail = 0;
  const std::string text = rec::to_text(r);
  const auto keys = keys_of(text);
  // The 17 keys written regardless plus the 36 optional ones set above make 53. ASSERT stops the
  // test before the indexing below could run past a shorter list. `mjpeg_url` at 15 sits between
  // error and frame_url, so optional keys aren't simply appended.
  ASSERT_EQ(keys.size(), 53u);
  EXPECT_EQ(keys[15], "mjpeg_url");
  EXPECT_EQ(keys[46], "recording_artifact_pending");
  EXPECT_EQ(keys.back(), "tracking_fish_scoring_fail");
  const rec::CaptureFeedRecord copy = rec::clone_capture_feed(r);
  EXPECT_EQ(copy, r);
  EXPECT_EQ(rec::from_text<rec::CaptureFeedRecord>(text), r);
}

}  // namespace
