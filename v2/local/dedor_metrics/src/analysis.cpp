#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "base/pyvalue.h"
#include "base/text.h"
#include "common/stats.h"
#include "dedor_metrics/dedor_metrics.h"
#include "detail.h"

namespace zorvela::dedor_metrics {

using namespace detail;

namespace {

struct Parameters {
  double body_length, proximity_bl, fragment_bl, compact_bl, dispersed_bl, polarization_threshold,
      milling_threshold, minimum_bout, wall_zone_bl, maximum_speed, minimum_complete_group_frame_pct,
      volume_boundary_tolerance;
  double proximity_threshold, wall_zone_threshold, fragment_threshold;
};

Parameters read_parameters(const json::Value& values) {
  Parameters p{};
  p.body_length = parameter(values, "reference_body_length_cm", 3.0, 0.01, 1000);
  p.proximity_bl = parameter(values, "proximity_threshold_body_lengths", 0.6666666666666666, 0.01, 100);
  p.fragment_bl = parameter(values, "fragmentation_link_body_lengths", 1.75, 0.01, 100);
  p.compact_bl = parameter(values, "compact_nnd_body_lengths", 1.0, 0.01, 100);
  p.dispersed_bl = parameter(values, "dispersed_nnd_body_lengths", 2.0, 0.01, 100);
  p.polarization_threshold = parameter(values, "polarization_threshold", 0.7, 0, 1);
  p.milling_threshold = parameter(values, "milling_threshold", 0.65, 0, 1);
  p.minimum_bout = parameter(values, "minimum_event_duration_s", 0.5, 0, 3600);
  p.wall_zone_bl = parameter(values, "wall_zone_body_lengths", 0.5, 0.01, 100);
  p.maximum_speed = parameter(values, "maximum_speed_cm_s", 250.0, 0.01, 10000);
  p.minimum_complete_group_frame_pct = parameter(values, "minimum_complete_group_frame_pct", 90.0, 0, 100);
  p.volume_boundary_tolerance = parameter(values, "volume_boundary_tolerance_cm", 0.05, 0, 100);
  return p;
}

std::int64_t integer_of(const json::Value& v, const char* what) {
  auto i = py::to_int(v);
  if (!i) throw std::invalid_argument(std::string(what) + " must be an integer, not " + json::dumps(v, json::compact(false)));
  return *i;
}

double pct(std::int64_t count, std::int64_t denominator) {
  return 100.0 * static_cast<double>(count) / static_cast<double>(std::max<std::int64_t>(1, denominator));
}

json::Value vec_json(const Vec3& v) { return json::Value::array({v[0], v[1], v[2]}); }

json::Value optional_json(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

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
  void add(const std::string& key, double value) {
    auto it = index_.find(key);
    if (it == index_.end()) {
      it = index_.emplace(key, lists_.size()).first;
      lists_.push_back({key, {}});
    }
    lists_[it->second].second.push_back(value);
  }
  const std::vector<std::pair<std::string, std::vector<double>>>& lists() const { return lists_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, std::vector<double>>> lists_;
};

constexpr const char* kStates[] = {"schooling", "milling", "compact", "dispersed", "fragmented"};

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error("frame numbers out of range");
  return r;
}
std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) throw std::overflow_error("frame numbers out of range");
  return r;
}

}  // namespace

