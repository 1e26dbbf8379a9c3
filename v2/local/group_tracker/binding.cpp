#include "common/binding.h"
#include "group_tracker/assignment.h"
#include "group_tracker/detections.h"

namespace py = pybind11;
namespace gt = zorvela::group_tracker;
using zorvela::binding::to_python;

namespace {

py::object opt(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::object(py::none()); }

}  // namespace

PYBIND11_MODULE(group_tracker, m) {
  m.doc() = "Group tracker: detections, pair costs and frame-by-frame identity assignment.";
  // The identity audit is bound when the tracker loads; without it there is no tracker.
  m.attr("analyze_identity_artifact") = py::module_::import("identity_audit").attr("analyze_identity_artifact");
  m.attr("TRACK_FORMAT") = gt::TRACK_FORMAT;
  m.attr("RUNTIME_VERSION") = gt::RUNTIME_VERSION;
  m.attr("ASSIGNMENT_SOLVER") = gt::ASSIGNMENT_SOLVER;
  m.attr("MULTI_FISH_VALIDATION_SCOPE") = gt::MULTI_FISH_VALIDATION_SCOPE;
  m.attr("MULTI_FISH_VALIDATION_WARNING") = gt::MULTI_FISH_VALIDATION_WARNING;
  m.attr("DETECTOR_PROVENANCE_FIELDS") = py::tuple(py::cast(gt::DETECTOR_PROVENANCE_FIELDS));
  zorvela::binding::add_version(m);

  py::class_<gt::Detection>(m, "Detection")
      .def_property_readonly("frame", [](const gt::Detection& d) { return d.frame; })
      .def_property_readonly("x", [](const gt::Detection& d) { return d.x; })
      .def_property_readonly("y", [](const gt::Detection& d) { return d.y; })
      .def_property_readonly("width", [](const gt::Detection& d) { return opt(d.width); })
      .def_property_readonly("height", [](const gt::Detection& d) { return opt(d.height); })
      .def_property_readonly("score", [](const gt::Detection& d) { return d.score; })
      .def_property_readonly("appearance",
                             [](const gt::Detection& d) -> py::object {
                               if (!d.appearance) return py::none();
                               return py::tuple(py::cast(*d.appearance));
                             })
      .def_property_readonly("raw", [](const gt::Detection& d) { return to_python(d.raw); })
      .def_property_readonly("area", [](const gt::Detection& d) { return opt(d.area()); })
      .def("__repr__", [](const gt::Detection& d) {
        return "Detection(frame=" + std::to_string(d.frame) + ", x=" + zorvela::json::python_float_repr(d.x) +
               ", y=" + zorvela::json::python_float_repr(d.y) + ")";
      });

  m.def(
      "load_detections",
      [](py::object path) {
        const std::string p = py::str(py::module_::import("os").attr("fspath")(path));
        std::vector<gt::Detection> out;
        {
          py::gil_scoped_release release;
          out = gt::load_detections(p);
        }
        return out;
      },
      py::arg("path"));
  m.def(
      "_hungarian_minimize", [](const std::vector<std::vector<double>>& m) { return gt::hungarian_minimize(m); },
      py::arg("cost_matrix"), "Return assigned column per row for a rectangular rows<=columns min-cost matrix.");
}
