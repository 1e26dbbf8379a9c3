#pragma once
// The lanes that detect ahead of the frame loop: each worker's own networks
// and buffers, and what it found on a frame before the loop reached it.
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "crop_queue.h"
#include "detect_region/detect_region.h"
#include "detection_core/detector.h"
#include "sidepair_tracker/fragment.h"
#include "sidepair_tracker/model_loading.h"

namespace zorvela::sidepair_tracker::detail {

// One worker's own networks and buffers: OpenCV's networks and the
// classifier keep per-run state, so no two threads share one.
struct DetectorLane {
  detection_core::Detector* detector = nullptr;
  std::unique_ptr<detection_core::Detector> own_detector;
  std::unique_ptr<PoseClassifierModel> model;
  std::unique_ptr<FrameCropScores> scores;
  cv::Mat detector_frame;
  std::vector<cv::Mat> fragments;
  std::vector<PendingCrop> pending;
};

// Each worker's inference threads: the cores the workers get (all but the
// loop's and the decoder's) shared out among them.
int lane_threads(int workers);

// How many frames the decoder runs ahead: up to 16, in at most about 48 MB.
int frames_ahead(double width, double height);

// What a worker found on one frame before the frame loop reached it.
struct FrameAhead {
  bool detected = false;
  detect_region::DetectRegionTransform transform;
  std::vector<detection_core::Result> detections;
  json::Value profile;
  double region_seconds = 0, classifier_seconds = 0;
  bool classifier_ran = false;
  std::unique_ptr<FrameCropScores> scores;  // rows over the loop's own classifier
  bool masked = false;
  cv::Mat mask;                         // the background model's mask, when it learned ahead
  std::uint64_t background_ticket = 0;  // whole once the banded model has learned this
};

}  // namespace zorvela::sidepair_tracker::detail
