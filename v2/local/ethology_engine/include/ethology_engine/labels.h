#pragma once
// Supervised behaviour labels: operators' interval labels in their many
// shapes, their overlap with sample windows, one prototype per label, the
// hold-out check, training and storing a label model and detecting its labels
// in new tracks.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::ethology {

inline constexpr const char* SUPERVISED_LABEL_MODEL_VERSION = "zorvela-supervised-behavior-label-model-v1";
inline constexpr const char* SUPERVISED_LABEL_DETECTION_VERSION = "zorvela-supervised-behavior-label-detection-v1";

// ---- label records ----
bool is_accepted_label_status(const std::string& status);
// The nine-key records of a request's `labelRecords`, or of its `labelFile`
// when `labelRecords` is absent or null. A label file that cannot be read or
// parsed is an error.
std::vector<json::Value> request_label_records(const json::Value& request);
// The same over a raw list; `generated_id` (when given) tells, per record,
// whether its id was made from its position.
std::vector<json::Value> label_records_from_items(const json::Value& items, bool accepted_only,
                                                  std::vector<bool>* generated_id = nullptr);
double interval_overlap_fraction(const json::Value& sample, const json::Value& label_record);
bool label_record_overlaps_interval(const json::Value& record, double start_sec, double end_sec);

// ---- attachment, prototypes, nearest prototype ----
std::vector<json::Value> attach_supervised_labels(const std::vector<json::Value>& samples,
                                                  const std::vector<json::Value>& label_records, double min_overlap);
// Writes `supervisedVector` and `supervisedNormalizedVector` into the samples it groups.
std::vector<json::Value> supervised_label_prototypes(std::vector<json::Value>& labeled_samples,
                                                     const json::Value& stats,
                                                     const std::vector<std::string>& feature_keys);
// Index of the nearest prototype and its distance; nullopt when none has one
// centre value per feature key.
std::optional<std::pair<std::size_t, double>> nearest_label_prototype(const std::vector<double>& vector,
                                                                      const std::vector<json::Value>& prototypes,
                                                                      const std::vector<std::string>& feature_keys);

json::Value evaluate_supervised_label_holdout(const std::vector<json::Value>& labeled_samples, const json::Value& stats,
                                              const std::vector<json::Value>& prototypes,
                                              const std::vector<std::string>& feature_keys, double min_score);

// ---- training and the model store ----
json::Value train_supervised_behavior_label_model(const json::Value& request);
// (model, path). A model id from a request must be a plain file name.
std::pair<json::Value, std::string> read_supervised_behavior_label_model(const std::optional<std::string>& project_path,
                                                                         const std::optional<std::string>& model_id,
                                                                         const std::optional<std::string>& model_path);

// ---- detection ----
json::Value detect_supervised_behavior_labels(const std::string& track_file, const json::Value& model,
                                              const std::optional<std::string>& track_id = std::nullopt,
                                              double min_score = 0.2);
// The detection over samples already built (analysis: the track's summary).
json::Value detect_supervised_labels_in_samples(const std::vector<json::Value>& samples, const json::Value& analysis,
                                                const std::string& track_file, const std::string& track_id,
                                                const json::Value& model, double min_score);
// The command around it: finds the model, detects, and with `saveDetections`
// writes the document inside the project.
json::Value detect_supervised_behavior_labels_command(const json::Value& request);

}  // namespace zorvela::ethology
