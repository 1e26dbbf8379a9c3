/*
 * Turns one decoded detection row, with its well, transform and tracking state, into the flat
 * per-frame record. A single found flag gates the position, area and confidence values; positions
 * are mapped from canvas to source pixels, while the zone percentages are taken on the canvas. The
 * small helpers read optional JSON fields with fixed fallbacks, and a missing measurement becomes
 * zero, an empty string or None depending on the field.
 */
#include "larva_plate_runtime/track_record.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "detection_core/profiles.h"
#include "larva_plate_runtime/decode.h"
#include "larva_plate_runtime/pose.h"

namespace zorvela::larva_plate {

namespace {

using pyrepr::Value;

// A row that is not an object, or whose flag is absent or null, counts as not found; a numeric
// flag counts as found when it is non-zero.
bool truthy_found(const json::Value& row) {
  if (!row.is_object()) return false;
  const auto it = row.find("found");
  if (it == row.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  return !it->empty();
}

// row.get(key) or 0, as a real.
double real_or_zero(const json::Value& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return 0.0;
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  return it->get<double>();
}

// An absent key gives a default Value instead of an error, so optional detector fields can be
// passed straight through.
Value json_or_none(const json::Value& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end()) return Value();
  return pyrepr::from_json(*it);
}

// Absent and null both mean no point; otherwise elements 0 and 1 are read as x and y.
std::optional<std::array<double, 2>> point(const json::Value& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  return std::array<double, 2>{it->at(0).get<double>(), it->at(1).get<double>()};
}

// Written without reading an empty optional's storage on any path, which GCC
// otherwise cannot see through once this is inlined.
Value opt(const std::optional<double>& v) {
  Value out;
  if (v.has_value()) out = Value(v.value_or(0.0));
  return out;
}

std::string joined(double a, double b, double c) {
  return pyrepr::repr(Value(a)) + "," + pyrepr::repr(Value(b)) + "," + pyrepr::repr(Value(c));
}

}  // namespace

// Rounds through decimal text, so the exact binary value decides: 0.0625 is a true tie and becomes
// 0.062, where scaling by 1000 and rounding halves up would give 0.063. Non-finite values return
// unchanged. The longest finite double needs about 315 characters, which fits the buffer.
double round3(double value) {
  if (!std::isfinite(value)) return value;
  char text[400];
  std::snprintf(text, sizeof text, "%.3f", value);  // glibc rounds the exact value, halves to even
  return std::strtod(text, nullptr);
}

pyrepr::Value track_record(const TrackRecordInput& in) {
  const json::Value& row = in.row;
  const FrameTransform& t = in.transform;
  // Both the tracked head and the row's own flag are needed. If either is missing, head, center
  // and tail all stay empty, even when the row carries coordinates.
  const bool found = in.head.has_value() && truthy_found(row);
  const auto center_canvas = found ? point(row, "center") : std::nullopt;
  const auto tail_canvas = found ? point(row, "tail") : std::nullopt;
  const auto box_canvas = bbox_from_contour(row);
  const json::Value pose = pose_fields(row);
  const auto& [x0, y0, x1, y1] = in.well.box;
  const double confidence = found ? real_or_zero(row, "body_confidence") : 0.0;
  const auto to_source = [&](const std::array<double, 2>& p) {
    const auto [x, y] = t.canvas_to_source(p[0], p[1]);
    return std::array<double, 2>{x, y};
  };
  std::optional<std::array<double, 2>> head_canvas = found ? in.head : std::nullopt;
  std::optional<std::array<double, 2>> head, center, tail;
  if (head_canvas) head = to_source(*head_canvas);
  if (center_canvas) center = to_source(*center_canvas);
  if (tail_canvas) tail = to_source(*tail_canvas);
  const std::optional<double> x = head ? std::optional<double>((*head)[0]) : std::nullopt;
  const std::optional<double> y = head ? std::optional<double>((*head)[1]) : std::nullopt;
  // Head position as a percentage of the well box, both in canvas pixels: a head at 150 in a box
  // from 100 to 300 gives 25. The max with 1 prevents division by zero for a box without width.
  // The result is not clamped, so a head outside the box falls below 0 or above 100.
  const double x_zone = head_canvas ? (((*head_canvas)[0] - x0) / std::max(1, x1 - x0)) * 100.0 : 0.0;
  const double y_zone = head_canvas ? (((*head_canvas)[1] - y0) / std::max(1, y1 - y0)) * 100.0 : 0.0;
  // An area shrinks by both axis scales: 400 canvas pixels at scale 2 by 2 are 100 source pixels.
  // Under the default rounding mode nearbyint takes ties to the even integer, so 2.5 becomes 2.
  const std::int64_t area =
      found ? static_cast<std::int64_t>(std::nearbyint(real_or_zero(row, "body_area_px") / (t.scale_x() * t.scale_y())))
            : 0;
  double bx = 0.0, by = 0.0, bw = 0.0, bh = 0.0;
  if (found) {
    const auto [cx, cy] = t.canvas_to_source(box_canvas[0], box_canvas[1]);
    // The box centre is a position and goes through the full transform, while width and height are
    // sizes and only need dividing by the scale of their axis.
    bx = cx, by = cy, bw = box_canvas[2] / t.scale_x(), bh = box_canvas[3] / t.scale_y();
  }
  std::string tail_x, tail_y;
  // The joined strings run head, center, tail and are filled only when all three exist, so both
  // lists always have three entries or none.
  if (found && center && tail && head) {
    tail_x = joined((*head)[0], (*center)[0], (*tail)[0]);
    tail_y = joined((*head)[1], (*center)[1], (*tail)[1]);
  }
  std::optional<double> axis;
  // Length along the two segments through the center, not the straight head-to-tail distance: head
  // (0,0), center (3,4), tail (3,10) give 5 + 6 = 11. It follows a bend at the center.
  if (head && center && tail)
    axis = std::hypot((*head)[0] - (*center)[0], (*head)[1] - (*center)[1]) +
           std::hypot((*tail)[0] - (*center)[0], (*tail)[1] - (*center)[1]);
  const bool b = in.boundary;
  const auto thickness = row.find("thickness_decision");
  const bool ambiguous =
      thickness != row.end() && thickness->is_string() && thickness->get<std::string>() == "ambiguous";
  const auto source_or_none = [](const std::optional<double>& v) { return opt(v); };

  Value r = Value::dict();
  r.set("num", Value(static_cast<long long>(in.frame_index)));
  r.set("time", Value(static_cast<double>(in.frame_index) / in.fps));
  // A missing head is written as 0.0 here and in coord_x and coord_y, but as None in the raw,
  // analysis, display and head fields. Those tell a missing head from one at the origin.
  r.set("x", Value(x.value_or(0.0)));
  r.set("y", Value(y.value_or(0.0)));
  // The three variants carry the same head coordinates at this stage.
  for (const char* k : {"raw", "analysis", "display"}) {
    r.set(std::string(k) + "_x", source_or_none(x));
    r.set(std::string(k) + "_y", source_or_none(y));
  }
  r.set("coord_x", Value(x.value_or(0.0)));
  r.set("coord_y", Value(y.value_or(0.0)));
  r.set("x_zone", Value(x_zone));
  r.set("y_zone", Value(y_zone));
  r.set("z_score", Value(0.0));
  r.set("area", Value(static_cast<long long>(area)));
  // Pose values are read whether or not the animal was found, so pose_fields has to supply these
  // keys for such rows too.
  r.set("poza", pyrepr::from_json(pose.at("pose_class")));
  // Percentage form of the confidence, 0.876543 becoming 87.654; detector_confidence below keeps
  // the unrounded fraction.
  r.set("accuracy", Value(found ? round3(confidence * 100.0) : 0.0));
  r.set("detection", Value(found ? "fry_pose_v57_motion_guard" : "none"));
  // Missing takes priority over a boundary. A found frame that starts a segment is marked suspect
  // and its kinematics invalid, while segment_break below reports the boundary even when nothing
  // was found.
  r.set("qc_status", Value(!found ? "missing" : b ? "segment_start" : "valid"));
  r.set("qc_reasons", Value(!found ? "detector_no_visible_fry" : b ? "temporal_segment_boundary" : ""));
  r.set("qc_suspect", Value(b && found));
  r.set("kinematics_valid", Value(found && !b));
  r.set("measurement_contract", Value("zorvela-measurement-integrity-v2"));
  r.set("coordinate_source", Value("v57_body_confirmed_anatomical_head"));
  r.set("head_x", source_or_none(x));
  r.set("head_y", source_or_none(y));
  r.set("body_center_x", center ? Value((*center)[0]) : Value());
  r.set("body_center_y", center ? Value((*center)[1]) : Value());
  r.set("tail_x", tail ? Value((*tail)[0]) : Value());
  r.set("tail_y", tail ? Value((*tail)[1]) : Value());
  // Without a detection the box fields are 0.0, unlike the body center and tail above, which
  // become None.
  r.set("body_bbox_center_x", Value(bx));
  r.set("body_bbox_center_y", Value(by));
  r.set("body_bbox_width", Value(bw));
  r.set("body_bbox_height", Value(bh));
  r.set("body_axis_length_pixels", opt(axis));
  r.set("heading_degrees", pyrepr::from_json(pose.at("heading_degrees")));
  r.set("bend_degrees", pyrepr::from_json(pose.at("bend_degrees")));
  r.set("head_tail_confidence", json_or_none(row, "end_thickness_ratio"));
  r.set("head_tail_ambiguous", Value(ambiguous));
  r.set("background_source", Value("v30_local_plus_guarded_full10_q85"));
  r.set("tracking_arena_id", Value(in.well.id));
  r.set("tracking_arena_name", Value(in.well.name));
  r.set("well_row", pyrepr::from_json(in.well.row));
  r.set("well_column", pyrepr::from_json(in.well.column));
  r.set("trajectory_segment_id", Value(static_cast<long long>(in.segment_id)));
  r.set("segment_break", Value(b));
  r.set("anchor_source", Value(in.source));
  // Gate and flow error are distances without an axis, so the common scale converts them: a gate
  // of 30 at scale 2 is 15 source pixels.
  r.set("anchor_gate_px", in.gate ? Value(*in.gate / t.scale) : Value());
  r.set("forward_backward_error_px", in.flow_error ? Value(*in.flow_error / t.scale) : Value());
  r.set("ring_guard", json_or_none(row, "ring_guard"));
  r.set("flash_guard", json_or_none(row, "flash_guard"));
  r.set("detector_confidence", found ? Value(confidence) : Value());
  r.set("combined_confidence", found ? Value(confidence) : Value());
  r.set("detector_confidence_threshold", Value(BODY_THRESHOLD));
  r.set("detector_model_id", Value(detection_core::FRY_PLATE_POSE_V57_ID));
  r.set("detector_model_sha256", Value(in.model_sha256));
  r.set("detector_kind", Value(detection_core::FRY_PLATE_POSE_V57_KIND));
  // Only this exact provider name is reported as cuda; any other is labelled cpu, with the full
  // name kept in the next field.
  r.set("detector_runtime_backend", Value(in.provider == "CUDAExecutionProvider" ? "cuda" : "cpu"));
  r.set("detector_runtime_device", Value(in.provider));
  r.set("detector_validated_scope", Value("fry_plate_6_24_96_complete_video_technical_gate"));
  r.set("detector_validation_warning_code", Value("independent_biological_holdout_required"));
  r.set("experiment_scenario_id", Value("fry_plate_top"));
  r.set("scientific_profile_id", Value(in.scientific_profile_id));
  // Height comes before width.
  r.set("detector_input_shape", Value::list({Value(CANVAS_HEIGHT), Value(CANVAS_WIDTH)}));
  r.set("detector_input_channels", Value(4));
  r.set("detector_frame_preprocessing", Value(FRAME_PREPROCESSING_ID));
  r.set("detector_fusion_profile", Value(DECODER_ID));
  r.set("tail_points_x", Value(tail_x));
  r.set("tail_points_y", Value(tail_y));
  r.set("tail_points_semantics", Value("anatomical_body_axis"));
  r.set("tail_points_source", Value("v57_connected_body_component"));
  r.set("source_tracker", Value(RUNTIME_VERSION));
  r.set("frame_width", Value(static_cast<long long>(t.source_width)));
  r.set("frame_height", Value(static_cast<long long>(t.source_height)));
  r.set("fps", Value(in.fps));
  return r;
}

}  // namespace zorvela::larva_plate
