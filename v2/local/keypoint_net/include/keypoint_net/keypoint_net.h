/*
 * Declares the steps that build a template pose model and apply it to tracks. For training, the
 * entry and folder from resolve_dataset_entry go into load_annotations, and its samples into
 * annotation_features, whose results train_pose_template_model reduces to medians. The model
 * object from training or from load_bundled_pose_model is what the application functions take.
 * Documents travel as json::Value, unusable readings as nullopt, and unusable files or arguments
 * as exceptions.
 */
#pragma once
// The template pose model: medians of body proportions from labelled crops,
// shipped with a digest-checked registry, and laid along each track row's
// heading as a head point, tail tip and straight centre line.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::keypoint_net {

inline constexpr const char* POSE_MODEL_VERSION = "zorvela-keypoint-template-model-v1";
inline constexpr const char* POSE_APPLICATION_VERSION = "zorvela-keypoint-template-application-v1";
// Compared for exact equality when a model registry is read, so changing it makes existing
// registry files unreadable.
inline constexpr const char* POSE_MODEL_REGISTRY_VERSION = "zorvela-keypoint-net-registry-v1";
inline constexpr const char* POSE_MODEL_LIST_VERSION = "zorvela-keypoint-net-list-v1";
// More centre-line points than any trained median asks for.
inline constexpr std::int64_t kMaxCenterlinePoints = 64;

using OptPath = std::optional<std::string>;

// The unit is that of the source: crop pixels in training, the track's own coordinates in
// application.
struct Point {
  double x = 0.0, y = 0.0;
};

// ---- values
std::string utc_now();
std::optional<double> safe_float(const json::Value& value, std::optional<double> fallback = std::nullopt);
std::int64_t safe_int(const json::Value& value, std::int64_t fallback = 0);
std::optional<Point> point(const json::Value& value);
double distance(Point a, Point b);
double angle_deg(Point a, Point b);
std::string default_v2_root();
std::string default_bundle_registry_path();
std::string default_bundle_model_registry_path();

// ---- bundled model registry
json::Value list_bundled_pose_models(const OptPath& registry_path = std::nullopt);
struct LoadedModel {
  json::Value model;
  json::Value entry;
  std::string artifact_path;
};
LoadedModel load_bundled_pose_model(const OptPath& model_id = std::nullopt,
                                    const OptPath& registry_path = std::nullopt);

// ---- training
struct ResolvedEntry {
  json::Value entry;
  std::string dataset_dir;
};
ResolvedEntry resolve_dataset_entry(const std::string& registry_path, const OptPath& dataset_id);
// payload is the whole annotation document, not just its "annotations" member.
struct Annotations {
  json::Value payload;
  json::Value samples;  // sample id -> sample object
};
Annotations load_annotations(const json::Value& entry, const std::string& dataset_dir);
json::Value status_counts(const json::Value& annotations);
std::optional<json::Value> annotation_features(const std::string& sample_id, const json::Value& annotation,
                                               const json::Value* sample);
json::Value train_pose_template_model(const OptPath& registry_path = std::nullopt,
                                      const OptPath& dataset_id = std::nullopt,
                                      const OptPath& output_model_path = std::nullopt);

// ---- application
std::optional<Point> row_center(const json::Value& row);
double row_body_length(const json::Value& row, const json::Value& model);
// index must be below rows.size(); it is not checked. The text tells where the heading came from:
// explicit_heading, trajectory_heading, carried_heading, missing_heading or missing_center. With
// missing_center a heading may still be present, so test the centre separately.
std::pair<std::optional<double>, std::string> heading_for_row(const std::vector<json::Value>& rows, std::size_t index,
                                                              std::optional<double> previous_heading);
struct Applied {
  json::Value rows;  // array
  json::Value summary;
  std::vector<std::size_t> order;  // the input position of each row, in output order
};
Applied apply_pose_template_to_rows(const json::Value& rows, const json::Value& model, double fps_fallback = 30.0);
json::Value load_track_artifact(const std::string& track_path);
// Either model or model_path must be set; with neither, the call throws after the track has been
// read.
struct ApplyFileRequest {
  std::string track_path;
  OptPath model_path;
  std::optional<json::Value> model;
  std::string output_track_path;
  OptPath output_summary_path;
};
json::Value apply_pose_template_to_track_file(const ApplyFileRequest& request);

}  // namespace zorvela::keypoint_net
