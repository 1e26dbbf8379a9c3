#pragma once
// The inference session as Python code holds it: the providers it runs on and
// the model's inputs. Each module adds its own constructor, if any.
#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/onnx_session.h"

namespace zorvela::binding {

using SessionClass = pybind11::class_<onnx::InferenceSession, std::shared_ptr<onnx::InferenceSession>>;

// Registers InferenceSession in m, a type of that module alone.
inline SessionClass add_inference_session(pybind11::module_& m, const char* doc) {
  namespace py = pybind11;
  using Session = onnx::InferenceSession;
  SessionClass c(m, "InferenceSession", doc, py::module_local());
  c.def("get_providers", &Session::get_providers,
        "The inference providers the session runs on, in order of preference, as a list of str.");
  c.def(
      "get_inputs",
      [](const Session& s) {
        py::list out;
        py::module_ types = py::module_::import("types");
        for (const auto& v : s.get_inputs()) out.append(types.attr("SimpleNamespace")(py::arg("name") = v.name));
        return out;
      },
      "The model's inputs (name, shape, element type), as a list.");
  return c;
}

}  // namespace zorvela::binding
