/*
 * Turns per-frame position readings into records that hold the raw coordinates, a Kalman
 * prediction and estimate, and quality flags. For a frame, the integrity filter drops non-finite
 * input, picks a time step, predicts, and then corrects the estimate if both coordinates are
 * usable. The Kalman state, the last timestamp, the last raw position and the step history carry
 * over between calls, so frames must be fed in time order, one call per frame. A record can then
 * be flattened into the JSON fields of a track row.
 */
#include "track_measure/track_measure.h"

#include <algorithm>
#include <cmath>

#include "base/pyvalue.h"
#include "common/stats.h"

namespace zorvela::track_measure {

std::optional<double> _finite(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<double> _finite(const json::Value& value) { return _finite(py::to_float(value)); }

// Values above 1 are read as percentages and then clamped: 85 gives 0.85, 1.5 gives 0.015, 250
// gives 2.5 and so 1.0, and -3 gives 0. Exactly 1.0 stays 1.0. A result passes through a second
// call unchanged, which matters because process() and update() both normalize.
std::optional<double> normalize_confidence(std::optional<double> value) {
  auto n = _finite(value);
  if (!n) return std::nullopt;
  double c = *n;
  if (c > 1.0) c = c / 100.0;  // legacy percentage
  return std::max(0.0, std::min(1.0, c));
}

std::optional<double> normalize_confidence(const json::Value& value) { return normalize_confidence(_finite(value)); }

namespace {

// Keeps both variances above zero, so the matrix inverted in update() cannot become singular
// through a zero measurement variance.
constexpr double kMinVariance = 1e-09;

Matrix4 identity4() {
  Matrix4 m{};
  for (int i = 0; i < 4; ++i) m[i * 4 + i] = 1.0;
  return m;
}

// Matrices are row-major: element (i, j) sits at i * 4 + j.
Matrix4 mul(const Matrix4& a, const Matrix4& b) {
  Matrix4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += a[i * 4 + k] * b[k * 4 + j];
      r[i * 4 + j] = s;
    }
  return r;
}

Matrix4 mul_transposed(const Matrix4& a, const Matrix4& b) {  // a * b^T
  Matrix4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += a[i * 4 + k] * b[j * 4 + k];
      r[i * 4 + j] = s;
    }
  return r;
}

}  // namespace

// The constant comes first in std::max on both lines, so a NaN variance also ends up as the floor.
ConstantVelocityKalman::ConstantVelocityKalman(double process_acceleration_variance, double measurement_variance)
    : process_acceleration_variance_(std::max(kMinVariance, process_acceleration_variance)),
      measurement_variance_(std::max(kMinVariance, measurement_variance)),
      covariance_(identity4()) {}

// Velocity starts at zero with variance 400, a standard deviation of 20, so later measurements can
// pull it away quickly.
void ConstantVelocityKalman::initialize(double x, double y) {
  state_ = {x, y, 0.0, 0.0};
  covariance_ = Matrix4{};
  covariance_[0] = measurement_variance_;
  covariance_[5] = measurement_variance_;
  covariance_[10] = 400.0;
  covariance_[15] = 400.0;
  initialized_ = true;
}

Matrix4 ConstantVelocityKalman::_transition(double dt) const {
  Matrix4 f = identity4();
  f[0 * 4 + 2] = dt;
  f[1 * 4 + 3] = dt;
  return f;
}

// Noise from a random acceleration held constant over the step: it moves position by dt^2/2 and
// velocity by dt, and the entries are products of those two factors times q. The x and y axes
// share no terms.
Matrix4 ConstantVelocityKalman::_process_covariance(double dt) const {
  const double q = process_acceleration_variance_;
  const double dt2 = dt * dt, dt3 = dt2 * dt, dt4 = dt2 * dt2;
  Matrix4 m{};
  m[0 * 4 + 0] = q * (dt4 / 4.0);
  m[0 * 4 + 2] = q * (dt3 / 2.0);
  m[1 * 4 + 1] = q * (dt4 / 4.0);
  m[1 * 4 + 3] = q * (dt3 / 2.0);
  m[2 * 4 + 0] = q * (dt3 / 2.0);
  m[2 * 4 + 2] = q * dt2;
  m[3 * 4 + 1] = q * (dt3 / 2.0);
  m[3 * 4 + 3] = q * dt2;
  return m;
}

// Advances the stored state, so a second call moves the estimate on again. Before initialization
// it returns nothing and changes nothing.
std::optional<std::array<double, 2>> ConstantVelocityKalman::predict(double dt) {
  if (!initialized_) return std::nullopt;
  // Zero, negative and NaN steps fail this comparison and become 0.0001.
  const double safe_dt = dt > 0.0001 ? dt : 0.0001;
  const Matrix4 f = _transition(safe_dt);
  std::array<double, 4> s{};
  for (int i = 0; i < 4; ++i) {
    double acc = 0.0;
    for (int k = 0; k < 4; ++k) acc += f[i * 4 + k] * state_[k];
    s[i] = acc;
  }
  state_ = s;
  const Matrix4 fp = mul(f, covariance_);
  covariance_ = mul_transposed(fp, f);
  const Matrix4 q = _process_covariance(safe_dt);
  for (int i = 0; i < 16; ++i) covariance_[i] += q[i];
  return std::array<double, 2>{state_[0], state_[1]};
}

