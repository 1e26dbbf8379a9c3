// The frame loop itself: frames read, the background step, then per frame
// the detector's pass, the fall-backs, the track row and the overlays.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/rounding.h"
#include "base/stop_signal.h"
#include "common/read_ahead.h"
#include "sidepair_functions/path_math.h"
#include "sidepair_functions/track_storage.h"
#include "sidepair_tracker/arena.h"
#include "sidepair_tracker/provenance.h"
#include "track_measure/track_measure.h"
#include "tracker_run.h"

namespace zorvela::sidepair_tracker::detail {
namespace {

// A run of this many missed frames switches the background model to frame differences.
constexpr long long kDifferenceLaneMisses = 150000000;

// The configuration fields that both record kinds carry, in their order.
void add_detector_fields(Value& d, const json::Value& config, const std::string& model_id,
                         std::optional<double> acceptance_after_threads) {
  // Read the same way as in detector_pass, including the 0.25 for a missing or non-numeric
  // setting, so the row names the threshold that pass uses.
  d.set("detector_confidence_threshold",
        Value(pyrepr::to_float(cfg_or(config, "confidence_threshold", 0.25)).value_or(0.25)));
  d.set("detector_runtime_backend", cfg_or(config, "runtime_backend", "cpu"));
  d.set("detector_runtime_device", cfg_or(config, "runtime_device", "cpu"));
  d.set("detector_runtime_device_name", cfg_or(config, "runtime_device_name", "CPU"));
  d.set("detector_requested_device", cfg(config, "device"));
  d.set("tracking_compute_mode", cfg(config, "compute_mode"));
  d.set("detector_cpu_intra_op_threads", cfg(config, "cpu_intra_op_threads"));
  // Rows of ordinary frames get the threshold at this place among the keys; the reference row
  // passes nullopt and sets the same key later on.
  if (acceptance_after_threads) d.set("classifier_acceptance_threshold", Value(*acceptance_after_threads));
  d.set("detector_model_id", model_id);
  // The configuration's keys get a prefix in the row, so "kind" is stored as "detector_kind".
  for (const char* key :
       {"model_sha256", "verifier_model_sha256", "fishness_threshold", "verifier_policy", "verifier_input_size",
        "verifier_context_scale", "kind", "expected_objects", "proposal_limit"})
    d.set(std::string("detector_") + key, cfg(config, key));
  d.set("detector_inference_mode", cfg_or(config, "inference_mode", "global"));
  for (const char* key : {"tile_size", "tile_overlap", "duplicate_iou", "tile_edge_margin", "nms_iou"})
    d.set(std::string("detector_") + key, cfg(config, key));
  d.set("detect_region_strategy", kDetectRegionStrategy);
  d.set("detector_validated_scope", cfg(config, "validated_scope"));
  d.set("detector_validation_warning_code", cfg(config, "validation_warning_code"));
}

// A key already in d takes the value from the second dict, so what is added last wins.
void add_all(Value& d, const Value& from) {
  for (std::size_t i = 0; i < from.size(); ++i) d.set(from.key_at(i), from.value_at(i));
}

// Follows Python's tuple notation, where a single item needs a trailing comma: one reason gives
// ('a',), two give ('a', 'b') and none gives ().
std::string tuple_of_texts(const std::vector<std::string>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + pyrepr::repr_str(items[i]);
  if (items.size() == 1) out += ",";
  return out + ")";
}

}  // namespace

// Takes the video frame by frame until it ends or a stop is asked for; tracking_completed becomes
// true only when the read gives no more frames. The first frame becomes the reference and gets a
// row of its own without detection. Frames before the start frame are counted but not processed.
void Tracker::frame_loop() {
  loop_.tracking_completed = false;
  auto& profiler = s_.tracker_profiler;
  while (true) {
    if (variables_lock_) {
      // Between frames the lock is offered to whoever waits for it. Yielding until the waiting
      // count is 0 matters because this thread could otherwise take the lock again before a waiter
      // wakes up.
      variables_lock_->unlock();
      while (RunVariables::waiting().load() > 0) std::this_thread::yield();
      variables_lock_->lock();
    }
    // Taken once the lock is held again, so time spent waiting for others is not charged to the
    // frame.
    loop_.frame_cycle_started = monotonic_seconds();
    // A stop signal is looked for at every frame: it costs one read of the
    // signal's descriptor, and the job waits for this process to end.
    if (stop_signal::take_wakes() > 0) {
      line("[VIDEO TRACKER] Stop signal received (" + stop_signal::signal_name(stop_signal::received()) +
           "), exiting...");
      return;
    }
    // Asked at every tenth frame number only, so a stop command can take up to ten frames to be
    // noticed.
    if (s_.frame_number % 10 == 0 && stop_requested()) {
      line("[VIDEO TRACKER] Stop command received, exiting...");
      return;
    }
    // Last frame's pixels are decoded over only when nothing else holds them
    // (the reference frame keeps its own).
    loop_.frame.release();
    // frame_original may be a second header on the decoded buffer. It has to let go before the
    // count below is read, or the count would stay above 1 and the buffer would never be reused.
    if (loop_.frame_original.datastart == loop_.decoded.datastart) loop_.frame_original.release();
    if (loop_.decoded.u && loop_.decoded.u->refcount != 1) loop_.decoded.release();
    double read_started = monotonic_seconds();
    const bool ret = video_.video_capture.read(loop_.decoded);
    profiler.add("video_decode", monotonic_seconds() - read_started);
    loop_.frame = loop_.decoded;
    // A failed read and an empty image are both taken as the end of the video.
    if (!ret || loop_.frame.empty()) {
      loop_.tracking_completed = true;
      return;
    }
    ++loop_.frames_read;
    loop_.frame_preprocess_started = monotonic_seconds();
    // With contours or the window on, loop_.frame is adjusted for brightness and contrast, so the
    // detector needs a copy of its own.
    const bool legacy = det_.enable_counturs || s_.enable_gui_window;
    // The copy keeps the detector's pixels apart from loop_.frame, which the
    // legacy steps go on with.
    if (legacy) {
      video::copy_reusing(loop_.frame, loop_.frame_original);
    } else {
      // Assigning a cv::Mat shares the pixels, so both names now refer to one buffer and nothing
      // is copied.
      loop_.frame_original = loop_.frame;
    }
    if (s_.enable_gui_window) {
      loop_.brightness = cv::getTrackbarPos("Brightness", "Tracking");
      loop_.contrast = cv::getTrackbarPos("Contrast", "Tracking");
    } else {
      loop_.brightness = loop_.start_value_Brightness;
      loop_.contrast = loop_.start_value_Contrast;
    }
    if (legacy) loop_.frame = brightness_contrast(loop_.frame, loop_.brightness, loop_.contrast);
    if (!loop_.have_prev_frame) {
      // The difference step below compares against this image, so it gets a deep copy when that
      // step is enabled. This loop sets prev_frame once, which makes each difference one against
      // the first frame and not against the frame before.
      loop_.prev_frame = det_.enabled_first_subtractor ? loop_.frame.clone() : loop_.frame;
      loop_.have_prev_frame = true;
      now_.detector_temporal_state = "initial_reference_frame";
      now_.detector_predicted_x = now_.detector_predicted_y = now_.detector_motion_score =
          now_.detector_trajectory_score = now_.detector_fused_score = Value();
      // The integrity check is given a miss at time 0.0, so that the reference row also carries
      // the measurement fields.
      auto initial = video_.measurement_integrity->process(std::nullopt, std::nullopt, false, 0.0);
      // The reference row has num 0 and is written before cnt and frame_number are advanced, so it
      // does not use up a frame number.
      Value d = Value::dict({{"num", 0},
                             {"time", 0.0},
                             {"area", 0},
                             {"x", 0},
                             {"y", 0},
                             {"x_prev", -1},
                             {"y_prev", -1},
                             {"poza", ""},
                             {"accuracy", 0},
                             {"cm", "initial_reference_frame"},
                             {"w", 0},
                             {"h", 0},
                             {"cx", 0},
                             {"cy", 0},
                             {"x_zone", 0},
                             {"y_zone", 0}});
      d.set("zone_ratio", Value(round_half_even(s_.zone_ratio, 3)));
      d.set("z_score", 0);
      d.set("detection", "none");
      for (const char* k : {"detector_confidence", "classifier_confidence", "classifier_supports_detection",
                            "classifier_prediction_label", "classifier_prediction_confidence", "combined_confidence"})
        d.set(k, Value());
      add_detector_fields(d, config_, det_.detector_model_id, std::nullopt);
      add_all(d, detector_method_provenance(s_));
      d.set("detector_temporal_state", "initial_reference_frame");
      for (const char* k : {"detector_predicted_x", "detector_predicted_y", "detector_motion_score",
                            "detector_trajectory_score", "detector_fused_score"})
        d.set(k, Value());
      // min_accuracy is on a percent scale and the row wants a fraction: 80 is stored as 0.8.
      d.set("classifier_acceptance_threshold", Value(s_.min_accuracy / 100.0));
      d.set("tail_points_x", "");
      d.set("tail_points_y", "");
      d.set("tail_points_semantics", "trajectory_trail");
      d.set("tail_points_source", "centroid_history");
      d.set("source_tracker", "zorvela_lr_tracker");
      d.set("fps", Value(video_.effective_fps));
      add_all(d, pyrepr::from_json(initial.as_track_fields()));
      s_.trackStorages.at(s_.ident_session)->track_storage_add(d);
      profiler.finish_frame(loop_.frame_cycle_started);
      continue;
    }
    // Both counters advance before the start check, so skipped frames still count and sample times
    // stay tied to the position in the video. With cnt_start_frame at 10, a cnt of 9 is skipped
    // and 10 is processed.
    ++loop_.cnt;
    ++s_.frame_number;
    if (loop_.cnt < loop_.cnt_start_frame) {
      profiler.finish_frame(loop_.frame_cycle_started);
      continue;
    }
    if (s_.frame_number == 1 || s_.frame_number % 5 == 0) line("start frame " + std::to_string(s_.frame_number + 1));
    // The difference lane waits for a very long run of misses.
    if (det_.enabled_first_subtractor && det_.enabled_bg_subtractor &&
        loop_.fish_scoring_fail > kDifferenceLaneMisses && loop_.fish_scoring_true > 10) {
      cv::Mat diff, mask;
      cv::absdiff(loop_.prev_frame, loop_.frame, diff);
      line("тяжёлая артилерия absdiff");
      apply_background(diff, mask);
      loop_.frame = mask;
    }
    // These must be set before detector_pass, which hands them to scan_fragments as the image size
    // for expanding boxes.
    s_.img_h = loop_.frame.rows;
    s_.img_w = loop_.frame.cols;
    // The detector looks at the untouched copy; only the fall-backs read the mask.
    if (det_.enabled_bg_subtractor) {
      // Written in place only when no one else still holds last frame's mask.
      if (loop_.foreground.u && loop_.foreground.u->refcount != 1) loop_.foreground.release();
      apply_background(loop_.frame, loop_.foreground);
      // From here on loop_.frame is the foreground mask, while the picture itself remains in
      // frame_original.
      loop_.frame = loop_.foreground;
    }
    sp::trace("Кадр " + std::to_string(s_.img_w) + "/" + std::to_string(s_.img_h));
    // State gets the address of the member, not a copy, so what reads through it sees the current
    // frame, including anything drawn on it later.
    s_.frame_original = &loop_.frame_original;
    // Last frame's findings are cleared here, so that a frame where nothing is found does not
    // repeat an earlier box or confidence. detector_pass clears its own temporal fields and
    // proposals.
    now_.yolo_x = now_.yolo_y = now_.yolo_w = now_.yolo_h = 0;
    loop_.x_frg = loop_.y_frg = loop_.w_frg = loop_.h_frg = 0;
    loop_.x_control = loop_.y_control = loop_.w_control = loop_.h_control = 0;
    // A bare "*" means no step has left a comment; track_row tests for exactly this text.
    now_.comment = "*";
    now_.yolo_fish_scoring = now_.contour_fish_scoring = now_.memory_fish_scoring = now_.fish_scoring = false;
    now_.detector_confidence = now_.classifier_confidence = now_.combined_confidence =
        now_.classifier_supports_detection = now_.classifier_prediction_label = now_.classifier_prediction_confidence =
            Value();
    now_.area_detect = 0;

    // The order matters: the row needs the results of the two search steps, and the overlays need
    // the tail points that track_row refreshes. Drawing also alters frame_original, so it has to
    // come after the detector and the crops have used its pixels.
    detector_pass();
    fall_backs();
    track_row();
    overlays_and_preview();
    // finish_frame returns an update on some frames only; on the others performance_update is set
    // to None and nothing is printed.
    const auto update = profiler.finish_frame(loop_.frame_cycle_started);
    loop_.performance_update = update ? pyrepr::from_json(*update) : Value();
    if (update) line(tracker_timing::tagged_line(*update));
  }
}

// Turns the frame's outcome into one stored row: the position goes through the integrity check,
// the zone percentages are worked out from its answer, and the row is added to the session's
// storage. The tail is read back after that, so the tail texts in a row are those fetched after
// the previous one.
void Tracker::track_row() {
  auto& profiler = s_.tracker_profiler;
  const double started = monotonic_seconds();
  loop_.track_record_started = started;
  std::string tail_x, tail_y;
  // Puts commas between items and none at the ends: "1" and "2" give "1,2", and an empty list
  // gives an empty text.
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out;
  };
  if (loop_.v_tail_points_y) tail_y = join(*loop_.v_tail_points_y);
  if (loop_.v_tail_points_x) tail_x = join(*loop_.v_tail_points_x);
  if (now_.comment != "*") now_.comment = "**" + now_.comment;
  // Time comes from the frame number and not from a clock: frame 50 at 25 frames per second is 2.0
  // seconds.
  const double sample_time = static_cast<double>(s_.frame_number) / video_.effective_fps;
  std::optional<double> mx, my;
  bool in_arena = false;
  // Without a fish the coordinates stay empty, so the integrity check sees a miss and not a fish
  // at 0, 0.
  if (now_.fish_scoring) {
    mx = pyrepr::to_float(now_.v_x_frame);
    my = pyrepr::to_float(now_.v_y_frame);
    in_arena = point_in_tracking_arena(s_, mx.value_or(0), my.value_or(0));
  }
  std::optional<double> confidence;
  if (!now_.combined_confidence.is_none()) confidence = now_.combined_confidence.as_double();
  auto m = video_.measurement_integrity->process(mx, my, now_.fish_scoring, sample_time, confidence, in_arena);
  Value fields = pyrepr::from_json(m.as_track_fields());
  // The position is replaced by the raw one the integrity check returns; an absent coordinate is
  // stored as 0.
  now_.v_x_frame = m.raw_x ? Value(*m.raw_x) : Value(0);
  now_.v_y_frame = m.raw_y ? Value(*m.raw_y) : Value(0);
  // The place within the zone in percent: x 300 with top_x 100 and zone_width 400 gives 50.
  // Nothing is clamped, so a point outside the zone falls below 0 or above 100. The size test
  // avoids a division by zero.
  Value x_zone = (m.raw_x && s_.zone_width > 0) ? Value((*m.raw_x - s_.top_x) / s_.zone_width * 100) : Value(0);
  Value y_zone = (m.raw_y && s_.zone_height > 0) ? Value((*m.raw_y - s_.top_y) / s_.zone_height * 100) : Value(0);
  // Unlike the raw percentages, a missing analysis position becomes None and not 0, so it can't be
  // mistaken for the zone's edge.
  Value ax = (m.analysis_x && s_.zone_width > 0) ? Value((*m.analysis_x - s_.top_x) / s_.zone_width * 100) : Value();
  Value ay = (m.analysis_y && s_.zone_height > 0) ? Value((*m.analysis_y - s_.top_y) / s_.zone_height * 100) : Value();
  // The root turns the squared measure into a distance, so 9 gives 3. The max guards against a
  // value slightly below zero, whose root would be NaN.
  const double z = m.innovation_mahalanobis ? std::sqrt(std::max(0.0, *m.innovation_mahalanobis)) : 0.0;
  loop_.v_tail_points_x_str = tail_x;
  loop_.v_tail_points_y_str = tail_y;
  loop_.sample_time_sec = sample_time;
  loop_.in_tracking_arena = in_arena;
  loop_.x_zone = x_zone;
  loop_.y_zone = y_zone;
  loop_.analysis_x_zone = ax;
  loop_.analysis_y_zone = ay;
  loop_.z_score = Value(z);

