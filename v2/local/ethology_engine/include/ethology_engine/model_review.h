#pragma once
// Reviewing a stored motif model: the saved detections of a project, the
// model's readiness verdict and renaming its prototypes with a name history.
#include <string>

#include "base/json.h"

namespace zorvela::ethology {

inline constexpr const char* MODEL_DETECTIONS_LIST_VERSION = "zorvela-behavior-model-detections-list-v1";
inline constexpr const char* MOTIF_VALIDATION_REPORT_VERSION = "zorvela-motif-validation-report-v1";

// Detection documents of the current version in the project's detections
// folder, newest file first. Only reads.
json::Value list_behavior_model_detections(const std::string& project_path);
// "ready", "provisional" or "blocked" with its reasons; the model inline
// (`model`) or read from `modelPath` / `projectPath` + `modelId`.
json::Value build_motif_validation_report(const json::Value& request);
// Renames one prototype of a stored model and saves the model again; the
// read-modify-write holds the model file's merge lock.
json::Value rename_behavior_model_prototype(const json::Value& request);

}  // namespace zorvela::ethology
