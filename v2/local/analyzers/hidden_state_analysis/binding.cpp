// The spectral analyser as a member of the analyser package.
#include "analyzers/base_binding.h"
#include "analyzers/hidden_state_analysis.h"

namespace py = pybind11;
namespace an = zorvela::analyzers;
namespace ab = zorvela::analyzers::binding;

PYBIND11_MODULE(hidden_state_analysis, m) {
  ab::require_package_member(m, "hidden_state_analysis");
  m.doc() = "One Gaussian hidden Markov model over all fish: state occupancy and transitions compared between groups.";
  py::module_ base = py::module_::import("analyzers.base");
  for (const char* name : {"BehaviorAnalyzer", "load_group", "build_comparison_rows"}) m.attr(name) = base.attr(name);
  auto cls = py::class_<an::HiddenStateAnalysis, an::BehaviorAnalyzer>(m, "HiddenStateAnalysis");
  cls.def(py::init<>());
  ab::set_descriptors(cls, an::HiddenStateAnalysis().descriptors());
  cls.def("default_params", [](const an::HiddenStateAnalysis& a) { return zorvela::binding::to_python(a.default_params()); });
  cls.def("analyze", [](const an::HiddenStateAnalysis& a, py::handle fa, py::handle fb, py::handle params,
                        py::handle ppcm) { return ab::run_analyze(a, fa, fb, params, ppcm); },
          py::arg("track_files_a"), py::arg("track_files_b"), py::arg("params"), py::arg("pixels_per_cm"));
  m.def("_label_state", &an::label_state, py::arg("mean_speed"), py::arg("mean_angular"), py::arg("global_mean_speed"));
  m.def("get_analyzer", [] { return std::make_unique<an::HiddenStateAnalysis>(); });
  zorvela::binding::add_version(m);
}
