#pragma once
// Scoring tracker identities against true fish: per frame, tracker points are
// matched one to one to visible true fish within a radius (least total
// distance); a switch is a true fish whose matched tracker identity changes,
// an exchange of two identities in one frame counting once. IDF1 pairs each
// true fish with at most one tracker identity for the whole clip, so that the
// frames in which each pair lies within the radius are most.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::group_tracker {

struct ScoredPoint {
  std::int64_t frame = 0;
  std::string identity;
  double x = 0, y = 0;
  double radius = 0;  // on a true point: its own match radius when above 0
};

struct IdentityScore {
  std::int64_t switches = 0;
  std::int64_t fragments = 0;     // runs of one tracker identity per true fish, beyond the first
  std::int64_t matched = 0;       // true points with a tracker point
  std::int64_t truth_points = 0;  // visible true points
  double coverage = 0.0;          // matched / truth_points
  std::int64_t track_points = 0;  // tracker points that can be judged (see full_frame_count)
  std::int64_t false_points = 0;  // of those, the ones matched to no true point
  double precision = 0.0;         // 1 - false_points / track_points
  std::int64_t id_true_positives = 0;
  double idf1 = 0.0;  // 2 IDTP / (truth_points + track_points)
};

// full_frame_count: when above 0, a tracker point with no true point near it
// counts as false only in frames whose truth holds at least that many fish
// (a reference that lost fish cannot say a point is wrong).
IdentityScore score_identities(const std::vector<ScoredPoint>& truth, const std::vector<ScoredPoint>& track,
                               double radius_px, std::int64_t full_frame_count = 0);

// A track document's identity rows that passed QC, as the scorer takes them.
std::vector<ScoredPoint> valid_track_points(const json::Value& document);

}  // namespace zorvela::group_tracker
