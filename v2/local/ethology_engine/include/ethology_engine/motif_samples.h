#pragma once
// Episode-window samples of a track, the feature statistics and vector
// arithmetic of motif training, and the track lists of multi-track requests.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::ethology {

inline constexpr const char* MODEL_FEATURE_KEYS[17] = {"duration_mean_sec",
                                                       "duration_total_sec",
                                                       "mean_speed_px_per_sec",
                                                       "peak_speed_px_per_sec",
                                                       "mean_angular_speed_deg_per_sec",
                                                       "mean_body_bend_index",
                                                       "peak_tail_amplitude_px",
                                                       "mean_head_tail_length_px",
                                                       "mean_pose_confidence",
                                                       "pose_coverage_fraction",
                                                       "state_change_count",
                                                       "zone_change_count",
                                                       "pause_fraction",
                                                       "exploratory_swim_fraction",
                                                       "cruise_fraction",
                                                       "burst_swim_fraction",
                                                       "reorientation_fraction"};

std::vector<std::string> model_feature_keys();

// The seventeen features of one window of motion episodes (unrounded).
json::Value episode_window_feature_map(std::span<const json::Value> window);
// (samples, analysis): one sample per window of `window_episode_count`
// consecutive motion episodes. std::invalid_argument for a count below 1.
std::pair<std::vector<json::Value>, json::Value> build_model_samples_for_track(
    const std::string& track_file, const std::optional<std::string>& track_id, std::int64_t window_episode_count);
std::vector<json::Value> model_samples_from_analysis(const json::Value& analysis, const std::string& track_file,
                                                     const std::optional<std::string>& track_id,
                                                     std::int64_t window_episode_count);

// An empty key list means MODEL_FEATURE_KEYS.
json::Value feature_stats(const std::vector<json::Value>& samples, const std::vector<std::string>& feature_keys = {});
std::vector<double> normalize_vector(const json::Value& vector, const json::Value& stats,
                                     const std::vector<std::string>& feature_keys = {});
double euclidean(std::span<const double> left, std::span<const double> right);
// width 0 means the first vector's length (17 zeros for no vectors).
std::vector<double> mean_vector(const std::vector<std::vector<double>>& vectors, std::int64_t width = 0);

// The population standard deviation of finite values, computed exactly and
// rounded once (0.0 for fewer than two values).
double exact_pstdev(std::span<const double> values);
// The sample variance (divisor n - 1), computed exactly and rounded once.
double exact_sample_variance(std::span<const double> values);

std::vector<std::string> request_track_files(const json::Value& request);
std::vector<std::string> request_track_ids(const json::Value& request, const std::vector<std::string>& track_files);
// The file name without its last extension; "/" and "\" separate, a trailing
// separator and a drive letter are no part of the name.
std::string request_file_stem(const std::string& path);

}  // namespace zorvela::ethology
