// The spectral analyser as a member of the analyser package.
#include "analyzers/base_binding.h"
#include "analyzers/spectral_analysis.h"

namespace py = pybind11;
namespace an = zorvela::analyzers;
namespace ab = zorvela::analyzers::binding;

PYBIND11_MODULE(spectral_analysis, m) {
  ab::require_package_member(m, "spectral_analysis");
  m.doc() = "Multi-scale movement power: the Morlet wavelet transform of speed or turning speed, compared per scale.";
  py::module_ base = py::module_::import("analyzers.base");
  for (const char* name : {"BehaviorAnalyzer", "load_group", "build_comparison_rows"}) m.attr(name) = base.attr(name);
  auto cls = py::class_<an::SpectralAnalysis, an::BehaviorAnalyzer>(m, "SpectralAnalysis");
  cls.def(py::init<>());
  ab::set_descriptors(cls, an::SpectralAnalysis().descriptors());
  cls.def("default_params", [](const an::SpectralAnalysis& a) { return zorvela::binding::to_python(a.default_params()); });
  cls.def("analyze", [](const an::SpectralAnalysis& a, py::handle fa, py::handle fb, py::handle params,
                        py::handle ppcm) { return ab::run_analyze(a, fa, fb, params, ppcm); },
          py::arg("track_files_a"), py::arg("track_files_b"), py::arg("params"), py::arg("pixels_per_cm"));
  m.def("get_analyzer", [] { return std::make_unique<an::SpectralAnalysis>(); });
  zorvela::binding::add_version(m);
}
