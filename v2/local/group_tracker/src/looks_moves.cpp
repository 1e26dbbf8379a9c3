// Where within each contact its fish change: by the tracks' paths, each
// change then moved to where the paths and the rows' looks together like it
// best; and the pairing given to the rows, as suffix trades.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "looks.h"

namespace zorvela::group_tracker::ident {

namespace {
// Which of a contact's fish each of its tracks holds in each of its frames:
// the orders whose paths step least from where each fish was before the
// contact to where each is after it (a change of order costs a little).
// With `looks`, each change is then moved to where the paths and the looks
// of the rows around it together like it best.
std::vector<std::vector<int>> pair_by_paths(const std::vector<TrackState>& tracks, const Scene& scene, const Contact& c,
                                            const std::vector<int>& before, const std::vector<int>& after,
                                            const Looks* looks = nullptr) {
  const std::size_t k = c.tracks.size();
  const auto frames = static_cast<std::size_t>(c.to - c.from + 1);
  std::vector<std::vector<int>> out(frames, before);
  // Places from the frame before to the frame after.
  std::vector<std::vector<std::optional<Point>>> at(k, std::vector<std::optional<Point>>(frames + 2));
  for (std::size_t i = 0; i < k; ++i) {
    const auto& rows = tracks[c.tracks[i]].rows;
    const std::int64_t lo = scene.first + c.from - 1, hi = scene.first + c.to + 1;
    auto it = std::lower_bound(rows.begin(), rows.end(), lo,
                               [](const RowPtr& r, std::int64_t g) { return frame_of(*r) < g; });
    for (; it != rows.end() && frame_of(**it) <= hi; ++it)
      at[i][static_cast<std::size_t>(frame_of(**it) - lo)] = row_point(**it);
  }
  const auto options = orders(k);
  // Track i holds the fish before[order[i]]; the order the contact ends in.
  std::size_t last = 0;
  for (std::size_t o = 0; o < options.size(); ++o) {
    bool same = true;
    for (std::size_t i = 0; i < k; ++i) same = same && before[options[o][i]] == after[i];
    if (same) last = o;
  }
  // A track's last place up to each frame (its first, before it is seen).
  std::vector<std::vector<std::optional<Point>>> carried = at;
  std::vector<char> everyone(frames + 2, 1);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t g = 1; g < frames + 2; ++g)
      if (!carried[i][g]) carried[i][g] = carried[i][g - 1];
    for (std::size_t g = frames + 1; g-- > 0;)
      if (!carried[i][g]) carried[i][g] = carried[i][g + 1];
    for (std::size_t g = 0; g < frames + 2; ++g) everyone[g] = everyone[g] && at[i][g].has_value();
  }
  // Each track seen in a frame steps there from where the fish it holds
  // was last; the order changes only in a frame every track is seen in
  // (an unseen track's fish could be anyone's), or into the order after.
  // A change costs little where a track comes back into sight (a merged
  // body parts: where the link guessed), more between frames in which all
  // were seen, and most left to the frame after the contact.
  auto step = [&](std::size_t o1, std::size_t g1, std::size_t o2, std::size_t g2) {
    const bool end = g2 == frames + 1;
    if (o1 != o2 && !everyone[g2] && !end) return std::numeric_limits<double>::infinity();
    double cost = o1 == o2 ? 0.0 : end ? kLateChange : everyone[g1] ? kOrderChange : kPartingChange;
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t b = 0; b < k; ++b)
        if (options[o1][a] == options[o2][b] && at[b][g2] && carried[a][g1])
          cost += distance(*carried[a][g1], *at[b][g2]);
    return cost;
  };
  const std::size_t m = options.size();
  std::vector<std::vector<double>> cost(frames, std::vector<double>(m));
  std::vector<std::vector<std::size_t>> from(frames, std::vector<std::size_t>(m, 0));
  for (std::size_t o = 0; o < m; ++o) cost[0][o] = step(0, 0, o, 1);
  for (std::size_t g = 1; g < frames; ++g)
    for (std::size_t o = 0; o < m; ++o) {
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t p = 0; p < m; ++p) {
        const double v = cost[g - 1][p] + step(p, g, o, g + 1);
        if (v < best) best = v, from[g][o] = p;
      }
      cost[g][o] = best;
    }
  std::size_t o = 0;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t p = 0; p < m; ++p) {
    const double v = cost[frames - 1][p] + step(p, frames, last, frames + 1);
    if (v < best) best = v, o = p;
  }
  // The order in each place, from the frame before to the frame after.
  std::vector<std::size_t> seq(frames + 2, 0);
  seq[frames + 1] = last;
  for (std::size_t g = frames; g-- > 0;) {
    seq[g + 1] = o;
    o = from[g][o];
  }
  if (looks) {
    // Each place's cost of each order by its rows' looks, least 0. The
    // paths alone put a change where two fish pass close while each track
    // still follows its own, or where a track comes back into sight, rather
    // than where they traded unseen; the rows around it tell the two apart.
    std::vector<std::vector<double>> look_cost(frames + 2, std::vector<double>(m, 0.0));
    std::vector<double> x;
    for (std::size_t i = 0; i < k; ++i) {
      const auto& rows = tracks[c.tracks[i]].rows;
      const std::int64_t lo = scene.first + c.from - 1;
      auto it = std::upper_bound(rows.begin(), rows.end(), lo,
                                 [](std::int64_t g, const RowPtr& r) { return g < frame_of(*r); });
      for (; it != rows.end() && frame_of(**it) <= scene.first + c.to; ++it) {
        if (!features(**it, scene.dims, x)) continue;
        const auto g = static_cast<std::size_t>(frame_of(**it) - lo);
        for (std::size_t p = 0; p < m; ++p) {
          const auto fish = static_cast<std::size_t>(before[options[p][i]]);
          double v = looks->offset[fish];
          for (std::size_t j = 0; j < x.size(); ++j) v += looks->weight[fish][j] * x[j];
          look_cost[g][p] -= kRoundLooks * kRowWeight * v;
        }
      }
    }
    for (auto& list : look_cost) {
      const double least = *std::min_element(list.begin(), list.end());
      for (auto& v : list) v -= least;
    }
    std::vector<std::size_t> changes;
    for (std::size_t g = 1; g < frames + 2; ++g)
      if (seq[g] != seq[g - 1]) changes.push_back(g);
    // Each change stays between its neighbours and keeps its orders.
    for (std::size_t j = 0; j < changes.size(); ++j) {
      const std::size_t lo = j == 0 ? 0 : changes[j - 1];
      const std::size_t hi = j + 1 < changes.size() ? changes[j + 1] - 1 : frames + 1;
      const std::size_t a = seq[changes[j] - 1], b = seq[changes[j]];
      // stay[x]: a from lo + 1 up to x; then[x]: b from x up to hi.
      std::vector<double> stay(hi + 1, 0.0), then(hi + 2, 0.0);
      for (std::size_t g = lo + 1; g <= hi; ++g) stay[g] = stay[g - 1] + step(a, g - 1, a, g) + look_cost[g][a];
      for (std::size_t g = hi; g > lo; --g)
        then[g] = look_cost[g][b] + (g < hi ? step(b, g, b, g + 1) + then[g + 1] : 0.0);
      auto cost_at = [&](std::size_t h) { return stay[h - 1] + step(a, h - 1, b, h) + then[h]; };
      std::size_t at = changes[j];
      double least = cost_at(at);
      for (std::size_t h = lo + 1; h <= hi; ++h)
        if (const double v = cost_at(h); v < least) least = v, at = h;
      for (std::size_t g = lo + 1; g <= hi; ++g) seq[g] = g < at ? a : b;
      changes[j] = at;
    }
  }
  for (std::size_t g = 0; g < frames; ++g)
    for (std::size_t i = 0; i < k; ++i) out[g][i] = before[options[seq[g + 1]][i]];
  return out;
}

