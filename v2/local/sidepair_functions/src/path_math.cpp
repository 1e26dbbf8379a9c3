/*
 * Smooths the tail of a track into whole-number texts and offers small numeric helpers for
 * lengths, outliers and filtering. The tail functions take coordinate pairs from a TrackStorage,
 * average them over a sliding window and keep the means above zero. Two kinds of mean are used:
 * one needs each value of its window, the other takes whatever is present. KalmanFilter carries
 * its state from one measurement to the next, so the order of the calls matters.
 */
#include "sidepair_functions/path_math.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "common/py_error.h"
#include "sidepair_functions/flags.h"
#include "sidepair_functions/logger.h"
#include "sidepair_functions/track_storage.h"

namespace zorvela::sidepair {

namespace {

double coordinate(const pyrepr::Value& v) {
  // Text that reads as a number is accepted too; anything else throws and ends the whole tail
  // computation.
  if (v.is_number() || v.is_str())
    if (auto f = pyrepr::to_float(v)) return *f;
  throw std::invalid_argument("tail coordinate is not a number: " + pyrepr::repr(v));
}

// The digits of the mean cut toward zero, of any size; an infinite mean fails
// as int() does rather than wrapping around.
std::string whole_number_text(double mean) {
  // Has to come before the formatting, which would print an infinite mean as a word instead of
  // failing.
  pyerr::check_roundable(mean);
  // The largest double has 309 digits before the point, so 400 characters hold any finite value.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(mean));
  return buf;
}

// Rolling mean over `window` values that needs every value present, as a
// rolling mean without min_periods does; nullopt where it is undefined.
std::vector<std::optional<double>> rolling_mean_full(const std::vector<double>& values, std::size_t window) {
  std::vector<std::optional<double>> out(values.size());
  // The first full window ends at window - 1: with a window of 3 the entries 0 and 1 stay empty.
  // Fewer values than the window leave all entries empty.
  for (std::size_t i = window - 1; i < values.size(); ++i) {
    double sum = 0;
    bool complete = true;
    // Adding 1 before subtracting keeps the unsigned index from going below zero.
    for (std::size_t k = i + 1 - window; k <= i; ++k) {
      if (std::isnan(values[k])) complete = false;
      sum += values[k];
    }
    if (complete) out[i] = sum / static_cast<double>(window);
  }
  return out;
}

}  // namespace

TailTexts get_tail_points(const TrackStorage& trackS) { return tail_point_texts(trackS.track_storage_get_tail()); }

TailTexts tail_point_texts(const std::vector<TailPair>& tail) {
  TailTexts out;
  std::size_t current_records = tail.size();
  // Eleven pairs are the least that give output; they yield nine windows of three.
  if (current_records <= 10) return out;
  for (std::size_t index = 2; index < current_records; ++index) {
    // The x values 10, 11 and 13 give 34 / 3 = 11.33, which becomes "11".
    double x_mean =
        (0 + coordinate(tail[index - 2].first) + coordinate(tail[index - 1].first) + coordinate(tail[index].first)) /
        3.0;
    double y_mean =
        (0 + coordinate(tail[index - 2].second) + coordinate(tail[index - 1].second) + coordinate(tail[index].second)) /
        3.0;
    // Each axis is tested by itself, so the two lists can differ in length. A mean of 0.4 passes
    // and is written as "0".
    if (x_mean > 0) out.first.push_back(whole_number_text(x_mean));
    if (y_mean > 0) out.second.push_back(whole_number_text(y_mean));
  }
  return out;
}

std::optional<double> calculate_segment_length(const std::vector<double>& x_values,
                                               const std::vector<double>& y_values) {
  // Four segments need five points. The last five of each list are paired from the end; with each
  // step 3 across and 4 down the length is 4 * 5 = 20.
  if (x_values.size() < 5 || y_values.size() < 5) return std::nullopt;
  const double* xs = x_values.data() + x_values.size() - 5;
  const double* ys = y_values.data() + y_values.size() - 5;
  double segment_length = 0;
  for (int i = 0; i < 4; ++i)
    segment_length += std::sqrt(std::pow(xs[i + 1] - xs[i], 2) + std::pow(ys[i + 1] - ys[i], 2));
  return segment_length;
}

std::optional<double> get_smooth_coords(const std::vector<std::optional<double>>& records) {
  trace("Current records:", static_cast<long long>(records.size()));
  if (records.empty()) return std::nullopt;
  // Window of 3 with at least one value present: the mean of what is there.
  double sum = 0;
  int count = 0;
  // Starts at the last three records, or at 0 when there are fewer.
  std::size_t from = records.size() > 3 ? records.size() - 3 : 0;
  for (std::size_t i = from; i < records.size(); ++i) {
    // Gaps and NaN are skipped and not counted: 5, nothing, 7 gives 12 / 2 = 6.
    if (records[i] && !std::isnan(*records[i])) {
      sum += *records[i];
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return sum / count;
}

std::optional<double> get_smooth_coords_old(const std::vector<std::optional<double>>& records) {
  std::cout << "current_records " << records.size() << std::endl;
  if (records.empty()) return std::nullopt;
  std::vector<double> values;
  // A missing record becomes NaN so that rolling_mean_full leaves each window that contains it
  // empty.
  for (const auto& r : records) values.push_back(r ? *r : std::nan(""));
  auto means = rolling_mean_full(values, 3);
  // A gap among the last three records, or fewer than three in all, gives 0.0, where
  // get_smooth_coords would average what is present. back() relies on the empty check above.
  return means.back() ? *means.back() : 0.0;
}

TailTexts img_point_processimg(const pyrepr::Value& data, TrackStorage& trackS) {
  TailTexts out;
  std::vector<std::pair<pyrepr::Value, pyrepr::Value>> tail;
  try {
    // The row is added first so that the tail read next can include it. Adding may also write the
    // buffered rows to disk, and such an error is logged and passed on.
    trackS.track_storage_add(data);
    tail = trackS.track_storage_get_tail();
  } catch (const std::exception& e) {
    logger().error(std::string("Ошибка track_storage_add:") + e.what());
    throw;
  }
  if (tail.size() <= 10) return out;
  std::vector<double> xs, ys;
  for (const auto& [x, y] : tail) {
    xs.push_back(coordinate(x));
    ys.push_back(coordinate(y));
  }
  // With a window of 10, a tail of 11 pairs has means at positions 9 and 10, so at most two texts
  // per axis.
  auto mx = rolling_mean_full(xs, 10);
  auto my = rolling_mean_full(ys, 10);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (mx[i] && *mx[i] > 0) out.first.push_back(std::to_string(static_cast<long long>(*mx[i])));
    if (my[i] && *my[i] > 0) out.second.push_back(std::to_string(static_cast<long long>(*my[i])));
  }
  return out;
}

std::optional<double> calculate_z_score(const std::vector<double>& values, double new_value) {
  if (values.empty()) return std::nullopt;
  double sum = 0;
  for (double v : values) sum += v;
  double mean_val = sum / static_cast<double>(values.size());
  double sq = 0;
  for (double v : values) sq += (v - mean_val) * (v - mean_val);
  // Divides by the full count, not by one less: 2, 4, 4, 4, 5, 5, 7, 9 have mean 5 and deviation
  // 2, so a new value of 9 scores 2.
  double std_dev = std::sqrt(sq / static_cast<double>(values.size()));
  // Equal values have no spread to measure against, so the answer is no score rather than an
  // infinite one.
  if (!std::isfinite(mean_val) || !std::isfinite(std_dev) || std_dev == 0) return std::nullopt;
  double z = (new_value - mean_val) / std_dev;
  if (!std::isfinite(z)) return std::nullopt;
  return z;
}

// The third argument has no name and no effect. Both axes get the same variance, with nothing off
// the diagonal.
KalmanFilter::KalmanFilter(double process_variance, double measurement_variance, double)
    : Q{{{process_variance, 0.0}, {0.0, process_variance}}},
      R{{{measurement_variance, 0.0}, {0.0, measurement_variance}}} {}

namespace {
using Mat2 = KalmanFilter::Mat2;
Mat2 mul(const Mat2& a, const Mat2& b) {
  Mat2 r{};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j];
  return r;
}
Mat2 transpose(const Mat2& a) { return {{{a[0][0], a[1][0]}, {a[0][1], a[1][1]}}}; }
}  // namespace

// Just P grows, by Q; x is left as it is, so between measurements the state is taken to stand
// still.
void KalmanFilter::predict() {
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) P[i][j] += Q[i][j];
}

