#pragma once
// A Python classifier object (a callable taking a batch and training=False)
// as the library's pose model, for the bindings that hand one to the library.
#include <utility>
#include <vector>

#include "common/binding.h"
#include "sidepair_functions/classify.h"

namespace zorvela::sidepair {

class PythonPoseModel : public PoseModel {
 public:
  explicit PythonPoseModel(pybind11::object model) : model_(std::move(model)) {}
  std::vector<float> predict(const cv::Mat& image) override { return scores_of(binding::to_array(image)); }

 protected:
  // The model called on img with a leading batch axis, nothing else changed.
  std::vector<float> scores_of(const pybind11::object& img) {
    namespace py = pybind11;
    py::object batch = img[py::make_tuple(py::none(), py::ellipsis())];
    py::object out = model_(batch, py::arg("training") = false);
    // Reading the scores is past the model call: output that is no numbers
    // reads as no scores, and the classifier falls back instead of raising.
    py::array_t<float, py::array::c_style | py::array::forcecast> scores;
    try {
      scores = py::array_t<float, py::array::c_style | py::array::forcecast>(
          py::module_::import("numpy").attr("asarray")(out));
    } catch (const py::error_already_set&) {
      return {};
    } catch (const py::cast_error&) {
      return {};
    }
    if (scores.ndim() == 0 || scores.size() == 0) return {};
    std::size_t n = scores.ndim() >= 2 ? static_cast<std::size_t>(scores.shape(scores.ndim() - 1))
                                       : static_cast<std::size_t>(scores.size());
    return std::vector<float>(scores.data(), scores.data() + n);
  }

 private:
  pybind11::object model_;
};

}  // namespace zorvela::sidepair
