#pragma once
// Helpers for the thin binding source of each analysis module.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <opencv2/core.hpp>

#include "base/json.h"

namespace zorvela::binding {

namespace py = pybind11;

// Python object <-> JSON value. dict order is kept; tuples become arrays;
// NumPy scalars and 0-d arrays become numbers; other objects raise TypeError.
py::object to_python(const json::Value& value);
json::Value from_python(py::handle object);
// As from_python, with a mapping's keys taken as the interpreter's JSON writer
// takes them: str as it is; bool, None, int and float as their JSON texts
// ("true", "null", "7", "1.5", "NaN"); any other key raises TypeError.
json::Value from_python_json_keys(py::handle object);
// What the interpreter's JSON writer writes of object: the keys as above and an
// int past 64 bits with all its digits (json::whole_number), not its nearest
// double. For the writers of files that Python code would write with json.dump.
json::Value json_document_from_python(py::handle object);
std::string json_key(py::handle key);
// The same, but an int past 64 bits keeps its digits (json::whole_number),
// where a value is stored or handed back as Python gave it.
json::Value whole_from_python(py::handle object);
// A plain bool, int, float or str as from_python gives it; anything else
// (NumPy's narrower scalars among them) as null, which the readers' coercions
// take for "neither a number nor text".
json::Value plain_scalar(py::handle object);
// An int (not a bool) that no 64-bit integer holds: from_python keeps only
// its nearest double, so a writer that shows its digits takes str() of it.
bool is_wide_int(py::handle value);

// The n items of an iterable, as `a, b = value` takes them: TypeError for a
// value that cannot be iterated, ValueError for too many or too few items,
// with the interpreter's own texts.
std::vector<py::object> unpack(py::handle value, std::size_t n);

// None -> nullopt; anything else as path_text() takes it.
std::optional<std::string> optional_fspath(py::handle object);

// A cv::Mat over the array's own buffer (no copy) for C-contiguous arrays of
// 2 (HxW) or 3 (HxWxC, C <= 512) dimensions; other layouts raise ValueError.
// The Mat is valid only while the array lives.
cv::Mat mat_view(const py::array& array);
// The same for an image whose rows may lie apart (a slice of a larger image)
// while each row's pixels are packed, as cv2 takes an image it draws into;
// other layouts raise as mat_view does.
cv::Mat mat_view_rows(const py::array& array);
// A new NumPy array holding a copy of the Mat (HxW for one channel, HxWxC otherwise).
py::array to_array(const cv::Mat& mat);

// Calls a Python frame producer under the GIL for a preview transport: an
// 8-bit HxWx3 array comes back as a Mat over its buffer (the array is dropped
// under the GIL), anything else as null. Ordinary errors mean "no frame";
// others (SystemExit, KeyboardInterrupt) are kept in `fatal` for the caller
// to raise once the transport is done.
std::shared_ptr<const cv::Mat> call_frame_maker(const py::function& make_frame,
                                                std::optional<py::error_already_set>& fatal);

// os.fspath() of a str, bytes or os.PathLike argument, as the path's bytes (a
// name that is not UTF-8 passes through); TypeError for anything else.
std::string path_text(py::handle path);
// A command-line argument (sys.argv's item, or any object as str() gives it)
// as the bytes the system passed.
std::string argument_text(py::handle arg);
// pathlib.Path of a path, its bytes decoded as os.fsdecode() does.
py::object path_object(const std::filesystem::path& path);

// The module's main(): reads sys.argv[1:], runs entry without the GIL and returns its exit status.
int run_main(const std::function<int(const std::vector<std::string>&)>& entry);

// The program name argparse would take from sys.argv[0] (its base name); the
// module's own name when started through the launch line, where it is "-c".
std::string program_name(const std::string& module);

// A main() that returns None after status 0 and raises SystemExit with any
// other status, for entries whose starters end with SystemExit(main()). The
// entry also gets the program name argparse would take from sys.argv[0].
// name is the function's name in the module.
void add_main_exiting(py::module_& m, std::string fallback_prog,
                      std::function<int(const std::vector<std::string>&, const std::string&)> entry,
                      const char* name = "main");
// The same, for entries whose main() returns its status: 0 is returned, any
// other status still leaves through SystemExit, as the parser's exit does.
// doc is main()'s docstring.
void add_main_returning(
    py::module_& m, std::string fallback_prog,
    std::function<int(const std::vector<std::string>&, const std::string&)> entry,
    const char* doc = "Runs the module's command line with sys.argv and returns 0 once it has run.");

// Writes UTF-8 text (bad bytes replaced) to sys.stdout or sys.stderr
// ("stdout", "stderr") and flushes it, so a caller that redirects the stream
// receives it; empty text writes nothing.
void write_sys_stream(const char* stream, const std::string& text);

// Adds main() and __version__ to the module.
void add_main(py::module_& m, std::function<int(const std::vector<std::string>&)> entry);
void add_version(py::module_& m);

// A service group that a module binds at load, each module's names under
// the same names in `m`: every module is imported by its plain name first;
// when any of them is not found, all of them are imported again under the
// package prefix "v2.local.". Any other failure fails the load.
struct ServiceModule {
  std::string module;
  std::vector<std::string> names;
};
void bind_services(py::module_& m, const std::vector<ServiceModule>& group);
// `name` of a module already imported, as `from module import name` takes it:
// a name the module lacks raises ImportError "cannot import name ...".
py::object import_name(const py::module_& source, const std::string& name);
// The group's modules, imported by that rule, in the group's order.
std::vector<py::module_> import_services(const std::vector<ServiceModule>& group);
// The same names, each bound when first read (the module's __getattr__):
// its own module is imported then, by its plain name or else under the
// prefix, so a runtime without that module still loads `m`. dir(m) lists them.
void bind_services_on_first_read(py::module_& m, const std::vector<ServiceModule>& group);

// Module variables whose value lives in C++: each name becomes a property of
// the module's own class (a subclass of ModuleType), read through get and
// assigned through set, so a value Python assigns is what the C++ code reads
// at its next call. A variable without set refuses assignment with the
// AttributeError a read-only property gives. dir(m) lists them. Call once per
// module.
struct __attribute__((visibility("hidden"))) ModuleVariable {  // holds pybind11 types, hidden as they are
  std::string name;
  std::function<py::object()> get;
  std::function<void(py::handle)> set;
  // Also kept in the module's __dict__ (its value there renewed at every
  // assignment), so that a star import and vars(m) see it.
  bool in_dict = false;
};
void add_module_variables(py::module_& m, const std::vector<ModuleVariable>& variables);

// A request handler class of the standard library's HTTP server whose
// do_OPTIONS and do_GET hand the connection and its request head to
// answer(fd, head), so a server built on it answers as the module's own
// preview server does; timeout is 5 s and log_message writes nothing (the
// answer logs). Set as `name` on m.
py::object add_handed_over_http_handler(py::module_& m, const char* name, const char* doc, py::object answer);

// Lets pyerr::Error reach Python as the built-in exception its kind names;
// once a process, and add_main, add_main_exiting and add_version call it.
void register_py_errors();

// Sets sys.stdout, then sys.stderr, to UTF-8 with "replace" where the stream
// can be re-configured; a failure leaves the streams as they are.
void utf8_standard_streams();

}  // namespace zorvela::binding
