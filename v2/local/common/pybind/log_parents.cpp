/*
 * Walks the interpreter's logger tree upward from the parent of the named logger and offers one
 * shared record to each handler on the way; the named logger's own handlers are not called.
 */
#include "common/log_parents.h"

namespace zorvela::binding {

namespace py = pybind11;

void log_to_parent_loggers(const std::string& name, int level, const std::string& message, const py::handle& frame) {
  py::object logging = py::module_::import("logging");
  py::object named = logging.attr("getLogger")(name);
  if (!named.attr("propagate").cast<bool>()) return;
  py::object record;
  for (py::object parent = named.attr("parent"); !parent.is_none(); parent = parent.attr("parent")) {
    for (py::handle handler : parent.attr("handlers")) {
      if (level < handler.attr("level").cast<int>()) continue;
      // Built at the first handler whose level admits it, so a record that none wants costs no
      // makeRecord call.
      if (!record) {
        py::object code = frame.attr("f_code");
        record = named.attr("makeRecord")(name, level, code.attr("co_filename"), frame.attr("f_lineno"), message,
                                          py::tuple(), py::none(), code.attr("co_name"));
      }
      handler.attr("handle")(record);
    }
    if (!parent.attr("propagate").cast<bool>()) break;
  }
}

}  // namespace zorvela::binding
