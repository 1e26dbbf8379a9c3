#include <filesystem>
#include <system_error>

#include "common/binding.h"
#include "common/log_parents.h"
#include "run_logbook/run_logbook.h"

namespace rl = zorvela::run_logbook;
namespace binding = zorvela::binding;
namespace py = pybind11;

namespace {

// Logs with the Python caller's file, function and line, and msg % args like logging.
void log_from_python(rl::Logger& logger, int level, py::object msg, py::args args) {
  if (level < logger.level()) return;
  py::object text = py::str(msg);
  if (args.size() > 0)
    text = msg.attr("__mod__")(args.size() == 1 && py::isinstance<py::dict>(args[0]) ? args[0] : py::object(args));
  py::object frame = py::module_::import("sys").attr("_getframe")(0);
  py::object code = frame.attr("f_code");
  std::string filename = py::str(py::module_::import("os.path").attr("basename")(code.attr("co_filename")));
  const std::string message = text.cast<std::string>();
  logger.log_at(level, message, filename, code.attr("co_name").cast<std::string>(), frame.attr("f_lineno").cast<int>());
  binding::log_to_parent_loggers(logger.name(), level, message, frame);
}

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
  m.attr("DEBUG") = static_cast<int>(rl::DEBUG);
  m.attr("INFO") = static_cast<int>(rl::INFO);
  m.attr("WARNING") = static_cast<int>(rl::WARNING);
  m.attr("ERROR") = static_cast<int>(rl::ERROR);
  m.attr("CRITICAL") = static_cast<int>(rl::CRITICAL);

  py::class_<rl::Handler, std::shared_ptr<rl::Handler>>(
      m, "Handler", "A destination of log records (the run log file or standard error) with its own level.")
      .def_readwrite("level", &rl::Handler::level);

  py::class_<rl::Logger, std::unique_ptr<rl::Logger, py::nodelete>>(
      m, "Logger", "A named logger of the tracker's run log: writes each record to its handlers when its level allows.")
      .def_property_readonly("name", &rl::Logger::name)
      .def_property_readonly("level", &rl::Logger::level)
      .def_property_readonly("handler_count", &rl::Logger::handler_count)
      .def(
          "log", [](rl::Logger& l, int level, py::object msg, py::args args) { log_from_python(l, level, msg, args); },
          "Logs the message (with %-style args) at the given numeric level. Returns None.")
      .def(
          "debug", [](rl::Logger& l, py::object msg, py::args args) { log_from_python(l, rl::DEBUG, msg, args); },
          "Logs the message (with %-style args) at level DEBUG. Returns None.")
      .def(
          "info", [](rl::Logger& l, py::object msg, py::args args) { log_from_python(l, rl::INFO, msg, args); },
          "Logs the message (with %-style args) at level INFO. Returns None.")
      .def(
          "warning", [](rl::Logger& l, py::object msg, py::args args) { log_from_python(l, rl::WARNING, msg, args); },
          "Logs the message (with %-style args) at level WARNING. Returns None.")
      .def(
          "error", [](rl::Logger& l, py::object msg, py::args args) { log_from_python(l, rl::ERROR, msg, args); },
          "Logs the message (with %-style args) at level ERROR. Returns None.")
      .def(
          "critical", [](rl::Logger& l, py::object msg, py::args args) { log_from_python(l, rl::CRITICAL, msg, args); },
          "Logs the message (with %-style args) at level CRITICAL. Returns None.");

  m.def("get_file_handler", &rl::get_file_handler,
        "A new handler at level INFO that appends to the run log file (its folder created when missing).");
  m.def("get_stream_handler", &rl::get_stream_handler,
        "A new handler at level INFO that writes log records to standard error.");
  m.def("get_logger", &rl::get_logger, py::arg("name"), py::return_value_policy::reference,
        "The process's logger of that name, set to INFO, with one more file handler and one more stream handler "
        "attached at every call.");
  binding::add_version(m);
}
