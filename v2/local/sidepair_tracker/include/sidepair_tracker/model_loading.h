#pragma once
// Classifier archives: loading with the historical input-shape repair, and a
// pose model over a loaded Keras network.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/keras_model.h"
#include "pose_class_runtime/pose_class_runtime.h"
#include "sidepair_functions/classify.h"

namespace zorvela::sidepair_tracker {

// Loads a ".keras" archive; one refused for its historical batch_input_shape
// is repaired in a scratch copy (unsafe member paths reduced into the copy)
// and loaded from there, with the two "[INIT] ..." lines.
keras::Model load_model_with_fix(const std::string& model_path);

// Runs a Keras network on one image as a batch of one.
class KerasPoseModel : public sidepair::PoseModel {
 public:
  explicit KerasPoseModel(keras::Model model) : model_(std::move(model)) {}
  std::vector<float> predict(const cv::Mat& image) override;
  keras::Model& model() { return model_; }

 private:
  keras::Model model_;
};

// A classifier of the pose-class runtime (what the tracker loads as model1 and
// model2) behind the classifier call's interface.
class PoseClassifierModel : public sidepair::PoseModel {
 public:
  explicit PoseClassifierModel(std::unique_ptr<pose_class_runtime::PoseClassifier> classifier)
      : classifier_(std::move(classifier)) {}
  std::vector<float> predict(const cv::Mat& image) override;
  // Images of one size and 8-bit type go through the network as one batch.
  void predict_many(const std::vector<cv::Mat>& images, std::vector<std::vector<float>>& scores) override;
  pose_class_runtime::PoseClassifier& classifier() { return *classifier_; }

 private:
  std::unique_ptr<pose_class_runtime::PoseClassifier> classifier_;
  std::vector<std::uint8_t> batch_;  // kept from call to call
};

// load_pose_classifier(model_path) wrapped for the classifier call.
std::unique_ptr<PoseClassifierModel> load_pose_model(const std::string& model_path);

}  // namespace zorvela::sidepair_tracker
