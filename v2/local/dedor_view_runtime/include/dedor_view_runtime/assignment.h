#pragma once
// The per-identity appearance learned over time, the enumeration of view
// assignments, and the exact minimum-cost assignment with its margin.
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "dedor_view_runtime/records.h"

namespace zorvela::dedor_view_runtime {

struct StableAppearance {
  double log_area = 0, log_long_axis = 0, log_short_axis = 0;
  Bgr mean_bgr{0, 0, 0};
  std::vector<double> texture_signature;
  std::int64_t samples = 1;
  bool operator==(const StableAppearance&) const = default;
};

double stable_appearance_cost(const StableAppearance* state, const ViewDetection& detection);
double stable_texture_cost(const StableAppearance* state, const ViewDetection& detection);
double recent_texture_cost(const ViewState* state, const ViewDetection& detection);
// A new record from the detection, or the given one blended with it in place.
StableAppearance update_stable_appearance(std::optional<StableAppearance> state, const ViewDetection& detection);
void update_stable_appearance_in_place(StableAppearance& state, const ViewDetection& detection);

// One candidate assignment of a view: per identity a detection index or none.
using Option = std::vector<std::optional<std::int64_t>>;

// The largest one-to-one pairings of identity_count identities with
// detection_count detections, lazily: identity subsets in lexicographic order,
// and within each the ordered detection selections in lexicographic order.
class AssignmentOptions {
 public:
  AssignmentOptions(std::int64_t detection_count, std::int64_t identity_count);
  // The next option, or false when the sequence is done.
  bool next(Option& out);

 private:
  bool advance_selection();
  bool advance_subset();
  std::int64_t detections_, identities_, measured_;
  std::vector<std::int64_t> subset_, selection_;
  bool started_ = false, done_ = false;
};

struct Assignment {
  std::vector<std::optional<std::int64_t>> assignment;
  double measured_total = 0;
  double margin = 0;
};

// Identities (rows) to detections (columns) with a missing-observation price;
// NaN and +inf pairs are never chosen. The margin is how much more the
// cheapest assignment that gives up one of the chosen measured pairs costs.
Assignment minimum_cost_assignment(const std::vector<std::vector<double>>& costs, std::size_t detection_count,
                                   double missing_cost = 1.35);

// The square Hungarian step: the column of every row and the total.
std::pair<std::vector<std::int64_t>, double> solve_square(const std::vector<std::vector<double>>& matrix);

}  // namespace zorvela::dedor_view_runtime
