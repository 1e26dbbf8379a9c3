// Suffix trades, and the heading anti-swap: two identities whose headings
// read a crossing taken the wrong way trade their rows from there on.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "link_stages.h"

namespace zorvela::group_tracker {

std::optional<Point> row_vector(const std::vector<RowPtr>& rows, std::size_t index, int direction,
                                std::int64_t window) {
  if (rows.empty()) return std::nullopt;
  std::int64_t other = static_cast<std::int64_t>(index) + direction * std::max<std::int64_t>(1, window);
  other = std::min<std::int64_t>(other, static_cast<std::int64_t>(rows.size()) - 1);
  other = std::max<std::int64_t>(other, 0);
  if (other == static_cast<std::int64_t>(index)) return std::nullopt;
  const Point a = row_point(*rows[index]), b = row_point(*rows[static_cast<std::size_t>(other)]);
  if (direction < 0) return Point{a.x - b.x, a.y - b.y};
  return Point{b.x - a.x, b.y - a.y};
}

double cosine(const std::optional<Point>& a, const std::optional<Point>& b) {
  if (!a || !b) return 0.0;
  const double an = std::sqrt(a->x * a->x + a->y * a->y), bn = std::sqrt(b->x * b->x + b->y * b->y);
  if (an < 1e-06 || bn < 1e-06) return 0.0;
  return std::max(-1.0, std::min(1.0, (a->x * b->x + a->y * b->y) / (an * bn)));
}

namespace {
const std::string kIdentityId = "identity_id", kTrackId = "track_id", kAnimalId = "animal_id";
}  // namespace

// A trade rewrites every row of a suffix: each member is found where the
// last row had it, not by a search from the row's first member.
void set_row_identity(Value& row, const std::string& identity_id) {
  for (const std::string* key : {&kIdentityId, &kTrackId, &kAnimalId}) {
    if (const Value* member = member_of(row, *key)) const_cast<Value&>(*member) = identity_id;
    else row[*key] = identity_id;
  }
}

void swap_track_suffixes(TrackState& left, TrackState& right, std::size_t li, std::size_t ri, std::int64_t boundary) {
  std::vector<RowPtr> new_left(left.rows.begin(), left.rows.begin() + static_cast<std::ptrdiff_t>(li));
  new_left.insert(new_left.end(), right.rows.begin() + static_cast<std::ptrdiff_t>(ri), right.rows.end());
  std::vector<RowPtr> new_right(right.rows.begin(), right.rows.begin() + static_cast<std::ptrdiff_t>(ri));
  new_right.insert(new_right.end(), left.rows.begin() + static_cast<std::ptrdiff_t>(li), left.rows.end());
  left.rows = std::move(new_left);
  right.rows = std::move(new_right);
  for (auto [track, start] : {std::pair<TrackState*, std::size_t>{&left, li}, {&right, ri}})
    for (std::size_t k = start; k < track->rows.size(); ++k) {
      set_row_identity(*track->rows[k], track->identity_id);
      if (k == start) {
        (*track->rows[k])["anti_swap_corrected"] = true;
        (*track->rows[k])["anti_swap_boundary_frame"] = boundary;
      }
    }
}

// Mends a crossing the link took the wrong way, read from the pair's headings:
// the first flagged frame of a pair whose headings read a swap trades their
// rows from there on, at most one trade a pass and two passes.
Value apply_pairwise_anti_swap(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config,
                               const std::vector<std::vector<RowPtr>>* /*set_aside*/) {
  const std::int64_t window = std::max<std::int64_t>(1, config.anti_swap_window_frames);
  Value corrections = Value::array();
  // What the pairs read of a track's rows, gathered once a pass when the
  // track is first taken (its rows sorted then): no pass changes rows before
  // its one trade, after which it ends.
  struct Seen {
    bool ready = false;
    std::vector<std::int64_t> frames;
    std::vector<char> risky;  // swap risk or an ambiguous assignment
  };
  std::vector<Seen> seen(tracks.size());
  auto seen_of = [&](std::size_t i) -> const Seen& {
    Seen& s = seen[i];
    if (s.ready) return s;
    auto& rows = tracks[i].rows;
    sort_rows(rows);
    s.frames.resize(rows.size());
    s.risky.resize(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      s.frames[k] = frame_of(*rows[k]);
      s.risky[k] = flag(*rows[k], kSwapRisk) || flag(*rows[k], kAmbiguity);
    }
    s.ready = true;
    return s;
  };
  for (int pass = 0; pass < 2; ++pass) {
    bool changed = false;
    for (auto& s : seen) s.ready = false;
    for (std::size_t a = 0; a < tracks.size() && !changed; ++a)
      for (std::size_t b = a + 1; b < tracks.size() && !changed; ++b) {
        TrackState& left = tracks[a];
        TrackState& right = tracks[b];
        const Seen& ls = seen_of(a);
        const Seen& rs = seen_of(b);
        for (std::size_t i = 1; i + 1 < left.rows.size(); ++i) {
          const std::int64_t f = ls.frames[i];
          // The first of the right track's rows at that frame.
          const auto at = std::lower_bound(rs.frames.begin(), rs.frames.end(), f);
          if (at == rs.frames.end() || *at != f) continue;
          const std::size_t j = static_cast<std::size_t>(at - rs.frames.begin());
          if (j < 1 || j + 1 >= right.rows.size()) continue;
          if (!(ls.risky[i] || rs.risky[j])) continue;
          const auto left_pre = row_vector(left.rows, i, -1, window), right_pre = row_vector(right.rows, j, -1, window);
          const auto left_post = row_vector(left.rows, i, 1, window), right_post = row_vector(right.rows, j, 1, window);
          const double keep = cosine(left_pre, left_post) + cosine(right_pre, right_post);
          const double swap = cosine(left_pre, right_post) + cosine(right_pre, left_post);
          if (swap <= keep + config.anti_swap_alignment_margin) continue;
          swap_track_suffixes(left, right, i, j, f);
          corrections.push_back(
              trade_record(left, right, f, kHeadingTradeMethod, {{"keepAlignment", keep}, {"swapAlignment", swap}}));
          changed = true;
          break;
        }
      }
    if (!changed) break;
  }
  return corrections;
}

}  // namespace zorvela::group_tracker
