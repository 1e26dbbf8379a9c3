#pragma once
// The detections' fragments queued for the classifier's batch, with the
// proposals inside the arena.
#include <vector>

#include <opencv2/core/mat.hpp>

#include "box_memory.h"
#include "detect_region/detect_region.h"
#include "detection_core/detector.h"
#include "sidepair_tracker/run_state.h"
#include "tracker_common.h"

namespace zorvela::sidepair_tracker::detail {

struct Proposal {
  int rank;
  Value score;
  int cx, cy, w, h;
};

// A detection whose fragment waits for the classifier.
struct PendingCrop {
  Value det_conf;
  int cx, cy;
  Box fragment, expanded;
};

// The detections' fragments for the classifier, in detection order, with the
// proposals inside the arena.
void scan_fragments(const DetectionSetUp& s, int img_h, int img_w, const cv::Mat& frame,
                    const detect_region::DetectRegionTransform& transform,
                    const std::vector<detection_core::Result>& detections, std::vector<cv::Mat>& fragments,
                    std::vector<PendingCrop>& pending, std::vector<Proposal>* proposals, LastBoxes& last);

// The detection a frame's pass keeps: the first of the highest detector confidence.
std::size_t kept_detection(const std::vector<PendingCrop>& pending);

}  // namespace zorvela::sidepair_tracker::detail
