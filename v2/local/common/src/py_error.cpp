#include "common/py_error.h"

#include "base/atomic_file.h"
#include "common/argparse.h"
#include "common/json_path.h"

namespace zorvela::pyerr {

std::string last_line(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    if (err->kind() == "KeyError") return "KeyError: " + argparse::python_str_repr(err->what());
    return err->kind() + ": " + err->what();
  }
  if (dynamic_cast<const std::invalid_argument*>(&e)) return std::string("ValueError: ") + e.what();
  return std::string("RuntimeError: ") + e.what();
}

json::Value load_json_path(const std::string& path) {
  std::string text;
  try {
    text = fs::read_file(path);
  } catch (const std::exception&) {
    throw Error("FileNotFoundError", "[Errno 2] No such file or directory: " + argparse::python_str_repr(path));
  }
  try {
    return json::loads(text);
  } catch (const json::ParseError& e) {
    throw Error("json.decoder.JSONDecodeError", e.what());
  }
}

}  // namespace zorvela::pyerr
