#pragma once
// The joint tracker's construction, identity records and the geometry that
// joins the side and top views of the tank.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "dedor_view_runtime/assignment.h"
#include "dedor_view_runtime/records.h"
#include "dedor_view_runtime/synthetic_rig.h"

namespace zorvela::dedor_view_runtime {

// The tracker's settings with their defaults; construction converts and clamps them.
struct JointTrackerOptions {
  std::int64_t expected_animals = 2;
  FrameSize side_size{0, 0}, top_size{0, 0};
  bool mirrored_x = false;
  std::shared_ptr<const UnitySyntheticRig> synthetic_rig;  // shared, not copied
  json::Value identity_profiles = nullptr;
  // Set when the caller's profiles have no length: the text construction fails with.
  std::string identity_profiles_length_error;
  double view_motion_fraction = 0.02;
  double stable_size_weight = 5.0;
  double world_motion_scale = 0.03;
  double world_motion_weight = 1.15;
  double view_motion_weight = 1.2;
  double observed_velocity_weight = 0.35;
  double body_axis_weight = 0.0;
  double body_heading_weight = 0.0;
  double body_heading_motion_weight = 0.0;
  double body_head_motion_weight = 0.0;
  double body_texture_weight = 0.0;
  std::optional<double> body_stable_texture_weight, body_recent_texture_weight;
  double missing_observation_cost = 100.0;
  double joint_missing_observation_cost = 1.35;
  double joint_discard_candidate_score = 0.0;
  json::Value exact_joint_assignment_max_animals = 2;  // int(): 3.9 gives 3
};

// One output row: an ordered JSON map shared by the identity's rows, the list
// update returns and the run's document, so later passes mark it in place.
using Row = std::shared_ptr<json::Value>;

struct IdentityState {
  std::string identity_id;
  std::optional<std::int64_t> profile_index;
  std::optional<std::string> display_name;
  std::optional<std::vector<std::int64_t>> display_bgr;
  std::optional<std::vector<double>> target_bgr;
  std::optional<ViewState> side, top;
  std::optional<WorldState> world;
  std::optional<StableAppearance> side_appearance, top_appearance;
  std::vector<Row> rows;
};

using ImagePoint = std::pair<double, double>;

// A frame's chosen pairing: its cost, how clear it is, and the two assignments.
struct HyperAssignment {
  double cost = 0, margin = 0;
  Option side, top;
  int solves = 0;  // per-view solves it took
};

// An outside choice for a frame: cost, margin and the two assignments.
struct ForcedAssignment {
  double cost = 0, margin = 0;
  Option side, top;
};

class JointTwoViewIdentityTracker {
 public:
  explicit JointTwoViewIdentityTracker(const JointTrackerOptions& options);

  // Replaces the predicted image points of both views (identity id -> point).
  void set_flow_predictions(std::map<std::string, ImagePoint> side, std::map<std::string, ImagePoint> top);
  // "side", "top" or none; anything else is refused and changes nothing.
  void set_authoritative_view(const std::optional<std::string>& view);

  double assignment_missing_cost() const;
  double normalised_top_x(const ViewDetection& d) const;
  std::pair<double, double> side_world(const ViewDetection& d, double depth_normalized = 0.5) const;
  std::pair<double, double> top_world(const ViewDetection& d) const;
  double stereo_x_error(const ViewDetection& side, const ViewDetection& top) const;
  WorldState new_world_state(const ViewDetection& side, const ViewDetection& top, std::int64_t frame) const;
  static ViewState new_view_state(const ViewDetection& d, std::int64_t frame);