  Value d = Value::dict({{"num", static_cast<long long>(s_.frame_number)},
                         {"time", Value(round_half_even(sample_time, 6))},
                         {"area", now_.area_detect},
                         {"x", now_.v_x_frame},
                         {"y", now_.v_y_frame},
                         {"x_prev", loop_.prev_v_x_frame},
                         {"y_prev", loop_.prev_v_y_frame},
                         {"poza", now_.name},
                         {"accuracy", now_.accuracy},
                         {"cm", now_.comment},
                         {"w", loop_.w_frg},
                         {"h", loop_.h_frg},
                         {"cx", loop_.v_cx},
                         {"cy", loop_.v_cy},
                         {"x_zone", x_zone},
                         {"y_zone", y_zone},
                         {"analysis_x_zone", ax},
                         {"analysis_y_zone", ay},
                         {"zone_ratio", Value(round_half_even(s_.zone_ratio, 3))},
                         {"z_score", Value(round_half_even(z, 3))},
                         {"z_score_semantics", "kalman_innovation_distance"},
                         {"x_zone_prev", loop_.x_zone_prev},
                         {"y_zone_prev", loop_.y_zone_prev},
                         {"yoloff", now_.yoloff},
                         {"detection", now_.detection_type},
                         {"detector_confidence", now_.detector_confidence},
                         {"classifier_confidence", now_.classifier_confidence},
                         {"classifier_supports_detection", now_.classifier_supports_detection},
                         {"classifier_prediction_label", now_.classifier_prediction_label},
                         {"classifier_prediction_confidence", now_.classifier_prediction_confidence},
                         {"combined_confidence", now_.combined_confidence}});
  add_detector_fields(d, config_, det_.detector_model_id, s_.min_accuracy / 100.0);
  add_all(d, detector_method_provenance(s_));
  d.set("detector_temporal_state", now_.detector_temporal_state);
  d.set("detector_predicted_x", now_.detector_predicted_x);
  d.set("detector_predicted_y", now_.detector_predicted_y);
  d.set("detector_motion_score", now_.detector_motion_score);
  d.set("detector_trajectory_score", now_.detector_trajectory_score);
  d.set("detector_fused_score", now_.detector_fused_score);
  d.set("classifier_model_id", s_.kerasmodel1);
  d.set("classifier_runtime_backend", std::string(det_.model1->classifier().runtime_backend()));
  const auto& sha = det_.model1->classifier().artifact_sha256();
  d.set("classifier_runtime_artifact_sha256", sha ? Value(*sha) : Value());
  d.set("tail_points_x", tail_x);
  d.set("tail_points_y", tail_y);
  d.set("tail_points_semantics", "trajectory_trail");
  d.set("tail_points_source", "centroid_history");
  d.set("source_tracker", "zorvela_lr_tracker");
  d.set("fps", Value(video_.effective_fps));
  // Added last, so the integrity check's fields win over keys of the same name set above. The move
  // on the next line empties fields and has to stay after this.
  add_all(d, fields);
  loop_.measurement_fields = std::move(fields);

