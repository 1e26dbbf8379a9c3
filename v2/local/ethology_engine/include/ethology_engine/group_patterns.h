#pragma once
// Comparing experimental groups by the motifs of one frozen model: each
// track's group and independent unit, and its per-minute motif rates.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::ethology {

inline constexpr const char* GROUP_PATTERN_VERSION = "zorvela-behavior-model-group-patterns-v1";

// The track's metadata record with its group and unit keys set.
json::Value group_metadata_for_track(const std::string& track_id, const json::Value& metadata_by_id);
// Prototype id -> the model's prototype record, in the model's order.
json::Value prototype_lookup(const json::Value& model);
// The same index as (id, position in the model's prototypes) pairs, so a
// caller holding the model's own records can hand those out.
std::vector<std::pair<std::string, std::size_t>> prototype_positions(const json::Value& model);
// One saved detection document turned into per-minute rates of every prototype.
json::Value per_track_pattern_rates(const json::Value& detection, const json::Value& model,
                                    const json::Value& metadata);

// One group's motif rates over its tracks (at least one, the first naming the group).
json::Value summarize_group_patterns(const std::vector<json::Value>& group_tracks, const json::Value& model);
// One experimental group (its summary carrying `_tracks`) against the pooled
// control tracks, one row per model prototype, strongest difference first.
json::Value compare_group_patterns(const json::Value& group_summary, const std::string& control_name,
                                   const std::vector<json::Value>& control_tracks, const json::Value& model);
// ---- profile similarity of groups ----
std::vector<double> group_pattern_rate_vector(const json::Value& group_summary,
                                              const std::vector<std::string>& prototype_ids);
// In [0, 1]; 0.0 for lists of different or zero length, or a zero vector.
double cosine_similarity(const std::vector<double>& left, const std::vector<double>& right);
const char* similarity_band(double score);
json::Value compute_group_pattern_similarities(const std::vector<json::Value>& group_summaries,
                                               const json::Value& model);
// The report as Markdown: LF line ends, exactly one final line feed.
std::string group_pattern_markdown(const json::Value& report);
// The report's five files in the project's group-patterns folder; their paths.
json::Value save_group_pattern_artifacts(const std::string& project_path, const json::Value& report);

// One frozen model over a set of tracks with group metadata: rates, group
// summaries, contrasts against pooled controls, similarities and readiness;
// with `saveReport` also the report files. Result: {report[, artifactPaths]}.
json::Value aggregate_behavior_model_group_patterns(const json::Value& request);

}  // namespace zorvela::ethology
