// Trades left between two frames in which both fish were plainly seen,
// moved to where one of them was not.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link_stages.h"

namespace zorvela::group_tracker {

namespace {
namespace misplaced {

// Two tracks whose rows cross over between two frames, each landing by a
// path shorter by kJumpLengths of a body on where the other was, traded
// there; they are in fact traded at the nearest frame (within kReachFrames
// either way) where either is not plainly seen (a merged body, or no row)
// and the frame next to it shows the two within kContactLengths of a body.
constexpr double kJumpLengths = 0.4;
constexpr std::int64_t kReachFrames = 90;
constexpr double kContactLengths = 1.0;

struct Slot {
  RowPtr row;
  std::size_t from = 0;      // the track that held it
  std::optional<Point> own;  // its place, where the row is the track's own sighting
};

}  // namespace misplaced
}  // namespace

// Mends trades the repairs left at a frame where both fish were seen apart:
// test TradesLeftBetweenPlainSightingsMoveToTheContact.
Value move_misplaced_trades(std::vector<TrackState>& tracks) {
  using namespace misplaced;
  Value corrections = Value::array();
  const std::size_t n = tracks.size();
  if (n < 2) return corrections;
  std::vector<std::int64_t> first(n, 0);
  for (std::size_t t = 0; t < n; ++t) {
    sort_rows(tracks[t].rows);
    if (tracks[t].rows.empty()) continue;
    first[t] = frame_of(*tracks[t].rows.front());
    if (frame_of(*tracks[t].rows.back()) - first[t] >= kMaxFrameSpan) return corrections;
  }
  const double margin = kJumpLengths * median_row_length(tracks);
  if (!(margin > 0)) return corrections;
  // Each track's rows by frame over its own span.
  std::vector<std::vector<Slot>> slots(n);
  for (std::size_t t = 0; t < n; ++t) {
    if (tracks[t].rows.empty()) continue;
    slots[t].resize(static_cast<std::size_t>(frame_of(*tracks[t].rows.back()) - first[t] + 1));
    for (const auto& row : tracks[t].rows) {
      const Row& r = *row;
      auto& s = slots[t][static_cast<std::size_t>(frame_of(r) - first[t])];
      if (s.row) return corrections;  // two rows of one frame: left as linked
      s.row = row;
      s.from = t;
      if (is_plain_sighting(r)) s.own = row_point(r);
    }
  }
  auto slot = [&](std::size_t t, std::int64_t f) -> Slot* {
    if (f < first[t] || f - first[t] >= static_cast<std::int64_t>(slots[t].size())) return nullptr;
    return &slots[t][static_cast<std::size_t>(f - first[t])];
  };
  auto seen = [&](std::size_t t, std::int64_t f) {
    const Slot* s = slot(t, f);
    return s && s->own;
  };
  const double contact = kContactLengths * margin / kJumpLengths;
  auto near = [&](std::size_t a, std::size_t b, std::int64_t f) {
    return seen(a, f) && seen(b, f) && distance(*slot(a, f)->own, *slot(b, f)->own) <= contact;
  };
  bool moved = false;
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b) {
      if (slots[a].empty() || slots[b].empty()) continue;
      const std::int64_t from = std::max(first[a], first[b]) + 1,
                         to = std::min(first[a] + static_cast<std::int64_t>(slots[a].size()),
                                       first[b] + static_cast<std::int64_t>(slots[b].size())) -
                              1;
      for (std::int64_t g = from; g <= to; ++g) {
        if (!seen(a, g) || !seen(a, g - 1) || !seen(b, g) || !seen(b, g - 1)) continue;
        const Point &a0 = *slot(a, g - 1)->own, &a1 = *slot(a, g)->own, &b0 = *slot(b, g - 1)->own,
                    &b1 = *slot(b, g)->own;
        if (distance(a0, b1) + distance(b0, a1) + margin >= distance(a0, a1) + distance(b0, b1)) continue;
        // The nearest frames on either side where one of the two is not
        // plainly seen beside the other: one merged with a third fish far
        // from the other is no contact of these two (the real guppies:
        // a trade moved there cost IDF1 0.933 -> 0.918).
        std::int64_t h = g, e = g - 1;
        while (h < g + kReachFrames && ((seen(a, h) && seen(b, h)) || !near(a, b, h - 1))) ++h;
        while (e > g - 1 - kReachFrames && ((seen(a, e) && seen(b, e)) || !near(a, b, e + 1))) --e;
        // The clip's ends are no contact.
        const bool ahead = h < g + kReachFrames && (slot(a, h) || slot(b, h));
        const bool behind = e > g - 1 - kReachFrames && (slot(a, e) || slot(b, e));
        if (!ahead && !behind) continue;
        // The frames whose rows the two exchange.
        const bool forward = ahead && (!behind || h - g <= g - 1 - e);
        const std::int64_t lo = forward ? g : e + 1, hi = forward ? h - 1 : g - 1;
        for (std::int64_t f = lo; f <= hi; ++f) std::swap(*slot(a, f), *slot(b, f));
        moved = true;
        // As two suffix trades: into the window and out of it.
        for (const std::int64_t at : {lo, hi + 1})
          corrections.push_back(trade_record(tracks[a], tracks[b], at, "misplaced_trade_moved_to_contact"));
      }
    }
  if (!moved) return corrections;
  for (std::size_t t = 0; t < n; ++t) {
    auto& rows = tracks[t].rows;
    rows.clear();
    bool was_own = true;
    for (auto& s : slots[t]) {
      if (!s.row) continue;
      const bool own = s.from == t;
      if (!own) {
        set_row_identity(*s.row, tracks[t].identity_id);
        if (was_own) {
          (*s.row)["anti_swap_corrected"] = true;
          (*s.row)["anti_swap_boundary_frame"] = frame_of(*s.row);
        }
      }
      was_own = own;
      rows.push_back(std::move(s.row));
    }
  }
  return corrections;
}

}  // namespace zorvela::group_tracker
