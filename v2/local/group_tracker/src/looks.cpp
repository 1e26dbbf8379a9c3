// The clip's contacts and the stretches between them, and each fish's look
// learnt from those stretches' rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "base/cpu_count.h"
#include "base/lanes.h"
#include "looks.h"

namespace zorvela::group_tracker::ident {

// Features of a row that tells: appearance values, box diagonal, score.
bool features(const Row& row, std::size_t appearance_dims, std::vector<double>& out) {
  static const std::string kW = "w", kH = "h", kScore = "accuracy";
  const auto w = row_number(row, kW), h = row_number(row, kH), s = row_number(row, kScore);
  if (!w || !h || !s) return false;
  const std::size_t have = row.appearance ? row.appearance->size() : 0;
  if (have != appearance_dims) return false;
  out.resize(appearance_dims + 2);
  for (std::size_t k = 0; k < appearance_dims; ++k) {
    out[k] = (*row.appearance)[k];
    if (!std::isfinite(out[k])) return false;
  }
  out[appearance_dims] = std::hypot(*w, *h);
  out[appearance_dims + 1] = *s;
  return true;
}

namespace {
struct Union {
  std::vector<std::size_t> parent;
  std::size_t add() {
    parent.push_back(parent.size());
    return parent.size() - 1;
  }
  std::size_t find(std::size_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  }
  void join(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
};
}  // namespace

std::optional<Scene> read_scene(const std::vector<TrackState>& tracks,
                                const std::vector<std::vector<RowPtr>>& set_aside) {
  static const std::string kW = "w", kH = "h";
  const std::size_t n = tracks.size();
  std::int64_t first = std::numeric_limits<std::int64_t>::max(), last = std::numeric_limits<std::int64_t>::min();
  std::vector<double> sizes;
  std::map<std::size_t, std::size_t> dims_count;
  for (const auto& t : tracks)
    for (const auto& r : t.rows) {
      const std::int64_t f = frame_of(*r);
      first = std::min(first, f), last = std::max(last, f);
      const auto w = row_number(*r, kW), h = row_number(*r, kH);
      if (w && h) sizes.push_back(std::max(*w, *h));
      ++dims_count[r->appearance ? r->appearance->size() : 0];
    }
  if (sizes.empty() || first > last || last - first >= kMaxFrameSpan) return std::nullopt;
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
  const double body = sizes[sizes.size() / 2];
  if (!(body > 0)) return std::nullopt;
  Scene scene;
  scene.first = first;
  scene.frames = static_cast<std::size_t>(last - first + 1);
  scene.dims = std::max_element(dims_count.begin(), dims_count.end(), [](const auto& a, const auto& b) {
                 return a.second < b.second;
               })->first;
  const std::size_t frames = scene.frames;
  // Each track's place in each frame: its row, else its merged body's centre.
  constexpr std::int32_t kNone = -1, kMerged = -2;
  std::vector<std::vector<std::int32_t>> row_at(n, std::vector<std::int32_t>(frames, kNone));
  std::vector<std::vector<Point>> place(n, std::vector<Point>(frames));
  std::vector<std::int64_t> span_from(n, std::numeric_limits<std::int64_t>::max()), span_to(n, -1);
  auto slot = [&](std::int64_t f) { return static_cast<std::size_t>(f - first); };
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t i = 0; i < tracks[t].rows.size(); ++i) {
      const std::size_t f = slot(frame_of(*tracks[t].rows[i]));
      row_at[t][f] = static_cast<std::int32_t>(i);
      place[t][f] = row_point(*tracks[t].rows[i]);
      span_from[t] = std::min<std::int64_t>(span_from[t], static_cast<std::int64_t>(f));
      span_to[t] = std::max<std::int64_t>(span_to[t], static_cast<std::int64_t>(f));
    }
    if (t < set_aside.size())
      for (const auto& r : set_aside[t]) {
        const std::int64_t g = frame_of(*r);
        if (g < first || g > last) continue;
        const std::size_t f = slot(g);
        if (row_at[t][f] != kNone) continue;
        row_at[t][f] = kMerged;
        place[t][f] = row_point(*r);
      }
  }
  const double touch = kTouchLengths * body, clear = kClearLengths * body, reach = kGapReachLengths * body;
  // In contact: another's place within `touch`, or unseen (a merged body
  // too); a track whose place lies near an unseen one's last place is in
  // contact with it.
  std::vector<std::vector<char>> in_contact(n, std::vector<char>(frames, 0)), tells(n, std::vector<char>(frames, 0));
  std::vector<Point> last_seen(n);
  std::vector<char> seen_once(n, 0);
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> links(frames);  // pairs in contact
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t t = 0; t < n; ++t) {
      const auto sf = static_cast<std::int64_t>(f);
      if (sf < span_from[t] || sf > span_to[t]) continue;
      if (row_at[t][f] < 0) in_contact[t][f] = 1;
      bool alone = row_at[t][f] >= 0;
      for (std::size_t u = 0; u < n; ++u) {
        if (u == t || row_at[u][f] == kNone) continue;
        if (row_at[t][f] == kNone) {
          if (seen_once[t] && distance(last_seen[t], place[u][f]) <= reach) {
            in_contact[u][f] = 1;
            links[f].emplace_back(t, u);
          }
          continue;
        }
        const double d = distance(place[t][f], place[u][f]);
        if (d <= clear) alone = false;
        if (d <= touch) {
          in_contact[t][f] = 1;
          if (u > t) links[f].emplace_back(t, u);
        }
      }
      tells[t][f] = alone && !in_contact[t][f];
      if (row_at[t][f] != kNone) last_seen[t] = place[t][f], seen_once[t] = 1;
    }
    for (std::size_t t = 0; t < n; ++t)
      if (row_at[t][f] == kNone && static_cast<std::int64_t>(f) >= span_from[t] &&
          static_cast<std::int64_t>(f) <= span_to[t])
        for (const auto& [a, b] : links[f])
          if (a == t || b == t) in_contact[a][f] = in_contact[b][f] = 1;
  }
  // Runs of contact frames of each track, joined through the pairs in contact.
  Union runs;
  std::vector<std::vector<std::int32_t>> run_at(n, std::vector<std::int32_t>(frames, -1));
  std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>> run_span;  // track, from, to
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t f = 0; f < frames; ++f) {
      if (!in_contact[t][f]) continue;
      if (f > 0 && run_at[t][f - 1] >= 0) {
        run_at[t][f] = run_at[t][f - 1];
        std::get<2>(run_span[static_cast<std::size_t>(run_at[t][f])]) = static_cast<std::int64_t>(f);
      } else {
        run_at[t][f] = static_cast<std::int32_t>(runs.add());
        run_span.emplace_back(t, static_cast<std::int64_t>(f), static_cast<std::int64_t>(f));
      }
    }
  for (std::size_t f = 0; f < frames; ++f)
    for (const auto& [a, b] : links[f])
      if (run_at[a][f] >= 0 && run_at[b][f] >= 0)
        runs.join(static_cast<std::size_t>(run_at[a][f]), static_cast<std::size_t>(run_at[b][f]));
  // A contact holds all its tracks from its first frame to its last: two
  // contacts that then overlap on one track are one.
  auto overall = [&] {
    std::map<std::size_t, std::pair<std::int64_t, std::int64_t>> spans;  // root -> frames
    for (std::size_t r = 0; r < run_span.size(); ++r) {
      const auto& [t, from, to] = run_span[r];
      auto [it, fresh] = spans.try_emplace(runs.find(r), from, to);
      if (!fresh)
        it->second.first = std::min(it->second.first, from), it->second.second = std::max(it->second.second, to);
    }
    return spans;
  };
  // Two contacts of the same two or more tracks, none of which has a row
  // between them that tells its fish, are one meeting: the looks cannot say
  // at which of the two the fish changed (the search broke that tie by
  // rounding), the paths through both can.
  std::vector<double> probe;
  auto tells_between = [&](std::size_t t, std::int64_t after, std::int64_t before) {
    for (std::int64_t f = after + 1; f < before; ++f) {
      const auto g = static_cast<std::size_t>(f);
      if (tells[t][g] && row_at[t][g] >= 0 &&
          features(*tracks[t].rows[static_cast<std::size_t>(row_at[t][g])], scene.dims, probe))
        return true;
    }
    return false;
  };
  for (bool merged = true; merged;) {
    merged = false;
    const auto spans = overall();
    std::vector<std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>>> by_track(n);
    std::set<std::pair<std::size_t, std::size_t>> listed;  // (root, track)
    for (std::size_t r = 0; r < run_span.size(); ++r) {
      const std::size_t root = runs.find(r), t = std::get<0>(run_span[r]);
      if (!listed.insert({root, t}).second) continue;
      const auto& span = spans.at(root);
      by_track[t].emplace_back(span.first, span.second, root);
    }
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> silent;  // (root, root after) -> tracks
    for (std::size_t t = 0; t < n; ++t) {
      auto& list = by_track[t];
      std::sort(list.begin(), list.end());
      for (std::size_t k = 1; k < list.size(); ++k) {
        const std::size_t a = runs.find(std::get<2>(list[k - 1])), b = runs.find(std::get<2>(list[k]));
        if (a == b) continue;
        if (std::get<0>(list[k]) <= std::get<1>(list[k - 1])) {
          runs.join(b, a);
          merged = true;
        } else if (!tells_between(t, std::get<1>(list[k - 1]), std::get<0>(list[k]))) {
          ++silent[{a, b}];
        }
      }
    }
    if (merged) continue;
    std::map<std::size_t, std::size_t> members;  // root -> tracks
    for (const auto& [root, t] : listed) ++members[root];
    for (const auto& [pair, count] : silent)
      if (count >= 2 && members[pair.first] == count && members[pair.second] == count &&
          runs.find(pair.first) != runs.find(pair.second)) {
        runs.join(pair.second, pair.first);
        merged = true;
      }
  }
  const auto spans = overall();
  std::map<std::size_t, std::map<std::size_t, std::pair<std::int64_t, std::int64_t>>> groups;  // root -> track -> span
  for (std::size_t r = 0; r < run_span.size(); ++r) {
    const std::size_t root = runs.find(r);
    groups[root].try_emplace(std::get<0>(run_span[r]), spans.at(root));
  }
  // Each track's contact spans in order; its stretches lie between them.
  std::vector<std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::size_t>>> track_contacts(n);
  for (const auto& [root, members] : groups) {
    if (members.size() < 2) continue;
    Contact c;
    c.from = std::numeric_limits<std::int64_t>::max(), c.to = -1;
    for (const auto& [t, span] : members) {
      c.tracks.push_back(t);
      c.from = std::min(c.from, span.first), c.to = std::max(c.to, span.second);
    }
    // The trade's frame: where two of its tracks come nearest.
    double nearest = std::numeric_limits<double>::infinity();
    c.boundary = c.from;
    for (std::int64_t f = c.from; f <= c.to; ++f)
      for (std::size_t i = 0; i < c.tracks.size(); ++i)
        for (std::size_t j = i + 1; j < c.tracks.size(); ++j) {
          const std::size_t a = c.tracks[i], b = c.tracks[j], g = static_cast<std::size_t>(f);
          if (row_at[a][g] == kNone || row_at[b][g] == kNone) continue;
          const double d = distance(place[a][g], place[b][g]);
          if (d < nearest) nearest = d, c.boundary = f;
        }
    c.before.assign(c.tracks.size(), -1);
    c.after.assign(c.tracks.size(), -1);
    for (std::size_t i = 0; i < c.tracks.size(); ++i)
      track_contacts[c.tracks[i]].push_back({members.at(c.tracks[i]), scene.contacts.size()});
    scene.contacts.push_back(std::move(c));
  }
  std::vector<double> x;
  for (std::size_t t = 0; t < n; ++t) {
    auto& list = track_contacts[t];
    std::sort(list.begin(), list.end());
    std::int64_t from = span_from[t];
    auto close_stretch = [&](std::int64_t to) -> std::ptrdiff_t {
      if (to < from) return -1;
      Stretch s{t, from, to, std::vector<double>(scene.dims + 2, 0.0), 0, {}};
      for (std::int64_t f = from; f <= to; ++f) {
        const std::size_t g = static_cast<std::size_t>(f);
        if (!tells[t][g] || row_at[t][g] < 0) continue;
        const std::size_t i = static_cast<std::size_t>(row_at[t][g]);
        if (!features(*tracks[t].rows[i], scene.dims, x)) continue;
        for (std::size_t k = 0; k < x.size(); ++k) s.sum[k] += x[k];
        ++s.rows;
        s.telling.push_back(i);
      }
      scene.stretches.push_back(std::move(s));
      return static_cast<std::ptrdiff_t>(scene.stretches.size() - 1);
    };
    for (const auto& [span, c] : list) {
      const std::ptrdiff_t before = close_stretch(span.first - 1);
      auto& contact = scene.contacts[c];
      const std::size_t i =
          static_cast<std::size_t>(std::find(contact.tracks.begin(), contact.tracks.end(), t) - contact.tracks.begin());
      contact.before[i] = before >= 0 ? before : -1;
      from = span.second + 1;
    }
    close_stretch(span_to[t]);
    // Each contact's stretch after: the one that starts right after it.
    for (std::size_t k = 0; k < list.size(); ++k) {
      auto& contact = scene.contacts[list[k].second];
      const std::size_t i =
          static_cast<std::size_t>(std::find(contact.tracks.begin(), contact.tracks.end(), t) - contact.tracks.begin());
      const std::int64_t start = list[k].first.second + 1;
      for (std::size_t s = 0; s < scene.stretches.size(); ++s)
        if (scene.stretches[s].track == t && scene.stretches[s].from == start)
          contact.after[i] = static_cast<std::ptrdiff_t>(s);
    }
  }
  // Stretches and contacts count their frames from the clip's first.
  return scene;
}

