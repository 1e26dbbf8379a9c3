#pragma once
// Motion and zone episodes and the track analysis document.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ethology_engine/features.h"

namespace zorvela::ethology {

inline constexpr const char* ANALYSIS_VERSION = "zorvela-behavior-pattern-analysis-v1";

// The values of one episode record, already rounded, before they become a
// document. The texts view the run's labels and the caller's kind and label.
struct Episode {
  std::string_view kind, label, dominant_zone;
  std::int64_t start_frame = 0, end_frame = 0, frame_count = 0;
  double start_sec = 0, end_sec = 0, duration_sec = 0;
  double mean_speed = 0, peak_speed = 0, mean_angular_speed = 0;
  double mean_body_bend = 0, peak_tail_amplitude = 0, mean_head_tail_length = 0, mean_pose_confidence = 0;
  double pose_coverage_pct = 0;
};
// kind:label:startFrame-endFrame
std::string episode_id(const Episode& episode);
// The same in place of `out`'s text, so that one buffer serves a whole list.
void write_episode_id(const Episode& episode, std::string& out);
// The 19-key record; `display` is label_for_state of the label.
json::Value episode_document(const Episode& episode, const std::string& display);

// Std::invalid_argument for an empty run.
Episode episode_of(std::span<const FrameFeature> run, std::string_view label, std::string_view kind);
std::vector<Episode> motion_episodes(std::span<const FrameFeature> features, double min_duration_sec = 0.15);
std::vector<Episode> zone_episodes(std::span<const FrameFeature> features, double min_duration_sec = 0.5);
// The same, each kept episode handed to `take` as it is cut.
void for_each_motion_episode(std::span<const FrameFeature> features, double min_duration_sec,
                             const std::function<void(const Episode&)>& take);
void for_each_zone_episode(std::span<const FrameFeature> features, double min_duration_sec,
                           const std::function<void(const Episode&)>& take);
// The same over features held elsewhere (a binding's own objects), without copying them.
Episode episode_of(std::span<const FrameFeature* const> run, std::string_view label, std::string_view kind);
void for_each_motion_episode(std::span<const FrameFeature* const> features, double min_duration_sec,
                             const std::function<void(const Episode&)>& take);
void for_each_zone_episode(std::span<const FrameFeature* const> features, double min_duration_sec,
                           const std::function<void(const Episode&)>& take);

// The 19-key episode record of one non-empty run (std::invalid_argument when empty).
json::Value summarize_episode(std::span<const FrameFeature> run, std::string_view label, std::string_view kind);
std::vector<json::Value> build_episodes(std::span<const FrameFeature> features, double min_duration_sec = 0.15);
std::vector<json::Value> build_zone_episodes(std::span<const FrameFeature> features, double min_duration_sec = 0.5);
// Examples of the leading `limit` episodes (Python slice rules: a negative
// limit leaves that many out at the end).
json::Value examples_from_episodes(const json::Value& track_id, const std::vector<json::Value>& episodes,
                                   std::int64_t limit = 5);

// How many of n items the Python slice [:limit] keeps.
std::size_t slice_head_count(std::size_t n, std::int64_t limit);

json::Value summarize_track(const std::string& track_file, std::int64_t max_episodes = 200);
// The same over samples already read (trackFile as given).
json::Value summarize_points(const std::string& track_file, std::span<const TrackPoint> points,
                             std::int64_t max_episodes = 200);

}  // namespace zorvela::ethology
