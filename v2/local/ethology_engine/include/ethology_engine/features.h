#pragma once
// Per-sample pose measures, kinematics, zones and motion states.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ethology_engine/track.h"

namespace zorvela::ethology {

struct PoseMetrics {
  double head_tail_length_px = 0.0;
  double centerline_length_px = 0.0;
  double body_bend_index = 0.0;
  double tail_amplitude_px = 0.0;
  double pose_confidence = 0.0;
  bool has_pose = false;
};

double path_length(std::span<const double> xs, std::span<const double> ys);
double perpendicular_distance_to_axis(double x, double y, double head_x, double head_y, double tail_x, double tail_y);
PoseMetrics pose_metrics_for_point(const TrackPoint& point);

// The pose fields of one sample with its two text fields already read as
// flags, so that samples held in columns decide each distinct text once.
struct PoseInput {
  std::optional<double> head_x, head_y, tail_tip_x, tail_tip_y;
  std::span<const double> tail_points_x, tail_points_y;
  bool anatomical_tail_series = false;  // tail points describe the body's centre line
  bool motion_axis_proxy = false;       // head and tail tip come from the motion axis
  std::optional<double> native_pose_confidence;
};
PoseMetrics pose_metrics(const PoseInput& pose);
// How pose_metrics_for_point reads `tail_points_semantics` and `body_axis_source`.
bool is_anatomical_tail_semantics(std::string_view text);
bool is_motion_axis_proxy(std::string_view text);

// The six thresholds, in their key order.
struct Thresholds {
  double pause_speed = 0.0;
  double explore_speed = 0.0;
  double cruise_speed = 0.0;
  double burst_speed = 0.0;
  double turn_speed = 0.0;
  double burst_acceleration = 0.0;
};
inline constexpr const char* THRESHOLD_KEYS[6] = {"pause_speed", "explore_speed", "cruise_speed",
                                                  "burst_speed", "turn_speed",    "burst_acceleration"};
// The thresholds in key order, as an array of values.
std::vector<double> threshold_values(const Thresholds& t);

// Labels point at static storage (the five states, the ten zones).
struct FrameFeature {
  std::int64_t frame = 0;
  double time_sec = 0.0;
  double x = 0.0;
  double y = 0.0;
  double speed_px_per_sec = 0.0;
  double acceleration_px_per_sec2 = 0.0;
  std::optional<double> heading_deg;
  double angular_speed_deg_per_sec = 0.0;
  double head_tail_length_px = 0.0;
  double centerline_length_px = 0.0;
  double body_bend_index = 0.0;
  double tail_amplitude_px = 0.0;
  double pose_confidence = 0.0;
  bool has_pose = false;
  std::string_view zone_label;
  std::string_view state_label;
  bool segment_start = false;
};

std::pair<std::vector<FrameFeature>, Thresholds> build_frame_features(std::span<const TrackPoint> points);
// The same over samples held elsewhere (a binding's own objects), without copying them.
std::pair<std::vector<FrameFeature>, Thresholds> build_frame_features(std::span<const TrackPoint* const> points);

// Samples held column by column, as a caller's arrays give them: `size`
// entries per column. NaN stands for an absent number and a null column for a
// field absent on every sample. Row i of a tail-point matrix (`width` values a
// row) lists that sample's points up to its first NaN.
struct TrackColumns {
  std::size_t size = 0;
  const std::int64_t* frame = nullptr;
  const double* time_sec = nullptr;
  const double* x = nullptr;
  const double* y = nullptr;
  const double* x_zone = nullptr;
  const double* y_zone = nullptr;
  const double* head_x = nullptr;
  const double* head_y = nullptr;
  const double* tail_tip_x = nullptr;
  const double* tail_tip_y = nullptr;
  const double* native_pose_confidence = nullptr;
  const double* tail_points_x = nullptr;
  std::size_t tail_points_x_width = 0;
  const double* tail_points_y = nullptr;
  std::size_t tail_points_y_width = 0;
  // Per-sample flags of the two text fields; a null column means the `_all` value for every sample.
  const std::uint8_t* anatomical_tail_series = nullptr;
  bool anatomical_tail_series_all = false;
  const std::uint8_t* motion_axis_proxy = nullptr;
  bool motion_axis_proxy_all = false;
};
std::pair<std::vector<FrameFeature>, Thresholds> build_frame_features(const TrackColumns& columns);
std::string_view classify_motion_state(double speed, double acceleration, double angular_speed, const Thresholds& t);
std::string_view zone_label_for(std::optional<double> x_zone, std::optional<double> y_zone);
inline std::string_view zone_label_for(const TrackPoint& p) { return zone_label_for(p.x_zone, p.y_zone); }
double angular_delta_degrees(std::optional<double> left, std::optional<double> right);

// A label text from outside (a binding, a stored record) as one of the static
// labels; unknown texts are kept in a process-wide pool so that views stay valid.
std::string_view intern_label(std::string_view text);

}  // namespace zorvela::ethology
