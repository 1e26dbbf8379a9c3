// The spectral analyser as a member of the analyser package.
#include "analyzers/base_binding.h"
#include "analyzers/spectral_analysis.h"

PYBIND11_MODULE(spectral_analysis, m) {
  zorvela::analyzers::binding::bind_analyzer<zorvela::analyzers::SpectralAnalysis>(
      m, "spectral_analysis", "SpectralAnalysis",
      "Multi-scale movement power: the Morlet wavelet transform of speed or turning speed, compared per scale.");
}
