/*
 * Reads loosely typed JSON into numbers, points and volume bounds, and reduces numeric series to
 * JSON statistics. The readers build on member and number_of and report unusable input as an empty
 * optional, while parameter throws instead. The numeric half works on spans that the caller owns
 * and keeps no state between calls. summary, bouts and autocorrelation_relaxation return JSON that
 * the report copies in under its own keys. Axis 2 is height in both the points and the volume
 * bounds, so the two can be compared index by index.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include <Eigen/Eigenvalues>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "common/stats.h"
#include "dedor_metrics/dedor_metrics.h"
#include "detail.h"

namespace zorvela::dedor_metrics {

namespace detail {

// Booleans count as 1 and 0. Text, null, arrays and objects give no value, so a caller that
// accepts numeric text has to parse it before coming here.
std::optional<double> number_of(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// The pointer refers into the object and lasts only as long as that element does. A key that holds
// JSON null still yields a non-null pointer; nullptr means the key is absent or the value is not
// an object.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A key that is present but falsy is passed over, so a later key can still supply the value. This
// differs from member, which reports presence alone.
const json::Value* first_present(const json::Value& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const json::Value* v = member(object, key);
    if (v && py::truthy(*v)) return v;
  }
  return nullptr;
}

// Strings come back without quotes, and booleans use the Python spelling "True" and "False" rather
// than the JSON one. Floats are split from integers so that they take the Python float form.
std::string text_of(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return json::python_float_repr(v.get<double>());
  if (v.is_number()) return json::dumps(v);
  return json::dumps(v, json::compact(false));
}

double norm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Divides by the size without a check, so an empty span gives NaN. Both callers here make sure
// there is at least one value first.
double mean(std::span<const double> values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace detail

using namespace detail;

namespace {

// A bound as the range message writes it: whole values without a point.
std::string bound_text(double v) {
  // The 1e16 limit keeps the cast well inside the 64-bit integer range. A bound of 10.0 is written
  // as 10, while 0.5 keeps its float form.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16)
    return json::dumps(json::Value(static_cast<std::int64_t>(v)));
  return json::python_float_repr(v);
}

// A coordinate of a world object: numbers, booleans and numeric text.
std::optional<double> coordinate(const json::Value& world, const char* key) {
  // Only this reader parses numeric text; the flat world_x, world_y and world_z fields go straight
  // to number_of and refuse strings.
  const json::Value* v = member(world, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return py::parse_float(v->get_ref<const std::string&>());
  return number_of(*v);
}

}  // namespace

// A missing key takes the default, but a stored null does not: it fails the conversion and throws.
// The default goes through the same range test as a stored value.
double parameter(const json::Value& values, const std::string& key, double default_value, double low, double high) {
  double value = default_value;
  if (const json::Value* stored = member(values, key.c_str())) {
    std::optional<double> converted;
    if (stored->is_string()) converted = py::parse_float(stored->get_ref<const std::string&>());
    else converted = number_of(*stored);
    if (!converted)
      throw std::invalid_argument(key + " must be a number, not " + json::dumps(*stored, json::compact(false)));
    value = *converted;
  }
  // Both ends are allowed. With low 0 and high 1, a value of 1 passes, and 5 throws a message that
  // ends in "between 0 and 1".
  if (std::isfinite(value) && low <= value && value <= high) return value;
  throw std::invalid_argument(key + " must be finite and between " + bound_text(low) + " and " + bound_text(high));
}

// Explicit coordinate bounds win over plain extents. Either form must supply three usable axes,
// since one bad axis makes the whole result empty.
std::optional<VolumeBounds> volume_bounds(const json::Value* value) {
  if (!value || !value->is_object()) return std::nullopt;
  // Once this object exists there is no way back to the width, depth and height fields: a
  // malformed axis returns empty even if those fields are good.
  if (const json::Value* bounds = member(*value, "coordinate_bounds_cm"); bounds && bounds->is_object()) {
    VolumeBounds out{};
    int axis = 0;
    for (const char* name : {"x", "depth", "height"}) {
      const json::Value* pair = member(*bounds, name);
      if (!pair || !pair->is_array() || pair->size() != 2) return std::nullopt;
      auto lo = number_of((*pair)[0]), hi = number_of((*pair)[1]);
      // The negated comparison also refuses equal ends, so upper is strictly greater than lower on
      // each axis that gets stored.
      if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi) || !(*lo < *hi)) return std::nullopt;
      out.lower[axis] = *lo;
      out.upper[axis] = *hi;
      ++axis;
    }
    return out;
  }
  VolumeBounds out{};
  int axis = 0;
  // The second name is tried when the first is absent or not numeric. A numeric but non-positive
  // first value ends the search and then fails the check below, so width_cm of -1 is not rescued
  // by x_cm of 40.
  for (auto [first, second] : {std::pair{"width_cm", "x_cm"}, {"depth_cm", "y_cm"}, {"height_cm", "z_cm"}}) {
    std::optional<double> extent;
    for (const char* name : {first, second}) {
      if (const json::Value* v = member(*value, name)) {
        if ((extent = number_of(*v))) break;
      }
    }
    if (!extent || !std::isfinite(*extent) || *extent <= 0.0) return std::nullopt;
    out.lower[axis] = 0.0;
    out.upper[axis] = *extent;
    ++axis;
  }
  return out;
}

// A row with a world_3d_cm object is read from that object alone; one missing coordinate there
// rejects the row without trying the flat fields. Rows without the object use the flat fields and
// count as "stereo".
std::optional<RowReading> read_point(const json::Value& row) {
  RowReading r;
  const json::Value* world = member(row, "world_3d_cm");
  if (world && world->is_object()) {
    int axis = 0;
    for (const char* key : {"x_cm", "depth_cm", "height_cm"}) {
      auto c = coordinate(*world, key);
      if (!c) return std::nullopt;
      r.point[axis++] = *c;
    }
    const json::Value* mode = member(*world, "measurement_mode");
    r.mode = mode && py::truthy(*mode) ? text_of(*mode) : "unknown";
    const json::Value* estimated = member(*world, "estimated_axes");
    r.estimated = estimated && py::truthy(*estimated);
  } else {
    int axis = 0;
    for (const char* key : {"world_x", "world_y", "world_z"}) {
      const json::Value* v = member(row, key);
      auto c = v ? number_of(*v) : std::nullopt;
      if (!c) return std::nullopt;
      r.point[axis++] = *c;
    }
    r.mode = "stereo";
  }
  for (double c : r.point)
    if (!std::isfinite(c)) return std::nullopt;
  // The first key present decides, even when its value is not a number. A null confidence
  // therefore leaves the reading without one, though combined_confidence may hold a number.
  for (const char* key : {"confidence", "combined_confidence", "detector_confidence"}) {
    if (const json::Value* v = member(row, key)) {
      r.confidence = number_of(*v);
      break;
    }
  }
  return r;
}

// The negated test catches NaN as well as near-zero lengths, so a vector with no usable direction
// gives no value instead of a division by almost nothing.
std::optional<Vec3> unit(const Vec3& vector) {
  const double length = norm(vector);
  if (!(length > 1e-9)) return std::nullopt;
  return Vec3{vector[0] / length, vector[1] / length, vector[2] / length};
}

// Non-finite values are dropped before anything is computed. With nothing left, the same four keys
// are still written, as null, so readers find one fixed shape.
json::Value summary(std::span<const double> values) {
  std::vector<double> finite;
  finite.reserve(values.size());
  for (double v : values)
    if (std::isfinite(v)) finite.push_back(v);
  json::Value out = json::Value::object();
  if (finite.empty()) {
    for (const char* key : {"mean", "median", "p05", "p95"}) out[key] = nullptr;
    return out;
  }
  out["mean"] = mean(finite);
  // Only a few order statistics are needed: select them in ascending order
  // instead of sorting the whole series.
  const std::size_t n = finite.size();
  // Gives the lower of the two ranks around a percentile. For n = 10 the 5th percentile falls at
  // 0.45, so ranks 0 and 1 are needed; the 95th falls at 8.55, so ranks 8 and 9.
  auto rank_of = [n](double q) { return static_cast<std::size_t>(static_cast<double>(n - 1) * q / 100.0); };
  stats::place_ranks(finite, {rank_of(5.0), rank_of(5.0) + 1, (n - 1) / 2, n / 2, rank_of(95.0), rank_of(95.0) + 1});
  out["median"] = stats::median_sorted(finite);
  out["p05"] = stats::percentile_closest_ranks_sorted(finite, 5.0);
  out["p95"] = stats::percentile_closest_ranks_sorted(finite, 95.0);
  return out;
}

// Counts groups linked by chains of short distances, reading pairwise as an n by n row-major
// table. With a threshold of 2 and points at 0, 2 and 4 on a line, the ends are 4 apart but the
// middle one joins them, so the count is 1. Zero points give 0.
std::int64_t components(std::span<const double> pairwise, std::size_t n, double threshold) {
  std::vector<char> visited(n, 0);
  std::vector<std::size_t> stack;
  std::int64_t count = 0;
  for (std::size_t start = 0; start < n; ++start) {
    if (visited[start]) continue;
    ++count;
    visited[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::size_t c = stack.back();
      stack.pop_back();
      for (std::size_t j = 0; j < n; ++j) {
        if (!visited[j] && pairwise[c * n + j] <= threshold) {
          // Marking on push, not on pop, keeps a point from entering the stack twice.
          visited[j] = 1;
          stack.push_back(j);
        }
      }
    }
  }
  return count;
}

// Returns volume and elongation from the eigenvalues of the population covariance, whose square
// roots serve as semi-axes. Variances 4, 1 and 1 give a volume of about 8.38 and an elongation of
// 2. Fewer than two points give 0 and 1.
std::pair<double, double> ellipsoid_proxy(std::span<const Vec3> points) {
  const std::size_t n = points.size();
  if (n < 2) return {0.0, 1.0};
  Eigen::Vector3d m = Eigen::Vector3d::Zero();
  for (const auto& p : points) m += Eigen::Vector3d(p[0], p[1], p[2]);
  m /= static_cast<double>(n);
  Eigen::Matrix3d c = Eigen::Matrix3d::Zero();
  for (const auto& p : points) {
    Eigen::Vector3d d = Eigen::Vector3d(p[0], p[1], p[2]) - m;
    c += d * d.transpose();
  }
  c /= static_cast<double>(n);
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(c, Eigen::EigenvaluesOnly);
  // Rounding can push a zero eigenvalue slightly negative, which would turn the square roots into
  // NaN.
  std::array<double, 3> l{std::max(0.0, solver.eigenvalues()[0]), std::max(0.0, solver.eigenvalues()[1]),
                          std::max(0.0, solver.eigenvalues()[2])};
  std::sort(l.begin(), l.end(), std::greater<>());
  // Three points or fewer lie in one plane, so they enclose no volume.
  const double volume = n >= 4 ? (4.0 / 3.0) * M_PI * std::sqrt(l[0]) * std::sqrt(l[1]) * std::sqrt(l[2]) : 0.0;
  const double elongation = l[0] != 0.0 ? std::sqrt(l[0] / std::max(l[1], 1e-12)) : 1.0;
  return {volume, elongation};
}

// Samples must be in ascending frame order. A bout ends at an inactive sample or at a gap in the
// frame numbers, and is kept if it lasts at least minimum_s.
json::Value bouts(std::span<const std::pair<std::int64_t, bool>> samples, double fps, double minimum_s) {
  json::Value out = json::Value::array();
  std::optional<std::int64_t> start, prior;
  auto close = [&](std::int64_t end) {
    // Both end frames count: frames 10 to 12 at 10 fps last 0.3 s.
    const double duration = static_cast<double>(end - *start + 1) / fps;
    if (duration >= minimum_s) {
      json::Value b = json::Value::object();
      b["start_frame"] = *start;
      b["end_frame"] = end;
      b["duration_s"] = duration;
      out.push_back(std::move(b));
    }
  };
  for (const auto& [frame, active] : samples) {
    if (active && !start) {
      // While a bout is open, prior is its last active frame, so closing there leaves out both the
      // gap and the inactive sample. An active sample after a gap opens the next bout at once.
      start = frame;
    } else if (start && (!active || frame > *prior + 1)) {
      close(*prior);
      if (active) start = frame;
      else start.reset();
    }
    prior = frame;
  }
  if (start) close(*prior);
  return out;
}

json::Value autocorrelation_relaxation(std::span<const std::pair<std::int64_t, Vec3>> samples, double fps) {
  std::map<std::int64_t, Vec3> units;
  std::vector<double> speeds;
  for (const auto& [frame, velocity] : samples) {
    if (auto u = unit(velocity)) {
      units[frame] = *u;
      speeds.push_back(norm(velocity));
    }
  }
  json::Value out = json::Value::object();
  out["orientational_relaxation_s"] = nullptr;
  out["persistence_length_cm"] = nullptr;
  // Both results stay null below four usable directions.
  if (units.size() < 4) return out;
  const std::int64_t by_time = round_half_even_int(fps * 30.0);
  // Lags stop at half the number of directions or at 30 seconds of frames, whichever is smaller.
  // This also keeps each lag below the span, so the subtraction for m cannot wrap.
  const std::int64_t maximum_lag = std::min<std::int64_t>(static_cast<std::int64_t>(units.size() / 2), by_time);
  const double threshold = std::exp(-1.0);
  std::optional<std::int64_t> relaxed_at;
  double integral = 0.0;
  // Directions laid out densely over the frame span, so the partner frame
  // f + lag is one index away; holes are marked absent.
  const std::int64_t first = units.begin()->first;
  const std::uint64_t span = static_cast<std::uint64_t>(units.rbegin()->first) - static_cast<std::uint64_t>(first) + 1;
  // Caps the dense arrays at eight slots per direction; a few samples spread over a huge frame
  // range take the sparse path instead of a huge allocation.
  const bool dense = span <= 8 * units.size();
  std::vector<double> xs, ys, zs;
  std::vector<char> present;
  std::vector<std::int64_t> frames;
  if (dense) {
    xs.assign(span, 0.0), ys.assign(span, 0.0), zs.assign(span, 0.0), present.assign(span, 0);
    for (const auto& [frame, u] : units) {
      const std::size_t k = static_cast<std::size_t>(frame - first);
      xs[k] = u[0], ys[k] = u[1], zs[k] = u[2], present[k] = 1;
    }
  } else {
    for (const auto& [frame, u] : units)
      frames.push_back(frame), xs.push_back(u[0]), ys.push_back(u[1]), zs.push_back(u[2]);
  }
  const bool contiguous = dense && span == units.size();
  for (std::int64_t lag = 1; lag <= maximum_lag; ++lag) {
    double sum = 0.0;
    std::size_t count = 0;
    if (contiguous) {
      const std::size_t m = span - static_cast<std::size_t>(lag), l = static_cast<std::size_t>(lag);
      for (std::size_t i = 0; i < m; ++i) sum += xs[i] * xs[i + l] + ys[i] * ys[i + l] + zs[i] * zs[i + l];
      count = m;
    } else if (dense) {
      const std::size_t l = static_cast<std::size_t>(lag);
      for (std::size_t i = 0; i + l < span; ++i) {
        if (!present[i] || !present[i + l]) continue;
        sum += xs[i] * xs[i + l] + ys[i] * ys[i + l] + zs[i] * zs[i + l];
        ++count;
      }
    } else {
      // Sparse frames: one forward walk finds each partner.
      const std::size_t n = frames.size();
      // Frames ascend, so the wanted partner does too and j never has to step back. Once j runs
      // off the end, no later i can have a partner either.
      for (std::size_t i = 0, j = 0; i < n; ++i) {
        const std::int64_t wanted = frames[i] + lag;
        while (j < n && frames[j] < wanted) ++j;
        if (j == n) break;
        if (frames[j] != wanted) continue;
        sum += xs[i] * xs[j] + ys[i] * ys[j] + zs[i] * zs[j];
        ++count;
      }
    }
    // A lag without any pair adds nothing to the integral and cannot mark relaxation.
    if (!count) continue;
    const double correlation = sum / static_cast<double>(count);
    // Keeps the first lag at or below 1/e; later lags still add to the integral.
    if (!relaxed_at && correlation <= threshold) relaxed_at = lag;
    integral += std::max(0.0, correlation);
  }
  // Turns a sum over frame lags into seconds, so that multiplying by the mean speed yields
  // centimetres.
  integral /= fps;
  if (relaxed_at) out["orientational_relaxation_s"] = static_cast<double>(*relaxed_at) / fps;
  out["persistence_length_cm"] = mean(speeds) * integral;
  return out;
}

}  // namespace zorvela::dedor_metrics
