#pragma once
// Motif model training: independent units and their split, deterministic
// k-means, prototypes, the frozen detector's hold-out evaluation and bootstrap
// stability, the model store in the project and the training driver.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::ethology {

inline constexpr const char* MODEL_VERSION = "zorvela-behavior-model-v1";
inline constexpr const char* MODEL_LIST_VERSION = "zorvela-behavior-model-list-v1";

// A file the request names that does not exist.
class NotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- independent units ----
std::optional<std::string> metadata_text(const json::Value& metadata, const std::vector<std::string>& keys);
json::Value scientific_unit_from_metadata(const std::string& track_id, const json::Value& metadata);
json::Value build_independent_unit_split(const std::vector<json::Value>& track_summaries);

// ---- clustering ----
using Vector = std::vector<double>;
std::pair<std::vector<std::int64_t>, std::vector<Vector>> train_kmeans(const std::vector<Vector>& vectors,
                                                                      std::int64_t cluster_count,
                                                                      std::int64_t max_iterations = 30);
std::string most_common_text(const std::vector<std::string>& values, const std::string& fallback = "unknown");

// ---- prototypes ----
json::Value prototype_from_members(std::int64_t prototype_index, const std::vector<json::Value>& members,
                                   const Vector& center_normalized);
std::string prototype_label_descriptor(const json::Value& prototype);
void disambiguate_prototype_labels(std::vector<json::Value>& prototypes);

// ---- frozen detector and stability ----
// Index into prototypes and the distance; nullopt when no prototype has a 17-value center.
std::optional<std::pair<std::size_t, double>> nearest_prototype_for_vector(const Vector& vector,
                                                                          const std::vector<json::Value>& prototypes);
json::Value evaluate_frozen_detector_samples(const std::vector<json::Value>& samples, const json::Value& stats,
                                             const std::vector<json::Value>& prototypes, double min_score);
json::Value attach_bootstrap_stability(std::vector<json::Value>& prototypes, const std::vector<json::Value>& train_samples,
                                       std::int64_t cluster_count, std::int64_t iterations = 24);

// ---- project paths and the model store ----
std::string default_model_dir(const std::string& project_path);
std::string default_latest_model_path(const std::string& project_path);
std::string default_detection_dir(const std::string& project_path);
std::string default_label_model_dir(const std::string& project_path);
std::string default_latest_label_model_path(const std::string& project_path);
std::string default_ethogram_ledger_path(const std::string& project_path);
std::string default_active_learning_queue_path(const std::string& project_path);
std::string default_behavior_qc_dashboard_path(const std::string& project_path);

std::string model_id_from_label(const std::optional<std::string>& label);
std::vector<std::string> feature_keys_from_model(const json::Value& model);
Vector sample_vector_for_feature_keys(const json::Value& sample, const std::vector<std::string>& feature_keys);
// (model, path). A model id from a request must be a plain file name.
std::pair<json::Value, std::string> read_behavior_model(const std::optional<std::string>& project_path,
                                                        const std::optional<std::string>& model_id,
                                                        const std::optional<std::string>& model_path);
json::Value list_behavior_models(const std::string& project_path);
// A stored model file parsed: a leading byte-order mark skipped, UTF-8 and
// JSON checked (std::invalid_argument naming the path).
json::Value read_model_document(const std::string& path);
// The model file text: indent 2, UTF-8 as is, no trailing line break.
std::string model_text(const json::Value& model);

// ---- the training driver ----
json::Value train_behavior_model(const json::Value& request);
// The driver after its sample building: one entry per track file, in request order.
struct TrackSamples {
  std::vector<json::Value> samples;
  json::Value analysis;
};
json::Value train_behavior_model_on(const json::Value& request, const std::vector<std::string>& files,
                                    const std::vector<std::string>& ids, std::vector<TrackSamples> built);

}  // namespace zorvela::ethology
