#pragma once
// Pair costs, the near-duplicate merge, the rectangular Hungarian solver, the
// global frame assignment, reacquisition after detector merges, and the
// start and update of an identity with its rows.
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "group_tracker/records.h"

namespace zorvela::group_tracker {

double distance(const Point& a, const Point& b);

// (representatives sorted by (x, y), number of detections absorbed).
std::pair<std::vector<Detection>, std::size_t> collapse_near_duplicate_detections(
    const std::vector<Detection>& detections, double distance_px);
// The same over detections held elsewhere: only the representatives are copied.
std::pair<std::vector<Detection>, std::size_t> collapse_near_duplicate_detections(
    const std::vector<const Detection*>& detections, double distance_px);
// The same without copies: the representatives are pointers into `detections`.
std::pair<std::vector<const Detection*>, std::size_t> collapse_near_duplicate_detections_held(
    const std::vector<const Detection*>& detections, double distance_px);

double size_penalty(const TrackState& track, const Detection& detection);
double velocity_penalty(const TrackState& track, const Detection& detection, std::int64_t frame);
double appearance_penalty(const TrackState& track, const Detection& detection);
// Absent when the detection lies outside the track's motion gate.
std::optional<double> assignment_cost(const TrackState& track, const Detection& detection, std::int64_t frame,
                                      const SchoolTrackingConfig& config);

// Column per row (-1 for none) of a rows <= columns min-cost matrix. Only the
// first row's length of columns is read; a shorter row raises out_of_range.
std::vector<int> hungarian_minimize(const std::vector<std::vector<double>>& cost_matrix);

double missed_cost(const TrackState& track, const SchoolTrackingConfig& config);
using CostMatrix = std::vector<std::vector<std::optional<double>>>;
bool is_assignment_ambiguous(const CostMatrix& cost_matrix, std::size_t track_index, std::size_t detection_index,
                             double assigned_cost, const SchoolTrackingConfig& config);
std::vector<Assignment> assign_global(const std::vector<TrackState*>& tracks, const std::vector<Detection>& detections,
                                      std::int64_t frame, const SchoolTrackingConfig& config);
std::vector<Assignment> assign_reacquisitions(const std::vector<TrackState*>& tracks,
                                              const std::vector<Detection>& detections, std::int64_t frame,
                                              const SchoolTrackingConfig& config,
                                              const std::set<std::size_t>& assigned_track_indexes,
                                              const std::set<std::size_t>& assigned_detection_indexes);
// The two above over detections held elsewhere, by pointer.
std::vector<Assignment> assign_global_held(const std::vector<TrackState*>& tracks,
                                           const std::vector<const Detection*>& detections, std::int64_t frame,
                                           const SchoolTrackingConfig& config);
std::vector<Assignment> assign_reacquisitions_held(const std::vector<TrackState*>& tracks,
                                                   const std::vector<const Detection*>& detections, std::int64_t frame,
                                                   const SchoolTrackingConfig& config,
                                                   const std::set<std::size_t>& assigned_track_indexes,
                                                   const std::set<std::size_t>& assigned_detection_indexes);

struct RowOptions {
  std::string assignment_solver = ASSIGNMENT_SOLVER;
  bool identity_ambiguity = false;
  bool occlusion_lock_active = false;
  double kinematic_uncertainty = 0.0;
};
Row row_from_detection(const Detection& detection, const TrackState& track, double fps, double cost,
                       std::int64_t missed_before_assignment, const RowOptions& options = {});
TrackState start_track(std::int64_t identity_index, const Detection& detection, const SchoolTrackingConfig& config);
void update_track(TrackState& track, const Detection& detection, double cost, const SchoolTrackingConfig& config,
                  bool identity_ambiguity = false);

}  // namespace zorvela::group_tracker
