// The per-frame link: a frame's bodies assigned to the identities, the fish
// hidden in a merged body withheld, the frame closed with its risk marks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "link_stages.h"

namespace zorvela::group_tracker {

// The bodies' median length (the longer side of their boxes); 0 when none has a box.
double median_body_length(const std::vector<const Detection*>& dets) {
  std::vector<double> lengths;
  for (const auto* d : dets)
    if (d->width && d->height) lengths.push_back(std::max(*d->width, *d->height));
  if (lengths.empty()) return 0.0;
  std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2), lengths.end());
  return lengths[lengths.size() / 2];
}

// The detections the link keeps: those scoring at least the least score.
std::vector<const Detection*> kept_detections(const std::vector<Detection>& all, const SchoolTrackingConfig& config) {
  std::vector<const Detection*> kept;
  for (const auto& d : all)
    if (d.score >= config.min_detection_score) kept.push_back(&d);
  return kept;
}

// The kept detections by frame; a frame far beyond the rest is taken as corrupt.
std::map<std::int64_t, std::vector<const Detection*>> frames_of(const std::vector<const Detection*>& kept) {
  std::map<std::int64_t, std::vector<const Detection*>> by_frame;
  for (const auto* d : kept) by_frame[d->frame].push_back(d);
  if (!by_frame.empty()) check_frame_span(by_frame.begin()->first, by_frame.rbegin()->first);
  return by_frame;
}

void check_frame_span(std::int64_t first, std::int64_t last) {
  // Counted unsigned: frames at both ends of the range would overflow the difference.
  if (static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) >= std::uint64_t(kMaxFrameSpan))
    throw std::invalid_argument("detections jump from frame " + std::to_string(first) + " to frame " +
                                std::to_string(last) +
                                "; a frame number that far beyond the rest of the video is taken as corrupt");
}

void mark_frame_risks(const std::vector<TrackState*>& active, std::int64_t frame, const SchoolTrackingConfig& config) {
  std::vector<TrackState*> here;
  for (auto* t : active)
    if (!t->rows.empty() && (has_frame(*t->rows.back()) ? frame_of(*t->rows.back()) : -1) == frame) here.push_back(t);
  for (std::size_t i = 0; i < here.size(); ++i)
    for (std::size_t j = i + 1; j < here.size(); ++j) {
      TrackState& l = *here[i];
      TrackState& r = *here[j];
      if (distance({l.x, l.y}, {r.x, r.y}) <= config.occlusion_distance_px) {
        l.occlusion_risk_frames.insert(frame);
        r.occlusion_risk_frames.insert(frame);
        lock_until(l, frame, config);
        lock_until(r, frame, config);
        mark_row(*l.rows.back(), kOcclusionRisk);
        mark_row(*r.rows.back(), kOcclusionRisk);
        mark_row(*l.rows.back(), kLockActive);
        mark_row(*r.rows.back(), kLockActive);
      }
      if (distance(l.predicted_center(frame + 1), r.predicted_center(frame + 1)) <= config.occlusion_distance_px) {
        l.swap_risk_frames.insert(frame);
        r.swap_risk_frames.insert(frame);
        lock_until(l, frame, config);
        lock_until(r, frame, config);
        mark_row(*l.rows.back(), kSwapRisk);
        mark_row(*r.rows.back(), kSwapRisk);
      }
    }
}

