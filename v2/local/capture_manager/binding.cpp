#include <filesystem>

#include "capture_manager/capture_manager.h"
#include "common/binding.h"

namespace py = pybind11;

PYBIND11_MODULE(capture_manager, m) {
  m.doc() = "Several cameras and streams from one stand-alone process";
  m.def("main", []() {
    py::list argv = py::module_::import("sys").attr("argv");
    std::string prog = argv.size() > 0 ? py::str(argv[0]).cast<std::string>() : std::string("capture_manager.py");
    prog = std::filesystem::path(prog).filename().string();
    return zorvela::binding::run_main(
        [prog](const std::vector<std::string>& args) { return zorvela::capture_manager::manager_main(args, prog); });
  });
  zorvela::binding::add_version(m);
}
