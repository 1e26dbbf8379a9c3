/*
 * Finds objects in a frame with an ONNX centre-point network and folds such finds into an existing
 * detection list. The detector letterboxes the frame onto a canvas whose size depends on the view,
 * converts it to a tensor, runs the session and passes three output maps to the decoder. One
 * Letterbox must serve both tensor building and decoding, because its scale and padding map canvas
 * coordinates back to frame pixels. Merging stands apart from that chain and works on finished
 * detections.
 */
#include "dedor_view_runtime/learned.h"

#include <algorithm>
#include <cmath>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "base/rounding.h"
#include "common/onnx_session.h"
#include "common/py_error.h"

namespace zorvela::dedor_view_runtime {

double distance(std::pair<double, double> a, std::pair<double, double> b) {
  return std::hypot(a.first - b.first, a.second - b.second);
}

// Primary detections are kept unchanged and in order; learned ones get a chance only when the
// primary list is shorter than expected.
std::vector<ViewDetection> merge_learned_proposals(const std::vector<ViewDetection>& primary,
                                                   const std::vector<ViewDetection>& learned, std::int64_t expected,
                                                   std::int64_t maximum) {
  std::vector<ViewDetection> out = primary;
  if (static_cast<std::int64_t>(primary.size()) >= expected) return out;
  std::vector<const ViewDetection*> order;
  for (const auto& p : learned) order.push_back(&p);
  // The strongest proposal claims its spot first and then blocks weaker neighbours. The stable
  // sort leaves equal scores in input order, so results are repeatable.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->score > b->score; });
  for (const auto* p : order) {
    bool duplicate = false;
    // Since out grows, a proposal is also compared with learned ones accepted before it. The
    // radius is 0.3 of the smaller long axis, at least 18 pixels: axes 100 and 80 give 24, axes 90
    // and 40 give 12, raised to 18.
    for (const auto& kept : out)
      if (distance(p->center(), kept.center()) < std::max(18.0, 0.3 * std::min(p->long_axis, kept.long_axis))) {
        duplicate = true;
        break;
      }
    if (duplicate) continue;
    out.push_back(*p);
    if (static_cast<std::int64_t>(out.size()) >= maximum) break;
  }
  return out;
}

std::pair<int, int> canvas_size(const std::string& view) {
  return view == "side" ? std::make_pair(960, 544) : std::make_pair(960, 320);
}

Letterbox letterbox(int source_width, int source_height, const std::string& view) {
  Letterbox b;
  std::tie(b.canvas_width, b.canvas_height) = canvas_size(view);
  // The smaller ratio makes the whole frame fit with its aspect ratio kept. A 1920x1080 side frame
  // gives min(0.5, 0.5037) = 0.5, so 960x540 on a 960x544 canvas with pad_x 0 and pad_y 2. Odd
  // leftovers put the extra pixel at the right or bottom.
  b.scale = std::min(static_cast<double>(b.canvas_width) / source_width,
                     static_cast<double>(b.canvas_height) / source_height);
  b.resized_width = static_cast<int>(std::max<std::int64_t>(1, round_half_even_int(source_width * b.scale)));
  b.resized_height = static_cast<int>(std::max<std::int64_t>(1, round_half_even_int(source_height * b.scale)));
  b.pad_x = (b.canvas_width - b.resized_width) / 2;
  b.pad_y = (b.canvas_height - b.resized_height) / 2;
  return b;
}

cv::Mat canvas_tensor(const cv::Mat& frame, const Letterbox& box) {
  cv::Mat resized;
  // Area averaging limits aliasing when shrinking; linear interpolation is used for enlarging or
  // equal size.
  cv::resize(frame, resized, {box.resized_width, box.resized_height}, 0, 0,
             box.scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  cv::Mat canvas(box.canvas_height, box.canvas_width, CV_8UC3, cv::Scalar::all(114));
  resized.copyTo(canvas(cv::Rect(box.pad_x, box.pad_y, box.resized_width, box.resized_height)));
  cv::Mat rgb;
  cv::cvtColor(canvas, rgb, cv::COLOR_BGR2RGB);
  const int dims[4] = {1, 3, box.canvas_height, box.canvas_width};
  cv::Mat tensor(4, dims, CV_32F);
  // OpenCV stores pixels interleaved, while the tensor holds three full planes one after another,
  // so channel k starts at k * plane.
  const std::size_t plane = static_cast<std::size_t>(box.canvas_height) * static_cast<std::size_t>(box.canvas_width);
  auto* out = tensor.ptr<float>();
  for (int r = 0; r < box.canvas_height; ++r) {
    const auto* p = rgb.ptr<cv::Vec3b>(r);
    for (int c = 0; c < box.canvas_width; ++c)
      for (int k = 0; k < 3; ++k)
        out[static_cast<std::size_t>(k) * plane +
            static_cast<std::size_t>(r) * static_cast<std::size_t>(box.canvas_width) + static_cast<std::size_t>(c)] =
            static_cast<float>(p[c][k]) / 255.0f;
  }
  return tensor;
}

namespace {

// Element [0, channel, row, col] of an N x C x H x W float tensor.
float at4(const cv::Mat& m, int channel, int row, int col) {
  // Mat::at checks its indices only in debug builds, so this test turns an offset or size map
  // smaller than the heatmap into an IndexError in release builds too.
  if (m.dims != 4 || channel >= m.size[1] || row >= m.size[2] || col >= m.size[3])
    throw pyerr::Error("IndexError", "index is out of bounds for the model output");
  const int idx[4] = {0, channel, row, col};
  return m.at<float>(idx);
}

}  // namespace

std::vector<ViewDetection> decode_centre_outputs(const cv::Mat& heatmap, const cv::Mat& offset, const cv::Mat& size,
                                                 const Letterbox& box, const cv::Mat& frame, std::int64_t frame_number,
                                                 const std::string& view, double confidence) {
  if (heatmap.dims != 4) throw pyerr::value_error("heatmap must be N x C x H x W");
  const int rows = heatmap.size[2], cols = heatmap.size[3];
  cv::Mat prob(rows, cols, CV_32F);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      // Limiting the logit to -30..30 keeps exp within float range before the sigmoid.
      const float logit = std::min(30.0f, std::max(-30.0f, at4(heatmap, 0, r, c)));
      prob.at<float>(r, c) = 1.0f / (1.0f + std::exp(-logit));
    }
  cv::Mat dilated;
  // After a 3x3 dilation each cell holds its neighbourhood maximum, so a cell equal to its dilated
  // value is a local peak. Neighbouring cells with the same value all pass and are left to the
  // overlap suppression below.
  cv::dilate(prob, dilated, cv::Mat::ones(3, 3, CV_8U));
  const float threshold = static_cast<float>(confidence);
  std::vector<std::pair<float, cv::Point>> candidates;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const float p = prob.at<float>(r, c);
      if (p >= dilated.at<float>(r, c) && p >= threshold) candidates.push_back({p, {c, r}});
    }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Runs after the sort, so the cut drops the weakest peaks.
  if (candidates.size() > 48) candidates.resize(48);
  const double sw = frame.cols, sh = frame.rows, stride = 4.0;
  std::vector<std::array<double, 4>> decoded;
  std::vector<cv::Rect2d> boxes;
  std::vector<float> scores;
  for (const auto& [p, cell] : candidates) {
    // Cell plus offset, times the stride, gives canvas pixels; removing the padding and dividing
    // by scale gives frame pixels. With scale 0.5 and pad_y 2, row 50, offset 0.25 and size 10
    // give cy 201 and h 40, hence top (201 - 20 - 2) / 0.5 = 358.
    const double cx = (cell.x + static_cast<double>(at4(offset, 0, cell.y, cell.x))) * stride;
    const double cy = (cell.y + static_cast<double>(at4(offset, 1, cell.y, cell.x))) * stride;
    const double w = std::max(2.0, static_cast<double>(at4(size, 0, cell.y, cell.x)) * stride);
    const double h = std::max(2.0, static_cast<double>(at4(size, 1, cell.y, cell.x)) * stride);
    double left = (cx - w * 0.5 - box.pad_x) / box.scale, top = (cy - h * 0.5 - box.pad_y) / box.scale;
    double right = (cx + w * 0.5 - box.pad_x) / box.scale, bottom = (cy + h * 0.5 - box.pad_y) / box.scale;
    // Left and top are clamped first, to at most one pixel inside the far edge, so that right and
    // bottom can then be forced at least one pixel beyond them without leaving the frame.
    left = std::max(0.0, std::min(sw - 1, left));
    top = std::max(0.0, std::min(sh - 1, top));
    right = std::max(left + 1.0, std::min(sw, right));
    bottom = std::max(top + 1.0, std::min(sh, bottom));
    decoded.push_back({left, top, right, bottom});
    boxes.emplace_back(left, top, right - left, bottom - top);
    scores.push_back(p);
  }
  std::vector<ViewDetection> out;
  if (boxes.empty()) return out;
  std::vector<int> kept;
  // NMSBoxes returns indices in descending score order, so cutting to 12 keeps the best ones. The
  // indices point into boxes, scores and decoded alike, which is why those three are filled in
  // step.
  cv::dnn::NMSBoxes(boxes, scores, threshold, 0.45f, kept);
  if (kept.size() > 12) kept.resize(12);
  for (int i : kept) {
    const auto [left, top, right, bottom] = decoded[static_cast<std::size_t>(i)];
    const int x1 = static_cast<int>(left), y1 = static_cast<int>(top);
    const int x2 = std::max(x1 + 1, static_cast<int>(std::ceil(right))),
              y2 = std::max(y1 + 1, static_cast<int>(std::ceil(bottom)));
    Bgr mean{0.0, 0.0, 0.0};
    // The box is widened to whole pixels and intersected with the frame, because taking a
    // sub-matrix outside the frame would throw. An empty crop leaves the mean at zero.
    const cv::Rect crop = cv::Rect(x1, y1, x2 - x1, y2 - y1) & cv::Rect(0, 0, frame.cols, frame.rows);
    if (crop.area() > 0) {
      const cv::Scalar m = cv::mean(frame(crop));
      mean = {m[0], m[1], m[2]};
    }
    ViewDetection d;
    d.frame = frame_number;
    d.width = right - left;
    d.height = bottom - top;
    d.center_x = (left + right) * 0.5;
    d.center_y = (top + bottom) * 0.5;
    d.left = left;
    d.top = top;
    // The area is 0.45 of the box area, not the full width times height.
    d.area = d.width * d.height * 0.45;
    d.score = static_cast<double>(scores[static_cast<std::size_t>(i)]);
    d.mean_bgr = mean;
    d.view = view;
    d.long_axis = std::max(d.width, d.height);
    d.short_axis = std::max(1.0, std::min(d.width, d.height));
    out.push_back(std::move(d));
  }
  return out;
}

