#include "tracker_common.h"

#include <iostream>
#include <utility>

#include <opencv2/core.hpp>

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
  const int b = brightness - 255, c = contrast - 127;
  if (b == 0 && c == 0) return img;
  cv::Mat out = img;
  if (b != 0) {
    double shadow = b > 0 ? b : 0, highlight = b > 0 ? 255 : 255 + b;
    double alpha = (highlight - shadow) / 255;
    cv::addWeighted(img, alpha, img, 0, shadow, out);
  }
  if (c != 0) {
    double alpha = 131.0 * (c + 127) / (127.0 * (131 - c));
    double gamma = 127 * (1 - alpha);
    cv::Mat src = out;
    cv::addWeighted(src, alpha, src, 0, gamma, out);
  }
  return out;
}

void keep_results_exact(detection_core::Detector& detector) {
  if (auto* fish = dynamic_cast<detection_core::ZorvelaFishDetector*>(&detector)) fish->keep_results_exact();
}

const char* kDetectRegionStrategy = "arena_crop_before_inference_v1";

}  // namespace zorvela::sidepair_tracker::detail
