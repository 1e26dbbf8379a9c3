// Trades read from the fishes' paths alone: two identities that took each
// other's fish for one frame, and two that jumped into each other's lane at once.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "link_stages.h"

namespace zorvela::group_tracker {

namespace {

// A one-frame trade needs the traded rows' path under this share of the kept
// one's, and shorter by this many occlusion distances.
constexpr double kOneFrameRatio = 0.5, kOneFrameMarginShares = 2.0;

}  // namespace

// Mends two identities that took each other's fish for one frame only (each row far off
// its own path and on the other's): test OneFrameTradesAreTakenBack.
Value exchange_one_frame_swaps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config) {
  Value corrections = Value::array();
  const double unit = std::max(1.0, config.occlusion_distance_px);
  // Each row's frame and place, read once.
  std::vector<std::vector<std::int64_t>> frames(tracks.size());
  std::vector<std::vector<Point>> places(tracks.size());
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    sort_rows(tracks[t].rows);
    frames[t].resize(tracks[t].rows.size());
    places[t].resize(tracks[t].rows.size());
    for (std::size_t k = 0; k < frames[t].size(); ++k)
      frames[t][k] = frame_of(*tracks[t].rows[k]), places[t][k] = row_point(*tracks[t].rows[k]);
  }
  // The path through row k of track t from its neighbours, with point q at k.
  auto through = [&](std::size_t t, std::size_t k, const Point& q) {
    return distance(places[t][k - 1], q) + distance(q, places[t][k + 1]);
  };
  // Each row's own path, kept while its track's places stand (most pairs of
  // rows in one frame lie far apart and are judged by these alone).
  std::vector<std::vector<double>> own(tracks.size());
  auto own_path = [&](std::size_t t, std::size_t k) {
    if (k >= 1 && k + 1 < places[t].size()) own[t][k] = through(t, k, places[t][k]);
  };
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    own[t].assign(places[t].size(), 0.0);
    for (std::size_t k = 0; k < places[t].size(); ++k) own_path(t, k);
  }
  // Each trade shortens the paths, so the passes end; a few suffice.
  for (int pass = 0; pass < 4; ++pass) {
    bool changed = false;
    for (std::size_t a = 0; a < tracks.size(); ++a)
      for (std::size_t b = a + 1; b < tracks.size(); ++b) {
        const auto& fa = frames[a];
        const auto& fb = frames[b];
        for (std::size_t i = 1; i + 1 < fa.size(); ++i) {
          const auto at = std::lower_bound(fb.begin(), fb.end(), fa[i]);
          if (at == fb.end() || *at != fa[i]) continue;
          const auto j = static_cast<std::size_t>(at - fb.begin());
          if (j < 1 || j + 1 >= fb.size()) continue;
          RowPtr& ra = tracks[a].rows[i];
          RowPtr& rb = tracks[b].rows[j];
          const Point pa = places[a][i], pb = places[b][j];
          const double keep = own[a][i] + own[b][j];
          // Traded, each path runs out to the other's place and back, so
          // together they are at least four times the places' distance less
          // the kept paths: where that alone refuses the trade, by a margin
          // far above rounding, the traded paths need not be measured.
          const double apart = 4.0 * std::sqrt((pa.x - pb.x) * (pa.x - pb.x) + (pa.y - pb.y) * (pa.y - pb.y));
          const double least_swap = apart - keep, slack = 1e-9 * (apart + keep) + 1e-9;
          if (least_swap - slack >= kOneFrameRatio * keep || keep - (least_swap - slack) < kOneFrameMarginShares * unit)
            continue;
          const double swap = through(a, i, pb) + through(b, j, pa);
          if (swap >= kOneFrameRatio * keep || keep - swap < kOneFrameMarginShares * unit) continue;
          std::swap(ra, rb);
          std::swap(places[a][i], places[b][j]);
          for (const std::size_t k : {i - 1, i, i + 1}) own_path(a, k);
          for (const std::size_t k : {j - 1, j, j + 1}) own_path(b, k);
          for (auto [t, row] : {std::pair<std::size_t, RowPtr*>{a, &ra}, {b, &rb}}) {
            set_row_identity(**row, tracks[t].identity_id);
            (**row)["anti_swap_corrected"] = true;
            (**row)["anti_swap_boundary_frame"] = fa[i];
          }
          corrections.push_back(trade_record(tracks[a], tracks[b], fa[i], "one_frame_path_continuity_row_swap"));
          changed = true;
        }
      }
    if (!changed) break;
  }
  return corrections;
}

