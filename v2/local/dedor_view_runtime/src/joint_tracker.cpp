/*
 * Keeps a fixed list of identities and matches each one to a detection in a side view and in a top
 * view of the same scene. The constructor creates the identities, and initialise or
 * initialise_forced gives each its first view states, world state and appearances. After that the
 * const cost methods score detections against this stored state, and the two assignment methods
 * turn the scores into one optional side index and one optional top index per identity. Those
 * methods only return their result and write nothing back to the identities. Flow predictions and
 * the authoritative view are read during costing and solving, so they must be set before an
 * assignment call.
 */
#include "dedor_view_runtime/joint_tracker.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/pytype.h"
#include "base/pyvalue.h"
#include "common/argparse.h"
#include "common/py_error.h"
#include "dedor_view_runtime/appearance.h"
#include "dedor_view_runtime/learned.h"

namespace zorvela::dedor_view_runtime {

namespace {

// max(0.0, x) with the bound first: NaN gives 0.0.
double raised(double v) { return 0.0 < v ? v : 0.0; }

// The floor of 1 keeps a zero or negative image size from becoming a zero or negative divisor.
double guard(std::int64_t pixels) { return std::max(1.0, static_cast<double>(pixels)); }

// float(c) and int(c) of a colour channel, failing as the built-ins do.
double channel_float(const json::Value& v) { return pyerr::float_of(v); }

std::int64_t channel_int(const json::Value& v) {
  if (auto i = pyerr::int_of(v)) return *i;
  // A whole number past 64 bits is no drawing colour.
  throw pyerr::Error("OverflowError", "Python int too large to convert to C long");
}

// The channels of a colour as a for loop walks them: a text by its
// characters, a mapping by its keys; anything else is not iterable.
std::vector<json::Value> channels(const json::Value& v) {
  if (auto items = py::list_of(v)) return std::move(*items);
  throw pyerr::type_error("'" + py::type_name(v) + "' object is not iterable");
}

// str() of a profile name.
std::string name_text(const json::Value& v) {
  // Text is returned bare because the dumps call at the end would put it in quotes, and booleans
  // are handled apart because JSON writes them in lower case.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return json::python_float_repr(v.get<double>());
  return json::dumps(v, json::python_default());
}

}  // namespace

// Weights passed through raised() lose negative and NaN values, while the others are taken as
// given. The stable and recent texture weights fall back to body_texture_weight when they are not
// set. The body then checks the options and throws on the first bad one, so a failed construction
// leaves no object behind.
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
    // Text that is not a number gives a ValueError and any other unusable type a TypeError, the
    // same split that Python's int() makes.
    if (o.exact_joint_assignment_max_animals.is_string())
      throw pyerr::value_error("invalid literal for int() with base 10: " +
                               argparse::python_str_repr(o.exact_joint_assignment_max_animals.get<std::string>()));
    throw pyerr::type_error("int() argument must be a string, a bytes-like object or a real number");
  }
  // A negative limit is stored as 0.
  exact_joint_assignment_max_animals = std::max<std::int64_t>(0, *limit);

  const json::Value& given = o.identity_profiles;
  // An error noted earlier for the profiles' length takes precedence over the type check below. A
  // null value passes both and simply means that no profiles were given.
  if (!o.identity_profiles_length_error.empty()) throw pyerr::type_error(o.identity_profiles_length_error);
  if (!given.is_null() && !given.is_array()) throw pyerr::type_error("identity_profiles has no len()");
  // A profile list of the wrong length is dropped whole.
  const bool accepted =
      given.is_array() && !given.empty() && static_cast<std::int64_t>(given.size()) == expected_animals;
  // The list gets its full length here, so a position in it identifies the same animal from now
  // on. A count of zero or less leaves it empty.
  for (std::int64_t i = 0; i < expected_animals; ++i) {
    IdentityState s;
    // Numbering starts at one, so index 0 becomes fish_01 and index 11 becomes fish_12. The flow
    // prediction maps are looked up by this text.
    s.identity_id = fmt::format("fish_{:02d}", i + 1);
    if (accepted) {
      s.profile_index = i;
      const json::Value& p = given[static_cast<std::size_t>(i)];
      if (!p.is_object()) throw pyerr::Error("AttributeError", "identity profile must be a mapping");
      const json::Value& name = json::member(p, "name");
      // A null or empty name is skipped, which leaves display_name at its default; the two colours
      // below are treated the same way.
      if (py::truthy(name)) s.display_name = name_text(name);
      const json::Value& display = json::member(p, "display_bgr");
      if (py::truthy(display)) {
        std::vector<std::int64_t> bgr;
        for (const auto& c : channels(display)) bgr.push_back(channel_int(c));
        s.display_bgr = bgr;
      }
      const json::Value& target = json::member(p, "target_bgr");
      if (py::truthy(target)) {
        std::vector<double> bgr;
        for (const auto& c : channels(target)) bgr.push_back(channel_float(c));
        s.target_bgr = bgr;
      }
    }
    identities.push_back(std::move(s));
  }
  // Colour matching is switched on only if every identity has a target colour and no two are
  // equal. With three identities coloured A, B and A, the set holds two entries, 2 differs from 3,
  // and the flag stays off.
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

