/*
 * Corrects identity mix-ups in finished two-identity tracks, editing the JSON rows in place. One
 * pass treats a single view and decides frame by frame, from predicted motion and learned
 * appearance, whether two observations should trade identities. The other looks across views and
 * picks, over the whole video at once, whether top observations belong to the same or the opposite
 * identity's side observations. Both index rows by frame, walk frames in ascending order, flag
 * close decisions as ambiguous and return a summary. World coordinates are derived from a row's
 * side and top entries, so they must be recomputed after a top entry moves.
 */
#include "dedor_view_runtime/passes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "common/py_error.h"
#include "dedor_view_runtime/learned.h"
#include "row_values.h"

namespace zorvela::dedor_view_runtime {

namespace {

using rows::frame_of;
using rows::number_at;

// Keeps the divisor at 1 or more, so a zero or negative size cannot cause a division by zero.
double guard(std::int64_t pixels) { return std::max(1.0, static_cast<double>(pixels)); }

const json::Value& entry(const json::Value& row, const char* key) { return json::member(row, key); }

// Coordinates are fractions of the image size. The error is the gap between the two views' x
// readings, small when both saw the same object.
struct Normalised {
  double x, y_depth, z_height, error;
};

// The image-normalised formulas: both views' mean x, depth from the top
// view's rows, height from the side view's rows turned upward.
Normalised normalised(const json::Value& side, const json::Value& top, const ViewSizes& s) {
  // Side x 300 of 1000 is 0.3; a mirrored top x 720 of 1000 is 1 - 0.72 = 0.28. The result is x
  // 0.29 with error 0.02.
  const double side_x = number_at(side, "center_x") / guard(s.side_width);
  const double raw_top_x = number_at(top, "center_x") / guard(s.top_width);
  const double top_x = s.mirrored_x ? 1.0 - raw_top_x : raw_top_x;
  return {(side_x + top_x) / 2.0, number_at(top, "center_y") / guard(s.top_height),
          1.0 - number_at(side, "center_y") / guard(s.side_height), std::abs(side_x - top_x)};
}

// Being a template, this serves const and mutable identity lists alike. The maps hold borrowed
// pointers, so the rows must outlive them, and when a frame occurs twice in one identity the later
// row wins.
template <class Rows>
std::array<std::map<std::int64_t, json::Value*>, 2> index_rows(Rows& identities) {
  std::array<std::map<std::int64_t, json::Value*>, 2> out;
  for (std::size_t i = 0; i < 2; ++i)
    for (const Row& row : identities[i].rows) out[i][frame_of(*row)] = row.get();
  return out;
}

// Collecting in a set gives distinct frames in ascending order, which the passes below rely on for
// time steps and interval building.
std::vector<std::int64_t> union_of(const std::array<std::map<std::int64_t, json::Value*>, 2>& by) {
  std::set<std::int64_t> all;
  for (const auto& m : by)
    for (const auto& [f, _] : m) all.insert(f);
  return {all.begin(), all.end()};
}

// identity_ambiguous by truthiness, never cleared.
void merge_ambiguity(json::Value& row, bool ambiguous) {
  row["identity_ambiguous"] = py::truthy(entry(row, "identity_ambiguous")) || ambiguous;
}

}  // namespace

void recompute_world_row(json::Value& row, const ViewSizes& sizes) {
  const json::Value& side = entry(row, "side");
  const json::Value& top = entry(row, "top");
  const bool has_side = side.is_object(), has_top = top.is_object();
  row["measured_side"] = has_side;
  row["measured_top"] = has_top;
  // Without both views there is no world point, and writing null replaces any value left from an
  // earlier pairing.
  if (!has_side || !has_top) {
    row["world_normalized"] = nullptr;
    return;
  }
  const Normalised n = normalised(row["side"], row["top"], sizes);
  json::Value direct = json::Value::object();
  direct["x"] = round_half_even(n.x, 9);
  direct["y_depth"] = round_half_even(n.y_depth, 9);
  direct["z_height"] = round_half_even(n.z_height, 9);
  direct["cross_view_x_error"] = round_half_even(n.error, 9);
  row["world_normalized"] = std::move(direct);
}

// For each frame, stores the index of the nearest earlier frame that yields a world point for some
// identity in either state. The rows are borrowed, not copied, so edits to them change what later
// queries return.
MappingEvidence::MappingEvidence(const std::vector<IdentityState>& identities, const ViewSizes& sizes) : sizes_(sizes) {
  rows_by_identity_ = index_rows(identities);
  frames_ = union_of(rows_by_identity_);
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    // Pushed before the current frame is tested, so an entry never refers to itself.
    previous_informative_.push_back(last);
    bool informative = false;
    for (int identity = 0; identity < 2 && !informative; ++identity)
      for (int state = 0; state < 2 && !informative; ++state)
        informative = world_point(frames_[i], identity, state).has_value();
    if (informative) last = i;
  }
}

