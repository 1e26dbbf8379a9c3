#pragma once
// The frame loop's state: what one frame hands to the next, and what the
// current frame found.
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "crop_queue.h"
#include "tracker_common.h"

namespace zorvela::sidepair_tracker::detail {

// What one frame hands to the next: counters, the frames, the last boxes and positions.
struct LoopState {
  long long cnt_start_frame = 0;
  bool tracking_completed = false;
  long long frames_read = 0;
  long long cnt = 0;
  cv::Mat frame, frame_original, prev_frame;
  cv::Mat decoded, foreground, detector_frame;  // buffers kept from frame to frame
  std::vector<cv::Mat> classifier_fragments;
  std::vector<PendingCrop> classifier_pending;
  bool have_prev_frame = false;
  double frame_cycle_started = 0, frame_preprocess_started = 0;
  int start_value_Brightness = 255, start_value_Contrast = 130;
  int brightness = 255, contrast = 130;
  bool enable_memory_previous = true;
  long long fish_scoring_true = 0, fish_scoring_fail = 0;
  std::optional<std::vector<std::string>> v_tail_points_x, v_tail_points_y;
  int x_frg = 0, y_frg = 0, w_frg = 0, h_frg = 0;
  int x_prev = 0, y_prev = 0, w_prev = 0, h_prev = 0;
  int x_control = 0, y_control = 0, w_control = 0, h_control = 0;
  Value prev_v_x_frame = -1, prev_v_y_frame = -1;
  // The whole number 0 until a found area or an assignment replaces it.
  double area_v_prev = 0;
  bool area_v_prev_set = false;
  Value x_zone_prev = -1, y_zone_prev = -1;
  Value v_cx = 0, v_cy = 0;
  // The track row's values of the last tracked frame; unset before the first.
  std::optional<double> track_record_started, trajectory_tail_started, sample_time_sec;
  std::optional<std::string> v_tail_points_x_str, v_tail_points_y_str;
  std::optional<bool> in_tracking_arena;
  std::optional<Value> measurement_fields, x_zone, y_zone, analysis_x_zone, analysis_y_zone, z_score, data;
  // The overlay and preview step's values of the last frame; unset before the first.
  std::optional<bool> preview_output_due, draw_overlay;
  std::optional<double> overlay_started, preview_encode_started, progress_percent;
  std::optional<std::string> progress_label;
  std::optional<Value> zone_color_bgr, last_point;
  // The timing summary of the last full pass, or None between reports.
  std::optional<Value> performance_update;
  // The closing sequence's values, set once after the loop.
  std::optional<Value> published_track_paths, tracker_timing_summary, status_data;
  std::optional<std::string> performance_path, status_file;
};

// The current frame's detection: set by the detector pass and the fall-backs,
// read by the track row and the overlays.
struct FrameFinding {
  int yolo_x = 0, yolo_y = 0, yolo_w = 0, yolo_h = 0;
  std::string comment = "*";
  bool yolo_fish_scoring = false, contour_fish_scoring = false, memory_fish_scoring = false, fish_scoring = false;
  Value detector_confidence, classifier_confidence, combined_confidence, classifier_supports_detection,
      classifier_prediction_label, classifier_prediction_confidence;
  Value area_detect = 0;
  bool yolo_found = false;
  std::vector<Proposal> proposals;
  Value detector_temporal_state, detector_predicted_x, detector_predicted_y, detector_motion_score,
      detector_trajectory_score, detector_fused_score;
  Value predict_socket_json = Value::dict();
  // The detector pass's candidate records as the module's names show them; the
  // selected one stays until a later frame selects another.
  bool detector_pass_ran = false;
  Value accepted_yolo_candidates = Value::list();
  std::optional<Value> selected_yolo_candidate;
  int check_counturs_counter = 0;
  Value name = "", accuracy = 0, v_x_frame = 0, v_y_frame = 0, yoloff = 0;
  std::string detection_type = "none";
  // Unset until a contour try, or a find's confidences, first sets them.
  std::optional<Value> tresh, normalized_detector_confidence, confidence_components;
};

}  // namespace zorvela::sidepair_tracker::detail