namespace {
// The lower Cholesky factor of the symmetric n x n matrix c, in place; false
// when it is not positive definite.
bool cholesky(std::vector<double>& c, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    double s = c[j * n + j];
    for (std::size_t k = 0; k < j; ++k) s -= c[j * n + k] * c[j * n + k];
    if (!(s > 0)) return false;
    const double d = std::sqrt(s);
    c[j * n + j] = d;
    for (std::size_t i = j + 1; i < n; ++i) {
      double v = c[i * n + j];
      for (std::size_t k = 0; k < j; ++k) v -= c[i * n + k] * c[j * n + k];
      c[i * n + j] = v / d;
    }
  }
  return true;
}

// Solves L L' a = b for a, given the factor L, in place.
void cholesky_solve(const std::vector<double>& l, std::size_t n, std::vector<double>& b) {
  for (std::size_t i = 0; i < n; ++i) {
    double v = b[i];
    for (std::size_t k = 0; k < i; ++k) v -= l[i * n + k] * b[k];
    b[i] = v / l[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    double v = b[i];
    for (std::size_t k = i + 1; k < n; ++k) v -= l[k * n + i] * b[k];
    b[i] = v / l[i * n + i];
  }
}
}  // namespace

// The spread of the looks about each stretch's own mean, factored; nothing
// when too few rows tell. The sampled rows' features are read and their
// products summed side by side, a block of rows at a time: each lane reads
// its own rows' features, then adds every row's products into its own rows
// of the matrix, so that each sum takes its terms in the rows' order, as one
// thread would (on 16 fish this was most of the looks' time).
std::optional<std::vector<double>> spread_factor(const Scene& scene, const std::vector<TrackState>& tracks) {
  const std::size_t d = scene.dims + 2;
  std::size_t total = 0;
  for (const auto& s : scene.stretches) total += s.rows > 1 ? s.rows : 0;
  if (total < 4 * d / 3 + 10) return std::nullopt;
  const std::size_t step = std::max<std::size_t>(1, total / kSpreadRows);
  // The sampled rows in order: (stretch, row of its track).
  std::vector<std::pair<std::size_t, std::size_t>> sampled;
  std::size_t k = 0;
  for (std::size_t s = 0; s < scene.stretches.size(); ++s) {
    if (scene.stretches[s].rows < 2) continue;
    for (std::size_t i : scene.stretches[s].telling)
      if (k++ % step == 0) sampled.emplace_back(s, i);
  }
  const std::size_t used = sampled.size();
  if (used < d + 10) return std::nullopt;
  std::vector<double> c(d * d, 0.0);
  const std::size_t lanes = std::clamp<std::size_t>(std::size_t(hardware_threads()), 1, kSpreadLanes);
  std::vector<double> x(std::min(used, kSpreadBlockRows) * d);
  for (std::size_t from = 0; from < used; from += kSpreadBlockRows) {
    const std::size_t count = std::min(kSpreadBlockRows, used - from);
    auto read = [&](std::size_t lane) {
      std::vector<double> f;
      for (std::size_t r = lane; r < count; r += lanes) {
        const auto [s, i] = sampled[from + r];
        const Stretch& st = scene.stretches[s];
        features(*tracks[st.track].rows[i], scene.dims, f);
        double* out = &x[r * d];
        for (std::size_t j = 0; j < d; ++j) out[j] = f[j] - st.sum[j] / static_cast<double>(st.rows);
      }
    };
    side_by_side_lanes(lanes, read);
    // Rows of the matrix dealt out in turn, so that each lane gets long and short ones.
    auto add = [&](std::size_t lane) {
      for (std::size_t r0 = 0; r0 < count; r0 += kSpreadTileRows) {
        const std::size_t r1 = std::min(count, r0 + kSpreadTileRows);
        for (std::size_t a = lane; a < d; a += lanes) {
          double* __restrict row = &c[a * d];
          std::size_t r = r0;
          // Four rows' products at once, added in the rows' order.
          for (; r + 4 <= r1; r += 4) {
            const double* __restrict x0 = &x[r * d];
            const double* __restrict x1 = x0 + d;
            const double* __restrict x2 = x1 + d;
            const double* __restrict x3 = x2 + d;
            const double a0 = x0[a], a1 = x1[a], a2 = x2[a], a3 = x3[a];
            for (std::size_t b = 0; b <= a; ++b) {
              double v = row[b];
              v += a0 * x0[b];
              v += a1 * x1[b];
              v += a2 * x2[b];
              v += a3 * x3[b];
              row[b] = v;
            }
          }
          for (; r < r1; ++r) {
            const double* __restrict xr = &x[r * d];
            const double xa = xr[a];
            for (std::size_t b = 0; b <= a; ++b) row[b] += xa * xr[b];
          }
        }
      }
    };
    side_by_side_lanes(lanes, add);
  }
  double trace = 0;
  for (std::size_t a = 0; a < d; ++a) trace += c[a * d + a] / static_cast<double>(used);
  for (std::size_t a = 0; a < d; ++a)
    for (std::size_t b = 0; b <= a; ++b) {
      double v = c[a * d + b] / static_cast<double>(used);
      if (a != b) v *= 1.0 - kShrink;
      else v += 1e-9 * trace / static_cast<double>(d) + 1e-12;
      c[a * d + b] = c[b * d + a] = v;
    }
  if (!cholesky(c, d)) return std::nullopt;
  return c;
}

