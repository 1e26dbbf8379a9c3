/*
 * Turns a track of positions and poses into per-frame features, then labels each frame with a
 * motion state. The entry points at the end wrap samples, sample pointers or columns in an
 * adapter, so that one template, build_features, serves all three. It works in two passes: the
 * first measures pose, zone, speed, acceleration and turning, and the second classifies the
 * frames. The second pass has to wait, because its thresholds are percentiles of the speeds, turns
 * and accelerations gathered by the first. Exported measures such as pose_metrics and
 * zone_label_for share their inline bodies with the builder, so both give the same results.
 */
#include "ethology_engine/features.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/stats.h"
#include "common/unicode_case.h"
#include "ethology_engine/values.h"

namespace zorvela::ethology {

namespace {

// Inline here, where every frame's centre line is measured.
[[gnu::always_inline]] inline double path_length_of(std::span<const double> xs, std::span<const double> ys) {
  // Lists of unequal length give 0 instead of a partial sum. ColumnSource cuts its x and y rows
  // separately, so such a pair can arrive here.
  if (xs.size() < 2 || xs.size() != ys.size()) return 0.0;
  double total = 0.0;
  std::size_t i = 1;
  // Two steps at a time, summed in their order.
  for (; i + 1 < xs.size(); i += 2) {
    double first, second;
    hypot_pair_of(xs[i] - xs[i - 1], ys[i] - ys[i - 1], xs[i + 1] - xs[i], ys[i + 1] - ys[i], first, second);
    // Two separate additions, because total + (first + second) can round differently from adding
    // one step after the other.
    total += first;
    total += second;
  }
  // An even number of points leaves one step over: 4 points have 3 steps, the loop takes two and
  // stops at i = 3, and this adds the last.
  if (i < xs.size()) total += hypot_of(xs[i] - xs[i - 1], ys[i] - ys[i - 1]);
  return total;
}

}  // namespace

double path_length(std::span<const double> xs, std::span<const double> ys) { return path_length_of(xs, ys); }

// Twice the area of the triangle of point, head and tail, divided by the axis length. With the
// head at (0, 0), the tail at (10, 0) and the point at (3, 4) this is |-40| / 10 = 4. The axis
// counts as an endless line, so a point beyond either end is still measured at right angles to it.
// Head and tail in one place give 0 rather than a division by zero.
double perpendicular_distance_to_axis(double x, double y, double head_x, double head_y, double tail_x, double tail_y) {
  const double axis_x = tail_x - head_x;
  const double axis_y = tail_y - head_y;
  const double axis_length = hypot_of(axis_x, axis_y);
  if (axis_length <= 1e-9) return 0.0;
  return std::fabs(axis_y * x - axis_x * y + tail_x * head_y - tail_y * head_x) / axis_length;
}

namespace {

// Trimmed, lower-cased, "-" as "_". Short ASCII texts without white space at
// their ends (what trackers write) skip the Unicode tables and the heap.
std::string_view normalised(std::string_view raw, char (&buffer)[32], std::string& spill) {
  auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x7F; };
  // The empty check must come first, since front() and back() need a character. Only the ends are
  // tested for white space, so a space inside a short text still takes the fast path.
  bool ascii = !raw.empty() && raw.size() <= sizeof buffer && plain(raw.front()) && plain(raw.back());
  for (std::size_t i = 0; ascii && i < raw.size(); ++i) ascii = static_cast<unsigned char>(raw[i]) < 0x80;
  if (ascii) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      buffer[i] = c == '-' ? '_' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    // The view points into the caller's buffer, or into spill on the other path, so both must
    // outlive every use of the result.
    return std::string_view(buffer, raw.size());
  }
  spill = unicode::lower(strip_text(raw));
  for (char& c : spill)
    if (c == '-') c = '_';
  return spill;
}

// Expects text that has been through normalised(): "Tail-Midline" matches only after it has become
// "tail_midline".
bool is_anatomical_series(std::string_view s) {
  return s == "body_centerline" || s == "tail_midline" || s == "pose_centerline" || s == "anatomical_tail" ||
         s == "fish_pose_centerline";
}

}  // namespace

