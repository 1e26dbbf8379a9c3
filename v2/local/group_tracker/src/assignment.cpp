// Pair costs, merging, the solver, frame assignment and identity updates.
#include "group_tracker/assignment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <set>

#include "group_tracker/detections.h"

namespace zorvela::group_tracker {

namespace {

// Marks a forbidden pair in the solver's matrix. It is finite, so the solver's sums stay finite,
// and large enough that a miss column wins against it at ordinary config costs. The callers still
// check the real cost afterwards and drop such a pair.
constexpr double kLargeCost = 1000000.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares only the leading dimensions both have, so embeddings of different lengths are allowed,
// and an empty one gives 0.0, no difference. For {0.1, 0.2} and {0.1, 0.4} it is sqrt(0.04 / 2),
// about 0.14.
template <class A, class B>
double rms_difference(const A& a, const B& b) {
  const std::size_t dim = std::min(a.size(), b.size());
  if (dim == 0) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < dim; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum / static_cast<double>(dim));
}

// No value means "size unknown", which size_penalty turns into no penalty; a zero or negative side
// counts as unknown too, so the logarithm there does not meet a zero area.
std::optional<double> box_area(const std::optional<double>& w, const std::optional<double>& h) {
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return *w * *h;
}

}  // namespace

std::optional<double> TrackState::area() const { return box_area(width, height); }

// Extrapolates in a straight line over at least one frame and at most the horizon, so a long-lost
// track does not drift ever further away. With last_frame 10, frame 25, horizon 5 and vx 2, the
// gap 15 is cut to 5 and x moves by 10.
Point TrackState::predicted_center(std::int64_t frame, std::optional<std::int64_t> horizon) const {
  std::int64_t gap = std::max<std::int64_t>(1, frame - last_frame);
  if (horizon) gap = std::min(gap, std::max<std::int64_t>(1, *horizon));
  const double g = static_cast<double>(gap);
  return {x + vx * g, y + vy * g};
}

double distance(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

namespace {

// detections(i) for i below count: the i-th detection. The representatives'
// indexes, sorted by (x, y), and the number absorbed.
template <class At>
std::pair<std::vector<std::size_t>, std::size_t> near_duplicate_representatives(std::size_t count, const At& detections,
                                                                                double distance_px) {
  // Sorting indexes, best score first, means the strongest detection of a cluster is kept. The
  // stable sort leaves equal scores in input order, so the result is repeatable.
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return detections(a).score > detections(b).score; });
  std::vector<std::size_t> kept;
  for (std::size_t i : order) {
    const Detection& d = detections(i);
    bool duplicate = false;
    // A detection is compared with the kept ones only, not with those already absorbed, so merging
    // does not chain. Without appearances, at x = 0, 4 and 8 with falling scores and distance_px
    // 5, the second joins the first, but the third is 8 away from the first and stays.
    for (std::size_t k : kept) {
      const Detection& r = detections(k);
      // A distance of exactly distance_px still counts as near. Near detections merge unless both
      // have an appearance and these differ by more than 0.05, which lets two touching fish that
      // look different survive.
      if (distance({d.x, d.y}, {r.x, r.y}) > distance_px) continue;
      // Written as "not above" so a NaN difference, which tells nothing apart, merges.
      if (!d.appearance || !r.appearance || !(rms_difference(*d.appearance, *r.appearance) > 0.05)) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) kept.push_back(i);
  }
  // The result is put back in order of place, so later steps see an order that does not follow the
  // scores. Detections at the same place keep their score order.
  std::stable_sort(kept.begin(), kept.end(), [&](std::size_t i, std::size_t j) {
    const Detection& a = detections(i);
    const Detection& b = detections(j);
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
  });
  // Counted before the return moves kept away; inside the braces the move would come first and
  // leave nothing to count.
  const std::size_t absorbed = count - kept.size();
  return {std::move(kept), absorbed};
}

template <class At>
std::pair<std::vector<Detection>, std::size_t> collapse_near_duplicates(std::size_t count, const At& detections,
                                                                        double distance_px) {
  auto [kept, absorbed] = near_duplicate_representatives(count, detections, distance_px);
  std::vector<Detection> out;
  out.reserve(kept.size());
  for (std::size_t k : kept) out.push_back(detections(k));
  return {std::move(out), absorbed};
}

}  // namespace

std::pair<std::vector<Detection>, std::size_t> collapse_near_duplicate_detections(
    const std::vector<Detection>& detections, double distance_px) {
  return collapse_near_duplicates(
      detections.size(), [&](std::size_t i) -> const Detection& { return detections[i]; }, distance_px);
}

std::pair<std::vector<Detection>, std::size_t> collapse_near_duplicate_detections(
    const std::vector<const Detection*>& detections, double distance_px) {
  return collapse_near_duplicates(
      detections.size(), [&](std::size_t i) -> const Detection& { return *detections[i]; }, distance_px);
}

