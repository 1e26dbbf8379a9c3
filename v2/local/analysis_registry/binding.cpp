// The analyser registry as a Python module.
#include "common/binding.h"
#include "analysis_registry/registry.h"
#include "analyzers/base.h"

namespace py = pybind11;
namespace reg = zorvela::analysis_registry;
using zorvela::binding::from_python;
using zorvela::binding::to_python;

// Exposes the registry to Python through thin wrappers that convert arguments to JSON values, call
// the C++ registry and convert the reply back. Conversion touches Python objects and so needs the
// interpreter lock, while the registry call runs without it. Two underscore functions hand out
// analyser objects instead of documents: one shares the registry's own, the other collects new
// ones.
PYBIND11_MODULE(analysis_registry, m) {
  m.doc() = "Registry of the behaviour analysers: lists them and runs one on two groups of track files.";
  m.attr("_MODULES") = py::cast(reg::module_names());
  m.def(
      "handle_analyzer_command",
      [](const std::string& command, py::handle request) {
        // Converted before the lock is released, since from_python reads Python objects; None
        // becomes an empty object.
        const zorvela::json::Value r = request.is_none() ? zorvela::json::Value::object() : from_python(request);
        zorvela::json::Value out;
        {
          // Other Python threads can run during the analysis. The inner block ends before
          // to_python, which needs the lock back, and a C++ exception also regains it while
          // unwinding.
          py::gil_scoped_release release;
          out = reg::handle_analyzer_command(command, r);
        }
        return to_python(out);
      },
      py::arg("command"), py::arg("request"),
      "Answers the desktop's analyser commands: \"behavior.analyzers.list\" and \"behavior.analyzers.run\" with the "
      "request dict as the front end sends it. Returns the reply dict; a request value that cannot be converted raises "
      "what the interpreter's conversion raises (TypeError for the wrong kind, ValueError for bad text).");
  m.def(
      "list_analyzers",
      [] {
        zorvela::json::Value out;
        {
          py::gil_scoped_release release;
          out = reg::list_analyzers();
        }
        return to_python(out);
      },
      "The entries of every loaded analyser (id, name, description, availability, default parameters...), as a list of "
      "dicts.");
  m.def(
      "run_analyzer",
      [](const std::string& id, const std::vector<std::string>& a, const std::vector<std::string>& b, py::handle params,
         std::optional<double> ppcm) {
        // A params value other than None goes on in whatever shape it has; the dict-style
        // conversion belongs to the command route.
        const zorvela::json::Value p = params.is_none() ? zorvela::json::Value::object() : from_python(params);
        zorvela::json::Value out;
        {
          py::gil_scoped_release release;
          out = reg::run_analyzer(id, a, b, p, ppcm);
        }
        return to_python(out);
      },
      py::arg("analyzer_id"), py::arg("track_files_a"), py::arg("track_files_b"), py::arg("params"),
      py::arg("pixels_per_cm"),
      "Runs the analyser analyzer_id on two groups of track files (lists of paths) with params (dict or None for the "
      "defaults) and pixels_per_cm (None keeps pixels). Returns the analyser's result dict, or a refusal dict with the "
      "reason.");
  // The registry's own analyser objects, as the plug-in modules bind their classes.
  m.def("_registry", [] {
    // The imports register the classes that the casts below look up. A failing import raises here,
    // whereas _load_all skips that module.
    for (const auto& name : reg::module_names()) py::module_::import(("analyzers." + name).c_str());
    py::list out;
    // The registry keeps ownership: with reference, Python never deletes an object that a static
    // unique_ptr will free.
    for (const auto* a : reg::registry()) out.append(py::cast(a, py::return_value_policy::reference));
    return out;
  });
  // New objects from the plug-in modules' get_analyzer(); a module that does
  // not load is left out without a word.
  m.def("_load_all", [] {
    py::list out;
    for (const auto& name : reg::module_names()) {
      try {
        out.append(py::module_::import(("analyzers." + name).c_str()).attr("get_analyzer")());
      } catch (py::error_already_set& e) {
        // An interrupt or exit request must not pass for a module that failed to load, so these
        // two go on to the caller.
        if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
      }
    }
    return out;
  });
  zorvela::binding::add_version(m);
}
