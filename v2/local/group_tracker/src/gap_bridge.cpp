// Identities both unseen at once, or only touching, joined across the gap by
// their motion, or by the place a resting fish lay.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "link_stages.h"

namespace zorvela::group_tracker {

namespace {

// Where a track's rows break off and take up again (merged-body rows set
// aside): the rows either side of the break and their frames.
struct Gap {
  std::size_t track;
  std::size_t before, after;
  std::int64_t from, to;
};

// Velocity per frame over up to `window` rows from row `at`, backwards
// (direction -1) or forwards (+1) in time.
Point segment_velocity(const std::vector<RowPtr>& rows, const std::vector<std::int64_t>& frames, std::size_t at,
                       int direction, std::int64_t window) {
  const auto o = static_cast<std::size_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(at) + direction * window,
                                                                   0, static_cast<std::int64_t>(rows.size()) - 1));
  if (frames[o] == frames[at]) return {0, 0};
  const Point a = row_point(*rows[at]), b = row_point(*rows[o]);
  const double span = static_cast<double>(frames[o] - frames[at]);
  return {(b.x - a.x) / span, (b.y - a.y) / span};
}

// A swap needs the joined motion to miss by under this share of the kept
// one's, and by a clear distance less.
constexpr double kBridgeRatio = 0.7, kBridgeMarginShare = 0.25, kBridgeReachShares = 8.0;

// A track's rows that say where its fish went: all but those in `touching`.
std::vector<RowPtr> sighted_rows(const TrackState& track, const std::unordered_set<const Row*>& touching) {
  if (touching.empty()) return track.rows;
  std::vector<RowPtr> out;
  for (const auto& r : track.rows)
    if (!touching.count(r.get())) out.push_back(r);
  return out;
}

// The rows of any two tracks whose centres lie within `reach` in one frame.
std::unordered_set<const Row*> touching_rows(const std::vector<TrackState>& tracks, double reach) {
  struct Seen {
    std::int64_t frame;
    std::size_t track;
    const Row* row;
    Point at;
  };
  std::vector<Seen> all;
  for (std::size_t t = 0; t < tracks.size(); ++t)
    for (const auto& r : tracks[t].rows) all.push_back({frame_of(*r), t, r.get(), row_point(*r)});
  std::sort(all.begin(), all.end(), [](const Seen& l, const Seen& r) { return l.frame < r.frame; });
  std::unordered_set<const Row*> out;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t end = i;
    while (end < all.size() && all[end].frame == all[i].frame) ++end;
    for (std::size_t a = i; a < end; ++a)
      for (std::size_t b = a + 1; b < end; ++b)
        if (all[a].track != all[b].track && distance(all[a].at, all[b].at) < reach)
          out.insert(all[a].row), out.insert(all[b].row);
    i = end;
  }
  return out;
}

// A fish stands still at a touch's side while its last (or first) rows,
// kStillLeastRows of them at least and up to the anti-swap window, lie
// within kStillDuplicates near-duplicate distances (a tenth of a body) of
// its row there: a resting larva is where it lay however long it was
// hidden, where its motion read from a few rows says little. A trade
// stands on that where, for such a fish, the traded partner lies under
// kStillNearShare of the kept one's distance, no still fish says keep, the
// trade's miss is the smaller and no third fish comes within
// kStillAloneDuplicates of the pair's ends (a crowd's joins stay with the
// motion). Small animals crowd: the rule is for bodies of kSmallBodyPx up.
constexpr double kStillDuplicates = 0.3, kStillNearShare = 0.6, kStillAloneDuplicates = 3.0;
constexpr std::int64_t kStillLeastRows = 3;

// A fish that stood still at one side of a touch: its place, and the tracks
// that hold it before and after it.
struct StillFish {
  Point at;
  std::size_t from_track, to_track;
};

// How clear a join must be: the swap's miss under `ratio` of the kept one's,
// and at least `margin` pixels less.
struct BridgeRule {
  double ratio, margin;
  double still = 0.0;  // the still fish's reach, or 0 for no still rule
};

