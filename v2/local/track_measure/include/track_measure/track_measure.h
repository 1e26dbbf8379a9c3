#pragma once
// Quality-controlled fish positions: the raw detector value is kept as it is,
// a constant-velocity Kalman estimate gives the analysis view, and flags only
// describe the measurement, never replace it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::track_measure {

inline constexpr const char* MEASUREMENT_CONTRACT_VERSION = "zorvela-track-measure-v2";
inline constexpr const char* FILTER_VERSION = "constant-velocity-kalman-v2-responsive";

// float(value) when that works and is finite, else absent.
std::optional<double> _finite(const json::Value& value);
// The same for a value already through float(): non-finite becomes absent.
std::optional<double> _finite(std::optional<double> value);

// Return confidence on 0..1 while accepting legacy percentage values.
std::optional<double> normalize_confidence(const json::Value& value);
std::optional<double> normalize_confidence(std::optional<double> value);

using Matrix4 = std::array<double, 16>;  // row-major

class ConstantVelocityKalman {
 public:
  explicit ConstantVelocityKalman(double process_acceleration_variance = 30000000.0, double measurement_variance = 9.0);

  void initialize(double x, double y);
  std::optional<std::array<double, 2>> predict(double dt);
  // (estimated x, estimated y, squared innovation distance); confidence as given
  // to the filter (through float()), normalised here.
  std::array<double, 3> update(double x, double y, std::optional<double> confidence = std::nullopt);

  Matrix4 _transition(double dt) const;
  Matrix4 _process_covariance(double dt) const;

  double process_acceleration_variance() const { return process_acceleration_variance_; }
  double measurement_variance() const { return measurement_variance_; }
  const std::array<double, 4>& state() const { return state_; }
  const Matrix4& covariance() const { return covariance_; }
  bool initialized() const { return initialized_; }

 private:
  double process_acceleration_variance_;
  double measurement_variance_;
  std::array<double, 4> state_{};
  Matrix4 covariance_;
  bool initialized_ = false;
};

struct FilteredMeasurement {
  std::optional<double> raw_x, raw_y;
  std::optional<double> analysis_x, analysis_y;
  std::optional<double> display_x, display_y;
  std::optional<double> predicted_x, predicted_y;
  std::string qc_status;
  std::vector<std::string> qc_reasons;
  std::optional<double> innovation_mahalanobis;
  std::optional<double> raw_step_px;

  // The 17 measurement fields of a track row, in their fixed order.
  json::Value as_track_fields() const;
  bool operator==(const FilteredMeasurement&) const = default;
};

class MeasurementIntegrityFilter {
 public:
  // fps that is absent, not finite or not above 0 falls back to 30.0.
  explicit MeasurementIntegrityFilter(std::optional<double> fps = 30.0, double suspect_mahalanobis = 36.0,
                                      std::int64_t history_size = 31);

  // x, y, timestamp and confidence as they came through float() (absent where
  // that failed); the filter itself drops non-finite values.
  FilteredMeasurement process(std::optional<double> x, std::optional<double> y, bool detected,
                              std::optional<double> timestamp = std::nullopt,
                              std::optional<double> confidence = std::nullopt, bool in_arena = true);
  double _dt(std::optional<double> timestamp);

  double fps() const { return fps_; }
  double default_dt() const { return default_dt_; }
  double suspect_mahalanobis() const { return suspect_mahalanobis_; }
  ConstantVelocityKalman& kalman() { return kalman_; }
  const ConstantVelocityKalman& kalman() const { return kalman_; }
  std::optional<double> last_timestamp() const { return last_timestamp_; }
  std::optional<std::array<double, 2>> last_raw() const { return last_raw_; }
  std::size_t history_capacity() const { return capacity_; }
  // Oldest first.
  std::vector<double> recent_steps() const;

 private:
  bool unusual_step(double raw_step);
  void push_step(double raw_step);

  double fps_;
  double default_dt_;
  double suspect_mahalanobis_;
  ConstantVelocityKalman kalman_;
  std::optional<double> last_timestamp_;
  std::optional<std::array<double, 2>> last_raw_;
  std::size_t capacity_;
  std::vector<double> steps_;    // ring buffer of capacity_ entries
  std::size_t steps_head_ = 0;   // index of the oldest step once full
  std::vector<double> scratch_;  // median work space, sized once
};

}  // namespace zorvela::track_measure