// Each stretch's log likelihood of being each fish's, weighted.
Looks looks_of(const Scene& scene, const std::vector<double>& factor, const std::vector<std::vector<double>>& means) {
  const std::size_t d = scene.dims + 2, m = means.size();
  Looks out{std::vector<std::vector<double>>(m), std::vector<double>(m)};
  for (std::size_t k = 0; k < m; ++k) {
    out.weight[k] = means[k];
    cholesky_solve(factor, d, out.weight[k]);
    double v = 0;
    for (std::size_t j = 0; j < d; ++j) v += out.weight[k][j] * means[k][j];
    out.offset[k] = -0.5 * v;
  }
  return out;
}

std::vector<std::vector<double>> likelihoods(const Scene& scene, const std::vector<double>& factor,
                                             const std::vector<std::vector<double>>& means) {
  const std::size_t d = scene.dims + 2;
  const Looks looks = looks_of(scene, factor, means);
  const auto& a = looks.weight;
  const auto& b = looks.offset;
  const std::size_t m = means.size();
  std::vector<std::vector<double>> ll(scene.stretches.size(), std::vector<double>(m, 0.0));
  for (std::size_t s = 0; s < scene.stretches.size(); ++s) {
    const auto& st = scene.stretches[s];
    if (st.rows == 0) continue;
    for (std::size_t k = 0; k < m; ++k) {
      double v = static_cast<double>(st.rows) * b[k];
      for (std::size_t j = 0; j < d; ++j) v += a[k][j] * st.sum[j];
      ll[s][k] = kRowWeight * v;
    }
  }
  return ll;
}

}  // namespace zorvela::group_tracker::ident
