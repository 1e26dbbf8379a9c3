#include "ethology_engine/features.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/unicode_case.h"
#include "ethology_engine/values.h"

namespace zorvela::ethology {

double path_length(std::span<const double> xs, std::span<const double> ys) {
  if (xs.size() < 2 || xs.size() != ys.size()) return 0.0;
  double total = 0.0;
  for (std::size_t i = 1; i < xs.size(); ++i) total += std::hypot(xs[i] - xs[i - 1], ys[i] - ys[i - 1]);
  return total;
}

double perpendicular_distance_to_axis(double x, double y, double head_x, double head_y, double tail_x, double tail_y) {
  const double axis_x = tail_x - head_x;
  const double axis_y = tail_y - head_y;
  const double axis_length = std::hypot(axis_x, axis_y);
  if (axis_length <= 1e-9) return 0.0;
  return std::fabs(axis_y * x - axis_x * y + tail_x * head_y - tail_y * head_x) / axis_length;
}

namespace {

// Trimmed, lower-cased, "-" as "_"; ASCII texts skip the Unicode tables.
std::string normalised(const std::optional<std::string>& text) {
  if (!text) return {};
  std::string_view s = strip_text(*text);
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.assign(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  } else {
    out = unicode::lower(s);
  }
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

bool is_anatomical_series(const std::string& s) {
  return s == "body_centerline" || s == "tail_midline" || s == "pose_centerline" || s == "anatomical_tail" ||
         s == "fish_pose_centerline";
}

}  // namespace

PoseMetrics pose_metrics_for_point(const TrackPoint& p) {
  PoseMetrics m;
  const bool anatomical_tail_series = p.tail_points_semantics && is_anatomical_series(normalised(p.tail_points_semantics));
  const bool has_head_tail = p.head_x && p.head_y && p.tail_tip_x && p.tail_tip_y &&
                             !(p.body_axis_source && normalised(p.body_axis_source) == "motion_axis_proxy");
  if (has_head_tail) m.head_tail_length_px = std::hypot(*p.head_x - *p.tail_tip_x, *p.head_y - *p.tail_tip_y);
  if (anatomical_tail_series) m.centerline_length_px = path_length(p.tail_points_x, p.tail_points_y);
  if (m.centerline_length_px <= 0.0 && m.head_tail_length_px > 0.0) m.centerline_length_px = m.head_tail_length_px;
  if (m.head_tail_length_px > 1e-6 && m.centerline_length_px > 0.0)
    m.body_bend_index = std::max(0.0, m.centerline_length_px / m.head_tail_length_px - 1.0);
  const bool series_pairs = p.tail_points_x.size() == p.tail_points_y.size();
  if (has_head_tail && anatomical_tail_series && p.tail_points_x.size() >= 3 && series_pairs) {
    double peak = 0.0;
    for (std::size_t i = 0; i < p.tail_points_x.size(); ++i)
      peak = std::max(peak, perpendicular_distance_to_axis(p.tail_points_x[i], p.tail_points_y[i], *p.head_x, *p.head_y,
                                                           *p.tail_tip_x, *p.tail_tip_y));
    m.tail_amplitude_px = peak;
  }
  m.pose_confidence = std::max(0.0, std::min(1.0, p.native_pose_confidence.value_or(0.0)));
  m.has_pose = has_head_tail || (anatomical_tail_series && p.tail_points_x.size() >= 2 && series_pairs);
  return m;
}

std::vector<double> threshold_values(const Thresholds& t) {
  return {t.pause_speed, t.explore_speed, t.cruise_speed, t.burst_speed, t.turn_speed, t.burst_acceleration};
}

namespace {

constexpr std::string_view kPause = "pause", kReorientation = "reorientation", kBurst = "burst_swim",
                           kCruise = "cruise", kExploratory = "exploratory_swim";
constexpr std::string_view kZones[] = {"unmapped_zone",  "center_zone",     "top_zone",         "bottom_zone",
                                       "left_zone",      "right_zone",      "top_left_zone",    "top_right_zone",
                                       "bottom_left_zone", "bottom_right_zone"};

}  // namespace

std::string_view intern_label(std::string_view text) {
  for (std::string_view s : {kPause, kReorientation, kBurst, kCruise, kExploratory})
    if (s == text) return s;
  for (std::string_view z : kZones)
    if (z == text) return z;
  static std::mutex mutex;
  static std::unordered_set<std::string> pool;
  std::lock_guard lock(mutex);
  return *pool.emplace(text).first;
}

std::string_view classify_motion_state(double speed, double acceleration, double angular_speed, const Thresholds& t) {
  if (speed <= t.pause_speed) return kPause;
  if (angular_speed >= t.turn_speed && speed >= t.explore_speed) return kReorientation;
  if (speed >= t.burst_speed || acceleration >= t.burst_acceleration) return kBurst;
  if (speed >= t.cruise_speed) return kCruise;
  return kExploratory;
}

std::string_view zone_label_for(std::optional<double> x_zone, std::optional<double> y_zone) {
  if (!x_zone || !y_zone || *x_zone <= 0 || *y_zone <= 0) return kZones[0];
  const int h = *x_zone < 33.33 ? 0 : (*x_zone > 66.67 ? 2 : 1);  // left, center, right
  const int v = *y_zone < 33.33 ? 0 : (*y_zone > 66.67 ? 2 : 1);  // top, middle, bottom
  static constexpr int kTable[3][3] = {
      // h: left, center, right
      {6, 2, 7},  // top
      {4, 1, 5},  // middle
      {8, 3, 9},  // bottom
  };
  return kZones[kTable[v][h]];
}

double angular_delta_degrees(std::optional<double> left, std::optional<double> right) {
  if (!left || !right) return 0.0;
  double m = std::fmod(*right - *left + 180.0, 360.0);
  if (m < 0) m += 360.0;  // floored modulo: the sign of the divisor, as Python's %
  return std::fabs(m - 180.0);
}

std::pair<std::vector<FrameFeature>, Thresholds> build_frame_features(std::span<const TrackPoint> points) {
  std::pair<std::vector<FrameFeature>, Thresholds> result;
  auto& features = result.first;
  Thresholds& t = result.second;
  if (points.size() < 2) return result;
  features.resize(points.size());

  std::vector<double> speeds, accelerations, angular_speeds;
  speeds.reserve(points.size());
  accelerations.reserve(points.size());
  angular_speeds.reserve(points.size());
  double previous_speed = 0.0;
  std::optional<double> previous_heading;
  constexpr double kDegrees = 180.0 / 3.14159265358979323846;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const TrackPoint& p = points[i];
    FrameFeature& f = features[i];
    f.frame = p.frame;
    f.time_sec = p.time_sec;
    f.x = p.x;
    f.y = p.y;
    const PoseMetrics pose = pose_metrics_for_point(p);
    f.head_tail_length_px = pose.head_tail_length_px;
    f.centerline_length_px = pose.centerline_length_px;
    f.body_bend_index = pose.body_bend_index;
    f.tail_amplitude_px = pose.tail_amplitude_px;
    f.pose_confidence = pose.pose_confidence;
    f.has_pose = pose.has_pose;
    f.zone_label = zone_label_for(p);
    if (i == 0 || p.frame - points[i - 1].frame > 1) {
      f.segment_start = true;
      previous_heading.reset();
      previous_speed = 0.0;
      continue;
    }
    const TrackPoint& q = points[i - 1];
    const double diff = p.time_sec - q.time_sec;
    const double dt = 1e-06 < diff ? diff : 1e-06;  // NaN keeps the floor
    const double dx = p.x - q.x, dy = p.y - q.y;
    const double distance = std::hypot(dx, dy);
    const double speed = distance / dt;
    const double acceleration = std::fabs(speed - previous_speed) / dt;
    std::optional<double> heading = previous_heading;
    if (distance > 0) heading = std::atan2(dy, dx) * kDegrees;
    const double angular_speed = angular_delta_degrees(previous_heading, heading) / dt;
    f.speed_px_per_sec = speed;
    f.acceleration_px_per_sec2 = acceleration;
    f.heading_deg = heading;
    f.angular_speed_deg_per_sec = angular_speed;
    if (speed > 0) speeds.push_back(speed);
    if (acceleration > 0) accelerations.push_back(acceleration);
    if (angular_speed > 0) angular_speeds.push_back(angular_speed);
    previous_speed = speed;
    previous_heading = heading;
  }