// The gap bridge with the rows in `touching` taken as unseen.
Value bridge_gaps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config,
                  const std::unordered_set<const Row*>& touching, BridgeRule rule) {
  Value corrections = Value::array();
  const std::int64_t window = std::max<std::int64_t>(1, config.anti_swap_window_frames);
  const std::int64_t horizon = std::max<std::int64_t>(1, config.max_prediction_horizon_frames);
  const double unit = std::max(1.0, config.occlusion_distance_px);
  // Each track's sighted rows and their frames, and the frames of all its rows.
  std::vector<std::vector<RowPtr>> seen(tracks.size());
  std::vector<std::vector<std::int64_t>> frames(tracks.size()), all_frames(tracks.size());
  // Joining one track's rows up to `before` to another's (or its own) from
  // `after`: how far each side's motion, carried over the gap (a few frames
  // at most), misses the other side's end.
  auto bridge = [&](std::size_t ta, std::size_t before, std::size_t tb, std::size_t after) {
    const auto& ra = seen[ta];
    const auto& rb = seen[tb];
    const double g = static_cast<double>(std::min(frames[tb][after] - frames[ta][before], horizon));
    const Point p = row_point(*ra[before]), q = row_point(*rb[after]);
    const Point v1 = segment_velocity(ra, frames[ta], before, -1, window);
    const Point v2 = segment_velocity(rb, frames[tb], after, 1, window);
    return 0.5 * (distance({p.x + v1.x * g, p.y + v1.y * g}, q) + distance({q.x - v2.x * g, q.y - v2.y * g}, p));
  };
  // Whether the fish at row `at` of track t stood still there, read back
  // (direction -1) or on (+1) from it.
  auto still_at = [&](std::size_t t, std::size_t at, int direction) {
    const auto& rows = seen[t];
    const Point p = row_point(*rows[at]);
    std::int64_t n = 0;
    for (std::int64_t k = 1; k <= window; ++k) {
      const std::int64_t i = static_cast<std::int64_t>(at) + direction * k;
      if (i < 0 || i >= static_cast<std::int64_t>(rows.size())) break;
      if (distance(row_point(*rows[static_cast<std::size_t>(i)]), p) > rule.still) return false;
      ++n;
    }
    return n >= kStillLeastRows;
  };
  // Whether no third track comes within a body of the pair while either is unseen.
  auto alone_pair = [&](const Gap& a, const Gap& c) {
    const std::int64_t from = std::min(a.from, c.from), to = std::max(a.to, c.to);
    const Point pa = row_point(*seen[a.track][a.before]), pc = row_point(*seen[c.track][c.before]);
    const Point qa = row_point(*seen[a.track][a.after]), qc = row_point(*seen[c.track][c.after]);
    const double body = kStillAloneDuplicates / kStillDuplicates * rule.still;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      if (t == a.track || t == c.track) continue;
      for (const auto& r : tracks[t].rows) {
        const std::int64_t f = frame_of(*r);
        if (f < from || f > to) continue;
        const Point p = row_point(*r);
        if (distance(p, pa) < body || distance(p, pc) < body || distance(p, qa) < body || distance(p, qc) < body)
          return false;
      }
    }
    return true;
  };
  auto read_frames = [&](std::size_t t) {
    seen[t] = sighted_rows(tracks[t], touching);
    auto& fr = frames[t];
    fr.resize(seen[t].size());
    for (std::size_t k = 0; k < fr.size(); ++k) fr[k] = frame_of(*seen[t][k]);
    auto& af = all_frames[t];
    af.resize(tracks[t].rows.size());
    for (std::size_t k = 0; k < af.size(); ++k) af[k] = frame_of(*tracks[t].rows[k]);
  };
  for (std::size_t t = 0; t < tracks.size(); ++t) sort_rows(tracks[t].rows), read_frames(t);
  // One swap a round, the clearest first: each changes the gaps after it.
  // A trade keeps both tracks' rows in frame order.
  std::vector<Gap> gaps;
  for (std::size_t round = 0; round < 4 * tracks.size() + 4; ++round) {
    gaps.clear();
    for (std::size_t t = 0; t < tracks.size(); ++t)
      for (std::size_t k = 1; k < frames[t].size(); ++k)
        if (frames[t][k] - frames[t][k - 1] > 1) gaps.push_back({t, k - 1, k, frames[t][k - 1], frames[t][k]});
    std::sort(gaps.begin(), gaps.end(), [](const Gap& l, const Gap& r) { return l.from < r.from; });
    double best = 0.0;
    const Gap *ba = nullptr, *bc = nullptr;
    std::optional<StillFish> still;
    for (std::size_t i = 0; i < gaps.size(); ++i)
      // Both unseen together for a frame at least.
      for (std::size_t j = i + 1; j < gaps.size() && gaps[j].from + 1 < gaps[i].to; ++j) {
        const Gap& a = gaps[i].to <= gaps[j].to ? gaps[i] : gaps[j];
        const Gap& c = gaps[i].to <= gaps[j].to ? gaps[j] : gaps[i];
        if (a.track == c.track) continue;
        if (distance(row_point(*seen[a.track][a.before]), row_point(*seen[c.track][c.before])) >
            kBridgeReachShares * unit)
          continue;
        const double keep = bridge(a.track, a.before, a.track, a.after) + bridge(c.track, c.before, c.track, c.after);
        const double swap = bridge(a.track, a.before, c.track, c.after) + bridge(c.track, c.before, a.track, a.after);
        // Each end where its fish stood still: which of its two partners lies nearer.
        int favours_swap = 0, favours_keep = 0;
        StillFish cand_still{};
        if (rule.still > 0) {
          auto weigh = [&](std::size_t t, std::size_t at, int direction, std::size_t kt, std::size_t kat,
                           std::size_t st, std::size_t sat, std::size_t from_track, std::size_t to_track) {
            if (!still_at(t, at, direction)) return;
            const Point p = row_point(*seen[t][at]);
            const double dk = distance(p, row_point(*seen[kt][kat])), ds = distance(p, row_point(*seen[st][sat]));
            if (ds < kStillNearShare * dk) ++favours_swap, cand_still = {p, from_track, to_track};
            else if (dk < ds) ++favours_keep;
          };
          weigh(a.track, a.before, -1, a.track, a.after, c.track, c.after, a.track, c.track);
          weigh(c.track, c.before, -1, c.track, c.after, a.track, a.after, c.track, a.track);
          weigh(a.track, a.after, 1, a.track, a.before, c.track, c.before, c.track, a.track);
          weigh(c.track, c.after, 1, c.track, c.before, a.track, a.before, a.track, c.track);
        }
        const bool still_keep = favours_keep > 0, still_swap = favours_swap > 0;
        const bool by_stillness = still_swap && !still_keep && swap < keep && alone_pair(a, c);
        if (!by_stillness && (swap > rule.ratio * keep || keep - swap < rule.margin)) continue;
        if (keep - swap > best)
          best = keep - swap, ba = &a, bc = &c,
          still = by_stillness ? std::optional<StillFish>(cand_still) : std::nullopt;
      }
    if (!ba) break;
    // The rows change hands from the first after the earlier gap's start,
    // the touch's own rows with them, while the other is unseen too.
    const std::size_t lt = ba->track, rt = bc->track;
    std::int64_t boundary =
        std::max(*std::upper_bound(all_frames[lt].begin(), all_frames[lt].end(), ba->from), bc->from + 1);
    // A still fish's rows tell where in the touch the link moved it from one
    // track to the other: from the first frame after which the other track's
    // row lies nearer its place in every frame both hold.
    if (still) {
      const std::int64_t last = std::min(ba->to, bc->to);
      std::int64_t moved = boundary;
      for (std::int64_t f = boundary; f < last; ++f) {
        const auto x = std::lower_bound(all_frames[still->from_track].begin(), all_frames[still->from_track].end(), f);
        const auto y = std::lower_bound(all_frames[still->to_track].begin(), all_frames[still->to_track].end(), f);
        if (x == all_frames[still->from_track].end() || *x != f || y == all_frames[still->to_track].end() || *y != f)
          continue;
        const Point px = row_point(
            *tracks[still->from_track].rows[static_cast<std::size_t>(x - all_frames[still->from_track].begin())]);
        const Point py =
            row_point(*tracks[still->to_track].rows[static_cast<std::size_t>(y - all_frames[still->to_track].begin())]);
        if (distance(px, still->at) < distance(py, still->at)) moved = f + 1;
      }
      boundary = moved;
    }
    auto from = [&](std::size_t t) {
      return static_cast<std::size_t>(std::lower_bound(all_frames[t].begin(), all_frames[t].end(), boundary) -
                                      all_frames[t].begin());
    };
    swap_track_suffixes(tracks[lt], tracks[rt], from(lt), from(rt), boundary);
    read_frames(lt);
    read_frames(rt);
    corrections.push_back(trade_record(tracks[lt], tracks[rt], boundary, "gap_motion_continuity_suffix_swap"));
  }
  return corrections;
}

}  // namespace

// Mends identities handed over across a gap or a touch: the touch pass took the dish
// tuning seeds' IDF1 0.8618 -> 0.8966, the resting-larva rule (with two size rules) 0.9187 -> 0.9358.
Value bridge_reacquisition_gaps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config) {
  const double unit = std::max(1.0, config.occlusion_distance_px);
  Value corrections = bridge_gaps(tracks, config, {}, {kBridgeRatio, kBridgeMarginShare * unit});
  // Where the bodies' size is known, fish that only touched, each seen
  // throughout, are joined across the touch too.
  if (const auto duplicate = config.near_duplicate_distance_px)
    for (auto& c :
         bridge_gaps(tracks, config, touching_rows(tracks, kContactDuplicates * *duplicate),
                     {kContactRatio, kContactMarginDuplicates * *duplicate,
                      *duplicate >= kOcclusionBodyShare * kSmallBodyPx ? kStillDuplicates * *duplicate : 0.0}))
      corrections.push_back(std::move(c));
  return corrections;
}

}  // namespace zorvela::group_tracker
