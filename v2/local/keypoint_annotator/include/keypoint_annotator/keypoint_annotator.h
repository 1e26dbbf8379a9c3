#pragma once
// The pose labeller: lists the registered fish-pose data sets, opens one with
// its samples, annotations and a fresh quality check, and saves edits with a
// backup, a QC report and a history line.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::keypoint_annotator {

inline constexpr const char* POSE_ANNOTATIONS_SCHEMA = "zorvela-keypoint-annotations-v1";
inline constexpr const char* POSE_LABELER_DATASET_SCHEMA = "zorvela-keypoint-annotator-dataset-v1";
inline constexpr const char* POSE_LABELER_WRITE_SCHEMA = "zorvela-keypoint-annotator-write-v1";
inline constexpr const char* POSE_LABELER_QC_SCHEMA = "zorvela-keypoint-annotator-qc-v1";

// Raised where Python raises TypeError (a centre line that cannot be walked).
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- values ----
std::string safe_text(const json::Value& value);
std::optional<double> safe_float(const json::Value& value, std::optional<double> fallback = std::nullopt);
std::int64_t safe_int(const json::Value& value, std::int64_t fallback = 0);
json::Value point_from_value(const json::Value& value);  // null: no point
json::Value normalize_annotation(const json::Value& value);
std::string utc_now_iso();
json::Value read_json(const std::string& path, json::Value fallback = nullptr);
void write_json(const std::string& path, const json::Value& payload);

// ---- lookup ----
struct Candidate {
  std::string scope;  // "custom", "project", "bundled"
  std::string path;
};
std::vector<Candidate> registry_candidates(const json::Value& request);
std::optional<std::string> resolve_registry_file(const json::Value& value, const std::string& registry_path,
                                                 const std::optional<std::string>& dataset_dir = std::nullopt);
std::optional<std::string> dataset_dir_for_entry(const json::Value& entry, const std::string& registry_path);
std::string annotations_path_for_entry(const json::Value& entry, const std::string& registry_path,
                                       const std::string& dataset_dir);
struct ResolvedEntry {
  json::Value entry;
  std::string dataset_dir;
  std::string scope;
  std::string registry_path;
};
ResolvedEntry load_dataset_entry(const json::Value& request);

// ---- operations ----
json::Value list_pose_datasets(const json::Value& request = nullptr);
json::Value merge_samples(const std::string& dataset_dir, const json::Value& annotation_payload);
json::Value qc_pose_annotations(const json::Value& samples, const json::Value& annotations,
                                std::int64_t min_centerline_points = 5);
json::Value read_pose_dataset(const json::Value& request);
json::Value write_pose_annotations(const json::Value& request);

}  // namespace zorvela::keypoint_annotator
