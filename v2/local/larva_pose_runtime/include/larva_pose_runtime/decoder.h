#pragma once
// The pose decoder: the network output of one well crop becomes a pose
// result record (candidates measured and scored, one body chosen, head,
// centre and tail decoded), or a not-found record saying why.
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larva_pose_runtime/pose.h"
#include "larva_pose_runtime/record.h"
#include "larva_pose_runtime/selection.h"
#include "larva_pose_runtime/skeleton.h"

namespace zorvela::larva_pose {

// What decode_pose calls in place of the module's own services; an empty
// one leaves that service as it is.
struct DecodeServices {
  std::function<Pruning(const cv::Mat& mask, const cv::Mat* current_intensity)> extend_short_edge_body_with_dark_line;
  std::function<Pruning(const cv::Mat& mask, const cv::Mat& head, const cv::Mat& tail, const NeuralAxisOptions&)>
      prune_mask_to_neural_axis;
  std::function<Record(const cv::Mat& mask, const AnatomicalOptions&)> anatomical_pose_from_mask;
  std::function<Record(const cv::Mat& keypoints_xy)> pose_from_keypoints;
};

struct DecodeOptions {
  double body_threshold = 0.5;
  std::string keypoint_decoder = "anatomical";
  const cv::Mat* foreground_evidence = nullptr;
  const cv::Mat* head_appearance_evidence = nullptr;
  const cv::Mat* current_intensity = nullptr;
  bool enable_foreground_recovery = false;
  bool enable_appearance_recovery = true;
  bool enable_independent_appearance_candidates = true;
  bool enable_neural_axis_pruning = false;
  std::string orientation_profile = "anatomical_appearance_v1";
  const DecodeServices* services = nullptr;
};

// `logits`: one plane per channel (at least 5), any depth.
Record decode_pose(const Planes& logits, const DecodeOptions& options = {});

// The probability stack decode_pose makes of its logits: C x H x W float32,
// each the logistic32 of its logit.
cv::Mat pose_probabilities(const Planes& logits);
// The same in place, element by element, over a continuous float32 array of
// any shape (a batch's logits at once).
void to_pose_probabilities(cv::Mat& logits);
// decode_pose on a stack pose_probabilities made (C >= 5 x H x W float32,
// continuous); the record keeps the stack itself, not a copy.
Record decode_pose_probabilities(const cv::Mat& stack, const DecodeOptions& options = {});

// The candidate measurement, for a region (8-bit, non-zero = region) of the
// probability stack's grid; nullopt for regions under 4 pixels.
std::optional<Record> measure_candidate(const cv::Mat& region, std::int64_t label, const std::string& source,
                                        const Planes& probabilities, const cv::Mat* foreground_evidence);

// The body among the candidates (index), or nullopt when foreground evidence
// was given and none is eligible. The list must not be empty.
std::optional<std::size_t> select_body(const std::vector<const Record*>& candidates, const std::vector<cv::Mat>& masks,
                                       bool has_foreground, int height, int width);

// The float32 logistic of a logit after the decoder's clean-up.
float logistic32(float logit);

// max(12, round(height * width * 0.00045)): smaller primary appearance regions are too small.
std::int64_t appearance_small_bound(int height, int width);

// max(100, round(height * width * 0.0027)), halves to even.
std::int64_t appearance_area_bound(int height, int width);
// The primary appearance thresholds for a clipped P88-derived first value.
std::vector<double> primary_thresholds(double primary_threshold);

}  // namespace zorvela::larva_pose
