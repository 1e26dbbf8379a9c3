#pragma once
// Runs one operation of an installed scenario package's module in the
// scenario runner: every pin re-checked, input and output through a private
// job folder, the output returned with its provenance.
#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"

namespace zorvela::scenario {

inline constexpr std::size_t kModuleJsonLimit = 33554432;

struct ScenarioModuleRequest {
  std::string package_id, version, artifact_sha256, operation, locale;
  json::Value payload;
};

bool is_module_callable_name(std::string_view text);
// The descriptor object, or none.
std::optional<json::Value> find_scenario_module_descriptor(const struct ScenarioContractSet& set,
                                                           std::string_view operation,
                                                           const std::optional<std::string>& operator_id);

struct ModuleRunLimits {
  // A hung module is ended with its process group.
  std::chrono::milliseconds time_limit{std::chrono::minutes(30)};
};

// {"output": ..., "provenance": ...}; throws RegistryError with the code.
json::Value execute_scenario_module(const ScenarioModuleRequest& request, const ModuleRunLimits& limits = {});

}  // namespace zorvela::scenario
