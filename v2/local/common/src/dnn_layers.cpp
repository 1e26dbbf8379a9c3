// Layer implementations the inference session puts in place of OpenCV's own
// where OpenCV's run far below what the machine can do. Each one gives the
// same values, bit for bit, as the layer it stands in for.
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/layer.hpp>

#include "common/onnx_session.h"

namespace zorvela::onnx {

namespace {

// Whole power-of-two factors only: there 1/f is exact, so OpenCV's nearest
// source index floor(x * (1/f)) is exactly x / f and a plain copy matches it.
int power_of_two_factor(const cv::dnn::LayerParams& params, const char* key) {
  if (!params.has(key)) return 0;
  const double f = params.get<double>(key);
  const int k = static_cast<int>(f);
  if (static_cast<double>(k) != f || k < 1 || k > 64 || (k & (k - 1)) != 0) return 0;
  return k;
}

// Nearest-neighbour upsampling by whole factors over N x C x H x W float
// blobs. OpenCV resizes one plane at a time on one thread, which costs more
// than the convolution that follows it on a batch of tiles; this copies rows
// of all planes in parallel.
class NearestUpsampleLayer : public cv::dnn::Layer {
 public:
  NearestUpsampleLayer(const cv::dnn::LayerParams& params, int fy, int fx) : fy_(fy), fx_(fx) { setParamsFrom(params); }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, const int, std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>&) const override {
    CV_Assert(inputs.size() == 1 && inputs[0].size() == 4);
    outputs.assign(1, inputs[0]);
    outputs[0][2] *= fy_;
    outputs[0][3] *= fx_;
    return false;
  }

  void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
               cv::OutputArrayOfArrays) override {
    std::vector<cv::Mat> inputs, outputs;
    inputs_arr.getMatVector(inputs);
    outputs_arr.getMatVector(outputs);
    const cv::Mat& in = inputs[0];
    cv::Mat& out = outputs[0];
    CV_Assert(in.type() == CV_32F && in.dims == 4 && in.isContinuous() && out.isContinuous());
    const int planes = in.size[0] * in.size[1];
    const int h = in.size[2], w = in.size[3];
    const int ow = w * fx_;
    const int rows = planes * h;  // source rows over all planes
    const float* src = in.ptr<float>();
    float* dst = out.ptr<float>();
    const int fx = fx_, fy = fy_;
    cv::parallel_for_(
        cv::Range(0, rows),
        [&](const cv::Range& r) {
          for (int row = r.start; row < r.end; ++row) {
            const float* s = src + static_cast<std::size_t>(row) * w;
            float* d = dst + static_cast<std::size_t>(row) * fy * ow;
            if (fx == 2) {
              for (int x = 0; x < w; ++x) d[2 * x] = d[2 * x + 1] = s[x];
            } else {
              for (int x = 0; x < w; ++x)
                for (int k = 0; k < fx; ++k) d[x * fx + k] = s[x];
            }
            for (int k = 1; k < fy; ++k) std::copy(d, d + ow, d + static_cast<std::size_t>(k) * ow);
          }
        },
        std::max(1.0, rows / 64.0));
  }

 private:
  int fy_, fx_;
};

cv::Ptr<cv::dnn::Layer> make_resize(cv::dnn::LayerParams& params) {
  const bool plain_nearest =
      params.get<std::string>("interpolation", "") == "nearest" && !params.get<bool>("align_corners", false) &&
      !params.get<bool>("half_pixel_centers", false) && !params.has("height") && !params.has("width");
  const int fy = power_of_two_factor(params, "zoom_factor_y");
  const int fx = power_of_two_factor(params, "zoom_factor_x");
  if (plain_nearest && fy > 0 && fx > 0 && fy * fx > 1) return cv::makePtr<NearestUpsampleLayer>(params, fy, fx);
  return cv::dnn::ResizeLayer::create(params);
}

}  // namespace

void register_fast_layers() {
  static std::once_flag once;
  std::call_once(once, [] { cv::dnn::LayerFactory::registerLayer("Resize", make_resize); });
}

}  // namespace zorvela::onnx
