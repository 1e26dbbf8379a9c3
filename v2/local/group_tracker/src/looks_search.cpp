// The search over labellings: which fish each stretch holds, carried from
// the anchor stretch through every contact to both ends of the clip, by a
// beam of whole-school pairings or, for a small school, over every labelling.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "looks.h"

namespace zorvela::group_tracker::ident {

// The orders a contact may give its tracks: every permutation of a small
// contact, else the link's and each exchange of two.
std::vector<std::vector<std::size_t>> orders(std::size_t k) {
  std::vector<std::vector<std::size_t>> out;
  std::vector<std::size_t> p(k);
  for (std::size_t i = 0; i < k; ++i) p[i] = i;
  if (k <= kFullPermutation) {
    do out.push_back(p);
    while (std::next_permutation(p.begin(), p.end()));
    return out;
  }
  out.push_back(p);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j) {
      auto q = p;
      std::swap(q[i], q[j]);
      out.push_back(q);
    }
  return out;
}

namespace {
// What the search chose at one contact: the fish each of its tracks holds on
// its near and far side, and the fish of each of its far stretches.
void note_step(std::size_t step, const Contact& c, bool forward, const Labels& chosen, const Labels& handed,
               std::vector<int>& fish_of, std::vector<std::vector<int>>& fish_before,
               std::vector<std::vector<int>>& fish_after) {
  const auto& far = forward ? c.after : c.before;
  const std::size_t k = c.tracks.size();
  auto& on_far = forward ? fish_after[step] : fish_before[step];
  auto& on_near = forward ? fish_before[step] : fish_after[step];
  on_far.assign(k, -1), on_near.assign(k, -1);
  for (std::size_t i = 0; i < k; ++i) {
    on_far[i] = chosen[c.tracks[i]], on_near[i] = handed[c.tracks[i]];
    if (far[i] >= 0) fish_of[static_cast<std::size_t>(far[i])] = chosen[c.tracks[i]];
  }
}

struct Beamed {
  Labels labels;
  double score;
  std::size_t parent, order;
};
}  // namespace