// Replaces both maps whole, keyed by identity_id. They stay in force until the next call, and an
// identity absent from a map is predicted from its own stored motion instead, so passing empty
// maps turns flow off.
void JointTwoViewIdentityTracker::set_flow_predictions(std::map<std::string, ImagePoint> side,
                                                       std::map<std::string, ImagePoint> top) {
  side_flow_predictions = std::move(side);
  top_flow_predictions = std::move(top);
}

// The check comes before the write, so a rejected name leaves the earlier choice in place. Passing
// no value clears the choice and lets scalable_assignments pick the leading view by detection
// count.
void JointTwoViewIdentityTracker::set_authoritative_view(const std::optional<std::string>& view) {
  if (view && *view != "side" && *view != "top")
    throw pyerr::value_error("authoritative view must be side, top or None");
  authoritative_view = view;
}

// With colour profiles on, 10000 lies far above the two penalties of 1000 that scalable_view_cost
// can add, which together make 2000. Even a detection carrying both is therefore normally cheaper
// than this cost.
double JointTwoViewIdentityTracker::assignment_missing_cost() const {
  return use_colour_profiles ? 10000.0 : missing_observation_cost;
}

// For a top image 200 pixels wide, a centre at x 50 gives 0.25, or 0.75 when mirrored. Mirroring
// brings the top view's x into the same direction as the side view's x.
double JointTwoViewIdentityTracker::normalised_top_x(const ViewDetection& d) const {
  const double value = d.center_x / guard(top_width);
  return mirrored_x ? 1.0 - value : value;
}

// Returns x and height. Image y grows downwards, so it is flipped: in an image 100 pixels high, y
// 20 becomes a height of 0.8. The depth matters only to the rig; without one it is ignored.
std::pair<double, double> JointTwoViewIdentityTracker::side_world(const ViewDetection& d,
                                                                  double depth_normalized) const {
  if (synthetic_rig) return synthetic_rig->side_to_normalized_at_depth(d, depth_normalized);
  return {d.center_x / guard(side_width), 1.0 - d.center_y / guard(side_height)};
}

// Returns x and depth. The rig is handed mirrored_x and deals with it itself, so normalised_top_x
// must not be applied on that path as well.
std::pair<double, double> JointTwoViewIdentityTracker::top_world(const ViewDetection& d) const {
  if (synthetic_rig) return synthetic_rig->top_to_normalized(d, mirrored_x);
  return {normalised_top_x(d), d.center_y / guard(top_height)};
}

// Measures how far the two views disagree about x for one animal. The top detection is converted
// first because the rig needs its depth to place the side detection. Without a rig, a side x of
// 0.40 and a top x of 0.43 give 0.03.
double JointTwoViewIdentityTracker::stereo_x_error(const ViewDetection& side, const ViewDetection& top) const {
  const auto [top_x, top_depth] = top_world(top);
  if (synthetic_rig) return synthetic_rig->side_reprojection_error_normalized(side, top_x, top_depth);
  return std::abs(side_world(side, top_depth).first - top_x);
}

WorldState JointTwoViewIdentityTracker::new_world_state(const ViewDetection& side, const ViewDetection& top,
                                                        std::int64_t frame) const {
  // The top view has to be read first, since its depth is an input to the side conversion on the
  // next line.
  const auto [top_x, y_depth] = top_world(top);
  const auto [side_x, z_height] = side_world(side, y_depth);
  WorldState w;
  // With a rig the top view alone decides x; without one the views are averaged, so 0.40 and 0.44
  // give 0.42. joint_identity_cost forms its observed x by the same rule, and the two need to stay
  // in step.
  w.x = synthetic_rig ? top_x : (side_x + top_x) / 2.0;
  w.y_depth = y_depth;
  w.z_height = z_height;
  // All three axes were measured in this frame, so prediction for each of them starts from the
  // same point in time.
  w.last_x_frame = w.last_y_frame = w.last_z_frame = frame;
  return w;
}

ViewState JointTwoViewIdentityTracker::new_view_state(const ViewDetection& d, std::int64_t frame) {
  ViewState s = ViewState::from_detection(d);
  // The detection supplies no frame number here, so it is stamped by hand. view_cost later counts
  // the elapsed frames for the head prediction from this value.
  s.last_frame = frame;
  return s;
}

}  // namespace zorvela::dedor_view_runtime

