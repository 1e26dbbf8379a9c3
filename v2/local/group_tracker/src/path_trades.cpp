// Trades read from the fishes' paths alone: two identities that took each
// other's fish for one frame, two that jumped into each other's lane at once,
// and two that exchanged their fish at a touch and handed them back.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <tuple>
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

namespace {
namespace given_back {

// An exchange lasts at most kWindowFrames; each track's rows next to it lie
// within kSideFrames of it. Undone only when the paths into and out of it,
// exchanged, are under kRatio of the kept ones and shorter by kGainLengths
// of a body: a touch's rows lie close, so a small gain is the detector's.
constexpr std::int64_t kWindowFrames = 30, kSideFrames = 8;
constexpr double kRatio = 0.5, kGainLengths = 0.5;
// Nor when the looks say the rows are where they belong: the exchange's
// rows' mean look lies nearer their own track's on both sides (within
// kLookFrames of it) than the other's by kLookShare.
constexpr std::int64_t kLookFrames = 30;
constexpr double kLookShare = 2.0;

// A track's plain sightings: a merged body's centre is neither fish's place.
struct Side {
  std::vector<std::int64_t> frames;
  std::vector<Point> places;
};

// The mean look of a track's plain sightings with frames in [lo, hi] outside
// [skip_lo, skip_hi]; none when it has none.
std::optional<std::vector<double>> mean_look(const std::vector<RowPtr>& rows, std::int64_t lo, std::int64_t hi,
                                             std::int64_t skip_lo, std::int64_t skip_hi) {
  std::vector<double> sum;
  std::size_t count = 0;
  auto it =
      std::lower_bound(rows.begin(), rows.end(), lo, [](const RowPtr& r, std::int64_t f) { return frame_of(*r) < f; });
  for (; it != rows.end() && frame_of(**it) <= hi; ++it) {
    const Row& r = **it;
    const std::int64_t f = frame_of(r);
    if ((f >= skip_lo && f <= skip_hi) || !is_plain_sighting(r) || !r.appearance || r.appearance->size() == 0) continue;
    if (sum.empty()) sum.assign(r.appearance->size(), 0.0);
    if (r.appearance->size() != sum.size()) return std::nullopt;
    for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += (*r.appearance)[k];
    ++count;
  }
  if (!count) return std::nullopt;
  for (auto& v : sum) v /= static_cast<double>(count);
  return sum;
}

double squared_apart(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0;
  for (std::size_t k = 0; k < a.size(); ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
  return d;
}

// Whether the looks say the rows of frames [first, last] are where they
// belong: kept, they lie plainly nearer each track's look on both sides.
bool looks_keep(const std::vector<RowPtr>& a, const std::vector<RowPtr>& b, std::int64_t first, std::int64_t last) {
  const auto a_in = mean_look(a, first, last, 1, 0), b_in = mean_look(b, first, last, 1, 0);
  const auto a_out = mean_look(a, first - kLookFrames, last + kLookFrames, first, last);
  const auto b_out = mean_look(b, first - kLookFrames, last + kLookFrames, first, last);
  if (!a_in || !b_in || !a_out || !b_out) return false;
  if (a_in->size() != b_out->size() || b_in->size() != a_out->size() || a_in->size() != a_out->size()) return false;
  const double kept = squared_apart(*a_in, *a_out) + squared_apart(*b_in, *b_out);
  const double swapped = squared_apart(*a_in, *b_out) + squared_apart(*b_in, *a_out);
  return swapped > kLookShare * kept;
}

}  // namespace given_back
}  // namespace

// Mends a name lent to a touching fish for a few frames: test ShortExchangesAreGivenBack.
Value give_back_short_exchanges(std::vector<TrackState>& tracks) {
  using namespace given_back;
  Value corrections = Value::array();
  const std::size_t n = tracks.size();
  if (n < 2) return corrections;
  for (auto& t : tracks) sort_rows(t.rows);
  const double margin = kGainLengths * median_row_length(tracks);
  if (!(margin > 0)) return corrections;
  std::vector<Side> sides(n);
  auto read = [&](std::size_t t) {
    sides[t].frames.clear();
    sides[t].places.clear();
    for (const auto& r : tracks[t].rows)
      if (is_plain_sighting(*r)) {
        sides[t].frames.push_back(frame_of(*r));
        sides[t].places.push_back(row_point(*r));
      }
  };
  // Two rows of one frame in a track: left as linked.
  for (const auto& t : tracks)
    for (std::size_t k = 1; k < t.rows.size(); ++k)
      if (frame_of(*t.rows[k - 1]) == frame_of(*t.rows[k])) return corrections;
  for (std::size_t t = 0; t < n; ++t) read(t);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b) {
      const Side &sa = sides[a], &sb = sides[b];
      if (sa.frames.size() < 3 || sb.frames.size() < 3) continue;
      std::vector<std::int64_t> frames;
      std::merge(sa.frames.begin(), sa.frames.end(), sb.frames.begin(), sb.frames.end(), std::back_inserter(frames));
      frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
      // The first row of a track at or after frame f.
      auto from = [](const Side& s, std::int64_t f) {
        return static_cast<std::size_t>(std::lower_bound(s.frames.begin(), s.frames.end(), f) - s.frames.begin());
      };
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::int64_t first = frames[i];
        const std::size_t a0 = from(sa, first), b0 = from(sb, first);
        if (a0 == 0 || b0 == 0 || a0 >= sa.frames.size() || b0 >= sb.frames.size()) continue;
        if (first - sa.frames[a0 - 1] > kSideFrames || first - sb.frames[b0 - 1] > kSideFrames) continue;
        const Point &pa = sa.places[a0 - 1], &pb = sb.places[b0 - 1];
        // Into the exchange: kept, each goes on with its own row; given back, with the other's.
        const double keep_in = distance(pa, sa.places[a0]) + distance(pb, sb.places[b0]);
        const double swap_in = distance(pa, sb.places[b0]) + distance(pb, sa.places[a0]);
        if (swap_in >= keep_in) continue;
        double best = 0;
        std::int64_t last = -1;
        for (std::size_t j = i; j < frames.size() && frames[j] - first < kWindowFrames; ++j) {
          const std::size_t a1 = from(sa, frames[j] + 1), b1 = from(sb, frames[j] + 1);
          // Each track holds rows inside and one after, near the exchange's end.
          if (a1 <= a0 || b1 <= b0 || a1 >= sa.frames.size() || b1 >= sb.frames.size()) continue;
          if (sa.frames[a1] - frames[j] > kSideFrames || sb.frames[b1] - frames[j] > kSideFrames) continue;
          const Point &qa = sa.places[a1], &qb = sb.places[b1];
          // Out of it too each path must be the shorter given back: a
          // trade plain at one side only is no exchange given back.
          const double keep_out = distance(sa.places[a1 - 1], qa) + distance(sb.places[b1 - 1], qb);
          const double swap_out = distance(sb.places[b1 - 1], qa) + distance(sa.places[a1 - 1], qb);
          if (swap_out >= keep_out) continue;
          const double keep = keep_in + keep_out, swap = swap_in + swap_out;
          if (swap > kRatio * keep || keep - swap < margin) continue;
          if (keep - swap > best) best = keep - swap, last = frames[j];
        }
        if (last < 0 || looks_keep(tracks[a].rows, tracks[b].rows, first, last)) continue;
        // Every row of the exchange's frames moves, a merged body's too.
        auto row_at = [](const std::vector<RowPtr>& rows, std::int64_t f) {
          return std::lower_bound(rows.begin(), rows.end(), f,
                                  [](const RowPtr& r, std::int64_t g) { return frame_of(*r) < g; });
        };
        auto& ra = tracks[a].rows;
        auto& rb = tracks[b].rows;
        const auto a_from = row_at(ra, first), a_to = row_at(ra, last + 1);
        const auto b_from = row_at(rb, first), b_to = row_at(rb, last + 1);
        std::vector<RowPtr> to_b(a_from, a_to), to_a(b_from, b_to);
        ra.erase(a_from, a_to);
        rb.erase(b_from, b_to);
        for (auto [moved, track, rows] : {std::tuple{&to_a, &tracks[a], &ra}, std::tuple{&to_b, &tracks[b], &rb}}) {
          for (auto& r : *moved) set_row_identity(*r, track->identity_id);
          (*moved->front())["anti_swap_corrected"] = true;
          (*moved->front())["anti_swap_boundary_frame"] = frame_of(*moved->front());
          rows->insert(rows->end(), moved->begin(), moved->end());
          sort_rows(*rows);
        }
        read(a);
        read(b);
        // As two suffix trades: into the exchange and out of it.
        for (const std::int64_t at : {first, last + 1})
          corrections.push_back(trade_record(tracks[a], tracks[b], at, "short_exchange_given_back"));
        // On after the exchange given back.
        while (i + 1 < frames.size() && frames[i + 1] <= last) ++i;
      }
    }
  return corrections;
}

}  // namespace zorvela::group_tracker
