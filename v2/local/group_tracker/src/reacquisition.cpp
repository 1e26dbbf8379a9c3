// Fish the solver left gone matched again to the bodies it left free, and a
// still, low-scoring identity handed over to a steady body no identity took.
#include <deque>
#include <optional>
#include <vector>

#include "link_stages.h"

namespace zorvela::group_tracker {

namespace {

// Whether a track seen at `now` in frame f has stood still over its last
// sightings, and their mean score with this one's; nullopt when it moved
// or was not seen in each of those frames.
std::optional<double> still_score(const std::deque<Sighting>& seen, std::int64_t f, Point now, double now_score,
                                  double reach) {
  if (seen.size() < kStillFrames) return std::nullopt;
  double sum = now_score;
  std::int64_t expect = f;
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    if (it->frame != --expect || distance(it->at, now) > reach) return std::nullopt;
    sum += it->score;
  }
  return sum / static_cast<double>(seen.size() + 1);
}

}  // namespace

// The fish the solver left gone and bodies it left free, matched again.
void reacquire(SchoolLink& s, LinkFrame& fr) {
  auto re = assign_reacquisitions_held(fr.ptrs, fr.dets, fr.f, s.config, fr.at, fr.ad);
  fr.assignments.insert(fr.assignments.end(), re.begin(), re.end());
  mark_taken(fr);
  // A merged body starts no identity; it is the sighting kept above.
  if (fr.incomplete && !s.composite.empty())
    for (std::size_t d = 0; d < fr.dets.size(); ++d)
      if (s.composite[d]) fr.ad.insert(d);
  s.composite.clear();
}

// The bodies no identity took, each followed from the frame before; a
// steady one takes the identity of a still, low-scoring body.
// Mends a false body (a lit patch) that kept an identity while a larva went unassigned:
// on the dish run without a profile, 162 fewer misses and 10 fewer switches.
void hand_over_still_identities(SchoolLink& s, LinkFrame& fr) {
  const SchoolTrackingConfig& config = s.config;
  const auto& dets = fr.dets;
  const std::int64_t f = fr.f;
  s.next_leftovers.clear();
  for (std::size_t d = 0; d < dets.size(); ++d) {
    if (fr.ad.count(d)) continue;
    const Point at{dets[d]->x, dets[d]->y};
    Leftover next{at, f, 1, dets[d]->score};
    const Leftover* best = nullptr;
    for (const auto& l : s.leftovers)
      if (s.any_frame && l.last_frame == s.previous_frame && distance(l.at, at) <= config.max_assignment_distance_px &&
          (!best || distance(l.at, at) < distance(best->at, at)))
        best = &l;
    if (best) next.frames = best->frames + 1, next.score_sum = best->score_sum + dets[d]->score;
    if (next.frames >= kSteadyFrames) {
      const double steady_score = next.score_sum / static_cast<double>(next.frames);
      Assignment* giver = nullptr;
      double giver_score = 0;
      for (auto& a : fr.assignments) {
        const std::size_t t = s.active[a.track_index];
        if (t >= s.seen.size()) continue;
        const auto still = still_score(s.seen[t], f, {dets[a.detection_index]->x, dets[a.detection_index]->y},
                                       dets[a.detection_index]->score, kStillLengths * s.body_length);
        if (still && *still <= steady_score - kStillScoreMargin && (!giver || *still < giver_score))
          giver = &a, giver_score = *still;
      }
      if (giver) {
        // The identity starts over on the fish: no motion, no history of stillness.
        TrackState& t = *fr.ptrs[giver->track_index];
        t.x = dets[d]->x, t.y = dets[d]->y, t.vx = t.vy = 0.0;
        s.seen[s.active[giver->track_index]].clear();
        fr.ad.erase(giver->detection_index);
        fr.ad.insert(d);
        giver->detection_index = d;
        giver->ambiguous = true;
        continue;
      }
    }
    s.next_leftovers.push_back(next);
  }
  s.leftovers.swap(s.next_leftovers);
}

}  // namespace zorvela::group_tracker