const json::Value* MappingEvidence::row(int identity_index, std::int64_t frame) const {
  const auto& m = rows_by_identity_[static_cast<std::size_t>(identity_index)];
  auto it = m.find(frame);
  return it == m.end() ? nullptr : it->second;
}

namespace {

struct Pair {
  const json::Value* side = nullptr;
  const json::Value* top = nullptr;
};

}  // namespace

// Scores how badly the two views disagree on x under a pairing. State 0 pairs each side row with
// its own top row; state 1 pairs it with the other identity's, since i ^ 1 turns 0 into 1 and 1
// into 0.
double MappingEvidence::emission(std::int64_t frame, int state) const {
  double cost = 0.0;
  int measured = 0;
  for (int i = 0; i < 2; ++i) {
    const json::Value* side_row = row(i, frame);
    const json::Value* top_row = row(i ^ state, frame);
    const json::Value* side = side_row && !side_row->empty() ? &entry(*side_row, "side") : nullptr;
    const json::Value* top = top_row && !top_row->empty() ? &entry(*top_row, "top") : nullptr;
    if (!side || !top || !side->is_object() || !top->is_object()) continue;
    const double d = normalised(*side, *top, sizes_).error;
    // The cap keeps one bad reading from dominating: errors 0.02 and 0.6 average to (0.02 + 0.45)
    // / 2 = 0.235. A NaN error fails the comparison and also costs 0.45.
    cost += d < 0.45 ? d : 0.45;
    ++measured;
  }
  // With no complete pair the cost is a fixed 0.04. This can hold for one state alone, as when one
  // identity has just a side and the other just a top observation.
  return measured == 0 ? 0.04 : cost / measured;
}

// Uses the same pairing rule as emission and yields nothing unless both views are measured.
std::optional<std::array<double, 3>> MappingEvidence::world_point(std::int64_t frame, int identity_index,
                                                                  int state) const {
  const json::Value* side_row = row(identity_index, frame);
  const json::Value* top_row = row(identity_index ^ state, frame);
  const json::Value* side = side_row && !side_row->empty() ? &entry(*side_row, "side") : nullptr;
  const json::Value* top = top_row && !top_row->empty() ? &entry(*top_row, "top") : nullptr;
  if (!side || !top || !side->is_object() || !top->is_object()) return std::nullopt;
  const Normalised n = normalised(*side, *top, sizes_);
  return std::array<double, 3>{n.x, n.y_depth, n.z_height};
}

// Measures how far the identities move between the last informative frame and this one under the
// given states. The caller's previous_state belongs to the preceding frame; it stands for the
// informative one as well because a switch in between, on a frame without points, costs a million.
MappingEvidence::Motion MappingEvidence::motion_stats(std::size_t index, int previous_state, int state) const {
  const auto previous_index = previous_informative_[index];
  if (!previous_index) return {};
  const std::int64_t dt = std::max<std::int64_t>(1, frames_[index] - frames_[*previous_index]);
  // The divisor stops at 5, so a long gap does not excuse a large jump: 0.3 over 10 frames counts
  // as 0.06 per frame, not 0.03.
  const auto divisor = static_cast<double>(std::min<std::int64_t>(dt, 5));
  std::vector<double> steps;
  for (int i = 0; i < 2; ++i) {
    auto before = world_point(frames_[*previous_index], i, previous_state);
    auto after = world_point(frames_[index], i, state);
    if (!before || !after) continue;
    const double dx = (*after)[0] - (*before)[0], dy = (*after)[1] - (*before)[1], dz = (*after)[2] - (*before)[2];
    steps.push_back(std::sqrt(dx * dx + dy * dy + dz * dz) / divisor);
  }
  // With nothing to compare, a default Motion is returned; the caller checks count before
  // accepting a switch as physical.
  if (steps.empty()) return {};
  double sum = 0.0, largest = steps[0];
  for (double s : steps) {
    sum += s;
    if (s > largest) largest = s;
  }
  // The cost is three times the mean step, while the largest step is kept separately so one
  // implausible jump cannot hide behind a small one.
  return {3.0 * (sum / static_cast<double>(steps.size())), largest, static_cast<std::int64_t>(steps.size())};
}

