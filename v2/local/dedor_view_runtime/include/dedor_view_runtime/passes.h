#pragma once
// Whole-video passes a caller may run over two tracked identities: the
// cross-view mapping of their top branches, decoded over the whole video, and
// the stabilisation of two crossing branches within one view.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "dedor_view_runtime/joint_tracker.h"

namespace zorvela::dedor_view_runtime {

struct ViewSizes {
  std::int64_t side_width = 0, side_height = 0, top_width = 0, top_height = 0;
  bool mirrored_x = false;
};

// Rebuilds measured_side, measured_top and the direct two-view point of a row
// from the observations it holds, in image-normalised units.
void recompute_world_row(json::Value& row, const ViewSizes& sizes);

// The cross-view evidence of one reconciliation over two identities' rows.
class MappingEvidence {
 public:
  MappingEvidence(const std::vector<IdentityState>& identities, const ViewSizes& sizes);
  const std::vector<std::int64_t>& frames() const { return frames_; }
  const std::vector<std::optional<std::size_t>>& previous_informative() const { return previous_informative_; }
  // Mean capped horizontal disagreement of the pairs a state forms; 0.04 without any.
  double emission(std::int64_t frame, int state) const;
  std::optional<std::array<double, 3>> world_point(std::int64_t frame, int identity_index, int state) const;
  struct Motion {
    double cost = 0.0, largest_step = 0.0;
    std::int64_t count = 0;
  };
  Motion motion_stats(std::size_t index, int previous_state, int state) const;
  const json::Value* row(int identity_index, std::int64_t frame) const;

 private:
  std::array<std::map<std::int64_t, json::Value*>, 2> rows_by_identity_;
  std::vector<std::int64_t> frames_;
  std::vector<std::optional<std::size_t>> previous_informative_;
  ViewSizes sizes_;
  friend json::Value reconcile_two_view_identity_mapping(std::vector<IdentityState>&, const ViewSizes&, double);
};

// Two-state decoding (direct or swapped top branches) over the whole video;
// exchanges top observations on swapped frames and marks every shared frame.
json::Value reconcile_two_view_identity_mapping(std::vector<IdentityState>& identities, const ViewSizes& sizes,
                                                double transition_penalty = 0.08);

// The running motion state and size/colour signature of the two branch slots.
class BranchEvidence {
 public:
  static ViewState update_state(std::optional<ViewState> state, const json::Value& observation, std::int64_t frame);
  double appearance_cost(int identity_index, const json::Value& observation) const;
  void update_appearance(int identity_index, const json::Value& observation);

  std::array<std::optional<double>, 2> appearance_log_area;
  std::array<std::optional<std::vector<double>>, 2> appearance_bgr;
  std::array<std::int64_t, 2> appearance_samples{0, 0};
};

// Keeps or exchanges the two identities' observations of one view frame by
// frame, by constant-velocity prediction plus appearance.
json::Value stabilize_two_identity_view_branches(std::vector<IdentityState>& identities, const std::string& view,
                                                 std::int64_t width, std::int64_t height);

}  // namespace zorvela::dedor_view_runtime