bool is_anatomical_tail_semantics(std::string_view text) {
  char buffer[32];
  std::string spill;
  return is_anatomical_series(normalised(text, buffer, spill));
}

bool is_motion_axis_proxy(std::string_view text) {
  char buffer[32];
  std::string spill;
  return normalised(text, buffer, spill) == "motion_axis_proxy";
}

namespace {

// The bodies of the per-frame measures, inline where frames are built: the
// exported names are called through the library's PLT, which keeps a
// frame's values in memory across each call.
[[gnu::always_inline]] inline PoseMetrics pose_metrics_of(const PoseInput& p) {
  PoseMetrics m;
  const bool anatomical_tail_series = p.anatomical_tail_series;
  // The four presence tests guard the dereferences below. A motion axis proxy rules out head and
  // tail tip even when all four coordinates are there.
  const bool has_head_tail = p.head_x && p.head_y && p.tail_tip_x && p.tail_tip_y && !p.motion_axis_proxy;
  if (has_head_tail) m.head_tail_length_px = hypot_of(*p.head_x - *p.tail_tip_x, *p.head_y - *p.tail_tip_y);
  if (anatomical_tail_series) m.centerline_length_px = path_length_of(p.tail_points_x, p.tail_points_y);
  // Without a usable series the centre line falls back to the straight head to tail distance,
  // which makes the bend index below exactly 0.
  if (m.centerline_length_px <= 0.0 && m.head_tail_length_px > 0.0) m.centerline_length_px = m.head_tail_length_px;
  // Relative extra length of the centre line: 120 px along the body over 100 px from head to tail
  // gives 0.2. A series that covers only part of the body can be shorter than the straight line,
  // and the clamp turns that negative value into 0.
  if (m.head_tail_length_px > 1e-6 && m.centerline_length_px > 0.0)
    m.body_bend_index = std::max(0.0, m.centerline_length_px / m.head_tail_length_px - 1.0);
  // The loops below index both lists by the length of the x list, so unequal lengths must be kept
  // out.
  const bool series_pairs = p.tail_points_x.size() == p.tail_points_y.size();
  if (has_head_tail && anatomical_tail_series && p.tail_points_x.size() >= 3 && series_pairs) {
    // perpendicular_distance_to_axis point by point, with the axis measured once.
    const double hx = *p.head_x, hy = *p.head_y, tx = *p.tail_tip_x, ty = *p.tail_tip_y;
    const double axis_x = tx - hx, axis_y = ty - hy;
    // hypot ignores the signs, so the axis is exactly as long as head to tail.
    const double axis_length = m.head_tail_length_px;
    double peak = 0.0;
    if (axis_length > 1e-9 && axis_length <= std::numeric_limits<double>::max()) {
      // Dividing by a positive length keeps the order of the distances, so
      // the largest distance is the largest numerator divided once.
      const double txhy = tx * hy, tyhx = ty * hx;
      double top = 0.0;
      for (std::size_t i = 0; i < p.tail_points_x.size(); ++i)
        top = std::max(top, std::fabs(axis_y * p.tail_points_x[i] - axis_x * p.tail_points_y[i] + txhy - tyhx));
      peak = top / axis_length;
    } else if (axis_length > 1e-9) {
      // Reached when the axis length overflowed to infinity. An infinite numerator then gives NaN,
      // and std::max(peak, d) keeps peak in that case, which a single division at the end could
      // not do.
      for (std::size_t i = 0; i < p.tail_points_x.size(); ++i) {
        const double d =
            std::fabs(axis_y * p.tail_points_x[i] - axis_x * p.tail_points_y[i] + tx * hy - ty * hx) / axis_length;
        peak = std::max(peak, d);
      }
    }
    m.tail_amplitude_px = peak;
  }
  // A missing confidence becomes 0, and a value such as 1.3 is cut to 1.
  m.pose_confidence = std::max(0.0, std::min(1.0, p.native_pose_confidence.value_or(0.0)));
  // Either head and tail tip or two paired series points are enough for a pose, whereas the
  // amplitude needs both the axis and three points.
  m.has_pose = has_head_tail || (anatomical_tail_series && p.tail_points_x.size() >= 2 && series_pairs);
  return m;
}

}  // namespace

