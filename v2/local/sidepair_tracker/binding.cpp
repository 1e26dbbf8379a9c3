#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <iostream>

#include "common/binding.h"
#include "common/help_request.h"
#include "sidepair_tracker/tracker.h"

namespace py = pybind11;
namespace st = zorvela::sidepair_tracker;

PYBIND11_MODULE(sidepair_tracker, m) {
  m.doc() = "Recorded-video single-fish tracker";
  m.def(
      "main",
      [] {
        const std::string prog = zorvela::binding::program_name("sidepair_tracker");
        return zorvela::binding::run_main([prog](const std::vector<std::string>& args) {
          if (zorvela::cli::asks_for_help(args)) {
            std::cout << "usage: " << prog << " task_file mode\n\n"
                      << "Tracks the fish of a recorded video as the tracking job's task file describes;\n"
                      << "mode is \"server\" for tracking jobs.\n";
            return 0;
          }
          std::vector<std::string> argv{"sidepair_tracker"};
          argv.insert(argv.end(), args.begin(), args.end());
          return st::run_tracker(argv);
        });
      },
      "Runs the tracker's command line with sys.argv (the task file and the mode); returns the exit status.");
  zorvela::binding::add_version(m);
}
