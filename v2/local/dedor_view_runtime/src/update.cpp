// The per-frame step of the joint tracker: choose the frame's pairing, advance
// every identity's view, appearance and 3-D states, and write its row.
#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Core>

#include "base/rounding.h"
#include "common/py_error.h"
#include "dedor_view_runtime/joint_tracker.h"

namespace zorvela::dedor_view_runtime {

namespace {

// A gap of exactly 0.18 between the best and second-best cost is not ambiguous, since the test is
// strictly less than.
constexpr double kAmbiguousMargin = 0.18;
// Measured in normalized tank units, against the position predicted for the same frame.
constexpr double kReacquiredJump = 0.05;

// Coasts a coordinate by one velocity step and holds it within -0.25 to 1.25, a quarter of the
// tank beyond either wall. For example 1.2 + 0.1 becomes 1.25. The velocity itself is left
// unchanged.
double carried(double value, double velocity) {
  // min/max with the bounds first, as the band is written.
  const double up = value + velocity;
  const double low = 1.25 < up ? 1.25 : up;
  return -0.25 > low ? -0.25 : low;
}

// The floor of 1 keeps velocity divisions finite when a frame number repeats or goes back: frame
// 12 after 9 gives 3, frame 9 after 9 gives 1.
std::int64_t frame_gap(std::int64_t frame, std::int64_t last) { return std::max<std::int64_t>(1, frame - last); }

double r9(double v) { return round_half_even(v, 9); }

// Reads a flag by truthiness: a null row, absent key, null value, zero, or empty string or
// container counts as false.
bool row_flag(const Row& row, const char* key) {
  if (!row || !row->is_object()) return false;
  auto it = row->find(key);
  if (it == row->end()) return false;
  const json::Value& v = *it;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

}  // namespace

void JointTwoViewIdentityTracker::update_view_in_place(ViewState& s, const ViewDetection& d, std::int64_t frame) const {
  const double alpha = observed_velocity_weight;
  // The gap and the velocities must be taken before position and last_frame are overwritten below,
  // as they measure the move from the old state.
  const auto dt = static_cast<double>(frame_gap(frame, s.last_frame));
  const double observed_vx = (d.center_x - s.x) / dt;
  const double observed_vy = (d.center_y - s.y) / dt;
  // Blends old and observed velocity by weight. With alpha 0.25, an old vx of 4 and a move of 24
  // pixels over 3 frames, the result is 4 * 0.75 + 8 * 0.25 = 5.
  s.vx = s.vx * (1.0 - alpha) + observed_vx * alpha;
  s.vy = s.vy * (1.0 - alpha) + observed_vy * alpha;
  s.x = d.center_x;
  s.y = d.center_y;
  // A head needs both coordinates; otherwise the stored head and its velocity stay as they were.
  // The first head seen has no earlier position to compare with, so its velocity starts at zero.
  if (d.head_center_x && d.head_center_y) {
    if (!s.head_x || !s.head_y) {
      s.head_vx = 0.0;
      s.head_vy = 0.0;
    } else {
      const double ohx = (*d.head_center_x - *s.head_x) / dt;
      const double ohy = (*d.head_center_y - *s.head_y) / dt;
      s.head_vx = s.head_vx * (1.0 - alpha) + ohx * alpha;
      s.head_vy = s.head_vy * (1.0 - alpha) + ohy * alpha;
    }
    s.head_x = d.head_center_x;
    s.head_y = d.head_center_y;
  }
  // Size follows a new observation by a quarter and colour by 8 percent, so one odd frame shifts
  // them little: width 100 seeing 120 becomes 105.
  s.width = s.width * 0.75 + d.width * 0.25;
  s.height = s.height * 0.75 + d.height * 0.25;
  for (std::size_t c = 0; c < 3; ++c) s.mean_bgr[c] = s.mean_bgr[c] * 0.92 + d.mean_bgr[c] * 0.08;

  Eigen::Vector2d observed_axis(d.axis_x, d.axis_y);
  const Eigen::Vector2d current_axis(s.axis_x, s.axis_y);
  // The body axis has no direction: bring the observation to the current half-plane.
  if (observed_axis.dot(current_axis) < 0) observed_axis = -observed_axis;
  const Eigen::Vector2d blended_axis = current_axis * 0.78 + observed_axis * 0.22;
  // Blending shortens the vector, so it is scaled back to unit length. From (1, 0) and an aligned
  // (0.6, 0.8) the blend (0.912, 0.176) becomes about (0.982, 0.189). A near-zero blend keeps the
  // old axis.
  const double axis_norm = blended_axis.norm();
  if (axis_norm > 1e-9) {
    s.axis_x = blended_axis[0] / axis_norm;
    s.axis_y = blended_axis[1] / axis_norm;
  }

  // Heading has a direction, so unlike the axis it is not flipped before blending. A near-zero
  // current heading adopts the observation whole, and quality is blended only if a usable
  // direction came out.
  if (d.heading_quality > 0) {
    const Eigen::Vector2d observed_heading(d.heading_x, d.heading_y);
    const Eigen::Vector2d current_heading(s.heading_x, s.heading_y);
    const Eigen::Vector2d blended = current_heading.norm() <= 1e-9
                                        ? observed_heading
                                        : Eigen::Vector2d(current_heading * 0.65 + observed_heading * 0.35);
    const double heading_norm = blended.norm();
    if (heading_norm > 1e-9) {
      s.heading_x = blended[0] / heading_norm;
      s.heading_y = blended[1] / heading_norm;
      s.heading_quality = s.heading_quality * 0.75 + d.heading_quality * 0.25;
    }
  }
  // A detection with an empty signature leaves the last known one in place.
  if (!d.texture_signature.empty()) s.texture_signature = d.texture_signature;
  s.last_frame = frame;
}

// Works on its own copy of the state, so the caller must store the returned value.
ViewState JointTwoViewIdentityTracker::update_view(std::optional<ViewState> state, const ViewDetection& d,
                                                   std::int64_t frame) const {
  if (!state) return new_view_state(d, frame);
  update_view_in_place(*state, d, frame);
  return *state;
}

// A world state is founded only from a frame with both views; until then the result stays empty.
// Afterwards any mix of views advances it: measured axes take the observation, the others coast on
// their velocity.
std::optional<WorldState> JointTwoViewIdentityTracker::update_world(std::optional<WorldState> state,
                                                                    const ViewDetection* side, const ViewDetection* top,
                                                                    std::int64_t frame) const {
  if (!state) {
    if (!side || !top) return std::nullopt;
    return new_world_state(*side, *top, frame);
  }
  WorldState& w = *state;
  const double alpha = observed_velocity_weight;
  double x_sum = 0.0;
  int x_count = 0;
  double x_first = 0.0;
  // Starts from the first value instead of adding it to zero, so a lone observation passes through
  // unchanged.
  auto add_x = [&](double v) {
    if (x_count == 0) x_first = v;
    x_sum = x_count == 0 ? v : x_sum + v;
    ++x_count;
  };
  // The side projection needs a depth: the top view's if present, otherwise the last stored one.
  // This is why the top view is resolved before the side branch.
  double observed_depth = w.y_depth;
  double top_x = 0.0;
  if (top) std::tie(top_x, observed_depth) = top_world(*top);

  if (side) {
    const auto [side_x, side_z] = side_world(*side, observed_depth);
    // With a rig and a top detection, the top x stands alone; without a rig the two are averaged.
    // Side 0.40 and top 0.44 give 0.44 with a rig and 0.42 without.
    if (!synthetic_rig || !top) add_x(side_x);
    const auto dt = static_cast<double>(frame_gap(frame, w.last_z_frame));
    const double observed_vz = (side_z - w.z_height) / dt;
    w.vz = w.vz * (1.0 - alpha) + observed_vz * alpha;
    w.z_height = side_z;
  } else {
    w.z_height = carried(w.z_height, w.vz);
  }
  // The frame is stamped even when the height was carried. After a measurement at frame 10 and
  // carries at 11 and 12, one at 13 is compared with the carried height over a gap of 1.
  w.last_z_frame = frame;

  if (top) {
    add_x(top_x);
    const auto dt = static_cast<double>(frame_gap(frame, w.last_y_frame));
    const double observed_vy = (observed_depth - w.y_depth) / dt;
    w.vy = w.vy * (1.0 - alpha) + observed_vy * alpha;
    w.y_depth = observed_depth;
  } else {
    w.y_depth = carried(w.y_depth, w.vy);
  }
  w.last_y_frame = frame;

  if (x_count > 0) {
    // The mean of the collected x values, or the single value itself. With neither view, x coasts
    // like the other axes.
    const double observed_x = x_count == 1 ? x_first : x_sum / static_cast<double>(x_count);
    const auto dt = static_cast<double>(frame_gap(frame, w.last_x_frame));
    const double observed_vx = (observed_x - w.x) / dt;
    w.vx = w.vx * (1.0 - alpha) + observed_vx * alpha;
    w.x = observed_x;
  } else {
    w.x = carried(w.x, w.vx);
  }
  w.last_x_frame = frame;
  return state;
}

// Settles one pairing, in which entry i of each assignment is the detection index for identity i
// or empty, then applies it to the identities in order. The result has one row per identity, or
// none while founding has not succeeded.
std::vector<Row> JointTwoViewIdentityTracker::update(std::int64_t frame, const std::vector<ViewDetection>& side,
                                                     const std::vector<ViewDetection>& top,
                                                     const std::optional<ForcedAssignment>& forced) {
  const double inf = std::numeric_limits<double>::infinity();
  // An infinite margin means there is no runner-up to compare with. An unforced founding frame
  // keeps these defaults, so it is not marked ambiguous by margin.
  double best_cost = 0.0, margin = inf;
  Option side_assignment, top_assignment;

  if (!initialized) {
    if (forced) {
      std::tie(side_assignment, top_assignment) = initialise_forced(frame, side, top, forced->side, forced->top);
      best_cost = forced->cost;
      margin = forced->margin;
    } else {
      auto founded = initialise(frame, side, top);
      if (!founded) {
        ++incomplete_frames;
        return {};
      }
      for (auto i : founded->first) side_assignment.emplace_back(i);
      for (auto i : founded->second) top_assignment.emplace_back(i);
    }
  } else if (forced) {
    // Checks the forced pairing before any identity is touched, so a rejected one leaves the
    // tracker state as it was. Empty entries are accepted as unseen animals; indices must lie
    // within the frame's detections.
    const auto E = static_cast<std::size_t>(expected_animals);
    if (forced->side.size() != E || forced->top.size() != E)
      throw pyerr::value_error("forced assignment size does not match identity count");
    auto in_range = [](const Option& o, std::size_t n) {
      return std::all_of(o.begin(), o.end(), [n](const std::optional<std::int64_t>& i) {
        return !i || (*i >= 0 && static_cast<std::size_t>(*i) < n);
      });
    };
    if (!in_range(forced->side, side.size()))
      throw pyerr::value_error("forced side assignment references an unavailable detection");
    if (!in_range(forced->top, top.size()))
      throw pyerr::value_error("forced top assignment references an unavailable detection");
    best_cost = forced->cost;
    margin = forced->margin;
    side_assignment = forced->side;
    top_assignment = forced->top;
  } else if (expected_animals <= 2) {
    struct Scored {
      double cost;
      Option side, top;
    };
    // Scores every side option against every top option. The number of pairs is the product of
    // both option counts, so this path is kept to two animals or fewer.
    std::vector<Scored> candidates;
    AssignmentOptions side_options(static_cast<std::int64_t>(side.size()), expected_animals);
    Option s;
    while (side_options.next(s)) {
      AssignmentOptions top_options(static_cast<std::int64_t>(top.size()), expected_animals);
      Option t;
      while (top_options.next(t)) candidates.push_back({joint_cost(frame, side, top, s, t), s, t});
    }
    // A stable sort lets the earliest enumerated pairing win a tie, which keeps the choice
    // repeatable. A tie also gives a margin of 0 and marks the frame ambiguous, as do costs of 1.2
    // and 1.3 with their margin of 0.1.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Scored& a, const Scored& b) { return a.cost < b.cost; });
    best_cost = candidates.front().cost;
    side_assignment = candidates.front().side;
    top_assignment = candidates.front().top;
    margin = candidates.size() >= 2 ? candidates[1].cost - best_cost : inf;
  } else {
    // The configured animal limit decides which solver runs; both return the same structure, so
    // the steps below do not depend on the choice.
    const HyperAssignment chosen = expected_animals <= exact_joint_assignment_max_animals
                                       ? volumetric_assignments(frame, side, top)
                                       : scalable_assignments(frame, side, top);
    best_cost = chosen.cost;
    margin = chosen.margin;
    side_assignment = chosen.side;
    top_assignment = chosen.top;
  }

  const bool ambiguous = margin < kAmbiguousMargin;
  if (ambiguous) ++ambiguous_frames;
  auto any_missing = [](const Option& o) {
    return std::any_of(o.begin(), o.end(), [](const auto& i) { return !i.has_value(); });
  };
  // Counts the frame once, however many detections are absent from it.
  if (any_missing(side_assignment) || any_missing(top_assignment)) ++incomplete_frames;

  const json::Value cost_value = round_half_even(best_cost, 7);
  // JSON has no infinity, so an absent runner-up is written as null.
  const json::Value margin_value =
      std::isfinite(margin) ? json::Value(round_half_even(margin, 7)) : json::Value(nullptr);

  std::vector<Row> out;
  out.reserve(identities.size());
  for (std::size_t i = 0; i < identities.size(); ++i) {
    IdentityState& identity = identities[i];
    const ViewDetection* side_detection =
        side_assignment[i] ? &side[static_cast<std::size_t>(*side_assignment[i])] : nullptr;
    const ViewDetection* top_detection =
        top_assignment[i] ? &top[static_cast<std::size_t>(*top_assignment[i])] : nullptr;
    // The previous row and the prediction must be taken before this frame's update, or the
    // comparisons below would see the new state instead of the old.
    const Row previous_row = identity.rows.empty() ? nullptr : identity.rows.back();
    std::optional<std::array<double, 3>> prior_world;
    if (identity.world) prior_world = identity.world->predicted(frame);

    // An axis is reacquired when its view is measured now but was not in the previous row: side
    // restores z_height, top restores y_depth. An identity's first row has nothing to reacquire.
    json::Value reacquired = json::Value::array();
    bool reacquired_z = false, reacquired_y = false;
    if (previous_row) {
      if (side_detection && !row_flag(previous_row, "measured_side")) {
        reacquired.push_back("z_height");
        reacquired_z = true;
      }
      if (top_detection && !row_flag(previous_row, "measured_top")) {
        reacquired.push_back("y_depth");
        reacquired_y = true;
      }
    }

    // A view without a detection keeps its state and appearance untouched, including its
    // last_frame, so the next sighting divides its movement by the full gap.
    if (side_detection) {
      if (identity.side) update_view_in_place(*identity.side, *side_detection, frame);
      else identity.side = new_view_state(*side_detection, frame);
      identity.side_appearance = update_stable_appearance(identity.side_appearance, *side_detection);
    }
    if (top_detection) {
      if (identity.top) update_view_in_place(*identity.top, *top_detection, frame);
      else identity.top = new_view_state(*top_detection, frame);
      identity.top_appearance = update_stable_appearance(identity.top_appearance, *top_detection);
    }
    identity.world = update_world(identity.world, side_detection, top_detection, frame);

    // Flags a reacquired axis that lands too far from its prediction, which may mean the identity
    // was swapped while unseen. A predicted depth of 0.50 measured at 0.58 is off by 0.08 and sets
    // the flag; 0.53 does not.
    bool world_transition = false;
    if (prior_world && identity.world) {
      if (reacquired_y && std::abs(identity.world->y_depth - (*prior_world)[1]) > kReacquiredJump)
        world_transition = true;
      if (reacquired_z && std::abs(identity.world->z_height - (*prior_world)[2]) > kReacquiredJump)
        world_transition = true;
    }

    auto row = std::make_shared<json::Value>(json::Value::object());
    json::Value& r = *row;
    r["frame"] = frame;
    r["identity_id"] = identity.identity_id;
    r["identity_name"] = identity.display_name ? json::Value(*identity.display_name) : json::Value(nullptr);
    if (identity.display_bgr && !identity.display_bgr->empty()) {
      json::Value bgr = json::Value::array();
      for (auto c : *identity.display_bgr) bgr.push_back(c);
      r["display_bgr"] = std::move(bgr);
    } else {
      r["display_bgr"] = nullptr;
    }
    r["measured_side"] = side_detection != nullptr;
    r["measured_top"] = top_detection != nullptr;
    r["side"] = side_detection ? to_dict(*side_detection) : json::Value(nullptr);
    r["top"] = top_detection ? to_dict(*top_detection) : json::Value(nullptr);
    r["association_cost"] = cost_value;
    r["association_margin"] = margin_value;
    // A world jump marks this identity alone, while a narrow margin marks every identity in the
    // frame.
    r["identity_ambiguous"] = ambiguous || world_transition;
    r["world_transition_ambiguous"] = world_transition;
    r["reacquired_axes"] = reacquired;

    if (!identity.world) {
      r["world_3d_normalized"] = nullptr;
    } else {
      const WorldState& w = *identity.world;
      // Either view measures x, but depth needs the top view and height the side view. A side-only
      // row therefore lists x and z_height as measured and y_depth as estimated.
      json::Value measured = json::Value::array(), estimated = json::Value::array();
      if (side_detection || top_detection) {
        measured.push_back("x");
        if (top_detection) measured.push_back("y_depth");
        if (side_detection) measured.push_back("z_height");
      }
      for (const char* a : {"x", "y_depth", "z_height"})
        if (std::find(measured.begin(), measured.end(), json::Value(a)) == measured.end()) estimated.push_back(a);
      const char* mode = side_detection && top_detection ? "stereo"
                         : side_detection                ? "side_partial"
                         : top_detection                 ? "top_partial"
                                                         : "predicted_only";
      json::Value payload = json::Value::object();
      // Rounding affects the written values; the tracker state keeps full precision for the next
      // frame.
      payload["x"] = r9(w.x);
      payload["y_depth"] = r9(w.y_depth);
      payload["z_height"] = r9(w.z_height);
      payload["vx_per_frame"] = r9(w.vx);
      payload["vy_per_frame"] = r9(w.vy);
      payload["vz_per_frame"] = r9(w.vz);
      payload["measurement_mode"] = mode;
      payload["measured_axes"] = measured;
      payload["estimated_axes"] = estimated;
      payload["reacquired_axes"] = reacquired;
      if (side_detection && top_detection)
        payload["cross_view_x_error"] = r9(stereo_x_error(*side_detection, *top_detection));
      r["world_3d_normalized"] = std::move(payload);
      if (synthetic_rig) {
        // The argument order is x, depth, height, as the conversion expects, and it takes the
        // unrounded state.
        const auto cm = synthetic_rig->normalized_to_cm({w.x, w.y_depth, w.z_height});
        json::Value c = json::Value::object();
        c["x_cm"] = round_half_even(cm[0], 6);
        c["depth_cm"] = round_half_even(cm[1], 6);
        c["height_cm"] = round_half_even(cm[2], 6);
        c["measurement_mode"] = mode;
        c["measured_axes"] = measured;
        c["estimated_axes"] = estimated;
        r["world_3d_cm"] = std::move(c);
      }
    }

    // This position comes from the current two detections alone, with no carried values, so it is
    // null unless both views are present. The world_3d_normalized entry can still hold a
    // prediction then.
    if (side_detection && top_detection) {
      const auto [top_x, y_depth] = top_world(*top_detection);
      const auto [side_x, z_height] = side_world(*side_detection, y_depth);
      json::Value direct = json::Value::object();
      direct["x"] = r9(synthetic_rig ? top_x : (side_x + top_x) / 2.0);
      direct["y_depth"] = r9(y_depth);
      direct["z_height"] = r9(z_height);
      direct["cross_view_x_error"] = r9(stereo_x_error(*side_detection, *top_detection));
      r["world_normalized"] = std::move(direct);
    } else {
      r["world_normalized"] = nullptr;
    }
    // The history and the returned list share the same row object, and the next call reads its
    // measured flags from there.
    identity.rows.push_back(row);
    out.push_back(row);
  }
  return out;
}

}  // namespace zorvela::dedor_view_runtime