// Carries the pairings through `steps` (contacts, in the order met), each
// giving its tracks' stretches on the far side (`far`) the fish of the near
// side in some order. Returns the fish of every stretch met, and each
// step's margin (how much the best order of that step beat the next best,
// given what it was handed).
void carry(const Scene& scene, const std::vector<std::size_t>& steps, bool forward, const Labels& start,
           const std::vector<std::vector<double>>& ll, std::vector<int>& fish_of, std::vector<double>& margin,
           std::vector<std::vector<int>>& fish_before, std::vector<std::vector<int>>& fish_after) {
  std::vector<std::vector<Beamed>> layers;
  layers.push_back({Beamed{start, 0.0, 0, 0}});
  std::vector<std::vector<std::vector<std::size_t>>> order_sets(kMaxTracks + 1);
  // Per step, the whole-group orders of a large contact beyond its exchanges.
  std::vector<std::vector<std::vector<std::size_t>>> wider(steps.size());
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const Contact& c = scene.contacts[steps[s]];
    const auto& far = forward ? c.after : c.before;
    const std::size_t k = c.tracks.size();
    if (order_sets[std::min(k, kMaxTracks)].empty()) order_sets[std::min(k, kMaxTracks)] = orders(k);
    const auto& options = order_sets[std::min(k, kMaxTracks)];
    std::unordered_map<std::uint64_t, std::size_t> index;
    std::vector<Beamed> next;
    const auto& layer = layers.back();
    auto consider = [&](std::size_t p, const std::vector<std::size_t>& order, std::size_t o) {
      Beamed b{layer[p].labels, layer[p].score, p, o};
      std::size_t moved = 0;
      for (std::size_t i = 0; i < k; ++i) {
        b.labels[c.tracks[i]] = layer[p].labels[c.tracks[order[i]]];
        moved += order[i] != i;
        if (far[i] >= 0) b.score += ll[static_cast<std::size_t>(far[i])][b.labels[c.tracks[i]]];
      }
      b.score -= kMovePenalty * static_cast<double>(moved);
      std::uint64_t key = 0;
      for (std::size_t t = 0; t < kMaxTracks; ++t) key = key << 4 | b.labels[t];
      auto [it, fresh] = index.try_emplace(key, next.size());
      if (fresh) next.push_back(b);
      else if (b.score > next[it->second].score) next[it->second] = b;
    };
    // A contact too large for every order still gets, from each pairing
    // handed to it, the order its far stretches' looks like best as a
    // whole: with exchanges alone, three fish that went round one another
    // could only be righted by trading fish at the contacts around it.
    std::set<std::vector<std::size_t>> seen;
    std::vector<std::vector<double>> cost(k, std::vector<double>(k));
    for (std::size_t p = 0; p < layer.size(); ++p) {
      for (std::size_t o = 0; o < options.size(); ++o) consider(p, options[o], o);
      if (k <= kFullPermutation) continue;
      for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j)
          cost[i][j] = (i != j ? kMovePenalty : 0.0) -
                       (far[i] >= 0 ? ll[static_cast<std::size_t>(far[i])][layer[p].labels[c.tracks[j]]] : 0.0);
      const auto a = hungarian_minimize(cost);
      std::vector<std::size_t> order(k);
      std::size_t moved = 0;
      for (std::size_t i = 0; i < k; ++i) {
        order[i] = static_cast<std::size_t>(a[i]);
        moved += order[i] != i;
      }
      // The link's order and single exchanges are among the options already.
      if (moved <= 2 || !seen.insert(order).second) continue;
      wider[s].push_back(order);
      consider(p, order, options.size() + wider[s].size() - 1);
    }
    if (next.size() > kBeam) {
      std::nth_element(next.begin(), next.begin() + kBeam, next.end(),
                       [](const Beamed& l, const Beamed& r) { return l.score > r.score; });
      next.resize(kBeam);
    }
    layers.push_back(std::move(next));
  }
  // Back from the best end.
  std::size_t at = 0;
  for (std::size_t p = 1; p < layers.back().size(); ++p)
    if (layers.back()[p].score > layers.back()[at].score) at = p;
  for (std::size_t s = steps.size(); s-- > 0;) {
    const Beamed& b = layers[s + 1][at];
    const Beamed& handed = layers[s][b.parent];
    const Contact& c = scene.contacts[steps[s]];
    const auto& far = forward ? c.after : c.before;
    const std::size_t k = c.tracks.size();
    note_step(steps[s], c, forward, b.labels, handed.labels, fish_of, fish_before, fish_after);
    // The step's own margin: the looks of its far stretches alone, for its
    // chosen order against the best other (no evidence: no margin).
    const auto& options = order_sets[std::min(k, kMaxTracks)];
    double chosen = 0, other = -std::numeric_limits<double>::infinity();
    for (std::size_t o = 0; o < options.size() + wider[s].size(); ++o) {
      const auto& order = o < options.size() ? options[o] : wider[s][o - options.size()];
      double v = 0;
      for (std::size_t i = 0; i < k; ++i)
        if (far[i] >= 0) v += ll[static_cast<std::size_t>(far[i])][handed.labels[c.tracks[order[i]]]];
      if (o == b.order) chosen = v;
      else other = std::max(other, v);
    }
    margin[steps[s]] = chosen - other;
    at = b.parent;
  }
}

namespace {
// The best order of a contact's k tracks for the fish they were handed, by
// the looks of its far stretches as a whole: an exact assignment over
// subsets of tracks (k is small), a moved track costing as in the search.
double move_cost(const Contact& c) {
  return kMovePenalty - std::min(kLongestShare, kLongerContact * static_cast<double>(c.to - c.from + 1));
}

// Into `order` (k places), with `best` and `pick` (2^k places each) as scratch.
void whole_order_into(const Contact& c, const std::vector<std::ptrdiff_t>& far, const Labels& held,
                      const std::vector<std::vector<double>>& ll, double* best, std::uint8_t* pick,
                      std::size_t* order) {
  const std::size_t k = c.tracks.size(), masks = std::size_t{1} << k;
  const double moved = move_cost(c);
  std::fill(best, best + masks, -std::numeric_limits<double>::infinity());
  std::fill(pick, pick + masks, std::uint8_t{0});
  // Each far stretch's looks for each track's fish, read once.
  std::array<double, kMaxTracks * kMaxTracks> looks;
  for (std::size_t i = 0; i < k; ++i)
    if (far[i] >= 0)
      for (std::size_t j = 0; j < k; ++j) looks[i * k + j] = ll[static_cast<std::size_t>(far[i])][held[c.tracks[j]]];
  best[0] = 0;
  for (std::size_t mask = 0; mask < masks; ++mask) {
    if (best[mask] == -std::numeric_limits<double>::infinity()) continue;
    const auto i = static_cast<std::size_t>(std::popcount(mask));  // the next far stretch to pair
    if (i == k) continue;
    for (std::size_t open = ~mask & (masks - 1); open; open &= open - 1) {
      const auto j = static_cast<std::size_t>(std::countr_zero(open));
      double v = best[mask] - (i != j ? moved : 0.0);
      if (far[i] >= 0) v += looks[i * k + j];
      const std::size_t to = mask | std::size_t{1} << j;
      if (v > best[to]) best[to] = v, pick[to] = static_cast<std::uint8_t>(j);
    }
  }
  for (std::size_t mask = masks - 1, i = k; i-- > 0;) {
    order[i] = pick[mask];
    mask &= ~(std::size_t{1} << pick[mask]);
  }
}

std::vector<std::size_t> best_whole_order(const Contact& c, const std::vector<std::ptrdiff_t>& far, const Labels& held,
                                          const std::vector<std::vector<double>>& ll) {
  const std::size_t k = c.tracks.size(), masks = std::size_t{1} << k;
  std::vector<double> best(masks);
  std::vector<std::uint8_t> pick(masks);
  std::vector<std::size_t> order(k);
  whole_order_into(c, far, held, ll, best.data(), pick.data(), order.data());
  return order;
}
}  // namespace

