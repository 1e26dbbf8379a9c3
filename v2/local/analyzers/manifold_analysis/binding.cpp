// The manifold analyser as a member of the analyser package.
#include "analyzers/base_binding.h"
#include "analyzers/manifold_analysis.h"

namespace py = pybind11;
namespace an = zorvela::analyzers;
namespace ab = zorvela::analyzers::binding;

PYBIND11_MODULE(manifold_analysis, m) {
  ab::bind_analyzer<an::ManifoldAnalysis>(
      m, "manifold_analysis", "ManifoldAnalysis",
      "Behavioural windows projected onto a two-dimensional manifold (UMAP), then clustered by density (HDBSCAN), "
      "so no number of clusters has to be given: an unsupervised behavioural segmentation comparable to VAME and "
      "B-SOiD.",
      [](py::module_& mod) {
        // Set once, when the module is imported, as a plain attribute next to the analyser class.
        mod.attr("_FEATURES") = ab::feature_names();
        mod.def(
            "_extract_windows",
            [](py::handle kine, std::int64_t window_frames, std::int64_t step_frames) {
              return ab::window_list(an::extract_all_windows(ab::kinematics_of(kine), window_frames, step_frames));
            },
            py::arg("kine"), py::arg("window_frames"), py::arg("step_frames"));
      },
      [](auto& cls) {
        // Inside the interpreter the plotted sample comes from NumPy's global
        // generator, so numpy.random.seed makes it repeatable.
        an::ManifoldAnalysis::set_sample_picker([](std::size_t n, std::size_t k) {
          // The picker is called from C++ code, where the interpreter lock may not be held, and
          // the Python calls below need it. Acquiring it again on a thread that already holds it
          // is harmless.
          py::gil_scoped_acquire gil;
          // Drawing without replacement gives the distinct rows that SamplePicker asks for. It
          // needs k to be at most n; NumPy raises an error otherwise, which reaches C++ as an
          // exception.
          py::object rows =
              py::module_::import("numpy").attr("random").attr("choice")(n, k, py::arg("replace") = false);
          // tolist turns the NumPy integers into plain Python ints, in the order drawn, before the
          // cast to a vector.
          return rows.attr("tolist")().cast<std::vector<std::size_t>>();
        });
        // Registered through a lambda on the concrete class, so Python gets this description with
        // the method.
        cls.def(
            "is_available", [](const an::ManifoldAnalysis& a) { return a.is_available(); },
            "True when the projection and clustering packages (UMAP, HDBSCAN) are present in this runtime.");
        cls.def(
            "missing_packages", [](const an::ManifoldAnalysis& a) { return a.missing_packages(); },
            "The names of the projection and clustering packages this runtime lacks, as a list of str.");
      },
      // NumPy first, so its absence fails the call whatever the input.
      [] { py::module_::import("numpy"); });
}
