#pragma once
// What every part of the tracker's run uses: the status a refusal ends the
// process with, the console line and the task's values read as Python reads them.
#include <filesystem>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "common/pyrepr.h"
#include "detection_core/detector.h"
#include "sidepair_functions/flags.h"
#include "tracker_timing/tracker_timing.h"

namespace zorvela::sidepair_tracker::detail {

namespace stdfs = std::filesystem;
using pyrepr::Value;
using tracker_timing::monotonic_seconds;
namespace sp = zorvela::sidepair;

// A refusal or set-up failure: its lines are already written; the process ends with this status.
struct Exit {
  int status;
};

void line(const std::string& text);

std::string pystr(const json::Value& v);
std::string pystr(double v);

Value cfg(const json::Value& config, const char* key);
Value cfg_or(const json::Value& config, const char* key, json::Value fallback);
bool json_truthy(const json::Value& v);

Value opt(const std::optional<double>& v);

// The window's brightness and contrast step; 255 and 127 leave the image as it is.
cv::Mat brightness_contrast(const cv::Mat& img, int brightness, int contrast);

// The fish detector's every view of every frame, kept only where pixels are
// byte for byte the same: the detectors share the frames out among workers,
// and a track must not depend on which took which.
void keep_results_exact(detection_core::Detector& detector);

// How the detector's input is cut from the frame, as the status and every row name it.
extern const char* kDetectRegionStrategy;

}  // namespace zorvela::sidepair_tracker::detail
