#include "common/os_error_binding.h"

#include <cerrno>
#include <exception>

#include "base/digest.h"
#include "base/read_error.h"
#include "common/csv.h"

namespace zorvela::binding {

namespace {

void set_os_error(int code, const std::string& path, const char* message) {
  if (code == 0) {
    PyErr_SetString(PyExc_RuntimeError, message);  // no regular file, no errno to go by
    return;
  }
  errno = code;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
}

}  // namespace

void add_os_error_translator() {
  pybind11::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const fs::ReadError& e) {
      set_os_error(e.code(), e.path(), e.what());
    } catch (const FileReadError& e) {
      set_os_error(e.code(), e.path(), e.what());
    } catch (const csv::Utf8Error& e) {
      // open(path, encoding="utf-8") fails with the decoder's own error.
      try {
        pybind11::bytes(e.bytes()).attr("decode")("utf-8");
        PyErr_SetString(PyExc_RuntimeError, e.what());
      } catch (pybind11::error_already_set& decoded) {
        decoded.restore();
      }
    }
  });
}

}  // namespace zorvela::binding