namespace {

// A step is a jump when longer than the near-duplicate distance (a third of
// a body); a paired jump is traded back when the traded steps add to under
// kContactRatio of the kept ones. Either fish's steps next to it, and a third
// fish's distance from the pair's rows, are measured in half bodies (the
// touch distance).
constexpr double kPairedJumpRatio = kContactRatio;
constexpr std::int64_t kPairedJumpPasses = 8;

}  // namespace

// Mends two identities that leapt into each other's lane in one frame: dish validation
// IDF1 0.9330 -> 0.9506 and 12 -> 11 switches (dish 12 0.8959 -> 0.9489).
Value trade_paired_jumps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config, const Value& earlier) {
  Value corrections = Value::array();
  const auto duplicate = config.near_duplicate_distance_px;
  // Small animals crowd: a short traded step there is as likely a neighbour's.
  if (!duplicate || *duplicate < kOcclusionBodyShare * kSmallBodyPx) return corrections;
  const double jump = *duplicate, touch = kContactDuplicates * *duplicate;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t t = 0; t < tracks.size(); ++t) index[tracks[t].identity_id] = t;
  // Frames where another pass traded a track on its own evidence (a gap's
  // motion, the bodies' scores or sizes): the jump there is that trade's,
  // not the link's. The heading anti-swap reads no step at its boundary.
  std::vector<std::set<std::int64_t>> traded_at(tracks.size());
  for (const auto& c : earlier) {
    if (c["method"] == kHeadingTradeMethod) continue;
    const std::int64_t f = c["boundaryFrame"].get<std::int64_t>();
    for (const char* side : {"leftIdentityId", "rightIdentityId"})
      if (auto it = index.find(c[side].get<std::string>()); it != index.end()) traded_at[it->second].insert(f);
  }
  auto traded_near = [&](std::size_t t, std::int64_t f) {
    const auto it = traded_at[t].lower_bound(f - 1);
    return it != traded_at[t].end() && *it <= f + 1;
  };
  struct Jump {
    std::int64_t frame;
    std::size_t track, row;
  };
  for (std::int64_t pass = 0; pass < kPairedJumpPasses; ++pass) {
    // Every track's jumps, read afresh.
    std::vector<Jump> jumps;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      sort_rows(tracks[t].rows);
      const auto& rows = tracks[t].rows;
      for (std::size_t k = 1; k < rows.size(); ++k)
        if (distance(row_point(*rows[k - 1]), row_point(*rows[k])) > jump) jumps.push_back({frame_of(*rows[k]), t, k});
    }
    std::stable_sort(jumps.begin(), jumps.end(), [](const Jump& l, const Jump& r) { return l.frame < r.frame; });
    // A fish that moved smoothly into and out of the jump's rows.
    auto smooth = [&](std::size_t t, std::size_t k) {
      const auto& rows = tracks[t].rows;
      if (k >= 2 && distance(row_point(*rows[k - 2]), row_point(*rows[k - 1])) > touch) return false;
      return k + 1 >= rows.size() || distance(row_point(*rows[k]), row_point(*rows[k + 1])) <= touch;
    };
    // A third fish in touch with the pair's rows (frames lo to hi) could own either short step.
    auto crowded = [&](std::size_t a, std::size_t b, std::int64_t lo, std::int64_t hi,
                       std::initializer_list<Point> pair_rows) {
      for (std::size_t t = 0; t < tracks.size(); ++t) {
        if (t == a || t == b) continue;
        const auto& rows = tracks[t].rows;
        auto k = std::lower_bound(rows.begin(), rows.end(), lo,
                                  [](const RowPtr& r, std::int64_t v) { return frame_of(*r) < v; });
        for (; k != rows.end() && frame_of(**k) <= hi; ++k)
          for (const Point& o : pair_rows)
            if (distance(row_point(**k), o) < touch) return true;
      }
      return false;
    };
    std::vector<bool> moved(tracks.size(), false);
    bool changed = false;
    for (std::size_t i = 0; i < jumps.size(); ++i)
      for (std::size_t j = i + 1; j < jumps.size() && jumps[j].frame == jumps[i].frame; ++j) {
        const std::size_t a = jumps[i].track, b = jumps[j].track, ia = jumps[i].row, ib = jumps[j].row;
        const std::int64_t f = jumps[i].frame;
        if (moved[a] || moved[b]) continue;  // read again next pass
        const Point pa = row_point(*tracks[a].rows[ia - 1]), qa = row_point(*tracks[a].rows[ia]);
        const Point pb = row_point(*tracks[b].rows[ib - 1]), qb = row_point(*tracks[b].rows[ib]);
        const double keep = distance(pa, qa) + distance(pb, qb), swap = distance(pa, qb) + distance(pb, qa);
        if (swap >= kPairedJumpRatio * keep || !smooth(a, ia) || !smooth(b, ib)) continue;
        if (traded_near(a, f) || traded_near(b, f)) continue;
        if (crowded(a, b, f - 1, f, {pa, qa, pb, qb})) continue;
        swap_track_suffixes(tracks[a], tracks[b], ia, ib, f);
        moved[a] = moved[b] = changed = true;
        corrections.push_back(trade_record(tracks[a], tracks[b], f, "paired_jump_suffix_swap",
                                           {{"keptStepPx", keep}, {"tradedStepPx", swap}}));
      }
    // Then a paired jump the link made in two steps, through a frame in which
    // the pair's rows touch: each fish's step from the frame before the touch
    // to the frame after it, measured from where it would have been had it
    // gone on as it came in (two fish that truly cross through the touch land
    // there), weighed as one frame's jump. Larvae resting side by side were
    // handed each other's identity so as one darted off (dish 11 as the
    // window runs it: IDF1 0.9626 -> 0.9961).
    if (!changed) {
      std::vector<Jump> spans;  // row: the touching frame's
      for (std::size_t t = 0; t < tracks.size(); ++t) {
        const auto& rows = tracks[t].rows;
        for (std::size_t k = 1; k + 1 < rows.size(); ++k) {
          const std::int64_t f = frame_of(*rows[k]);
          if (frame_of(*rows[k - 1]) == f - 1 && frame_of(*rows[k + 1]) == f + 1 &&
              distance(row_point(*rows[k - 1]), row_point(*rows[k + 1])) > jump)
            spans.push_back({f, t, k});
        }
      }
      std::stable_sort(spans.begin(), spans.end(), [](const Jump& l, const Jump& r) { return l.frame < r.frame; });
      // Where the fish of track t, last seen at row k - 1, would be two frames on.
      auto gone_on = [&](std::size_t t, std::size_t k) {
        const auto& rows = tracks[t].rows;
        const Point p = row_point(*rows[k - 1]);
        if (k < 2 || frame_of(*rows[k - 2]) != frame_of(*rows[k - 1]) - 1) return p;
        const Point o = row_point(*rows[k - 2]);
        return Point{p.x + 2.0 * (p.x - o.x), p.y + 2.0 * (p.y - o.y)};
      };
      // The fish moved smoothly out of the step's far row too.
      auto smooth_after = [&](std::size_t t, std::size_t k) {
        const auto& rows = tracks[t].rows;
        return k + 2 >= rows.size() || distance(row_point(*rows[k + 1]), row_point(*rows[k + 2])) <= touch;
      };
      for (std::size_t i = 0; i < spans.size(); ++i)
        for (std::size_t j = i + 1; j < spans.size() && spans[j].frame == spans[i].frame; ++j) {
          const std::size_t a = spans[i].track, b = spans[j].track, ia = spans[i].row, ib = spans[j].row;
          const std::int64_t f = spans[i].frame;
          if (moved[a] || moved[b]) continue;
          if (distance(row_point(*tracks[a].rows[ia]), row_point(*tracks[b].rows[ib])) > touch) continue;
          const Point pa = row_point(*tracks[a].rows[ia - 1]), qa = row_point(*tracks[a].rows[ia + 1]);
          const Point pb = row_point(*tracks[b].rows[ib - 1]), qb = row_point(*tracks[b].rows[ib + 1]);
          const Point ea = gone_on(a, ia), eb = gone_on(b, ib);
          const double keep = distance(ea, qa) + distance(eb, qb), swap = distance(ea, qb) + distance(eb, qa);
          if (swap >= kPairedJumpRatio * keep || !smooth(a, ia) || !smooth(b, ib) || !smooth_after(a, ia) ||
              !smooth_after(b, ib))
            continue;
          if (traded_near(a, f) || traded_near(b, f) || crowded(a, b, f - 1, f + 1, {pa, qa, pb, qb})) continue;
          swap_track_suffixes(tracks[a], tracks[b], ia, ib, f);
          moved[a] = moved[b] = changed = true;
          corrections.push_back(trade_record(tracks[a], tracks[b], f, "paired_jump_suffix_swap",
                                             {{"keptStepPx", keep}, {"tradedStepPx", swap}}));
        }
    }
    if (!changed) break;
  }
  return corrections;
}

}  // namespace zorvela::group_tracker
