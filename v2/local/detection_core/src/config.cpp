/*
 * Settles which detector profile a task runs with and builds the configuration record for it.
 * requested_profile_id weighs the scenario against the requested id; resolve_detector_config
 * repeats that choice, can refuse a mismatched pair, has profile_config build the record and then
 * adds the task's own fields. Model paths, kinds and thresholds found in the task or the external
 * tool config do not replace the profile's: they only leave ignored_ flags in the record. No state
 * is kept between calls.
 */
#include "detection_core/config.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/pyvalue.h"
#include "base/text.h"
#include "detection_core/task_values.h"

namespace zorvela::detection_core {

namespace {

// Blank and non-text values come back as nullopt, so first_text passes over them to the next
// source.
std::optional<std::string> text_of(const json::Value& record, const char* key) {
  return as_text(json::member(record, key));
}

std::optional<std::string> first_text(std::initializer_list<std::optional<std::string>> options) {
  for (const auto& o : options) {
    if (o) return o;
  }
  return std::nullopt;
}

// The last path part's extension from its last dot, dot included; empty for
// no dot, a leading dot only, or a trailing dot.
std::string extension(const std::string& path) {
  // Folders are cut off first so that a dot in a folder name does not count: "v1.2/best" gives "",
  // not ".2/best".
  auto slash = path.find_last_of("/\\");
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
  return last.substr(dot);
}

// The search in kind is case-sensitive, so callers pass it lower-cased; the extension is lowered
// here. An empty kind with "best.PT" is still legacy.
bool legacy_selection(const std::string& kind, const std::string& model) {
  return kind.find("yolo") != std::string::npos || kind.find("ultralytics") != std::string::npos ||
         text::lower(extension(model)) == ".pt";
}

// record[first] when present (null included), else record[second].
json::Value raw_pair(const json::Value& record, const char* first, const char* second) {
  if (record.is_object() && record.contains(first)) return record.at(first);
  return json::member(record, second);
}

// The task's own id wins over the external config's, and there the camelCase key wins over the
// other spelling.
std::optional<std::string> requested_from(const json::Value& task, const json::Value& external) {
  return first_text({text_of(task, "detector_profile_id"), text_of(external, "detectorProfileId"),
                     text_of(external, "detector_profile_id")});
}

std::optional<std::string> scenario_from(const json::Value& task, const json::Value& external) {
  return first_text({text_of(task, "experiment_scenario_id"), text_of(external, "experimentScenarioId")});
}

json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

}  // namespace

std::string requested_profile_id(const json::Value& task, const json::Value& external) {
  auto scenario_id = scenario_from(task, external);
  auto requested = requested_from(task, external);
  // Tested before the scenario table because this scenario leaves a choice among the fry plate
  // profiles; any other request falls through to the table's entry.
  if (scenario_id == std::optional<std::string>("fry_plate_top") && contains(fry_plate_profile_ids(), requested)) {
    return *requested;
  }
  auto scenario_profile = scenario_profile_for(scenario_id);
  // From here the scenario's profile overrides whatever id was requested.
  if (scenario_profile && !scenario_profile->empty()) return *scenario_profile;
  if (scenario_id == std::optional<std::string>(LEGACY_SCENARIO_ID)) {
    return contains(legacy_single_fish_profile_ids(), requested) ? *requested : std::string(ZFD2R1_ID);
  }
  // Reached with no scenario or an unknown one. An id outside the trusted list is replaced, not
  // refused; resolve_detector_config records it.
  return contains(trusted_detector_profile_ids(), requested) ? *requested : std::string(DEFAULT_DETECTOR_PROFILE_ID);
}

json::Value resolve_detector_config(const json::Value& task_data, const std::optional<std::string>& fish_dir,
                                    bool require_experiment_scenario, const ModelIntegrityTable& integrity) {
  const json::Value task = as_record(task_data);
  // Missing or unreadable counts become 1, 0 becomes 1 and 250 becomes 100.
  const std::int64_t expected_objects = as_int_between(json::member(task, "expected_animal_count"), 1, 1, 100);
  const json::Value external = json_record(json::member(task, "external_tool_config_json"));
  const std::string profile_id = requested_profile_id(task, external);
  const auto scenario_id = scenario_from(task, external);

  if (require_experiment_scenario) {
    auto scenario_profile = scenario_profile_for(scenario_id);
    if (scenario_id == std::optional<std::string>("fry_plate_top")) {
      if (!contains(fry_plate_profile_ids(), text_of(task, "detector_profile_id"))) {
        throw std::invalid_argument("tracking_scenario_detector_mismatch");
      }
    } else if (scenario_id && scenario_profile) {
      // Only the task's own field counts here, although requested_profile_id also reads the
      // external config. A missing id is an empty optional, which differs from the scenario's
      // profile and so throws too.
      if (text_of(task, "detector_profile_id") != scenario_profile) {
        throw std::invalid_argument("tracking_scenario_detector_mismatch");
      }
    } else if (scenario_id == std::optional<std::string>(LEGACY_SCENARIO_ID)) {
      auto requested = requested_from(task, external);
      // Having no request is fine for the legacy scenario, which then gets ZFD2R1; only a request
      // outside its list is refused.
      if (requested && !contains(legacy_single_fish_profile_ids(), requested)) {
        throw std::invalid_argument("tracking_scenario_detector_mismatch");
      }
    } else {
      throw std::invalid_argument("tracking_scenario_required");
    }
  }

  const std::string device = text_of(task, "detector_device").value_or("auto");
  // An explicit mode wins. Otherwise device "cpu" gives "cpu", and anything else, "auto" included,
  // gives "gpu".
  std::string compute_mode = text_of(task, "tracking_compute_mode").value_or(device == "cpu" ? "cpu" : "gpu");
  const auto package_fish_root = scenario_fish_root(task, fish_dir);

  json::Value result = profile_config(profile_id, package_fish_root, expected_objects, integrity);
  // An unknown scenario id keeps this label, though the id itself is still recorded below.
  std::string source = "product_default";
  if (scenario_id && scenario_profile_for(scenario_id)) {
    source = "experiment_scenario";
  } else if (scenario_id == std::optional<std::string>(LEGACY_SCENARIO_ID)) {
    source = "legacy_project_profile";
  }
  result["source"] = source;
  result["experiment_scenario_id"] = text_or_null(scenario_id);
  result["expected_objects"] = expected_objects;
  result["device"] = device;
  result["compute_mode"] = compute_mode;
  result["scenario_package_id"] = text_or_null(text_of(task, "scenario_package_id"));
  result["scenario_package_version"] = text_or_null(text_of(task, "scenario_package_version"));
  result["scenario_package_artifact_sha256"] = text_or_null(text_of(task, "scenario_package_artifact_sha256"));

  // A count other than 1 is noted for the temporal profiles, not refused: with 3 the record is
  // still built and carries 3 here.
  if ((profile_id == MOBILE_TEMPORAL_V2_SIDE_ID || profile_id == MOBILE_TEMPORAL_V1_TOP_ID) && expected_objects != 1) {
    result["unsupported_expected_objects"] = expected_objects;
  }

  json::Value configured_raw;
  bool found = false;
  // The first truthy value ends the search, so an empty object is passed over for the next key. A
  // truthy non-object such as "yolo" also ends it, and as_record then turns it into an empty
  // object.
  for (const char* key : {"builtinDetector", "builtin_detector", "detector", "builtinYoloDetector"}) {
    const auto& v = json::member(external, key);
    if (py::truthy(v)) {
      configured_raw = v;
      found = true;
      break;
    }
  }
  if (!found) configured_raw = json::member(external, "builtin_yolo_detector");
  const json::Value configured = as_record(configured_raw);

  const auto direct_model = text_of(task, "detector_model_path");
  if (text_of(task, "yolo_detector_model_path")) result["ignored_legacy_task_detector"] = true;
  const auto configured_model = first_text({text_of(configured, "modelPath"), text_of(configured, "model_path"),
                                            text_of(configured, "weightsPath"), text_of(configured, "weights_path"),
                                            text_of(configured, "path")});
  const std::string configured_kind = text::lower(text_of(configured, "kind").value_or(""));
  const std::string direct_kind = text::lower(text_of(task, "detector_kind").value_or(""));
  if (configured_model) {
    result[legacy_selection(configured_kind, *configured_model) ? "ignored_legacy_project_detector"
                                                                : "ignored_untrusted_project_detector"] = true;
  }
  // May set the same key as the yolo_detector_model_path check above; a task with that path and an
  // untrusted model gets both flags.
  if (direct_model) {
    result[legacy_selection(direct_kind, *direct_model) ? "ignored_legacy_task_detector"
                                                        : "ignored_untrusted_task_detector"] = true;
  }

  // A null under the first key hides the second: confidenceThreshold null beside
  // confidence_threshold 0.4 counts as no threshold.
  const json::Value configured_threshold = raw_pair(configured, "confidenceThreshold", "confidence_threshold");
  const json::Value direct_threshold = raw_pair(task, "detector_confidence_threshold", "yolo_confidence_threshold");
  if (!configured_threshold.is_null() || !direct_threshold.is_null()) {
    // The task's threshold wins over the project's when both are given.
    const json::Value& raw = !direct_threshold.is_null() ? direct_threshold : configured_threshold;
    double profile_threshold = result["confidence_threshold"].get<double>();
    // Unreadable values fall back to the profile's threshold, so the difference is 0 and nothing
    // is flagged. With a profile at 0.25, a request of 0.4 differs by 0.15 and sets the flag,
    // while the record keeps 0.25.
    double requested = as_float(raw, profile_threshold);
    // A NaN request compares false and records nothing.
    if (std::fabs(requested - profile_threshold) > 1e-9) result["ignored_unvalidated_confidence_threshold"] = true;
  }

  auto requested = requested_from(task, external);
  // Covers untrusted ids only; a trusted id that the scenario overrode leaves no trace here.
  if (requested && !contains(trusted_detector_profile_ids(), requested)) {
    result["ignored_untrusted_detector_profile"] = *requested;
  }
  return result;
}

}  // namespace zorvela::detection_core