// Every order of the fish, the first each track holding its own.
Labellings::Labellings(std::size_t tracks) : n(tracks), by_size(tracks + 1) {
  Labels p{};
  for (std::size_t t = 0; t < n; ++t) p[t] = static_cast<std::uint8_t>(t);
  do states.push_back(p);
  while (std::next_permutation(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n)));
}

// The place of a labelling in lexicographic order.
std::uint16_t Labellings::rank(const Labels& l) const {
  std::size_t r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t smaller = 0;
    for (std::size_t j = i + 1; j < n; ++j) smaller += l[j] < l[i];
    r = r * (n - i) + smaller;
  }
  return static_cast<std::uint16_t>(r);
}

const Labellings::Split& Labellings::split(const std::vector<std::size_t>& tracks) {
  auto [it, fresh] = splits.try_emplace(tracks);
  Split& sp = it->second;
  if (!fresh) return sp;
  std::vector<std::size_t> slots;  // the other tracks, then the contact's
  for (std::size_t t = 0; t < n; ++t)
    if (std::find(tracks.begin(), tracks.end(), t) == tracks.end()) slots.push_back(t);
  const std::size_t rest = slots.size(), k = tracks.size();
  slots.insert(slots.end(), tracks.begin(), tracks.end());
  std::size_t per = 1;
  for (std::size_t i = 2; i <= k; ++i) per *= i;
  sp.members.resize(states.size());
  sp.set_of.resize(states.size() / per);
  std::array<int, 256> set_index;
  set_index.fill(-1);
  for (std::size_t q = 0; q < states.size(); ++q) {
    // The state's place with the other tracks' fish first: its group, then its order within it.
    std::array<std::uint8_t, kMaxTracks> fish{};
    for (std::size_t i = 0; i < n; ++i) fish[i] = states[q][slots[i]];
    std::size_t code = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t smaller = 0;
      for (std::size_t j = i + 1; j < n; ++j) smaller += fish[j] < fish[i];
      code = code * (n - i) + smaller;
    }
    sp.members[code] = static_cast<std::uint16_t>(q);
    if (code % per != 0) continue;
    unsigned set = 0;
    for (std::size_t i = rest; i < n; ++i) set |= 1u << fish[i];
    if (set_index[set] < 0) {
      set_index[set] = static_cast<int>(sp.sets.size());
      sp.sets.push_back(static_cast<std::uint16_t>(set));
    }
    sp.set_of[code / per] = static_cast<std::uint8_t>(set_index[set]);
  }
  return sp;
}

const Labellings::Orders& Labellings::orders_of(std::size_t k) {
  Orders& o = by_size[k];
  if (!o.options.empty()) return o;
  o.options = orders(k);
  std::vector<std::uint8_t> p(k);
  for (std::size_t i = 0; i < k; ++i) p[i] = static_cast<std::uint8_t>(i);
  do o.perms.insert(o.perms.end(), p.begin(), p.end());
  while (std::next_permutation(p.begin(), p.end()));
  const std::size_t per = o.perms.size() / k;
  o.source.resize(per * o.options.size());
  std::vector<std::uint8_t> before(k);
  for (std::size_t t = 0; t < per; ++t)
    for (std::size_t x = 0; x < o.options.size(); ++x) {
      // Option x gives track i the fish track order[i] held.
      for (std::size_t i = 0; i < k; ++i) before[o.options[x][i]] = o.perms[t * k + i];
      std::size_t r = 0;
      for (std::size_t i = 0; i < k; ++i) {
        std::size_t smaller = 0;
        for (std::size_t j = i + 1; j < k; ++j) smaller += before[j] < before[i];
        r = r * (k - i) + smaller;
      }
      o.source[t * o.options.size() + x] = static_cast<std::uint16_t>(r);
    }
  return o;
}

