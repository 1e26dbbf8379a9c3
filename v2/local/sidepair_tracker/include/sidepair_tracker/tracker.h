#pragma once
// The recorded-video single-fish tracker, from the command line to the
// published track: task checks, detector and classifier set-up, the frame loop
// with its detector pass and fall-backs, the track rows, preview frames and
// the end of run. Returns the process exit status.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/pyrepr.h"
#include "detection_core/profiles.h"
#include "sidepair_functions/classify.h"

namespace zorvela::sidepair_tracker {

struct TrackerOptions {
  // The folder that holds the tracker (model folders "fishmodels" and
  // "detectors" beneath it); the runtime's local folder by default.
  std::optional<std::string> fish_dir;
  // Expected model digests; the shipped ones by default.
  std::optional<detection_core::ModelIntegrityTable> integrity;
  // Where the caller classifies a detection's fragment itself (a Python
  // caller's own analize_predict): (fish_scoring, record), or nothing to
  // classify it here.
  std::function<std::optional<std::pair<bool, pyrepr::Value>>(
      sidepair::PoseModel& model, const cv::Mat& fragment, const pyrepr::Value& x, const pyrepr::Value& y,
      const pyrepr::Value& w, const pyrepr::Value& h, const std::string& detector)>
      classify_fragment;
};

// argv: program name, task-file path, mode word.
int run_tracker(const std::vector<std::string>& argv, const TrackerOptions& options = {});

}  // namespace zorvela::sidepair_tracker