// Finds the cheapest sequence of direct and swapped states with the Viterbi method, then rewrites
// the rows to match. Inputs other than two identities with at least one frame return just two zero
// counts, without the remaining summary keys.
json::Value reconcile_two_view_identity_mapping(std::vector<IdentityState>& identities, const ViewSizes& sizes,
                                                double transition_penalty) {
  json::Value early = json::Value::object();
  early["mapping_switch_count"] = 0;
  early["ambiguous_frame_count"] = 0;
  if (identities.size() != 2) return early;
  const MappingEvidence evidence(identities, sizes);
  const auto& frames = evidence.frames();
  const std::size_t n = frames.size();
  if (n == 0) return early;

  // Computed up front because the choice of path and the ambiguity test both need them.
  std::vector<std::array<double, 2>> emissions(n);
  for (std::size_t i = 0; i < n; ++i) emissions[i] = {evidence.emission(frames[i], 0), evidence.emission(frames[i], 1)};

  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::array<double, 2>> costs(n, {inf, inf});
  std::vector<std::array<int, 2>> previous(n, {0, 0});
  costs[0] = emissions[0];
  for (std::size_t index = 1; index < n; ++index) {
    for (int s = 0; s < 2; ++s) {
      const auto keep = evidence.motion_stats(index, s, s);
      const auto change = evidence.motion_stats(index, s ^ 1, s);
      // A switch is cheap only if motion was measurable and no identity steps more than 0.04 per
      // frame. Otherwise it costs a million, which rules it out in practice yet keeps the totals
      // finite.
      const bool physical = change.count > 0 && change.largest_step <= 0.04;
      const double switch_cost = physical ? transition_penalty : 1000000.0;
      // For state s, a keep path of 1.20 + 0.09 = 1.29 loses to a switch path of 1.00 + 0.10 +
      // 0.06 = 1.16, so previous records s ^ 1. Emission is added afterwards since it is the same
      // for both routes.
      const double keep_cost = costs[index - 1][static_cast<std::size_t>(s)] + keep.cost;
      const double switch_total = (costs[index - 1][static_cast<std::size_t>(s ^ 1)] + switch_cost) + change.cost;
      // A switch must be strictly cheaper.
      const bool switched = switch_total < keep_cost;
      costs[index][static_cast<std::size_t>(s)] =
          (switched ? switch_total : keep_cost) + emissions[index][static_cast<std::size_t>(s)];
      previous[index][static_cast<std::size_t>(s)] = switched ? s ^ 1 : s;
    }
  }
  std::vector<int> states(n, 0);
  // A tie at the end favours the direct mapping.
  int current = costs[n - 1][0] <= costs[n - 1][1] ? 0 : 1;
  // Walks backwards, since previous[k] tells which state at k - 1 led to the chosen state at k.
  // The unsigned counter is tested before it is decremented, so the loop ends cleanly at zero.
  for (std::size_t k = n; k-- > 0;) {
    states[k] = current;
    if (k > 0) current = previous[k][static_cast<std::size_t>(current)];
  }

  std::set<std::int64_t> switch_frames, ambiguous_frames;
  for (std::size_t i = 1; i < n; ++i)
    if (states[i] != states[i - 1]) switch_frames.insert(frames[i]);
  // Near-equal emissions mean the x readings cannot tell the states apart: 0.10 against 0.12 is
  // ambiguous. So is a frame where both states fall back to 0.04.
  for (std::size_t i = 0; i < n; ++i)
    if (std::abs(emissions[i][0] - emissions[i][1]) < 0.025) ambiguous_frames.insert(frames[i]);
  // The exact moment of a switch is uncertain, so frames up to three numbers away are flagged too:
  // a switch at 100 marks those present from 97 to 103.
  for (auto f : switch_frames)
    for (auto g : frames)
      if (std::abs(g - f) <= 3) ambiguous_frames.insert(g);

  // Must come after all evidence queries, because these pointers lead to the same rows the
  // evidence reads. Frames that have a row for just one identity are left unedited.
  for (std::size_t i = 0; i < n; ++i) {
    json::Value* left = const_cast<json::Value*>(evidence.row(0, frames[i]));
    json::Value* right = const_cast<json::Value*>(evidence.row(1, frames[i]));
    if (!left || !right) continue;
    if (states[i] == 1) {
      // Both values are copied before either row is written; otherwise the first assignment would
      // destroy the second one's source. Side entries stay put, so identities follow the side
      // view.
      json::Value left_top = entry(*left, "top"), right_top = entry(*right, "top");
      (*left)["top"] = std::move(right_top);
      (*right)["top"] = std::move(left_top);
    }
    const bool ambiguous = ambiguous_frames.count(frames[i]) > 0;
    for (json::Value* r : {left, right}) {
      (*r)["cross_view_mapping_state"] = states[i] == 1 ? "swapped" : "direct";
      (*r)["cross_view_mapping_ambiguous"] = ambiguous;
      merge_ambiguity(*r, ambiguous);
      // Has to follow the swap, as the world point depends on the new top entry.
      recompute_world_row(*r, sizes);
    }
  }
  json::Value out = json::Value::object();
  out["mapping_switch_count"] = static_cast<std::int64_t>(switch_frames.size());
  json::Value list = json::Value::array();
  for (auto f : switch_frames) list.push_back(f);
  out["mapping_switch_frames"] = std::move(list);
  out["ambiguous_frame_count"] = static_cast<std::int64_t>(ambiguous_frames.size());
  out["transition_penalty"] = transition_penalty;
  out["method"] = "two_state_whole_video_viterbi";
  return out;
}

