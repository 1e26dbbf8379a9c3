#pragma once
// Turns one tracking task into the resolved detector configuration.
#include <optional>
#include <string>

#include "base/json.h"
#include "detection_core/profiles.h"

namespace zorvela::detection_core {

// The profile id a task asks for, after the scenario rules.
std::string requested_profile_id(const json::Value& task, const json::Value& external);

// Throws std::invalid_argument "tracking_scenario_detector_mismatch" or
// "tracking_scenario_required" when the scenario gate is on and refuses the task.
json::Value resolve_detector_config(const json::Value& task_data,
                                    const std::optional<std::string>& fish_dir = std::nullopt,
                                    bool require_experiment_scenario = false,
                                    const ModelIntegrityTable& integrity = product_model_integrity());

}  // namespace zorvela::detection_core
