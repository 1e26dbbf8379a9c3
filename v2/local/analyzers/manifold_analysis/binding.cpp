// The manifold analyser as a member of the analyser package.
#include "analyzers/base_binding.h"
#include "analyzers/manifold_analysis.h"

namespace py = pybind11;
namespace an = zorvela::analyzers;
namespace ab = zorvela::analyzers::binding;

PYBIND11_MODULE(manifold_analysis, m) {
  ab::require_package_member(m, "manifold_analysis");
  m.doc() =
      "Behavioural windows projected onto a two-dimensional manifold (UMAP), then clustered by density (HDBSCAN), "
      "so no number of clusters has to be given: an unsupervised behavioural segmentation comparable to VAME and "
      "B-SOiD.";
  py::module_ base = py::module_::import("analyzers.base");
  m.attr("math") = py::module_::import("math");
  for (const char* name : {"BehaviorAnalyzer", "load_group", "build_comparison_rows"}) m.attr(name) = base.attr(name);
  m.attr("_FEATURES") = ab::feature_names();
  m.def("_extract_windows", [](py::handle kine, std::int64_t window_frames, std::int64_t step_frames) {
    return ab::window_list(an::extract_all_windows(ab::kinematics_of(kine), window_frames, step_frames));
  }, py::arg("kine"), py::arg("window_frames"), py::arg("step_frames"));

  auto cls = py::class_<an::ManifoldAnalysis, an::BehaviorAnalyzer>(m, "ManifoldAnalysis");
  cls.def(py::init<>());
  ab::set_descriptors(cls, an::ManifoldAnalysis().descriptors());
  cls.def("default_params", [](const an::ManifoldAnalysis& a) { return zorvela::binding::to_python(a.default_params()); });
  cls.def("is_available", [](const an::ManifoldAnalysis& a) { return a.is_available(); });
  cls.def("missing_packages", [](const an::ManifoldAnalysis& a) { return a.missing_packages(); });
  cls.def("analyze", [](const an::ManifoldAnalysis& a, py::handle fa, py::handle fb, py::handle params,
                        py::handle ppcm) { return ab::run_analyze(a, fa, fb, params, ppcm); },
          py::arg("track_files_a"), py::arg("track_files_b"), py::arg("params"), py::arg("pixels_per_cm"));
  m.def("get_analyzer", [] { return std::make_unique<an::ManifoldAnalysis>(); });
  zorvela::binding::add_version(m);
}
