/*
 * Maps C++ file errors to the Python exceptions that the matching Python calls raise. Two
 * registered translators rethrow the pending exception to learn its type, then set the Python
 * error from its errno, its paths or its text.
 */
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
  // Python reads the global errno and picks the subclass from it: ENOENT gives FileNotFoundError.
  errno = code;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
}

}  // namespace

void set_write_error(const fs::AtomicWriteError& e) {
  using Step = fs::AtomicWriteError::Step;
  // These cases keep the error's own text, as there is no errno or no target to name, or the step
  // concerns the source.
  if (e.error_code() == 0 || e.step() == Step::OpenSource || e.step() == Step::Copy || e.target().empty()) {
    PyErr_SetString(PyExc_OSError, e.what());
    return;
  }
  errno = e.error_code();
  if (e.step() == Step::Write || e.step() == Step::Flush) PyErr_SetFromErrno(PyExc_OSError);
  else PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.target().c_str());
}

void set_filesystem_error(const std::filesystem::filesystem_error& e) {
  // Only codes of these two categories are taken as errno values.
  if (e.code().category() != std::generic_category() && e.code().category() != std::system_category()) {
    PyErr_SetString(PyExc_OSError, e.what());
    return;
  }
  errno = e.code().value();
  if (e.path1().empty()) {
    PyErr_SetFromErrno(PyExc_OSError);
  } else if (e.path2().empty()) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path1().c_str());
  } else {
    // A two-path step (os.replace, os.rename) names both, the source first.
    pybind11::str from(e.path1().string()), to(e.path2().string());
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, from.ptr(), to.ptr());
  }
}

void add_os_error_translator() {
  pybind11::register_local_exception_translator([](std::exception_ptr p) {
    try {
      // A type with no handler below leaves the lambda again, which is how pybind11 moves on to
      // the next translator.
      if (p) std::rethrow_exception(p);
    } catch (const fs::ReadError& e) {
      set_os_error(e.code(), e.path(), e.what());
    } catch (const FileReadError& e) {
      set_os_error(e.code(), e.path(), e.what());
    } catch (const csv::Utf8Error& e) {
      // open(path, encoding="utf-8") fails with the decoder's own error.
      try {
        // Decoding the same bytes again makes Python raise the error itself, positions included;
        // the RuntimeError stands only if that decode succeeds.
        pybind11::bytes(e.bytes()).attr("decode")("utf-8");
        PyErr_SetString(PyExc_RuntimeError, e.what());
      } catch (pybind11::error_already_set& decoded) {
        decoded.restore();
      }
    }
  });
}

void add_write_error_translator() {
  pybind11::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const fs::AtomicWriteError& e) {
      set_write_error(e);
    } catch (const std::filesystem::filesystem_error& e) {
      set_filesystem_error(e);
    }
  });
}

}  // namespace zorvela::binding
