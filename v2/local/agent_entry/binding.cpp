// The program the desktop starts once per agent command: the engine's own
// command line under this module's name, nothing else.
#include <pybind11/pybind11.h>

#include <iostream>

#include "common/binding.h"
#include "ethology_agent/entry.h"

namespace py = pybind11;

namespace {

// The desktop reads a reply only after status 0, so a failing command must
// still end with 0: its failure travels in the envelope.
const char* const kDescription =
    "Runs one agent command of the desktop through the behaviour engine and prints its reply envelope as one "
    "line of JSON. A failure inside the command is reported in the envelope (\"ok\": false, with its \"error\") "
    "and the exit status is still 0, as the desktop reads a reply only on status 0; a request that cannot be "
    "read ends with status 1, a wrong command line with status 2.";

}  // namespace

PYBIND11_MODULE(agent_entry, m) {
  m.doc() = "Agent entry: runs one agent command through the behaviour engine's command line.";
  // The engine module must load, as the desktop's failure report relies on.
  py::module_::import("ethology_engine");
  zorvela::binding::add_main_exiting(
      m, "agent_entry", [](const std::vector<std::string>& args, const std::string& prog) {
        return zorvela::ethology::engine_main(args, prog, std::cout, std::cerr, kDescription);
      });
  zorvela::binding::add_version(m);
}