PoseMetrics pose_metrics(const PoseInput& p) { return pose_metrics_of(p); }

namespace {

// A sample's pose fields, its two text fields already read as flags.
PoseInput pose_input_of(const TrackPoint& p, bool anatomical_tail_series, bool motion_axis_proxy) {
  PoseInput in;
  in.head_x = p.head_x, in.head_y = p.head_y, in.tail_tip_x = p.tail_tip_x, in.tail_tip_y = p.tail_tip_y;
  in.tail_points_x = p.tail_points_x, in.tail_points_y = p.tail_points_y;
  in.anatomical_tail_series = anatomical_tail_series;
  in.motion_axis_proxy = motion_axis_proxy;
  in.native_pose_confidence = p.native_pose_confidence;
  return in;
}

}  // namespace

PoseMetrics pose_metrics_for_point(const TrackPoint& p) {
  // A missing text reads as false, and the presence test before each && keeps the dereference
  // valid.
  return pose_metrics(pose_input_of(p,
                                    p.tail_points_semantics && is_anatomical_tail_semantics(*p.tail_points_semantics),
                                    p.body_axis_source && is_motion_axis_proxy(*p.body_axis_source)));
}

// The values carry no names here, so their position is all that tells them apart. Adding one in
// the middle shifts those behind it.
std::vector<double> threshold_values(const Thresholds& t) {
  return {t.pause_speed, t.explore_speed, t.cruise_speed, t.burst_speed, t.turn_speed, t.burst_acceleration};
}

namespace {

// These views refer to string literals, so a label stays valid after the builder has returned.
constexpr std::string_view kPause = "pause", kReorientation = "reorientation", kBurst = "burst_swim",
                           kCruise = "cruise", kExploratory = "exploratory_swim";
// zone_of picks entries by position: entry 0 is its answer for unusable coordinates and the others
// are the numbers in its kTable. Reordering this list means changing that table too.
constexpr std::string_view kZones[] = {"unmapped_zone",    "center_zone",      "top_zone",      "bottom_zone",
                                       "left_zone",        "right_zone",       "top_left_zone", "top_right_zone",
                                       "bottom_left_zone", "bottom_right_zone"};

}  // namespace

// Returns a view that does not depend on the caller's text. The built-in labels are tried first
// and need no lock; other texts get one pooled copy per distinct value.
std::string_view intern_label(std::string_view text) {
  for (std::string_view s : {kPause, kReorientation, kBurst, kCruise, kExploratory})
    if (s == text) return s;
  for (std::string_view z : kZones)
    if (z == text) return z;
  static std::mutex mutex;
  // Elements of an unordered_set keep their address when it rehashes, and nothing is erased here,
  // so views handed out earlier stay valid as the pool grows.
  static std::unordered_set<std::string> pool;
  std::lock_guard lock(mutex);
  return *pool.emplace(text).first;
}

