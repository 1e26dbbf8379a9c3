#pragma once
// The report's three stages: the document read and checked, its frames
// walked in order (per identity, then the group), and the report assembled
// from what the walk gathered.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dedor_metrics/dedor_metrics.h"

namespace zorvela::dedor_metrics::detail {

struct Parameters {
  double body_length, proximity_bl, fragment_bl, compact_bl, dispersed_bl, polarization_threshold, milling_threshold,
      minimum_bout, wall_zone_bl, maximum_speed, minimum_complete_group_frame_pct, volume_boundary_tolerance;
  // In centimetres, from the body length.
  double proximity_threshold, wall_zone_threshold, fragment_threshold;
};

using FrameRows = std::vector<std::pair<std::size_t, const json::Value*>>;

// The checked document: identities sorted, rows indexed by frame.
struct Artifact {
  const json::Value* payload = nullptr;
  double fps = 0.0;
  Parameters p{};
  std::optional<VolumeBounds> volume;
  std::vector<std::string> ids;                     // sorted
  std::vector<std::size_t> rank;                    // track order -> place in ids
  std::map<std::int64_t, FrameRows> rows_by_frame;  // entries by track order
  std::int64_t frame_origin = 0, expected_frames = 0;
};

// Throws std::invalid_argument with the document's first fault, in the order
// the checks run.
Artifact read_artifact(const json::Value& payload);

inline constexpr const char* kStates[] = {"schooling", "milling", "compact", "dispersed", "fragmented"};
inline constexpr std::size_t kStateCount = std::size(kStates);

struct IdentitySeries {
  std::vector<double> height, depth, nearest_boundary, wall_zone, confidence, speed, acceleration, turning,
      nearest_neighbour, centroid_distance;
};

struct IdentityState {
  std::int64_t valid = 0, stereo = 0, ambiguous = 0;
  double distance = 0.0;
  std::vector<Vec3> endpoints;
  std::optional<std::pair<std::int64_t, Vec3>> previous, previous_velocity;
  std::vector<std::pair<std::int64_t, Vec3>> velocities;
  IdentitySeries series;
};

struct PairState {
  std::vector<double> distance, alignment;
  std::int64_t shared = 0, close = 0;
  std::vector<std::pair<std::int64_t, bool>> proximity;
};

// Group measures keep their first-seen order, as the summary lists them.
class GroupSeries {
 public:
  void add(const std::string& key, double value);
  const std::vector<std::pair<std::string, std::vector<double>>>& lists() const { return lists_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, std::vector<double>>> lists_;
};

struct Counts {
  json::Value mode_counts = json::Value::object();
  std::int64_t ambiguous_rows = 0, estimated_rows = 0, stereo_rows = 0, outside_volume_rows = 0, kinematic_steps = 0,
               kinematic_outlier_steps = 0, frames_with_two_or_more = 0, complete_group_frames = 0,
               complete_velocity_frames = 0;
};

// What walking the frames gathers.
struct Gathered {
  std::vector<IdentityState> state;
  std::unordered_map<std::uint64_t, PairState> pairs;  // key a * n + b, a < b
  json::Value frame_rows = json::Value::array();
  GroupSeries group_series;
  std::vector<std::vector<std::pair<std::int64_t, bool>>> states =
      std::vector<std::vector<std::pair<std::int64_t, bool>>>(kStateCount);
  json::Value fissions = json::Value::array(), fusions = json::Value::array();
  Counts counts;
};

// Every frame of the artifact in order.
Gathered walk_frames(const Artifact& a);

// The report from the walk (it takes the walk's lists).
json::Value assemble_report(const Artifact& a, Gathered& g);

std::int64_t checked_add(std::int64_t a, std::int64_t b);
std::int64_t checked_sub(std::int64_t a, std::int64_t b);
// 100 * count / denominator, the denominator at least 1.
double pct(std::int64_t count, std::int64_t denominator);

}  // namespace zorvela::dedor_metrics::detail