// Uses the same rule as the copying forms but returns the caller's own pointers, so the detections
// must outlive the result.
std::pair<std::vector<const Detection*>, std::size_t> collapse_near_duplicate_detections_held(
    const std::vector<const Detection*>& detections, double distance_px) {
  auto [kept, absorbed] = near_duplicate_representatives(
      detections.size(), [&](std::size_t i) -> const Detection& { return *detections[i]; }, distance_px);
  std::vector<const Detection*> out;
  out.reserve(kept.size());
  for (std::size_t k : kept) out.push_back(detections[k]);
  return {std::move(out), absorbed};
}

// The log ratio treats growing and shrinking alike: an area twice or half as large costs 0.5, and
// four times or a quarter costs the full 1.0. An unknown size on either side costs nothing, so a
// missing box is not held against a pair.
double size_penalty(const TrackState& track, const Detection& detection) {
  auto a = track.area(), b = detection.area();
  if (!a || !b) return 0.0;
  return std::min(1.0, std::fabs(std::log(*b / *a)) / std::log(4.0));
}

namespace {
// A heading has its full say only over steps of half a body length: below
// that the centre of a bending body wanders as far as the fish moves, so a
// short step's direction, or a slow fish's, is mostly that wander.
constexpr double kHeadingTrustLengths = 0.5;
}  // namespace

// Scores the turn between the track's velocity and the step to the detection: 0 for straight on,
// 0.5 for a right angle, 1 for a reversal, all scaled by how far the heading can be trusted.
double velocity_penalty(const TrackState& track, const Detection& detection, std::int64_t frame) {
  const double speed = std::hypot(track.vx, track.vy);
  // A track that stands still has no heading to compare with, and its speed is a divisor below.
  if (speed < 1e-06) return 0.0;
  const double gap = static_cast<double>(std::max<std::int64_t>(1, frame - track.last_frame));
  const double ox = (detection.x - track.x) / gap, oy = (detection.y - track.y) / gap;
  const double observed = std::hypot(ox, oy);
  // Without a usable box there is no body length to measure steps by, so the heading keeps its
  // full say.
  double say = 1.0;
  if (track.width && track.height && std::max(*track.width, *track.height) > 0) {
    const double trusted = kHeadingTrustLengths * std::max(*track.width, *track.height);
    // Both the step seen and the step the velocity foretells must reach the trusted length. For a
    // body 40 long that is 20: a seen step of 10 against a foretold 20 gives 0.5 * 1.0, so a full
    // reversal then costs 0.5 instead of 1.0.
    say = std::min(1.0, observed * gap / trusted) * std::min(1.0, speed * gap / trusted);
  }
  // A step of almost nothing has no direction, and dividing by it would be meaningless, so it is
  // rated halfway between straight on and reversed.
  if (observed < 1e-06) return 0.5 * say;
  double cosine = (track.vx * ox + track.vy * oy) / (speed * observed);
  // Rounding can push the cosine just past 1 or -1, which would give a penalty slightly below 0 or
  // above 1.
  cosine = std::max(-1.0, std::min(1.0, cosine));
  return say * (1.0 - cosine) / 2.0;
}

// A missing or empty embedding on either side gives 0.0, the same as a perfect match, so the other
// terms decide the pair.
double appearance_penalty(const TrackState& track, const Detection& detection) {
  if (!track.appearance || !detection.appearance) return 0.0;
  const std::size_t dim = std::min(track.appearance->size(), detection.appearance->size());
  if (dim == 0) return 0.0;
  const double diff = rms_difference(*track.appearance, *detection.appearance);
  // The operand order makes NaN give 1.0, as the clamp has always done.
  const double upper = diff < 1.0 ? diff : 1.0;
  return upper > 0.0 ? upper : 0.0;
}

// No value means the pair is out of reach, not merely expensive. A pair within reach gets a
// weighted sum of distance, heading, size, appearance and confidence, plus a small charge for the
// frames the track has missed.
std::optional<double> assignment_cost(const TrackState& track, const Detection& detection, std::int64_t frame,
                                      const SchoolTrackingConfig& config) {
  const Point predicted = track.predicted_center(frame, config.max_prediction_horizon_frames);
  const double dist = distance(predicted, {detection.x, detection.y});
  // The gate grows with the frames missed, up to double, since a lost fish may have gone further.
  // With a limit of 40, a buffer of 30 and 15 misses, widen is 0.5 and the gate is 60.
  const double widen = std::min(1.0, static_cast<double>(track.missed_frames) /
                                         static_cast<double>(std::max<std::int64_t>(1, config.track_buffer_frames)));
  const double gate = config.max_assignment_distance_px * (1.0 + widen);
  if (dist > gate) return std::nullopt;
  // Measured against the unwidened limit, so a detection that only the widened part of the gate
  // lets in has the full distance term of 1.0.
  const double distance_term = std::min(1.0, dist / std::max(1.0, config.max_assignment_distance_px));
  const double velocity_term = velocity_penalty(track, detection, frame);
  const double size_term = size_penalty(track, detection);
  const double appearance_term = appearance_penalty(track, detection);
  const double confidence_term = 1.0 - detection.score;
  // Adds 0.012 a missed frame and reaches its cap of 0.18 at 15, so among rivals for one detection
  // the recently seen track is slightly favoured.
  const double missed_term = std::min(0.18, static_cast<double>(track.missed_frames) * 0.012);
  return config.distance_weight * distance_term + config.velocity_weight * velocity_term +
         config.size_weight * size_term + config.appearance_weight * appearance_term +
         config.confidence_weight * confidence_term + missed_term;
}