  // The previous position moves on with valid measurements only, so after a suspect or missing one
  // the next row still refers to the last valid point.
  if (m.qc_status == "valid") {
    loop_.x_zone_prev = x_zone;
    loop_.y_zone_prev = y_zone;
    loop_.prev_v_x_frame = now_.v_x_frame;
    loop_.prev_v_y_frame = now_.v_y_frame;
  }
  if (m.qc_status == "suspect")
    line("[TRACK QC] Suspect raw measurement retained at frame " + std::to_string(s_.frame_number) + ": " +
         tuple_of_texts(m.qc_reasons));
  sp::trace("*** track_storage_add:");
  sp::trace(d);
  // The lookup is outside the try: a session without storage throws out of this method, while a
  // failure to add the row is logged and tracking goes on.
  auto& storage = *s_.trackStorages.at(s_.ident_session);
  try {
    storage.track_storage_add(d);
  } catch (const std::exception& e) {
    s_.logger->error(std::string("Ошибка track_storage_add:") + e.what());
  }
  // d is moved from here, so tracing and storing it have to come first.
  loop_.data = std::move(d);
  profiler.add("track_record", monotonic_seconds() - started);
  const double tail_started = monotonic_seconds();
  loop_.trajectory_tail_started = tail_started;
  // On failure both tails become empty lists, which the overlay's length test then rejects, so no
  // trail is drawn for this frame.
  try {
    auto tail = sp::get_tail_points(storage);
    loop_.v_tail_points_x = std::move(tail.first);
    loop_.v_tail_points_y = std::move(tail.second);
  } catch (const std::exception&) {
    loop_.v_tail_points_x = std::vector<std::string>{};
    loop_.v_tail_points_y = std::vector<std::string>{};
    s_.logger->error("Ошибка get_tail_points");
  }
  profiler.add("trajectory_tail", monotonic_seconds() - tail_started);
}

