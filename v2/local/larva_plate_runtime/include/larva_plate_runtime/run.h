#pragma once
// The plate run: every well of a plate video tracked in one call, leaving per
// well one track file and one manifest, published only when the run completes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "detection_core/profiles.h"
#include "larva_plate_runtime/canvas.h"

namespace zorvela::larva_plate {

using ProgressFn = std::function<void(std::int64_t processed, std::int64_t total, double fps, const std::string& stage,
                                      const json::Value& telemetry)>;
using PreviewFn = std::function<void(const std::function<cv::Mat()>& renderer)>;
using OpenVideoFn = std::function<std::unique_ptr<VideoReader>(const std::string& path)>;

struct RunRequest {
  json::Value task;
  std::string v2_root, fish_root;
  ProgressFn progress;  // each may be empty
  std::function<bool()> cancelled;
  PreviewFn preview_frame;
  // The expected model file; the product's V57 entry unless a test passes its own.
  detection_core::ModelIntegrity integrity = detection_core::product_model_integrity().fry_plate_pose_v57;
  OpenVideoFn open_video;  // empty: OpenCV's reader
};

// CPU threads of the session: the task's fry_pose_v57_cpu_threads by int()
// rules (unconvertible or absent: min(8, processors)), capped to 1..16.
int session_threads(const json::Value& task);

// The 28-member result record. Errors: MissingFile, Interrupted, InvalidValue
// or std::runtime_error with the run's messages.
json::Value run_fry_plate_v57_tracking(const RunRequest& request);

}  // namespace zorvela::larva_plate