// Solves the assignment by shortest augmenting paths, adding one row at a time and rerouting
// earlier rows when that lowers the total. The result holds a column per row, or -1. For {{1, 2},
// {1, 3}} row 0 first takes column 0, then gives it up to row 1, and the answer is {1, 0} at total
// 3 rather than 4.
std::vector<int> hungarian_minimize(const std::vector<std::vector<double>>& cost) {
  const std::size_t R = cost.size();
  if (R == 0) return {};
  const std::size_t C = cost.front().size();
  if (C == 0) return std::vector<int>(R, -1);
  // Each row needs a column of its own, so callers with fewer detections than tracks must pad the
  // matrix, as the miss columns below do.
  if (R > C) throw std::invalid_argument("Hungarian solver requires rows <= columns.");
  // Rows and columns count from 1 here; column 0 is a dummy that holds the row being placed. u and
  // v are the row and column potentials, and minv is the cheapest reduced cost found so far to
  // each column.
  std::vector<double> u(R + 1, 0.0), v(C + 1, 0.0), minv(C + 1);
  // p[j] is the row holding column j, with 0 for a free column, and way[j] is the column from
  // which j was best reached, which the path step follows back.
  std::vector<std::size_t> p(C + 1, 0), way(C + 1, 0);
  std::vector<char> used(C + 1);
  for (std::size_t i = 1; i <= R; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    while (true) {
      used[j0] = 1;
      const std::size_t i0 = p[j0];
      const auto& row = cost[i0 - 1];
      double delta = kInf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= C; ++j) {
        if (used[j]) continue;
        // The reduced cost is what remains after both potentials. The width comes from the first
        // row, and at() throws if a later row is shorter.
        const double cur = row.at(j - 1) - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      if (!std::isfinite(delta)) break;  // nothing reachable: go to the path step as things stand
      // Shifting the potentials by delta keeps the matched pairs at reduced cost zero while making
      // the nearest new column reachable at zero. The unvisited columns' minv must drop by the
      // same amount to stay comparable in the next round.
      for (std::size_t j = 0; j <= C; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
      // A free column ends the search; an occupied one is entered next, to see whether its row can
      // move elsewhere.
      if (p[j0] == 0) break;
    }
    // Walks the path back to the dummy column, handing each column the row of the one before it.
    // The last step takes p[0], the new row, so everyone on the path moves over by one and no row
    // is lost.
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<int> assignment(R, -1);
  for (std::size_t j = 1; j <= C; ++j)
    if (p[j] > 0) assignment[p[j] - 1] = static_cast<int>(j - 1);
  return assignment;
}

// Staying unmatched gets dearer by 0.018 a missed frame, up to 0.22. That outpaces the 0.012 added
// to a pair in assignment_cost: after 10 misses the miss has risen by 0.18 and the pair by 0.12,
// so the balance leans towards matching.
double missed_cost(const TrackState& track, const SchoolTrackingConfig& config) {
  return config.missed_assignment_cost + std::min(0.22, static_cast<double>(track.missed_frames) * 0.018);
}

// An assignment is doubtful if the track had another detection, or the detection another track, at
// nearly the same cost, or if leaving the track unmatched would have cost about as much.
bool is_assignment_ambiguous(const CostMatrix& m, std::size_t t, std::size_t d, double assigned,
                             const SchoolTrackingConfig& config) {
  // The list includes the assigned cost itself, so the second smallest value is the runner-up when
  // the best was chosen. With 0.30 assigned, 0.36 next and a margin of 0.08, the gap of 0.06 is
  // ambiguous. If the solver had to settle for a costlier pair, the difference is zero or negative
  // and also counts when the margin is not negative.
  auto second_close = [&](std::vector<double> values) {
    if (values.size() < 2) return false;
    std::sort(values.begin(), values.end());
    return values[1] - assigned <= config.ambiguity_cost_margin;
  };
  std::vector<double> row, column;
  for (const auto& c : m[t])
    if (c && std::isfinite(*c)) row.push_back(*c);
  for (const auto& r : m)
    if (d < r.size() && r[d] && std::isfinite(*r[d])) column.push_back(*r[d]);
  // The last test uses the base miss cost, without the rise missed_cost adds. With a base of 0.90
  // and a margin of 0.08, a cost of 0.82 or more is ambiguous even without a rival.
  const double margin = config.ambiguity_cost_margin;
  return second_close(std::move(row)) || second_close(std::move(column)) ||
         assigned >= config.missed_assignment_cost - margin;
}

namespace {

// detection(i) for i below count: the i-th detection.
template <class At>
std::vector<Assignment> assign_global_at(const std::vector<TrackState*>& tracks, std::size_t count, const At& detection,
                                         std::int64_t frame, const SchoolTrackingConfig& config) {
  std::vector<Assignment> out;
  const std::size_t T = tracks.size(), D = count;
  if (T == 0 || D == 0) return out;
  // The real costs are kept apart from the solver's matrix, so a forbidden pair stays an empty
  // value and is not mistaken for a very expensive one.
  CostMatrix actual(T, std::vector<std::optional<double>>(D));
  // One miss column per track follows the detections. This keeps rows <= columns for the solver
  // and lets all tracks go unmatched at once: 2 tracks and 3 detections give a 2 by 5 matrix.
  std::vector<std::vector<double>> matrix(T, std::vector<double>(D + T));
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t d = 0; d < D; ++d) {
      actual[t][d] = assignment_cost(*tracks[t], detection(d), frame, config);
      matrix[t][d] = actual[t][d] ? *actual[t][d] : kLargeCost;
    }
    const double miss = missed_cost(*tracks[t], config);
    // Another track's miss column is open too, but 0.001 dearer, so each track tends to its own
    // and ties do not shuffle.
    for (std::size_t k = 0; k < T; ++k) matrix[t][D + k] = k == t ? miss : miss + 0.001;
  }
  const auto assignment = hungarian_minimize(matrix);
  std::vector<char> taken(D, 0);
  for (std::size_t t = 0; t < T; ++t) {
    const int c = assignment[t];
    // A column at or past D is a miss column, so the track simply gets no entry in the result.
    if (c < 0 || static_cast<std::size_t>(c) >= D || taken[c]) continue;
    const auto& cost = actual[t][c];
    if (!cost || !std::isfinite(*cost)) continue;
    taken[c] = 1;
    out.push_back({t, static_cast<std::size_t>(c), *cost, is_assignment_ambiguous(actual, t, c, *cost, config)});
  }
  return out;
}

// A second, looser pass over what the first left unmatched. Its matrix holds only those tracks and
// detections, so rows and cols map its indexes back to the caller's lists.
template <class At>
std::vector<Assignment> assign_reacquisitions_at(const std::vector<TrackState*>& tracks, std::size_t count,
                                                 const At& detection, std::int64_t frame,
                                                 const SchoolTrackingConfig& config,
                                                 const std::set<std::size_t>& assigned_tracks,
                                                 const std::set<std::size_t>& assigned_detections) {
  std::vector<std::size_t> rows, cols;
  // Only tracks that have already missed a frame qualify; one seen in the previous step and
  // unmatched now is not searched for this widely.
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (!assigned_tracks.count(i) && tracks[i]->missed_frames > 0) rows.push_back(i);
  for (std::size_t j = 0; j < count; ++j)
    if (!assigned_detections.count(j)) cols.push_back(j);
  std::vector<Assignment> out;
  if (rows.empty() || cols.empty()) return out;
  // Reaches three times the normal distance, and at least 1 so that the division below is sound.
  const double maximum = std::max(1.0, config.max_assignment_distance_px * 3.0);
  const std::size_t R = rows.size(), C = cols.size();
  CostMatrix actual(R, std::vector<std::optional<double>>(C));
  std::vector<std::vector<double>> matrix(R, std::vector<double>(C + R));
  for (std::size_t r = 0; r < R; ++r) {
    const TrackState& track = *tracks[rows[r]];
    const Point predicted = track.predicted_center(frame, config.max_prediction_horizon_frames);
    // The same for every detection in the row, so it does not change which one this track prefers.
    const double gap_term =
        std::min(1.0, static_cast<double>(std::max<std::int64_t>(1, frame - track.last_frame)) /
                          static_cast<double>(std::max<std::int64_t>(1, config.track_buffer_frames)));
    for (std::size_t c = 0; c < C; ++c) {
      const Detection& det = detection(cols[c]);
      // Takes the nearer of the last seen and the foretold place, as a lost fish may have stopped
      // or swum on. Last seen at x = 100, foretold at 160 and found at 110, the distance is 10,
      // not 50.
      const double dist = std::min(distance({track.x, track.y}, {det.x, det.y}), distance(predicted, {det.x, det.y}));
      if (dist > maximum) {
        matrix[r][c] = kLargeCost;
        continue;
      }
      // The weights add up to 1.0 and each term is at most 1, so a pair within reach costs less
      // than the 1.01 of a miss.
      const double cost = 0.52 * (dist / maximum) + 0.28 * appearance_penalty(track, det) +
                          0.12 * size_penalty(track, det) + 0.08 * gap_term;
      actual[r][c] = cost;
      matrix[r][c] = cost;
    }
    for (std::size_t k = 0; k < R; ++k) matrix[r][C + k] = k == r ? 1.01 : 1.01 + 0.001;
  }
  const auto assignment = hungarian_minimize(matrix);
  for (std::size_t r = 0; r < R; ++r) {
    const int c = assignment[r];
    if (c < 0 || static_cast<std::size_t>(c) >= C) continue;
    const auto& cost = actual[r][c];
    if (!cost || !std::isfinite(*cost)) continue;
    // Marked ambiguous whatever the cost, since the wide reach makes the identity less certain.
    out.push_back({rows[r], cols[c], *cost, true});
  }
  return out;
}

}  // namespace

