#include <filesystem>

#include "capture_feed/feed.h"
#include "common/binding.h"

namespace py = pybind11;

PYBIND11_MODULE(capture_feed, m) {
  m.doc() = "One camera stream: preview, recording and live tracking for the desktop";
  // argparse names the program after sys.argv[0]; read it before handing over.
  m.def("main", []() {
    py::list argv = py::module_::import("sys").attr("argv");
    std::string prog = argv.size() > 0 ? py::str(argv[0]).cast<std::string>() : std::string("capture_feed.py");
    prog = std::filesystem::path(prog).filename().string();
    return zorvela::binding::run_main(
        [prog](const std::vector<std::string>& args) { return zorvela::capture_feed::feed_main(args, prog); });
  });
  zorvela::binding::add_version(m);
}
