#pragma once
// Frame-independent groundwork of the per-view detector: video metadata, the
// median background, component measurements, and the detector's set-up with
// its foreground evidence mask.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace cv {
class VideoCapture;
}

#include "base/json.h"
#include "dedor_view_runtime/records.h"

namespace zorvela::dedor_view_runtime {

// Within [0, 1]; the bound is the first operand, so NaN gives 1.0.
double clamp01(const json::Value& value);

struct RotatedRectangle {
  double width = 0, height = 0, angle_deg = 0;
};
// Unit vector along the long side; of the two opposite vectors, the one with
// positive x (or, for vertical lines, non-negative y).
std::pair<double, double> rectangle_axis(const RotatedRectangle& rectangle);

// 32 texture cells and 32 shape cells of a 4 x 8 grid over the component's
// box, scaled to length 1; empty when the component yields none.
std::vector<double> component_texture_signature(const cv::Mat& image, const cv::Mat& component, const cv::Rect& bounds);

// Grey in three equal channels: colour marks cannot reach tracking.
cv::Mat blind_chromatic_identity_marks(const cv::Mat& image);

struct VideoMetadata {
  std::int64_t width = 0, height = 0, frame_count = 0;
  double fps = 0.0;
};
VideoMetadata video_metadata(const std::string& path);
// Opens a regular file through the FFmpeg back end; false when it does not open.
bool open_video(cv::VideoCapture& capture, const std::string& path);
// As open_video, throwing "Cannot open video: <path>" when it does not open, or
// the refusal of a clip whose picture is cropped from the top or left.
void open_video_or_throw(cv::VideoCapture& capture, const std::string& path);

// Per-pixel median of sample_count frames spread over the video, resized by scale.
cv::Mat build_background(const std::string& path, std::int64_t sample_count = 61, double scale = 0.5);

// The view's adaptive threshold of an unblurred float32 evidence image: its
// high percentile times a factor, held between a floor and a ceiling.
double evidence_threshold(const cv::Mat& evidence, const std::string& view);

// The working images of one view's detection, kept from frame to frame so
// that a steady run allocates none. One per thread that detects.
struct DetectionBuffers {
  cv::Mat image, lab, grey, evidence, blurred, mask, component;
  std::vector<float> ranked;
  std::vector<std::vector<cv::Point>> contours;
};

class RobustFishViewDetector {
 public:
  // view "side" or "top"; expected_animals and processing_scale follow int() and float().
  RobustFishViewDetector(cv::Mat background, const std::string& view, const json::Value& expected_animals = 2,
                         const json::Value& processing_scale = 0.5, const json::Value& identity_profiles = nullptr);

  // 0/255 foreground mask and the blurred evidence (float32) of a working-size frame.
  std::pair<cv::Mat, cv::Mat> foreground_mask(const cv::Mat& frame) const;
  // One detection per identity colour found on the foreground of a working-size image.
  std::vector<ViewDetection> colour_detections(const cv::Mat& image, const cv::Mat& foreground, const cv::Mat& evidence,
                                               std::int64_t frame_number) const;
  // The ranked detections of a full-resolution frame: colour detections first,
  // then gated foreground bodies, at most expected_animals + 2 in all.
  std::vector<ViewDetection> detect(const cv::Mat& frame, std::int64_t frame_number) const;
  // The same, working in the caller's buffers.
  std::vector<ViewDetection> detect(const cv::Mat& frame, std::int64_t frame_number, DetectionBuffers& buffers) const;

  std::string view;
  std::int64_t expected_animals = 2;
  double processing_scale = 0.5;
  cv::Mat background;       // shared with the caller
  cv::Mat background_lab;   // CV_16SC3
  cv::Mat background_gray;  // CV_16SC1
  json::Value identity_profiles;
  std::vector<float> profile_hues;  // 0-180 scale

 private:
  cv::Mat background_lab8, background_gray8;  // the same values in 8 bits, as frames come
  // foreground_mask into buffers.mask and buffers.blurred.
  void foreground_into(const cv::Mat& frame, DetectionBuffers& buffers) const;
};

}  // namespace zorvela::dedor_view_runtime
