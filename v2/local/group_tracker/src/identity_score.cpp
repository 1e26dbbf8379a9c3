#include "group_tracker/identity_score.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "group_tracker/assignment.h"

namespace zorvela::group_tracker {

IdentityScore score_identities(const std::vector<ScoredPoint>& truth, const std::vector<ScoredPoint>& track,
                               double radius_px) {
  std::map<std::int64_t, std::pair<std::vector<const ScoredPoint*>, std::vector<const ScoredPoint*>>> frames;
  for (const auto& p : truth) frames[p.frame].first.push_back(&p);
  for (const auto& p : track) frames[p.frame].second.push_back(&p);
  IdentityScore s;
  std::map<std::string, std::string> last;  // true fish -> tracker identity it was matched to
  std::map<std::string, std::set<std::string>> runs_seen;
  std::map<std::string, std::int64_t> runs;
  for (const auto& [frame, both] : frames) {
    const auto& [fish, points] = both;
    s.truth_points += static_cast<std::int64_t>(fish.size());
    if (fish.empty() || points.empty()) continue;
    // Rows <= columns for the solver: put the larger side in the columns.
    const bool fish_rows = fish.size() <= points.size();
    const auto& rows = fish_rows ? fish : points;
    const auto& cols = fish_rows ? points : fish;
    std::vector<std::vector<double>> cost(rows.size(), std::vector<double>(cols.size()));
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < cols.size(); ++c) {
        const double d = distance({rows[r]->x, rows[r]->y}, {cols[c]->x, cols[c]->y});
        cost[r][c] = d <= radius_px ? d : 1e9;
      }
    const auto a = hungarian_minimize(cost);
    std::vector<std::tuple<std::string, std::string, std::string>> changes;  // fish, from, to
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (a[r] < 0 || cost[r][a[r]] > radius_px) continue;
      const ScoredPoint* f = fish_rows ? rows[r] : cols[a[r]];
      const ScoredPoint* t = fish_rows ? cols[a[r]] : rows[r];
      ++s.matched;
      auto it = last.find(f->identity);
      if (it == last.end()) {
        runs[f->identity] = 1;
      } else if (it->second != t->identity) {
        changes.emplace_back(f->identity, it->second, t->identity);
        ++runs[f->identity];
      }
      last[f->identity] = t->identity;
    }
    std::vector<bool> counted(changes.size(), false);
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (counted[i]) continue;
      counted[i] = true;
      ++s.switches;
      for (std::size_t j = i + 1; j < changes.size(); ++j)
        if (!counted[j] && std::get<1>(changes[j]) == std::get<2>(changes[i]) &&
            std::get<2>(changes[j]) == std::get<1>(changes[i])) {
          counted[j] = true;  // the other half of an exchange
          break;
        }
    }
  }
  for (const auto& [fish, n] : runs) s.fragments += n - 1;
  s.coverage = s.truth_points ? static_cast<double>(s.matched) / static_cast<double>(s.truth_points) : 0.0;
  return s;
}

}  // namespace zorvela::group_tracker
