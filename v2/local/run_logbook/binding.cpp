#include <system_error>

#include "common/binding.h"
#include "run_logbook/run_logbook.h"

namespace rl = zorvela::run_logbook;
namespace binding = zorvela::binding;
namespace py = pybind11;

namespace {

// Python callers get the logging facility's own loggers and handlers; the
// C++ loggers write the same line to the same file and stream, so one run log
// holds both sides' records.
py::object configured(py::object handler) {
  py::module_ logging = py::module_::import("logging");
  handler.attr("setLevel")(logging.attr("INFO"));
  handler.attr("setFormatter")(logging.attr("Formatter")(rl::_log_format));
  return handler;
}

py::object get_file_handler() {
  // The path as bytes: the variable need not be valid UTF-8.
  py::object path = py::module_::import("os").attr("fsdecode")(py::bytes(rl::prepared_log_file_path()));
  // Opened now, for appending, in the default text encoding.
  return configured(py::module_::import("logging").attr("FileHandler")(path, "a"));
}

py::object get_stream_handler() { return configured(py::module_::import("logging").attr("StreamHandler")()); }

}  // namespace

PYBIND11_MODULE(run_logbook, m) {
  m.doc() = "Logger set-up of the two-sided tracker";
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::system_error& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });
  m.attr("_log_format") = rl::_log_format;
  m.def("get_file_handler", &get_file_handler,
        "A new logging.FileHandler at level INFO with the line format _log_format, appending to the run log file "
        "(its folder created when missing).");
  m.def("get_stream_handler", &get_stream_handler,
        "A new logging.StreamHandler on standard error at level INFO with the line format _log_format.");
  m.def(
      "get_logger",
      [](py::object name) {
        py::module_ logging = py::module_::import("logging");
        py::object logger = logging.attr("getLogger")(name);
        logger.attr("setLevel")(logging.attr("INFO"));
        // Every call attaches a further pair, as the trackers' set-up always did.
        logger.attr("addHandler")(get_file_handler());
        logger.attr("addHandler")(get_stream_handler());
        return logger;
      },
      py::arg("name"),
      "logging.getLogger(name), set to INFO, with one more file handler and one more stream handler attached at "
      "every call.");
  binding::add_version(m);
}
