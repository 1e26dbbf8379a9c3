// The hidden-state analyser as a member of the analyser package.
#include "analyzers/base_binding.h"
#include "analyzers/hidden_state_analysis.h"

namespace py = pybind11;
namespace an = zorvela::analyzers;

PYBIND11_MODULE(hidden_state_analysis, m) {
  an::binding::bind_analyzer<an::HiddenStateAnalysis>(
      m, "hidden_state_analysis", "HiddenStateAnalysis",
      "One Gaussian hidden Markov model over all fish: state occupancy and transitions compared between groups.");
  // Exposes the labelling thresholds alone, so Python can call them with three plain numbers,
  // without tracks or a fitted model; the leading underscore marks it non-public by convention.
  m.def("_label_state", &an::label_state, py::arg("mean_speed"), py::arg("mean_angular"), py::arg("global_mean_speed"));
}