std::vector<Assignment> assign_global(const std::vector<TrackState*>& tracks, const std::vector<Detection>& detections,
                                      std::int64_t frame, const SchoolTrackingConfig& config) {
  return assign_global_at(
      tracks, detections.size(), [&](std::size_t i) -> const Detection& { return detections[i]; }, frame, config);
}

std::vector<Assignment> assign_global_held(const std::vector<TrackState*>& tracks,
                                           const std::vector<const Detection*>& detections, std::int64_t frame,
                                           const SchoolTrackingConfig& config) {
  return assign_global_at(
      tracks, detections.size(), [&](std::size_t i) -> const Detection& { return *detections[i]; }, frame, config);
}

std::vector<Assignment> assign_reacquisitions(const std::vector<TrackState*>& tracks,
                                              const std::vector<Detection>& detections, std::int64_t frame,
                                              const SchoolTrackingConfig& config,
                                              const std::set<std::size_t>& assigned_tracks,
                                              const std::set<std::size_t>& assigned_detections) {
  return assign_reacquisitions_at(
      tracks, detections.size(), [&](std::size_t i) -> const Detection& { return detections[i]; }, frame, config,
      assigned_tracks, assigned_detections);
}

std::vector<Assignment> assign_reacquisitions_held(const std::vector<TrackState*>& tracks,
                                                   const std::vector<const Detection*>& detections, std::int64_t frame,
                                                   const SchoolTrackingConfig& config,
                                                   const std::set<std::size_t>& assigned_tracks,
                                                   const std::set<std::size_t>& assigned_detections) {
  return assign_reacquisitions_at(
      tracks, detections.size(), [&](std::size_t i) -> const Detection& { return *detections[i]; }, frame, config,
      assigned_tracks, assigned_detections);
}

