/*
 * Scores a tracker's points against true fish positions in two ways. Frame by frame, the points
 * are paired one to one within a radius, which gives coverage, precision, switches and fragments.
 * Over the whole clip, each fish is paired with at most one identity by the frames they spent near
 * each other, which gives IDF1. Both pairings go through the same least-cost solver, which wants
 * no more rows than columns, so the sides are exchanged where needed. The tracker's points can be
 * drawn from a track document by the reader at the end.
 */
#include "group_tracker/identity_score.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/track_reader.h"
#include "group_tracker/assignment.h"

namespace zorvela::group_tracker {

namespace {

// A fish's own radius wins when positive; the caller's serves the rest.
double radius_of(const ScoredPoint& truth, double radius_px) { return truth.radius > 0 ? truth.radius : radius_px; }

}  // namespace

IdentityScore score_identities(const std::vector<ScoredPoint>& truth, const std::vector<ScoredPoint>& track,
                               double radius_px, std::int64_t full_frame_count) {
  // The map keeps frames ascending, which the switch count needs since it compares each match with
  // the fish's previous one. The pointers borrow from the two input vectors.
  std::map<std::int64_t, std::pair<std::vector<const ScoredPoint*>, std::vector<const ScoredPoint*>>> frames;
  for (const auto& p : truth) frames[p.frame].first.push_back(&p);
  for (const auto& p : track) frames[p.frame].second.push_back(&p);
  IdentityScore s;
  std::map<std::string, std::string> last;  // true fish -> tracker identity it was matched to
  std::map<std::string, std::set<std::string>> runs_seen;
  std::map<std::string, std::int64_t> runs;
  std::map<std::pair<std::string, std::string>, std::int64_t> near_frames;  // (fish, tracker id) -> frames
  for (const auto& [frame, both] : frames) {
    const auto& [fish, points] = both;
    s.truth_points += static_cast<std::int64_t>(fish.size());
    // A frame with fewer true points than full_frame_count may hold fish nobody marked, so its
    // unmatched points are not held against the tracker. With a count of 5, a frame of 3 fish and
    // 5 points, 3 matched, adds 3 track points and no false ones; one of 5 fish and 6 points, 5
    // matched, adds 6 and 1.
    const bool judged = static_cast<std::int64_t>(fish.size()) >= full_frame_count;
    if (judged) s.track_points += static_cast<std::int64_t>(points.size());
    // Every pair in reach counts here, matched or not, so one point can count for two fish close
    // together.
    for (const auto* f : fish)
      for (const auto* t : points)
        if (distance({f->x, f->y}, {t->x, t->y}) <= radius_of(*f, radius_px)) ++near_frames[{f->identity, t->identity}];
    if (fish.empty() || points.empty()) {
      if (judged) s.false_points += static_cast<std::int64_t>(points.size());
      continue;
    }
    // Rows <= columns for the solver: put the larger side in the columns.
    const bool fish_rows = fish.size() <= points.size();
    const auto& rows = fish_rows ? fish : points;
    const auto& cols = fish_rows ? points : fish;
    std::vector<std::vector<double>> cost(rows.size(), std::vector<double>(cols.size()));
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < cols.size(); ++c) {
        const double d = distance({rows[r]->x, rows[r]->y}, {cols[c]->x, cols[c]->y});
        // The solver may still hand out a pair at 1e9 when nothing nearer is free; such pairs are
        // dropped below.
        cost[r][c] = d <= radius_of(fish_rows ? *rows[r] : *cols[c], radius_px) ? d : 1e9;
      }
    const auto a = hungarian_minimize(cost);
    std::vector<std::tuple<std::string, std::string, std::string>> changes;  // fish, from, to
    std::int64_t matched_here = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (a[r] < 0 || cost[r][a[r]] >= 1e9) continue;
      ++matched_here;
      const ScoredPoint* f = fish_rows ? rows[r] : cols[a[r]];
      const ScoredPoint* t = fish_rows ? cols[a[r]] : rows[r];
      ++s.matched;
      // The last identity outlives frames without a match, so a fish found again under the same
      // identity after a gap starts no new run.
      auto it = last.find(f->identity);
      if (it == last.end()) {
        runs[f->identity] = 1;
      } else if (it->second != t->identity) {
        changes.emplace_back(f->identity, it->second, t->identity);
        ++runs[f->identity];
      }
      last[f->identity] = t->identity;
    }
    if (judged) s.false_points += static_cast<std::int64_t>(points.size()) - matched_here;
    else s.track_points += matched_here;
    // Two fish trading identities in one frame are one switch: 1 to 2 and 2 to 1 count once. A
    // rotation of three has no direct reversal and counts three.
    std::vector<bool> counted(changes.size(), false);
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (counted[i]) continue;
      counted[i] = true;
      ++s.switches;
      for (std::size_t j = i + 1; j < changes.size(); ++j)
        if (!counted[j] && std::get<1>(changes[j]) == std::get<2>(changes[i]) &&
            std::get<2>(changes[j]) == std::get<1>(changes[i])) {
          counted[j] = true;  // the other half of an exchange
          break;
        }
    }
  }
  // A fish held by 1, then 2, then 1 again has three runs and adds 2.
  for (const auto& [fish, n] : runs) s.fragments += n - 1;
  s.coverage = s.truth_points ? static_cast<double>(s.matched) / static_cast<double>(s.truth_points) : 0.0;
  s.precision = s.track_points ? 1.0 - static_cast<double>(s.false_points) / static_cast<double>(s.track_points) : 0.0;
  // The clip-wide pairing: most shared frames, solved as least negated count.
  std::map<std::string, std::size_t> fish_index, id_index;
  for (const auto& [pair, n] : near_frames) {
    // The size is read before the insertion, so new names get 0, 1, 2 and so on, and a known name
    // keeps its index.
    fish_index.try_emplace(pair.first, fish_index.size());
    id_index.try_emplace(pair.second, id_index.size());
  }
  if (!near_frames.empty()) {
    const bool fish_rows = fish_index.size() <= id_index.size();
    const std::size_t R = fish_rows ? fish_index.size() : id_index.size();
    const std::size_t C = fish_rows ? id_index.size() : fish_index.size();
    // Pairs never near each other stay at 0, so being paired adds nothing to the true positives.
    std::vector<std::vector<double>> cost(R, std::vector<double>(C, 0.0));
    for (const auto& [pair, n] : near_frames) {
      const std::size_t f = fish_index[pair.first], t = id_index[pair.second];
      (fish_rows ? cost[f][t] : cost[t][f]) = -static_cast<double>(n);
    }
    const auto a = hungarian_minimize(cost);
    for (std::size_t r = 0; r < R; ++r)
      if (a[r] >= 0) s.id_true_positives += static_cast<std::int64_t>(-cost[r][static_cast<std::size_t>(a[r])]);
  }
  // If fish A is near identity 1 for 60 frames and 2 for 40, and fish B the reverse, the best
  // pairing gives 120; with 200 points on each side IDF1 is 240 / 400 = 0.6.
  const auto denominator = s.truth_points + s.track_points;
  s.idf1 = denominator ? 2.0 * static_cast<double>(s.id_true_positives) / static_cast<double>(denominator) : 0.0;
  return s;
}

std::vector<ScoredPoint> valid_track_points(const json::Value& document) {
  std::vector<ScoredPoint> points;
  // Only a row the tracker measured scores: its own rows say "valid", its gap rows "missing".
  track_reader::for_each_identity(document, [&points](const json::Value& e) {
    track_reader::for_each_row(track_reader::identity_rows(e), [&](const json::Value& r) {
      // The status is tested first, so the frame and place of other rows are never read.
      if (json::member(r, "qc_status") == "valid")
        points.push_back({r.at("frame").get<std::int64_t>(), e.at("identityId").get<std::string>(),
                          r.at("x").get<double>(), r.at("y").get<double>()});
    });
  });
  return points;
}

}  // namespace zorvela::group_tracker
