// The detector provenance the detections carry into the track: its fields and
// the text each value is published as.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "group_tracker/detections.h"
#include "group_tracker/linking.h"

namespace zorvela::group_tracker {

// Gathers what a detection says about the detector that made it into one object, with settled
// types for its values. detector_provenance_from_detection walks this list, looks each name up in
// the detection's raw values and then in its columns, and passes the result through
// detector_provenance_value. That function makes a number of the fields in the numeric set and
// text of the rest, and returns null for what is not given, so such a key is left out. A detection
// that already holds its provenance skips the walk.
const std::vector<std::string> DETECTOR_PROVENANCE_FIELDS = {"detector_model_id",
                                                             "detector_model_sha256",
                                                             "detector_verifier_model_sha256",
                                                             "detector_confidence_threshold",
                                                             "detector_fishness_threshold",
                                                             "detector_verifier_policy",
                                                             "detector_verifier_input_size",
                                                             "detector_verifier_context_scale",
                                                             "detector_kind",
                                                             "detector_expected_objects",
                                                             "detector_proposal_limit",
                                                             "detector_inference_mode",
                                                             "detector_tile_size",
                                                             "detector_tile_overlap",
                                                             "detector_duplicate_iou",
                                                             "detector_tile_edge_margin",
                                                             "detector_nms_iou",
                                                             "detect_region_strategy",
                                                             "detector_runtime_backend",
                                                             "detector_runtime_device",
                                                             "detector_runtime_device_name",
                                                             "tracking_compute_mode",
                                                             "detector_cpu_intra_op_threads",
                                                             "detector_validated_scope",
                                                             "detector_validation_warning_code",
                                                             "experiment_scenario_id",
                                                             "rodiza_encoder_id",
                                                             "rodiza_encoder_sha256"};

// Membership here decides a field's published type: a number for these, text for the others. A
// name must also stand in the list above, or the walk over a detection does not look it up.
const std::set<std::string> NUMERIC_DETECTOR_PROVENANCE_FIELDS = {"detector_tile_size",
                                                                  "detector_tile_overlap",
                                                                  "detector_expected_objects",
                                                                  "detector_duplicate_iou",
                                                                  "detector_proposal_limit",
                                                                  "detector_confidence_threshold",
                                                                  "detector_fishness_threshold",
                                                                  "detector_cpu_intra_op_threads",
                                                                  "detector_verifier_input_size",
                                                                  "detector_nms_iou",
                                                                  "detector_verifier_context_scale",
                                                                  "detector_tile_edge_margin"};

namespace {
using VT = Value::value_t;
}  // namespace

// Null stands for "not given" throughout. An integer 3 in a numeric field comes back as the float
// 3.0, while in a text field it becomes "3".
Value detector_provenance_value(const std::string& field, const Value& value) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return Value();
  if (NUMERIC_DETECTOR_PROVENANCE_FIELDS.count(field)) {
    // A non-finite number would put a NaN/Infinity token into the published
    // track, which strict readers refuse; it reads as not given.
    auto f = to_float(value);
    // The first test asks whether a number was obtained, not whether it is nonzero, so a threshold
    // of 0 is kept as 0.0.
    return f && std::isfinite(*f) ? Value(*f) : Value();
  }
  // Text fields only from here on; null and the empty string have already returned.
  switch (value.type()) {
    case VT::string: return value;
    case VT::number_integer: return std::to_string(value.get<std::int64_t>());
    // Kept apart from the signed case: a value above the signed 64-bit maximum would come out
    // negative if read as int64.
    case VT::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case VT::number_float: return json::python_float_repr(value.get<double>());
    // Spelled with capitals as Python does, where JSON would write true and false.
    case VT::boolean: return value.get<bool>() ? "True" : "False";
    // An array or object is flattened to its JSON text, so the field still holds a string.
    default: return json::dumps(value, json::python_default());
  }
}

Value detector_provenance_from_detection(const Detection& detection) {
  // Returned as it stands: neither the scope nor the default warning code set below is applied to
  // it.
  if (detection.provenance) return *detection.provenance;
  Value out = Value::object();
  for (const auto& key : DETECTOR_PROVENANCE_FIELDS) {
    auto it = detection.raw.find(key);
    const Value* found = it == detection.raw.end() ? nullptr : &*it;
    // The columns are read only when the raw values lack the key. A raw key holding null or an
    // empty string still wins, and the field is then left out.
    if (!found && detection.columns) {
      auto c = detection.columns->find(key);
      if (c != detection.columns->end()) found = &*c;
    }
    Value v = detector_provenance_value(key, found ? *found : Value());
    if (!v.is_null()) out[key] = std::move(v);
  }
  // Overwrites whatever scope the detection carried, unlike the warning code, which is filled in
  // only when absent.
  out["detector_validated_scope"] = MULTI_FISH_VALIDATION_SCOPE;
  // A null or empty warning code was dropped in the loop, so it counts as absent here and gets the
  // default.
  if (!out.contains("detector_validation_warning_code"))
    out["detector_validation_warning_code"] = MULTI_FISH_VALIDATION_WARNING;
  return out;
}

}  // namespace zorvela::group_tracker