namespace {
// The order is a contract: own_value, set_own_flag and the places in made_members refer to these
// members by number.
const std::array<std::string, Row::kOwnMembers> kOwnKeys = {
    "identity_id",           "assignment_cost", "identity_ambiguity", "occlusion_lock_active",
    "kinematic_uncertainty", "occlusion_risk",  "swap_risk"};

// Comparing addresses first spares the text comparison for a key that came from own_key. An
// unknown key gives kOwnMembers, which callers must test before using it as an index.
std::size_t own_index(const std::string& key) {
  for (std::size_t i = 0; i < kOwnKeys.size(); ++i)
    if (&key == &kOwnKeys[i] || key == kOwnKeys[i]) return i;
  return kOwnKeys.size();
}
}  // namespace

const std::string& own_key(std::size_t index) { return kOwnKeys[index]; }

Value own_value(const Row& row, std::size_t index) {
  switch (index) {
    case 0: return row.own_identity ? Value(*row.own_identity) : Value();
    case 1: return Value(row.own_cost);
    case 2: return Value(row.own_ambiguity);
    case 3: return Value(row.own_lock);
    case 4: return Value(row.own_kinematic);
    case 5: return Value(row.own_occlusion);
    default: return Value(row.own_swap);
  }
}

// Rows hold only a pointer to the shared name, so names are not erased here. The last name used by
// each thread is checked without the lock, which covers runs of rows for one identity.
const std::string* own_identity_text(const std::string& identity_id) {
  // A link names a few identities; a set's elements never move.
  static std::mutex guard;
  static std::set<std::string> names;
  thread_local const std::string* last = nullptr;
  if (last && *last == identity_id) return last;
  const std::lock_guard<std::mutex> lock(guard);
  last = &*names.insert(identity_id).first;
  return last;
}

std::optional<Value> Row::own(const std::string& key) const {
  if (!own_fields) return std::nullopt;
  const std::size_t i = own_index(key);
  if (i == kOwnMembers) return std::nullopt;
  return own_value(*this, i);
}

// Only the four true/false members can be set; for the identity, cost, uncertainty or an unknown
// key it returns false and changes nothing.
bool Row::set_own_flag(const std::string& key, bool value) {
  if (!own_fields) return false;
  switch (own_index(key)) {
    case 2: own_ambiguity = value; return true;
    case 3: own_lock = value; return true;
    case 5: own_occlusion = value; return true;
    case 6: own_swap = value; return true;
    default: return false;
  }
}

// Looks in the row's stored members first, then in the shared provenance, so a stored member hides
// a provenance one of the same name. Members kept as fields are reached through own() instead.
const Value* Row::find_member(const std::string& key) const {
  auto it = find(key);
  if (it != end()) return &*it;
  if (provenance) {
    auto p = provenance->find(key);
    if (p != provenance->end()) return &*p;
  }
  return nullptr;
}

