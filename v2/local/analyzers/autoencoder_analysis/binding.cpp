// The autoencoder analyser as a member of the analyser package.
#include "analyzers/autoencoder_analysis.h"
#include "analyzers/base_binding.h"

namespace py = pybind11;
namespace an = zorvela::analyzers;
namespace ab = zorvela::analyzers::binding;

// The module name must equal the name Python imports, since pybind11 derives the init function
// from it.
PYBIND11_MODULE(autoencoder_analysis, m) {
  ab::bind_analyzer<an::AutoencoderAnalysis>(
      m, "autoencoder_analysis", "AutoencoderAnalysis",
      "Variational autoencoder over behavioural windows of speed and turning features: a small fully connected "
      "network learns a compact latent representation of behavioural dynamics, and the per-dimension latent "
      "distributions are compared between the groups (after VAME, on pre-computed kinematic features instead of "
      "raw pose data).",
      [](py::module_& mod) {
        // Names appear in the module in the order they are set, and a test compares that order,
        // with these ahead of the class itself.
        mod.attr("_FEATURES") = ab::feature_names();
        mod.def(
            "_extract_window_vector",
            [](py::handle speed, py::handle angular, py::handle x, py::handle y, std::int64_t start,
               std::int64_t end) -> py::object {
              // The four columns are converted to doubles first; start and end are handed on
              // unchanged as signed 64-bit values.
              auto v = an::extract_window_vector(ab::doubles_of(speed), ab::doubles_of(angular), ab::doubles_of(x),
                                                 ab::doubles_of(y), start, end);
              // No vector for the range becomes None, so Python callers can tell it from a vector
              // of zeros.
              if (!v) return py::none();
              return py::cast(std::vector<double>(v->begin(), v->end()));
            },
            py::arg("speed"), py::arg("angular"), py::arg("x"), py::arg("y"), py::arg("start"), py::arg("end"));
        // The Python object is turned into the C++ kinematics first, so Python callers go through
        // the same extraction code as C++ ones.
        mod.def(
            "_extract_all_windows",
            [](py::handle kine, std::int64_t window_frames, std::int64_t step_frames) {
              return ab::window_list(an::extract_all_windows(ab::kinematics_of(kine), window_frames, step_frames));
            },
            py::arg("kine"), py::arg("window_frames"), py::arg("step_frames"));
      },
      {},
      [] {
        // Through os.environ, so the interpreter's own view holds the quiet
        // level too; a value already there is the user's.
        py::module_::import("os").attr("environ").attr("setdefault")("TF_CPP_MIN_LOG_LEVEL", "3");
      });
}
