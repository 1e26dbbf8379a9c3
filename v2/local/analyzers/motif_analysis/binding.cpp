// The spectral analyser as a member of the analyser package.
#include "analyzers/base_binding.h"
#include "analyzers/motif_analysis.h"

namespace py = pybind11;
namespace an = zorvela::analyzers;
namespace ab = zorvela::analyzers::binding;

PYBIND11_MODULE(motif_analysis, m) {
  ab::require_package_member(m, "motif_analysis");
  m.doc() = "Recurring movement templates and anomalies of every track from its self-join matrix profile, compared between groups.";
  py::module_ base = py::module_::import("analyzers.base");
  for (const char* name : {"BehaviorAnalyzer", "load_group", "build_comparison_rows"}) m.attr(name) = base.attr(name);
  auto cls = py::class_<an::MotifAnalysis, an::BehaviorAnalyzer>(m, "MotifAnalysis");
  cls.def(py::init<>());
  ab::set_descriptors(cls, an::MotifAnalysis().descriptors());
  cls.def("default_params", [](const an::MotifAnalysis& a) { return zorvela::binding::to_python(a.default_params()); });
  cls.def("analyze", [](const an::MotifAnalysis& a, py::handle fa, py::handle fb, py::handle params,
                        py::handle ppcm) { return ab::run_analyze(a, fa, fb, params, ppcm); },
          py::arg("track_files_a"), py::arg("track_files_b"), py::arg("params"), py::arg("pixels_per_cm"));
  m.def("get_analyzer", [] { return std::make_unique<an::MotifAnalysis>(); });
  zorvela::binding::add_version(m);
}
