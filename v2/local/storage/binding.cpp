/*
 * Exposes the storage layout to Python: a call turns its argument into a filesystem path, runs the
 * C++ function and, for ensure_storage, hands the results back as pathlib objects. The C++ work
 * runs inside raising_python_errors, which turns folder and database failures into Python
 * exceptions. Path conversion happens before that wrapper, so its errors are not translated here.
 */
#include <cerrno>
#include <filesystem>

#include "common/binding.h"
#include "storage/storage.h"

namespace st = zorvela::storage;
namespace binding = zorvela::binding;
namespace py = pybind11;

namespace {

std::filesystem::path path_of(py::handle value) { return std::filesystem::path(zorvela::binding::path_text(value)); }

py::object path_object(const std::filesystem::path& p) {
  return py::module_::import("pathlib").attr("Path")(p.string());
}

// Errors reach the caller as the interpreter's own kinds: OSError subclasses
// for folders, the sqlite3 module's errors for the database.
template <class F>
auto raising_python_errors(F&& f) {
  try {
    return f();
  } catch (const std::filesystem::filesystem_error& e) {
    const int code = e.code().value();
    // Called with (code, text, path), OSError picks its subclass from the code and fills in
    // filename, so EEXIST arrives as FileExistsError.
    PyObject* args = Py_BuildValue("(iss)", code, std::strerror(code), e.path1().c_str());
    PyErr_SetObject(PyExc_OSError, args);
    Py_XDECREF(args);
    throw py::error_already_set();
  } catch (const st::DatabaseError& e) {
    py::module_ sqlite3 = py::module_::import("sqlite3");
    // OperationalError is a subclass of DatabaseError in sqlite3, so a caller catching
    // DatabaseError gets both kinds.
    const char* kind = e.code() == 26 /* SQLITE_NOTADB */ ? "DatabaseError" : "OperationalError";
    PyErr_SetString(sqlite3.attr(kind).ptr(), e.what());
    throw py::error_already_set();
  }
}

}  // namespace

PYBIND11_MODULE(storage, m) {
  m.doc() = "The local project folders and base tables under a root";
  m.def(
      "ensure_storage",
      [](py::handle root) {
        const std::filesystem::path r = path_of(root);
        auto [db, projects] = raising_python_errors([&] { return st::ensure_storage(r); });
        return py::make_tuple(path_object(db), path_object(projects));
      },
      py::arg("root"),
      "Creates the local project folders and base tables under root where they are missing. Returns (database file "
      "path, projects folder path).");
  m.def(
      "_init_db",
      [](py::handle db_path) {
        const std::filesystem::path p = path_of(db_path);
        raising_python_errors([&] {
          st::init_db(p);
          return 0;
        });
      },
      py::arg("db_path"));
  binding::add_version(m);
}
