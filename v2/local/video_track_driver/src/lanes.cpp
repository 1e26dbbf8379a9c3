#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/text.h"
#include "video_track_driver/driver.h"
#include "common/unicode_case.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {

bool external_compatibility_execution_authorized(const json::Value& task_data) {
  if (!task_data.is_object() || !task_data.contains("external_compatibility_execution_authorized")) return false;
  const auto& v = task_data["external_compatibility_execution_authorized"];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1.0;
  if (v.is_string()) {
    auto t = unicode::lower(text::py_strip(v.get_ref<const std::string&>()));
    return t == "yes" || t == "true" || t == "1";
  }
  return false;
}

int normalize_animal_count(const json::Value& raw_count, const json::Value& raw_mode) {
  std::optional<double> value;
  if (raw_count.is_number() || raw_count.is_boolean() || raw_count.is_string()) value = py::to_float(raw_count);
  if (!value || !std::isfinite(*value)) return raw_mode.is_string() && raw_mode.get<std::string>() == "school" ? 2 : 1;
  double t = std::trunc(*value);
  return static_cast<int>(std::max(1.0, std::min(100.0, t)));
}

std::pair<std::filesystem::path, std::filesystem::path> resolve_tracker_runtime_layout(
    const std::filesystem::path& runtime_file) {
  auto wrapper_path = std::filesystem::weakly_canonical(std::filesystem::absolute(runtime_file));
  auto v2_root = wrapper_path.parent_path().parent_path();
  return {v2_root, v2_root.parent_path() / "fish"};
}

bool control_requests_stop(const std::filesystem::path& control_file) {
  std::error_code ec;
  if (!std::filesystem::exists(control_file, ec)) return false;
  try {
    auto v = json::loads(fs::read_file(control_file.string()));
    return v.is_object() && v.contains("action") && v["action"] == "stop";
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

std::string text_key(const json::Value& task, const char* key) {
  if (!task.contains(key) || !task[key].is_string()) return {};
  return std::string(text::py_strip(task[key].get<std::string>()));
}

// The outside-tool plan: JSON text (or an object); anything else is no plan.
json::Value tool_plan(const json::Value& task) {
  if (!task.contains("external_tool_plan_json")) return {};
  const auto& raw = task["external_tool_plan_json"];
  if (raw.is_object()) return raw;
  if (!raw.is_string() || text::py_strip(raw.get_ref<const std::string&>()).empty()) return {};
  try {
    return json::loads(raw.get<std::string>());
  } catch (const std::exception&) {
    return {};
  }
}

// The first selected slot of one of `slots` naming one of `tools`.
std::optional<std::string> selected_tool(const json::Value& plan, std::initializer_list<const char*> slots,
                                         std::initializer_list<const char*> tools) {
  if (!plan.is_object() || !plan.contains("slots") || !plan["slots"].is_array()) return std::nullopt;
  for (const auto& slot : plan["slots"]) {
    if (!slot.is_object()) continue;
    auto slot_name = slot.value("taskSlot", json::Value()).is_string() ? slot["taskSlot"].get<std::string>() : "";
    bool slot_ok = std::any_of(slots.begin(), slots.end(), [&](const char* s) { return slot_name == s; });
    if (!slot_ok || slot.value("mode", json::Value()) != "selected") continue;
    if (!slot.contains("selectedToolId") || !slot["selectedToolId"].is_string()) continue;
    auto tool = std::string(text::py_strip(slot["selectedToolId"].get<std::string>()));
    if (std::any_of(tools.begin(), tools.end(), [&](const char* t) { return tool == t; })) return tool;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Lane> selected_outside_lane(const json::Value& task) {
  auto backend = text_key(task, "tracking_backend_id");
  auto plan = tool_plan(task);
  bool zebrazoom = !backend.empty() ? backend == "zebrazoom"
                                    : selected_tool(plan, {"pose_2d"}, {"zebrazoom"}).has_value();
  if (zebrazoom) return Lane::PoseEnrichment;
  static const std::initializer_list<const char*> pose_tools = {"deeplabcut", "anipose", "sleap", "dannce", "apt", "zebrazoom"};
  bool pose = false;
  if (backend != "zorvela") {
    pose = std::any_of(pose_tools.begin(), pose_tools.end(), [&](const char* t) { return backend == t; }) ||
           selected_tool(plan, {"pose_2d", "pose_3d"}, pose_tools).has_value();
  }
  if (pose) return Lane::PoseImport;
  if (selected_tool(plan, {"identity_tracking"}, {"idtrackerai", "dreem", "trex"})) return Lane::IdentityImport;
  if (selected_tool(plan, {"behavior_classification"}, {"mars", "bonsai", "simba"}) ||
      selected_tool(plan, {"behavior_discovery"}, {"keypoint_moseq"}))
    return Lane::BehaviorImport;
  return std::nullopt;
}

std::optional<Lane> selected_inprocess_lane(const json::Value& task) {
  if (task.contains("scenario_tracking_abi") && task["scenario_tracking_abi"] == "zorvela-tracking-python-v1")
    return Lane::SignedScenario;
  auto scenario = task.contains("experiment_scenario_id") && task["experiment_scenario_id"].is_string()
                      ? task["experiment_scenario_id"].get<std::string>()
                      : std::string();
  if (scenario == "fry_plate_top") return Lane::FryPlate;
  if (scenario == "adult_dedor_side") return Lane::AdultShoal;
  return std::nullopt;
}

std::string lane_unavailable_message(Lane lane) {
  switch (lane) {
    case Lane::PoseEnrichment: return "Zoza pose enrichment lane is not available in this build (freeswim_bridge)";
    case Lane::PoseImport: return "Outside pose import lane is not available in this build (pose_import_bridge)";
    case Lane::IdentityImport: return "Outside identity import lane is not available in this build (identity_import_bridge)";
    case Lane::BehaviorImport: return "Outside behavior import lane is not available in this build (behaviour_import_bridge)";
    case Lane::SignedScenario: return "Signed scenario tracking lane is not available in this build (signed scenario loader)";
    case Lane::FryPlate: return "Zoza-larva plate tracking lane is not available in this build (larva_plate_tracker)";
    case Lane::AdultShoal: return "Adult shoal tracking lane is not available in this build (dedor_identity_runtime)";
    case Lane::TwoSided: break;
  }
  return "Tracking lane is not available in this build";
}

}  // namespace zorvela::video_track_driver