Value Row::full() const {
  Value out = Value::object();
  if (!is_object()) return static_cast<const Value&>(*this);
  // The members are distinct by construction, so they are appended as they
  // come rather than looked up one by one in a row of some 300.
  auto& members = out.get_ref<Value::object_t&>();
  // The namespace is spelled out because the row's own made_members flag hides the function.
  members.reserve(size() + (made_members ? group_tracker::made_members().size() : 0) +
                  (provenance ? provenance->size() : 0) + (appearance ? appearance->size() : 0));
  each_member([&](const std::string& key, const Value& value) { members.emplace_back(key, value); },
              [&] {
                // Appending does not check for duplicates, so keys the row already holds are left
                // out, as are the two detector members that made_members() supplies itself.
                if (provenance)
                  for (auto it = provenance->begin(); it != provenance->end(); ++it)
                    if (it.key() != "detector_validated_scope" && it.key() != "detector_validation_warning_code" &&
                        !contains(it.key()))
                      members.emplace_back(it.key(), it.value());
                if (appearance)
                  for (std::size_t i = 0; i < appearance->size(); ++i)
                    members.emplace_back("appearance_" + std::to_string(i), (*appearance)[i]);
              });
  return out;
}

Value Row::indexed() const {
  if (!is_object()) return static_cast<const Value&>(*this);
  Value out = Value::object();
  auto& members = out.get_ref<Value::object_t&>();
  members.reserve(size() + (made_members ? group_tracker::made_members().size() : 0));
  // The empty second callback leaves out the provenance and the appearance that full() would add
  // there.
  each_member([&](const std::string& key, const Value& value) { members.emplace_back(key, value); }, [] {}, true);
  return out;
}

namespace {
using MK = MadeMember::Kind;
// Where tail_at stands in a row the link made: the box's made members are
// placed from there.
constexpr std::size_t kBoxPlace = static_cast<std::size_t>(-1) / 2;
}  // namespace

const std::vector<MadeMember>& made_members() {
  // By the own member each is written before: 0 "identity_id", 1
  // "assignment_cost", 2 "identity_ambiguity", 5 "occlusion_risk", 7 the
  // shared members.
  static const std::vector<MadeMember> members = {
      {0, "num", MK::Frame, nullptr, true},
      {0, "frame", MK::Frame, nullptr, true},
      {0, "time", MK::Time, nullptr, true},
      {0, "x", MK::RawX, nullptr, true},
      {0, "y", MK::RawY, nullptr, true},
      {0, "coord_x", MK::RawX, nullptr, true},
      {0, "coord_y", MK::RawY, nullptr, true},
      {0, "raw_x", MK::RawX},
      {0, "raw_y", MK::RawY},
      {0, "analysis_x", MK::RawX},
      {0, "analysis_y", MK::RawY},
      {0, "display_x", MK::RawX},
      {0, "display_y", MK::RawY},
      {0, "coordinate_source", MK::Text, "raw_measurement", true},
      {0, "measurement_contract", MK::Text, "zorvela-track-measure-v2"},
      {0, "filter_version", MK::Text, "none_identity_linker_uses_raw_centroids"},
      {0, "qc_status", MK::QcStatus, nullptr, true},
      {0, "qc_reasons", MK::QcReasons, nullptr, true},
      {0, "qc_suspect", MK::Merged, nullptr, true},
      {0, "kinematics_valid", MK::NotMerged, nullptr, true},
      {0, "accuracy", MK::Score, nullptr, true},
      {0, "detector_confidence", MK::Score},
      {0, "classifier_confidence", MK::Null},
      {0, "combined_confidence", MK::Score},
      {0, "detection", MK::Text, "zorvela_native_school", true},
      {1, "track_id", MK::Identity, nullptr, true},
      {1, "animal_id", MK::Identity, nullptr, true},
      {1, "identity_source_tool", MK::Text, "zorvela_native_school_tracker"},
      {2, "assignment_solver", MK::Solver},
      {5, "missed_before_assignment", MK::Missed, nullptr, true},
      {5, "reacquired_after_gap", MK::Reacquired, nullptr, true},
      {7, "z_score", MK::Null},
      {7, "area", MK::Area},
      {7, "poza", MK::Null},
      {7, "tail_points_semantics", MK::Text, "none"},
      {7, "source_tracker", MK::Text, "zorvela_native_school_tracker"},
      {7, "detector_validated_scope", MK::Scope, nullptr, true},
      {7, "detector_validation_warning_code", MK::Warning, nullptr, true},
      {kBoxPlace, "bbox_width", MK::Width},
      {kBoxPlace, "w", MK::Width, nullptr, true},
      {kBoxPlace, "bbox_height", MK::Height},
      {kBoxPlace, "h", MK::Height, nullptr, true},
      {kBoxPlace, "bbox_x", MK::Left},
      {kBoxPlace, "bbox_y", MK::Top},
  };
  return members;
}

// Built once from made_members(), so the indexes of both lists match; the index must be below that
// list's size.
const std::string& made_key(std::size_t index) {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& m : made_members()) k.emplace_back(m.key);
    return k;
  }();
  return keys[index];
}

