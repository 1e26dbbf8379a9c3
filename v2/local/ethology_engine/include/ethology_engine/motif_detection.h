#pragma once
// Applying a frozen motif model: saving a changed model back into the store,
// finding its motifs in a track, and the small statistics and CSV text that
// the group reports share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::ethology {

inline constexpr const char* MODEL_DETECTION_VERSION = "zorvela-behavior-model-detection-v1";

// Writes the model (updatedAt set in place) to model_path and, with a project,
// to its per-id file and the latest copy; every file through a temporary sibling.
json::Value write_behavior_model(const std::optional<std::string>& project_path, const std::string& model_path,
                                 json::Value& model);
json::Value detect_behavior_model_patterns(const std::string& track_file, const json::Value& model,
                                           const std::optional<std::string>& track_id = std::nullopt,
                                           double min_score = 0.2);

// Non-finite members are left out; results rounded to 6 places. The median of
// an odd count of whole numbers stays whole. cohen_d is null when undefined.
json::Value median_value(const json::Value& values);
json::Value mean_value(const json::Value& values);
json::Value std_value(const json::Value& values);
json::Value cohen_d(const json::Value& left, const json::Value& right);

// The text of value as a cell shows it, before any quoting.
std::string csv_cell_text(const json::Value& value);
std::string csv_cell(const json::Value& value);
std::string csv_rows(const std::vector<json::Value>& rows, const std::vector<std::string>& columns);

}  // namespace zorvela::ethology