// The same for any contact: in one of more than kWithinTracks tracks only
// the tracks whose fish change are paired by their paths, each round of
// tracks that pass their fish among themselves apart, the others keeping
// theirs throughout (a long contact of many fish holds crossings far apart:
// one change for all at the nearest two left each exchanged fish on the
// wrong track up to it or from it); a round of more than kRoundTracks
// changes once, where two tracks of the contact come nearest.
std::vector<std::vector<int>> pair_within(const std::vector<TrackState>& tracks, const Scene& scene, const Contact& c,
                                          const std::vector<int>& before, const std::vector<int>& after,
                                          const Looks& looks) {
  const std::size_t k = c.tracks.size();
  if (k <= kWithinTracks) return pair_by_paths(tracks, scene, c, before, after);
  const auto frames = static_cast<std::size_t>(c.to - c.from + 1);
  std::vector<std::vector<int>> out(frames, before);
  std::vector<char> done(k, 0);
  for (std::size_t first = 0; first < k; ++first) {
    if (done[first] || before[first] == after[first]) continue;
    // The round: each track's fish after is the one another held before.
    std::vector<std::size_t> round;
    for (std::size_t i = first; !done[i];) {
      done[i] = 1;
      round.push_back(i);
      const auto next = std::find(before.begin(), before.end(), after[i]);
      if (next == before.end()) break;
      i = static_cast<std::size_t>(next - before.begin());
    }
    if (round.size() > kRoundTracks) {
      for (std::int64_t f = c.boundary; f <= c.to; ++f)
        for (std::size_t i : round) out[static_cast<std::size_t>(f - c.from)][i] = after[i];
      continue;
    }
    Contact part = c;
    part.tracks.clear();
    std::vector<int> part_before, part_after;
    for (std::size_t i : round) {
      part.tracks.push_back(c.tracks[i]);
      part_before.push_back(before[i]);
      part_after.push_back(after[i]);
    }
    const auto paired = pair_by_paths(tracks, scene, part, part_before, part_after, &looks);
    for (std::size_t g = 0; g < frames; ++g)
      for (std::size_t j = 0; j < round.size(); ++j) out[g][round[j]] = paired[g][j];
  }
  return out;
}
}  // namespace