  using Selection = std::vector<std::int64_t>;
  // Founds every identity on a frame: side detections by colour profile or
  // left to right, top detections by stereo and colour agreement; none (and
  // nothing changed) when a view is short or an identity stays unassigned.
  std::optional<std::pair<Selection, Selection>> initialise(std::int64_t frame, const std::vector<ViewDetection>& side,
                                                            const std::vector<ViewDetection>& top);
  // Founds every identity from an outside assignment, after checking it is
  // complete and one-to-one in each view.
  std::pair<Option, Option> initialise_forced(std::int64_t frame, const std::vector<ViewDetection>& side,
                                              const std::vector<ViewDetection>& top, const Option& side_assignment,
                                              const Option& top_assignment);
  // How well a detection of a view continues an identity's track there.
  double view_cost(const IdentityState& identity, const ViewDetection& d, std::int64_t frame,
                   const std::string& view) const;
  // The per-view cost of larger groups: plus world motion, stable colour and,
  // with the other view's detection, stereo and pair colour terms.
  double scalable_view_cost(const IdentityState& identity, const ViewDetection& d, std::int64_t frame,
                            const std::string& view, const ViewDetection* counterpart = nullptr) const;
  // One identity against a side/top pair (either may be missing).
  double joint_identity_cost(std::int64_t frame, std::size_t identity_index, const ViewDetection* side_detection,
                             const ViewDetection* top_detection) const;
  // The sum over the identities of one side and one top assignment.
  double joint_cost(std::int64_t frame, const std::vector<ViewDetection>& side, const std::vector<ViewDetection>& top,
                    const Option& side_assignment, const Option& top_assignment) const;
  struct Candidate {
    double cost = 0;
    Option side, top;
  };
  using Slots = std::vector<std::optional<std::int64_t>>;
  // The base slot sequence of a view (its best-scoring detections, padded with
  // missing slots), then one variant per low-scoring detection set aside.
  std::vector<Slots> slot_variants(const std::vector<std::int64_t>& selected,
                                   const std::vector<ViewDetection>& detections) const;
  // The limit cheapest ways to give every identity one side and one top slot.
  std::vector<Candidate> solve_slots(std::int64_t frame, const std::vector<ViewDetection>& side,
                                     const std::vector<ViewDetection>& top, const Slots& side_slots,
                                     const Slots& top_slots, std::int64_t limit) const;
  // The limit cheapest distinct hyper-assignments of a frame, by cost.
  std::vector<Candidate> volumetric_assignment_candidates(std::int64_t frame, const std::vector<ViewDetection>& side,
                                                          const std::vector<ViewDetection>& top, double limit) const;
  // The best hyper-assignment and its margin to the runner-up.
  HyperAssignment volumetric_assignments(std::int64_t frame, const std::vector<ViewDetection>& side,
                                         const std::vector<ViewDetection>& top) const;
  // Larger groups: one view at a time, the other view's matches as counterparts,
  // then a refining side and top pass.
  HyperAssignment scalable_assignments(std::int64_t frame, const std::vector<ViewDetection>& side,
                                       const std::vector<ViewDetection>& top) const;

  // The frame's joint assignment, every identity's states advanced, and one
  // row per identity (none while the identities cannot be founded yet).
  std::vector<Row> update(std::int64_t frame, const std::vector<ViewDetection>& side,
                          const std::vector<ViewDetection>& top,
                          const std::optional<ForcedAssignment>& forced_assignment = std::nullopt);
  // One view's state advanced by its assigned detection (a new state when absent).
  ViewState update_view(std::optional<ViewState> state, const ViewDetection& detection, std::int64_t frame) const;
  void update_view_in_place(ViewState& state, const ViewDetection& detection, std::int64_t frame) const;
  // The 3-D state advanced per axis from whichever views measured it; never
  // started from one view alone.
  std::optional<WorldState> update_world(std::optional<WorldState> state, const ViewDetection* side,
                                         const ViewDetection* top, std::int64_t frame) const;

  // Settings as stored.
  std::int64_t expected_animals;
  std::int64_t side_width, side_height, top_width, top_height;
  bool mirrored_x;
  std::shared_ptr<const UnitySyntheticRig> synthetic_rig;
  double view_motion_fraction, stable_size_weight, world_motion_scale, world_motion_weight, view_motion_weight,
      observed_velocity_weight, body_axis_weight, body_heading_weight, body_heading_motion_weight,
      body_head_motion_weight, body_texture_weight, body_stable_texture_weight, body_recent_texture_weight,
      missing_observation_cost, joint_missing_observation_cost, joint_discard_candidate_score;
  std::int64_t exact_joint_assignment_max_animals;

  std::vector<IdentityState> identities;
  bool use_colour_profiles = false;

  // Run state.
  bool initialized = false;
  std::int64_t ambiguous_frames = 0, incomplete_frames = 0;
  std::map<std::string, ImagePoint> side_flow_predictions, top_flow_predictions;
  std::optional<std::string> authoritative_view;
};

}  // namespace zorvela::dedor_view_runtime
