/*
 * Turns the task's zone text and optional circle into the pixel region that the rest of the
 * tracker tests against and draws. Control runs in two steps: setup_tracking_arena parses and
 * stores the raw values before any frame size is known, then complete_tracking_arena converts
 * percentages to pixels and derives the circle. The tests, drawing and box functions read only the
 * resulting DetectionSetUp fields, so on a percent zone they give meaningful results only after
 * the second step. A set tracking_arena_circle_px takes precedence over the rectangle throughout.
 */
#include "sidepair_tracker/arena.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <regex>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "base/text.h"
#include "common/pyrepr.h"

namespace zorvela::sidepair_tracker {

namespace {

int trunc_int(double v) { return static_cast<int>(std::trunc(v)); }

}  // namespace

// Strings must match the number pattern whole after stripping and comma replacement: "12,5" gives
// 12.5, while "1,234.5" becomes "1.234.5" and gives the fallback, as do "nan" and "inf".
std::optional<double> _safe_float(const json::Value& value, std::optional<double> fallback) {
  double v;
  if (value.is_null() || value.is_boolean()) return fallback;
  if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    std::string text(text::py_strip(value.get_ref<const std::string&>()));
    std::replace(text.begin(), text.end(), ',', '.');
    static const std::regex kNumber(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
    if (!std::regex_match(text, kNumber)) return fallback;
    v = std::strtod(text.c_str(), nullptr);
  } else {
    return fallback;
  }
  // Still needed after the pattern check: "1e999" matches it but overflows to infinity in strtod.
  if (!std::isfinite(v)) return fallback;
  return v;
}

std::string normalize_tracking_arena_shape(const json::Value& value) {
  std::string text = value.is_string() ? value.get<std::string>() : pyrepr::str(pyrepr::from_json(value));
  return text::iequals(text::py_strip(text), "circle") ? "circle" : "rect";
}

// The members may be numbers or numeric strings, since each goes through _safe_float. Only the
// radius is range-checked; a centre outside 0 to 100 is accepted.
std::optional<CirclePercent> parse_tracking_arena_circle(const json::Value& value) {
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return std::nullopt;
  json::Value parsed = value;
  if (value.is_string()) {
    try {
      parsed = json::loads(value.get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!parsed.is_object()) return std::nullopt;
  auto entry = [&](const char* key) { return parsed.contains(key) ? _safe_float(parsed[key]) : std::nullopt; };
  auto x = entry("x"), y = entry("y"), radius = entry("radius");
  if (!x || !y || !radius || *radius <= 0) return std::nullopt;
  return CirclePercent{*x, *y, *radius};
}

void setup_tracking_arena(DetectionSetUp& state, const std::string& ramka, const json::Value& shape,
                          const json::Value& circle_json) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = ramka.find(':', start);
    // Empty pieces are kept, so "1:2:3:" passes the count of four and is refused by the numeric
    // check instead.
    parts.push_back(ramka.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 4)
    throw TaskError("[TASK ERROR] Invalid ramka format. Expected 4 values separated by ':', got: " + ramka);
  std::array<double, 4> vals{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = _safe_float(json::Value(parts[i]));
    if (!v) throw TaskError("[TASK ERROR] Invalid ramka numeric values: " + ramka);
    vals[i] = *v;
  }
  // State is first written here, after both checks, so a TaskError leaves the set-up as it was.
  state.ramka_vals = vals;
  // The unit is inferred from the values: 5:120:625:290 is pixels because 120 exceeds 100, whereas
  // 10:10:80:80 is taken as percentages. For percentages, the four zone fields set below hold
  // truncated percent values until the video is open.
  state.ramka_is_percent = std::all_of(vals.begin(), vals.end(), [](double v) { return v >= 0 && v <= 100; });
  state.top_x = trunc_int(vals[0]);
  state.top_y = trunc_int(vals[1]);
  state.zone_width = trunc_int(vals[2]);
  state.zone_height = trunc_int(vals[3]);
  state.tracking_arena_shape = normalize_tracking_arena_shape(shape);
  state.tracking_arena_circle_percent = parse_tracking_arena_circle(circle_json);
  std::cout << "[TASK] Zone (raw): x=" << state.top_x << ", y=" << state.top_y << ", w=" << state.zone_width
            << ", h=" << state.zone_height << (state.ramka_is_percent ? " (will convert % to px after video open)" : "")
            << std::endl;
}

void complete_tracking_arena(DetectionSetUp& state, int frame_width, int frame_height) {
  state.frame_width = frame_width;
  state.frame_height = frame_height;
  if (state.ramka_is_percent && state.ramka_vals) {
    // Converts from the untruncated values, not from top_x and the others: 12.5 % of 1920 gives
    // 240, where the stored 12 would give 230. It also means a second call does not scale pixels
    // again.
    const auto& v = *state.ramka_vals;
    state.top_x = trunc_int(v[0] / 100.0 * frame_width);
    state.top_y = trunc_int(v[1] / 100.0 * frame_height);
    state.zone_width = trunc_int(v[2] / 100.0 * frame_width);
    state.zone_height = trunc_int(v[3] / 100.0 * frame_height);
    recompute_area_limits(state);
    std::cout << "[TASK] Zone (px from %): x=" << state.top_x << ", y=" << state.top_y << ", w=" << state.zone_width
              << ", h=" << state.zone_height << " (frame " << frame_width << "x" << frame_height << ")" << std::endl;
  }
  sync_tracking_arena_circle_px(state, frame_width, frame_height);
  std::cout << "[TASK] Tracking arena shape: " << state.tracking_arena_shape << std::endl;
}

void recompute_area_limits(DetectionSetUp& state) {
  // The cast makes the product a double before it can overflow an int. A 625 by 290 zone with
  // factor 0.1 gives a maximum of 18125 and a minimum of 18.125.
  state.max_area = static_cast<double>(state.zone_height) * state.zone_width * state.max_area_koef;
  state.min_area = state.max_area / 1000;
  state.zone_ratio = state.zone_height ? static_cast<double>(state.zone_width) / state.zone_height : 0.0;
}

void sync_tracking_arena_circle_px(DetectionSetUp& state, int frame_width, int frame_height) {
  // A circle shape without a readable percent circle also clears the pixel circle, so such a task
  // falls back to the rectangle.
  if (state.tracking_arena_shape != "circle" || !state.tracking_arena_circle_percent) {
    state.tracking_arena_circle_px.reset();
    return;
  }
  int min_frame = std::max(1, std::min(frame_width, frame_height));
  const auto& c = *state.tracking_arena_circle_percent;
  // The centre scales with each axis but the radius with the shorter side, keeping the circle
  // round: in a 1920x1080 frame, radius 25 becomes 270 pixels. A tiny radius is raised to 1.
  state.tracking_arena_circle_px = CirclePx{trunc_int(c.x / 100.0 * frame_width), trunc_int(c.y / 100.0 * frame_height),
                                            std::max(1, trunc_int(c.radius / 100.0 * min_frame))};
}

// Borders count as inside, and margin shrinks the arena from every side. In a circle, a margin of
// at least the radius leaves only the centre point; in a rectangle, one above half a side leaves
// nothing. A negative margin is ignored for the circle but widens the rectangle.
bool point_in_tracking_arena(const DetectionSetUp& state, double x, double y, double margin) {
  if (const auto& c = state.tracking_arena_circle_px) {
    double contained = std::max(0.0, c->radius - std::max(0.0, margin));
    double dx = x - c->cx, dy = y - c->cy;
    return dx * dx + dy * dy <= contained * contained;
  }
  return state.top_x + margin <= x && x <= state.top_x + state.zone_width - margin && state.top_y + margin <= y &&
         y <= state.top_y + state.zone_height - margin;
}

bool detector_candidate_in_tracking_arena(const DetectionSetUp& state, double x, double y, double width,
                                          double height) {
  double margin = 0;
  const auto& cfg = state.yolo_detector_config;
  bool temporal = cfg.is_object() && cfg.contains("kind") && cfg["kind"] == "zorvela_mobile_temporal_v2_onnx";
  // Half the box's longer side, so a 40 by 25 box needs (x, y) to lie 20 pixels inside the border.
  // The temporal detector kind keeps margin 0 and is judged by the point alone.
  if (!temporal) margin = std::trunc(std::max(width, height) / 2);
  return point_in_tracking_arena(state, x, y, margin);
}

void draw_tracking_arena_mask(const DetectionSetUp& state, cv::Mat& mask) {
  if (const auto& c = state.tracking_arena_circle_px) {
    cv::circle(mask, cv::Point(c->cx, c->cy), c->radius, cv::Scalar(255), -1);
  } else {
    // OpenCV includes both corners, so the filled area is zone_width + 1 by zone_height + 1
    // pixels, matching the inclusive borders of point_in_tracking_arena at margin 0.
    cv::rectangle(mask, cv::Point(state.top_x, state.top_y),
                  cv::Point(state.top_x + state.zone_width, state.top_y + state.zone_height), cv::Scalar(255), -1);
  }
}

void draw_tracking_arena_overlay(const DetectionSetUp& state, cv::Mat& frame, const std::array<int, 3>& color,
                                 int thickness) {
  cv::Scalar col(color[0], color[1], color[2]);
  if (const auto& c = state.tracking_arena_circle_px) {
    cv::circle(frame, cv::Point(c->cx, c->cy), c->radius, col, thickness);
  } else {
    cv::rectangle(frame, cv::Point(state.top_x, state.top_y),
                  cv::Point(state.top_x + state.zone_width, state.top_y + state.zone_height), col, thickness);
  }
}

}  // namespace zorvela::sidepair_tracker

namespace zorvela::sidepair_tracker {

// Measures the drawn mask rather than computing from the fields, so clipping at the frame edge and
// circle rounding are accounted for. Zone 5, 120, 625, 290 in a 640x480 frame gives a box of 626
// by 291 at (5, 120).
cv::Rect tracking_arena_box(const DetectionSetUp& state, cv::Size frame) {
  cv::Mat arena = cv::Mat::zeros(frame, CV_8UC1);
  draw_tracking_arena_mask(state, arena);
  const cv::Rect box = cv::boundingRect(arena);
  return box.area() > 0 ? box : cv::Rect(cv::Point(0, 0), frame);
}

// Keep the same box for the whole life of a model: its mixtures belong to positions within part,
// so a moved box would compare pixels with another place's history.
void learn_background_part(cv::BackgroundSubtractor& model, const cv::Mat& part, const cv::Rect& box, cv::Size frame,
                           cv::Mat& scratch, cv::Mat& mask) {
  if (box == cv::Rect(cv::Point(0, 0), frame)) {
    model.apply(part, mask);
    return;
  }
  model.apply(part, scratch);
  mask.create(frame, CV_8UC1);
  // create() keeps an existing buffer of the right size and type, so the previous frame's values
  // must be cleared here.
  mask.setTo(0);
  // The view has the size of scratch, so the copy lands inside mask rather than in a new buffer.
  scratch.copyTo(mask(box));
}

}  // namespace zorvela::sidepair_tracker
