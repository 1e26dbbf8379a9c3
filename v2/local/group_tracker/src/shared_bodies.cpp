// A body two fish share: given to the fish whose path runs through it, or given up by its holder.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "link_stages.h"

namespace zorvela::group_tracker {

namespace {
namespace shared_body {

// A track unseen for at most kLongestGap frames between two sightings of its
// own, found hidden in a merged body in some of them, passed through the rows
// another track holds meanwhile within kNearLengths of a body of its straight
// path. Those rows are its own where, over that stretch, they lie nearer its
// path than the holder's own path (straight between the holder's rows either
// side of the stretch) by kMarginLengths of a body on average: one verdict for
// the whole stretch, as a frame-by-frame choice between two fish on one body
// is a coin toss.
constexpr std::int64_t kLongestGap = 60;
constexpr double kNearLengths = 1.0;
constexpr double kMarginLengths = 0.075;
// A track unseen for at most kLongestGap frames whose straight path runs
// within kInsideLengths of a body of the centre of a body another track
// holds lies in that body too (as does one with a merged sighting of that
// very body, its centre within kSameBodyPx).
constexpr double kInsideLengths = 0.4;
constexpr double kSameBodyPx = 0.5;

struct Own {
  std::int64_t frame;
  Point at;
  std::size_t row;  // index into the track's rows
};

struct Move {
  double key;
  std::int64_t frame;
  std::size_t from, to, row;
};

Point between(const Own& a, const Own& b, std::int64_t f) {
  const double u = static_cast<double>(f - a.frame) / static_cast<double>(b.frame - a.frame);
  return {a.at.x + (b.at.x - a.at.x) * u, a.at.y + (b.at.y - a.at.y) * u};
}

// A body's row as a merged body's sighting: it keeps the body's place and
// flags, and carries the marks every track reader skips as no measurement.
RowPtr as_merged_sighting(const Row& row) {
  auto kept = std::make_shared<Row>(row);
  // A row the link made writes these marks from merged_body.
  if (!kept->made_members) {
    (*kept)["qc_status"] = "missing";
    (*kept)["qc_reasons"] = "merged_body";
    (*kept)["qc_suspect"] = true;
    (*kept)["kinematics_valid"] = false;
  }
  mark_row(*kept, kOcclusionRisk);
  (*kept)[kMergedBody] = true;
  kept->merged_body = 1;
  return kept;
}

// The body length of a clip: the median longer side of its plain sightings' boxes; 0 when none has one.
double median_body(const std::vector<TrackState>& tracks) {
  static const std::string kW = "w", kH = "h";
  std::vector<double> sizes;
  for (const auto& t : tracks)
    for (const auto& r : t.rows) {
      if (!is_plain_sighting(*r)) continue;
      const auto w = row_number(*r, kW), h = row_number(*r, kH);
      if (w && h) sizes.push_back(std::max(*w, *h));
    }
  if (sizes.empty()) return 0.0;
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
  return sizes[sizes.size() / 2];
}

}  // namespace shared_body
}  // namespace

std::size_t credit_shared_bodies(std::vector<TrackState>& tracks) {
  using namespace shared_body;
  static const std::string kW = "w", kH = "h";
  const std::size_t n = tracks.size();
  if (n < 2) return 0;
  std::vector<std::vector<Own>> own(n);
  std::vector<std::vector<std::int64_t>> hidden(n);  // frames of each track's merged bodies' sightings
  std::vector<double> sizes;
  for (std::size_t t = 0; t < n; ++t) {
    sort_rows(tracks[t].rows);
    for (std::size_t i = 0; i < tracks[t].rows.size(); ++i) {
      const Row& r = *tracks[t].rows[i];
      const std::int64_t f = frame_of(r);
      if (is_merged_body(r)) hidden[t].push_back(f);
      if (!is_plain_sighting(r)) continue;
      if (!own[t].empty() && own[t].back().frame == f) continue;
      own[t].push_back({f, row_point(r), i});
      const auto w = row_number(r, kW), h = row_number(r, kH);
      if (w && h) sizes.push_back(std::max(*w, *h));
    }
  }
  if (sizes.empty()) return 0;
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
  const double body = sizes[sizes.size() / 2];
  if (!(body > 0)) return 0;
  const double near = kNearLengths * body, margin = kMarginLengths * body;
  auto at_frame = [&](std::size_t t, std::int64_t f) -> const Own* {
    auto it =
        std::lower_bound(own[t].begin(), own[t].end(), f, [](const Own& o, std::int64_t g) { return o.frame < g; });
    return it != own[t].end() && it->frame == f ? &*it : nullptr;
  };
  // The holder's sightings at or before lo and at or after hi.
  auto around = [&](std::size_t t, std::int64_t lo, std::int64_t hi) -> std::optional<std::pair<Own, Own>> {
    auto after =
        std::lower_bound(own[t].begin(), own[t].end(), hi, [](const Own& o, std::int64_t g) { return o.frame < g; });
    auto before =
        std::upper_bound(own[t].begin(), own[t].end(), lo, [](std::int64_t g, const Own& o) { return g < o.frame; });
    if (after == own[t].end() || before == own[t].begin()) return std::nullopt;
    return std::make_pair(*(before - 1), *after);
  };
  std::vector<Move> moves;
  for (std::size_t x = 0; x < n; ++x)
    for (std::size_t k = 1; k < own[x].size(); ++k) {
      const Own& a = own[x][k - 1];
      const Own& b = own[x][k];
      if (b.frame - a.frame <= 1 || b.frame - a.frame - 1 > kLongestGap) continue;
      // Only a fish the link found hidden in a body meanwhile: one merely
      // unseen may have swum off anywhere.
      const auto h = std::upper_bound(hidden[x].begin(), hidden[x].end(), a.frame);
      if (h == hidden[x].end() || *h >= b.frame) continue;
      std::map<std::size_t, std::vector<std::tuple<std::int64_t, double, double, std::size_t>>> held;
      for (std::int64_t f = a.frame + 1; f < b.frame; ++f) {
        const Point p = between(a, b, f);
        for (std::size_t y = 0; y < n; ++y) {
          if (y == x) continue;
          const Own* r = at_frame(y, f);
          if (!r) continue;
          const double ex = distance(r->at, p);
          if (ex > near) continue;
          const auto side = around(y, a.frame, b.frame);
          if (!side) continue;
          const Point q =
              side->second.frame > side->first.frame ? between(side->first, side->second, f) : side->first.at;
          held[y].emplace_back(f, ex, distance(r->at, q), r->row);
        }
      }
      for (const auto& [y, rows] : held) {
        double sum = 0;
        for (const auto& [f, ex, ey, row] : rows) sum += ey - ex;
        const double lead = sum / static_cast<double>(rows.size());
        if (lead <= margin) continue;
        for (const auto& [f, ex, ey, row] : rows) moves.push_back({ex - lead, f, y, x, row});
      }
    }
  if (moves.empty()) return 0;
  std::stable_sort(moves.begin(), moves.end(), [](const Move& l, const Move& r) { return l.key < r.key; });
  std::set<std::pair<std::int64_t, std::size_t>> given, taken;  // (frame, track)
  std::vector<Move> made;
  for (const Move& m : moves) {
    if (given.count({m.frame, m.from}) || taken.count({m.frame, m.to})) continue;
    given.insert({m.frame, m.from});
    taken.insert({m.frame, m.to});
    made.push_back(m);
  }
  // The holder keeps the body as a merged body's sighting: its fish may lie
  // in it too. The new owner's own merged sighting of that frame gives way.
  std::vector<std::vector<RowPtr>> gained(n);
  std::vector<std::set<std::int64_t>> dropped(n);
  for (const Move& m : made) {
    RowPtr row = tracks[m.from].rows[m.row];
    tracks[m.from].rows[m.row] = as_merged_sighting(*row);
    set_row_identity(*row, tracks[m.to].identity_id);
    mark_row(*row, kAmbiguity);
    gained[m.to].push_back(std::move(row));
    dropped[m.to].insert(m.frame);
  }
  for (std::size_t t = 0; t < n; ++t) {
    if (gained[t].empty()) continue;
    std::erase_if(tracks[t].rows, [&](const RowPtr& r) { return dropped[t].count(frame_of(*r)) > 0; });
    for (auto& r : gained[t]) tracks[t].rows.push_back(std::move(r));
    sort_rows(tracks[t].rows);
  }
  return made.size();
}

// Which of two fish on one body lies nearer its centre is a coin toss for
// what the link has, and the body's centre is no place either fish had: a
// plain row there read as the holder's fish, or as the other's when that
// one lay a hair nearer, and its identity went out and back. So where the
// link knows a body holds two fish the holder gives it up as well, as the
// fish hidden in it has: another track has a merged sighting of that very
// body in that frame, or a track unseen for a short gap between two of its
// own sightings (no row at all in that frame) passes near the body's centre
// on its straight path.
std::size_t release_shared_bodies(std::vector<TrackState>& tracks) {
  using namespace shared_body;
  const std::size_t n = tracks.size();
  if (n < 2) return 0;
  const double body = median_body(tracks);
  if (!(body > 0)) return 0;
  const double inside = kInsideLengths * body;
  std::vector<std::vector<Own>> own(n), merged(n);
  std::vector<std::vector<std::int64_t>> any(n);  // frames in which each track has a row
  for (std::size_t t = 0; t < n; ++t) {
    sort_rows(tracks[t].rows);
    for (std::size_t i = 0; i < tracks[t].rows.size(); ++i) {
      const Row& r = *tracks[t].rows[i];
      const std::int64_t f = frame_of(r);
      if (is_merged_body(r)) {
        merged[t].push_back({f, row_point(r), i});
        any[t].push_back(f);
        continue;
      }
      if (!is_plain_sighting(r)) continue;
      any[t].push_back(f);
      if (own[t].empty() || own[t].back().frame != f) own[t].push_back({f, row_point(r), i});
    }
  }
  auto at_frame = [&](std::size_t t, std::int64_t f) -> const Own* {
    auto it =
        std::lower_bound(own[t].begin(), own[t].end(), f, [](const Own& o, std::int64_t g) { return o.frame < g; });
    return it != own[t].end() && it->frame == f ? &*it : nullptr;
  };
  std::set<std::pair<std::size_t, std::size_t>> given_up;  // (track, row)
  for (std::size_t x = 0; x < n; ++x) {
    for (const Own& m : merged[x])
      for (std::size_t y = 0; y < n; ++y)
        if (const Own* r = y != x ? at_frame(y, m.frame) : nullptr; r && distance(r->at, m.at) <= kSameBodyPx)
          given_up.insert({y, r->row});
    for (std::size_t k = 1; k < own[x].size(); ++k) {
      const Own& a = own[x][k - 1];
      const Own& b = own[x][k];
      if (b.frame - a.frame <= 1 || b.frame - a.frame - 1 > kLongestGap) continue;
      for (std::int64_t f = a.frame + 1; f < b.frame; ++f) {
        if (std::binary_search(any[x].begin(), any[x].end(), f)) continue;
        const Point p = between(a, b, f);
        for (std::size_t y = 0; y < n; ++y)
          if (const Own* r = y != x ? at_frame(y, f) : nullptr; r && distance(r->at, p) <= inside)
            given_up.insert({y, r->row});
      }
    }
  }
  for (const auto& [t, i] : given_up) tracks[t].rows[i] = as_merged_sighting(*tracks[t].rows[i]);
  return given_up.size();
}

}  // namespace zorvela::group_tracker
