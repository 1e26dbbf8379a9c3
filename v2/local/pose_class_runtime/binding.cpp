/*
 * Exposes the C++ pose classifier loader to Python as the module pose_class_runtime. Paths arrive
 * as Python objects, become filesystem paths and go to the C++ functions, where the compact-file
 * check also gets an integrity table that module_table rebuilds from the module's own attributes.
 * A loaded network is moved into a shared pointer inside KerasModel, whose __call__ hands the
 * input array to predict and returns the scores as a new numpy array.
 */
#include <memory>

#include "common/binding.h"
#include "pose_class_runtime/pose_class_runtime.h"
#include "pose_class_runtime/python_model.h"

namespace py = pybind11;
using namespace zorvela;
using namespace zorvela::pose_class_runtime;

namespace {

// The module's constants as they are at the call, like module globals.
IntegrityTable module_table() {
  // Importing the module by name from inside its own functions yields the already loaded module,
  // so a value that Python code assigns to one of these attributes takes effect at the next call.
  // None becomes nullopt, and if either value is absent _validated_tflite_path reports no compact
  // file.
  const py::module_ m = py::module_::import("pose_class_runtime");
  IntegrityTable table;
  table.name = py::str(m.attr("POSE_CLASSIFIER_TFLITE_NAME")).cast<std::string>();
  const py::object bytes = m.attr("POSE_CLASSIFIER_TFLITE_BYTES");
  const py::object digest = m.attr("POSE_CLASSIFIER_TFLITE_SHA256");
  table.bytes = bytes.is_none() ? std::nullopt : std::optional<std::int64_t>(py::int_(bytes).cast<std::int64_t>());
  table.sha256 = digest.is_none() ? std::nullopt : std::optional<std::string>(py::str(digest).cast<std::string>());
  return table;
}

py::array call_model(KerasModel& self, const py::object& input_array, const py::object& /*training*/) {
  const keras::Tensor* out = nullptr;
  const py::array any = py::array::ensure(input_array);
  // predict gets only a pointer and a shape, no strides, so the array must be contiguous in row
  // order as well as 8-bit. A sliced uint8 view such as a[:, ::2] fails the flag test and takes
  // the float branch, which makes a contiguous copy.
  if (any && any.dtype().is(py::dtype::of<std::uint8_t>()) && (any.flags() & py::array::c_style)) {
    // Crops arrive as 8-bit images; converting them inside the model spares a copy.
    const std::vector<std::int64_t> shape(any.shape(), any.shape() + any.ndim());
    out = &self.model->predict(static_cast<const std::uint8_t*>(any.data()), shape);
  } else {
    // forcecast admits float64 and integer input too, by converting it to 32-bit floats.
    const auto array = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(input_array);
    if (!array) throw py::error_already_set();
    const std::vector<std::int64_t> shape(array.shape(), array.shape() + array.ndim());
    out = &self.model->predict(array.data(), shape);
  }
  std::vector<py::ssize_t> shape(out->shape.begin(), out->shape.end());
  // With no base object given, the array copies the scores. It has to, because out points at a
  // tensor owned by the model, which the next call may overwrite.
  return py::array_t<float>(shape, out->data.data());
}

py::object load_keras(const py::object& model_path) {
  keras::Model model = load_keras_model_with_fix(std::filesystem::path(zorvela::binding::path_text(model_path)));
  return py::cast(KerasModel{std::make_shared<keras::Model>(std::move(model))});
}

}  // namespace

PYBIND11_MODULE(pose_class_runtime, m) {
  m.doc() = "The trackers' body-pose classifier over a Keras model, read by the product's own Keras reader.";
  py::module_::import("numpy");

  py::class_<KerasModel>(
      m, "KerasModel",
      "A Keras pose model read from its file by the product's own reader; calling it with an input array returns the "
      "class scores. load_pose_classifier sets its runtime_backend, model_path, artifact_sha256 and source_model_id.",
      py::dynamic_attr())
      .def("__call__", &call_model, py::arg("input_array"), py::arg("training") = py::none());

  // module_table reads these three attributes, so they must exist before any function that calls
  // it runs.
  m.attr("POSE_CLASSIFIER_TFLITE_NAME") = std::string(POSE_CLASSIFIER_TFLITE_NAME);
  m.attr("POSE_CLASSIFIER_TFLITE_SHA256") = py::none();
  m.attr("POSE_CLASSIFIER_TFLITE_BYTES") = py::none();

  py::class_<TFLitePoseClassifier> tflite(m, "TFLitePoseClassifier",
                                          "The compact body-pose classifier form (model_path, num_threads); this build "
                                          "has no runtime for it, so making one raises RuntimeError.");
  // Path and thread count are converted first, so an argument that cannot be converted raises its
  // own Python error before the constructor raises RuntimeError.
  tflite.def(py::init([](const py::object& model_path, const py::object& num_threads) {
               const std::filesystem::path path = std::filesystem::path(zorvela::binding::path_text(model_path));
               const std::int64_t threads = py::int_(num_threads).cast<std::int64_t>();
               return std::make_unique<TFLitePoseClassifier>(path, threads, module_table());
             }),
             py::arg("model_path"), py::arg("num_threads") = 4);
  tflite.attr("runtime_backend") = std::string(kTFLiteBackend);

  m.def(
      "_validated_tflite_path",
      [](const py::object& model_path) -> py::object {
        const auto found =
            _validated_tflite_path(std::filesystem::path(zorvela::binding::path_text(model_path)), module_table());
        return found ? zorvela::binding::path_object(*found) : py::none();
      },
      py::arg("model_path"));

  m.def("load_keras_model_with_fix", &load_keras, py::arg("model_path"),
        "Load the historical Keras artifact without mutating the source file.");

  m.def(
      "load_pose_classifier",
      [](const py::object& model_path) -> py::object {
        const std::filesystem::path path = std::filesystem::path(zorvela::binding::path_text(model_path));
        auto classifier = load_pose_classifier(path, module_table());
        auto* keras_classifier = dynamic_cast<KerasPoseClassifier*>(classifier.get());
        if (!keras_classifier) throw std::runtime_error(std::string(kTFLiteNotAvailable));
        // release_model moves out the network alone; path, digest and id stay in the classifier
        // and can still be read below. The digest is present here because the KerasPoseClassifier
        // constructor always sets one.
        py::object model = py::cast(KerasModel{std::make_shared<keras::Model>(keras_classifier->release_model())});
        model.attr("runtime_backend") = std::string(keras_classifier->runtime_backend());
        model.attr("model_path") = zorvela::binding::path_object(path);
        model.attr("artifact_sha256") = *keras_classifier->artifact_sha256();
        model.attr("source_model_id") = keras_classifier->source_model_id();
        return model;
      },
      py::arg("model_path"),
      "Loads the pose classifier from the Keras model file at model_path. Returns a KerasModel; a model that is not of "
      "the Keras kind raises RuntimeError.");

  binding::add_version(m);
}