// The box members have no fixed place: they follow tail_at, which row_from_detection sets to
// kOwnMembers.
std::size_t made_place(const Row& row, const MadeMember& m) { return m.before != kBoxPlace ? m.before : row.tail_at; }

// No value means the row lacks the member altogether, while an empty Value is a member written as
// null. A detection without a width thus has no "bbox_width" but does have a null "area".
std::optional<Value> made_value(const Row& row, const MadeMember& m) {
  switch (m.kind) {
    case MK::RawX: return Value(row.made_raw_x());
    case MK::RawY: return Value(row.made_raw_y());
    case MK::Text: return Value(m.text);
    case MK::Null: return Value();
    case MK::Score: return Value(row.made_score);
    // An unset pointer stands for the usual solver; row_from_detection stores a name only when it
    // differs.
    case MK::Solver: return row.made_solver ? *row.made_solver : Value(ASSIGNMENT_SOLVER);
    case MK::Area:
      if (!row.made_has_w || !row.made_has_h || row.made_w <= 0 || row.made_h <= 0) return Value();
      return Value(row.made_w * row.made_h);
    case MK::Width:
      if (!row.made_has_w) return std::nullopt;
      return Value(row.made_w);
    case MK::Height:
      if (!row.made_has_h) return std::nullopt;
      return Value(row.made_h);
    // The raw place is the box's centre, so the left edge is half a width before it: centre 100
    // and width 30 give 85. Both sides must be known, even though only one is used.
    case MK::Left:
      if (!row.made_has_w || !row.made_has_h) return std::nullopt;
      return Value(row.made_raw_x() - row.made_w / 2.0);
    case MK::Top:
      if (!row.made_has_w || !row.made_has_h) return std::nullopt;
      return Value(row.made_raw_y() - row.made_h / 2.0);
    case MK::Identity: {
      // A row without own fields keeps its identity among its stored members, and has null here if
      // there is none.
      if (row.own_fields) return own_value(row, 0);
      static const std::string kIdentityId = "identity_id";
      const auto it = row.find(kIdentityId);
      return it != row.end() ? *it : Value();
    }
    // A merged body's sighting carries the marks every track reader skips
    // as no measurement (as_merged_sighting, merged_body_row).
    case MK::QcStatus: return Value(row.merged_body == 1 ? "missing" : "valid");
    case MK::QcReasons: return Value(row.merged_body == 1 ? "merged_body" : "");
    case MK::Merged: return Value(row.merged_body == 1);
    case MK::NotMerged: return Value(row.merged_body != 1);
    case MK::Frame: return Value(row.made_frame);
    case MK::Time: return Value(row.made_time);
    case MK::Missed: return Value(row.made_missed);
    case MK::Reacquired: return Value(row.made_missed > 0);
    case MK::Scope:
      return Value(row.provenance
                       ? row.provenance->value("detector_validated_scope", std::string(MULTI_FISH_VALIDATION_SCOPE))
                       : std::string(MULTI_FISH_VALIDATION_SCOPE));
    case MK::Warning:
      return Value(row.provenance ? row.provenance->value("detector_validation_warning_code",
                                                          std::string(MULTI_FISH_VALIDATION_WARNING))
                                  : std::string(MULTI_FISH_VALIDATION_WARNING));
  }
  return std::nullopt;
}

Row row_from_detection(const Detection& d, const TrackState& track, double fps, double cost,
                       std::int64_t missed_before_assignment, const RowOptions& o) {
  Row row;
  // Its own members are fields, and it holds no member until a later stage
  // adds one (a long session holds hundreds of thousands of rows). The
  // members made_members() lists are made again where the row is written,
  // in their places.
  row.own_fields = true;
  row.own_identity = own_identity_text(track.identity_id);
  row.own_cost = cost;
  row.own_ambiguity = o.identity_ambiguity;
  row.own_lock = o.occlusion_lock_active;
  row.own_kinematic = o.kinematic_uncertainty;
  // The provenance and the appearance are shared with the detection; the
  // two provenance members every row carries are made from it where the
  // row is written.
  auto provenance = d.provenance ? d.provenance : std::make_shared<const Value>(detector_provenance_from_detection(d));
  row.tail_at = Row::kOwnMembers;
  // As frame_of() and row_point() read them from the members: a zero place is +0.
  row.made_frame = d.frame;
  if (d.width) row.made_w = *d.width;
  if (d.height) row.made_h = *d.height;
  row.made_score = d.score;
  row.merged_body = 0;
  // Minus zero compares equal to zero and becomes +0 here; its sign is kept in the
  // made_x_minus_zero and made_y_minus_zero flags below.
  row.made_x = d.x != 0.0 ? d.x : 0.0;
  row.made_y = d.y != 0.0 ? d.y : 0.0;
  row.made_members = true;
  row.made_has_w = d.width.has_value();
  row.made_has_h = d.height.has_value();
  row.made_x_minus_zero = d.x == 0.0 && std::signbit(d.x);
  row.made_y_minus_zero = d.y == 0.0 && std::signbit(d.y);
  // Seconds from frame 0, so frame 50 at 25 fps is 2.0. The floor keeps a zero or negative fps
  // from dividing by zero or turning time backwards.
  row.made_time = static_cast<double>(d.frame) / std::max(1e-06, fps);
  row.made_missed = missed_before_assignment;
  if (o.assignment_solver != ASSIGNMENT_SOLVER) row.made_solver = std::make_shared<const Value>(o.assignment_solver);
  row.provenance = std::move(provenance);
  row.appearance = d.appearance;
  return row;
}

