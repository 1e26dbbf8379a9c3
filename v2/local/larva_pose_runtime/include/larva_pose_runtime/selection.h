#pragma once
// Judging and repairing decoded poses: completeness, the choice between the
// local and the long-term-background pose, the dark-foreground refinement and
// the cut of a plate loop back to the local endpoint.
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larva_pose_runtime/record.h"

namespace zorvela::larva_pose {

inline constexpr const char* RUNTIME_DECODER_ID = "hybrid_temporal_appearance_anatomical_v4";
inline constexpr const char* ORIENTATION_PROFILE = "neural_head_priority_v1";

// What the scores read of a pose result record, optional numbers already read
// falsy-to-zero (absent, None, 0 and False give 0.0).
struct PoseEvidence {
  bool found = false;
  std::optional<double> explicit_axis_fraction;  // body_axis_length_fraction_of_crop
  bool has_mask = false;
  int mask_height = 0, mask_width = 0;
  double axis_length_pixels = 0.0;  // pose.body_axis_length_pixels
  double semantic_owner_score = 0.0, angular_coverage = 0.0, inner_annular_penalty = 0.0,
         oversized_penalty = 0.0;  // selected_component
  double foreground_support = 0.0, confidence = 0.0;
};
PoseEvidence pose_evidence(const Record& result);

double pose_axis_fraction(const PoseEvidence& e);
double pose_completeness_score(const PoseEvidence& e);
bool pose_requires_global_fallback(const PoseEvidence& e);

struct PoseChoice {
  bool global = false;  // the long-term-background pose was chosen
  const char* background_source = "local_temporal_background";
  Record background_alternatives;
};
PoseChoice choose_local_or_global(const PoseEvidence& local, const PoseEvidence& global);
// The chosen record's shallow copy with the two keys set.
Record choose_local_or_global_pose(const Record& local_result, const Record& global_result);

// Channel-first stacks as one plane per channel.
using Planes = std::vector<cv::Mat>;

// The keys a refinement or reconciliation writes over the input record, in
// order, or nullopt when it declines (the caller keeps its record).
// head_appearance, when given, is head_appearance_from_channel(channels[1])
// as the caller already has it.
std::optional<Record> dark_foreground_overlay(const cv::Mat& mask, const Planes& probabilities, const Planes& channels,
                                              const std::string& orientation_profile,
                                              const cv::Mat* head_appearance = nullptr);
std::optional<Record> refine_pose_with_dark_foreground(const Record& result, const Planes& channels,
                                                       const std::string& orientation_profile,
                                                       const cv::Mat* head_appearance = nullptr);

std::optional<Record> closed_loop_overlay(const cv::Mat& local_keypoints, const cv::Mat& global_keypoints,
                                          const cv::Mat& global_mask, const Planes& probabilities,
                                          const Planes& global_channels, const std::string& orientation_profile);
std::optional<Record> reconcile_closed_loop_with_local_endpoint(const Record& local_result, const Record& global_result,
                                                                const Planes& global_channels,
                                                                const std::string& orientation_profile);

// A refinement level's pose is kept when its axis spans 0.1 to 0.72 of the
// crop's longer side and its mask holds at least 18 pixels.
bool refinement_level_accepted(double axis_fraction, int area);

// Head-appearance evidence from the signed appearance channel: -channel clipped to [0, 1].
cv::Mat head_appearance_from_channel(const cv::Mat& signed_appearance);

}  // namespace zorvela::larva_pose