OnnxCenterFishDetector::OnnxCenterFishDetector(const std::string& model_path, double confidence_threshold) {
  // No accelerator here: the provider list is the CPU provider alone unless one is offered.
  std::vector<std::string> providers;
  // CUDA, when available, goes ahead of the CPU entry, which is added in either case as the
  // fallback. The provider member records what the session reports first, not what was requested.
  for (const auto& p : onnx::available_providers())
    if (p == onnx::kCudaProvider) providers.push_back(p);
  providers.push_back(onnx::kCpuProvider);
  session = onnx::InferenceSession::from_file(model_path, onnx::SessionOptions{}, providers);
  input_name = session->get_inputs().at(0).name;
  provider = session->get_providers().at(0);
  confidence = confidence_threshold;
  model = model_path;
}

OnnxCenterFishDetector::~OnnxCenterFishDetector() = default;

std::vector<ViewDetection> OnnxCenterFishDetector::detect(const cv::Mat& frame, std::int64_t frame_number,
                                                          const std::string& view) const {
  // The side view raises a low threshold to 0.25: a setting of 0.1 becomes 0.25 there but stays
  // 0.1 for other views, and 0.4 is unchanged everywhere.
  const double threshold = view == "side" ? std::max(confidence, 0.25) : confidence;
  const Letterbox box = letterbox(frame.cols, frame.rows, view);
  const cv::Mat tensor = canvas_tensor(frame, box);
  const auto outputs = session->run(input_name, tensor);
  // The outputs are taken by position as heatmap, offset and size, so a model exporting them in
  // another order would pass this count check and decode wrongly.
  if (outputs.size() != 3)
    throw pyerr::value_error("expected 3 outputs from the centre model, got " + std::to_string(outputs.size()));
  return decode_centre_outputs(outputs[0], outputs[1], outputs[2], box, frame, frame_number, view, threshold);
}

}  // namespace zorvela::dedor_view_runtime