namespace {

// The order of the tests decides between states. A frame at or below the pause speed is a pause
// however fast it turns, and a fast turn counts as reorientation only from the explore speed up.
// With an explore speed of 20, a frame at speed 12 that turns quickly goes on to the burst test,
// where a high acceleration alone is enough.
[[gnu::always_inline]] inline std::string_view classify_of(double speed, double acceleration, double angular_speed,
                                                           const Thresholds& t) {
  if (speed <= t.pause_speed) return kPause;
  if (angular_speed >= t.turn_speed && speed >= t.explore_speed) return kReorientation;
  if (speed >= t.burst_speed || acceleration >= t.burst_acceleration) return kBurst;
  if (speed >= t.cruise_speed) return kCruise;
  return kExploratory;
}

// Splits each axis into thirds at 33.33 and 66.67, with both limits belonging to the middle third.
// A missing coordinate, or one at or below 0, gives the unmapped zone. For x = 20 and y = 80, h is
// 0 and v is 2, so the table gives 8, "bottom_left_zone".
[[gnu::always_inline]] inline std::string_view zone_of(std::optional<double> x_zone, std::optional<double> y_zone) {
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

// Smallest angle between two headings, from 0 to 180 with the turning direction dropped. From 170
// to -170, v is -160, m becomes 200 and the result is 20 rather than 340. A missing heading counts
// as no turn.
[[gnu::always_inline]] inline double angular_delta_of(std::optional<double> left, std::optional<double> right) {
  if (!left || !right) return 0.0;
  const double v = *right - *left + 180.0;
  double m;
  // Two headings in degrees give v in [-180, 540]: one 360 off or on is
  // exact there (the operands are within a factor of two), as fmod is.
  if (v >= 0.0 && v < 720.0) {
    m = v < 360.0 ? v : v - 360.0;
  } else if (v < 0.0 && v > -360.0) {
    m = v + 360.0;
  } else {
    m = std::fmod(v, 360.0);
    if (m < 0) m += 360.0;  // floored modulo: the sign of the divisor, as Python's %
  }
  return std::fabs(m - 180.0);
}

}  // namespace

std::string_view classify_motion_state(double speed, double acceleration, double angular_speed, const Thresholds& t) {
  return classify_of(speed, acceleration, angular_speed, t);
}

std::string_view zone_label_for(std::optional<double> x_zone, std::optional<double> y_zone) {
  return zone_of(x_zone, y_zone);
}

double angular_delta_degrees(std::optional<double> left, std::optional<double> right) {
  return angular_delta_of(left, right);
}

namespace {

// The three ways samples reach the builder, read field by field.
struct PointSource {
  std::span<const TrackPoint> points;
  std::size_t size() const { return points.size(); }
  const TrackPoint& at(std::size_t i) const { return points[i]; }
};

// Each entry is dereferenced unchecked, so the list must not hold null pointers.
struct PointerSource {
  std::span<const TrackPoint* const> points;
  std::size_t size() const { return points.size(); }
  const TrackPoint& at(std::size_t i) const { return *points[i]; }
};

// One of the two text fields read as a flag, the last distinct text
// remembered: a track's samples mostly carry the same text.
template <bool (*Read)(std::string_view)>
class TextFlag {
 public:
  bool operator()(const std::optional<std::string>& text) {
    if (!text) return false;
    // known_ tells a last_ that was never filled from a remembered text that happens to be empty.
    if (!known_ || *text != last_) {
      last_ = *text;
      value_ = Read(last_);
      known_ = true;
    }
    return value_;
  }

