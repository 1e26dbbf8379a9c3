#pragma once
// Tail points, smoothing, z-score, segment length and the two-state Kalman filter.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/pyrepr.h"

namespace zorvela::sidepair {

class TrackStorage;

using TailTexts = std::pair<std::vector<std::string>, std::vector<std::string>>;

// Three-point trailing means of the newest 40 tail pairs, as whole-number texts.
TailTexts get_tail_points(const TrackStorage& trackS);
// The same over a tail as track_storage_get_tail hands it out, oldest first.
TailTexts tail_point_texts(const std::vector<std::pair<pyrepr::Value, pyrepr::Value>>& tail);

// nullopt: fewer than 5 values on either side (the caller's integer 0).
std::optional<double> calculate_segment_length(const std::vector<double>& x_values,
                                               const std::vector<double>& y_values);

// nullopt means "return point unchanged".
std::optional<double> get_smooth_coords(const std::vector<std::optional<double>>& track_last_records);
// Records are the first elements of the caller's records.
std::optional<double> get_smooth_coords_old(const std::vector<std::optional<double>>& track_last_records);

TailTexts img_point_processimg(const pyrepr::Value& data, TrackStorage& trackS);

// nullopt for the degenerate cases (no values, no spread, nothing finite).
std::optional<double> calculate_z_score(const std::vector<double>& values, double new_value);

class KalmanFilter {
 public:
  using Mat2 = std::array<std::array<double, 2>, 2>;
  using Vec2 = std::array<double, 2>;

  KalmanFilter(double process_variance, double measurement_variance, double estimated_measurement_variance);
  void predict();
  void update(const Vec2& z);
  void process_measurement(const Vec2& measurement);

  Vec2 x{0.0, 0.0};
  Mat2 P{{{1.0, 0.0}, {0.0, 1.0}}};
  Mat2 Q;
  Mat2 R;
  Mat2 H{{{1.0, 0.0}, {0.0, 1.0}}};
};

}  // namespace zorvela::sidepair
