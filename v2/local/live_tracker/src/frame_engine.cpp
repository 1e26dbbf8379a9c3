/*
 * Carries one camera frame through the tracking step and stores one record for it. The first frame
 * of a run only becomes the reference picture and gets a placeholder record. For later frames the
 * background model produces a foreground mask, the detector proposes boxes in the arena, and
 * contours of the mask are searched if no box was accepted; a remembered box may be checked as
 * well. The outcome updates the live status and counters, passes through the measurement filter,
 * and is then recorded and optionally drawn. The stages share a per-frame work object and the
 * process-wide state, so their order is fixed and frames must come one at a time.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <unistd.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "common/py_error.h"
#include "common/read_ahead.h"
#include "detect_region/detect_region.h"
#include "detection_core/detector.h"
#include "live_tracker/live_tracker.h"
#include "nn_image_helpers/nn_image_helpers.h"
#include "sidepair_functions/classify.h"
#include "sidepair_functions/flags.h"
#include "sidepair_functions/path_math.h"
#include "sidepair_functions/track_storage.h"
#include "track_measure/track_measure.h"

namespace zorvela::live_tracker {

namespace {

using pyrepr::Value;
namespace tm = track_measure;

// An absent number is stored as None, so the record still carries its key.
Value opt(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

// For values that must be numeric: it throws with the offending value in the message, where other
// places settle for 0 through value_or.
double as_float(const Value& v, const char* what) {
  auto f = pyrepr::to_float(v);
  if (!f) throw std::invalid_argument(std::string("could not convert ") + what + " to float: " + pyrepr::repr(v));
  return *f;
}

// The fallback covers a missing key or a value that is no dictionary; a key that is present with
// None returns that None.
Value entry_or(const Value& map, const char* key, Value fallback) {
  const Value* v = map.is_dict() ? map.find(key) : nullptr;
  return v ? *v : fallback;
}

// Entries of the detector configuration as the track records carry them.
struct ConfigView {
  // One snapshot for the life of the view: a configuration swapped in meanwhile shows up in the
  // next view made, so the fields read through one view belong together.
  std::shared_ptr<const json::Value> config;
  // The fallback stands in for an absent key only; a null in the configuration is passed on as it
  // is.
  Value get(const char* key, Value fallback = Value()) const {
    auto it = config->find(key);
    return it == config->end() ? fallback : pyrepr::from_json(*it);
  }
  // The default of 0.25 applies when the key is absent. A value that is present but not numeric
  // throws instead of quietly changing the threshold.
  double confidence_threshold() const {
    auto it = config->find("confidence_threshold");
    if (it == config->end()) return 0.25;
    auto v = py::to_float(*it);
    if (!v) throw std::invalid_argument("could not convert confidence_threshold to float: " + it->dump());
    return *v;
  }
  std::string model_id() const {
    // The first of the two that is neither empty nor null wins, so the path serves as identifier
    // for a detector configured without an id.
    for (const char* key : {"id", "model_path"}) {
      auto it = config->find(key);
      if (it != config->end() && py::truthy(*it))
        return it->is_string() ? it->get<std::string>() : pyrepr::str(pyrepr::from_json(*it));
    }
    return "";
  }
  std::string detection_code() const {
    auto it = config->find("detection_code");
    if (it == config->end() || !py::truthy(*it)) return "detector";
    return it->is_string() ? it->get<std::string>() : pyrepr::str(pyrepr::from_json(*it));
  }
};

// Record entries 26 to 52 (first-frame record: 20 to 45), in order.
void add_detector_fields(Value& r, const ConfigView& c, bool with_acceptance_after_threads, const LiveState& s) {
  // Every key is written even when the configuration lacks it, with None or the fallback as its
  // value, so rows keep the same detector columns.
  r.set("detector_confidence_threshold", c.confidence_threshold());
  r.set("detector_runtime_backend", c.get("runtime_backend", "cpu"));
  r.set("detector_runtime_device", c.get("runtime_device", "cpu"));
  r.set("detector_runtime_device_name", c.get("runtime_device_name", "CPU"));
  r.set("detector_requested_device", c.get("device"));
  r.set("tracking_compute_mode", c.get("compute_mode"));
  r.set("detector_cpu_intra_op_threads", c.get("cpu_intra_op_threads"));
  // The flag exists for the key order: frame records carry the acceptance threshold here, while
  // the first-frame record adds it after all detector fields. A min_accuracy of 30 is stored as
  // 0.3.
  if (with_acceptance_after_threads)
    r.set("classifier_acceptance_threshold", static_cast<double>(s.min_accuracy) / 100.0);
  r.set("detector_model_id", c.model_id());
  r.set("detector_model_sha256", c.get("model_sha256"));
  r.set("detector_verifier_model_sha256", c.get("verifier_model_sha256"));
  r.set("detector_fishness_threshold", c.get("fishness_threshold"));
  r.set("detector_verifier_policy", c.get("verifier_policy"));
  r.set("detector_verifier_input_size", c.get("verifier_input_size"));
  r.set("detector_verifier_context_scale", c.get("verifier_context_scale"));
  r.set("detector_kind", c.get("kind"));
  r.set("detector_expected_objects", c.get("expected_objects"));
  r.set("detector_proposal_limit", c.get("proposal_limit"));
  r.set("detect_region_strategy", "arena_crop_before_inference_v1");
  r.set("detector_validated_scope", c.get("validated_scope"));
  r.set("detector_validation_warning_code", c.get("validation_warning_code"));
}

// Both kinds of record call this last, after the tracker's own fields have been set.
void add_measurement_fields(Value& r, const json::Value& fields) {
  for (auto it = fields.begin(); it != fields.end(); ++it) r.set(it.key(), pyrepr::from_json(it.value()));
}

// The run's measurement filter; with none, the error of calling process on None.
tm::MeasurementIntegrityFilter& measurement_filter(const LiveState& s) {
  if (!s.measurement_integrity) throw pyerr::Error("AttributeError", "'NoneType' object has no attribute 'process'");
  return *s.measurement_integrity;
}

// Throws when the session has no storage. The first frame lets that reach its caller, whereas
// record_frame catches it and carries on.
sidepair::TrackStorage& run_storage(const LiveState& s) {
  sidepair::TrackStorage* storage = s.session_storage();
  if (!storage) throw std::out_of_range("no track storage for session '" + s.ident_session + "'");
  return *storage;
}

void first_frame(LiveState& s, const cv::Mat& frame_original, std::int64_t frame_num,
                 std::optional<double> captured_at) {
  // Keeping the picture marks the reference frame as taken. It comes first, so if the filter or
  // the storage throws below, the next call already runs the full step.
  s.prev_frame = std::make_shared<cv::Mat>(frame_original.clone());
  const double initial_time = tracking_elapsed_seconds(captured_at, s._tracking_started_at, frame_num, s._capture_fps);
  // The filter is told of this frame too, without a position and as not found, at the frame's own
  // time.
  const tm::FilteredMeasurement initial =
      measurement_filter(s).process(std::nullopt, std::nullopt, false, initial_time);
  const ConfigView c{s.yolo_detector_config()};
  Value r = Value::dict();
  r.set("num", frame_num);
  // Six decimals here, where the later records keep three.
  r.set("time", round_half_even(initial_time, 6));
  r.set("area", 0);
  r.set("x", 0);
  r.set("y", 0);
  r.set("x_prev", -1);
  r.set("y_prev", -1);
  r.set("poza", "");
  r.set("accuracy", 0);
  r.set("cm", "initial_reference_frame");
  r.set("w", 0);
  r.set("h", 0);
  r.set("cx", 0);
  r.set("cy", 0);
  r.set("x_zone", 0);
  r.set("y_zone", 0);
  r.set("zone_ratio", round_half_even(s.zone_ratio, 3));
  r.set("z_score", 0);
  r.set("detection", "none");
  // Nothing has been detected or classified yet, so these are None rather than 0, which would read
  // as a measured confidence.
  for (const char* key : {"detector_confidence", "classifier_confidence", "classifier_supports_detection",
                          "classifier_prediction_label", "classifier_prediction_confidence", "combined_confidence"})
    r.set(key, Value());
  add_detector_fields(r, c, false, s);
  r.set("classifier_acceptance_threshold", static_cast<double>(s.min_accuracy) / 100.0);
  r.set("tail_points_x", "");
  r.set("tail_points_y", "");
  r.set("tail_points_semantics", "trajectory_trail");
  r.set("tail_points_source", "centroid_history");
  r.set("source_tracker", "zorvela_camera_tracker");
  r.set("capture_fps_nominal", round_half_even(s._capture_fps, 3));
  r.set("time_source", "monotonic_elapsed");
  add_measurement_fields(r, initial.as_track_fields());
  run_storage(s).track_storage_add(r);
}

// The working values of one frame, from their start values on.
struct Work {
  // yolo_x and yolo_y are the centre of a detector box, whereas x_frg and y_frg are the top left
  // corner of the box that is classified, recorded and drawn.
  std::int64_t yolo_x = 0, yolo_y = 0, yolo_w = 0, yolo_h = 0;
  std::int64_t x_frg = 0, y_frg = 0, w_frg = 0, h_frg = 0;
  // Contour excludes both others, because its search needs a detector miss and the memory check
  // needs a contour miss. Detector and memory can both be true in one frame.
  bool yolo_fish_scoring = false, contour_fish_scoring = false, memory_fish_scoring = false, fish_scoring = false;
  Value area_detect = 0;
  Value detector_confidence, classifier_supports_detection, classifier_prediction_label;
  std::optional<double> classifier_confidence, classifier_prediction_confidence, combined_confidence;
  Value predict_socket_json = Value::dict();
  Value v_cx = 0, v_cy = 0, v_x_frame = 0, v_y_frame = 0, yoloff = 0;
  Value name = "";
  Value accuracy = 0;
  std::string detection_type = "none";
  // The bare star means that nothing was remarked; record_frame compares against it before adding
  // its prefix.
  std::string comment = "*";
  Value yolo_found = 0;
  std::vector<Value> accepted_yolo_candidates;
  std::vector<Value> detector_proposals_for_overlay;
  // Stays 0 when the contour search is not run, is 1 to 3 for the pass that found the fish, and
  // ends at 4 when all three passes failed.
  std::int64_t check_counturs_counter = 0;
};

Value pair_of(std::int64_t a, std::int64_t b) { return Value::tuple({a, b}); }

// The part of the frame a box covers: a corner left of or above the frame (a
// zone starting outside it) cuts from the frame's edge, and a box of negative
// size (a circle arena reaching past the zone rectangle) cuts no pixels; the
// classifier is shown what was cut.
cv::Mat covered_part(const cv::Mat& frame, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  // With x = -10 and w = 50, left becomes 0 and the width 40: the part outside the frame is cut
  // off, not shifted inwards. The clamps also keep the rectangle inside the picture, which OpenCV
  // requires of a region.
  const std::int64_t left = std::clamp<std::int64_t>(x, 0, frame.cols),
                     top = std::clamp<std::int64_t>(y, 0, frame.rows);
  return frame(cv::Rect(static_cast<int>(left), static_cast<int>(top),
                        static_cast<int>(std::clamp<std::int64_t>(x + w - left, 0, frame.cols - left)),
                        static_cast<int>(std::clamp<std::int64_t>(y + h - top, 0, frame.rows - top))));
}

// Runs the detector on the arena's part of the frame, maps its boxes back to frame coordinates and
// classifies each one that fits. It gathers candidates without choosing among them; select_source
// does that.
void detector_pass(LiveState& s, Work& w, const cv::Mat& frame_original, int img_h, int img_w) {
  const ConfigView c{s.yolo_detector_config()};
  detect_region::DetectRegionOptions options;
  options.shape = s.tracking_arena_shape;
  // The detector's region comes from the same zone and circle as the mask and the point test, so
  // all three mean the same arena.
  options.rectangle = json::Value::array({s.top_x, s.top_y, s.zone_width, s.zone_height});
  if (auto circle = tracking_arena_circle_px(frame_original.rows, frame_original.cols))
    options.circle = json::Value::array({(*circle)[0], (*circle)[1], (*circle)[2]});
  // Nothing writes the frame before the overlay, so a rectangle arena is
  // read in place; a circle's outside is painted on a copy.
  options.rectangle_as_view = true;
  thread_local cv::Mat detector_frame;
  // The transform remembers how the region was cut, so detector boxes must go through it before
  // they are compared with anything in frame coordinates.
  const auto transform = detect_region::extract_detect_region(frame_original, detector_frame, options);
  if (!s.yoloinframe) throw std::runtime_error("the fish detector is not loaded");
  const auto detections = s.yoloinframe->predict({detector_frame}, c.confidence_threshold());
  for (const auto& r : detections) {
    if (r.boxes.xywh.empty()) continue;
    std::vector<double> confidences(r.boxes.conf.begin(), r.boxes.conf.end());
    for (std::size_t index = 0; index < r.boxes.xywh.size(); ++index) {
      const auto& box = r.boxes.xywh[index];
      // A box without a confidence carries None, which later counts as score 0 and is drawn as
      // "?".
      const Value candidate_confidence = index < confidences.size() ? Value(confidences[index]) : Value();
      const auto mapped = transform.map_xywh(box[0], box[1], box[2], box[3]);
      w.yolo_x = static_cast<std::int64_t>(std::trunc(mapped[0]));
      w.yolo_y = static_cast<std::int64_t>(std::trunc(mapped[1]));
      w.yolo_w = static_cast<std::int64_t>(std::trunc(mapped[2]));
      w.yolo_h = static_cast<std::int64_t>(std::trunc(mapped[3]));
      // Tested after truncation, so a box 0.8 pixels wide is dropped as well.
      if (w.yolo_w == 0 || w.yolo_h == 0) continue;
      // Half the longer side: a 40 by 20 box gives 20, so its centre must lie at least 20 pixels
      // inside the arena. In a rectangle the whole box then fits; in a circle the corners may
      // still reach over the edge.
      const auto margin = static_cast<std::int64_t>(std::trunc(static_cast<double>(std::max(w.yolo_w, w.yolo_h)) / 2));
      if (!point_in_tracking_arena(static_cast<double>(w.yolo_x), static_cast<double>(w.yolo_y), frame_original.rows,
                                   frame_original.cols, static_cast<double>(margin)))
        continue;
      // Noted before the size check and the classifier, so the overlay also shows boxes that never
      // become candidates. The rank is the place in the detector's own list, from 1, and has gaps
      // where boxes were dropped.
      w.detector_proposals_for_overlay.push_back(Value::dict({{"rank", static_cast<std::int64_t>(index + 1)},
                                                              {"score", candidate_confidence},
                                                              {"center", pair_of(w.yolo_x, w.yolo_y)},
                                                              {"size", pair_of(w.yolo_w, w.yolo_h)}}));
      // From centre to top left corner; for a width of 41 the half is truncated to 20.
      w.x_frg = w.yolo_x - static_cast<std::int64_t>(std::trunc(static_cast<double>(w.yolo_w) / 2));
      w.y_frg = w.yolo_y - static_cast<std::int64_t>(std::trunc(static_cast<double>(w.yolo_h) / 2));
      w.w_frg = w.yolo_w;
      w.h_frg = w.yolo_h;
      // The classifier sees a box enlarged for context, while the candidate below keeps the
      // detector's own box.
      const auto [x2, y2, w2, h2] =
          coord_resize(static_cast<double>(w.x_frg), static_cast<double>(w.y_frg), static_cast<double>(w.w_frg),
                       static_cast<double>(w.h_frg), img_h, img_w, 40, 40);
      if (w2 == 0 || h2 == 0 || y2 + h2 > frame_original.rows || x2 + w2 > frame_original.cols) continue;
      const cv::Mat output3 = covered_part(frame_original, x2, y2, w2, h2);
      // model1 needs no test here, since process_frame returns early without it.
      auto [scoring, prediction] = analize_predict(*s.model1->model, output3, x2, y2, w2, h2, "yoloinframe");
      const auto detector_score = tm::normalize_confidence(
          candidate_confidence.is_none() ? std::optional<double>() : pyrepr::to_float(candidate_confidence));
      const Value* acc = prediction.is_dict() ? prediction.find("accuracy") : nullptr;
      const auto classifier_score = acc ? tm::normalize_confidence(pyrepr::to_json(*acc)) : std::nullopt;
      // A box the classifier turned down is added too, with its verdict in
      // classifier_supports_detection; the ranking score is the detector's alone.
      w.accepted_yolo_candidates.push_back(
          Value::dict({{"score", detector_score.value_or(0.0)},
                       {"detector_confidence", candidate_confidence},
                       {"classifier_confidence", opt(classifier_score)},
                       {"classifier_supports_detection", scoring},
                       {"classifier_label", entry_or(prediction, "name", Value())},
                       {"prediction", prediction},
                       {"center", pair_of(w.yolo_x, w.yolo_y)},
                       {"fragment", Value::tuple({w.x_frg, w.y_frg, w.w_frg, w.h_frg})}}));
    }
  }
}

// Whether the brightness and contrast adjustment leaves a black pixel black.
// Black comes out as the adjustment's offsets alone, so one pixel answers
// for every pixel of a picture.
bool adjustment_keeps_black(double brightness, int contrast) {
  // Remembers one pair of settings per thread. The contrasts in use are 150 and 200, so the
  // starting value of -1 never matches and the first call computes the answer.
  thread_local double last_brightness = -1;
  thread_local int last_contrast = -1;
  thread_local bool keeps = false;
  if (brightness != last_brightness || contrast != last_contrast) {
    const cv::Mat black = cv::Mat::zeros(1, 1, CV_8UC1);
    keeps = nn_image_helpers::BrightnessContrast_controller(black, brightness, contrast).at<uchar>(0, 0) == 0;
    last_brightness = brightness;
    last_contrast = contrast;
  }
  return keeps;
}

// The contour search's picture for pass 1, 2 or 3 of the frame's mask, and
// its threshold.
const cv::Mat& contour_pass_picture(const LiveState& s, const cv::Mat& frame, int pass, cv::Mat& adjusted,
                                    double& tresh) {
  // Pass 1 takes the mask as it is at threshold 250, pass 2 uses contrast 150 at 200, and pass 3
  // uses contrast 200 at 150, so each pass lets fainter areas through.
  tresh = 250;
  if (pass != 2 && pass != 3) return frame;
  const int contrast = pass == 2 ? 150 : 200;
  tresh = pass == 2 ? 200 : 150;
  // Per pixel, so only the pixels the search reads are adjusted.
  const cv::Rect window = contour_search_window(frame.rows, frame.cols, tresh);
  // A mask black where the search reads stays black when the adjustment
  // keeps black black (the usual case: the picture is the foreground mask).
  if (frame.type() == CV_8UC1 && cv::countNonZero(frame(window)) == 0 &&
      adjustment_keeps_black(static_cast<double>(s.brightness), contrast))
    return frame;
  if (window == cv::Rect(0, 0, frame.cols, frame.rows)) {
    adjusted = nn_image_helpers::BrightnessContrast_controller(frame, static_cast<double>(s.brightness), contrast);
  } else {
    // Pixels outside the window are never read; the picture keeps its pages.
    thread_local cv::Mat kept;
    // Reused only while no other picture shares its pixels: a caller still holding the last result
    // makes the count 2 and gets a new picture here instead of having its own overwritten.
    if (!kept.u || kept.u->refcount != 1 || kept.size() != frame.size() || kept.type() != frame.type())
      kept = cv::Mat::zeros(frame.size(), frame.type());
    nn_image_helpers::BrightnessContrast_controller(frame(window), static_cast<double>(s.brightness), contrast)
        .copyTo(kept(window));
    // Shares the kept pixels, which raises their count until the caller drops adjusted. The
    // function returns a reference to either frame or adjusted, so the caller must keep both alive
    // while it reads the result.
    adjusted = kept;
  }
  return adjusted;
}

// Fills the work object from up to three sources. A detector candidate rules out the contour
// passes, and the remembered box is tried after either unless a contour was found; settle_outcome
// then decides which source's values count.
void select_source(LiveState& s, Work& w, const cv::Mat& frame, const cv::Mat& frame_original, int img_h, int img_w) {
  // A. The detector candidate with the greatest score.
  if (!w.accepted_yolo_candidates.empty()) {
    const Value* best = nullptr;
    double best_score = 0;
    for (const auto& c : w.accepted_yolo_candidates) {
      const double score = as_float(*c.find("score"), "score");
      // Strictly greater, so of equal scores the earliest box in the detector's order stays.
      if (!best || score > best_score) {
        best = &c;
        best_score = score;
      }
    }
    const Value& cand = *best;
    w.yolo_found = true;
    w.detector_confidence = *cand.find("detector_confidence");
    w.classifier_supports_detection = *cand.find("classifier_supports_detection");
    w.classifier_prediction_label = *cand.find("classifier_label");
    const Value& cc = *cand.find("classifier_confidence");
    // The prediction's confidence is kept for the record in any case, but counts as classifier
    // confidence only if the classifier agreed. A rejected box at 0.4 records 0.4 as prediction
    // and None as confidence, and the combined value then rests on the detector alone.
    w.classifier_prediction_confidence = cc.is_none() ? std::nullopt : pyrepr::to_float(cc);
    w.classifier_confidence =
        pyrepr::truthy(w.classifier_supports_detection) ? w.classifier_prediction_confidence : std::nullopt;
    w.predict_socket_json = *cand.find("prediction");
    if (!w.predict_socket_json.is_dict()) w.predict_socket_json = Value::dict();
    // Without the classifier's support the pose name gives way to a neutral one, and the accuracy
    // comes from the detector in percent: 0.83 becomes 83.
    if (!pyrepr::truthy(w.classifier_supports_detection)) {
      w.predict_socket_json.set("name", "fish_pose_unclassified");
      w.predict_socket_json.set("accuracy", w.detector_confidence.is_none()
                                                ? 0.0
                                                : as_float(w.detector_confidence, "detector confidence") * 100.0);
    }
    for (const char* key : {"yoloff", "cx", "cy", "x_frame", "y_frame"})
      if (!w.predict_socket_json.contains(key)) w.predict_socket_json.set(key, 0);
    // detector_pass leaves the last box it looked at in these fields, so the winner's centre and
    // box have to be put back.
    const Value& center = *cand.find("center");
    w.yolo_x = center.items()[0].as_int();
    w.yolo_y = center.items()[1].as_int();
    const Value& fragment = *cand.find("fragment");
    w.x_frg = fragment.items()[0].as_int();
    w.y_frg = fragment.items()[1].as_int();
    w.w_frg = fragment.items()[2].as_int();
    w.h_frg = fragment.items()[3].as_int();
    w.yolo_fish_scoring = true;
  }

  // B. Up to three contour passes, the threshold lowered and the contrast raised.
  w.check_counturs_counter = 0;
  if (!w.yolo_fish_scoring && s.enable_counturs) {
    for (;;) {
      // Counted before the test, so a fourth round means that all three passes failed.
      const int pass = ++w.check_counturs_counter;
      if (pass == 4) break;
      // The last positive contour area, against which the search rejects sudden changes of size; 0
      // switches that comparison off.
      const double area_prev = pyrepr::to_float(s.area_v_prev).value_or(0.0);
      cv::Mat adjusted;
      double tresh = 0;
      // image may refer to adjusted, which therefore has to live until the search is done.
      const cv::Mat& image = contour_pass_picture(s, frame, pass, adjusted, tresh);
      const ContourResult r =
          check_counturs(image, s.prev_v_x_frame, s.prev_v_y_frame, area_prev, tresh, frame_original);
      // Copied whether or not the pass found anything, so after three misses these fields hold the
      // last pass's result.
      w.area_detect = r.area_out;
      w.x_frg = r.x_out;
      w.y_frg = r.y_out;
      w.w_frg = r.w_out;
      w.h_frg = r.h_out;
      w.contour_fish_scoring = r.contour_fish_scoring_final;
      w.predict_socket_json = r.predict_socket_json;
      if (w.contour_fish_scoring && w.w_frg > 0 && w.h_frg > 0) {
        // Computed from the contour's raw box before own replaces it below. The remembered box is
        // widened by 80, so a fish that has moved a little can still be inside it when the memory
        // check runs.
        const auto remembered =
            coord_resize(static_cast<double>(w.x_frg), static_cast<double>(w.y_frg), static_cast<double>(w.w_frg),
                         static_cast<double>(w.h_frg), img_h, img_w, 80, 20);
        s.x_prev = remembered[0];
        s.y_prev = remembered[1];
        s.w_prev = remembered[2];
        s.h_prev = remembered[3];
        // An area of zero would lose the reference for the size comparison, so the last positive
        // one is kept.
        if (pyrepr::to_float(w.area_detect).value_or(0.0) > 0) s.area_v_prev = w.area_detect;
        // Additions of 0 still cut the box to the zone, and a box narrower than 60 gets taller all
        // the same: 50 by 50 at (100, 100) becomes 50 by 80 at (100, 85) when there is room.
        const auto own = coord_resize(static_cast<double>(w.x_frg), static_cast<double>(w.y_frg),
                                      static_cast<double>(w.w_frg), static_cast<double>(w.h_frg), img_h, img_w, 0, 0);
        w.x_frg = own[0];
        w.y_frg = own[1];
        w.w_frg = own[2];
        w.h_frg = own[3];
        break;
      }
    }
  }

  // C. The remembered box, checked whatever the detector gave.
  if (!w.contour_fish_scoring && s.fish_scoring_fail > 1 && s.w_prev > 10 && s.h_prev > 10 &&
      s.fish_scoring_true > 20) {
    // Reached after at least two misses in a row and more than 20 finds, with a remembered box
    // over 10 pixels each way. A hit resets the misses, so two more frames must fail before memory
    // is tried again.
    w.x_frg = s.x_prev;
    w.y_frg = s.y_prev;
    w.w_frg = s.w_prev;
    w.h_frg = s.h_prev;
    // A box remembered from a larger frame may not fit this one and is then not checked.
    if (w.y_frg + w.h_frg <= frame_original.rows && w.x_frg + w.w_frg <= frame_original.cols) {
      if (s.enable_memory_previous) {
        auto [scoring, record] =
            analize_predict(*s.model1->model, covered_part(frame_original, w.x_frg, w.y_frg, w.w_frg, w.h_frg), w.x_frg,
                            w.y_frg, w.w_frg, w.h_frg, "memory");
        w.memory_fish_scoring = scoring;
        w.predict_socket_json = record;
      }
    }
  }
}

// Turns the flags into one result, updates the counters and the live status, and hands the
// position to the measurement filter. A contour or memory result is taken before the detector's.
tm::FilteredMeasurement settle_outcome(LiveState& s, Work& w, const cv::Mat& frame_original, std::int64_t frame_num,
                                       std::optional<double> captured_at) {
  const ConfigView c{s.yolo_detector_config()};
  Value& p = w.predict_socket_json;
  // A missing accuracy counts as 0, but one that is not a number throws. It is called only once
  // the name has been settled, and reads whatever record p refers to at that time.
  auto accuracy_of = [&]() -> Value { return round_half_even(as_float(entry_or(p, "accuracy", 0), "accuracy"), 2); };
  if (w.contour_fish_scoring || w.memory_fish_scoring) {
    w.name = entry_or(p, "name", "");
    w.accuracy = accuracy_of();
    w.v_cx = entry_or(p, "cx", 0);
    w.v_cy = entry_or(p, "cy", 0);
    w.v_x_frame = entry_or(p, "x_frame", 0);
    w.v_y_frame = entry_or(p, "y_frame", 0);
    w.yoloff = entry_or(p, "yoloff", 0);
    w.fish_scoring = true;
    ++s.fish_scoring_true;
    // Reset on each find, so this counts misses in a row, while fish_scoring_true counts all
    // finds.
    s.fish_scoring_fail = 0;
  } else if (w.yolo_fish_scoring) {
    const Value* n = p.find("name");
    if (!n || (n->is_str() && n->as_str().empty())) p.set("name", "fish_light_inframe");
    w.name = *p.find("name");
    w.accuracy = accuracy_of();
    w.yoloff = entry_or(p, "yoloff", 0);
    // The position is the centre of the detector's box in whole pixels, not a point from the
    // classifier's record.
    w.v_x_frame = w.yolo_x;
    w.v_y_frame = w.yolo_y;
    w.fish_scoring = true;
    ++s.fish_scoring_true;
    s.fish_scoring_fail = 0;
  } else {
    ++s.fish_scoring_fail;
    w.fish_scoring = false;
    w.name = "";
    w.accuracy = w.v_cx = w.v_cy = w.v_x_frame = w.v_y_frame = w.yoloff = 0;
    w.detection_type = "none";
  }
  // Readers of the live state report the latest frame's fish.
  s._tracking_fish_found = w.fish_scoring;
  s._tracking_last_name = w.name.is_str() ? w.name.as_str() : pyrepr::str(w.name);
  s._tracking_last_accuracy = pyrepr::to_float(w.accuracy).value_or(0.0);

  if (w.fish_scoring) {
    // Without a detector hit the accepted accuracy is all there is, so it fills both classifier
    // confidences. After a detector hit the values set by select_source stand.
    if (!w.yolo_fish_scoring) {
      w.classifier_confidence = tm::normalize_confidence(pyrepr::to_float(w.accuracy));
      w.classifier_supports_detection = true;
      w.classifier_prediction_label = w.name;
      w.classifier_prediction_confidence = w.classifier_confidence;
    }
    const auto detector = w.detector_confidence.is_none()
                              ? std::nullopt
                              : tm::normalize_confidence(pyrepr::to_json(w.detector_confidence));
    // The combined confidence is the mean of what is there: 0.9 and 0.7 give 0.8, a detector alone
    // at 0.9 gives 0.9, and neither leaves None.
    std::vector<double> parts;
    if (detector) parts.push_back(*detector);
    if (pyrepr::truthy(w.classifier_supports_detection) && w.classifier_confidence)
      parts.push_back(*w.classifier_confidence);
    if (!parts.empty()) {
      double sum = 0;
      for (double v : parts) sum += v;
      w.combined_confidence = sum / static_cast<double>(parts.size());
    }
  }

  if (w.yolo_fish_scoring) {
    // The detector is named first here, even if the memory check also hit and supplied the name
    // and position above.
    w.detection_type = c.detection_code();
    s._tracking_detection_type = w.detection_type;
  } else if (w.contour_fish_scoring) {
    // The record and the live status spell this differently, "countur 2" against "contour_2", and
    // readers of either depend on its own form.
    w.detection_type = "countur " + std::to_string(w.check_counturs_counter);
    s._tracking_detection_type = "contour_" + std::to_string(w.check_counturs_counter);
  } else if (w.memory_fish_scoring) {
    w.detection_type = "memory";
    s._tracking_detection_type = "memory";
  } else {
    s._tracking_detection_type = "none";
  }

  std::optional<double> raw_x, raw_y;
  bool in_arena = false;
  if (w.fish_scoring) {
    raw_x = as_float(w.v_x_frame, "x");
    raw_y = as_float(w.v_y_frame, "y");
    in_arena = point_in_tracking_arena(*raw_x, *raw_y, frame_original.rows, frame_original.cols);
    // A fish outside the arena is not dropped: it stays found, gets this remark, and the filter is
    // told through in_arena.
    if (!in_arena) w.comment += " outzone";
  }
  const double sample_time = tracking_elapsed_seconds(captured_at, s._tracking_started_at, frame_num, s._capture_fps);
  // Called for frames without a fish as well, with no position, so the filter learns of misses and
  // of the time that passed.
  return measurement_filter(s).process(raw_x, raw_y, w.fish_scoring, sample_time, w.combined_confidence, in_arena);
}

void join(std::string& out, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
}

// Builds the frame's record from the work object and the filter's result, then updates what the
// next frame compares with. Storage failures are printed or absorbed, so the frame itself goes on.
void record_frame(LiveState& s, Work& w, const tm::FilteredMeasurement& m, std::optional<double> captured_at) {
  const ConfigView c{s.yolo_detector_config()};
  const json::Value fields = m.as_track_fields();
  // From here on the position is the filter's raw one, with 0 standing for none.
  w.v_x_frame = m.raw_x ? Value(*m.raw_x) : Value(0);
  w.v_y_frame = m.raw_y ? Value(*m.raw_y) : Value(0);
  // Position in percent of the zone: 150 in a zone from 100 with size 200 gives 25. Points outside
  // give less than 0 or more than 100, and an empty zone gives nothing instead of a division by
  // zero.
  auto zone = [](const std::optional<double>& v, std::int64_t origin, std::int64_t size) -> std::optional<double> {
    if (!v || size <= 0) return std::nullopt;
    return (*v - static_cast<double>(origin)) / static_cast<double>(size) * 100;
  };
  const auto xz = zone(m.raw_x, s.top_x, s.zone_width), yz = zone(m.raw_y, s.top_y, s.zone_height);
  const Value x_zone = xz ? Value(*xz) : Value(0), y_zone = yz ? Value(*yz) : Value(0);
  // Unlike the raw zone values, which fall back to 0, these stay None when missing, so a gap can
  // be told from a position at the zone's edge.
  const auto ax = zone(m.analysis_x, s.top_x, s.zone_width), ay = zone(m.analysis_y, s.top_y, s.zone_height);
  // The filter's value is a squared distance: 9 becomes 3. The lower bound keeps a slightly
  // negative value from turning into NaN.
  const double z_score = m.innovation_mahalanobis ? std::sqrt(std::max(0.0, *m.innovation_mahalanobis)) : 0.0;

  std::string tail_x, tail_y;
  try {
    // Read before this frame is stored, so the record carries the trail up to the previous one. If
    // the read fails, the texts may stay empty and the record is still written.
    auto tail = sidepair::get_tail_points(run_storage(s));
    s.v_tail_points_x = tail.first;
    s.v_tail_points_y = tail.second;
    join(tail_x, s.v_tail_points_x);
    join(tail_y, s.v_tail_points_y);
  } catch (const std::exception&) {
  }
  // A frame outside the arena ends up with "*** outzone"; an unremarked one keeps the single star.
  if (w.comment != "*") w.comment = "**" + w.comment;
  const std::int64_t frame_num = s._frame_number;
  // Uses the same inputs as settle_outcome, since process_frame has put frame_num into the state,
  // so the recorded time matches the one the filter was given.
  const double sample_time = tracking_elapsed_seconds(captured_at, s._tracking_started_at, frame_num, s._capture_fps);
  const std::string time_source = captured_at && s._tracking_started_at > 0 ? "monotonic_elapsed" : "fps_fallback";

  Value r = Value::dict();
  r.set("num", frame_num);
  r.set("time", round_half_even(sample_time, 3));
  r.set("area", w.area_detect);
  r.set("x", w.v_x_frame);
  r.set("y", w.v_y_frame);
  // The position of the last frame the filter called valid, which can lie several frames back; -1
  // until there is one.
  r.set("x_prev", s.prev_v_x_frame);
  r.set("y_prev", s.prev_v_y_frame);
  r.set("poza", w.name);
  r.set("accuracy", w.accuracy);
  r.set("cm", w.comment);
  r.set("w", w.w_frg);
  r.set("h", w.h_frg);
  r.set("cx", w.v_cx);
  r.set("cy", w.v_cy);
  r.set("x_zone", x_zone);
  r.set("y_zone", y_zone);
  r.set("analysis_x_zone", opt(ax));
  r.set("analysis_y_zone", opt(ay));
  r.set("zone_ratio", round_half_even(s.zone_ratio, 3));
  r.set("z_score", round_half_even(z_score, 3));
  r.set("z_score_semantics", "kalman_innovation_distance");
  r.set("x_zone_prev", s.x_zone_prev);
  r.set("y_zone_prev", s.y_zone_prev);
  r.set("yoloff", w.yoloff);
  r.set("detection", w.detection_type);
  r.set("detector_confidence", w.detector_confidence);
  r.set("classifier_confidence", opt(w.classifier_confidence));
  r.set("classifier_supports_detection", w.classifier_supports_detection);
  r.set("classifier_prediction_label", w.classifier_prediction_label);
  r.set("classifier_prediction_confidence", opt(w.classifier_prediction_confidence));
  r.set("combined_confidence", opt(w.combined_confidence));
  add_detector_fields(r, c, true, s);
  r.set("classifier_model_id", s.kerasmodel1);
  r.set("classifier_runtime_backend",
        s.model1 && !s.model1->runtime_backend.empty() ? Value(s.model1->runtime_backend) : Value("unknown"));
  r.set("classifier_runtime_artifact_sha256",
        s.model1 && s.model1->artifact_sha256 ? Value(*s.model1->artifact_sha256) : Value());
  r.set("tail_points_x", tail_x);
  r.set("tail_points_y", tail_y);
  r.set("tail_points_semantics", "trajectory_trail");
  r.set("tail_points_source", "centroid_history");
  r.set("source_tracker", "zorvela_camera_tracker");
  r.set("capture_fps_nominal", round_half_even(s._capture_fps, 3));
  r.set("time_source", time_source);
  add_measurement_fields(r, fields);

  // Updated after the record is built, otherwise it would name its own position as the previous
  // one. Doubtful frames leave the last valid position in place.
  if (m.qc_status == "valid") {
    s.x_zone_prev = x_zone;
    s.y_zone_prev = y_zone;
    s.prev_v_x_frame = w.v_x_frame;
    s.prev_v_y_frame = w.v_y_frame;
  }
  try {
    run_storage(s).track_storage_add(r);
  } catch (const std::exception& e) {
    std::cout << "Error track_storage_add: " << e.what() << std::endl;
  }
  try {
    // Read again now that this frame is stored, so the overlay's trail reaches the current
    // position.
    auto tail = sidepair::get_tail_points(run_storage(s));
    s.v_tail_points_x = tail.first;
    s.v_tail_points_y = tail.second;
  } catch (const std::exception&) {
    // A trail that cannot be read is emptied, so the overlay does not draw an old one.
    s.v_tail_points_x.clear();
    s.v_tail_points_y.clear();
  }
}

// Copies the settings but nothing of the learned background, so the new model starts without a
// history.
std::shared_ptr<cv::BackgroundSubtractorMOG2> fresh_model_like(const cv::BackgroundSubtractorMOG2& o) {
  auto m = cv::createBackgroundSubtractorMOG2(o.getHistory(), o.getVarThreshold(), o.getDetectShadows());
  m->setNMixtures(o.getNMixtures());
  m->setBackgroundRatio(o.getBackgroundRatio());
  m->setVarThresholdGen(o.getVarThresholdGen());
  m->setVarInit(o.getVarInit());
  m->setVarMin(o.getVarMin());
  m->setVarMax(o.getVarMax());
  m->setComplexityReductionThreshold(o.getComplexityReductionThreshold());
  m->setShadowValue(o.getShadowValue());
  m->setShadowThreshold(o.getShadowThreshold());
  return m;
}

// Readies the background model for `source` (its difference from
// `previous`, when given): the model learns each pixel on its own and the
// contour search reads only the arena's pixels, so it is fed the arena's
// bounds alone, copied into the model's own input; elsewhere the mask stays
// black.
void prepare_background(LiveState& s, const cv::Mat& source, const cv::Mat* previous) {
  // Checked on the whole pictures, because the arena parts cut out below could have equal sizes
  // even when the frames differ.
  if (previous && (previous->size != source.size || previous->type() != source.type())) {
    cv::Mat diff;
    cv::absdiff(*previous, source, diff);  // raises OpenCV's own error
  }
  if (!s.bg_subtractor) throw std::runtime_error("the background subtractor is not set up");
  auto& v = s.bg_view;
  const ArenaBounds b = tracking_arena_bounds(source.rows, source.cols);
  if (v.model.lock() != s.bg_subtractor || v.rows != source.rows || v.cols != source.cols || v.type != source.type() ||
      v.region != b) {
    // Frames of another size or kind, or an arena elsewhere: the model starts
    // afresh, as OpenCV's own does when the size changes.
    if (v.model.lock() == s.bg_subtractor) s.bg_subtractor = fresh_model_like(*s.bg_subtractor);
    // A subtractor newly placed in the state is taken as it is; only one already fed through this
    // view has been replaced above. The view holds it weakly, so it does not keep a discarded
    // model alive.
    v.model = s.bg_subtractor;
    v.rows = source.rows;
    v.cols = source.cols;
    v.type = source.type();
    v.region = b;
    v.mask = std::make_shared<cv::Mat>(cv::Mat::zeros(source.rows, source.cols, CV_8UC1));
  }
  const cv::Rect r(b[0], b[1], b[2], b[3]);
  // No arena pixel lies in the frame, so there is nothing to learn; learn_background makes the
  // same test and leaves the mask black.
  if (r.empty()) return;
  if (!v.input) v.input = std::make_shared<cv::Mat>();
  if (previous) {
    cv::absdiff((*previous)(r), source(r), *v.input);
  } else {
    source(r).copyTo(*v.input);
  }
}

// The background model learns its input; its foreground mask goes into the
// view's mask.
void learn_background(LiveState& s) {
  auto& v = s.bg_view;
  const cv::Rect r(v.region[0], v.region[1], v.region[2], v.region[3]);
  if (r.empty()) return;
  // out is a window onto the mask, so the model normally writes straight into it. Should OpenCV
  // give out a buffer of its own, the data pointer changes and the result is copied back below.
  cv::Mat out = (*v.mask)(r);
  const uchar* in_place = out.data;
  s.bg_subtractor->apply(*v.input, out);
  if (out.data != in_place) out.copyTo((*v.mask)(r));
}

// A proposal's box and label as the overlay draws them.
struct ProposalMark {
  std::int64_t left, top, right, bottom;
  std::string label;
};

// The overlay drawn on frame.
void draw_overlay(const LiveState& s, const Work& w, cv::Mat& frame) {
  auto bgr = [](const Colour& c) { return cv::Scalar(c[0], c[1], c[2]); };
  auto point = [](std::int64_t x, std::int64_t y) { return cv::Point(static_cast<int>(x), static_cast<int>(y)); };
  // The proposals' values first: one that is not a number fails the
  // overlay before anything is drawn.
  std::vector<ProposalMark> proposals;
  if (s.detector_candidate_overlay) {
    proposals.reserve(w.detector_proposals_for_overlay.size());
    for (const auto& p : w.detector_proposals_for_overlay) {
      const auto& center = p.find("center")->items();
      const auto& size = p.find("size")->items();
      const double cx = as_float(center[0], "center"), cy = as_float(center[1], "center");
      const double pw = as_float(size[0], "size"), ph = as_float(size[1], "size");
      const Value& score = *p.find("score");
      char label[32] = "?";
      // Two decimals, so the first box at 0.87 is labelled "#1 0.87".
      if (!score.is_none()) std::snprintf(label, sizeof label, "%.2f", as_float(score, "score"));
      proposals.push_back(
          {static_cast<std::int64_t>(std::trunc(cx - pw / 2)), static_cast<std::int64_t>(std::trunc(cy - ph / 2)),
           static_cast<std::int64_t>(std::trunc(cx + pw / 2)), static_cast<std::int64_t>(std::trunc(cy + ph / 2)),
           "#" + pyrepr::str(*p.find("rank")) + " " + label});
    }
  }
  draw_tracking_arena_overlay(frame, color_white, 2);
  const double accuracy = pyrepr::to_float(w.accuracy).value_or(0.0);
  // Strictly above the limit: with min_accuracy at 30, an accuracy of exactly 30 draws no box.
  if (w.fish_scoring && accuracy > static_cast<double>(s.min_accuracy) && w.name.is_str() &&
      w.name.as_str().find("_light_") != std::string::npos) {
    cv::rectangle(frame, point(w.x_frg, w.y_frg), point(w.x_frg + w.w_frg, w.y_frg + w.h_frg), bgr(color_yellow), 1);
    const std::string text = w.name.as_str() + ": " + pyrepr::str(w.accuracy);
    cv::putText(frame, text, point(w.x_frg, w.y_frg - 15), cv::FONT_HERSHEY_SIMPLEX, 0.5, bgr(color_purple), 2);
  }
  const auto& xs = s.v_tail_points_x;
  const auto& ys = s.v_tail_points_y;
  // The trail needs at least six points and equally many x and y values, because both lists are
  // read by the same index.
  if (xs.size() > 5 && ys.size() == xs.size()) {
    for (std::size_t i = 1; i < xs.size(); ++i) {
      auto x1 = py::parse_int(xs[i]), y1 = py::parse_int(ys[i]), x0 = py::parse_int(xs[i - 1]),
           y0 = py::parse_int(ys[i - 1]);
      if (!x1 || !y1 || !x0 || !y0) continue;  // only this segment is lost
      cv::line(frame, point(*x0, *y0), point(*x1, *y1), bgr(color_red), 2, cv::LINE_AA);
    }
  }
  if (pyrepr::truthy(w.yolo_found)) {
    cv::rectangle(frame, point(w.yolo_x, w.yolo_y), point(w.yolo_x + 4, w.yolo_y + 4), bgr(color_white), 4);
  }
  const cv::Scalar proposal_colour(255, 180, 0);
  for (const auto& p : proposals) {
    // Keeps the label inside the left and top edges: for a box whose top is at 5 the text baseline
    // is moved down to 16.
    const cv::Point origin = point(std::max<std::int64_t>(2, p.left), std::max<std::int64_t>(16, p.top - 3));
    cv::rectangle(frame, point(p.left, p.top), point(p.right, p.bottom), proposal_colour, 1);
    cv::putText(frame, p.label, origin, cv::FONT_HERSHEY_SIMPLEX, 0.45, proposal_colour, 1, cv::LINE_AA);
  }
}

}  // namespace

// Returns the caller's own picture, with the overlay drawn into it on request. The background
// model may be fed a separate picture, while the detector and classifiers read frame_original.
cv::Mat& process_frame(cv::Mat& frame_original, std::int64_t frame_num, bool enable_overlay,
                       const cv::Mat* frame_for_bg, std::optional<double> captured_at) {
  LiveState& s = state();
  // Without the tracker or the primary classifier the frame goes back untouched, uncounted and
  // unrecorded.
  if (!s.TRACKER_AVAILABLE || !s.model1) return frame_original;
  s._frame_number = frame_num;
  ++s.cnt;
  if (!s.prev_frame) {
    first_frame(s, frame_original, frame_num, captured_at);
    return frame_original;
  }
  // Only read from here on (the overlay is drawn after the search).
  const cv::Mat& source = frame_for_bg ? *frame_for_bg : frame_original;
  // Shares the source's pixels, and is replaced below by the foreground mask when background
  // subtraction is on.
  cv::Mat frame = source;
  const int img_h = frame.rows, img_w = frame.cols;
  // The model is fed the difference from the last frame, not the frame itself, only after this
  // many misses in a row and more than 10 finds, with both switches on.
  const bool difference = s.enabled_first_subtractor && s.enabled_bg_subtractor && s.fish_scoring_fail > 150000000 &&
                          s.fish_scoring_true > 10;
  // The model learns the frame here, before the detector, and is done with
  // it when the frame is handed back.
  if (difference || s.enabled_bg_subtractor) {
    prepare_background(s, source, difference ? s.prev_frame.get() : nullptr);
    learn_background(s);
    frame = *s.bg_view.mask;
  }
  Work w;
  // Each stage reads what the one before left in w: candidates, then the chosen source, then the
  // filtered measurement. The overlay comes last, because it draws the trail that record_frame has
  // just refreshed.
  detector_pass(s, w, frame_original, img_h, img_w);
  select_source(s, w, frame, frame_original, img_h, img_w);
  const auto measurement = settle_outcome(s, w, frame_original, frame_num, captured_at);
  record_frame(s, w, measurement, captured_at);
  if (enable_overlay) draw_overlay(s, w, frame_original);
  // Last frame's copy again when nobody else holds it: no fresh pages per frame.
  cv::Mat* kept = s.prev_frame.get();
  // Overwriting is allowed only if nobody shares the pointer or the pixels and the size and type
  // match; otherwise another holder would see its picture change, so a new copy is made.
  if (kept && s.prev_frame.use_count() == 1 && kept->u && kept->u->refcount == 1 && !kept->isSubmatrix() &&
      kept->size == frame_original.size && kept->type() == frame_original.type()) {
    frame_original.copyTo(*kept);
  } else {
    s.prev_frame = std::make_shared<cv::Mat>(frame_original.clone());
  }
  return frame_original;
}

}  // namespace zorvela::live_tracker
