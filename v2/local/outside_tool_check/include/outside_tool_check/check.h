#pragma once
// Whether an outside tool's exported result can be read by the import bridge
// that a job would use for that tool, read through that bridge's own readers.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::outside_tool_check {

extern const json::Value IDENTITY_CONTRACT;
extern const json::Value POSE_CONTRACT;
extern const json::Value BEHAVIOR_CLASSIFICATION_CONTRACT;
extern const json::Value BEHAVIOR_DISCOVERY_CONTRACT;

json::Value _validate_identity(const std::string& tool_id, const std::filesystem::path& import_path);
json::Value _validate_pose(const std::string& tool_id, const std::filesystem::path& import_path);
json::Value _validate_behavior(const std::string& tool_id, const std::filesystem::path& import_path);
// The validation result; the bridge's failure passes unchanged, and an
// identifier in no group is std::runtime_error.
json::Value validate_external_tool_output(const std::string& tool_id, const std::filesystem::path& import_path);

// The bridge group a caller found the identifier in; none raises as above.
enum class ToolGroup { identity, pose, behavior_classification, behavior_discovery };
json::Value validate_external_tool_output(const std::string& tool_id, const std::filesystem::path& import_path,
                                          std::optional<ToolGroup> group);

int main(const std::vector<std::string>& args, const std::string& prog);

}  // namespace zorvela::outside_tool_check
