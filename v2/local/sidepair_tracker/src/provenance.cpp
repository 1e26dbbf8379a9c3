/*
 * Builds two records of how a detector was configured, both read from the set-up's JSON
 * configuration: a flat row of values with matching column names, and a dict keyed by name. Both
 * are driven by a table of name, configuration key and fallback, and the two tables end in the
 * same settings block. The column names and the row values come from walking the same table, so
 * position i in one belongs to position i in the other. A configuration that is not a JSON object
 * is refused with std::invalid_argument before a value is read.
 */
#include "sidepair_tracker/provenance.h"

#include <stdexcept>

#include "base/pyvalue.h"

namespace zorvela::sidepair_tracker {

namespace {

using Column = ProvenanceEntry;

// The detector's own settings, the last eleven values of both lists.
std::vector<Column> with_settings(std::vector<Column> first) {
  // A missing key gives null for these settings, except the contour fallback, which counts as
  // allowed when the configuration does not mention it.
  static const std::vector<Column> settings = {
      {"detector_fusion_profile", "fusion_profile", nullptr},
      {"detector_input_channels", "input_channels", nullptr},
      {"detector_input_shape", "input_shape", nullptr},
      {"detector_history_frames", "history_frames", nullptr},
      {"detector_neural_weight", "neural_weight", nullptr},
      {"detector_motion_weight", "motion_weight", nullptr},
      {"detector_trajectory_weight", "trajectory_weight", nullptr},
      {"detector_minimum_fused_score", "minimum_fused_score", nullptr},
      {"detector_model_prior_enabled", "model_prior_enabled", nullptr},
      {"detector_detection_code", "detection_code", nullptr},
      {"detector_contour_fallback_enabled", "allow_contour_fallback", true},
  };
  // Appended at the end, so the caller's own rows keep the leading positions.
  first.insert(first.end(), settings.begin(), settings.end());
  return first;
}

// The table of the row form, built once. Two rows carry a null key because their values are not a
// plain read of one key; school_detector_provenance_values picks them out by name. A further row
// with a null key needs a branch there too, since lookup must be given a real key.
const std::vector<Column>& columns() {
  static const std::vector<Column> cols = with_settings({
      {"detector_model_id", nullptr, nullptr},
      {"detector_model_sha256", "model_sha256", nullptr},
      {"detector_verifier_model_sha256", "verifier_model_sha256", nullptr},
      {"detector_confidence_threshold", "confidence_threshold", nullptr},
      {"detector_fishness_threshold", "fishness_threshold", nullptr},
      {"detector_verifier_policy", "verifier_policy", nullptr},
      {"detector_verifier_input_size", "verifier_input_size", nullptr},
      {"detector_verifier_context_scale", "verifier_context_scale", nullptr},
      {"detector_kind", "kind", nullptr},
      {"detector_expected_objects", "expected_objects", nullptr},
      {"detector_proposal_limit", "proposal_limit", nullptr},
      {"detector_inference_mode", "inference_mode", "global"},
      {"detector_tile_size", "tile_size", nullptr},
      {"detector_tile_overlap", "tile_overlap", nullptr},
      {"detector_duplicate_iou", "duplicate_iou", nullptr},
      {"detector_tile_edge_margin", "tile_edge_margin", nullptr},
      {"detector_nms_iou", "nms_iou", nullptr},
      {"detect_region_strategy", nullptr, nullptr},
      {"detector_runtime_backend", "runtime_backend", "cpu"},
      {"detector_runtime_device", "runtime_device", "cpu"},
      {"detector_runtime_device_name", "runtime_device_name", "CPU"},
      {"tracking_compute_mode", "compute_mode", nullptr},
      {"detector_cpu_intra_op_threads", "cpu_intra_op_threads", nullptr},
      {"detector_validated_scope", "validated_scope", nullptr},
      {"detector_validation_warning_code", "validation_warning_code", nullptr},
      {"experiment_scenario_id", "experiment_scenario_id", nullptr},
  });
  return cols;
}

// The reference points into state, so it holds only while state lives and its configuration is not
// replaced.
const json::Value& config_of(const DetectionSetUp& state) {
  if (!state.yolo_detector_config.is_object()) throw std::invalid_argument("detector configuration is not a mapping");
  return state.yolo_detector_config;
}

// The fallback stands in for an absent key only: with the fallback "cpu", a missing runtime_device
// gives "cpu", while one stored as null stays null. The result is returned by value, so a
// temporary may be passed as the fallback.
json::Value lookup(const json::Value& cfg, const char* key, const json::Value& fallback) {
  auto it = cfg.find(key);
  return it == cfg.end() ? fallback : *it;
}

}  // namespace

const std::vector<ProvenanceEntry>& school_detector_provenance_entries() { return columns(); }

// These rows all have a key, which lets detector_method_provenance read them without special
// cases.
const std::vector<ProvenanceEntry>& detector_method_provenance_entries() {
  static const std::vector<ProvenanceEntry> entries = with_settings({
      {"experiment_scenario_id", "experiment_scenario_id", nullptr},
      {"scenario_package_id", "scenario_package_id", nullptr},
      {"scenario_package_version", "scenario_package_version", nullptr},
      {"scenario_package_artifact_sha256", "scenario_package_artifact_sha256", nullptr},
  });
  return entries;
}

const std::vector<std::string>& school_detector_provenance_columns() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& c : columns()) out.emplace_back(c.name);
    return out;
  }();
  return names;
}

std::vector<json::Value> school_detector_provenance_values(const DetectionSetUp& state) {
  const json::Value& cfg = config_of(state);
  std::vector<json::Value> out;
  out.reserve(columns().size());
  for (const auto& c : columns()) {
    std::string name = c.name;
    // An id that is missing or falsy gives way to model_path, and that in turn to an empty text.
    // With no id and the model_path "fish.onnx" the column holds "fish.onnx".
    if (name == "detector_model_id") {
      json::Value id = lookup(cfg, "id", nullptr);
      json::Value chosen = "";
      if (py::truthy(id)) chosen = id;
      else if (json::Value path = lookup(cfg, "model_path", nullptr); py::truthy(path)) chosen = path;
      out.emplace_back(pyrepr::str(pyrepr::from_json(chosen)));
    } else if (name == "detect_region_strategy") {
      // A constant that does not depend on the configuration.
      out.emplace_back("arena_crop_before_inference_v1");
    } else if (name == "detector_input_shape") {
      // Written as JSON text, so that the whole shape fills one column; a missing shape becomes
      // the text null, not a JSON null. The dict form below keeps the shape as a structure.
      json::WriteOptions o = json::python_default();
      o.ensure_ascii = false;
      out.emplace_back(json::dumps(lookup(cfg, "input_shape", nullptr), o));
    } else {
      out.push_back(lookup(cfg, c.key, c.fallback));
    }
  }
  return out;
}

pyrepr::Value detector_method_provenance(const DetectionSetUp& state) {
  const json::Value& cfg = config_of(state);
  pyrepr::Value out = pyrepr::Value::dict();
  for (const auto& e : detector_method_provenance_entries())
    out.set(e.name, pyrepr::from_json(lookup(cfg, e.key, e.fallback)));
  return out;
}

}  // namespace zorvela::sidepair_tracker
