// The matrix-profile analyser as a member of the analyser package.
#include "analyzers/base_binding.h"
#include "analyzers/motif_analysis.h"

PYBIND11_MODULE(motif_analysis, m) {
  zorvela::analyzers::binding::bind_analyzer<zorvela::analyzers::MotifAnalysis>(
      m, "motif_analysis", "MotifAnalysis",
      "Recurring movement templates and anomalies of every track from its self-join matrix profile, compared "
      "between groups.");
}
