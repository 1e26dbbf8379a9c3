// Test-only module: proves that a launch reaches a compiled module's main().
#include <pybind11/pybind11.h>

#include <cstdio>

namespace py = pybind11;

PYBIND11_MODULE(zorvela_launch_probe, m) {
  m.attr("__version__") = ZORVELA_VERSION;
  m.def("main", [] {
    py::list argv = py::module_::import("sys").attr("argv");
    std::string line = "probe";
    for (std::size_t i = 1; i < argv.size(); ++i) line += " " + argv[i].cast<std::string>();
    py::print(line, py::arg("flush") = true);
    return 7;
  });
}
