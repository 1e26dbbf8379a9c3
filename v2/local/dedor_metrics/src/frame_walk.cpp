// The frames in order: each identity's row and step, then the group's
// spacing, structure and motion, and the frame's time-series row.
#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis.h"
#include "base/angles.h"
#include "base/pyvalue.h"
#include "common/stats.h"
#include "detail.h"

namespace zorvela::dedor_metrics::detail {

// index_ maps a key to its place in lists_, so lookups are hashed while the lists stay in the
// order in which keys first arrived.
void GroupSeries::add(const std::string& key, double value) {
  auto it = index_.find(key);
  if (it == index_.end()) {
    it = index_.emplace(key, lists_.size()).first;
    lists_.push_back({key, {}});
  }
  lists_[it->second].second.push_back(value);
}

namespace {

json::Value vec_json(const Vec3& v) { return json::Value::array({v[0], v[1], v[2]}); }

// An absent measure becomes null, which keeps its key in the row.
json::Value optional_json(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// The group's distances in one frame with at least two identities.
struct Spacing {
  std::size_t n = 0;
  Vec3 centroid{0.0, 0.0, 0.0};
  // All in centimetres: the mean nearest-neighbour distance, the mean and the maximum over pairs,
  // and the mean distance to the centroid.
  double mean_nnd = 0.0, iid = 0.0, farthest = 0.0, spread = 0.0;
  std::int64_t close_pairs = 0;
};

// A measure stays empty when the frame cannot support it, which differs from a measured 0.
struct Motion {
  std::optional<double> polarization, alignment, milling, centroid_speed;
};

// Carries state from frame to frame: each identity's last point and velocity, and the last
// complete group. Frames must therefore arrive once each and in ascending order. It keeps
// references to the artifact, which must outlive it.
class FrameWalk {
 public:
  explicit FrameWalk(const Artifact& a)
      : a_(a),
        p_(a.p),
        n_ids_(a.ids.size()),
        frame_rows_by_id_(n_ids_),
        points_(n_ids_),
        velocities_(n_ids_),
        modes_(n_ids_) {
    g_.state.resize(n_ids_);
  }

  void frame(std::int64_t frame, const FrameRows& entries) {
    std::fill(frame_rows_by_id_.begin(), frame_rows_by_id_.end(), nullptr);
    // Entries carry track-order numbers; rank turns them into sorted places, the index used by the
    // per-identity vectors here.
    for (const auto& [index, row] : entries) frame_rows_by_id_[a_.rank[index]] = row;
    std::fill(points_.begin(), points_.end(), std::nullopt);
    std::fill(velocities_.begin(), velocities_.end(), std::nullopt);
    // Fills points_ and velocities_, which the group steps below read, so it has to run first.
    identity_rows(frame);
    const std::optional<Spacing> spacing = group_spacing(frame);
    if (!spacing) return;
    // An incomplete frame breaks the chain: a change in components or centroid across it would
    // partly reflect who was seen, not how the group moved.
    if (spacing->n != n_ids_) {
      have_prior_complete_ = false;
      prior_centroid_.reset();
      return;
    }
    complete_group(frame, *spacing);
  }

  // Moves the results out, so the walk is finished after this call.
  Gathered take() { return std::move(g_); }

 private:
  // Unique because b is below n_ids_: with 5 identities the pair (1, 3) gets key 8, and 8 / 5 and
  // 8 % 5 give back 1 and 3.
  std::uint64_t pair_key(std::size_t a, std::size_t b) const { return static_cast<std::uint64_t>(a) * n_ids_ + b; }

  // ---- per identity ----
  void identity_rows(std::int64_t frame) {
    Counts& c = g_.counts;
    for (std::size_t i = 0; i < n_ids_; ++i) {
      const json::Value* row = frame_rows_by_id_[i];
      if (!row || row->empty()) continue;
      auto parsed = read_point(*row);
      // A row without a usable position counts as absence. The previous point is kept, so the next
      // usable row makes a step of more than one frame.
      if (!parsed) continue;
      IdentityState& s = g_.state[i];
      const Vec3& point = parsed->point;
      points_[i] = point;
      modes_[i] = parsed->mode;
      ++s.valid;
      if (parsed->mode == "stereo") ++s.stereo, ++c.stereo_rows;
      if (const json::Value* a = member(*row, "identity_ambiguous"); a && py::truthy(*a))
        ++s.ambiguous, ++c.ambiguous_rows;
      if (parsed->estimated) ++c.estimated_rows;
      {
        auto it = c.mode_counts.find(parsed->mode);
        if (it == c.mode_counts.end()) c.mode_counts[parsed->mode] = std::int64_t{1};
        else *it = it->get<std::int64_t>() + 1;
      }
      s.series.height.push_back(point[2]);
      s.series.depth.push_back(point[1]);
      if (const auto& volume = a_.volume) {
        double nearest = std::numeric_limits<double>::infinity();
        bool outside = false;
        for (int a = 0; a < 3; ++a) {
          // The distance is signed and turns negative beyond a wall. A point 0.03 cm past a wall
          // gives -0.03: within a 0.05 cm tolerance it is not counted as outside, yet it falls in
          // the wall zone.
          nearest = std::min({nearest, point[a] - volume->lower[a], volume->upper[a] - point[a]});
          if (point[a] < volume->lower[a] - p_.volume_boundary_tolerance ||
              point[a] > volume->upper[a] + p_.volume_boundary_tolerance)
            outside = true;
        }
        // The six distances in their order: the three lower ones, then the upper ones.
        if (outside) ++c.outside_volume_rows;
        s.series.nearest_boundary.push_back(nearest);
        // Stored as 1 or 0, so the mean of the list is the share of rows in the wall zone.
        s.series.wall_zone.push_back(nearest <= p_.wall_zone_threshold ? 1.0 : 0.0);
      }
      if (parsed->confidence && std::isfinite(*parsed->confidence)) s.series.confidence.push_back(*parsed->confidence);
      // The first point is stored twice and later ones overwrite the second copy, so the list
      // holds the first and latest positions even after a single row.
      if (s.endpoints.empty()) s.endpoints.push_back(point);
      if (s.endpoints.size() == 1) s.endpoints.push_back(point);
      else s.endpoints.back() = point;
      if (s.previous) step(s, i, frame, point);
      // Updated after step has used the old value, and also after a rejected step. A one-frame
      // jump away and back can therefore count as two outliers.
      s.previous = std::pair{frame, point};
    }
  }

  // The step from the identity's previous row: speed, and with a one-frame
  // step its velocity, acceleration and turning rate.
  void step(IdentityState& s, std::size_t i, std::int64_t frame, const Vec3& point) {
    const double fps = a_.fps;
    Counts& c = g_.counts;
    const auto& [prior_frame, prior_point] = *s.previous;
    // Positive, because frames ascend and an identity has at most one row in each; the subtraction
    // can still overflow for extreme frame numbers.
    const std::int64_t delta_frames = checked_sub(frame, prior_frame);
    const Vec3 displacement = sub(point, prior_point);
    const double step = norm(displacement);
    // Averaged over the gap: 6 cm in 3 frames at 30 fps is 60 cm/s.
    const double speed = step * fps / static_cast<double>(delta_frames);
    if (delta_frames > 0) ++c.kinematic_steps;
    // A step above the maximum speed is left out of distance and speed, so one misplaced point
    // does not inflate the totals.
    if (delta_frames > 0 && speed <= p_.maximum_speed) {
      const double scale = fps / static_cast<double>(delta_frames);
      const Vec3 velocity{displacement[0] * scale, displacement[1] * scale, displacement[2] * scale};
      s.distance += step;
      s.series.speed.push_back(norm(velocity));
      // A longer step gives an average speed but no velocity for this frame, so the identity then
      // has no direction in the group measures.
      if (delta_frames == 1) {
        velocities_[i] = velocity;
        s.velocities.emplace_back(frame, velocity);
      }
      std::optional<std::pair<std::int64_t, Vec3>> old_velocity;
      if (delta_frames == 1) old_velocity = s.previous_velocity;
      // A velocity is filed under the frame where its step ends. Rows at frames 4, 5 and 6 give
      // velocities at 5 and 6, and the first acceleration at 6.
      if (old_velocity && frame == old_velocity->first + 1) {
        const double dt_frames = static_cast<double>(frame - old_velocity->first);
        // This is the length of the velocity change, so turning at constant speed counts: a
        // right-angle turn at 10 cm/s changes velocity by 14.1 cm/s, about 424 cm/s² at 30 fps.
        s.series.acceleration.push_back(norm(sub(velocity, old_velocity->second)) * fps / dt_frames);
        auto old_direction = unit(old_velocity->second), direction = unit(velocity);
        if (old_direction && direction) {
          // Rounding can push the cosine of near-parallel directions just past 1, where acos would
          // return NaN.
          const double cosine = std::clamp(dot(*old_direction, *direction), -1.0, 1.0);
          // In degrees per second: a 90 degree turn between adjacent frames at 30 fps gives 2700.
          s.series.turning.push_back(zorvela::degrees(std::acos(cosine)) * fps / dt_frames);
        }
      }
      if (delta_frames == 1) s.previous_velocity = std::pair{frame, velocity};
      else s.previous_velocity.reset();
    } else if (delta_frames > 0) {
      ++c.kinematic_outlier_steps;
      // After a rejected step there is no trusted velocity to compare with, so acceleration and
      // turning resume only after two further accepted one-frame steps.
      s.previous_velocity.reset();
    }
  }

  // ---- group structure ----
  // Distances between the identities present (nothing below two), each
  // identity's nearest-neighbour and centroid distance, and the pairs.
  std::optional<Spacing> group_spacing(std::int64_t frame) {
    present_.clear();
    for (std::size_t i = 0; i < n_ids_; ++i)
      if (points_[i]) present_.push_back(i);
    Spacing sp;
    const std::size_t n = sp.n = present_.size();
    // Leaves before any distance is computed, so the divisions, the nearest neighbours and the
    // maximum below have at least one pair to work on.
    if (n < 2) return std::nullopt;
    ++g_.counts.frames_with_two_or_more;
    matrix_.clear();
    Vec3& centroid = sp.centroid;
    for (std::size_t i : present_) {
      matrix_.push_back(*points_[i]);
      for (int a = 0; a < 3; ++a) centroid[a] += (*points_[i])[a];
    }
    for (int a = 0; a < 3; ++a) centroid[a] /= static_cast<double>(n);
    // Symmetric with a zero diagonal, in the row-major form that components expects. upper_ holds
    // each pair once, so the means over pairs do not count them twice.
    pairwise_.assign(n * n, 0.0);
    upper_.clear();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        const double d = norm(sub(matrix_[i], matrix_[j]));
        pairwise_[i * n + j] = pairwise_[j * n + i] = d;
        upper_.push_back(d);
      }
    nnd_.assign(n, std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        if (i != j) nnd_[i] = std::min(nnd_[i], pairwise_[i * n + j]);
    sp.mean_nnd = mean(nnd_);
    sp.iid = mean(upper_);
    sp.farthest = *std::max_element(upper_.begin(), upper_.end());
    for (std::size_t k = 0; k < n; ++k) {
      const double from_centroid = norm(sub(matrix_[k], centroid));
      sp.spread += from_centroid;
      g_.state[present_[k]].series.nearest_neighbour.push_back(nnd_[k]);
      g_.state[present_[k]].series.centroid_distance.push_back(from_centroid);
    }
    sp.spread /= static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        // present_ ascends, so the smaller identity comes first as the key requires. The entry is
        // created the first time the two share a frame.
        PairState& ps = g_.pairs[pair_key(present_[i], present_[j])];
        const double d = pairwise_[i * n + j];
        ps.distance.push_back(d);
        ++ps.shared;
        // A distance equal to the threshold counts as close.
        const bool close = d <= p_.proximity_threshold;
        ps.proximity.emplace_back(frame, close);
        if (close) ++ps.close, ++sp.close_pairs;
        const auto& vi = velocities_[present_[i]];
        const auto& vj = velocities_[present_[j]];
        // Distance and proximity are already recorded, so a pair's alignment list can be shorter
        // than its distance list.
        if (!vi || !vj) continue;
        auto left = unit(*vi), right = unit(*vj);
        if (left && right) ps.alignment.push_back(dot(*left, *right));
      }
    return sp;
  }

  // A frame with every identity: fission and fusion, motion, the group
  // measures and states, and the time-series row.
  void complete_group(std::int64_t frame, const Spacing& sp) {
    ++g_.counts.complete_group_frames;
    const std::int64_t component_count = components(pairwise_, sp.n, p_.fragment_threshold);
    // Needs adjacent frame numbers as well as the flag. Frames that hold no rows are not walked,
    // and those with fewer than two positions return before the flag is cleared; the number test
    // catches both.
    const bool consecutive_complete = have_prior_complete_ && frame == prior_complete_frame_ + 1;
    // One event per change, whatever its size: going from 1 to 3 components is a single fission,
    // and from 3 to 1 a single fusion.
    if (consecutive_complete && component_count != prior_component_count_) {
      json::Value event = json::Value::object();
      event["frame"] = frame;
      event["from_components"] = prior_component_count_;
      event["to_components"] = component_count;
      (component_count > prior_component_count_ ? g_.fissions : g_.fusions).push_back(std::move(event));
    }
    // Replaced after the comparison, so the next frame is measured against this one even when no
    // event was recorded.
    have_prior_complete_ = true;
    prior_component_count_ = component_count;
    prior_complete_frame_ = frame;

    const Motion motion = group_motion(frame, sp.centroid, consecutive_complete);
    json::Value metrics = group_metrics(sp);
    // Read here, before metrics is moved into the time-series row below.
    for (const auto& [key, value] : metrics.items()) g_.group_series.add(key, value.get<double>());
    if (motion.polarization) g_.group_series.add("polarization", *motion.polarization);
    if (motion.alignment) g_.group_series.add("directional_alignment", *motion.alignment);
    if (motion.milling) g_.group_series.add("milling_index", *motion.milling);
    if (motion.centroid_speed) g_.group_series.add("centroid_speed_cm_s", *motion.centroid_speed);
    // The order must match kStates. The states may overlap, for example schooling and compact, but
    // compact and dispersed cannot, since read_artifact requires the first limit to be below the
    // second. A missing polarization or milling value gives false.
    const bool flags[] = {motion.polarization && *motion.polarization >= p_.polarization_threshold,
                          motion.milling && *motion.milling >= p_.milling_threshold,
                          sp.mean_nnd <= p_.body_length * p_.compact_bl,
                          sp.mean_nnd >= p_.body_length * p_.dispersed_bl, component_count > 1};
    for (std::size_t k = 0; k < kStateCount; ++k) g_.states[k].emplace_back(frame, flags[k]);
    time_series_row(frame, sp, motion, component_count, std::move(metrics));
  }

  // Polarization and alignment when every identity has a direction, milling
  // when every one has a tangential direction, and the centroid's speed.
  Motion group_motion(std::int64_t frame, const Vec3& centroid, bool consecutive_complete) {
    Motion m;
    directions_.clear();
    for (std::size_t i = 0; i < n_ids_; ++i)
      if (velocities_[i])
        if (auto u = unit(*velocities_[i])) directions_.push_back(*u);
    // A single identity without a direction leaves both measures empty, so values from different
    // frames refer to the same full group.
    if (directions_.size() == n_ids_) {
      ++g_.counts.complete_velocity_frames;
      Vec3 mean_direction{0.0, 0.0, 0.0};
      for (const auto& d : directions_)
        for (int a = 0; a < 3; ++a) mean_direction[a] += d[a];
      for (int a = 0; a < 3; ++a) mean_direction[a] /= static_cast<double>(directions_.size());
      // The length of the mean unit vector: 1 when all head the same way, 0 when two head opposite
      // ways. Two at right angles give (0.5, 0.5, 0), length 0.707.
      m.polarization = norm(mean_direction);
      double sum = 0.0;
      std::size_t count = 0;
      for (std::size_t i = 0; i < directions_.size(); ++i)
        for (std::size_t j = i + 1; j < directions_.size(); ++j) sum += dot(directions_[i], directions_[j]), ++count;
      // The mean cosine over pairs, which, unlike polarization, can be negative. At least two
      // identities are required, so count is not 0.
      m.alignment = sum / static_cast<double>(count);
    }
    tangential_.clear();
    for (std::size_t i = 0; i < n_ids_; ++i) {
      if (!velocities_[i]) continue;
      auto radial = unit(sub(*points_[i], centroid));
      auto direction = unit(*velocities_[i]);
      // The product is longest, at 1, for motion square to the line from the centroid, and 0 for
      // motion straight in or out. Identities circling the same way add up, while opposite
      // circling cancels out.
      if (radial && direction) tangential_.push_back(cross(*radial, *direction));
    }
    if (tangential_.size() == n_ids_) {
      Vec3 mean_tangent{0.0, 0.0, 0.0};
      for (const auto& t : tangential_)
        for (int a = 0; a < 3; ++a) mean_tangent[a] += t[a];
      for (int a = 0; a < 3; ++a) mean_tangent[a] /= static_cast<double>(tangential_.size());
      m.milling = norm(mean_tangent);
    }
    if (prior_centroid_ && consecutive_complete)
      m.centroid_speed =
          norm(sub(centroid, prior_centroid_->second)) * a_.fps / static_cast<double>(frame - prior_centroid_->first);
    // Stored after the speed has used the old centroid, and in each complete frame, so the next
    // one can be compared with it.
    prior_centroid_ = std::pair{frame, centroid};
    return m;
  }

  // The frame's group measures, in the order the rows and the summary list them.
  json::Value group_metrics(const Spacing& sp) const {
    const std::size_t n = sp.n;
    // Works on the points that group_spacing left in matrix_ for this same frame.
    const auto [ellipsoid_volume, elongation] = ellipsoid_proxy(matrix_);
    // Divides by n, not n - 1: heights of 2 and 4 cm give a spread of 1 cm.
    auto population_std = [&](int axis) {
      double m = 0.0;
      for (const auto& v : matrix_) m += v[axis];
      m /= static_cast<double>(n);
      double s = 0.0;
      for (const auto& v : matrix_) s += (v[axis] - m) * (v[axis] - m);
      return std::sqrt(s / static_cast<double>(n));
    };
    json::Value metrics = json::Value::object();
    metrics["mean_nearest_neighbour_cm"] = sp.mean_nnd;
    metrics["mean_inter_individual_distance_cm"] = sp.iid;
    metrics["mean_pairwise_distance_cm"] = sp.iid;
    metrics["farthest_neighbour_distance_cm"] = sp.farthest;
    metrics["maximum_group_span_cm"] = sp.farthest;
    metrics["mean_spread_cm"] = sp.spread;
    // With all points in one place the ratio would be 0 / 0, so 0 is stored instead.
    if (sp.farthest == 0.0) metrics["cohesion_ratio"] = std::int64_t{0};
    else metrics["cohesion_ratio"] = sp.mean_nnd / sp.farthest;
    metrics["dedor_ellipsoid_dispersion_cm3"] = ellipsoid_volume;
    metrics["dedor_ellipsoid_volume_cm3"] = ellipsoid_volume;
    metrics["dedor_elongation"] = elongation;
    metrics["vertical_spread_cm"] = population_std(2);
    metrics["depth_spread_cm"] = population_std(1);
    // The share of pairs that are close: 3 close pairs among 4 fish, which form 6 pairs, give 0.5.
    metrics["proximity_network_density"] =
        static_cast<double>(sp.close_pairs) / static_cast<double>(std::max<std::size_t>(1, upper_.size()));
    if (const auto& volume = a_.volume) {
      // Signed like the per-identity distance: negative when the centroid lies outside the volume,
      // which also counts as the wall zone.
      double boundary = std::numeric_limits<double>::infinity();
      for (int a = 0; a < 3; ++a)
        boundary = std::min({boundary, sp.centroid[a] - volume->lower[a], volume->upper[a] - sp.centroid[a]});
      metrics["centroid_nearest_boundary_cm"] = boundary;
      metrics["centroid_wall_zone_fraction"] = boundary <= p_.wall_zone_threshold ? 1.0 : 0.0;
    }
    return metrics;
  }

  // ---- the frame's time-series row ----
  void time_series_row(std::int64_t frame, const Spacing& sp, const Motion& motion, std::int64_t component_count,
                       json::Value metrics) {
    times_.clear();
    for (const json::Value* row : frame_rows_by_id_) {
      if (!row) continue;
      if (const json::Value* t = member(*row, "time")) {
        auto v = number_of(*t);
        if (v && std::isfinite(*v)) times_.push_back(*v);
      }
    }
    // The median keeps one odd row time from shifting the frame. Without finite times it is
    // counted from the first observed frame: frame 130 with origin 100 at 30 fps is 1.0 s.
    const double frame_time_s =
        times_.empty() ? static_cast<double>(checked_sub(frame, a_.frame_origin)) / a_.fps : stats::median(times_);
    std::int64_t stereo_count = 0;
    // The point test is needed because modes_ is not cleared between frames and may hold an
    // identity's mode from an earlier one.
    for (std::size_t i = 0; i < n_ids_; ++i)
      if (points_[i] && modes_[i] == "stereo") ++stereo_count;
    json::Value row = json::Value::object();
    row.get_ref<json::Value::object_t&>().reserve(10 + metrics.size());
    row["frame"] = frame;
    row["time_s"] = frame_time_s;
    row["identity_count"] = static_cast<std::int64_t>(sp.n);
    row["stereo_identity_count"] = stereo_count;
    row["centroid_cm"] = vec_json(sp.centroid);
    row["polarization"] = optional_json(motion.polarization);
    row["directional_alignment"] = optional_json(motion.alignment);
    row["milling_index"] = optional_json(motion.milling);
    row["centroid_speed_cm_s"] = optional_json(motion.centroid_speed);
    row["connected_component_count"] = component_count;
    // Moves the values out of this function's own metrics; the measures follow the ten fixed keys.
    for (auto& [key, value] : metrics.items()) row[key] = std::move(value);
    g_.frame_rows.push_back(std::move(row));
  }

  const Artifact& a_;
  const Parameters& p_;
  const std::size_t n_ids_;
  Gathered g_;
  // The component count and frame of the last complete group frame (set and
  // cleared together).
  bool have_prior_complete_ = false;
  std::int64_t prior_component_count_ = 0, prior_complete_frame_ = 0;
  // Frame and centroid of the last complete group, emptied when an incomplete frame of two or more
  // identities follows.
  std::optional<std::pair<std::int64_t, Vec3>> prior_centroid_;

  // Per-frame scratch, reused across frames.
  std::vector<const json::Value*> frame_rows_by_id_;
  // Indexed by sorted identity and emptied each frame; a velocity is set only where a point is.
  std::vector<std::optional<Vec3>> points_, velocities_;
  std::vector<std::string> modes_;
  std::vector<std::size_t> present_;
  // Packed without gaps: entry k belongs to identity present_[k], as do row k of pairwise_ and
  // entry k of nnd_.
  std::vector<Vec3> matrix_;
  std::vector<double> pairwise_, nnd_, upper_, times_;
  std::vector<Vec3> directions_, tangential_;
};

}  // namespace

Gathered walk_frames(const Artifact& a) {
  FrameWalk walk(a);
  // The map yields frames in ascending order, as the walk requires; frame numbers without rows are
  // not visited.
  for (const auto& [frame, entries] : a.rows_by_frame) walk.frame(frame, entries);
  return walk.take();
}

}  // namespace zorvela::dedor_metrics::detail