namespace zorvela::dedor_view_runtime {

namespace {

// Returns indices into the list, highest score first, with ties in detection order: scores 0.5,
// 0.9, 0.5 and a count of 2 give 1, 0. The count must not exceed the list length, because the
// resize would then pad with index 0; initialise checks this before calling.
std::vector<std::int64_t> best_scoring(const std::vector<ViewDetection>& list, std::int64_t count) {
  std::vector<std::int64_t> idx(list.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::int64_t>(i);
  std::stable_sort(idx.begin(), idx.end(), [&](std::int64_t a, std::int64_t b) {
    return list[static_cast<std::size_t>(a)].score > list[static_cast<std::size_t>(b)].score;
  });
  idx.resize(static_cast<std::size_t>(count));
  return idx;
}

// Turns a fixed colour into the vector form used for target_bgr, so that both can go to
// chromatic_cost.
std::vector<double> bgr(const Bgr& c) { return {c[0], c[1], c[2]}; }

}  // namespace

// Picks one side detection per identity first, then matches top detections to those picks.
// Identities are written only once both selections are complete, so an empty result or a throw
// leaves the tracker's state as it was.
std::optional<std::pair<JointTwoViewIdentityTracker::Selection, JointTwoViewIdentityTracker::Selection>>
JointTwoViewIdentityTracker::initialise(std::int64_t frame, const std::vector<ViewDetection>& side,
                                        const std::vector<ViewDetection>& top) {
  const std::int64_t E = expected_animals;
  if (static_cast<std::int64_t>(side.size()) < E || static_cast<std::int64_t>(top.size()) < E) return std::nullopt;
  // A count of zero or less can never fail the size test above, so it is stopped here before it is
  // cast to an unsigned size.
  if (E <= 0) throw pyerr::value_error("cost matrix must be two-dimensional");
  // Surplus detections are cut by score before any matching, so a low-scoring one cannot win a
  // place through its colour or position.
  const auto side_candidates = best_scoring(side, E), top_candidates = best_scoring(top, E);
  std::vector<std::optional<std::int64_t>> side_selection(static_cast<std::size_t>(E));
  if (use_colour_profiles) {
    std::vector<std::vector<double>> costs;
    for (const auto& identity : identities) {
      std::vector<double> row;
      for (std::int64_t c : side_candidates) {
        const auto& d = side[static_cast<std::size_t>(c)];
        double penalty = 0.0;
        // The 100 applies when the detection carries a profile and the identity has a different
        // one or none. A detection without a profile competes on colour alone.
        if (d.profile_index && (!identity.profile_index || *identity.profile_index != *d.profile_index))
          penalty = 100.0;
        // A colour cleared from Python after construction is no colour to compare.
        if (!identity.target_bgr) throw pyerr::type_error("cannot unpack non-iterable NoneType object");
        row.push_back(chromatic_cost(*identity.target_bgr, bgr(d.mean_bgr)) + penalty);
      }
      costs.push_back(row);
    }
    const auto solved = minimum_cost_assignment(costs, side_candidates.size());
    // The solver answers with column numbers, which count within side_candidates and not within
    // side. If side_candidates is 4, 1, then column 0 means detection 4.
    for (std::size_t i = 0; i < solved.assignment.size(); ++i)
      if (solved.assignment[i]) side_selection[i] = side_candidates[static_cast<std::size_t>(*solved.assignment[i])];
  } else {
    // Without colour profiles the identities are dealt out from left to right in the side view.
    // Centres at x 300, 80 and 190 give the order 1, 2, 0, so the first identity takes detection
    // 1.
    auto ordered = side_candidates;
    std::stable_sort(ordered.begin(), ordered.end(), [&](std::int64_t a, std::int64_t b) {
      return side[static_cast<std::size_t>(a)].center_x < side[static_cast<std::size_t>(b)].center_x;
    });
    for (std::size_t i = 0; i < ordered.size(); ++i) side_selection[i] = ordered[i];
  }
  // A row the solver left unmatched ends the attempt here; the loop below dereferences every
  // entry.
  for (const auto& s : side_selection)
    if (!s) return std::nullopt;
  // Colour agreement between the views counts seven times as much when the profiles are known to
  // have distinct colours.
  const double colour_weight = use_colour_profiles ? 1.4 : 0.2;
  std::vector<std::vector<double>> top_costs;
  for (std::int64_t r = 0; r < E; ++r) {
    const auto& S = side[static_cast<std::size_t>(*side_selection[static_cast<std::size_t>(r)])];
    std::vector<double> row;
    for (std::int64_t c : top_candidates) {
      const auto& T = top[static_cast<std::size_t>(c)];
      // An x disagreement of 0.045 costs 1 and one of 0.09 costs 2, to which the weighted colour
      // difference is added. Rows follow the side selection, so row r belongs to identity r.
      row.push_back(stereo_x_error(S, T) / 0.045 + chromatic_cost(bgr(S.mean_bgr), bgr(T.mean_bgr)) * colour_weight);
    }
    top_costs.push_back(row);
  }
  const auto top_solved = minimum_cost_assignment(top_costs, top_candidates.size());
  Selection side_out, top_out;
  for (std::int64_t r = 0; r < E; ++r) {
    const auto& a = top_solved.assignment[static_cast<std::size_t>(r)];
    // Leaving here is still harmless to the stored state, because the outputs are local and the
    // identities are written only in the next loop.
    if (!a) return std::nullopt;
    top_out.push_back(top_candidates[static_cast<std::size_t>(*a)]);
    side_out.push_back(*side_selection[static_cast<std::size_t>(r)]);
  }
  for (std::int64_t i = 0; i < E; ++i) {
    auto& identity = identities[static_cast<std::size_t>(i)];
    const auto& S = side[static_cast<std::size_t>(side_out[static_cast<std::size_t>(i)])];
    const auto& T = top[static_cast<std::size_t>(top_out[static_cast<std::size_t>(i)])];
    identity.side = new_view_state(S, frame);
    identity.top = new_view_state(T, frame);
    identity.world = new_world_state(S, T, frame);
    // Passing no previous appearance makes the tracker start afresh, so nothing remembered before
    // a repeated initialisation is blended in.
    identity.side_appearance = update_stable_appearance(std::nullopt, S);
    identity.top_appearance = update_stable_appearance(std::nullopt, T);
  }
  initialized = true;
  return std::make_pair(side_out, top_out);
}

// Takes the caller's pairing instead of solving for one. Every check runs before the first
// identity is changed, so a rejected pairing leaves the state alone. Unlike initialise, it accepts
// a count of zero when both assignments are empty.
std::pair<Option, Option> JointTwoViewIdentityTracker::initialise_forced(std::int64_t frame,
                                                                         const std::vector<ViewDetection>& side,
                                                                         const std::vector<ViewDetection>& top,
                                                                         const Option& side_assignment,
                                                                         const Option& top_assignment) {
  // Compared with the count as given: a negative count matches no assignment.
  const auto matches = [&](const Option& a) { return static_cast<std::int64_t>(a.size()) == expected_animals; };
  if (!matches(side_assignment) || !matches(top_assignment))
    throw pyerr::value_error("forced assignment size does not match identity count");
  // The size check has already ruled out a negative count, so this cast cannot wrap.
  const auto E = static_cast<std::size_t>(expected_animals);
  // Requires every entry to be present and to lie within its detection list, which the unchecked
  // indexing in the final loop relies on.
  auto complete = [](const Option& a, std::size_t n) {
    for (const auto& e : a)
      if (!e || *e < 0 || *e >= static_cast<std::int64_t>(n)) return false;
    return true;
  };
  if (!complete(side_assignment, side.size()))
    throw pyerr::value_error("forced initialization requires every side identity");
  if (!complete(top_assignment, top.size()))
    throw pyerr::value_error("forced initialization requires every top identity");
  // Dereferences each entry, so it may only run after complete() has passed. An assignment of 2, 2
  // yields a set of size 1 and is refused for two identities.
  auto distinct = [](const Option& a) {
    std::set<std::int64_t> s;
    for (const auto& e : a) s.insert(*e);
    return s.size();
  };
  if (distinct(side_assignment) != E) throw pyerr::value_error("forced initialization reuses a side detection");
  if (distinct(top_assignment) != E) throw pyerr::value_error("forced initialization reuses a top detection");
  for (std::size_t i = 0; i < E; ++i) {
    const auto& S = side[static_cast<std::size_t>(*side_assignment[i])];
    const auto& T = top[static_cast<std::size_t>(*top_assignment[i])];
    auto& identity = identities[i];
    identity.side = new_view_state(S, frame);
    identity.top = new_view_state(T, frame);
    identity.world = new_world_state(S, T, frame);
    identity.side_appearance = update_stable_appearance(std::nullopt, S);
    identity.top_appearance = update_stable_appearance(std::nullopt, T);
  }
  initialized = true;
  return {side_assignment, top_assignment};
}

// Scores one detection against what an identity looked like and how it moved in a single view;
// lower is better. The result is a weighted sum, and a term whose weight is zero drops out for
// finite values. World position and agreement between the views are left to the callers.
double JointTwoViewIdentityTracker::view_cost(const IdentityState& identity, const ViewDetection& d, std::int64_t frame,
                                              const std::string& view) const {
  const bool is_side = view == "side";
  const auto& state = is_side ? identity.side : identity.top;
  const double width = static_cast<double>(is_side ? side_width : top_width);
  const double height = static_cast<double>(is_side ? side_height : top_height);
  const double diagonal = std::hypot(width, height);
  // An identity not yet seen in this view has nothing to compare, so each detection gets the same
  // flat cost and this view expresses no preference.
  if (!state) return 0.45;
  const ViewState& S = *state;
  const auto& flows = is_side ? side_flow_predictions : top_flow_predictions;
  const auto flow = flows.find(identity.identity_id);
  // A flow prediction for this identity wins over the position extrapolated from its stored state.
  const ImagePoint predicted = flow != flows.end() ? flow->second : S.predicted(frame);
  // Pixel distances are scaled to the image. A 300 by 400 image has a diagonal of 500, so a
  // fraction of 0.1 makes 50 pixels cost 1. The floor of 1 avoids dividing by zero when the
  // fraction is zero.
  const double normaliser = std::max(1.0, diagonal * view_motion_fraction);
  const double motion = distance(predicted, d.center()) / normaliser;
  const double appearance = appearance_cost(S, d);
  const auto& stable = is_side ? identity.side_appearance : identity.top_appearance;
  const StableAppearance* stable_state = stable ? &*stable : nullptr;
  const double stable_appearance = stable_appearance_cost(stable_state, d);
  const double stable_texture = stable_texture_cost(stable_state, d);
  const double recent_texture = recent_texture_cost(&S, d);
  // The absolute value makes the axis undirected: a body turned end for end costs nothing here,
  // and only the heading term tells the two ends apart. For unit axes the cost runs from 0 when
  // parallel to 1 when perpendicular.
  const double axis_dot = std::abs(S.axis_x * d.axis_x + S.axis_y * d.axis_y);
  const double axis_cost = 1.0 - std::min(1.0, axis_dot);
  const double heading_dot = std::max(-1.0, std::min(1.0, S.heading_x * d.heading_x + S.heading_y * d.heading_y));
  // The less certain of the two headings sets the weight. Opposite headings with qualities 0.3 and
  // 0.9 cost 2 times 0.3, which is 0.6.
  const double heading_confidence = std::min(S.heading_quality, d.heading_quality);
  const double heading_cost = (1.0 - heading_dot) * heading_confidence;
  // Displacement is taken from the last stored position, not the predicted one, because the
  // direction actually travelled is what gets compared with the heading.
  const double dx = d.center_x - S.x, dy = d.center_y - S.y;
  const double displacement_norm = std::hypot(dx, dy);
  double heading_motion_cost = 0.0;
  // Under one pixel the direction of travel means little, and at zero the division below would
  // fail, so the term stays at 0.
  if (S.heading_quality > 0 && displacement_norm >= 1.0) {
    const double forward =
        std::max(-1.0, std::min(1.0, S.heading_x * (dx / displacement_norm) + S.heading_y * (dy / displacement_norm)));
    // Moving straight ahead costs nothing, sideways motion costs the heading quality, and
    // backwards motion costs twice that.
    heading_motion_cost = (1.0 - forward) * S.heading_quality;
  }
  double head_motion_cost = 0.0;
  // The head term needs a head position on both sides; when either is absent it adds nothing, so
  // no detection is penalised for lacking one.
  if (S.head_x && S.head_y && d.head_center_x && d.head_center_y) {
    // At least one frame is assumed to have passed, so a repeated frame number still moves the
    // head forward by one step.
    const auto dt = static_cast<double>(std::max<std::int64_t>(1, frame - S.last_frame));
    const ImagePoint predicted_head{*S.head_x + S.head_vx * dt, *S.head_y + S.head_vy * dt};
    head_motion_cost = distance(predicted_head, {*d.head_center_x, *d.head_center_y}) / normaliser;
  }
  // Stable texture counts for only 55 percent in the top view, while the other weights are the
  // same for both views.
  return motion * view_motion_weight + appearance * 0.1 + stable_appearance * stable_size_weight +
         axis_cost * body_axis_weight + heading_cost * body_heading_weight +
         heading_motion_cost * body_heading_motion_weight + head_motion_cost * body_head_motion_weight +
         stable_texture * body_stable_texture_weight * (is_side ? 1.0 : 0.55) +
         recent_texture * body_recent_texture_weight;
}

// Extends view_cost for the pass-by-pass solver with distance from the predicted world position,
// colour and, when a counterpart is given, agreement with the other view. The counterpart is this
// identity's match in the opposite view and is null on a first pass.
double JointTwoViewIdentityTracker::scalable_view_cost(const IdentityState& identity, const ViewDetection& d,
                                                       std::int64_t frame, const std::string& view,
                                                       const ViewDetection* counterpart) const {
  double cost = view_cost(identity, d, frame, view);
  if (identity.world) {
    const auto [px, py, pz] = identity.world->predicted(frame);
    double world_distance;
    // Each view is compared only on the two axes it can measure: x and depth from the top, x and
    // height from the side.
    if (view == "top") {
      const auto [ox, oy] = top_world(d);
      world_distance = std::hypot(ox - px, oy - py);
    } else {
      // A side detection alone does not reveal depth, so the predicted depth stands in for it.
      const auto [ox, oz] = side_world(d, py);
      world_distance = std::hypot(ox - px, oz - pz);
    }
    // A zero scale raises the error that Python's division would, and does so only for identities
    // that have a world state. joint_identity_cost puts a small floor under the scale instead.
    if (world_motion_scale == 0.0) throw pyerr::Error("ZeroDivisionError", "float division by zero");
    cost += world_distance / world_motion_scale;
  }
  const auto& stable = view == "top" ? identity.top_appearance : identity.side_appearance;
  if (stable && use_colour_profiles) {
    cost += chromatic_cost(bgr(stable->mean_bgr), bgr(d.mean_bgr)) * 8.0;
    // A known profile mismatch outweighs ordinary differences, but the pairing stays possible
    // because the cost remains finite.
    if (d.profile_index && identity.profile_index && *d.profile_index != *identity.profile_index) cost += 1000.0;
  }
  if (counterpart) {
    // stereo_x_error takes the side detection first, so the pair is put in that order whichever
    // view is being solved.
    const ViewDetection& s = view == "side" ? d : *counterpart;
    const ViewDetection& t = view == "side" ? *counterpart : d;
    const double epipolar = stereo_x_error(s, t);
    // The penalty grows with the square: an error of 0.09 costs 4 and one of 0.18 costs 16.
    // Anything beyond that jumps to 1000, which marks the pair as practically incompatible.
    cost += epipolar > 0.18 ? 1000.0 : (epipolar / 0.045) * (epipolar / 0.045);
    if (use_colour_profiles) cost += chromatic_cost(bgr(s.mean_bgr), bgr(t.mean_bgr)) * 0.7;
  }
  return cost;
}

// Prices giving one identity this side and top pair together. A null pointer means the view is
// missing, which costs joint_missing_observation_cost; with both null, twice that amount is the
// entire cost.
double JointTwoViewIdentityTracker::joint_identity_cost(std::int64_t frame, std::size_t identity_index,
                                                        const ViewDetection* side_detection,
                                                        const ViewDetection* top_detection) const {
  const IdentityState& identity = identities.at(identity_index);
  double cost = 0.0;
  int missing = 0;
  if (!side_detection) ++missing;
  else cost += view_cost(identity, *side_detection, frame, "side");
  if (!top_detection) ++missing;
  else cost += view_cost(identity, *top_detection, frame, "top");
  if (identity.world && (side_detection || top_detection)) {
    const auto [px, py, pz] = identity.world->predicted(frame);
    std::vector<double> squared_axes, measured_x;
    // The side conversion uses the depth measured by the top view if there is one, and the
    // predicted depth otherwise.
    double observed_depth = py;
    if (top_detection) observed_depth = top_world(*top_detection).second;
    if (side_detection) {
      const auto [sx, sz] = side_world(*side_detection, observed_depth);
      // With a rig and both detections present, the side's x is left out so that the top alone
      // decides x, as in new_world_state.
      if (!synthetic_rig || !top_detection) measured_x.push_back(sx);
      squared_axes.push_back((sz - pz) * (sz - pz));
    }
    if (top_detection) {
      const auto [tx, ty] = top_world(*top_detection);
      measured_x.push_back(tx);
      squared_axes.push_back((ty - py) * (ty - py));
    }
    double sum_x = 0;
    for (double x : measured_x) sum_x += x;
    // The divisor is never zero: at least one detection is present here, and the side's x is
    // skipped only when the top adds its own.
    const double observed_x = sum_x / static_cast<double>(measured_x.size());
    squared_axes.push_back((observed_x - px) * (observed_x - px));
    double sum = 0;
    for (double v : squared_axes) sum += v;
    // The offsets are joined into one distance, so 0.03 and 0.04 on two axes give 0.05 before
    // scaling. An axis that no present view measures is simply absent from the sum.
    const double world_motion = std::sqrt(sum) / std::max(1e-09, world_motion_scale);
    cost += world_motion * world_motion_weight;
  }
  if (side_detection && top_detection) {
    const double epipolar_error = stereo_x_error(*side_detection, *top_detection);
    // An error of 0.05 costs 2 squared times 1.5, which is 6, and the limit of 0.1 itself costs
    // 24. Larger errors get 1000, so the cut-off is stricter than the 0.18 in scalable_view_cost.
    if (epipolar_error > 0.1) cost += 1000.0;
    else cost += (epipolar_error / 0.025) * (epipolar_error / 0.025) * 1.5;
  }
  return cost + missing * joint_missing_observation_cost;
}

// Prices a complete assignment by summing joint_identity_cost, the same measure that solve_slots
// minimises. An empty entry becomes a null pointer. An assignment that is too short or an index
// outside its list throws through at().
double JointTwoViewIdentityTracker::joint_cost(std::int64_t frame, const std::vector<ViewDetection>& side,
                                               const std::vector<ViewDetection>& top, const Option& side_assignment,
                                               const Option& top_assignment) const {
  double total = 0;
  for (std::int64_t i = 0; i < expected_animals; ++i) {
    const auto& s = side_assignment.at(static_cast<std::size_t>(i));
    const auto& t = top_assignment.at(static_cast<std::size_t>(i));
    total +=
        joint_identity_cost(frame, static_cast<std::size_t>(i), s ? &side.at(static_cast<std::size_t>(*s)) : nullptr,
                            t ? &top.at(static_cast<std::size_t>(*t)) : nullptr);
  }
  return total;
}

// Solves one view at a time and lets each later pass use the matches of the pass before it, which
// avoids searching over all side and top combinations at once.
HyperAssignment JointTwoViewIdentityTracker::scalable_assignments(std::int64_t frame,
                                                                  const std::vector<ViewDetection>& side,
                                                                  const std::vector<ViewDetection>& top) const {
  HyperAssignment out;
  // One view's matrix, each identity costed with its match in the other view when given.
  auto solve = [&](const std::string& view, const std::vector<ViewDetection>& list, const Option* other,
                   const std::vector<ViewDetection>& other_list) {
    std::vector<std::vector<double>> costs;
    for (std::size_t i = 0; i < identities.size(); ++i) {
      const ViewDetection* counterpart = nullptr;
      // Where the other view left this identity unmatched, the counterpart stays null and the
      // agreement term is skipped for that row.
      if (other && (*other)[i]) counterpart = &other_list.at(static_cast<std::size_t>(*(*other)[i]));
      std::vector<double> row;
      for (const auto& d : list) row.push_back(scalable_view_cost(identities[i], d, frame, view, counterpart));
      costs.push_back(std::move(row));
    }
    // Counts solver runs, ending at 3 when the top view leads and 4 when the side view does.
    ++out.solves;
    return minimum_cost_assignment(costs, list.size(), assignment_missing_cost());
  };
  // An explicit choice decides; otherwise the view with more detections leads, and a tie goes to
  // the side view.
  const bool top_leads =
      authoritative_view == std::optional<std::string>("top") || (!authoritative_view && top.size() > side.size());
  if (top_leads) {
    const auto first_top = solve("top", top, nullptr, side);
    const auto side_pass = solve("side", side, &first_top.assignment, top);
    const auto refined_top = solve("top", top, &side_pass.assignment, side);
    // The first pass is left out of the cost because it was solved without a counterpart and its
    // view is solved again later.
    out.cost = side_pass.measured_total + refined_top.measured_total;
    // The smallest margin is reported, so a single ambiguous pass, the first included, is enough
    // to lower it.
    out.margin = std::min({first_top.margin, side_pass.margin, refined_top.margin});
    out.side = side_pass.assignment;
    out.top = refined_top.assignment;
  } else {
    const auto first_side = solve("side", side, nullptr, top);
    const auto top_pass = solve("top", top, &first_side.assignment, side);
    const auto refined_side = solve("side", side, &top_pass.assignment, top);
    // The top view is solved once more against the refined side matches, so the two returned
    // assignments belong together.
    const auto refined_top = solve("top", top, &refined_side.assignment, side);
    out.cost = refined_side.measured_total + refined_top.measured_total;
    out.margin = std::min({first_side.margin, top_pass.margin, refined_top.margin, refined_side.margin});
    out.side = refined_side.assignment;
    out.top = refined_top.assignment;
  }
  return out;
}

// Returns the padded selection followed by copies that each leave out one low-scoring detection.
// With three slots, a threshold of 0.3 and scores 0.9, 0.3 and 0.1, that makes three variants. The
// selection must hold no more than expected_animals entries, or the resize would cut it.
std::vector<JointTwoViewIdentityTracker::Slots> JointTwoViewIdentityTracker::slot_variants(
    const std::vector<std::int64_t>& selected, const std::vector<ViewDetection>& detections) const {
  const auto count = static_cast<std::size_t>(std::max<std::int64_t>(0, expected_animals));
  Slots base(selected.begin(), selected.end());
  base.resize(count, std::nullopt);
  std::vector<Slots> variants{base};
  // Only a full selection is varied: a shorter one already has empty slots, and a full one
  // guarantees that base[p] holds a value. A threshold of 0 switches dropping off.
  if (selected.size() == count && joint_discard_candidate_score > 0)
    for (std::size_t p = 0; p < count; ++p)
      if (detections[static_cast<std::size_t>(*base[p])].score <= joint_discard_candidate_score) {
        Slots dropped = base;
        dropped[p] = std::nullopt;
        variants.push_back(std::move(dropped));
      }
  return variants;
}

// Finds the cheapest ways to give every identity one side slot and one top slot, at most limit of
// them and cheapest first. It tries all pairings recursively and remembers the answers for each
// set of used slots.
std::vector<JointTwoViewIdentityTracker::Candidate> JointTwoViewIdentityTracker::solve_slots(
    std::int64_t frame, const std::vector<ViewDetection>& side, const std::vector<ViewDetection>& top,
    const Slots& side_slots, const Slots& top_slots, std::int64_t limit) const {
  const auto count = static_cast<std::size_t>(std::max<std::int64_t>(0, expected_animals));
  // A flat table indexed by identity, side slot and top slot. With a count of 3, identity 1 with
  // side slot 2 and top slot 0 sits at (1 * 3 + 2) * 3 + 0 = 15. It is filled beforehand because
  // the search reads the same entry under many different masks.
  std::vector<double> local(count * count * count);
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t s = 0; s < count; ++s)
      for (std::size_t t = 0; t < count; ++t) {
        const ViewDetection* sd = side_slots[s] ? &side.at(static_cast<std::size_t>(*side_slots[s])) : nullptr;
        const ViewDetection* td = top_slots[t] ? &top.at(static_cast<std::size_t>(*top_slots[t])) : nullptr;
        local[(i * count + s) * count + t] = joint_identity_cost(frame, i, sd, td);
      }
  // Covers the identities from some index to the end. The path lists their slot pairs in identity
  // order, as slot numbers and not as detection indices.
  struct Completion {
    double cost;
    std::vector<std::pair<std::size_t, std::size_t>> path;
  };
  // The best completions depend only on which slots are taken, not on which earlier identity took
  // them, so the two masks and the identity index suffice as the key. Each mask has one bit per
  // slot and so room for 64.
  std::map<std::tuple<std::size_t, std::uint64_t, std::uint64_t>, std::vector<Completion>> memo;
  const auto keep = static_cast<std::size_t>(limit);
  // Returning a reference into the memo works because std::map does not move its elements when
  // deeper calls insert new ones, so tails stays valid during the loops.
  std::function<const std::vector<Completion>&(std::size_t, std::uint64_t, std::uint64_t)> solve =
      [&](std::size_t i, std::uint64_t side_mask, std::uint64_t top_mask) -> const std::vector<Completion>& {
    const auto key = std::make_tuple(i, side_mask, top_mask);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    std::vector<Completion> candidates;
    // One empty completion at cost 0 gives the last identity something to extend. It also means
    // that a count of zero still yields one empty candidate.
    if (i == count) {
      candidates.push_back({0.0, {}});
    } else {
      for (std::size_t s = 0; s < count; ++s) {
        if (side_mask & (std::uint64_t{1} << s)) continue;
        for (std::size_t t = 0; t < count; ++t) {
          if (top_mask & (std::uint64_t{1} << t)) continue;
          const auto& tails = solve(i + 1, side_mask | (std::uint64_t{1} << s), top_mask | (std::uint64_t{1} << t));
          for (const auto& tail : tails) {
            Completion c{local[(i * count + s) * count + t] + tail.cost, {{s, t}}};
            c.path.insert(c.path.end(), tail.path.begin(), tail.path.end());
            candidates.push_back(std::move(c));
          }
        }
      }
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const auto& a, const auto& b) { return a.cost < b.cost; });
      // Trimming at every level loses no overall winner: a path among the best keep results must
      // have a tail among the best keep of its own subproblem.
      if (candidates.size() > keep) candidates.resize(keep);
    }
    return memo.emplace(key, std::move(candidates)).first->second;
  };
  std::vector<Candidate> out;
  // Slot numbers are turned into detection indices here. Different paths can become identical at
  // this point, since swapping two empty slots changes nothing in the result.
  for (const auto& c : solve(0, 0, 0)) {
    Candidate h{c.cost, {}, {}};
    for (const auto& [s, t] : c.path) {
      h.side.push_back(side_slots[s]);
      h.top.push_back(top_slots[t]);
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Gathers the cheapest distinct side and top assignments over all slot variants, cheapest first.
// Even with no detections at all it returns at least one candidate.
std::vector<JointTwoViewIdentityTracker::Candidate> JointTwoViewIdentityTracker::volumetric_assignment_candidates(
    std::int64_t frame, const std::vector<ViewDetection>& side, const std::vector<ViewDetection>& top,
    double limit_value) const {
  // The fraction is cut off and the result raised to at least 1, so 2.9 becomes 2 and 0.5 becomes
  // 1.
  const std::int64_t limit = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(limit_value)));
  const auto count = static_cast<std::size_t>(std::max<std::int64_t>(0, expected_animals));
  auto select = [&](const std::vector<ViewDetection>& list) {
    std::vector<std::int64_t> idx(list.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::int64_t>(i);
    std::stable_sort(idx.begin(), idx.end(), [&](std::int64_t a, std::int64_t b) {
      return list[static_cast<std::size_t>(a)].score > list[static_cast<std::size_t>(b)].score;
    });
    // Unlike best_scoring, a list shorter than the count is allowed and kept whole; slot_variants
    // fills the gap with empty slots.
    if (idx.size() > count) idx.resize(count);
    return idx;
  };
  // Gives 1 for both 0 and 1, so variants with at most one empty slot per view ask for no extra
  // results.
  auto factorial = [](std::int64_t n) {
    std::int64_t f = 1;
    for (std::int64_t k = 2; k <= n; ++k) f *= k;
    return f;
  };
  auto missing_slots = [](const Slots& slots) {
    return static_cast<std::int64_t>(std::count(slots.begin(), slots.end(), std::nullopt));
  };
  const auto side_variants = slot_variants(select(side), side), top_variants = slot_variants(select(top), top);
  // Insertion-ordered: a lower cost never moves its key.
  std::vector<Candidate> combined;
  // Maps an assignment pair to its position in combined, so a repeated pair is found without
  // scanning.
  std::map<std::pair<Option, Option>, std::size_t> where;
  for (const auto& sv : side_variants)
    for (const auto& tv : top_variants) {
      // Several missing slots make equal-cost twins of every pairing; ask for
      // enough results that limit distinct pairs remain once they are folded.
      const std::int64_t wanted = limit * factorial(missing_slots(sv)) * factorial(missing_slots(tv));
      for (auto& c : solve_slots(frame, side, top, sv, tv, wanted)) {
        // The key copies both assignments, so it remains usable after c is moved into combined.
        const auto key = std::make_pair(c.side, c.top);
        auto it = where.find(key);
        if (it == where.end()) {
          where.emplace(key, combined.size());
          combined.push_back(std::move(c));
        } else if (c.cost < combined[it->second].cost) {
          combined[it->second].cost = c.cost;
        }
      }
    }
  // Stable sorting leaves equal costs in the order found, in which the undropped selections come
  // first. The cut must follow the sort, as later variants may hold cheaper pairs.
  std::stable_sort(combined.begin(), combined.end(), [](const auto& a, const auto& b) { return a.cost < b.cost; });
  if (combined.size() > static_cast<std::size_t>(limit)) combined.resize(static_cast<std::size_t>(limit));
  return combined;
}

HyperAssignment JointTwoViewIdentityTracker::volumetric_assignments(std::int64_t frame,
                                                                    const std::vector<ViewDetection>& side,
                                                                    const std::vector<ViewDetection>& top) const {
  // Two candidates are requested because the runner-up is needed to measure how clear the decision
  // is. The first always exists, so the indexing below needs no check.
  const auto candidates = volumetric_assignment_candidates(frame, side, top, 2);
  HyperAssignment out;
  out.cost = candidates[0].cost;
  out.side = candidates[0].side;
  out.top = candidates[0].top;
  // The margin is the gap between the two costs: 3.2 against 4.0 gives 0.8. With no alternative at
  // all it is infinite.
  const double margin =
      candidates.size() >= 2 ? candidates[1].cost - out.cost : std::numeric_limits<double>::infinity();
  // A NaN gap, as from subtracting two infinite costs, fails the comparison and is reported as 0,
  // meaning no clear winner.
  out.margin = margin > 0.0 ? margin : 0.0;
  return out;
}

}  // namespace zorvela::dedor_view_runtime
