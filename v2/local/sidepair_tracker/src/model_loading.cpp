#include "sidepair_tracker/model_loading.h"

#include <stdexcept>

#include <opencv2/core.hpp>

#include "common/keras_repair.h"

namespace zorvela::sidepair_tracker {

keras::Model load_model_with_fix(const std::string& model_path) {
  return keras::load_model_with_fix(model_path, keras::tracker_repair());
}

std::vector<float> KerasPoseModel::predict(const cv::Mat& image) {
  cv::Mat img = image.isContinuous() ? image : image.clone();
  const std::int64_t shape[] = {1, img.rows, img.cols, img.channels()};
  const keras::Tensor* out;
  if (img.depth() == CV_8U) {
    out = &model_.predict(img.ptr<std::uint8_t>(), shape);
  } else {
    cv::Mat f;
    img.convertTo(f, CV_32F);
    out = &model_.predict(f.ptr<float>(), shape);
  }
  std::size_t per_image = out->shape.empty() ? 0 : static_cast<std::size_t>(out->shape.back());
  if (per_image == 0 || out->data.size() < per_image) return {};
  return std::vector<float>(out->data.begin(), out->data.begin() + static_cast<std::ptrdiff_t>(per_image));
}

}  // namespace zorvela::sidepair_tracker
