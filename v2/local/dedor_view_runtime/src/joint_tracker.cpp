#include "dedor_view_runtime/joint_tracker.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/pyvalue.h"
#include "common/argparse.h"
#include "common/py_error.h"

namespace zorvela::dedor_view_runtime {

namespace {

// max(0.0, x) with the bound first: NaN gives 0.0.
double raised(double v) { return 0.0 < v ? v : 0.0; }

double guard(std::int64_t pixels) { return std::max(1.0, static_cast<double>(pixels)); }

double channel_float(const json::Value& v) {
  if (auto f = py::to_float(v)) return *f;
  throw pyerr::type_error("float() argument must be a string or a real number");
}

std::int64_t channel_int(const json::Value& v) {
  if (auto i = py::to_int(v)) return *i;
  throw pyerr::type_error("int() argument must be a string, a bytes-like object or a real number");
}

// str() of a profile name.
std::string name_text(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return json::python_float_repr(v.get<double>());
  return json::dumps(v, json::python_default());
}

}  // namespace

JointTwoViewIdentityTracker::JointTwoViewIdentityTracker(const JointTrackerOptions& o)
    : expected_animals(o.expected_animals),
      side_width(o.side_size[0]),
      side_height(o.side_size[1]),
      top_width(o.top_size[0]),
      top_height(o.top_size[1]),
      mirrored_x(o.mirrored_x),
      synthetic_rig(o.synthetic_rig),
      view_motion_fraction(o.view_motion_fraction),
      stable_size_weight(o.stable_size_weight),
      world_motion_scale(o.world_motion_scale),
      world_motion_weight(raised(o.world_motion_weight)),
      view_motion_weight(raised(o.view_motion_weight)),
      observed_velocity_weight(o.observed_velocity_weight),
      body_axis_weight(o.body_axis_weight),
      body_heading_weight(o.body_heading_weight),
      body_heading_motion_weight(raised(o.body_heading_motion_weight)),
      body_head_motion_weight(raised(o.body_head_motion_weight)),
      body_texture_weight(o.body_texture_weight),
      body_stable_texture_weight(o.body_stable_texture_weight.value_or(o.body_texture_weight)),
      body_recent_texture_weight(o.body_recent_texture_weight.value_or(o.body_texture_weight)),
      missing_observation_cost(o.missing_observation_cost),
      joint_missing_observation_cost(raised(o.joint_missing_observation_cost)),
      joint_discard_candidate_score(raised(o.joint_discard_candidate_score)) {
  auto limit = py::to_int(o.exact_joint_assignment_max_animals);
  if (!limit) {
    if (o.exact_joint_assignment_max_animals.is_string())
      throw pyerr::value_error("invalid literal for int() with base 10: " +
                               argparse::python_str_repr(o.exact_joint_assignment_max_animals.get<std::string>()));
    throw pyerr::type_error("int() argument must be a string, a bytes-like object or a real number");
  }
  exact_joint_assignment_max_animals = std::max<std::int64_t>(0, *limit);

  const json::Value& given = o.identity_profiles;
  if (!given.is_null() && !given.is_array()) throw pyerr::type_error("identity_profiles has no len()");
  // A profile list of the wrong length is dropped whole.
  const bool accepted = given.is_array() && !given.empty() && static_cast<std::int64_t>(given.size()) == expected_animals;
  for (std::int64_t i = 0; i < expected_animals; ++i) {
    IdentityState s;
    s.identity_id = fmt::format("fish_{:02d}", i + 1);
    if (accepted) {
      s.profile_index = i;
      const json::Value& p = given[static_cast<std::size_t>(i)];
      if (!p.is_object()) throw pyerr::Error("AttributeError", "identity profile must be a mapping");
      const json::Value& name = json::member(p, "name");
      if (py::truthy(name)) s.display_name = name_text(name);
      const json::Value& display = json::member(p, "display_bgr");
      if (py::truthy(display)) {
        std::vector<std::int64_t> bgr;
        for (const auto& c : display) bgr.push_back(channel_int(c));
        s.display_bgr = bgr;
      }
      const json::Value& target = json::member(p, "target_bgr");
      if (py::truthy(target)) {
        std::vector<double> bgr;
        for (const auto& c : target) bgr.push_back(channel_float(c));
        s.target_bgr = bgr;
      }
    }
    identities.push_back(std::move(s));
  }
  if (accepted) {
    std::set<std::vector<double>> distinct;
    bool all = true;
    for (const auto& s : identities) {
      if (!s.target_bgr) {
        all = false;
        break;
      }
      distinct.insert(*s.target_bgr);
    }
    use_colour_profiles = all && static_cast<std::int64_t>(distinct.size()) == expected_animals;
  }
}

void JointTwoViewIdentityTracker::set_flow_predictions(std::map<std::string, ImagePoint> side,
                                                       std::map<std::string, ImagePoint> top) {
  side_flow_predictions = std::move(side);
  top_flow_predictions = std::move(top);
}

void JointTwoViewIdentityTracker::set_authoritative_view(const std::optional<std::string>& view) {
  if (view && *view != "side" && *view != "top") throw pyerr::value_error("authoritative view must be side, top or None");
  authoritative_view = view;
}

double JointTwoViewIdentityTracker::assignment_missing_cost() const {
  return use_colour_profiles ? 10000.0 : missing_observation_cost;
}

double JointTwoViewIdentityTracker::normalised_top_x(const ViewDetection& d) const {
  const double value = d.center_x / guard(top_width);
  return mirrored_x ? 1.0 - value : value;
}

std::pair<double, double> JointTwoViewIdentityTracker::side_world(const ViewDetection& d, double depth_normalized) const {
  if (synthetic_rig) return synthetic_rig->side_to_normalized_at_depth(d, depth_normalized);
  return {d.center_x / guard(side_width), 1.0 - d.center_y / guard(side_height)};
}

std::pair<double, double> JointTwoViewIdentityTracker::top_world(const ViewDetection& d) const {
  if (synthetic_rig) return synthetic_rig->top_to_normalized(d, mirrored_x);
  return {normalised_top_x(d), d.center_y / guard(top_height)};
}

double JointTwoViewIdentityTracker::stereo_x_error(const ViewDetection& side, const ViewDetection& top) const {
  const auto [top_x, top_depth] = top_world(top);
  if (synthetic_rig) return synthetic_rig->side_reprojection_error_normalized(side, top_x, top_depth);
  return std::abs(side_world(side, top_depth).first - top_x);
}

WorldState JointTwoViewIdentityTracker::new_world_state(const ViewDetection& side, const ViewDetection& top,
                                                        std::int64_t frame) const {
  const auto [top_x, y_depth] = top_world(top);
  const auto [side_x, z_height] = side_world(side, y_depth);
  WorldState w;
  w.x = synthetic_rig ? top_x : (side_x + top_x) / 2.0;
  w.y_depth = y_depth;
  w.z_height = z_height;
  w.last_x_frame = w.last_y_frame = w.last_z_frame = frame;
  return w;
}

ViewState JointTwoViewIdentityTracker::new_view_state(const ViewDetection& d, std::int64_t frame) {
  ViewState s = ViewState::from_detection(d);
  s.last_frame = frame;
  return s;
}

}  // namespace zorvela::dedor_view_runtime
