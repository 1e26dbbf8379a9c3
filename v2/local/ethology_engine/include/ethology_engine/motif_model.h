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
json::Value attach_bootstrap_stability(std::vector<json::Value>& prototypes,
                                       const std::vector<json::Value>& train_samples, std::int64_t cluster_count,
                                       std::int64_t iterations = 24);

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

// std::invalid_argument "<what> must be a plain file name: <id>" unless the id
// can be a file name in the model folder (not empty, ".", ".." nor holding a
// separator; with colon_refused, no colon either).
void require_plain_file_name(const std::string& id, const char* what, bool colon_refused = false);
// The same error unless the id is free of separators and NUL: for an id that
// is only part of a file name (with ".json" or other parts around it), where
// "." and ".." are ordinary characters.
void require_no_separator(const std::string& id, const char* what);

// Where one kind of trained model lives in a project, and its name in errors.
struct ModelFolder {
  const char* noun;  // "behavior model": "behavior model not found: <path>"
  std::string (*dir)(const std::string& project_path);
  std::string (*latest)(const std::string& project_path);
  bool colon_refused = false;  // saved motif model ids stay free of drive colons
};
// (model, path) read from the model path itself, else the project's file of
// the model id, else its latest model; NotFoundError when that is no file.
std::pair<json::Value, std::string> read_model_in(const ModelFolder& folder,
                                                  const std::optional<std::string>& project_path,
                                                  const std::optional<std::string>& model_id,
                                                  const std::optional<std::string>& model_path);
// The saved document around a training block: version, ids, label, both
// times, the request's projectId, feature statistics and the prototype list
// under its kind's own key.
json::Value model_envelope(const std::string& version, const std::string& model_id, const std::string& label,
                           const std::string& created, const json::Value& request, json::Value training,
                           const json::Value& stats, const char* prototypes_key, json::Value prototypes);
// With saveModel in the request: the model written to "<model id>.json" in its
// folder and to the latest file, each through a temporary sibling; modelPath
// and latestModelPath added to result. Without it nothing is written.
void save_model_if_asked(const ModelFolder& folder, const json::Value& request, const std::string& model_id,
                         const json::Value& model, json::Value& result);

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