namespace {

// A missing colour is an error here, whereas a missing area below falls back to 1. The length is
// not checked, so callers deal with short lists.
std::vector<double> colour_of(const json::Value& observation) {
  auto it = observation.find("mean_bgr");
  if (it == observation.end()) throw pyerr::key_error("mean_bgr");
  std::vector<double> out;
  for (const auto& c : *it) out.push_back(rows::as_float(c));
  return out;
}

double log_area_of(const json::Value& observation) {
  auto it = observation.find("area");
  const double a = it == observation.end() ? 1.0 : rows::as_float(*it);
  // Areas of 1 or less all map to 0, so the logarithm is never negative or infinite.
  return std::log(a > 1.0 ? a : 1.0);
}

}  // namespace

// Starts a state from its first observation or advances an existing one. Position and size are
// taken directly from the observation; velocity alone is smoothed.
ViewState BranchEvidence::update_state(std::optional<ViewState> state, const json::Value& o, std::int64_t frame) {
  auto set_colour = [&](ViewState& s) {
    const auto c = colour_of(o);
    for (std::size_t k = 0; k < 3 && k < c.size(); ++k) s.mean_bgr[k] = c[k];
  };
  if (!state) {
    ViewState s;
    s.x = number_at(o, "center_x");
    s.y = number_at(o, "center_y");
    s.width = number_at(o, "width");
    s.height = number_at(o, "height");
    set_colour(s);
    s.last_frame = frame;
    return s;
  }
  ViewState& s = *state;
  // Must be read before last_frame is overwritten. With a velocity of 2 and a move of 12 pixels
  // over 3 frames, the observed speed is 4 and the blend 2 * 0.45 + 4 * 0.55 = 3.1.
  const auto dt = static_cast<double>(std::max<std::int64_t>(1, frame - s.last_frame));
  const double cx = number_at(o, "center_x"), cy = number_at(o, "center_y");
  const double ovx = (cx - s.x) / dt, ovy = (cy - s.y) / dt;
  s.vx = s.vx * 0.45 + ovx * 0.55;
  s.vy = s.vy * 0.45 + ovy * 0.55;
  s.x = cx;
  s.y = cy;
  s.last_frame = frame;
  s.width = number_at(o, "width");
  s.height = number_at(o, "height");
  set_colour(s);
  return s;
}

