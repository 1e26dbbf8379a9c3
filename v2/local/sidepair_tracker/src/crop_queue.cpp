// The crop queue: the detector's pass over a frame, its fragments queued and
// scored as one batch, and the best candidate taken.
#include "crop_queue.h"

#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "clip_sequence_detector/clip_sequence_detector.h"
#include "sidepair_functions/flags.h"
#include "sidepair_tracker/arena.h"
#include "sidepair_tracker/fragment.h"
#include "sidepair_tracker/school.h"
#include "track_measure/track_measure.h"
#include "tracker_run.h"

namespace zorvela::sidepair_tracker::detail {
namespace {

struct Candidate {
  double score;
  Value detector_confidence;
  Value classifier_confidence;
  bool supports;
  Value label;
  Value prediction;
  int cx, cy;
  Box fragment;
};

// A candidate as the module's name shows it, keys in the pass's order.
Value candidate_record(const Candidate& c) {
  return Value::dict({{"score", c.score},
                      {"detector_confidence", c.detector_confidence},
                      {"classifier_confidence", c.classifier_confidence},
                      {"classifier_supports_detection", c.supports},
                      {"classifier_label", c.label},
                      {"prediction", c.prediction},
                      {"center", Value::tuple({c.cx, c.cy})},
                      {"fragment", Value::tuple({c.fragment[0], c.fragment[1], c.fragment[2], c.fragment[3]})}});
}

}  // namespace

// The frame loop and the workers that detect ahead both come through here, so both get the same
// crops in the same order. fragments and pending grow together, and index k means the same
// detection in both. last is written for each box looked at, including boxes that are then
// dropped.
void scan_fragments(const DetectionSetUp& s, int img_h, int img_w, const cv::Mat& frame,
                    const detect_region::DetectRegionTransform& transform,
                    const std::vector<detection_core::Result>& detections, std::vector<cv::Mat>& fragments,
                    std::vector<PendingCrop>& pending, std::vector<Proposal>* proposals, LastBoxes& last) {
  fragments.clear();
  pending.clear();
  for (const auto& result : detections) {
    const auto& boxes = result.boxes;
    for (std::size_t i = 0; i < boxes.xywh.size(); ++i) {
      // conf can be shorter than xywh; a box with no entry gets None, which stays distinct from a
      // real 0.0 in the records.
      Value det_conf = i < boxes.conf.size() ? Value(static_cast<double>(boxes.conf[i])) : Value();
      const auto& b = boxes.xywh[i];
      auto m = transform.map_xywh(b[0], b[1], b[2], b[3]);
      last.yolo_x = static_cast<int>(m[0]);
      last.yolo_y = static_cast<int>(m[1]);
      last.yolo_w = static_cast<int>(m[2]);
      last.yolo_h = static_cast<int>(m[3]);
      // The casts above cut toward zero, so a mapped width of 0.9 becomes 0 and the box is dropped
      // here.
      if (last.yolo_w == 0 || last.yolo_h == 0) continue;
      if (!detector_candidate_in_tracking_arena(s, last.yolo_x, last.yolo_y, last.yolo_w, last.yolo_h)) continue;
      // The rank is the box's place in its own result, counted from 1 before the filters: if boxes
      // 0 and 2 pass, the ranks are 1 and 3. A proposal is recorded even when its expanded box is
      // refused below.
      if (proposals)
        proposals->push_back({static_cast<int>(i) + 1, det_conf, last.yolo_x, last.yolo_y, last.yolo_w, last.yolo_h});
      // The mapped x and y are the box's centre, while a fragment starts at its top-left corner. A
      // centre of 100 with width 41 gives 100 - 20 = 80.
      last.x_frg = last.yolo_x - static_cast<int>(last.yolo_w / 2.0);
      last.y_frg = last.yolo_y - static_cast<int>(last.yolo_h / 2.0);
      last.w_frg = last.yolo_w;
      last.h_frg = last.yolo_h;
      Box e = s.coord_resize(last.x_frg, last.y_frg, last.w_frg, last.h_frg, img_h, img_w, 40, 40);
      if (e[2] == 0 || e[3] == 0) {
        if (proposals) sp::trace("Некорректный фрагмент детектора w2, h2");
        continue;
      }
      // The intersection is needed because cv::Mat refuses a rectangle that leaves the image. The
      // result is a view that shares the frame's pixels, so it keeps that buffer held until
      // fragments is cleared.
      cv::Rect roi = cv::Rect(e[0], e[1], e[2], e[3]) & cv::Rect(0, 0, frame.cols, frame.rows);
      fragments.push_back(frame(roi));
      // The expanded box is stored as it was before clipping, so near an edge it can be larger
      // than the view queued beside it.
      pending.push_back({det_conf, last.yolo_x, last.yolo_y, {last.x_frg, last.y_frg, last.w_frg, last.h_frg}, e});
    }
  }
}

namespace {

// A missing confidence, or one that normalize_confidence gives no value for, scores 0.0 and so
// cannot beat a detection with a positive score.
double detector_score(const PendingCrop& p) {
  const auto n = p.det_conf.is_none()
                     ? std::nullopt
                     : track_measure::normalize_confidence(std::optional<double>(p.det_conf.as_double()));
  return n.value_or(0.0);
}

}  // namespace

// The strict comparison keeps the earlier entry on a tie: scores 0.7, 0.9, 0.9 give index 1. An
// empty list also gives 0, so a caller must check for that before indexing.
std::size_t kept_detection(const std::vector<PendingCrop>& pending) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < pending.size(); ++k)
    if (detector_score(pending[k]) > detector_score(pending[best])) best = k;
  return best;
}

