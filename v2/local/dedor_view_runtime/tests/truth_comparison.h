#pragma once
// A two-view document against the scene generator's truth: the stereo rows'
// 3-D error and the identities' switches, for the tests and the benchmarks.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "group_tracker/identity_score.h"

namespace zorvela::dedor_view_runtime::testing {

struct TruthComparison {
  std::vector<double> stereo_errors_mm;  // per stereo row, to the nearest true centre of its frame
  group_tracker::IdentityScore score;
  std::vector<std::size_t> rows_per_track;
  std::int64_t rows_without_cm = 0;
};

// The identity scorer matches in a plane: a generic view of the tank in which
// two fish coincide only when they coincide in 3-D (a crossing seen by the
// side or the top camera alone stays apart).
inline group_tracker::ScoredPoint generic_view(std::int64_t frame, const std::string& identity, double x, double depth,
                                               double height) {
  return {frame, identity, x, 0.8 * depth + 0.6 * height};
}

inline TruthComparison compare_with_truth(const json::Value& doc, const json::Value& truth) {
  std::vector<group_tracker::ScoredPoint> true_points, tracked;
  std::map<std::int64_t, std::vector<std::array<double, 3>>> centres;
  for (const auto& t : truth["truth"]) {
    const std::int64_t frame = t["frame"].get<std::int64_t>() + 1;
    for (const auto& fish : t["fish"]) {
      const auto& c = fish["centre3d"];
      true_points.push_back(generic_view(frame, fish["identity"], c[0], c[1], c[2]));
      centres[frame].push_back({c[0].get<double>(), c[1].get<double>(), c[2].get<double>()});
    }
  }
  TruthComparison out;
  for (const auto& track : doc["tracks"]) {
    out.rows_per_track.push_back(track["rows"].size());
    for (const auto& row : track["rows"]) {
      const auto& cm = row["world_3d_cm"];
      if (!cm.is_object()) {
        ++out.rows_without_cm;
        continue;
      }
      tracked.push_back(generic_view(row["frame"], track["identity_id"], cm["x_cm"], cm["depth_cm"], cm["height_cm"]));
      if (cm["measurement_mode"] != "stereo") continue;
      double best = std::numeric_limits<double>::infinity();
      for (const auto& c : centres[row["frame"].get<std::int64_t>()])
        best = std::min(best, std::hypot(cm["x_cm"].get<double>() - c[0], cm["depth_cm"].get<double>() - c[1],
                                         cm["height_cm"].get<double>() - c[2]));
      out.stereo_errors_mm.push_back(10.0 * best);
    }
  }
  out.score = group_tracker::score_identities(true_points, tracked, 3.0);
  return out;
}

}  // namespace zorvela::dedor_view_runtime::testing