namespace {
// One contact's step of the exact search over its groups of states (see
// Labellings): each state's best way in over the options in their order,
// the first of equals kept. Small contacts' sizes are fixed so the loops
// unroll. An unreached state (-inf) can never win a strict comparison, so
// it needs no test of its own.
struct Ways {
  const std::uint16_t* members;
  const std::uint8_t* set_of;
  const std::uint16_t* source;
  const double* gains;
  const double* score;
  double* next;
  std::uint16_t* back;
  double* held;
};

template <std::size_t FixedPer = 0, std::size_t FixedOptions = 0>
void best_ways_in(const Ways& w, std::size_t per_, std::size_t options_, std::size_t groups) {
  const std::size_t per = FixedPer ? FixedPer : per_, m = FixedOptions ? FixedOptions : options_;
  const double none = -std::numeric_limits<double>::infinity();
  double* held = w.held;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint16_t* members = w.members + g * per;
    bool any = false;
    for (std::size_t p = 0; p < per; ++p) any |= (held[p] = w.score[members[p]]) != none;
    if (!any) {
      for (std::size_t p = 0; p < per; ++p) w.next[members[p]] = none, w.back[members[p]] = 0;
      continue;
    }
    const double* gain_of = w.gains + std::size_t{w.set_of[g]} * per * m;
    for (std::size_t t = 0; t < per; ++t) {
      const std::uint16_t* source = w.source + t * m;
      const double* gain_in = gain_of + t * m;
      double best = none;
      std::uint16_t from = 0;
      for (std::size_t o = 0; o < m; ++o) {
        const std::size_t p = source[o];
        const double v = held[p] + gain_in[o];
        if (v > best) best = v, from = members[p];
      }
      w.next[members[t]] = best, w.back[members[t]] = from;
    }
  }
}
}  // namespace

