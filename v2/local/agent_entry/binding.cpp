// The program the desktop starts once per agent command: the engine's own
// main under this module's name, nothing else.
#include <pybind11/pybind11.h>

#include "common/binding.h"

namespace py = pybind11;

PYBIND11_MODULE(agent_entry, m) {
  m.doc() = "Agent entry: runs one agent command through the behaviour engine's command line.";
  m.attr("main") = py::module_::import("ethology_engine").attr("main");
  zorvela::binding::add_version(m);
}