// Returns 0 until the identity has a reference, so early frames are judged by position alone.
// Differences in log area compare ratios, making a doubling cost the same as a halving.
double BranchEvidence::appearance_cost(int identity_index, const json::Value& observation) const {
  const auto slot = static_cast<std::size_t>(identity_index);
  if (!appearance_log_area[slot] || !appearance_bgr[slot]) return 0.0;
  const double size_distance = std::abs(log_area_of(observation) - *appearance_log_area[slot]);
  const auto observed = colour_of(observation);
  const auto& reference = *appearance_bgr[slot];
  if (observed.size() < 3 || reference.size() < 3) throw pyerr::Error("IndexError", "list index out of range");
  double sum = 0.0;
  for (std::size_t c = 0; c < 3; ++c) {
    const double d = observed[c] - reference[c];
    sum = c == 0 ? d * d : sum + d * d;
  }
  const double colour_distance = std::sqrt(sum / 3.0) / 80.0;
  // The caps limit the total to 0.15 + 0.05 = 0.2, on a scale that is added to distances divided
  // by the image diagonal. Double the area costs about 0.069, and a 40-level shift in all channels
  // 0.5 * 0.025 = 0.0125.
  const double size_term = size_distance < 1.5 ? size_distance : 1.5;
  const double colour_term = colour_distance < 2.0 ? colour_distance : 2.0;
  return size_term * 0.1 + colour_term * 0.025;
}

void BranchEvidence::update_appearance(int identity_index, const json::Value& observation) {
  const auto slot = static_cast<std::size_t>(identity_index);
  const double observed_area = log_area_of(observation);
  const auto observed = colour_of(observation);
  const std::int64_t samples = appearance_samples[slot];
  // The first sample is stored as it is. The second arrives with samples at 1 and so gets weight
  // 1/3.
  if (!appearance_log_area[slot] || !appearance_bgr[slot]) {
    appearance_log_area[slot] = observed_area;
    appearance_bgr[slot] = observed;
  } else {
    // Weight 1/(samples + 2) over the first sixty, then a slow drift.
    const double alpha = samples < 60 ? 1.0 / std::min(60.0, static_cast<double>(samples) + 2.0) : 0.002;
    appearance_log_area[slot] = *appearance_log_area[slot] * (1.0 - alpha) + observed_area * alpha;
    const auto prior = *appearance_bgr[slot];
    if (prior.size() < 3 || observed.size() < 3) throw pyerr::Error("IndexError", "list index out of range");
    std::vector<double> blended(3);
    for (std::size_t c = 0; c < 3; ++c) blended[c] = prior[c] * (1.0 - alpha) + observed[c] * alpha;
    appearance_bgr[slot] = std::move(blended);
  }
  ++appearance_samples[slot];
}

