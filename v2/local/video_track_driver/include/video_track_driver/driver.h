#pragma once
// The tracking job script: task intake, lane choice, the accelerator queue and
// the default two-sided tracker lane.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::video_track_driver {

inline constexpr const char* USAGE_LINE = "Usage: video_track_driver.py <task_file> <mode>";
inline constexpr const char* TRACKER_LAUNCH_CODE =
    "import sidepair_tracker as zorvela_entry; raise SystemExit(zorvela_entry.main())";

// The one task key that allows outside tools.
bool external_compatibility_execution_authorized(const json::Value& task_data);

// 1..100 from the task's count; the fallback is 2 for the mode "school", else 1.
int normalize_animal_count(const json::Value& raw_count, const json::Value& raw_mode);

// (v2_root, fish root) for the driver file "video_track_driver.py" at runtime_file.
std::pair<std::filesystem::path, std::filesystem::path> resolve_tracker_runtime_layout(
    const std::filesystem::path& runtime_file);

// The control file's "action" is exactly "stop", or the job received SIGINT or
// SIGTERM; anything unreadable is no request.
bool control_requests_stop(const std::filesystem::path& control_file);

// The job lanes, in the order they are chosen.
enum class Lane {
  PoseEnrichment,
  PoseImport,
  IdentityImport,
  BehaviorImport,
  SignedScenario,
  FryPlate,
  AdultShoal,
  TwoSided
};
// The in-process tracker lanes a task selects after the lease.
std::optional<Lane> selected_inprocess_lane(const json::Value& task_data);

class ScenarioRuntime;

struct DriverRuntime {
  std::filesystem::path driver_file;  // where "video_track_driver.py" lies (or would)
  std::string interpreter;            // the interpreter running the driver
  // Puts a folder first on the running interpreter's module search path.
  std::function<void(const std::string&)> prepend_module_path;
  // Runs scenario packages' code; none outside an interpreter.
  std::shared_ptr<ScenarioRuntime> scenarios;
};

// main(): argv after the program; returns the run's exit status.
int run_driver(const std::vector<std::string>& args, const DriverRuntime& runtime);

}  // namespace zorvela::video_track_driver