namespace {

// A body that holds a fish besides its taker covers at least this share of
// the fish's own box. The box holds a fish only while it has been unseen for
// a few frames at most: one carried along longer sits at the body's place,
// where the box would hold it frame after frame even once its own body shows
// beside; after that only the body's reach holds it.
constexpr double kMergedAreaShare = 1.5;
constexpr std::int64_t kBoxedMissedFrames = 3;
// A fish left over lies in a body another fish took when it lies within
// this multiple of the taker's own distance from it.
constexpr double kSharedBodyRatio = 1.25;

constexpr std::size_t kNoBody = static_cast<std::size_t>(-1);

// A merged body is still a sighting of the fish the solver gave it: that
// fish keeps a row at the body, marked suspect, while its motion stays
// withheld with the rest of the group. The body's centre is no place the
// fish had, so the row carries the marks every track reader skips as no
// measurement ("missing", not kinematically valid) while it keeps the body's
// place and its flags: the fish stays listed where it was hidden, and no
// speed, heading or distance is taken from it.
RowPtr merged_body_row(const TrackState& track, const Detection& body, const Assignment& a,
                       const SchoolTrackingConfig& config) {
  RowOptions o;
  o.identity_ambiguity = a.ambiguous;
  o.occlusion_lock_active = true;
  o.kinematic_uncertainty = 1.0;  // the body's centre is not this fish's own
  auto row = std::make_shared<Row>(row_from_detection(body, track, config.fps, a.cost, track.missed_frames, o));
  // Its QC marks are written from merged_body.
  mark_row(*row, kOcclusionRisk);
  (*row)["merged_body"] = true;
  row->merged_body = 1;
  return row;
}

// The frame's bodies, its active tracks and the solver's assignment of the
// one to the other. When every fish went unseen and as many bodies show
// again, the solver is left out: the reacquisition takes them all.
LinkFrame assign_frame(SchoolLink& s, std::int64_t f, const std::vector<const Detection*>& list) {
  const SchoolTrackingConfig& config = s.config;
  const auto expected = config.expected_animal_count;
  LinkFrame fr;
  fr.f = f;
  auto [dets, collapsed] = collapse_near_duplicate_detections_held(
      list, std::max(1.0, config.near_duplicate_distance_px.value_or(config.occlusion_distance_px)));
  fr.dets = std::move(dets);
  s.unassigned += static_cast<std::int64_t>(collapsed);
  fr.established = expected && static_cast<std::int64_t>(s.tracks.size()) >= *expected;
  if (fr.established) {
    s.active.clear();
    for (std::size_t i = 0; i < s.tracks.size(); ++i) s.active.push_back(i);
  } else {
    std::erase_if(s.active, [&](std::size_t i) { return f - s.tracks[i].last_frame > config.track_buffer_frames; });
  }
  const auto n_active = static_cast<std::int64_t>(s.active.size());
  const auto n_dets = static_cast<std::int64_t>(fr.dets.size());
  fr.incomplete = fr.established && n_active >= *expected && n_dets < *expected;
  if (fr.incomplete) ++s.incomplete_frames;
  bool recovering = fr.established && n_active >= *expected && n_dets >= *expected;
  if (recovering)
    for (auto i : s.active) recovering = recovering && s.tracks[i].missed_frames > 0;
  for (auto i : s.active) fr.ptrs.push_back(&s.tracks[i]);
  if (!recovering) fr.assignments = assign_global_held(fr.ptrs, fr.dets, f, config);
  mark_taken(fr);
  return fr;
}

// Fewer bodies than fish: only a fish left over whose predicted place lies
// on a body another fish took is hidden in a merge. That body and the fish
// around it are withheld and carried along by its shift; a fish that was
// simply missed costs the others nothing.
// Mends a frame short of bodies blanking every fish: only those hidden in a merged body
// are withheld, its taker kept at it (the real guppies had lost 25 bodies the detector found).
void withhold_merged_fish(SchoolLink& s, LinkFrame& fr) {
  const SchoolTrackingConfig& config = s.config;
  const auto& dets = fr.dets;
  auto& ptrs = fr.ptrs;
  const std::int64_t f = fr.f;
  s.withheld_track.assign(ptrs.size(), 0);
  s.composite.assign(dets.size(), 0);
  s.held_in.assign(ptrs.size(), kNoBody);
  s.held_away.assign(ptrs.size(), 0.0);
  // How far each taken body lies from its taker's predicted place.
  std::vector<double> taker_away(dets.size(), -1.0);
  for (const auto& a : fr.assignments)
    taker_away[a.detection_index] =
        distance(ptrs[a.track_index]->predicted_center(f, config.max_prediction_horizon_frames),
                 {dets[a.detection_index]->x, dets[a.detection_index]->y});
  bool any = false;
  for (std::size_t k = 0; k < ptrs.size(); ++k) {
    if (fr.at.count(k)) continue;
    const Point p = ptrs[k]->predicted_center(f, config.max_prediction_horizon_frames);
    for (std::size_t d = 0; d < dets.size(); ++d) {
      if (!fr.ad.count(d)) continue;
      // A merged body's centre lies midway between the fish it holds, so a
      // hidden fish sits within about a quarter of its longer side; two
      // side by side or crossing make a body about as wide as long, whose
      // fish lie farther out but still inside its box. Only a body well
      // larger than the fish can hold it as well.
      double reach = 0.5 * config.occlusion_distance_px;
      if (dets[d]->width && dets[d]->height)
        reach = std::max(reach, 0.25 * std::max(*dets[d]->width, *dets[d]->height));
      const double away = distance(p, {dets[d]->x, dets[d]->y});
      const auto own = ptrs[k]->area();
      const bool boxed = ptrs[k]->missed_frames <= kBoxedMissedFrames && dets[d]->width && dets[d]->height && own &&
                         *dets[d]->width * *dets[d]->height >= kMergedAreaShare * *own &&
                         std::fabs(p.x - dets[d]->x) <= 0.5 * *dets[d]->width &&
                         std::fabs(p.y - dets[d]->y) <= 0.5 * *dets[d]->height;
      // A fish seen on its own the frame before whose place lies about as
      // near a taken body as its taker's does is in that body too: two fish
      // side by side seen for a frame as one body no larger than one, midway
      // between them. Given to the one a hair nearer, it read as the other
      // fish's sighting and its identity flipped for the frame. Only a fish
      // seen the frame before: one carried along sits at the body's place.
      const bool shared = f - ptrs[k]->last_frame == 1 && taker_away[d] >= 0 && away <= config.occlusion_distance_px &&
                          away <= kSharedBodyRatio * taker_away[d];
      if (away > reach && !boxed && !shared) continue;
      s.composite[d] = 1;
      s.withheld_track[k] = 1;
      if (s.held_in[k] == kNoBody || away < s.held_away[k]) s.held_in[k] = d, s.held_away[k] = away;
      any = true;
    }
  }
  if (!any) return;
  s.merged.clear();
  std::erase_if(fr.assignments, [&](const Assignment& a) {
    if (!s.composite[a.detection_index]) return false;
    s.withheld_track[a.track_index] = 1;
    s.held_in[a.track_index] = a.detection_index;
    s.merged.push_back(a);
    return true;
  });
  // Each body carries the fish held in it (the nearest, for a fish on
  // two) by its own shift: two merges in one frame move apart.
  s.held_centre.assign(dets.size(), Point{0, 0});
  s.held_count.assign(dets.size(), 0.0);
  for (std::size_t k = 0; k < ptrs.size(); ++k)
    if (s.withheld_track[k]) {
      const std::size_t d = s.held_in[k];
      s.held_centre[d].x += ptrs[k]->x, s.held_centre[d].y += ptrs[k]->y, ++s.held_count[d];
    }
  mark_taken(fr);
  for (std::size_t k = 0; k < ptrs.size(); ++k) {
    if (!s.withheld_track[k]) continue;
    const std::size_t d = s.held_in[k];
    ptrs[k]->x += dets[d]->x - s.held_centre[d].x / s.held_count[d];
    ptrs[k]->y += dets[d]->y - s.held_centre[d].y / s.held_count[d];
    lock_until(*ptrs[k], f, config);
    fr.at.insert(k);  // kept from the reacquisition below; takes its miss afterwards
  }
  for (std::size_t d = 0; d < dets.size(); ++d)
    if (s.composite[d]) fr.ad.insert(d);
  // Kept aside until the frame's risks are marked: they are no part of
  // the linking's own state.
  for (const auto& a : s.merged)
    s.sightings.emplace_back(ptrs[a.track_index],
                             merged_body_row(*ptrs[a.track_index], *dets[a.detection_index], a, config));
}

// The assigned tracks move to their bodies and remember the sighting.
void update_assigned(SchoolLink& s, const LinkFrame& fr) {
  const auto& dets = fr.dets;
  for (const auto& a : fr.assignments)
    update_track(*fr.ptrs[a.track_index], *dets[a.detection_index], a.cost, s.config, a.ambiguous);
  if (s.seen.size() < s.tracks.size()) s.seen.resize(s.tracks.size());
  for (const auto& a : fr.assignments) {
    auto& seen = s.seen[s.active[a.track_index]];
    seen.push_back({fr.f, {dets[a.detection_index]->x, dets[a.detection_index]->y}, dets[a.detection_index]->score});
    if (seen.size() > kStillFrames) seen.pop_front();
  }
  s.previous_frame = fr.f;
  s.any_frame = true;
}

// The frame's misses, its new identities (up to the count given) or
// unassigned bodies, its risk marks, the merged sightings kept aside and
// the count of identities seen in it.
void close_frame(SchoolLink& s, LinkFrame& fr) {
  const SchoolTrackingConfig& config = s.config;
  const auto expected = config.expected_animal_count;
  for (std::size_t k = 0; k < fr.ptrs.size(); ++k)
    if (!fr.at.count(k)) ++fr.ptrs[k]->missed_frames;
  for (std::size_t d = 0; d < fr.dets.size(); ++d) {
    if (fr.ad.count(d)) continue;
    if (!expected || static_cast<std::int64_t>(s.tracks.size()) < *expected) {
      s.tracks.push_back(start_track(s.next_identity++, *fr.dets[d], config));
      s.active.push_back(s.tracks.size() - 1);
    } else {
      ++s.unassigned;
    }
  }
  fr.ptrs.clear();
  for (auto i : s.active) fr.ptrs.push_back(&s.tracks[i]);  // tracks may have moved when one started
  mark_frame_risks(fr.ptrs, fr.f, config);
  for (auto& [t, row] : s.sightings) t->rows.push_back(std::move(row));
  s.sightings.clear();
  std::int64_t visible = 0;
  for (auto* t : fr.ptrs)
    if (!t->rows.empty() && frame_of(*t->rows.back()) == fr.f) ++visible;
  s.visible_counts.push_back(visible);
}

}  // namespace

void link_frame(SchoolLink& s, std::int64_t f, const std::vector<const Detection*>& list) {
  LinkFrame fr = assign_frame(s, f, list);
  if (fr.incomplete) withhold_merged_fish(s, fr);
  reacquire(s, fr);
  if (fr.established && s.body_length > 0) hand_over_still_identities(s, fr);
  update_assigned(s, fr);
  close_frame(s, fr);
}

}  // namespace zorvela::group_tracker