  double mean_speed = 0.0, speed_std = 0.0;
  if (!speeds.empty()) {
    mean_speed = exact_mean(speeds);
    if (speeds.size() > 1) {
      ExactSum squares;
      for (double s : speeds) squares.add((s - mean_speed) * (s - mean_speed));
      speed_std = std::sqrt(squares.value() / static_cast<double>(speeds.size()));
    }
  }
  // Each list is sorted once; the percentiles of one list share the sort.
  auto sorted_percentile = [](const std::vector<double>& s, double pct, double fallback) {
    const std::size_t n = s.size();
    if (n == 0) return fallback;
    if (n == 1) return s[0];
    const double pos = static_cast<double>(n - 1) * std::max(0.0, std::min(100.0, pct)) / 100.0;
    const double lower = std::floor(pos), upper = std::ceil(pos);
    const auto lo = static_cast<std::size_t>(lower), hi = static_cast<std::size_t>(upper);
    if (lo == hi) return s[lo];
    const double w = pos - lower;
    return s[lo] * (1.0 - w) + s[hi] * w;
  };
  auto finite_sorted = [](std::vector<double>& v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double d) { return !std::isfinite(d); }), v.end());
    std::sort(v.begin(), v.end());
  };
  finite_sorted(speeds);
  finite_sorted(accelerations);
  finite_sorted(angular_speeds);
  t.pause_speed = std::max(1.0, sorted_percentile(speeds, 20, 0.0) * 0.5);
  t.explore_speed = std::max(1.0, sorted_percentile(speeds, 35, mean_speed));
  t.cruise_speed = std::max(2.0, sorted_percentile(speeds, 60, mean_speed));
  t.burst_speed = std::max({3.0, sorted_percentile(speeds, 90, mean_speed + speed_std), mean_speed + speed_std});
  t.turn_speed = std::max(90.0, sorted_percentile(angular_speeds, 85, 90.0));
  t.burst_acceleration = std::max(10.0, sorted_percentile(accelerations, 90, 10.0));

  for (FrameFeature& f : features)
    f.state_label = classify_motion_state(f.speed_px_per_sec, f.acceleration_px_per_sec2, f.angular_speed_deg_per_sec, t);
  return result;
}

}  // namespace zorvela::ethology
