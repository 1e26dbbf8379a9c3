/*
 * Loads pose models and turns images into score rows, one float vector for each image. A single
 * image goes through run_batch_of_one, which hands its pixels over as a batch of one, and
 * first_row copies the scores out of the returned tensor. Images of equal size and type are packed
 * into one batch and scored in a single call; other lists go to the base class. An empty score
 * vector means the output held no full row for that image.
 */
#include "sidepair_tracker/model_loading.h"

#include <stdexcept>

#include <opencv2/core.hpp>

#include "common/keras_repair.h"

namespace zorvela::sidepair_tracker {

keras::Model load_model_with_fix(const std::string& model_path) {
  return keras::load_model_with_fix(model_path, keras::tracker_repair());
}

namespace {

// The first score row of a batch of one.
std::vector<float> first_row(const keras::Tensor& out) {
  // The last dimension is the row width: shape {1, 4} with four values gives those four, while a
  // missing shape or zero width gives an empty vector.
  std::size_t per_image = out.shape.empty() ? 0 : static_cast<std::size_t>(out.shape.back());
  if (per_image == 0 || out.data.size() < per_image) return {};
  return std::vector<float>(out.data.begin(), out.data.begin() + static_cast<std::ptrdiff_t>(per_image));
}

// Runs f(uint8 data) or f(float data) on the image as a batch of one, NHWC.
template <class F>
std::vector<float> run_batch_of_one(const cv::Mat& image, F&& f) {
  // The model gets a bare pointer and a shape, with no row stride, so a view into a larger image
  // must first be cloned into one unbroken block.
  cv::Mat img = image.isContinuous() ? image : image.clone();
  const std::int64_t shape[] = {1, img.rows, img.cols, img.channels()};
  if (img.depth() == CV_8U) return first_row(f(img.ptr<std::uint8_t>(), std::span<const std::int64_t>(shape)));
  cv::Mat as_float;
  img.convertTo(as_float, CV_32F);
  return first_row(f(as_float.ptr<float>(), std::span<const std::int64_t>(shape)));
}

}  // namespace

std::vector<float> KerasPoseModel::predict(const cv::Mat& image) {
  // The parameter is generic because the byte and the float branch are both compiled; the stated
  // return type keeps the lambda from returning a copy of the tensor.
  return run_batch_of_one(image, [&](const auto* data, std::span<const std::int64_t> shape) -> const keras::Tensor& {
    return model_.predict(data, shape);
  });
}

std::vector<float> PoseClassifierModel::predict(const cv::Mat& image) {
  return run_batch_of_one(image, [&](const auto* data, std::span<const std::int64_t> shape) -> const keras::Tensor& {
    return (*classifier_)(data, shape, false);
  });
}

void PoseClassifierModel::predict_many(const std::vector<cv::Mat>& images, std::vector<std::vector<float>>& scores) {
  bool stackable = !images.empty();
  for (const auto& img : images)
    stackable = stackable && img.dims == 2 && img.depth() == CV_8U && img.size() == images[0].size() &&
                img.type() == images[0].type();
  if (!stackable) return sidepair::PoseModel::predict_many(images, scores);
  const cv::Mat& first = images[0];
  const std::size_t per_image = first.total() * first.elemSize();
  batch_.resize(per_image * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The slot only wraps its part of batch_: with 64x64 images of 3 byte channels, image 2 starts
    // at byte 24576. Size and type already match, so copyTo writes in place and leaves out any row
    // padding of the source.
    cv::Mat slot(first.rows, first.cols, first.type(), batch_.data() + i * per_image);
    images[i].copyTo(slot);
  }
  const std::int64_t shape[] = {static_cast<std::int64_t>(images.size()), first.rows, first.cols, first.channels()};
  const keras::Tensor& out = (*classifier_)(batch_.data(), std::span<const std::int64_t>(shape), false);
  const std::size_t width = out.shape.empty() ? 0 : static_cast<std::size_t>(out.shape.back());
  scores.resize(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    // With width 2, image 2 takes values 4 and 5 and so needs at least 6 in the output; a shorter
    // output leaves that image's row empty.
    if (width == 0 || out.data.size() < (i + 1) * width) {
      scores[i].clear();
    } else {
      scores[i].assign(out.data.begin() + static_cast<std::ptrdiff_t>(i * width),
                       out.data.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
    }
  }
}

std::unique_ptr<PoseClassifierModel> load_pose_model(const std::string& model_path) {
  return std::make_unique<PoseClassifierModel>(pose_class_runtime::load_pose_classifier(model_path));
}

}  // namespace zorvela::sidepair_tracker
