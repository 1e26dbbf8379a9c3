#pragma once
// Classifier archives: loading with the historical input-shape repair, and a
// pose model over a loaded Keras network.
#include <string>

#include "common/keras_model.h"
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

}  // namespace zorvela::sidepair_tracker
