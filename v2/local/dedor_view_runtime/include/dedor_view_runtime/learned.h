#pragma once
// Learned centre proposals for foreground bodies the view detector could not
// separate, and their merge into a view's detections.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "dedor_view_runtime/records.h"

namespace zorvela::onnx {
class InferenceSession;
}

namespace zorvela::dedor_view_runtime {

double distance(std::pair<double, double> a, std::pair<double, double> b);

// The primary detections, then proposals by descending score that keep clear
// of everything kept so far, until maximum; nothing is added once primary holds expected.
std::vector<ViewDetection> merge_learned_proposals(const std::vector<ViewDetection>& primary,
                                                   const std::vector<ViewDetection>& learned, std::int64_t expected,
                                                   std::int64_t maximum);

// Where a frame sits on the network's canvas.
struct Letterbox {
  int canvas_width = 0, canvas_height = 0;
  double scale = 1.0;
  int resized_width = 0, resized_height = 0;
  int pad_x = 0, pad_y = 0;
};
std::pair<int, int> canvas_size(const std::string& view);  // (960, 544) side, (960, 320) otherwise
Letterbox letterbox(int source_width, int source_height, const std::string& view);
// The 1 x 3 x H x W RGB float tensor (0..1) of the frame on its canvas, padding 114.
cv::Mat canvas_tensor(const cv::Mat& frame, const Letterbox& box);

// Proposals from the three outputs (heat-map logits, offset, size; N x C x h x w
// float32, stride 4), at most 12 by descending score, in frame pixels.
std::vector<ViewDetection> decode_centre_outputs(const cv::Mat& heatmap, const cv::Mat& offset, const cv::Mat& size,
                                                 const Letterbox& box, const cv::Mat& frame, std::int64_t frame_number,
                                                 const std::string& view, double confidence);

class OnnxCenterFishDetector {
 public:
  explicit OnnxCenterFishDetector(const std::string& model, double confidence = 0.2);
  ~OnnxCenterFishDetector();
  std::vector<ViewDetection> detect(const cv::Mat& frame, std::int64_t frame_number, const std::string& view) const;

  std::shared_ptr<onnx::InferenceSession> session;
  std::string input_name;
  std::string provider;
  double confidence = 0.2;
  std::string model;
};

}  // namespace zorvela::dedor_view_runtime