// Returns the corrected x and y plus the squared Mahalanobis distance of the measurement from the
// prior state. The first call just adopts the position, ignores the confidence and reports
// distance 0.
std::array<double, 3> ConstantVelocityKalman::update(double x, double y, std::optional<double> confidence) {
  if (!initialized_) {
    initialize(x, y);
    return {x, y, 0.0};
  }
  const auto c = normalize_confidence(confidence);
  // Low confidence inflates the measurement variance. With a variance of 9, confidence 1.0 gives r
  // = 9, a missing one gives about 21.3, and 0.15 or less gives 400, the upper limit.
  const double scale = std::max(0.15, c ? *c : 0.65);
  const double r = measurement_variance_ / (scale * scale);

  const double nu0 = x - state_[0];
  const double nu1 = y - state_[1];
  // This is a reference, so covariance_ must keep its prior value until the new matrix is
  // complete.
  const Matrix4& p = covariance_;
  // S = H P H^T + R, a 2x2, and its inverse.
  const double s00 = p[0] + r, s01 = p[1], s10 = p[4], s11 = p[5] + r;
  const double det = s00 * s11 - s01 * s10;
  const double i00 = s11 / det, i01 = -s01 / det, i10 = -s10 / det, i11 = s00 / det;
  // d^2 = (nu^T S^-1) nu
  const double t0 = nu0 * i00 + nu1 * i10;
  const double t1 = nu0 * i01 + nu1 * i11;
  const double d2 = t0 * nu0 + t1 * nu1;
  // K = (P H^T) S^-1, 4x2; P H^T is the first two columns of P.
  double k[4][2];
  for (int i = 0; i < 4; ++i) {
    const double a = p[i * 4 + 0], b = p[i * 4 + 1];
    k[i][0] = a * i00 + b * i10;
    k[i][1] = a * i01 + b * i11;
  }
  for (int i = 0; i < 4; ++i) state_[i] += k[i][0] * nu0 + k[i][1] * nu1;
  // Joseph form: A P A^T + K R K^T with A = I - K H.
  Matrix4 a = identity4();
  for (int i = 0; i < 4; ++i) {
    a[i * 4 + 0] -= k[i][0];
    a[i * 4 + 1] -= k[i][1];
  }
  // Unlike the shorter (I - KH)P, this form keeps the covariance symmetric and non-negative
  // despite rounding.
  Matrix4 next = mul_transposed(mul(a, p), a);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) next[i * 4 + j] += (k[i][0] * r) * k[j][0] + (k[i][1] * r) * k[j][1];
  covariance_ = next;
  return {state_[0], state_[1], d2};
}