json::Value analyse_dedor_artifact(const json::Value& payload) {
  if (!payload.is_object()) throw std::invalid_argument("tracking artifact must be a JSON object");

  // ---- inputs, validation, row index ----
  const json::Value empty_object = json::Value::object();
  const json::Value* inputs_member = member(payload, "inputs");
  const json::Value& inputs = inputs_member && inputs_member->is_object() ? *inputs_member : empty_object;
  double fps = 0.0;
  const json::Value* fps_value = first_present(inputs, {"fps"});
  if (!fps_value) fps_value = first_present(payload, {"fps"});
  if (fps_value) {
    auto f = py::to_float(*fps_value);
    if (!f) throw std::invalid_argument("frame rate must be a number, not " + json::dumps(*fps_value, json::compact(false)));
    fps = *f;
  }
  const json::Value* tracks = member(payload, "tracks");
  if (!std::isfinite(fps) || fps <= 0.0) throw std::invalid_argument("Tracking artifact must declare a positive frame rate");
  if (!tracks || !tracks->is_array() || tracks->size() < 2)
    throw std::invalid_argument("A shoal report requires at least two identities");
  const json::Value* parameters_member = member(payload, "analysis_parameters");
  const json::Value& parameter_values =
      parameters_member && parameters_member->is_object() ? *parameters_member : empty_object;
  const Parameters p = read_parameters(parameter_values);
  if (p.compact_bl >= p.dispersed_bl)
    throw std::invalid_argument("compact_nnd_body_lengths must be below dispersed_nnd_body_lengths");
  Parameters q = p;
  q.proximity_threshold = p.body_length * p.proximity_bl;
  const json::Value* volume_member = member(payload, "volume_calibration");
  const std::optional<VolumeBounds> volume = volume_bounds(volume_member);
  q.wall_zone_threshold = p.body_length * p.wall_zone_bl;
  q.fragment_threshold = p.body_length * p.fragment_bl;

  // Identities in track order first (the checks run in that order), sorted afterwards.
  std::vector<std::string> ids_in_order;
  std::unordered_map<std::string, std::size_t> id_index;
  std::map<std::int64_t, std::vector<std::pair<std::size_t, const json::Value*>>> rows_by_frame;
  for (const json::Value& track : *tracks) {
    if (!track.is_object()) throw std::invalid_argument("Each identity track must be an object");
    const json::Value* id_value = first_present(track, {"identity_id", "identityId"});
    std::string id = id_value ? std::string(text::py_strip(text_of(*id_value))) : std::string();
    if (id.empty() || id_index.count(id)) throw std::invalid_argument("Identity IDs must be unique");
    const std::size_t index = ids_in_order.size();
    id_index.emplace(id, index);
    ids_in_order.push_back(id);
    const json::Value* rows = first_present(track, {"rows", "track_data"});
    if (!rows || rows->is_string() || rows->is_object()) continue;
    if (!rows->is_array()) throw std::invalid_argument("identity rows must be a list, not " + json::dumps(*rows));
    std::int64_t position = 0;
    for (const json::Value& row : *rows) {
      ++position;
      if (!row.is_object()) continue;
      std::int64_t frame = position;
      if (const json::Value* f = member(row, "frame")) frame = integer_of(*f, "frame");
      else if (const json::Value* n = member(row, "num")) frame = integer_of(*n, "num");
      auto& at_frame = rows_by_frame[frame];
      for (const auto& [other, _] : at_frame)
        if (other == index)
          throw std::invalid_argument("Duplicate frame " + std::to_string(frame) + " for identity " + id);
      at_frame.emplace_back(index, &row);
    }
  }
  std::vector<std::size_t> order(ids_in_order.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids_in_order[a] < ids_in_order[b]; });
  std::vector<std::size_t> rank(order.size());
  std::vector<std::string> ids(order.size());
  for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = r, ids[r] = ids_in_order[order[r]];
  const std::size_t n_ids = ids.size();

  std::int64_t observed_span = 0, frame_origin = 0;
  if (!rows_by_frame.empty()) {
    frame_origin = rows_by_frame.begin()->first;
    observed_span = checked_add(checked_sub(rows_by_frame.rbegin()->first, frame_origin), 1);
  }
  std::int64_t expected_frames = observed_span;
  if (const json::Value* v = first_present(payload, {"processed_frames"})) expected_frames = integer_of(*v, "processed_frames");
  else if (const json::Value* c = first_present(inputs, {"frame_count"})) expected_frames = integer_of(*c, "frame_count");
  if (expected_frames <= 0 || expected_frames < observed_span)
    throw std::invalid_argument("Processed frame count must cover the observed frame span");

  // ---- working state ----
  std::vector<IdentityState> state(n_ids);
  std::unordered_map<std::uint64_t, PairState> pairs;
  auto pair_key = [n_ids](std::size_t a, std::size_t b) { return static_cast<std::uint64_t>(a) * n_ids + b; };
  json::Value frame_rows = json::Value::array();
  GroupSeries group_series;
  std::vector<std::vector<std::pair<std::int64_t, bool>>> states(std::size(kStates));
  json::Value fissions = json::Value::array(), fusions = json::Value::array();
  // The component count and frame of the last complete group frame (set and
  // cleared together).
  bool have_prior_complete = false;
  std::int64_t prior_component_count = 0, prior_complete_frame = 0;
  std::optional<std::pair<std::int64_t, Vec3>> prior_centroid;
  json::Value mode_counts = json::Value::object();
  std::int64_t ambiguous_rows = 0, estimated_rows = 0, stereo_rows = 0, outside_volume_rows = 0, kinematic_steps = 0,
               kinematic_outlier_steps = 0, frames_with_two_or_more = 0, complete_group_frames = 0,
               complete_velocity_frames = 0;

  // Per-frame scratch, reused across frames.
  std::vector<const json::Value*> frame_rows_by_id(n_ids);
  std::vector<std::optional<Vec3>> points(n_ids), velocities(n_ids);
  std::vector<std::string> modes(n_ids);
  std::vector<std::size_t> present;
  std::vector<Vec3> matrix;
  std::vector<double> pairwise, nnd, upper, heights, depths, times;
  std::vector<Vec3> directions, tangential;

  for (const auto& [frame, entries] : rows_by_frame) {
    std::fill(frame_rows_by_id.begin(), frame_rows_by_id.end(), nullptr);
    for (const auto& [index, row] : entries) frame_rows_by_id[rank[index]] = row;
    std::fill(points.begin(), points.end(), std::nullopt);
    std::fill(velocities.begin(), velocities.end(), std::nullopt);

    // ---- per identity ----
    for (std::size_t i = 0; i < n_ids; ++i) {
      const json::Value* row = frame_rows_by_id[i];
      if (!row || row->empty()) continue;
      auto parsed = read_point(*row);
      if (!parsed) continue;
      IdentityState& s = state[i];
      const Vec3& point = parsed->point;
      points[i] = point;
      modes[i] = parsed->mode;
      ++s.valid;
      if (parsed->mode == "stereo") ++s.stereo, ++stereo_rows;
      if (const json::Value* a = member(*row, "identity_ambiguous"); a && py::truthy(*a)) ++s.ambiguous, ++ambiguous_rows;
      if (parsed->estimated) ++estimated_rows;
      {
        auto it = mode_counts.find(parsed->mode);
        if (it == mode_counts.end()) mode_counts[parsed->mode] = std::int64_t{1};
        else *it = it->get<std::int64_t>() + 1;
      }
      s.series.height.push_back(point[2]);
      s.series.depth.push_back(point[1]);
      if (volume) {
        double nearest = std::numeric_limits<double>::infinity();
        bool outside = false;
        for (int a = 0; a < 3; ++a) {
          nearest = std::min({nearest, point[a] - volume->lower[a], volume->upper[a] - point[a]});
          if (point[a] < volume->lower[a] - p.volume_boundary_tolerance ||
              point[a] > volume->upper[a] + p.volume_boundary_tolerance)
            outside = true;
        }
        // The six distances in their order: the three lower ones, then the upper ones.
        if (outside) ++outside_volume_rows;
        s.series.nearest_boundary.push_back(nearest);
        s.series.wall_zone.push_back(nearest <= q.wall_zone_threshold ? 1.0 : 0.0);
      }
      if (parsed->confidence && std::isfinite(*parsed->confidence)) s.series.confidence.push_back(*parsed->confidence);
      if (s.endpoints.empty()) s.endpoints.push_back(point);
      if (s.endpoints.size() == 1) s.endpoints.push_back(point);
      else s.endpoints.back() = point;

      if (s.previous) {
        const auto& [prior_frame, prior_point] = *s.previous;
        const std::int64_t delta_frames = checked_sub(frame, prior_frame);
        const Vec3 displacement = sub(point, prior_point);
        const double step = norm(displacement);
        const double speed = step * fps / static_cast<double>(delta_frames);
        if (delta_frames > 0) ++kinematic_steps;
        if (delta_frames > 0 && speed <= p.maximum_speed) {
          const double scale = fps / static_cast<double>(delta_frames);
          const Vec3 velocity{displacement[0] * scale, displacement[1] * scale, displacement[2] * scale};
          s.distance += step;
          s.series.speed.push_back(norm(velocity));
          if (delta_frames == 1) {
            velocities[i] = velocity;
            s.velocities.emplace_back(frame, velocity);
          }
          std::optional<std::pair<std::int64_t, Vec3>> old_velocity;
          if (delta_frames == 1) old_velocity = s.previous_velocity;
          if (old_velocity && frame == old_velocity->first + 1) {
            const double dt_frames = static_cast<double>(frame - old_velocity->first);
            s.series.acceleration.push_back(norm(sub(velocity, old_velocity->second)) * fps / dt_frames);
            auto old_direction = unit(old_velocity->second), direction = unit(velocity);
            if (old_direction && direction) {
              const double c = std::clamp(dot(*old_direction, *direction), -1.0, 1.0);
              s.series.turning.push_back(std::acos(c) * 180.0 / M_PI * fps / dt_frames);
            }
          }
          if (delta_frames == 1) s.previous_velocity = std::pair{frame, velocity};
          else s.previous_velocity.reset();
        } else if (delta_frames > 0) {
          ++kinematic_outlier_steps;
          s.previous_velocity.reset();
        }
      }
      s.previous = std::pair{frame, point};
    }

    // ---- group structure ----
    present.clear();
    for (std::size_t i = 0; i < n_ids; ++i)
      if (points[i]) present.push_back(i);
    const std::size_t n = present.size();
    if (n < 2) continue;
    ++frames_with_two_or_more;
    matrix.clear();
    Vec3 centroid{0.0, 0.0, 0.0};
    for (std::size_t i : present) {
      matrix.push_back(*points[i]);
      for (int a = 0; a < 3; ++a) centroid[a] += (*points[i])[a];
    }
    for (int a = 0; a < 3; ++a) centroid[a] /= static_cast<double>(n);
    pairwise.assign(n * n, 0.0);
    upper.clear();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        const double d = norm(sub(matrix[i], matrix[j]));
        pairwise[i * n + j] = pairwise[j * n + i] = d;
        upper.push_back(d);
      }
    nnd.assign(n, std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        if (i != j) nnd[i] = std::min(nnd[i], pairwise[i * n + j]);
    const double mean_nnd = mean(nnd), iid = mean(upper);
    const double farthest = *std::max_element(upper.begin(), upper.end());
    double spread = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double from_centroid = norm(sub(matrix[k], centroid));
      spread += from_centroid;
      state[present[k]].series.nearest_neighbour.push_back(nnd[k]);
      state[present[k]].series.centroid_distance.push_back(from_centroid);
    }
    spread /= static_cast<double>(n);
    std::int64_t close_pairs = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        PairState& ps = pairs[pair_key(present[i], present[j])];
        const double d = pairwise[i * n + j];
        ps.distance.push_back(d);
        ++ps.shared;
        const bool close = d <= q.proximity_threshold;
        ps.proximity.emplace_back(frame, close);
        if (close) ++ps.close, ++close_pairs;
        const auto& vi = velocities[present[i]];
        const auto& vj = velocities[present[j]];
        if (!vi || !vj) continue;
        auto left = unit(*vi), right = unit(*vj);
        if (left && right) ps.alignment.push_back(dot(*left, *right));
      }

    if (n != n_ids) {
      have_prior_complete = false;
      prior_centroid.reset();
      continue;
    }
    ++complete_group_frames;
    const std::int64_t component_count = components(pairwise, n, q.fragment_threshold);
    const bool consecutive_complete = have_prior_complete && frame == prior_complete_frame + 1;
    if (consecutive_complete && component_count != prior_component_count) {
      json::Value event = json::Value::object();
      event["frame"] = frame;
      event["from_components"] = prior_component_count;
      event["to_components"] = component_count;
      (component_count > prior_component_count ? fissions : fusions).push_back(std::move(event));
    }
    have_prior_complete = true;
    prior_component_count = component_count;
    prior_complete_frame = frame;

    directions.clear();
    for (std::size_t i = 0; i < n_ids; ++i)
      if (velocities[i])
        if (auto u = unit(*velocities[i])) directions.push_back(*u);
    const bool all_velocities_present = directions.size() == n_ids;
    std::optional<double> polarization, alignment, milling, centroid_speed;
    if (all_velocities_present) {
      ++complete_velocity_frames;
      Vec3 m{0.0, 0.0, 0.0};
      for (const auto& d : directions)
        for (int a = 0; a < 3; ++a) m[a] += d[a];
      for (int a = 0; a < 3; ++a) m[a] /= static_cast<double>(directions.size());
      polarization = norm(m);
      double sum = 0.0;
      std::size_t count = 0;
      for (std::size_t i = 0; i < directions.size(); ++i)
        for (std::size_t j = i + 1; j < directions.size(); ++j) sum += dot(directions[i], directions[j]), ++count;
      alignment = sum / static_cast<double>(count);
    }
    tangential.clear();
    for (std::size_t i = 0; i < n_ids; ++i) {
      if (!velocities[i]) continue;
      auto radial = unit(sub(*points[i], centroid));
      auto direction = unit(*velocities[i]);
      if (radial && direction) tangential.push_back(cross(*radial, *direction));
    }
    if (tangential.size() == n_ids) {
      Vec3 m{0.0, 0.0, 0.0};
      for (const auto& t : tangential)
        for (int a = 0; a < 3; ++a) m[a] += t[a];
      for (int a = 0; a < 3; ++a) m[a] /= static_cast<double>(tangential.size());
      milling = norm(m);
    }
    if (prior_centroid && consecutive_complete)
      centroid_speed = norm(sub(centroid, prior_centroid->second)) * fps /
                       static_cast<double>(frame - prior_centroid->first);
    prior_centroid = std::pair{frame, centroid};

    const auto [ellipsoid_volume, elongation] = ellipsoid_proxy(matrix);
    auto population_std = [&](int axis) {
      double m = 0.0;
      for (const auto& v : matrix) m += v[axis];
      m /= static_cast<double>(n);
      double s = 0.0;
      for (const auto& v : matrix) s += (v[axis] - m) * (v[axis] - m);
      return std::sqrt(s / static_cast<double>(n));
    };
    json::Value metrics = json::Value::object();
    metrics["mean_nearest_neighbour_cm"] = mean_nnd;
    metrics["mean_inter_individual_distance_cm"] = iid;
    metrics["mean_pairwise_distance_cm"] = iid;
    metrics["farthest_neighbour_distance_cm"] = farthest;
    metrics["maximum_group_span_cm"] = farthest;
    metrics["mean_spread_cm"] = spread;
    if (farthest == 0.0) metrics["cohesion_ratio"] = std::int64_t{0};
    else metrics["cohesion_ratio"] = mean_nnd / farthest;
    metrics["dedor_ellipsoid_dispersion_cm3"] = ellipsoid_volume;
    metrics["dedor_ellipsoid_volume_cm3"] = ellipsoid_volume;
    metrics["dedor_elongation"] = elongation;
    metrics["vertical_spread_cm"] = population_std(2);
    metrics["depth_spread_cm"] = population_std(1);
    metrics["proximity_network_density"] =
        static_cast<double>(close_pairs) / static_cast<double>(std::max<std::size_t>(1, upper.size()));
    if (volume) {
      double boundary = std::numeric_limits<double>::infinity();
      for (int a = 0; a < 3; ++a)
        boundary = std::min({boundary, centroid[a] - volume->lower[a], volume->upper[a] - centroid[a]});
      metrics["centroid_nearest_boundary_cm"] = boundary;
      metrics["centroid_wall_zone_fraction"] = boundary <= q.wall_zone_threshold ? 1.0 : 0.0;
    }
    for (const auto& [key, value] : metrics.items()) group_series.add(key, value.get<double>());
    if (polarization) group_series.add("polarization", *polarization);
    if (alignment) group_series.add("directional_alignment", *alignment);
    if (milling) group_series.add("milling_index", *milling);
    if (centroid_speed) group_series.add("centroid_speed_cm_s", *centroid_speed);
    const bool flags[] = {polarization && *polarization >= p.polarization_threshold,
                          milling && *milling >= p.milling_threshold, mean_nnd <= p.body_length * p.compact_bl,
                          mean_nnd >= p.body_length * p.dispersed_bl, component_count > 1};
    for (std::size_t k = 0; k < std::size(kStates); ++k) states[k].emplace_back(frame, flags[k]);

    // ---- the frame's time-series row ----
    times.clear();
    for (const json::Value* row : frame_rows_by_id) {
      if (!row) continue;
      if (const json::Value* t = member(*row, "time")) {
        auto v = number_of(*t);
        if (v && std::isfinite(*v)) times.push_back(*v);
      }
    }
    const double frame_time_s = times.empty() ? static_cast<double>(checked_sub(frame, frame_origin)) / fps : stats::median(times);
    std::int64_t stereo_count = 0;
    for (std::size_t i = 0; i < n_ids; ++i)
      if (points[i] && modes[i] == "stereo") ++stereo_count;
    json::Value row = json::Value::object();
    row.get_ref<json::Value::object_t&>().reserve(10 + metrics.size());
    row["frame"] = frame;
    row["time_s"] = frame_time_s;
    row["identity_count"] = static_cast<std::int64_t>(n);
    row["stereo_identity_count"] = stereo_count;
    row["centroid_cm"] = vec_json(centroid);
    row["polarization"] = optional_json(polarization);
    row["directional_alignment"] = optional_json(alignment);
    row["milling_index"] = optional_json(milling);
    row["centroid_speed_cm_s"] = optional_json(centroid_speed);
    row["connected_component_count"] = component_count;
    for (auto& [key, value] : metrics.items()) row[key] = std::move(value);
    frame_rows.push_back(std::move(row));
  }

  // ---- bouts, pair relations, individuals ----
  std::vector<std::uint64_t> pair_keys;
  pair_keys.reserve(pairs.size());
  for (const auto& [key, _] : pairs) pair_keys.push_back(key);
  std::sort(pair_keys.begin(), pair_keys.end());
  json::Value proximity_bouts = json::Value::array();
  json::Value pair_relations = json::Value::array();
  std::vector<double> all_durations;
  for (std::uint64_t key : pair_keys) {
    const PairState& ps = pairs.at(key);
    const std::string& a = ids[key / n_ids];
    const std::string& b = ids[key % n_ids];
    std::vector<double> durations;
    std::int64_t bout_count = 0;
    for (auto& bout : bouts(ps.proximity, fps, p.minimum_bout)) {
      json::Value record = json::Value::object();
      record["identities"] = json::Value::array({a, b});
      for (auto& [k, v] : bout.items()) record[k] = std::move(v);
      durations.push_back(record["duration_s"].get<double>());
      ++bout_count;
      proximity_bouts.push_back(std::move(record));
    }
    all_durations.insert(all_durations.end(), durations.begin(), durations.end());
    json::Value relation = json::Value::object();
    relation["identity_a"] = a;
    relation["identity_b"] = b;
    relation["distance_cm"] = summary(ps.distance);
    relation["directional_alignment"] = summary(ps.alignment);
    relation["shared_frames"] = ps.shared;
    relation["alignment_frames"] = static_cast<std::int64_t>(ps.alignment.size());
    relation["proximity_fraction_pct"] = pct(ps.close, ps.shared);
    relation["proximity_bout_count"] = bout_count;
    relation["proximity_bout_duration_s"] = summary(durations);
    pair_relations.push_back(std::move(relation));
  }

  json::Value individuals = json::Value::array();
  std::int64_t valid_rows = 0;
  for (std::size_t i = 0; i < n_ids; ++i) {
    const IdentityState& s = state[i];
    valid_rows += s.valid;
    json::Value rec = json::Value::object();
    rec["identity_id"] = ids[i];
    rec["distance_cm"] = s.distance;
    std::optional<double> net;
    if (s.endpoints.size() == 2) net = norm(sub(s.endpoints[1], s.endpoints[0]));
    if (net) rec["net_displacement_cm"] = *net;
    else rec["net_displacement_cm"] = std::int64_t{0};
    if (s.distance != 0.0) rec["path_straightness"] = net.value_or(0.0) / s.distance;
    else rec["path_straightness"] = nullptr;
    const IdentitySeries& se = s.series;
    rec["speed_cm_s"] = summary(se.speed);
    rec["acceleration_cm_s2"] = summary(se.acceleration);
    rec["turning_rate_deg_s"] = summary(se.turning);
    rec["height_cm"] = summary(se.height);
    rec["depth_cm"] = summary(se.depth);
    rec["nearest_neighbour_cm"] = summary(se.nearest_neighbour);
    rec["centroid_distance_cm"] = summary(se.centroid_distance);
    rec["confidence"] = summary(se.confidence);
    rec["nearest_boundary_cm"] = summary(se.nearest_boundary);
    json::Value relaxation = autocorrelation_relaxation(s.velocities, fps);
    for (auto& [k, v] : relaxation.items()) rec[k] = std::move(v);
    if (volume) {
      const double low = volume->lower[2], span = volume->upper[2] - volume->lower[2];
      std::int64_t upper_count = 0, lower_count = 0;
      for (double h : se.height) {
        if (h >= low + (2.0 * span) / 3.0) ++upper_count;
        if (h <= low + span / 3.0) ++lower_count;
      }
      const std::int64_t samples = static_cast<std::int64_t>(se.height.size());
      rec["upper_height_occupancy_pct"] = pct(upper_count, samples);
      rec["lower_height_occupancy_pct"] = pct(lower_count, samples);
    } else {
      rec["upper_height_occupancy_pct"] = nullptr;
      rec["lower_height_occupancy_pct"] = nullptr;
    }
    if (se.wall_zone.empty()) {
      rec["wall_zone_occupancy_pct"] = nullptr;
    } else {
      double sum = 0.0;
      for (double w : se.wall_zone) sum += w;
      rec["wall_zone_occupancy_pct"] = 100.0 * sum / static_cast<double>(se.wall_zone.size());
    }
    rec["valid_rows"] = s.valid;
    rec["valid_3d_coverage_pct"] = pct(s.valid, expected_frames);
    rec["stereo_measured_pct"] = pct(s.stereo, s.valid);
    rec["ambiguous_identity_pct"] = pct(s.ambiguous, s.valid);
    individuals.push_back(std::move(rec));
  }

  // ---- quality control, gate, report ----
  std::int64_t expected_rows;
  if (__builtin_mul_overflow(expected_frames, static_cast<std::int64_t>(n_ids), &expected_rows))
    throw std::overflow_error("expected row count out of range");
  auto text_or = [&](const char* key, const char* fallback) {
    const json::Value* v = member(payload, key);
    return v && py::truthy(*v) ? text_of(*v) : std::string(fallback);
  };
  const std::string calibration_status = text_or("calibration_status", "unknown");
  const double coverage = pct(valid_rows, expected_rows);
  const double stereo_share = pct(stereo_rows, valid_rows);
  const double ambiguity_share = pct(ambiguous_rows, valid_rows);
  json::Value blockers = json::Value::array(), cautions = json::Value::array();
  if (coverage < 95) blockers.push_back("low_3d_coverage");
  if (stereo_share < 80) blockers.push_back("low_stereo_measured_fraction");
  if (ambiguity_share > 1) blockers.push_back("identity_ambiguity_above_one_percent");
  if (calibration_status != "unity_render_camera_model_physical_centimetres" && calibration_status != "physical" &&
      calibration_status != "calibrated_physical_centimetres")
    blockers.push_back("physical_calibration_missing");
  if (estimated_rows > 0) cautions.push_back("estimated_axes_present");
  const double complete_group_frame_pct = pct(complete_group_frames, expected_frames);
  const double complete_velocity_frame_pct = pct(complete_velocity_frames, complete_group_frames);
  const double kinematic_outlier_step_pct = pct(kinematic_outlier_steps, kinematic_steps);
  if (complete_group_frame_pct < p.minimum_complete_group_frame_pct) blockers.push_back("low_complete_group_frame_fraction");
  if (outside_volume_rows > 0) blockers.push_back("coordinates_outside_calibrated_volume");
  if (kinematic_outlier_steps > 0) cautions.push_back("kinematic_outlier_steps_excluded");
  if (kinematic_outlier_step_pct > 1) blockers.push_back("kinematic_outlier_steps_above_one_percent");
  const std::string validation_scope = text_or("validation_scope", "not_declared");
  if (validation_scope.rfind("synthetic", 0) == 0)
    cautions.push_back("synthetic_technical_validation_not_biological_validation");

  // A state with no samples (no complete group frame) has no bouts at all.
  std::vector<json::Value> event_bouts(std::size(kStates), json::Value::array());
  for (std::size_t k = 0; k < std::size(kStates); ++k) event_bouts[k] = bouts(states[k], fps, p.minimum_bout);

  json::Value summary_doc = json::Value::object();
  for (const auto& [key, values] : group_series.lists()) summary_doc[key] = summary(values);
  const std::int64_t frame_row_count = static_cast<std::int64_t>(frame_rows.size());
  for (std::size_t k : {2u, 3u, 4u}) {
    std::int64_t active = 0;
    for (const auto& [_, flag] : states[k]) active += flag;
    summary_doc[std::string(kStates[k]) + "_frame_pct"] = pct(active, frame_row_count);
  }
  summary_doc["proximity_bout_count"] = static_cast<std::int64_t>(proximity_bouts.size());
  summary_doc["proximity_bout_duration_s"] = summary(all_durations);
  summary_doc["fission_event_count"] = static_cast<std::int64_t>(fissions.size());
  summary_doc["fusion_event_count"] = static_cast<std::int64_t>(fusions.size());

  auto copied = [&](const char* key) {
    const json::Value* v = member(payload, key);
    return v ? *v : json::Value(nullptr);
  };
  json::Value source = json::Value::object();
  source["tracking_schema"] = copied("schema");
  source["runtime_id"] = copied("runtime_id");
  source["identity_count"] = static_cast<std::int64_t>(n_ids);
  source["fps"] = fps;
  source["calibration_status"] = calibration_status;
  source["volume_calibration"] = copied("volume_calibration");
  source["validation_scope"] = validation_scope;

  json::Value parameters = json::Value::object();
  parameters["reference_body_length_cm"] = p.body_length;
  parameters["proximity_threshold_cm"] = q.proximity_threshold;
  parameters["fragmentation_link_threshold_cm"] = q.fragment_threshold;
  parameters["proximity_threshold_body_lengths"] = p.proximity_bl;
  parameters["fragmentation_link_body_lengths"] = p.fragment_bl;
  parameters["compact_nnd_body_lengths"] = p.compact_bl;
  parameters["dispersed_nnd_body_lengths"] = p.dispersed_bl;
  parameters["polarization_threshold"] = p.polarization_threshold;
  parameters["milling_threshold"] = p.milling_threshold;
  parameters["minimum_event_duration_s"] = p.minimum_bout;
  parameters["wall_zone_body_lengths"] = p.wall_zone_bl;
  parameters["wall_zone_threshold_cm"] = q.wall_zone_threshold;
  parameters["maximum_speed_cm_s"] = p.maximum_speed;
  parameters["minimum_complete_group_frame_pct"] = p.minimum_complete_group_frame_pct;
  parameters["volume_boundary_tolerance_cm"] = p.volume_boundary_tolerance;

  json::Value gate = json::Value::object();
  gate["status"] = blockers.empty() ? "review_required" : "blocked";
  gate["blockers"] = std::move(blockers);
  gate["cautions"] = std::move(cautions);

  json::Value qc = json::Value::object();
  qc["expected_identity_rows"] = expected_rows;
  qc["valid_3d_rows"] = valid_rows;
  qc["valid_3d_coverage_pct"] = coverage;
  qc["stereo_measured_rows"] = stereo_rows;
  qc["stereo_measured_pct"] = stereo_share;
  qc["ambiguous_identity_rows"] = ambiguous_rows;
  qc["ambiguous_identity_pct"] = ambiguity_share;
  qc["estimated_axis_rows"] = estimated_rows;
  qc["measurement_mode_counts"] = std::move(mode_counts);
  qc["frames_with_two_or_more_identities"] = frames_with_two_or_more;
  qc["complete_group_frames"] = complete_group_frames;
  qc["complete_group_frame_pct"] = complete_group_frame_pct;
  qc["complete_velocity_frames"] = complete_velocity_frames;
  qc["complete_velocity_frame_pct"] = complete_velocity_frame_pct;
  qc["outside_volume_rows"] = outside_volume_rows;
  qc["kinematic_steps"] = kinematic_steps;
  qc["kinematic_outlier_steps"] = kinematic_outlier_steps;
  qc["kinematic_outlier_step_pct"] = kinematic_outlier_step_pct;
  qc["measurement_policy"] = copied("measurement_policy");
  qc["analysis_parameters"] = std::move(parameters);
  qc["publication_gate"] = std::move(gate);

  json::Value events = json::Value::object();
  events["proximity_bouts"] = std::move(proximity_bouts);
  events["schooling_bouts"] = std::move(event_bouts[0]);
  events["milling_bouts"] = std::move(event_bouts[1]);
  events["compact_bouts"] = std::move(event_bouts[2]);
  events["dispersed_bouts"] = std::move(event_bouts[3]);
  events["fragmentation_bouts"] = std::move(event_bouts[4]);
  events["fission_events"] = std::move(fissions);
  events["fusion_events"] = std::move(fusions);

  json::Value report = json::Value::object();
  report["schema"] = SCHEMA;
  report["source"] = std::move(source);
  report["summary"] = std::move(summary_doc);
  report["individuals"] = std::move(individuals);
  report["pairwise_relations"] = std::move(pair_relations);
  report["quality_control"] = std::move(qc);
  report["events"] = std::move(events);
  report["time_series"] = std::move(frame_rows);
  return report;
}

}  // namespace zorvela::dedor_metrics
