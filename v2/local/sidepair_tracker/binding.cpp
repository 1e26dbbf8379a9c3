#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/binding.h"
#include "sidepair_tracker/tracker.h"

namespace py = pybind11;
namespace st = zorvela::sidepair_tracker;

PYBIND11_MODULE(sidepair_tracker, m) {
  m.doc() = "Recorded-video single-fish tracker";
  m.def(
      "main",
      [] {
        return zorvela::binding::run_main([](const std::vector<std::string>& args) {
          std::vector<std::string> argv{"sidepair_tracker"};
          argv.insert(argv.end(), args.begin(), args.end());
          return st::run_tracker(argv);
        });
      },
      "Runs the tracker's command line with sys.argv (the task file and the mode); returns the exit status.");
  zorvela::binding::add_version(m);
}