TrackState start_track(std::int64_t identity_index, const Detection& d, const SchoolTrackingConfig& config) {
  TrackState t;
  // Pads to two digits: 7 gives "fish_07", while 12 and 123 stay as they are. A negative index is
  // not padded, as the zero would land before its sign.
  std::string digits = std::to_string(identity_index);
  if (identity_index >= 0 && digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  t.identity_id = "fish_" + digits;
  t.started_frame = t.last_frame = d.frame;
  t.x = d.x;
  t.y = d.y;
  t.width = d.width;
  t.height = d.height;
  t.score = d.score;
  // Copied into the track's own list, because update_track later blends it in place and the
  // detection's embedding is shared with its row.
  if (d.appearance) t.appearance = d.appearance->values();
  // The identity must be set before this, since the row takes its name from the track.
  auto row = std::make_shared<Row>(row_from_detection(d, t, config.fps, 0.0, 0));
  (*row)["new_identity"] = true;
  t.rows.push_back(std::move(row));
  t.assignment_costs.push_back(0.0);
  return t;
}

// Moves the track onto the detection and records a row. The velocity must be worked out first,
// while x, y and last_frame still describe the previous sighting.
void update_track(TrackState& t, const Detection& d, double cost, const SchoolTrackingConfig& config,
                  bool identity_ambiguity) {
  const double gap = static_cast<double>(std::max<std::int64_t>(1, d.frame - t.last_frame));
  const double observed_vx = (d.x - t.x) / gap, observed_vy = (d.y - t.y) / gap;
  auto unit = [](double v) { return std::max(0.0, std::min(1.0, v)); };
  double alpha = unit(config.velocity_smoothing);
  const bool lock_active = t.occlusion_locked_until_frame >= d.frame;
  // A doubtful match or an active lock, whose last frame is included, makes the track learn less
  // from this sighting. With smoothing 0.6 and factor 0.5, alpha falls to 0.3, so vx 2 and an
  // observed 4 give 2.6.
  const bool cautious = identity_ambiguity || lock_active;
  if (cautious) alpha *= unit(config.ambiguous_velocity_smoothing_factor);
  t.vx = (1.0 - alpha) * t.vx + alpha * observed_vx;
  t.vy = (1.0 - alpha) * t.vy + alpha * observed_vy;
  // Saved before the count is reset, because the row reports how long the track was missing.
  const std::int64_t missed_before = t.missed_frames;
  t.x = d.x;
  t.y = d.y;
  // A detection without a side leaves the last known one, so size and heading checks go on
  // working.
  if (d.width) t.width = d.width;
  if (d.height) t.height = d.height;
  if (d.appearance) {
    const Embedding& b = *d.appearance;
    if (!t.appearance) {
      t.appearance = b.values();
    } else {
      // Blended where it lies: a new list a row was most of the link's
      // allocation. A longer embedding's tail is taken as it is.
      auto& a = *t.appearance;
      const std::size_t dim = std::min(a.size(), b.size());
      if (dim > 0) {
        // A possibly wrong fish may shift the stored look only slightly: from 0.4 towards 0.8 it
        // moves to 0.5 normally, but to 0.42 when cautious. If either list is empty, nothing is
        // blended.
        const double w = cautious ? 0.05 : 0.25;
        for (std::size_t i = 0; i < dim; ++i) a[i] = (1.0 - w) * a[i] + w * b[i];
        for (std::size_t i = dim; i < b.size(); ++i) a.push_back(b[i]);
      }
    }
  }
  t.score = d.score;
  t.last_frame = d.frame;
  t.missed_frames = 0;
  RowOptions o;
  o.identity_ambiguity = identity_ambiguity;
  o.occlusion_lock_active = lock_active;
  // The match cost doubles as the uncertainty, capped at 1.0, and ambiguity adds 0.25: a cost of
  // 0.5 is recorded as 0.75. A lock alone adds nothing here.
  o.kinematic_uncertainty = identity_ambiguity ? std::min(1.0, cost + 0.25) : std::min(1.0, cost);
  t.rows.push_back(std::make_shared<Row>(row_from_detection(d, t, config.fps, cost, missed_before, o)));
  // One cost is added per row, as in start_track, so these two functions keep both lists in step.
  t.assignment_costs.push_back(cost);
  if (identity_ambiguity) t.swap_risk_frames.insert(d.frame);
}

}  // namespace zorvela::group_tracker
