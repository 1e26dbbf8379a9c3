#include <filesystem>

#include "capture_feed/feed.h"
#include "common/binding.h"

namespace py = pybind11;

PYBIND11_MODULE(capture_feed, m) {
  m.doc() = "One camera stream: preview, recording and live tracking for the desktop";
  // argparse names the program after sys.argv[0]; read it before handing over.
  m.def(
      "main",
      []() {
        const std::string prog = zorvela::binding::program_name("capture_feed");
        return zorvela::binding::run_main(
            [prog](const std::vector<std::string>& args) { return zorvela::capture_feed::feed_main(args, prog); });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
  zorvela::binding::add_version(m);
}
