#pragma once
// The every-frame decoder of the older plate lane: per well, the body
// component the head, centre and tail heatmaps support best, and the three
// keypoints at their strongest responses inside it. No history, no traversal.
#include <array>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larva_pose_runtime/record.h"

namespace zorvela::onnx {
class InferenceSession;
}

namespace zorvela::larva_plate_tracker {

using Points3 = std::array<std::array<float, 2>, 3>;  // head, centre, tail as (x, y)

// heading_degrees, bend_degrees, body_axis_length_pixels, pose_class.
larva_pose::Record fast_pose_from_points(const Points3& points);

// The mask pixel nearest to the point (rounded half to even and clamped
// first); the clamped point itself on an empty mask.
std::array<float, 2> nearest_mask_point(const cv::Mat& mask, double x, double y);

// Below this body logit the logistic is far under the body threshold: no
// pixel there is labelled, and only labelled pixels of the head, centre and
// tail maps (channels 2-4) are read.
inline constexpr float FAST_BODY_LOGIT_FLOOR = -1.0f;

// One result per well from the batch (N x 3 x S x S) and the network's logits
// (N x C x S x S, C >= 5). Of the batch only the unsigned contrast is read:
// `contrast` is its channel (a batch of that plane alone: 0).
std::vector<larva_pose::Record> fast_decode_logits(const cv::Mat& inputs, const cv::Mat& logits, int contrast = 2);

// One network run on the batch, then fast_decode_logits.
std::vector<larva_pose::Record> fast_decode_batch(onnx::InferenceSession& session, const cv::Mat& inputs);

// The same from the wells' crops of the frame and of the background: each
// well's input is written (make_input) right before the network reads it,
// so it is still in the core's cache, and only its unsigned contrast is kept
// for the decode, in `contrasts` (N x 1 x S x S, its buffer reused).
std::vector<larva_pose::Record> fast_decode_crops(onnx::InferenceSession& session,
                                                  const std::vector<cv::Mat>& current_crops,
                                                  const std::vector<cv::Mat>& background_crops, cv::Mat& contrasts);

}  // namespace zorvela::larva_plate_tracker
