#include "tracker_common.h"

#include <iostream>
#include <utility>

#include <opencv2/core.hpp>

#include "nn_image_helpers/nn_image_helpers.h"

namespace zorvela::sidepair_tracker::detail {

void line(const std::string& text) { std::cout << text << std::endl; }

std::string pystr(const json::Value& v) { return pyrepr::str(pyrepr::from_json(v)); }
std::string pystr(double v) { return pyrepr::str(Value(v)); }

Value cfg(const json::Value& config, const char* key) { return pyrepr::from_json(json::member(config, key)); }
Value cfg_or(const json::Value& config, const char* key, json::Value fallback) {
  return pyrepr::from_json(json::member_or(config, key, std::move(fallback)));
}
bool json_truthy(const json::Value& v) { return pyrepr::truthy(pyrepr::from_json(v)); }

Value opt(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

cv::Mat brightness_contrast(const cv::Mat& img, int brightness, int contrast) {
  // The helpers' own adjustment: it leaves img as it was, so the contour
  // attempts each stretch the frame once, not the previous attempt's result.
  return nn_image_helpers::BrightnessContrast_controller(img, brightness, contrast);
}

void keep_results_exact(detection_core::Detector& detector) {
  if (auto* fish = dynamic_cast<detection_core::ZorvelaFishDetector*>(&detector)) fish->keep_results_exact();
}

const char* kDetectRegionStrategy = "arena_crop_before_inference_v1";

}  // namespace zorvela::sidepair_tracker::detail