void KalmanFilter::update(const Vec2& z) {
  // S is H P H^T + R, the expected spread of the measurement, and its inverse scales the gain K
  // below.
  Mat2 S = mul(mul(H, P), transpose(H));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) S[i][j] += R[i][j];
  double det = S[0][0] * S[1][1] - S[0][1] * S[1][0];
  // Thrown before x or P is changed here, though process_measurement has already added Q to P.
  if (det == 0) throw std::domain_error("Singular matrix");
  Mat2 Sinv{{{S[1][1] / det, -S[0][1] / det}, {-S[1][0] / det, S[0][0] / det}}};
  Mat2 K = mul(mul(P, transpose(H)), Sinv);
  Vec2 hx{H[0][0] * x[0] + H[0][1] * x[1], H[1][0] * x[0] + H[1][1] * x[1]};
  // The difference between the measurement and what the state predicts; K decides how much of it
  // moves x. With a gain of 0.5 on the diagonal, a difference of 10 moves the state by 5.
  Vec2 y{z[0] - hx[0], z[1] - hx[1]};
  x = {x[0] + K[0][0] * y[0] + K[0][1] * y[1], x[1] + K[1][0] * y[0] + K[1][1] * y[1]};
  Mat2 KH = mul(K, H);
  Mat2 IKH{{{1.0 - KH[0][0], -KH[0][1]}, {-KH[1][0], 1.0 - KH[1][1]}}};
  // P comes last because S and K are computed from its value before the measurement.
  P = mul(IKH, P);
}

void KalmanFilter::process_measurement(const Vec2& measurement) {
  // Prediction goes first so that the gain in update already includes the added process variance.
  predict();
  update(measurement);
}

}  // namespace zorvela::sidepair