 private:
  std::string last_;
  bool value_ = false, known_ = false;
};

// Gives build_features the same interface as ColumnSource. The two flags are mutable because
// reading a pose through a const object updates what they remember, so one instance must not be
// used from several threads at once.
template <typename Points>
struct HeldPoints {
  const Points& source;
  mutable TextFlag<is_anatomical_tail_semantics> anatomical;
  mutable TextFlag<is_motion_axis_proxy> proxy;
  std::size_t size() const { return source.size(); }
  std::int64_t frame(std::size_t i) const { return source.at(i).frame; }
  bool breaks(std::size_t i) const { return source.at(i).segment_start; }
  double time_sec(std::size_t i) const { return source.at(i).time_sec; }
  double x(std::size_t i) const { return source.at(i).x; }
  double y(std::size_t i) const { return source.at(i).y; }
  std::string_view zone(std::size_t i) const {
    const TrackPoint& p = source.at(i);
    return zone_of(p.x_zone, p.y_zone);
  }
  PoseMetrics pose(std::size_t i) const {
    // pose_metrics_for_point, with each distinct text read once.
    const TrackPoint& p = source.at(i);
    return pose_metrics_of(pose_input_of(p, anatomical(p.tail_points_semantics), proxy(p.body_axis_source)));
  }
};

struct ColumnSource {
  const TrackColumns& c;
  // NaN marks a missing cell, and a null column means that the value is missing for every sample.
  static std::optional<double> cell(const double* column, std::size_t i) {
    if (!column || std::isnan(column[i])) return std::nullopt;
    return column[i];
  }
  // Rows lie one after another, width cells each, and the first NaN ends the row. With width 5,
  // row 2 starts at cell 10, and 4, 6, 9, NaN, NaN gives three points.
  static std::span<const double> row(const double* matrix, std::size_t width, std::size_t i) {
    if (!matrix) return {};
    const double* begin = matrix + i * width;
    std::size_t n = 0;
    while (n < width && !std::isnan(begin[n])) ++n;
    return {begin, n};
  }
  std::size_t size() const { return c.size; }
  std::int64_t frame(std::size_t i) const { return c.frame[i]; }
  // Columns carry no break marks, so only gaps in the frame numbers split such a track.
  bool breaks(std::size_t) const { return false; }
  double time_sec(std::size_t i) const { return c.time_sec[i]; }
  double x(std::size_t i) const { return c.x[i]; }
  double y(std::size_t i) const { return c.y[i]; }
  std::string_view zone(std::size_t i) const { return zone_of(cell(c.x_zone, i), cell(c.y_zone, i)); }
  PoseMetrics pose(std::size_t i) const {
    PoseInput in;
    in.head_x = cell(c.head_x, i), in.head_y = cell(c.head_y, i);
    in.tail_tip_x = cell(c.tail_tip_x, i), in.tail_tip_y = cell(c.tail_tip_y, i);
    in.tail_points_x = row(c.tail_points_x, c.tail_points_x_width, i);
    in.tail_points_y = row(c.tail_points_y, c.tail_points_y_width, i);
    // A per-sample column takes precedence over the single value for the whole track.
    in.anatomical_tail_series =
        c.anatomical_tail_series ? c.anatomical_tail_series[i] != 0 : c.anatomical_tail_series_all;
    in.motion_axis_proxy = c.motion_axis_proxy ? c.motion_axis_proxy[i] != 0 : c.motion_axis_proxy_all;
    in.native_pose_confidence = cell(c.native_pose_confidence, i);
    return pose_metrics_of(in);
  }
};

template <typename Samples>
std::pair<std::vector<FrameFeature>, Thresholds> build_features(const Samples& points) {
  std::pair<std::vector<FrameFeature>, Thresholds> result;
  auto& features = result.first;
  Thresholds& t = result.second;
  // A single sample has no step to measure, so the result is an empty feature list with the
  // thresholds as they were constructed.
  if (points.size() < 2) return result;
  // Each record is made where it is filled, so the list is written once.
  features.reserve(points.size());

  // Written by index into lists of the most they can hold, cut to size after.
  std::vector<double> speeds(points.size()), accelerations(points.size()), angular_speeds(points.size());
  std::size_t n_speeds = 0, n_accelerations = 0, n_angular_speeds = 0;
  double previous_speed = 0.0;
  std::optional<double> previous_heading;
  constexpr double kDegrees = 180.0 / 3.14159265358979323846;
  for (std::size_t i = 0; i < points.size(); ++i) {
    FrameFeature& f = features.emplace_back();
    f.frame = points.frame(i);
    f.time_sec = points.time_sec(i);
    f.x = points.x(i);
    f.y = points.y(i);
    const PoseMetrics pose = points.pose(i);
    f.head_tail_length_px = pose.head_tail_length_px;
    f.centerline_length_px = pose.centerline_length_px;
    f.body_bend_index = pose.body_bend_index;
    f.tail_amplitude_px = pose.tail_amplitude_px;
    f.pose_confidence = pose.pose_confidence;
    f.has_pose = pose.has_pose;
    f.zone_label = points.zone(i);
    // The i == 0 test must come first, because the next one reads frame i - 1. Frames 10 and 12
    // are split, 10 and 11 are not. A starting frame keeps its pose and zone but adds nothing to
    // the lists behind the thresholds, and resetting the previous values keeps motion from being
    // measured across the gap. The acceleration of the next frame is therefore taken from speed 0.
    if (i == 0 || f.frame - points.frame(i - 1) > 1 || points.breaks(i)) {
      f.segment_start = true;
      previous_heading.reset();
      previous_speed = 0.0;
      continue;
    }
    const double diff = f.time_sec - points.time_sec(i - 1);
    // Equal or backward time stamps get the floor as well, so the divisions below never meet zero.
    const double dt = 1e-06 < diff ? diff : 1e-06;  // NaN keeps the floor
    const double dx = f.x - points.x(i - 1), dy = f.y - points.y(i - 1);
    const double distance = hypot_of(dx, dy);
    const double speed = distance / dt;
    const double acceleration = std::fabs(speed - previous_speed) / dt;
    // A frame without movement keeps the last heading. Its turn is then 0, and the next real step
    // is compared with the last direction in which the animal moved.
    std::optional<double> heading = previous_heading;
    if (distance > 0) heading = std::atan2(dy, dx) * kDegrees;
    const double angular_speed = angular_delta_of(previous_heading, heading) / dt;
    f.speed_px_per_sec = speed;
    f.acceleration_px_per_sec2 = acceleration;
    f.heading_deg = heading;
    f.angular_speed_deg_per_sec = angular_speed;
    // Only positive values enter the lists, so motionless frames do not pull the percentiles down.
    if (speed > 0) speeds[n_speeds++] = speed;
    if (acceleration > 0) accelerations[n_accelerations++] = acceleration;
    if (angular_speed > 0) angular_speeds[n_angular_speeds++] = angular_speed;
    previous_speed = speed;
    previous_heading = heading;
  }

  // Cuts off the unused zeros at the end, which would otherwise count as measurements in the
  // statistics below.
  speeds.resize(n_speeds);
  accelerations.resize(n_accelerations);
  angular_speeds.resize(n_angular_speeds);

  double mean_speed = 0.0, speed_std = 0.0;
  if (!speeds.empty()) {
    std::size_t n = 0;
    auto all = [](double) { return true; };
    mean_speed = exact_sum_of(
                     speeds, [](double s) { return s; }, all, n) /
                 static_cast<double>(n);
    // A single speed leaves the deviation at 0, so spread equals the mean.
    if (speeds.size() > 1) {
      const double m = mean_speed;
      const double squares = exact_sum_of(
          speeds, [m](double s) { return (s - m) * (s - m); }, all, n);
      speed_std = std::sqrt(squares / static_cast<double>(n));
    }
  }
  // Percentiles need only a few order statistics of each list: select them
  // instead of sorting the whole list.
  auto percentiles = [](std::vector<double>& v, std::initializer_list<double> pcts,
                        std::initializer_list<double> fallbacks) {
    return stats::percentiles_weighted_ranks_inplace(v, pcts, fallbacks);
  };
  const double spread = mean_speed + speed_std;
  const auto sp = percentiles(speeds, {20, 35, 60, 90}, {0.0, mean_speed, mean_speed, spread});
  const auto ang = percentiles(angular_speeds, {85}, {90.0});
  const auto acc = percentiles(accelerations, {90}, {10.0});
  // The fixed minimums keep a nearly motionless track from getting thresholds close to zero. Speed
  // percentiles of 8, 12, 20 and 45 with a spread of 40 give pause 4, explore 12, cruise 20 and
  // burst 45. Halving the lowest percentile and raising the minimums from 1 to 3 keeps the four
  // speeds in ascending order.
  t.pause_speed = std::max(1.0, sp[0] * 0.5);
  t.explore_speed = std::max(1.0, sp[1]);
  t.cruise_speed = std::max(2.0, sp[2]);
  t.burst_speed = std::max({3.0, sp[3], spread});
  t.turn_speed = std::max(90.0, ang[0]);
  t.burst_acceleration = std::max(10.0, acc[0]);

  // Runs over all frames, segment starts included, so each one gets a label.
  for (FrameFeature& f : features)
    f.state_label = classify_of(f.speed_px_per_sec, f.acceleration_px_per_sec2, f.angular_speed_deg_per_sec, t);
  return result;
}

}  // namespace

std::pair<std::vector<FrameFeature>, Thresholds> build_frame_features(std::span<const TrackPoint> points) {
  // HeldPoints keeps a reference to source, so source has to be a named local that lives until
  // build_features returns. The empty flags start afresh with each call.
  const PointSource source{points};
  return build_features(HeldPoints<PointSource>{source, {}, {}});
}

std::pair<std::vector<FrameFeature>, Thresholds> build_frame_features(std::span<const TrackPoint* const> points) {
  const PointerSource source{points};
  return build_features(HeldPoints<PointerSource>{source, {}, {}});
}

std::pair<std::vector<FrameFeature>, Thresholds> build_frame_features(const TrackColumns& columns) {
  return build_features(ColumnSource{columns});
}

}  // namespace zorvela::ethology
