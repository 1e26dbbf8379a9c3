#include "common/py_error.h"

#include "common/argparse.h"

namespace zorvela::pyerr {

std::string last_line(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    if (err->kind() == "KeyError") return "KeyError: " + argparse::python_str_repr(err->what());
    return err->kind() + ": " + err->what();
  }
  if (dynamic_cast<const std::invalid_argument*>(&e)) return std::string("ValueError: ") + e.what();
  return std::string("RuntimeError: ") + e.what();
}

}  // namespace zorvela::pyerr