// Gives each track's rows, from each contact's frame on, to the fish the
// pairing chose; the trades as suffix trades in frame order (as the
// anti-swap lists them), and a contact the looks barely decide marked as a
// guess on the first rows after it.
Value apply_looks(std::vector<TrackState>& tracks, const Scene& scene, const std::vector<std::vector<int>>& before,
                  const std::vector<std::vector<int>>& after, const std::vector<double>& margin, const Looks& looks) {
  Value corrections = Value::array();
  const std::size_t n = tracks.size();
  std::vector<std::vector<std::size_t>> of_track(n);
  for (std::size_t c = 0; c < scene.contacts.size(); ++c) {
    if (before[c].size() != scene.contacts[c].tracks.size() || after[c].size() != scene.contacts[c].tracks.size())
      return corrections;
    for (std::size_t t : scene.contacts[c].tracks) of_track[t].push_back(c);
  }
  for (auto& list : of_track) {
    std::sort(list.begin(), list.end(),
              [&](std::size_t a, std::size_t b) { return scene.contacts[a].from < scene.contacts[b].from; });
    for (std::size_t k = 1; k < list.size(); ++k)
      if (scene.contacts[list[k]].from <= scene.contacts[list[k - 1]].to) return corrections;
  }
  std::vector<std::vector<std::vector<int>>> within(scene.contacts.size());
  for (std::size_t c = 0; c < scene.contacts.size(); ++c)
    within[c] = pair_within(tracks, scene, scene.contacts[c], before[c], after[c], looks);
  auto slot_of = [&](std::size_t c, std::size_t t) {
    const auto& ts = scene.contacts[c].tracks;
    return static_cast<std::size_t>(std::find(ts.begin(), ts.end(), t) - ts.begin());
  };
  // The fish of each track's rows, piece by piece: (first frame, fish).
  std::vector<std::vector<std::pair<std::int64_t, std::size_t>>> pieces(n);
  for (std::size_t t = 0; t < n; ++t) {
    const auto& list = of_track[t];
    std::size_t now = list.empty() ? t : static_cast<std::size_t>(before[list[0]][slot_of(list[0], t)]);
    pieces[t].emplace_back(std::numeric_limits<std::int64_t>::min(), now);
    auto to = [&](std::int64_t f, int fish) {
      if (static_cast<std::size_t>(fish) == now) return;
      now = static_cast<std::size_t>(fish);
      pieces[t].emplace_back(scene.first + f, now);
    };
    for (std::size_t c : list) {
      const std::size_t i = slot_of(c, t);
      const Contact& contact = scene.contacts[c];
      for (std::int64_t f = contact.from; f <= contact.to; ++f)
        to(f, within[c][static_cast<std::size_t>(f - contact.from)][i]);
      to(contact.to + 1, after[c][i]);
    }
  }
  // The same as suffix trades, in frame order.
  std::vector<std::size_t> holder(n), track_of(n);
  for (std::size_t t = 0; t < n; ++t) holder[t] = track_of[t] = t;
  std::vector<std::tuple<std::int64_t, std::size_t, std::size_t>> wants;  // frame, track, fish
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t k = 0; k < pieces[t].size(); ++k)
      wants.emplace_back(k == 0 ? scene.first : pieces[t][k].first, t, pieces[t][k].second);
  std::stable_sort(wants.begin(), wants.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::map<std::int64_t, double> margin_at;
  for (std::size_t c = 0; c < scene.contacts.size(); ++c)
    for (std::int64_t f = scene.contacts[c].from; f <= scene.contacts[c].to + 1; ++f)
      margin_at[scene.first + f] = margin[c];
  for (std::size_t w = 0; w < wants.size();) {
    std::size_t e = w;
    while (e < wants.size() && std::get<0>(wants[e]) == std::get<0>(wants[w])) ++e;
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t k = w; k < e; ++k) {
        const auto& [f, t, fish] = wants[k];
        if (holder[t] == fish) continue;
        const std::size_t other = track_of[fish];
        const std::size_t x = holder[t], y = fish;
        std::swap(holder[t], holder[other]);
        track_of[x] = other, track_of[y] = t;
        corrections.push_back(trade_record(tracks[std::min(x, y)], tracks[std::max(x, y)], f,
                                           "identity_look_suffix_swap",
                                           {{"lookMargin", margin_at.count(f) ? margin_at[f] : 0.0}}));
        moved = true;
      }
    }
    w = e;
  }
  // Each row's fish; two rows of one frame for one fish leave everything as linked.
  std::vector<std::vector<std::size_t>> fish_of_row(n);
  std::vector<std::vector<std::int64_t>> frames_of(n);
  for (std::size_t t = 0; t < n; ++t) {
    std::size_t k = 0;
    for (const auto& r : tracks[t].rows) {
      const std::int64_t f = frame_of(*r);
      while (k + 1 < pieces[t].size() && pieces[t][k + 1].first <= f) ++k;
      fish_of_row[t].push_back(pieces[t][k].second);
      frames_of[pieces[t][k].second].push_back(f);
    }
  }
  for (auto& list : frames_of) {
    std::sort(list.begin(), list.end());
    if (std::adjacent_find(list.begin(), list.end()) != list.end()) return Value::array();
  }
  std::vector<std::vector<RowPtr>> rows(n);
  for (std::size_t t = 0; t < n; ++t) {
    std::size_t last_fish = t;
    for (std::size_t i = 0; i < tracks[t].rows.size(); ++i) {
      auto& r = tracks[t].rows[i];
      const std::size_t fish = fish_of_row[t][i];
      if (fish != t) set_row_identity(*r, tracks[fish].identity_id);
      if (fish != last_fish) {
        (*r)["anti_swap_corrected"] = true;
        (*r)["anti_swap_boundary_frame"] = frame_of(*r);
      }
      last_fish = fish;
      rows[fish].push_back(r);
    }
  }
  for (std::size_t t = 0; t < n; ++t) {
    tracks[t].rows = std::move(rows[t]);
    sort_rows(tracks[t].rows);
  }
  // The contacts the looks barely decide: their first rows after, marked as guesses.
  for (std::size_t c = 0; c < scene.contacts.size(); ++c) {
    if (margin[c] >= kMarkMargin) continue;
    const std::int64_t f = scene.first + scene.contacts[c].to + 1;
    for (int fish : after[c]) {
      auto& list = tracks[static_cast<std::size_t>(fish)].rows;
      auto it = std::lower_bound(list.begin(), list.end(), f,
                                 [](const RowPtr& r, std::int64_t g) { return frame_of(*r) < g; });
      if (it == list.end()) continue;
      mark_row(**it, kAmbiguity);
      mark_row(**it, kSwapRisk);
    }
  }
  return corrections;
}

}  // namespace zorvela::group_tracker::ident
