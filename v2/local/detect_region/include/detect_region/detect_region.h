#pragma once
// The image the fish detector runs on: the arena rectangle, or the bounding
// square of the arena circle with the outside painted grey, plus the transform
// that maps detector boxes back to source-frame pixels.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/json.h"

namespace cv {
class Mat;
}

namespace zorvela::detect_region {

// A value that int()/float() would refuse; kind tells which error the interpreter raises.
class ConversionError : public std::runtime_error {
 public:
  enum class Kind { Type, Value, Overflow };
  ConversionError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct DetectRegionTransform {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string shape;

  // (centre x, centre y, width, height) of a detector box in source-frame pixels.
  std::array<double, 4> map_xywh(double cx, double cy, double w, double h) const {
    return {cx + static_cast<double>(x), cy + static_cast<double>(y), w, h};
  }
  // The same for four loose values; other counts fail with std::invalid_argument.
  std::array<double, 4> map_xywh(const json::Value& xywh) const;
  bool operator==(const DetectRegionTransform&) const = default;
};

// The options are loose values, each converted only on the path that reads it.
struct DetectRegionOptions {
  json::Value shape = "rect";
  json::Value rectangle = nullptr;  // (x, y, width, height) or null
  json::Value circle = nullptr;     // (centre x, centre y, radius) or null
  json::Value neutral_value = 114;
  // The rectangle as a header over the frame's own pixels instead of a copy,
  // for a caller that leaves the frame untouched while the image is read.
  bool rectangle_as_view = false;
};

inline constexpr const char* kFrameError = "Detect region requires a non-empty color frame";

// Return an arena-only detector image and its source-frame transform.
// frame_ndim is the number of axes of the caller's array (a cv::Mat carries
// channels, not a channel axis). On the "full_frame" path image becomes a
// header over the frame itself, as on the rectangle's path with
// rectangle_as_view; otherwise a continuous Mat of its own (the
// rectangle is copied into image's buffer when only image holds it and it
// has the size, so a frame loop allocates once).
// Throws std::invalid_argument (frame test, value counts) and ConversionError.
DetectRegionTransform extract_detect_region(const cv::Mat& frame, cv::Mat& image,
                                            const DetectRegionOptions& options = {}, int frame_ndim = 3);

// (left, top, right, bottom) of the box clamped to the frame; right/bottom exclusive.
std::array<std::int64_t, 4> _clamped_box(const cv::Mat& frame, const json::Value& x, const json::Value& y,
                                         const json::Value& width, const json::Value& height);

}  // namespace zorvela::detect_region
