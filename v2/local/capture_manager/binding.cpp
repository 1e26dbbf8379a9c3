#include <filesystem>

#include "capture_manager/capture_manager.h"
#include "common/binding.h"

namespace py = pybind11;

PYBIND11_MODULE(capture_manager, m) {
  m.doc() = "Several cameras and streams from one stand-alone process";
  m.def(
      "main",
      []() {
        const std::string prog = zorvela::binding::program_name("capture_manager");
        return zorvela::binding::run_main([prog](const std::vector<std::string>& args) {
          return zorvela::capture_manager::manager_main(args, prog);
        });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
  zorvela::binding::add_version(m);
}