// Decides greedily in frame order: predict both identities, relabel if the other assignment is
// cheaper, then update the models. An unsupported view or identity count changes nothing and
// returns zero counts.
json::Value stabilize_two_identity_view_branches(std::vector<IdentityState>& identities, const std::string& view,
                                                 std::int64_t width, std::int64_t height) {
  if (identities.size() != 2 || (view != "side" && view != "top")) {
    json::Value fixed = json::Value::object();
    fixed["relabeled_frame_count"] = 0;
    fixed["relabeled_interval_count"] = 0;
    fixed["relabeled_intervals"] = json::Value::array();
    fixed["ambiguous_frame_count"] = 0;
    return fixed;
  }
  const auto by = index_rows(identities);
  const auto frames = union_of(by);
  const double diagonal = rows::diagonal(static_cast<double>(width), static_cast<double>(height));
  std::array<std::optional<ViewState>, 2> states;
  BranchEvidence appearance;
  std::vector<std::int64_t> swap_frames;
  std::set<std::int64_t> ambiguous_frames;
  const std::string key = view, flag = view + "_branch_ambiguous";
  auto pos = [](const json::Value& o) { return std::pair{number_at(o, "center_x"), number_at(o, "center_y")}; };

  for (const std::int64_t f : frames) {
    auto a = by[0].find(f), b = by[1].find(f);
    // Relabelling needs a row on both sides to write to, so frames with one row are skipped and do
    // not update the models.
    if (a == by[0].end() || b == by[1].end()) continue;
    json::Value* rws[2] = {a->second, b->second};
    // These are copies on purpose: the rows are overwritten below while o0 and o1 are still
    // needed.
    const json::Value o0 = entry(*rws[0], key.c_str()), o1 = entry(*rws[1], key.c_str());
    std::vector<int> measured;
    if (o0.is_object()) measured.push_back(0);
    if (o1.is_object()) measured.push_back(1);
    // Both identities must have been seen before, or there is no prediction to compare against.
    if (states[0] && states[1] && !measured.empty()) {
      const auto p0 = states[0]->predicted(f), p1 = states[1]->predicted(f);
      if (measured.size() == 2) {
        const double keep = (distance(p0, pos(o0)) + distance(p1, pos(o1))) / diagonal +
                            appearance.appearance_cost(0, o0) + appearance.appearance_cost(1, o1);
        const double swapped = (distance(p0, pos(o1)) + distance(p1, pos(o0))) / diagonal +
                               appearance.appearance_cost(0, o1) + appearance.appearance_cost(1, o0);
        if (std::abs(keep - swapped) < 0.012) ambiguous_frames.insert(f);
        // The 0.004 margin stops near-ties from flipping labels. Costs of keep 0.050 and swapped
        // 0.042 do swap, as 0.046 < 0.050, and are flagged ambiguous too, since they differ by
        // less than 0.012.
        if (swapped + 0.004 < keep) {
          (*rws[0])[key] = o1;
          (*rws[1])[key] = o0;
          swap_frames.push_back(f);
        }
      } else {
        // A lone observation goes to whichever identity predicts it better, with no margin, and a
        // tie goes to identity 0. Its former row becomes null, so it is not counted twice.
        const int source = measured[0];
        const json::Value& observation = source == 0 ? o0 : o1;
        const double d0 = distance(p0, pos(observation)) / diagonal + appearance.appearance_cost(0, observation);
        const double d1 = distance(p1, pos(observation)) / diagonal + appearance.appearance_cost(1, observation);
        const int target = d0 <= d1 ? 0 : 1;
        if (std::abs(d0 - d1) < 0.012) ambiguous_frames.insert(f);
        if (target != source) {
          (*rws[target])[key] = observation;
          (*rws[source])[key] = nullptr;
          swap_frames.push_back(f);
        }
      }
    }
    const bool ambiguous = ambiguous_frames.count(f) > 0;
    // Runs after relabelling, so the models learn from the corrected assignment. An identity
    // without an observation keeps its old state.
    for (int i = 0; i < 2; ++i) {
      const json::Value& o = entry(*rws[i], key.c_str());
      if (o.is_object()) {
        states[static_cast<std::size_t>(i)] = BranchEvidence::update_state(states[static_cast<std::size_t>(i)], o, f);
        appearance.update_appearance(i, o);
      }
      (*rws[i])[flag] = ambiguous;
      merge_ambiguity(*rws[i], ambiguous);
    }
  }

  json::Value intervals = json::Value::array();
  for (auto f : swap_frames) {
    // The swapped frames are in ascending order, so consecutive numbers extend the last interval:
    // 10, 11 and 14 give 10-11 and 14-14. The empty test must come first because back() needs an
    // element.
    if (intervals.empty() || f > intervals.back()["end_frame"].get<std::int64_t>() + 1)
      intervals.push_back({{"start_frame", f}, {"end_frame", f}});
    else intervals.back()["end_frame"] = f;
  }
  json::Value out = json::Value::object();
  out["relabeled_frame_count"] = static_cast<std::int64_t>(swap_frames.size());
  out["relabeled_interval_count"] = static_cast<std::int64_t>(intervals.size());
  out["relabeled_intervals"] = std::move(intervals);
  out["ambiguous_frame_count"] = static_cast<std::int64_t>(ambiguous_frames.size());
  out["method"] = "two_identity_constant_velocity_branch_stabilizer";
  return out;
}

}  // namespace zorvela::dedor_view_runtime
