/*
 * Scores how well a detection fits an identity's remembered size and texture, keeps that memory up
 * to date, and pairs identities with detections. Pairing comes in two forms: AssignmentOptions
 * steps through every pairing that uses as many detections as possible, while
 * minimum_cost_assignment finds the cheapest one and may leave an identity unmatched at a fixed
 * price. The latter pads its costs into a square matrix, has solve_square solve it, then solves
 * again with each chosen pair made expensive to learn how clear the choice was.
 */
#include "dedor_view_runtime/assignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Core>

#include "common/py_error.h"

namespace zorvela::dedor_view_runtime {

namespace {

// Sizes of 1 or less, and NaN, give 0, so the logarithm is never negative or undefined.
double log_floor(double v) { return std::log(v > 1.0 ? v : 1.0); }

// 1 - clamp(cosine) of two signatures, dot product and norms in single precision.
double texture_cost(const std::vector<double>& reference, const std::vector<double>& observed) {
  // Absent or unequally long signatures are no evidence either way and cost nothing. Otherwise the
  // cost runs from 0 for the same direction to 2 for opposite ones.
  if (reference.empty() || observed.empty()) return 0.0;
  if (reference.size() != observed.size()) return 0.0;
  const Eigen::VectorXf a =
      Eigen::Map<const Eigen::VectorXd>(reference.data(), static_cast<Eigen::Index>(reference.size())).cast<float>();
  const Eigen::VectorXf b =
      Eigen::Map<const Eigen::VectorXd>(observed.data(), static_cast<Eigen::Index>(observed.size())).cast<float>();
  const float dot = a.dot(b);
  const float norms = a.norm() * b.norm();
  // The floor keeps an all-zero signature from dividing by zero; its cosine is then 0 and its cost
  // 1.
  const double cosine = static_cast<double>(dot) / std::max(1e-9, static_cast<double>(norms));
  return 1.0 - std::max(-1.0, std::min(1.0, cosine));
}

}  // namespace

double stable_appearance_cost(const StableAppearance* state, const ViewDetection& d) {
  if (!state) return 0.0;
  // The state already holds a logarithm, so only the detection's area is converted. The cap keeps
  // one badly merged or split body from outweighing other terms without limit.
  return std::min(1.5, std::abs(log_floor(d.area) - state->log_area));
}

double stable_texture_cost(const StableAppearance* state, const ViewDetection& d) {
  if (!state) return 0.0;
  return texture_cost(state->texture_signature, d.texture_signature);
}

double recent_texture_cost(const ViewState* state, const ViewDetection& d) {
  if (!state) return 0.0;
  return texture_cost(state->texture_signature, d.texture_signature);
}

void update_stable_appearance_in_place(StableAppearance& s, const ViewDetection& d) {
  const double observed_area = log_floor(d.area);
  // An axis of exactly 0.0, the record's default, counts as unmeasured, and the longer or shorter
  // box side stands in for it.
  const double observed_long = log_floor(d.long_axis == 0.0 ? std::max(d.width, d.height) : d.long_axis);
  const double observed_short = log_floor(d.short_axis == 0.0 ? std::min(d.width, d.height) : d.short_axis);
  // Up to 60 samples this is a plain running mean: with one sample held the new one weighs 1/2,
  // with 59 held 1/60. After that a fixed 0.002 lets the memory drift only slowly, so a few wrong
  // matches barely change it.
  const double alpha = s.samples < 60 ? 1.0 / std::min(60.0, static_cast<double>(s.samples) + 1.0) : 0.002;
  s.log_area = s.log_area * (1.0 - alpha) + observed_area * alpha;
  s.log_long_axis = s.log_long_axis * (1.0 - alpha) + observed_long * alpha;
  s.log_short_axis = s.log_short_axis * (1.0 - alpha) + observed_short * alpha;
  for (std::size_t i = 0; i < 3; ++i) s.mean_bgr[i] = s.mean_bgr[i] * (1.0 - alpha) + d.mean_bgr[i] * alpha;
  if (!d.texture_signature.empty()) {
    // The first signature seen is adopted whole. One of another length is ignored, since the cells
    // could not be blended pairwise.
    if (s.texture_signature.empty()) {
      s.texture_signature = d.texture_signature;
    } else if (s.texture_signature.size() == d.texture_signature.size()) {
      const auto n = static_cast<Eigen::Index>(d.texture_signature.size());
      // The weights become float32 scalars against float32 arrays, as NumPy casts them.
      const Eigen::VectorXf blend =
          Eigen::Map<const Eigen::VectorXd>(s.texture_signature.data(), n).cast<float>() *
              static_cast<float>(1.0 - alpha) +
          Eigen::Map<const Eigen::VectorXd>(d.texture_signature.data(), n).cast<float>() * static_cast<float>(alpha);
      const float norm = blend.norm();
      // Blending shortens the vector, so it is scaled back to length 1. Signatures that cancel out
      // leave no direction to scale, and the old one stays.
      if (static_cast<double>(norm) > 1e-9) {
        const Eigen::VectorXf unit = blend / norm;
        for (Eigen::Index i = 0; i < n; ++i)
          s.texture_signature[static_cast<std::size_t>(i)] = static_cast<double>(unit[i]);
      }
    }
  }
  // Counted last because alpha above depends on the number of samples before this one.
  ++s.samples;
}

StableAppearance update_stable_appearance(std::optional<StableAppearance> state, const ViewDetection& d) {
  if (!state) {
    StableAppearance s;
    s.log_area = log_floor(d.area);
    s.log_long_axis = log_floor(d.long_axis == 0.0 ? std::max(d.width, d.height) : d.long_axis);
    s.log_short_axis = log_floor(d.short_axis == 0.0 ? std::min(d.width, d.height) : d.short_axis);
    s.mean_bgr = d.mean_bgr;
    s.texture_signature = d.texture_signature;
    // Starting at 1 makes the next detection weigh 1/2, as a mean of two needs.
    s.samples = 1;
    return s;
  }
  update_stable_appearance_in_place(*state, d);
  return *state;
}

// measured_ gets its real value in the first call of next, which also checks the identity count.
AssignmentOptions::AssignmentOptions(std::int64_t detection_count, std::int64_t identity_count)
    : detections_(detection_count), identities_(identity_count), measured_(0) {}

bool AssignmentOptions::advance_selection() {
  // The next ordered selection of measured_ distinct detections, lexicographically.
  const auto m = static_cast<std::size_t>(measured_);
  // Tries to raise the rightmost position first. With 3 detections and 2 places the order is 01,
  // 02, 10, 12, 20, 21, then false.
  for (std::size_t pos = m; pos-- > 0;) {
    std::vector<char> used(static_cast<std::size_t>(detections_), 0);
    for (std::size_t k = 0; k < pos; ++k) used[static_cast<std::size_t>(selection_[k])] = 1;
    for (std::int64_t v = selection_[pos] + 1; v < detections_; ++v) {
      if (used[static_cast<std::size_t>(v)]) continue;
      selection_[pos] = v;
      used[static_cast<std::size_t>(v)] = 1;
      // Fill the rest with the smallest free values.
      std::size_t k = pos + 1;
      for (std::int64_t w = 0; w < detections_ && k < m; ++w)
        if (!used[static_cast<std::size_t>(w)]) selection_[k++] = w, used[static_cast<std::size_t>(w)] = 1;
      return true;
    }
  }
  return false;
}

bool AssignmentOptions::advance_subset() {
  const auto m = static_cast<std::size_t>(measured_);
  for (std::size_t pos = m; pos-- > 0;) {
    // Each position must leave room for the larger members after it. With 4 identities and 2
    // places the last may reach 3 and the first 2, so 03 is followed by 12.
    if (subset_[pos] < identities_ - static_cast<std::int64_t>(m - pos)) {
      ++subset_[pos];
      for (std::size_t k = pos + 1; k < m; ++k) subset_[k] = subset_[k - 1] + 1;
      return true;
    }
  }
  return false;
}

// Selections run fastest: every ordering of detections is given for one subset of identities
// before the subset moves on. Three identities and two detections give 3 subsets times 2 orders, 6
// options. With no detections there is a single option with every identity empty.
bool AssignmentOptions::next(Option& out) {
  if (done_) return false;
  if (!started_) {
    started_ = true;
    if (identities_ < 0) {
      // Set before throwing, so a later call returns false instead of going on with unprepared
      // state.
      done_ = true;
      throw pyerr::value_error("identity_count must be non-negative");
    }
    measured_ = std::min(identities_, detections_);
    subset_.resize(static_cast<std::size_t>(measured_));
    selection_.resize(static_cast<std::size_t>(measured_));
    for (std::int64_t k = 0; k < measured_; ++k)
      subset_[static_cast<std::size_t>(k)] = selection_[static_cast<std::size_t>(k)] = k;
  } else if (!advance_selection()) {
    if (!advance_subset()) {
      done_ = true;
      return false;
    }
    for (std::int64_t k = 0; k < measured_; ++k) selection_[static_cast<std::size_t>(k)] = k;
  }
  // Clears what the caller's vector held before, so identities outside the subset read as
  // unmatched.
  out.assign(static_cast<std::size_t>(identities_), std::nullopt);
  for (std::size_t k = 0; k < subset_.size(); ++k) out[static_cast<std::size_t>(subset_[k])] = selection_[k];
  return true;
}

std::pair<std::vector<std::int64_t>, double> solve_square(const std::vector<std::vector<double>>& matrix) {
  const auto n = static_cast<std::int32_t>(matrix.size());
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> u(static_cast<std::size_t>(n) + 1, 0.0), v(static_cast<std::size_t>(n) + 1, 0.0);
  std::vector<std::int32_t> p(static_cast<std::size_t>(n) + 1, 0), way(static_cast<std::size_t>(n) + 1, 0);
  for (std::int32_t row = 1; row <= n; ++row) {
    p[0] = row;
    std::vector<double> min_value(static_cast<std::size_t>(n) + 1, inf);
    std::vector<char> used(static_cast<std::size_t>(n) + 1, 0);
    std::int32_t column = 0;
    while (true) {
      used[static_cast<std::size_t>(column)] = 1;
      const std::int32_t current_row = p[static_cast<std::size_t>(column)];
      double delta = inf;
      // If no unused column compares below infinity this stays 0, column 0 is never free, and the
      // loop cannot end. Callers must therefore supply usable finite entries.
      std::int32_t next_column = 0;
      for (std::int32_t c = 1; c <= n; ++c) {
        const auto cu = static_cast<std::size_t>(c);
        if (used[cu]) continue;
        const double reduced = matrix[static_cast<std::size_t>(current_row - 1)][cu - 1] -
                               u[static_cast<std::size_t>(current_row)] - v[cu];
        // NaN and +inf never compare smaller, so such a pair is never chosen. way remembers the
        // column from which this one was reached.
        if (reduced < min_value[cu]) min_value[cu] = reduced, way[cu] = column;
        if (min_value[cu] < delta) delta = min_value[cu], next_column = c;
      }
      for (std::int32_t c = 0; c <= n; ++c) {
        const auto cu = static_cast<std::size_t>(c);
        if (used[cu]) {
          // Shifting both potentials by delta keeps the pairs already made at zero reduced cost
          // and brings the nearest unused column to zero.
          u[static_cast<std::size_t>(p[cu])] += delta;
          v[cu] -= delta;
        } else {
          min_value[cu] -= delta;
        }
      }
      column = next_column;
      if (p[static_cast<std::size_t>(column)] == 0) break;
    }
    // Walks back along way to column 0, moving each row one column on, which frees a place for the
    // new row without unseating another.
    do {
      const std::int32_t previous = way[static_cast<std::size_t>(column)];
      p[static_cast<std::size_t>(column)] = p[static_cast<std::size_t>(previous)];
      column = previous;
    } while (column != 0);
  }
  std::vector<std::int64_t> selected(static_cast<std::size_t>(n), -1);
  for (std::int32_t c = 1; c <= n; ++c)
    if (p[static_cast<std::size_t>(c)] > 0)
      selected[static_cast<std::size_t>(p[static_cast<std::size_t>(c)] - 1)] = c - 1;
  double total = 0;
  // Summed from the original entries rather than the potentials, which gather rounding.
  for (std::int32_t r = 0; r < n; ++r)
    total += matrix[static_cast<std::size_t>(r)][static_cast<std::size_t>(selected[static_cast<std::size_t>(r)])];
  return {selected, total};
}

Assignment minimum_cost_assignment(const std::vector<std::vector<double>>& costs, std::size_t detection_count,
                                   double missing_cost) {
  for (const auto& row : costs)
    if (row.size() != detection_count) throw pyerr::value_error("cost matrix must be two-dimensional");
  // Refused rather than risk a search for a free column that never ends.
  if (!std::isfinite(missing_cost)) throw pyerr::value_error("missing_cost must be finite");
  for (const auto& row : costs)
    for (double c : row)
      if (c == -std::numeric_limits<double>::infinity()) throw pyerr::value_error("cost matrix must not contain -inf");
  const std::size_t identities = costs.size();
  Assignment out;
  if (identities == 0) {
    out.margin = std::numeric_limits<double>::infinity();
    return out;
  }
  // One extra column per identity lets all of them go unmatched at once, and one extra row per
  // detection, costing 0.0, takes up the columns left over. Two identities and three detections
  // make a 5 x 5 matrix.
  const std::size_t size = identities + detection_count;
  std::vector<std::vector<double>> square(size, std::vector<double>(size, 0.0));
  for (std::size_t i = 0; i < identities; ++i) {
    for (std::size_t j = 0; j < detection_count; ++j) square[i][j] = costs[i][j];
    for (std::size_t j = detection_count; j < size; ++j) square[i][j] = missing_cost;
  }
  const auto [selected, total] = solve_square(square);
  double best_alternative = std::numeric_limits<double>::infinity();
  bool any = false;
  for (std::size_t i = 0; i < identities; ++i) {
    const std::int64_t j = selected[i];
    // An identity in a padding column has no measured pair to put in question.
    if (j < 0 || j >= static_cast<std::int64_t>(detection_count)) continue;
    auto alternative = square;
    // With costs 0.3 and 0.5 for one identity and missing_cost 1.0, the best total is 0.3. Pricing
    // that pair out gives 0.5, so the margin is 0.2.
    alternative[i][static_cast<std::size_t>(j)] = 1000000.0;
    const double alt = solve_square(alternative).second;
    if (!any || alt < best_alternative) best_alternative = alt;
    any = true;
  }
  // Without any matched pair there is nothing to rival, and the margin is infinite.
  const double margin = any ? best_alternative - total : std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < identities; ++i) {
    const std::int64_t j = selected[i];
    out.assignment.push_back(j >= 0 && j < static_cast<std::int64_t>(detection_count) ? std::optional<std::int64_t>(j)
                                                                                      : std::nullopt);
  }
  // Unmatched identities are included at missing_cost, so totals stay comparable between results
  // with different numbers of matches.
  double measured = 0;
  for (std::size_t i = 0; i < identities; ++i)
    measured += out.assignment[i] ? costs[i][static_cast<std::size_t>(*out.assignment[i])] : missing_cost;
  out.measured_total = measured;
  // Rounding between the two solves can leave a tie slightly negative, which is reported as 0.
  out.margin = margin > 0.0 ? margin : 0.0;
  return out;
}

}  // namespace zorvela::dedor_view_runtime
