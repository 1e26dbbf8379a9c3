#pragma once
// Scoring tracker identities against true fish: per frame, tracker points are
// matched one to one to visible true fish within a radius (least total
// distance); a switch is a true fish whose matched tracker identity changes,
// an exchange of two identities in one frame counting once.
#include <cstdint>
#include <string>
#include <vector>

namespace zorvela::group_tracker {

struct ScoredPoint {
  std::int64_t frame = 0;
  std::string identity;
  double x = 0, y = 0;
};

struct IdentityScore {
  std::int64_t switches = 0;
  std::int64_t fragments = 0;      // runs of one tracker identity per true fish, beyond the first
  std::int64_t matched = 0;        // true points with a tracker point
  std::int64_t truth_points = 0;   // visible true points
  double coverage = 0.0;           // matched / truth_points
};

IdentityScore score_identities(const std::vector<ScoredPoint>& truth, const std::vector<ScoredPoint>& track,
                               double radius_px);

}  // namespace zorvela::group_tracker