// The same carry without a beam, for a school of up to kExactTracks tracks:
// every labelling of the tracks is a state and each keeps its best way
// there, so the pairing is the likeliest of all and no longer hangs on
// which labellings a beam happened to drop (a small change anywhere in the
// clip moved the cut and with it a long stretch's fish).
void carry_exact(const Scene& scene, Labellings& all, const std::vector<std::size_t>& steps, bool forward,
                 const std::vector<std::vector<double>>& ll, std::vector<int>& fish_of, std::vector<double>& margin,
                 std::vector<std::vector<int>>& fish_before, std::vector<std::vector<int>>& fish_after) {
  const auto& states = all.states;
  const std::size_t count = states.size();
  const double none = -std::numeric_limits<double>::infinity();
  auto& score = all.score;
  auto& next = all.next;
  score.assign(count, none);
  next.resize(count);
  score[0] = 0;  // the first state is every track holding its own fish
  // The scores after step s from those before it, and each state's way in
  // at `back`.
  auto advance = [&](std::size_t s, std::uint16_t* back) {
    const Contact& c = scene.contacts[steps[s]];
    const auto& far = forward ? c.after : c.before;
    const std::size_t k = c.tracks.size();
    const auto& ord = all.orders_of(k);
    const auto& options = ord.options;
    const std::size_t m = options.size(), per = ord.perms.size() / k;
    const auto& sp = all.split(c.tracks);
    const double moved = move_cost(c);
    auto gain = [&](const Labels& held, const auto& order) {
      double v = 0;
      for (std::size_t i = 0; i < k; ++i) {
        v -= order[i] != i ? moved : 0.0;
        if (far[i] >= 0) v += ll[static_cast<std::size_t>(far[i])][held[c.tracks[order[i]]]];
      }
      return v;
    };
    // Each option's gain once per set of fish on the contact's tracks and
    // order of them after it, laid out as the search below reads them.
    std::array<const double*, kMaxTracks> looks_of{};
    for (std::size_t i = 0; i < k; ++i)
      looks_of[i] = far[i] >= 0 ? ll[static_cast<std::size_t>(far[i])].data() : nullptr;
    auto& gains = all.gains;
    gains.resize(sp.sets.size() * per * m);
    for (std::size_t x = 0; x < sp.sets.size(); ++x) {
      std::array<std::uint8_t, kMaxTracks> fish{};
      for (unsigned f = 0, i = 0; f < all.n; ++f)
        if (sp.sets[x] >> f & 1) fish[i++] = static_cast<std::uint8_t>(f);
      double* out = gains.data() + x * per * m;
      for (std::size_t t = 0; t < per * m; ++t) {
        const std::size_t o = t % m;
        const std::uint8_t* before = ord.perms.data() + std::size_t{ord.source[t]} * k;
        const auto& order = options[o];
        // As gain() below, term by term.
        double v = 0;
        for (std::size_t i = 0; i < k; ++i) {
          v -= order[i] != i ? moved : 0.0;
          if (looks_of[i]) v += looks_of[i][fish[before[order[i]]]];
        }
        out[t] = v;
      }
    }
    // Each state's best way in, over the options in their order (the first
    // of equals kept, as when every state's options were tried in turn).
    all.held.resize(per);
    const Ways ways{
        sp.members.data(), sp.set_of.data(), ord.source.data(), gains.data(), score.data(), next.data(), back,
        all.held.data()};
    if (k == 2) best_ways_in<2, 2>(ways, per, m, count / per);
    else if (k == 3) best_ways_in<6, 6>(ways, per, m, count / per);
    else if (k == 4) best_ways_in<24, 24>(ways, per, m, count / per);
    else best_ways_in(ways, per, m, count / per);
    // A contact too large for every order also gets, from each state, the
    // order its far stretches' looks like best as a whole.
    if (k > kFullPermutation) {
      std::array<double, std::size_t{1} << kExactTracks> best;
      std::array<std::uint8_t, std::size_t{1} << kExactTracks> pick;
      std::array<std::size_t, kMaxTracks> order;
      for (std::size_t q = 0; q < count; ++q) {
        if (score[q] == none) continue;
        whole_order_into(c, far, states[q], ll, best.data(), pick.data(), order.data());
        Labels l = states[q];
        for (std::size_t i = 0; i < k; ++i) l[c.tracks[i]] = states[q][c.tracks[order[i]]];
        const std::uint16_t r = all.rank(l);
        const double v = score[q] + gain(states[q], order);
        if (v > next[r]) next[r] = v, back[r] = static_cast<std::uint16_t>(q);
      }
    }
    score.swap(next);
  };
  // Every step's ways in took two bytes a state (a two-hour session's
  // contacts some 265 MB): the scores are kept before every kWalkBackSteps-th
  // step only, and the walk back makes a stretch of steps' ways again from them.
  std::vector<std::vector<double>> kept;
  std::vector<std::uint16_t>& came = all.came;
  came.resize(count);
  for (std::size_t s = 0; s < steps.size(); ++s) {
    if (s % kWalkBackSteps == 0) kept.push_back(score);
    advance(s, came.data());
  }
  // Back from the best end.
  std::size_t at = static_cast<std::size_t>(std::max_element(score.begin(), score.end()) - score.begin());
  // Step s's pairing and margin, `from` the state it was entered from.
  auto walk_back = [&](std::size_t s, std::size_t from) {
    const Labels& b = states[at];
    const Labels& handed = states[from];
    const Contact& c = scene.contacts[steps[s]];
    const auto& far = forward ? c.after : c.before;
    const std::size_t k = c.tracks.size();
    note_step(steps[s], c, forward, b, handed, fish_of, fish_before, fish_after);
    // The step's own margin: the looks of its far stretches alone, for its
    // chosen order against the best other (no evidence: no margin).
    auto looks = [&](const std::vector<std::size_t>& order) {
      double v = 0;
      for (std::size_t i = 0; i < k; ++i)
        if (far[i] >= 0) v += ll[static_cast<std::size_t>(far[i])][handed[c.tracks[order[i]]]];
      return v;
    };
    std::vector<std::size_t> chosen(k);
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j)
        if (handed[c.tracks[j]] == b[c.tracks[i]]) chosen[i] = j;
    double other = none;
    for (const auto& order : all.orders_of(k).options)
      if (order != chosen) other = std::max(other, looks(order));
    if (k > kFullPermutation) {
      const auto whole = best_whole_order(c, far, handed, ll);
      if (whole != chosen) other = std::max(other, looks(whole));
    }
    margin[steps[s]] = looks(chosen) - other;
    at = from;
  };
  came.resize(std::min(steps.size(), kWalkBackSteps) * count);
  for (std::size_t stretch = kept.size(); stretch-- > 0;) {
    const std::size_t first = stretch * kWalkBackSteps, end = std::min(steps.size(), first + kWalkBackSteps);
    score = kept[stretch];
    for (std::size_t s = first; s < end; ++s) advance(s, came.data() + (s - first) * count);
    std::vector<double>().swap(kept[stretch]);
    for (std::size_t s = end; s-- > first;) walk_back(s, came[(s - first) * count + at]);
  }
}

}  // namespace zorvela::group_tracker::ident