json::Value FilteredMeasurement::as_track_fields() const {
  auto opt = [](const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  std::string reasons;
  for (std::size_t i = 0; i < qc_reasons.size(); ++i) {
    if (i) reasons += '|';
    reasons += qc_reasons[i];
  }
  json::Value out = json::Value::object();
  out["measurement_contract"] = MEASUREMENT_CONTRACT_VERSION;
  out["filter_version"] = FILTER_VERSION;
  out["coordinate_source"] = raw_x ? "raw_measurement" : "missing";
  out["raw_x"] = opt(raw_x);
  out["raw_y"] = opt(raw_y);
  out["analysis_x"] = opt(analysis_x);
  out["analysis_y"] = opt(analysis_y);
  out["display_x"] = opt(display_x);
  out["display_y"] = opt(display_y);
  out["predicted_x"] = opt(predicted_x);
  out["predicted_y"] = opt(predicted_y);
  out["qc_status"] = qc_status;
  out["qc_reasons"] = std::move(reasons);
  out["qc_suspect"] = qc_status == "suspect";
  out["kinematics_valid"] = raw_x.has_value() && raw_y.has_value();
  out["innovation_mahalanobis"] = opt(innovation_mahalanobis);
  out["raw_step_px"] = opt(raw_step_px);
  return out;
}

MeasurementIntegrityFilter::MeasurementIntegrityFilter(std::optional<double> fps, double suspect_mahalanobis,
                                                       std::int64_t history_size) {
  auto f = _finite(fps);
  fps_ = (f && *f > 0.0) ? *f : 30.0;
  default_dt_ = 1.0 / fps_;
  // Written so that NaN also falls back to 1.
  suspect_mahalanobis_ = suspect_mahalanobis > 1.0 ? suspect_mahalanobis : 1.0;
  // At least 9 entries, since the step test in process() waits for 8.
  capacity_ = static_cast<std::size_t>(std::max<std::int64_t>(9, history_size));
  // Sized once for the usual capacities; a huge history grows on demand.
  steps_.reserve(std::min<std::size_t>(capacity_, 4096));
  scratch_.reserve(std::min<std::size_t>(capacity_, 4096));
}

// Falls back to 1/fps for a missing, repeated, earlier or more than 2 seconds later timestamp. A
// finite timestamp is stored even when its gap is rejected, so the next step is measured from it;
// a missing one leaves the stored value alone.
double MeasurementIntegrityFilter::_dt(std::optional<double> timestamp) {
  const auto current = _finite(timestamp);
  if (!current) return default_dt_;
  double dt = default_dt_;
  if (last_timestamp_) {
    dt = *current - *last_timestamp_;
    if (!std::isfinite(dt) || dt <= 0.0 || dt > 2.0) dt = default_dt_;
  }
  last_timestamp_ = current;
  return dt;
}

// Unrolls the ring from oldest to newest. Until the ring is full, steps_head_ is 0 and this is
// plain insertion order.
std::vector<double> MeasurementIntegrityFilter::recent_steps() const {
  std::vector<double> out;
  out.reserve(steps_.size());
  for (std::size_t i = 0; i < steps_.size(); ++i) out.push_back(steps_[(steps_head_ + i) % steps_.size()]);
  return out;
}

void MeasurementIntegrityFilter::push_step(double raw_step) {
  if (steps_.size() < capacity_) {
    steps_.push_back(raw_step);
    return;
  }
  steps_[steps_head_] = raw_step;  // drop the oldest
  steps_head_ = (steps_head_ + 1) % capacity_;
}

// Needs a non-empty history. Steps all equal to 4 have zero deviation, so sigma is 1 and the limit
// is max(25, 4 + 8) = 25; steps of 30 give 38.
bool MeasurementIntegrityFilter::unusual_step(double raw_step) {
  scratch_.assign(steps_.begin(), steps_.end());
  const double median = stats::median_inplace(scratch_);
  // Deviations are read from steps_, because scratch_ was handed to the in-place median.
  for (std::size_t i = 0; i < steps_.size(); ++i) scratch_[i] = std::fabs(steps_[i] - median);
  const double mad = stats::median_inplace(scratch_);
  // The factor 1.4826 scales a median absolute deviation to a standard deviation for normally
  // distributed data.
  const double robust_sigma = std::max(1.0, 1.4826 * mad);
  const double threshold = std::max(25.0, median + 8.0 * robust_sigma);
  return raw_step > threshold;
}

FilteredMeasurement MeasurementIntegrityFilter::process(std::optional<double> x, std::optional<double> y, bool detected,
                                                        std::optional<double> timestamp,
                                                        std::optional<double> confidence, bool in_arena) {
  FilteredMeasurement m;
  if (detected) {
    m.raw_x = _finite(x);
    m.raw_y = _finite(y);
  }
  // Each coordinate stands alone: the record keeps the one that converted, and only a pair is usable.
  const bool usable = m.raw_x && m.raw_y;

  if (detected && !in_arena) m.qc_reasons.emplace_back("outside_tracking_arena");
  else if (detected && !usable) m.qc_reasons.emplace_back("non_finite_measurement");
  else if (!detected) m.qc_reasons.emplace_back("no_detection");

  // Runs for unusable frames too, so the clock and the prediction keep moving through a gap.
  const double dt = _dt(timestamp);
  if (auto predicted = kalman_.predict(dt)) {
    m.predicted_x = (*predicted)[0];
    m.predicted_y = (*predicted)[1];
  }

  // A position outside the arena still corrects the filter and enters the history; it is merely
  // flagged.
  if (usable) {
    const double rx = *m.raw_x, ry = *m.raw_y;
    if (last_raw_) m.raw_step_px = std::hypot(rx - (*last_raw_)[0], ry - (*last_raw_)[1]);
    const auto est = kalman_.update(rx, ry, normalize_confidence(confidence));
    m.analysis_x = est[0];
    m.analysis_y = est[1];
    m.innovation_mahalanobis = est[2];
    if (est[2] > suspect_mahalanobis_) m.qc_reasons.emplace_back("large_filter_innovation");
    if (m.raw_step_px) {
      // Test before pushing, or the step would be part of the history it is judged against.
      if (steps_.size() >= 8 && unusual_step(*m.raw_step_px)) m.qc_reasons.emplace_back("unusual_raw_step");
      push_step(*m.raw_step_px);
    }
    last_raw_ = std::array<double, 2>{rx, ry};
  }
  m.display_x = m.analysis_x;
  m.display_y = m.analysis_y;
  m.qc_status = !usable ? "missing" : (m.qc_reasons.empty() ? "valid" : "suspect");
  return m;
}

}  // namespace zorvela::track_measure
