/*
 * Holds the small decisions made before and during a run: permission, animal count, folder layout,
 * stop requests and choice of in-process lane. They keep no state of their own and work from their
 * arguments, apart from control_requests_stop, which also looks at the received signal and reads
 * the control file afresh on each call.
 */
#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/stop_signal.h"
#include "base/text.h"
#include "common/unicode_case.h"
#include "video_track_driver/driver.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {

bool external_compatibility_execution_authorized(const json::Value& task_data) {
  if (!task_data.is_object() || !task_data.contains("external_compatibility_execution_authorized")) return false;
  const auto& v = task_data["external_compatibility_execution_authorized"];
  if (v.is_boolean()) return v.get<bool>();
  // Only exactly 1 authorizes, so 2 does not. Text is stripped and lowercased first, so " YES "
  // passes and "on" does not.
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
  // A count that is absent, unparsable, infinite or NaN falls back to 2 for the "school" mode and
  // to 1 otherwise.
  if (!value || !std::isfinite(*value)) return raw_mode.is_string() && raw_mode.get<std::string>() == "school" ? 2 : 1;
  double t = std::trunc(*value);
  // Limiting the value while it is still a double keeps the cast in range: 3.9 gives 3, 0 gives 1
  // and 250 gives 100.
  return static_cast<int>(std::max(1.0, std::min(100.0, t)));
}

std::pair<std::filesystem::path, std::filesystem::path> resolve_tracker_runtime_layout(
    const std::filesystem::path& runtime_file) {
  // Links and ".." are resolved before climbing two levels, so /a/v2/local/run yields /a/v2 and
  // /a/fish.
  auto wrapper_path = std::filesystem::weakly_canonical(std::filesystem::absolute(runtime_file));
  auto v2_root = wrapper_path.parent_path().parent_path();
  return {v2_root, v2_root.parent_path() / "fish"};
}

bool control_requests_stop(const std::filesystem::path& control_file) {
  // A SIGINT or SIGTERM to the job is its stop request too.
  if (stop_signal::received()) return true;
  std::error_code ec;
  if (!std::filesystem::exists(control_file, ec)) return false;
  try {
    // UTF-8 JSON without a byte-order mark, as the output loop reads it.
    auto v = json::loads(fs::read_file(control_file.string()));
    return v.is_object() && v.contains("action") && v["action"] == "stop";
  } catch (const std::exception&) {
    // A control file that cannot be read or parsed counts as no stop request, so a bad read does
    // not end the job.
    return false;
  }
}

std::optional<Lane> selected_inprocess_lane(const json::Value& task) {
  // Checked first, so this ABI wins even when the scenario id names one of the other lanes.
  if (task.contains("scenario_tracking_abi") && task["scenario_tracking_abi"] == "zorvela-tracking-python-v1")
    return Lane::SignedScenario;
  auto scenario = task.contains("experiment_scenario_id") && task["experiment_scenario_id"].is_string()
                      ? task["experiment_scenario_id"].get<std::string>()
                      : std::string();
  if (scenario == "fry_plate_top") return Lane::FryPlate;
  if (scenario == "adult_dedor_side") return Lane::AdultShoal;
  return std::nullopt;
}

}  // namespace zorvela::video_track_driver
