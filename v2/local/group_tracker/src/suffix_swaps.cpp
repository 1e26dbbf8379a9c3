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
void set_row_identity(Row& row, const std::string& identity_id) {
  if (row.own_fields) {
    // Its track's and animal's names are made from its own.
    row.own_identity = own_identity_text(identity_id);
    return;
  }
  for (const std::string* key : {&kIdentityId, &kTrackId, &kAnimalId}) {
    if (const Value* member = member_of(row, *key)) const_cast<Value&>(*member) = identity_id;
    // A row the link made writes its identity's name as its track's and animal's.
    else if (!row.made_members || key == &kIdentityId) row[*key] = identity_id;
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

namespace {

// Centres within this many near-duplicate distances count as passing
// through each other (0.45 of a body).
constexpr double kPassThroughDuplicates = 0.45 / 0.35;

// How near two tracks' centres come in the frames both hold within `window`
// rows of rows i and j.
double nearest_approach(const std::vector<RowPtr>& left, const std::vector<std::int64_t>& lf, std::size_t i,
                        const std::vector<RowPtr>& right, const std::vector<std::int64_t>& rf, std::size_t j,
                        std::int64_t window) {
  const auto n = static_cast<std::size_t>(window);
  const std::size_t l0 = i >= n ? i - n : 0, l1 = std::min(i + n, left.size() - 1);
  const std::size_t r0 = j >= n ? j - n : 0, r1 = std::min(j + n, right.size() - 1);
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t a = l0, b = r0; a <= l1 && b <= r1;) {
    if (lf[a] < rf[b]) ++a;
    else if (rf[b] < lf[a]) ++b;
    else {
      nearest = std::min(nearest, distance(row_point(*left[a]), row_point(*right[b])));
      ++a, ++b;
    }
  }
  return nearest;
}

// Whether a track misses frames within `window` rows of row i.
bool hidden_near(const std::vector<std::int64_t>& frames, std::size_t i, std::int64_t window) {
  const auto n = static_cast<std::size_t>(window);
  const std::size_t lo = i >= n ? i - n : 0, hi = std::min(i + n, frames.size() - 1);
  return frames[hi] - frames[lo] > static_cast<std::int64_t>(hi - lo);
}

}  // namespace

// Mends a crossing the link took the wrong way, read from the pair's headings; trading
// only where the centres met took the dish validation seeds' switches from 23 to 19.
Value apply_pairwise_anti_swap(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config,
                               const std::vector<std::vector<RowPtr>>* set_aside) {
  const std::int64_t window = std::max<std::int64_t>(1, config.anti_swap_window_frames);
  // Two fish that pass through each other bring their centres within about
  // half a body (the near-duplicate distance is a third of one); two that
  // meet head-on and turn back stay a body length apart.
  const double through =
      kPassThroughDuplicates * std::max(1.0, config.near_duplicate_distance_px.value_or(config.occlusion_distance_px));
  Value corrections = Value::array();
  SizeWitness sizes;
  sizes.set_aside = set_aside;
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
        // A pair's headings can disagree over several frames of one contact:
        // the trade goes where they disagree most, not at the first of them.
        // Only the pair's first contact counts (a later one is for a later
        // pass), or a resting pair's jitter would place it anywhere.
        std::size_t li = 0, ri = 0;
        double keep = 0.0, swap = 0.0;
        std::int64_t last = 0;
        for (std::size_t i = 1; i + 1 < left.rows.size(); ++i) {
          const std::int64_t f = ls.frames[i];
          // The first of the right track's rows at that frame.
          const auto at = std::lower_bound(rs.frames.begin(), rs.frames.end(), f);
          if (at == rs.frames.end() || *at != f) continue;
          const std::size_t j = static_cast<std::size_t>(at - rs.frames.begin());
          if (j < 1 || j + 1 >= right.rows.size()) continue;
          if (!(ls.risky[i] || rs.risky[j])) continue;
          // Two identities can only have taken each other's fish where the
          // two were close; a flag earned beside some third fish is no
          // reason to trade the suffixes of two far apart.
          if (distance(row_point(*left.rows[i]), row_point(*right.rows[j])) >
              2.0 * std::max(1.0, config.occlusion_distance_px))
            continue;
          const auto left_pre = row_vector(left.rows, i, -1, window), right_pre = row_vector(right.rows, j, -1, window);
          const auto left_post = row_vector(left.rows, i, 1, window), right_post = row_vector(right.rows, j, 1, window);
          const double k = cosine(left_pre, left_post) + cosine(right_pre, right_post);
          const double t = cosine(left_pre, right_post) + cosine(right_pre, left_post);
          if (t <= k + config.anti_swap_alignment_margin) continue;
          // To the headings a bounce is a crossing the link took the wrong
          // way; only a crossing brings the centres together, or hides both
          // in one body (merged rows are set aside before this pass).
          if (nearest_approach(left.rows, ls.frames, i, right.rows, rs.frames, j, window) > through &&
              !(hidden_near(ls.frames, i, window) && hidden_near(rs.frames, j, window)))
            continue;
          if (li > 0 && f > last + window) break;
          last = f;
          if (li == 0 || t - k > swap - keep) li = i, ri = j, keep = k, swap = t;
        }
        if (li > 0) {
          const std::int64_t f = ls.frames[li];
          // A pass that would trade the pair of the last pass back within a
          // window of its boundary only finds the rows that trade crossed:
          // the trade is taken back instead, and no pair is traded for a few
          // frames alone.
          if (!corrections.empty()) {
            const Value& last = corrections.back();
            const std::int64_t earlier = last["boundaryFrame"].get<std::int64_t>();
            if (last["leftIdentityId"] == left.identity_id && last["rightIdentityId"] == right.identity_id &&
                std::llabs(earlier - f) <= window) {
              const auto li0 = static_cast<std::size_t>(std::lower_bound(ls.frames.begin(), ls.frames.end(), earlier) -
                                                        ls.frames.begin());
              const auto ri0 = static_cast<std::size_t>(std::lower_bound(rs.frames.begin(), rs.frames.end(), earlier) -
                                                        rs.frames.begin());
              swap_track_suffixes(left, right, li0, ri0, earlier);
              for (const RowPtr* r : {&left.rows[li0], &right.rows[ri0]}) {
                (*r)->erase("anti_swap_corrected");
                (*r)->erase("anti_swap_boundary_frame");
              }
              corrections.erase(corrections.size() - 1);
              return corrections;
            }
          }
          // Where the identities' sizes set them apart, headings that read a
          // swap the sizes clearly deny are not to be trusted in this clip
          // (two larvae resting or creeping side by side): the repair ends
          // here, as it does after taking a trade back.
          if (set_aside && sizes_speak_against_trade(sizes, tracks, a, b, f)) return corrections;
          swap_track_suffixes(left, right, li, ri, f);
          sizes_traded(sizes, a, b, f);
          corrections.push_back(
              trade_record(left, right, f, kHeadingTradeMethod, {{"keepAlignment", keep}, {"swapAlignment", swap}}));
          changed = true;
        }
      }
    if (!changed) break;
  }
  return corrections;
}

}  // namespace zorvela::group_tracker