// Runs the detector, has each surviving crop classified, and writes the winner into now_ and
// loop_. With no candidate it returns early: yolo_found stays false, while the yolo_ and _frg
// fields hold the last box scanned, even a rejected one.
void Tracker::detector_pass() {
  auto& profiler = s_.tracker_profiler;
  profiler.add("frame_preprocess", monotonic_seconds() - loop_.frame_preprocess_started);
  now_.detector_pass_ran = true;
  now_.yolo_found = false;
  now_.proposals.clear();
  now_.accepted_yolo_candidates = Value::list();
  std::vector<Candidate> candidates;
  // Cleared on each pass because they are filled again only when the temporal detector has a
  // decision; otherwise the last frame's values would reach this frame's track row.
  now_.detector_temporal_state = now_.detector_predicted_x = now_.detector_predicted_y = now_.detector_motion_score =
      now_.detector_trajectory_score = now_.detector_fused_score = Value();

  double region_started = monotonic_seconds();
  detect_region::DetectRegionOptions region = detect_region_options();
  // Written again each frame unless the detector still holds last frame's image.
  cv::Mat& detector_frame = loop_.detector_frame;
  // The detector works in the region image's coordinates. The transform returned here takes its
  // boxes back to the frame's, so it must be the one made for this same frame.
  const detect_region::DetectRegionTransform transform =
      detect_region::extract_detect_region(loop_.frame_original, detector_frame, region);
  profiler.add("detect_region", monotonic_seconds() - region_started);

  const double conf = pyrepr::to_float(cfg_or(config_, "confidence_threshold", 0.25)).value_or(0.25);
  const std::vector<detection_core::Result> detections = det_.yoloinframe->predict({detector_frame}, conf);
  // A header over the frame itself is let go, so next frame's copy reuses the frame's buffer.
  if (detector_frame.datastart == loop_.frame_original.datastart) detector_frame.release();
  profiler.add_detector_profile(det_.yoloinframe->last_profile());
  // Only the temporal detector keeps a decision; the single-frame one has none.
  if (const auto* temporal =
          dynamic_cast<const clip_sequence_detector::ZezivoDuridazeRoziDetector*>(det_.yoloinframe.get())) {
    if (const auto& decision = temporal->last_decision()) {
      now_.detector_temporal_state = decision->state;
      now_.detector_motion_score = decision->motion_score;
      now_.detector_trajectory_score = decision->trajectory_score;
      now_.detector_fused_score = decision->fused_score;
      if (decision->predicted_xy) {
        // A predicted point has no size, so it goes through the box mapping with width and height
        // 0 and only the position is used.
        auto mapped = transform.map_xywh((*decision->predicted_xy)[0], (*decision->predicted_xy)[1], 0.0, 0.0);
        now_.detector_predicted_x = mapped[0];
        now_.detector_predicted_y = mapped[1];
      }
    }
  }

  for (const auto& result : detections) {
    const auto& boxes = result.boxes;
    if (boxes.xywh.empty()) continue;
    for (std::size_t i = 0; i < boxes.xywh.size(); ++i) {
      const auto& b = boxes.xywh[i];
      auto m = transform.map_xywh(b[0], b[1], b[2], b[3]);
      if (s_.school_detections_file) {
        long long sx = static_cast<long long>(m[0]), sy = static_cast<long long>(m[1]),
                  sw = static_cast<long long>(m[2]), sh = static_cast<long long>(m[3]);
        // A box without a confidence is logged here as 1.0, unlike the candidates below, where it
        // counts as 0.0. These rows are written before classification and don't depend on it.
        double score = i < boxes.conf.size() ? static_cast<double>(boxes.conf[i]) : 1.0;
        if (sw != 0 && sh != 0 && detector_candidate_in_tracking_arena(s_, sx, sy, sw, sh))
          append_school_detection(s_, s_.frame_number, sx, sy, sw, sh, score,
                                  detection_appearance_signature(s_, &loop_.frame_original, sx, sy, sw, sh));
      }
    }
  }

  // Every fragment that reaches the classifier is found first, then each
  // goes through the classifier on its own.
  auto& fragments = loop_.classifier_fragments;
  auto& pending = loop_.classifier_pending;
  // Seeded with the current values so that a frame without any boxes copies the same numbers back
  // unchanged.
  LastBoxes last{now_.yolo_x, now_.yolo_y, now_.yolo_w, now_.yolo_h,
                 loop_.x_frg, loop_.y_frg, loop_.w_frg, loop_.h_frg};
  scan_fragments(s_, s_.img_h, s_.img_w, loop_.frame_original, transform, detections, fragments, pending,
                 &now_.proposals, last);
  now_.yolo_x = last.yolo_x;
  now_.yolo_y = last.yolo_y;
  now_.yolo_w = last.yolo_w;
  now_.yolo_h = last.yolo_h;
  loop_.x_frg = last.x_frg;
  loop_.y_frg = last.y_frg;
  loop_.w_frg = last.w_frg;
  loop_.h_frg = last.h_frg;
  // Every candidate is classified; the one kept is the first of the highest detector confidence.
  for (std::size_t k = 0; k < pending.size(); ++k) {
    const auto& p = pending[k];
    const Box& e = p.expanded;
    // The hook in options_ is asked first; when it is unset or returns nothing, det_.model1 is run
    // here instead.
    std::optional<std::pair<bool, Value>> classified;
    if (options_.classify_fragment)
      classified = options_.classify_fragment(*det_.model1, fragments[k], e[0], e[1], e[2], e[3], "yoloinframe");
    if (!classified)
      classified = analize_predict(s_, *det_.model1, fragments[k], e[0], e[1], e[2], e[3], "yoloinframe");
    auto& [scoring, prediction] = *classified;
    const Value* acc = prediction.is_dict() ? prediction.find("accuracy") : nullptr;
    auto cls_conf = acc ? track_measure::normalize_confidence(pyrepr::to_float(*acc)) : std::nullopt;
    const Value* label = prediction.is_dict() ? prediction.find("name") : nullptr;
    candidates.push_back({detector_score(p), p.det_conf, opt(cls_conf), scoring, label ? *label : Value(), prediction,
                          p.cx, p.cy, p.fragment});
  }
  // The views go now, so next frame's copy can reuse the frame's buffer.
  fragments.clear();
  for (const Candidate& c : candidates) now_.accepted_yolo_candidates.append(candidate_record(c));
  if (candidates.empty()) return;
  // candidates, pending and the accepted list each have one entry per crop in the same order, so
  // one index serves all three.
  const std::size_t kept = kept_detection(pending);
  const Candidate* best = &candidates[kept];
  now_.selected_yolo_candidate = now_.accepted_yolo_candidates.items()[kept];
  // The classifier has no veto here: a detection it does not support is still taken as found.
  now_.yolo_fish_scoring = true;
  now_.yolo_found = true;
  now_.detector_confidence = best->detector_confidence;
  now_.classifier_supports_detection = best->supports;
  now_.classifier_prediction_label = best->label;
  now_.classifier_prediction_confidence = best->classifier_confidence;
  // The classifier's confidence counts as such only when it backs the detection; the prediction's
  // own confidence is kept either way.
  now_.classifier_confidence = best->supports ? now_.classifier_prediction_confidence : Value();
  now_.predict_socket_json = best->prediction.is_dict() ? best->prediction : Value::dict();
  // An unsupported detection must not carry the label the classifier failed to confirm. The name
  // is replaced and the accuracy comes from the detector, put on a percent scale: 0.5 becomes
  // 50.0, and None becomes 0.0.
  if (!best->supports) {
    now_.predict_socket_json.set("name", "fish_pose_unclassified");
    now_.predict_socket_json.set(
        "accuracy", Value(now_.detector_confidence.is_none() ? 0.0 : now_.detector_confidence.as_double() * 100.0));
  }
  // Keys the prediction already has are left alone; the missing ones become 0 so that a lookup of
  // them succeeds.
  for (const char* k : {"yoloff", "cx", "cy", "x_frame", "y_frame"})
    if (!now_.predict_socket_json.find(k)) now_.predict_socket_json.set(k, 0);
  // The scan left the last box in these fields, which need not be the winner: with three crops and
  // the first one kept, they would still describe the third.
  now_.yolo_x = best->cx;
  now_.yolo_y = best->cy;
  loop_.x_frg = best->fragment[0];
  loop_.y_frg = best->fragment[1];
  loop_.w_frg = best->fragment[2];
  loop_.h_frg = best->fragment[3];
}

}  // namespace zorvela::sidepair_tracker::detail
