// The fall-backs when the detector's pass finds no fish: the contour search,
// then the box remembered from the last frames; and the frame's verdict.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "base/rounding.h"
#include "sidepair_tracker/arena.h"
#include "sidepair_tracker/contour_search.h"
#include "sidepair_tracker/fragment.h"
#include "track_measure/track_measure.h"
#include "tracker_run.h"

namespace zorvela::sidepair_tracker::detail {

// Settles the frame's verdict after the detector's pass. When the detector found nothing and the
// contour search is enabled, that search gets up to three tries; if no contour is accepted, the
// remembered box may be cut from the original frame and classified. Either fall-back leaves its
// record in predict_socket_json, and name, accuracy and position are read from there. loop_ holds
// the boxes and streak counters read back on later calls, while now_ takes this frame's results.
// Confidence and detection type come last because they depend on the verdict.
void Tracker::fall_backs() {
  if (!now_.yolo_fish_scoring && det_.enable_counturs) {
    now_.check_counturs_counter = 0;
    // Pass 1 takes the frame as it is with threshold 250, pass 2 contrast 150 with threshold 200,
    // pass 3 contrast 200 with threshold 150. Count 4 just leaves the loop, so the counter reads 4
    // after three misses.
    while (true) {
      ++now_.check_counturs_counter;
      double tresh;
      cv::Mat image;
      if (now_.check_counturs_counter == 1) {
        tresh = 250;
        image = loop_.frame;
      } else if (now_.check_counturs_counter == 4) {
        break;
      } else {
        loop_.contrast = now_.check_counturs_counter == 2 ? 150 : 200;
        tresh = now_.check_counturs_counter == 2 ? 200 : 150;
        image = brightness_contrast(loop_.frame, loop_.brightness, loop_.contrast);
      }
      now_.tresh = Value(static_cast<long long>(tresh));
      // A previous position that cannot be converted is passed as -1, which the search takes as no
      // position and so computes no distances.
      auto r = check_counturs(s_, image, pyrepr::to_float(loop_.prev_v_x_frame).value_or(-1),
                              pyrepr::to_float(loop_.prev_v_y_frame).value_or(-1), loop_.area_v_prev, tresh);
      if (now_.check_counturs_counter == 1) {
        sp::trace("Результат check_counturs", pyrepr::Value(r.contour_fish_scoring_final));
      } else {
        sp::trace("Результат check_counturs_counter #" + std::to_string(now_.check_counturs_counter),
                  pyrepr::Value(r.contour_fish_scoring_final));
      }
      now_.area_detect = r.area_out;
      // These are overwritten on a miss too, which is why the memory step below sets them again
      // from the x_prev group.
      loop_.x_frg = r.x_out;
      loop_.y_frg = r.y_out;
      loop_.w_frg = r.w_out;
      loop_.h_frg = r.h_out;
      now_.contour_fish_scoring = r.contour_fish_scoring_final;
      now_.predict_socket_json = r.predict_socket_json;
      sp::trace(now_.predict_socket_json);
      if (now_.contour_fish_scoring && loop_.w_frg > 0 && loop_.h_frg > 0) {
        loop_.x_control = loop_.x_frg;
        loop_.y_control = loop_.y_frg;
        loop_.w_control = loop_.w_frg;
        loop_.h_control = loop_.h_frg;
        // The remembered box asks for 80 more width and 20 more height, so a fish that moved a
        // little can still be inside it on a later frame.
        Box p = s_.coord_resize(loop_.x_frg, loop_.y_frg, loop_.w_frg, loop_.h_frg, s_.img_h, s_.img_w, 80, 20);
        loop_.x_prev = p[0];
        loop_.y_prev = p[1];
        loop_.w_prev = p[2];
        loop_.h_prev = p[3];
        double area = pyrepr::to_float(now_.area_detect).value_or(0);
        // area_v_prev is the reference for the search's area check, so a zero or unconvertible
        // area leaves the old reference in place.
        if (area > 0) {
          loop_.area_v_prev = area;
          loop_.area_v_prev_set = true;
        }
        Box z = s_.coord_resize(loop_.x_frg, loop_.y_frg, loop_.w_frg, loop_.h_frg, s_.img_h, s_.img_w, 0, 0);
        loop_.x_frg = z[0];
        loop_.y_frg = z[1];
        loop_.w_frg = z[2];
        loop_.h_frg = z[3];
        break;
      }
    }
  }
  // The miss counter is raised further down, so this needs two misses in a row before the current
  // frame. It also needs more than 20 hits so far and a box over 10 pixels both ways.
  if (!now_.contour_fish_scoring && loop_.fish_scoring_fail > 1 && loop_.w_prev > 10 && loop_.h_prev > 10 &&
      loop_.fish_scoring_true > 20) {
    sp::trace("Проверим последнее известное место", loop_.x_prev, loop_.y_prev, loop_.w_prev, loop_.h_prev);
    loop_.x_frg = loop_.x_prev;
    loop_.y_frg = loop_.y_prev;
    loop_.w_frg = loop_.w_prev;
    loop_.h_frg = loop_.h_prev;
    // OpenCV refuses a region that leaves the image, hence the intersection. The box in loop_
    // stays unclipped, and output3 shares its pixels with frame_original.
    cv::Rect roi = cv::Rect(loop_.x_frg, loop_.y_frg, loop_.w_frg, loop_.h_frg) &
                   cv::Rect(0, 0, loop_.frame_original.cols, loop_.frame_original.rows);
    cv::Mat output3 = loop_.frame_original(roi);
    if (loop_.enable_memory_previous) {
      // Through the caller's classifier when it has one, as the detector's pass.
      std::optional<std::pair<bool, Value>> classified;
      if (options_.classify_fragment)
        classified = options_.classify_fragment(*det_.model1, output3, loop_.x_frg, loop_.y_frg, loop_.w_frg,
                                                loop_.h_frg, "memory");
      // No hook and a hook that returns nothing both end here, with the built-in classifier
      // deciding.
      if (!classified)
        classified =
            analize_predict(s_, *det_.model1, output3, loop_.x_frg, loop_.y_frg, loop_.w_frg, loop_.h_frg, "memory");
      std::tie(now_.memory_fish_scoring, now_.predict_socket_json) = *classified;
    }
  }
  // A key absent from the record reads as the integer 0.
  auto field = [&](const char* k) {
    const Value* v = now_.predict_socket_json.find(k);
    return v ? *v : Value(0);
  };
  auto rounded_accuracy = [&] {
    auto a = pyrepr::to_float(field("accuracy"));
    return Value(round_half_even(a.value_or(0.0), 2));
  };
  if (now_.contour_fish_scoring || now_.memory_fish_scoring) {
    now_.name = field("name");
    now_.accuracy = rounded_accuracy();
    loop_.v_cx = field("cx");
    loop_.v_cy = field("cy");
    now_.v_x_frame = field("x_frame");
    now_.v_y_frame = field("y_frame");
    now_.yoloff = field("yoloff");
    now_.fish_scoring = true;
    ++loop_.fish_scoring_true;
    loop_.fish_scoring_fail = 0;
  } else if (now_.yolo_fish_scoring) {
    // The substitute name is written into the record itself, so the record and now_.name agree.
    const Value* n = now_.predict_socket_json.find("name");
    if (!n || !pyrepr::truthy(*n)) now_.predict_socket_json.set("name", "fish_light_inframe");
    now_.name = field("name");
    now_.accuracy = rounded_accuracy();
    now_.yoloff = field("yoloff");
    now_.v_x_frame = now_.yolo_x;
    now_.v_y_frame = now_.yolo_y;
    now_.fish_scoring = true;
    ++loop_.fish_scoring_true;
    loop_.fish_scoring_fail = 0;
  } else {
    // A hit resets this counter, so it counts misses in a row; fish_scoring_true is not reset here
    // and keeps the total.
    ++loop_.fish_scoring_fail;
    sp::trace("объект не определен, подряд", static_cast<long long>(loop_.fish_scoring_fail));
    now_.fish_scoring = false;
    now_.name = "";
    now_.accuracy = 0;
    loop_.v_cx = loop_.v_cy = now_.v_x_frame = now_.v_y_frame = now_.yoloff = 0;
    now_.detection_type = "none";
  }
  if (now_.fish_scoring) {
    if (!now_.yolo_fish_scoring) {
      now_.classifier_confidence = opt(track_measure::normalize_confidence(pyrepr::to_float(now_.accuracy)));
      now_.classifier_supports_detection = true;
      now_.classifier_prediction_label = now_.name;
      now_.classifier_prediction_confidence = now_.classifier_confidence;
    }
    // The combined value is the mean of the parts present: 0.9 and 0.7 give 0.8, and a single part
    // stands for itself. With no parts combined_confidence is left untouched.
    std::vector<double> parts;
    std::optional<double> detector;
    if (!now_.detector_confidence.is_none())
      detector = track_measure::normalize_confidence(std::optional<double>(now_.detector_confidence.as_double()));
    now_.normalized_detector_confidence = opt(detector);
    if (detector) parts.push_back(*detector);
    if (pyrepr::truthy(now_.classifier_supports_detection) && !now_.classifier_confidence.is_none())
      parts.push_back(now_.classifier_confidence.as_double());
    Value components = Value::list();
    for (double part : parts) components.append(Value(part));
    now_.confidence_components = std::move(components);
    if (!parts.empty()) {
      double sum = 0;
      for (double p : parts) sum += p;
      now_.combined_confidence = sum / static_cast<double>(parts.size());
    }
    // A position outside the arena adds a note to the comment but does not withdraw the fish.
    auto x = pyrepr::to_float(now_.v_x_frame).value_or(0), y = pyrepr::to_float(now_.v_y_frame).value_or(0);
    if (!point_in_tracking_arena(s_, x, y))
      now_.comment += " outzone v_x_frame=" + pyrepr::str(now_.v_x_frame) + " v_y_frame=" + pyrepr::str(now_.v_y_frame);
  }
  // Later blocks overwrite earlier ones, so a memory hit has the last word. A contour type carries
  // its pass number, as in "countur 2" for the try at contrast 150.
  if (now_.yolo_fish_scoring) {
    json::Value code = json::member(config_, "detection_code");
    now_.detection_type = json_truthy(code) ? pystr(code) : "detector";
    sp::trace("**************************** определен объект ============DETECTOR", now_.accuracy);
  }
  if (now_.contour_fish_scoring) {
    now_.detection_type = "countur " + std::to_string(now_.check_counturs_counter);
    sp::trace("**************************** определен объект ============КОНТУР", now_.accuracy);
  }
  if (now_.memory_fish_scoring) {
    now_.detection_type = "memory";
    sp::trace("********************* определен объект ----------- MEMORY !!!!!!" + pyrepr::str(now_.accuracy));
  }
}

}  // namespace zorvela::sidepair_tracker::detail
