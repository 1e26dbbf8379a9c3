/*
 * Builds the track row of one well in one frame from its decoded record. Keypoints pass through
 * float32 and are mapped from the well's crop to frame coordinates, while other entries are
 * converted to plain literals. A well with nothing found still gets a row with the same keys,
 * holding none, zero or empty text where a measurement would be. Entries of an unusable type
 * throw, so such a row is not returned.
 */
#include "larva_plate_tracker/track_record.h"

#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "larva_plate_tracker/entry.h"

namespace zorvela::larva_plate_tracker {

namespace {

using larva_pose::Record;
using pyrepr::Value;

const larva_pose::Value* entry(const Record& r, const char* key) { return r.find(key); }

// A key the record lacks becomes none, not an error.
Value passed(const Record& r, const char* key) {
  const auto* v = r.find(key);
  return v ? literal_of(*v) : Value();
}

// float(value or 0): numbers as they are, text read as a decimal number.
double real_or_zero(const larva_pose::Value* v) {
  // A missing or falsy entry is 0.0 whatever its type; text that is present but not a number
  // throws instead of counting as zero.
  if (!v || !v->truthy()) return 0.0;
  if (v->is_text()) {
    const auto parsed = py::parse_float(v->as_text());
    if (!parsed) throw std::invalid_argument("could not convert string to float: '" + v->as_text() + "'");
    return *parsed;
  }
  return v->as_double();
}

// The first three keypoints, each coordinate taken through float32 first.
// The narrowing is done by OpenCV: GCC 12 at -O2 dropped a plain
// double-float-double cast here.
std::array<std::array<double, 2>, 3> keypoints(const Record& r) {
  // Three layouts are accepted: a matrix, a list of number pairs, and a list of small arrays. Each
  // is first brought to a double matrix with one point a row, so the narrowing below is the same
  // for all.
  const larva_pose::Value* found_keypoints = r.find("keypoints_xy");
  if (!found_keypoints) throw MissingEntry("keypoints_xy");
  const larva_pose::Value& k = *found_keypoints;
  cv::Mat wide;
  if (k.is_mat()) {
    const cv::Mat& m = k.as_mat();
    if (m.dims == 2 && m.channels() == 1) {
      // One keypoint a row: its first two elements, further ones ignored.
      if (m.cols < 2) throw std::out_of_range("invalid index to scalar variable.");
      m.colRange(0, 2).convertTo(wide, CV_64F);
    } else {
      // Other layouts are read as a run of x, y pairs: a 3 by 1 matrix with two channels has 3 * 2
      // / 2 = 3 rows.
      m.reshape(1, static_cast<int>(m.total() * m.channels() / 2)).convertTo(wide, CV_64F);
    }
  } else if (k.is_list()) {
    const auto& rows = k.as_list();
    wide.create(static_cast<int>(rows.size()), 2, CV_64F);
    for (int i = 0; i < wide.rows; ++i) {
      const larva_pose::Value& row = rows[i];
      // A flat list of bare numbers is refused; each item must be a point.
      if (row.is_number()) throw std::out_of_range("invalid index to scalar variable.");
      if (row.is_mat()) {
        // A point given as its own small array, as a list of arrays holds them.
        cv::Mat flat;
        // The clone packs the elements together, which the reshape to a single row needs.
        row.as_mat().clone().reshape(1, 1).convertTo(flat, CV_64F);
        if (flat.total() < 2) throw std::out_of_range("a keypoint needs two coordinates");
        wide.at<double>(i, 0) = flat.at<double>(0, 0);
        wide.at<double>(i, 1) = flat.at<double>(0, 1);
        continue;
      }
      if (!row.is_list()) throw std::invalid_argument("keypoints_xy is not an array of reals");
      const auto& p = row.as_list();
      if (p.size() < 2) throw std::out_of_range("a keypoint needs two coordinates");
      wide.at<double>(i, 0) = p[0].as_double();
      wide.at<double>(i, 1) = p[1].as_double();
    }
  } else {
    throw std::invalid_argument("keypoints_xy is not an array of reals");
  }
  // An empty or short list or matrix ends here; points after the third are ignored.
  if (wide.rows < 3) throw std::out_of_range("list index out of range");
  cv::Mat narrow;
  // The rounding shows in the row: 0.1 comes back as 0.10000000149011612.
  wide.convertTo(narrow, CV_32F);
  std::array<std::array<double, 2>, 3> out{};
  for (int i = 0; i < 3; ++i) out[i] = {narrow.at<float>(i, 0), narrow.at<float>(i, 1)};
  return out;
}

Value opt(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

}  // namespace

// Lists and records are converted item by item through this same function, so a matrix at any
// depth makes the whole conversion throw.
Value literal_of(const larva_pose::Value& v) {
  if (v.is_none()) return Value();
  if (v.is_bool()) return Value(v.as_bool());
  if (v.is_int()) return Value(static_cast<long long>(v.as_int()));
  if (v.is_double()) return Value(v.as_double());
  if (v.is_text()) return Value(v.as_text());
  if (v.is_list()) {
    std::vector<Value> items;
    for (const auto& item : v.as_list()) items.push_back(literal_of(item));
    return Value::list(std::move(items));
  }
  if (v.is_record()) {
    Value out = Value::dict();
    for (const auto& [key, item] : v.as_record().items()) out.set(Value(key), literal_of(item));
    return out;
  }
  throw std::invalid_argument("an image cannot go into a track row");
}

// Both pointers of the input must be set, since they are read at once.
Value track_record(const TrackRecordInput& in) {
  const Well& well = *in.well;
  const Record& r = *in.result;
  // A record without this key counts as not found.
  const auto* found_entry = entry(r, "found");
  const bool found = found_entry && found_entry->truthy();
  // These stay empty unless the well is found, which lets the row tell a missing point from one at
  // zero.
  std::optional<double> hx, hy, cx, cy, tx, ty;
  if (found) {
    const auto k = keypoints(r);
    auto map = [&](const std::array<double, 2>& p, std::optional<double>& fx, std::optional<double>& fy) {
      const auto [u, v] = point_to_frame(p[0], p[1], well);
      fx = u;
      fy = v;
    };
    map(k[0], hx, hy);
    map(k[1], cx, cy);
    map(k[2], tx, ty);
  }
  // Static so that the reference below has something to bind to when the pose is missing or is not
  // a record; lookups in it then find nothing.
  static const Record empty_pose;
  const auto* pose_entry = entry(r, "pose");
  const Record& pose = pose_entry && pose_entry->is_record() ? pose_entry->as_record() : empty_pose;
  // Not read for a well that isn't found, so an unreadable value there does no harm.
  const double confidence = found ? real_or_zero(entry(r, "confidence")) : 0.0;
  const auto* mask_entry = entry(r, "mask");
  // Checked even when nothing was found. A missing mask is tolerated here, through the blank one
  // below, but a found well without one throws further down.
  if (mask_entry && !mask_entry->is_mat()) throw std::invalid_argument("mask is not an image");
  const cv::Mat mask = mask_entry ? mask_entry->as_mat() : cv::Mat(cv::Mat::zeros(INPUT_SIZE, INPUT_SIZE, CV_8U));
  const auto bbox = mask_bbox(mask, well);
  // Position across the well's square in percent, 0.0 when missing. With centre 100 and side 40
  // the edge is at 80, so 110 gives 30 / 40 = 75. It isn't clamped: 130 gives 125.
  auto zone = [&](const std::optional<double>& p, double centre) {
    if (!p) return 0.0;
    const double h = well.side * 0.5;
    const double l = centre - h;
    const double d = *p - l;
    const double q = d / well.side;
    return q * 100.0;
  };
  // "x" and "y" keep 0.0 for a head that is missing or exactly at zero.
  const double x = hx && *hx != 0.0 ? *hx : 0.0;
  // The comparison also turns a negative zero into a plain 0.0.
  const double y = hy && *hy != 0.0 ? *hy : 0.0;
  std::int64_t area = 0;
  if (found) {
    if (!mask_entry) throw MissingEntry("mask");
    // countNonZero takes one channel only, hence the reshape. The area is in mask pixels, not
    // frame pixels.
    area = cv::countNonZero(mask.reshape(1));
  }
  std::string pose_class;
  if (found) {
    const auto* pc = pose.find("pose_class");
    if (pc && pc->truthy()) pose_class = pyrepr::str(literal_of(*pc));
  }
  // None when nothing was found, whereas "accuracy" is then 0.0.
  const Value detector_confidence = found ? Value(confidence) : Value();
  auto pose_value = [&](const char* key) {
    const auto* v = pose.find(key);
    return v ? literal_of(*v) : Value();
  };
  Value row = Value::dict();
  auto put = [&row](const char* key, Value v) { row.set(Value(key), std::move(v)); };
  put("num", static_cast<long long>(in.frame_index));
  // Seconds from the start: frame 45 at 30 fps is 1.5. The rate must not be zero, and open_video
  // in run.cpp admits only positive ones.
  put("time", static_cast<double>(in.frame_index) / in.fps);
  put("x", x);
  put("y", y);
  for (const char* prefix : {"raw", "analysis", "display"}) {
    // All three prefixes carry the same head position, and unlike "x" and "y" they are none when
    // it is missing.
    put((std::string(prefix) + "_x").c_str(), opt(hx));
    put((std::string(prefix) + "_y").c_str(), opt(hy));
  }
  put("coord_x", x);
  put("coord_y", y);
  put("x_zone", zone(hx, well.center_x));
  put("y_zone", zone(hy, well.center_y));
  put("z_score", 0.0);
  put("area", static_cast<long long>(area));
  put("poza", pose_class);
  // A percentage with three decimals: 0.876543 becomes 87.654.
  put("accuracy", round_half_even(confidence * 100.0, 3));
  put("detection", found ? "fry_pose_v17" : "none");
  put("qc_status", found ? "valid" : "missing");
  put("qc_reasons", found ? "" : "detector_no_visible_fry");
  put("qc_suspect", false);
  // write_frame in run.cpp reads this key to count the well's valid frames, which feed its
  // manifest and coverage.
  put("kinematics_valid", found);
  put("measurement_contract", "zorvela-measurement-integrity-v2");
  put("coordinate_source", "anatomical_head_keypoint");
  put("head_x", opt(hx));
  put("head_y", opt(hy));
  put("body_center_x", opt(cx));
  put("body_center_y", opt(cy));
  put("tail_x", opt(tx));
  put("tail_y", opt(ty));
  put("body_bbox_center_x", bbox[0]);
  put("body_bbox_center_y", bbox[1]);
  put("body_bbox_width", bbox[2]);
  put("body_bbox_height", bbox[3]);
  // These three come from the nested pose, the head-tail entries after them from the result
  // itself.
  put("body_axis_length_pixels", pose_value("body_axis_length_pixels"));
  put("heading_degrees", pose_value("heading_degrees"));
  put("bend_degrees", pose_value("bend_degrees"));
  put("head_tail_confidence", passed(r, "head_tail_confidence"));
  put("head_tail_ambiguous", passed(r, "head_tail_ambiguous"));
  // decode_frame sets this for wells that kept their first-pass pose.
  put("background_source", passed(r, "background_source"));
  put("tracking_arena_id", well.id);
  put("tracking_arena_name", well.name);
  put("well_row", well.row ? Value(static_cast<long long>(*well.row)) : Value());
  put("well_column", well.column ? Value(static_cast<long long>(*well.column)) : Value());
  put("detector_confidence", detector_confidence);
  put("combined_confidence", detector_confidence);
  put("detector_confidence_threshold", BODY_THRESHOLD);
  put("detector_model_id", MODEL_ID);
  put("detector_model_sha256", in.model_sha256);
  put("detector_kind", "zorvela_fry_plate_pose_v17_onnx");
  // Any provider but CUDA is written as cpu; the next key keeps the provider's own name.
  put("detector_runtime_backend", in.provider == "CUDAExecutionProvider" ? "cuda" : "cpu");
  put("detector_runtime_device", in.provider);
  put("detector_validated_scope", "fry_plate_synthetic_closed_and_human_visual_real_video_preview");
  put("detector_validation_warning_code", "new_plate_acquisition_requires_visual_qc");
  put("experiment_scenario_id", "fry_plate_top");
  put("scientific_profile_id", SCIENTIFIC_PROFILE_ID);
  put("detector_input_shape", Value::list({Value(INPUT_SIZE), Value(INPUT_SIZE)}));
  put("detector_input_channels", 3);
  put("detector_fusion_profile", in.decoder_id);
  put("tail_points_x", "");
  put("tail_points_y", "");
  put("tail_points_semantics", "anatomical_body_axis");
  put("tail_points_source", "v17_body_mask_skeleton");
  put("source_tracker", RUNTIME_VERSION);
  put("frame_width", static_cast<long long>(in.frame_width));
  put("frame_height", static_cast<long long>(in.frame_height));
  put("fps", in.fps);
  return row;
}

}  // namespace zorvela::larva_plate_tracker