// Draws onto frame_original in place, then shows it in the window or encodes it for the preview.
// Boxes, marks and the trail are drawn only when the window is on or a preview frame is due.
void Tracker::overlays_and_preview() {
  auto& profiler = s_.tracker_profiler;
  // An accuracy that can't be read as a number counts as 0.
  const double acc = pyrepr::to_float(now_.accuracy).value_or(0);
  const bool light = now_.name.is_str() && now_.name.as_str().find("_light_") != std::string::npos;
  if (now_.contour_fish_scoring && acc > s_.min_accuracy && light)
    sp::trace("1 Получены данные от контура:", loop_.x_frg, loop_.y_frg, loop_.w_frg, loop_.h_frg);
  if (now_.memory_fish_scoring && acc > s_.min_accuracy && light)
    sp::trace("2 Получены данные из памяти :", loop_.x_prev, loop_.y_prev, loop_.w_prev, loop_.h_prev);
  const bool server = task_.mode_work == "server";
  // The checks run left to right, so the preview object is tested before it is used, and it is
  // asked whether a frame is due only while someone is watching.
  const bool due = server && !s_.enable_gui_window && video_.preview && video_.preview->preview_viewer_active() &&
                   video_.preview->preview_frame_due();
  const double overlay_started = monotonic_seconds();
  const bool draw = s_.enable_gui_window || due;
  loop_.preview_output_due = due;
  loop_.overlay_started = overlay_started;
  loop_.draw_overlay = draw;
  cv::Mat& img = loop_.frame_original;
  const cv::Scalar yellow(0, 255, 255), purple(255, 0, 255), white(255, 255, 255), green(0, 255, 0);
  if (draw && now_.fish_scoring && acc > s_.min_accuracy && light) {
    cv::rectangle(img, cv::Point(loop_.x_frg, loop_.y_frg),
                  cv::Point(loop_.x_frg + loop_.w_frg, loop_.y_frg + loop_.h_frg), yellow, 1);
    cv::putText(img, now_.name.as_str() + ": " + pyrepr::str(now_.accuracy), cv::Point(loop_.x_frg, loop_.y_frg - 15),
                cv::FONT_HERSHEY_SIMPLEX, 0.5, purple, 2);
    if (pyrepr::to_float(now_.yoloff).value_or(0) > 0)
      cv::putText(img, "*", cv::Point(loop_.x_frg, loop_.y_frg + 10), cv::FONT_HERSHEY_SIMPLEX, 0.5, green, 2);
  }
  if (draw && now_.yolo_found) {
    cv::rectangle(img, cv::Point(now_.yolo_x, now_.yolo_y), cv::Point(now_.yolo_x + 4, now_.yolo_y + 4), white, 4);
    cv::putText(img, "*", cv::Point(s_.img_w - 40, s_.top_y + 30), cv::FONT_HERSHEY_SIMPLEX, 1, green, 2);
  }
  if (draw && task_.detector_candidate_overlay) {
    const cv::Scalar orange(255, 180, 0);
    for (const auto& p : now_.proposals) {
      // Proposals hold a centre and a size. A centre of 100 with width 41 gives edges at 79.5 and
      // 120.5, cut to 79 and 120.
      int left = static_cast<int>(p.cx - p.w / 2.0), top = static_cast<int>(p.cy - p.h / 2.0);
      int right = static_cast<int>(p.cx + p.w / 2.0), bottom = static_cast<int>(p.cy + p.h / 2.0);
      cv::rectangle(img, cv::Point(left, top), cv::Point(right, bottom), orange, 1);
      char score[32] = "?";
      if (!p.score.is_none()) std::snprintf(score, sizeof score, "%.2f", p.score.as_double());
      // The label sits above the box but is held inside the picture: with top at 5 the text goes
      // to 16, not 2. A proposal without a score shows "?".
      cv::putText(img, "#" + std::to_string(p.rank) + " " + score, cv::Point(std::max(2, left), std::max(16, top - 3)),
                  cv::FONT_HERSHEY_SIMPLEX, 0.45, orange, 1, cv::LINE_AA);
    }
  }
  if (draw) {
    const auto &xs = loop_.v_tail_points_x, &ys = loop_.v_tail_points_y;
    // The trail needs at least six points and as many x as y values, since the two lists are read
    // by the same index.
    if (xs && ys && xs->size() > 5 && xs->size() == ys->size()) {
      cv::Point last;
      for (std::size_t i = 0; i < xs->size(); ++i) {
        // std::stoi stops at the decimal point, so "12.7" is drawn at 12; text without a leading
        // number makes it throw.
        cv::Point pt(std::stoi((*xs)[i]), std::stoi((*ys)[i]));
        // The first point has no predecessor, so lines start with the second.
        if (i > 0) cv::line(img, pt, last, cv::Scalar(0, 0, 255), 2, cv::LINE_AA);
        last = pt;
      }
      loop_.last_point = Value::tuple({Value(static_cast<long long>(last.x)), Value(static_cast<long long>(last.y))});
    } else {
      sp::trace("НЕТ КОРРЕКТНОГО TAIL POINTS!!!");
    }
  }
  std::string progress = std::to_string(s_.frame_number);
  if (video_.total_frame_count > 0) {
    // The frame number can run past the reported total, so the share is clamped: 1005 of 1000
    // would be 100.5 and is shown as 100.0. A total of 0 or less skips this step, which also
    // avoids the division.
    double pct = std::clamp(static_cast<double>(s_.frame_number) / video_.total_frame_count * 100.0, 0.0, 100.0);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", pct);
    progress += "/" + std::to_string(video_.total_frame_count) + " (" + buf + "%)";
    loop_.progress_percent = pct;
  }
  loop_.progress_label = progress;
  if (s_.enable_gui_window) {
    draw_tracking_arena_overlay(s_, img, {255, 255, 255}, 2);
    cv::putText(img, progress + " fps:" + std::to_string(video_.fps2) + " / " + pystr(video_.fps),
                cv::Point(s_.top_x + 10, s_.top_y + 30), cv::FONT_HERSHEY_SIMPLEX, 1, white, 2);
  }
  // Every window-less server frame carries the zone, published or not.
  if (server && !s_.enable_gui_window) {
    loop_.zone_color_bgr = Value::tuple({Value(0), Value(255), Value(0)});
    draw_tracking_arena_overlay(s_, img, {0, 255, 0}, 4);
    // The label goes just above the zone but no higher than 14, so it stays visible when the zone
    // starts at the top edge: a top_y of 10 would otherwise put it at 4.
    cv::putText(img, "ZONE", cv::Point(s_.top_x, std::max(s_.top_y - 6, 14)), cv::FONT_HERSHEY_SIMPLEX, 0.5, green, 2);
    cv::putText(img, progress, cv::Point(s_.top_x + 10, s_.top_y + 30), cv::FONT_HERSHEY_SIMPLEX, 1, white, 2);
  }
  if (s_.enable_gui_window) cv::imshow("Tracking", img);
  profiler.add("overlay_render", monotonic_seconds() - overlay_started);
  if (due) {
    const double encode_started = monotonic_seconds();
    loop_.preview_encode_started = encode_started;
    try {
      std::vector<unsigned char> buf;
      // When imencode returns false nothing is published and no message is written; an exception
      // is reported, and in both cases the loop goes on. The bytes are put in a shared string
      // because buf ends with this block.
      if (cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY}))
        video_.preview->publish(std::make_shared<const std::string>(buf.begin(), buf.end()), s_.frame_number);
    } catch (const std::exception& e) {
      line(std::string("[VIDEO TRACKER] Failed to encode frame for HTTP: ") + e.what());
    }
    profiler.add("preview_encode", monotonic_seconds() - encode_started);
  }
  if (s_.enable_gui_window) {
    if (loop_.w_control > 0 && loop_.h_control > 0)
      cv::rectangle(loop_.frame, cv::Point(loop_.x_control, loop_.y_control),
                    cv::Point(loop_.x_control + loop_.w_control, loop_.y_control + loop_.h_control), white, 2);
    // This window shows what the processing steps left in loop_.frame, which is the foreground
    // mask when the background step is on.
    cv::imshow("Control", loop_.frame);
    try {
      // waitKey also lets OpenCV's windows handle their events, so they would not refresh without
      // it. It waits up to 30 ms per frame, and 27 is the Escape key, which ends the run through
      // Exit.
      if ((cv::waitKey(30) & 0xFF) == 27) throw Exit{-1};
    } catch (const cv::Exception& e) {
      line(std::string("[VIDEO TRACKER] OpenCV waitKey unavailable; disabling GUI controls: ") + e.what());
      // With the flag cleared, later frames take the fixed brightness and contrast instead of the
      // trackbars and skip the window calls.
      s_.enable_gui_window = false;
    }
  }
}

}  // namespace zorvela::sidepair_tracker::detail
