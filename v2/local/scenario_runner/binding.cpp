/*
 * Drives the interpreter through one call into a scenario package and offers the separate checks
 * to Python. run() checks the module file against its digest, reads the JSON request, shuts off
 * the network, verifies the module's folder, rebuilds sys.path, loads the module and writes the
 * callable's result as JSON. The order matters: confinement and the audit hook stand before
 * package code runs, and the folder is verified before it enters sys.path. Refusals and file
 * errors travel as C++ exceptions until the translator in the module block turns them into Python
 * ones.
 */
#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"
#include "base/whole_number.h"
#include "common/argparse.h"
#include "common/binding.h"
#include "common/json_path.h"
#include "common/py_error.h"
#include "scenario_runner/scenario_runner.h"

namespace sr = zorvela::scenario_runner;
namespace binding = zorvela::binding;
namespace json = zorvela::json;
namespace py = pybind11;
namespace stdfs = std::filesystem;

namespace {

// dladdr maps the address of this very function to the shared object that holds it. The result is
// made absolute and resolved because activated_path() compares it with resolved sys.path entries.
stdfs::path own_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || !info.dli_fname)
    throw std::runtime_error("cannot locate the scenario_runner module file");
  return stdfs::weakly_canonical(stdfs::absolute(info.dli_fname)).parent_path();
}

stdfs::path path_of(py::handle value) { return stdfs::path(zorvela::binding::path_text(value)); }

py::object path_object(const stdfs::path& p) { return py::module_::import("pathlib").attr("Path")(p.string()); }

// A refusal as the interpreter raises it: the kind with the bare code, the
// underlying failure as its cause.
void set_refusal(const sr::Refusal& r) {
  PyObject* kind = r.kind() == sr::Refusal::Kind::Permission ? PyExc_PermissionError : PyExc_RuntimeError;
  py::object error = py::reinterpret_steal<py::object>(PyObject_CallFunction(kind, "s", r.what()));
  if (!r.cause().empty()) {
    // For a path outside the package this gives
    // RuntimeError("scenario_module_path_outside_package") with a ValueError holding the "is not
    // in the subpath of" text as its __cause__.
    py::object cause =
        py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_ValueError, "s", r.cause().c_str()));
    // PyException_SetCause takes over the reference, hence release(); keeping ownership here would
    // drop it twice.
    PyException_SetCause(error.ptr(), cause.release().ptr());
  }
  PyErr_SetObject(kind, error.ptr());
}

void set_file_error(const sr::FileError& e) {
  py::object error = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(PyExc_OSError, "iss", e.error_number(), std::strerror(e.error_number()), e.path().c_str()));
  // OSError called with an errno may build a subclass, FileNotFoundError for ENOENT, so the error
  // is raised under the type of the object and not as plain OSError.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

// What json.dumps(result, ensure_ascii=False, separators=(",", ":")) accepts, as a value.
json::Value to_json(py::handle o) {
  if (o.is_none()) return nullptr;
  // Must come before the int test: Python's bool is a subclass of int, so True would otherwise be
  // written as 1.
  if (PyBool_Check(o.ptr())) return o.cast<bool>();
  if (PyLong_Check(o.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    // 2**63 does not fit a long long and sets overflow, so it goes on as its decimal text; 2**63 -
    // 1 still returns here.
    if (!overflow) return static_cast<std::int64_t>(v);
    // json.dumps writes every digit of an int of any size.
    return json::whole_number(py::str(o).cast<std::string>());
  }
  if (PyFloat_Check(o.ptr())) return o.cast<double>();
  if (PyUnicode_Check(o.ptr())) return o.cast<std::string>();
  if (PyDict_Check(o.ptr())) {
    json::Value out = json::Value::object();
    for (auto item : py::reinterpret_borrow<py::dict>(o)) {
      out[zorvela::binding::json_key(item.first)] = to_json(item.second);
    }
    return out;
  }
  if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
    json::Value out = json::Value::array();
    for (auto item : py::reinterpret_borrow<py::sequence>(o)) out.push_back(to_json(item));
    return out;
  }
  throw py::type_error("Object of type " + py::str(py::type::handle_of(o).attr("__name__")).cast<std::string>() +
                       " is not JSON serializable");
}

void deny_network(const std::string& event, py::handle) {
  // Throwing from an audit hook aborts the operation that raised the event, so the Python caller
  // gets a PermissionError with the reason code.
  if (auto refused = sr::refused_event(event)) throw sr::Refusal(refused->code, refused->kind);
}

void activate_package_runtime(const stdfs::path& runtime_directory) {
  py::list sys_path = py::module_::import("sys").attr("path");
  const stdfs::path own = own_folder();
  // The new list is complete before sys.path is touched, since the loop below is still reading it.
  py::list rebuilt;
  rebuilt.append(py::str(runtime_directory.string()));
  for (auto entry : sys_path) {
    if (!py::isinstance<py::str>(entry)) {
      // Entries that are not strings cannot be compared as paths and are carried over as they are.
      rebuilt.append(entry);
      continue;
    }
    const auto kept = sr::activated_path({entry.cast<std::string>()}, own, runtime_directory);
    // activated_path() puts the runtime folder first, so one entry gives two elements when it is
    // kept and one when it is dropped. Asking entry by entry lets the original Python object stay
    // in the list.
    if (kept.size() == 2) rebuilt.append(entry);
  }
  // Emptied and refilled in place, so code that already holds a reference to the sys.path list
  // sees the change.
  sys_path.attr("clear")();
  sys_path.attr("extend")(rebuilt);
}

int run(const std::vector<std::string>& args, const std::string& prog) {
  zorvela::argparse::ArgumentParser parser(prog);
  for (const char* option : {"--package-root", "--module", "--callable", "--operation", "--expected-sha256",
                             "--expected-manifest-sha256", "--input", "--output"})
    parser.add_argument(zorvela::argparse::Argument::option({option}).required_option());
  zorvela::argparse::Namespace ns;
  if (auto status = parser.parse_or_exit(args, ns)) return *status;

  // Resolved first, because inside() compares its resolved candidate with root part by part; a
  // root reached through a link would make its own files look outside.
  const stdfs::path root = stdfs::weakly_canonical(stdfs::absolute(ns.str("package_root")));
  const stdfs::path module_path = sr::inside(root, ns.str("module"));
  sr::check_module_digest(module_path, ns.str("expected_sha256"));
  const std::string input = sr::read_whole(ns.str("input"));
  // Read as open(path, encoding="utf-8") and json.loads would: their errors
  // are what the registry shows from standard error.
  if (auto why = zorvela::text::utf8_decode_error(input)) throw zorvela::pyerr::Error("ValueError", *why);
  const py::object request = binding::to_python(zorvela::pyerr::loads_json_text(input, true));

  py::module_ sys = py::module_::import("sys");
  // Bytecode caches are neither written nor trusted: a cache beside a verified
  // source would run code nobody checked.
  sys.attr("dont_write_bytecode") = true;
  // Has to run while the process has a single thread, as unshare with CLONE_NEWUSER fails
  // otherwise; a package import could start more. The hook added next gives Python socket calls a
  // clear reason code on top of the kernel's barrier.
  sr::confine_network();
  sys.attr("addaudithook")(py::cpp_function(&deny_network));

  const stdfs::path runtime_directory =
      sr::verified_runtime_directory(root, module_path, ns.str("expected_manifest_sha256"));
  activate_package_runtime(runtime_directory);

  py::module_ util = py::module_::import("importlib.util");
  // Loads the file by its path, without a search of sys.path, so a module of the same name
  // elsewhere cannot take its place. sys.path serves the imports the module itself makes.
  py::object located =
      util.attr("spec_from_file_location")(sr::loaded_module_name(ns.str("expected_sha256")), module_path.string());
  // The spec is None when no loader handles the file's suffix.
  if (located.is_none() || located.attr("loader").is_none()) throw sr::Refusal("scenario_module_unloadable");
  py::object module = util.attr("module_from_spec")(located);
  located.attr("loader").attr("exec_module")(module);

  // A missing attribute leaves entry as None and so ends in the same refusal as a value that
  // cannot be called; other errors from the lookup are passed on.
  py::object entry = py::none();
  try {
    entry = module.attr(py::str(ns.str("callable")));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  if (entry.is_none() || !PyCallable_Check(entry.ptr())) throw sr::Refusal("scenario_module_callable_missing");
  // The empty dict stands in only for a missing key: a "payload" that is null in the request
  // reaches the callable as None.
  py::object payload = request.attr("get")("payload", py::dict());
  py::object context = request.attr("get")("context", py::dict());
  py::object result = entry(py::str(ns.str("operation")), payload, context);
  if (!PyDict_Check(result.ptr())) throw sr::Refusal("scenario_module_result_must_be_object");
  // The whole text exists before the output file is touched; the file is
  // written in place, as its reader waits for the process to end.
  const std::string text = json::dumps(to_json(result), json::compact(false));
  std::ofstream out(ns.str("output"), std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test, because buffered bytes may only reach the disk here and a failure then
  // shows in the stream's state.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + ns.str("output"));
  return 0;
}

}  // namespace

PYBIND11_MODULE(scenario_runner, m) {
  m.doc() = "Runs one function of a verified scenario package without network access";
  // Exceptions not caught in the lambda leave it again and go on to pybind11's other translators,
  // which is how a plain std::runtime_error still becomes a RuntimeError.
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const sr::Refusal& r) {
      set_refusal(r);
    } catch (const sr::FileError& e) {
      set_file_error(e);
    } catch (const zorvela::fs::AtomicWriteError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });

  m.def("_deny_network", &deny_network, py::arg("event"), py::arg("_args"));
  m.def(
      "_inside",
      [](py::handle root, const std::string& relative) { return path_object(sr::inside(path_of(root), relative)); },
      py::arg("root"), py::arg("relative"));
  m.def(
      "_sha256", [](const py::bytes& payload) { return zorvela::sha256_hex(std::string(payload)); },
      py::arg("payload"));
  m.def(
      "_verified_runtime_directory",
      [](py::handle package_root, py::handle module_path, const std::string& expected) {
        return path_object(sr::verified_runtime_directory(path_of(package_root), path_of(module_path), expected));
      },
      py::arg("package_root"), py::arg("module_path"), py::arg("expected_manifest_sha256"));
  m.def(
      "_activate_package_runtime",
      [](py::handle runtime_directory) { activate_package_runtime(path_of(runtime_directory)); },
      py::arg("runtime_directory"));
  m.def(
      "main",
      []() {
        py::module_ sys = py::module_::import("sys");
        py::list argv = sys.attr("argv");
        std::vector<std::string> args;
        for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(zorvela::binding::argument_text(argv[i]));
        const std::string prog = zorvela::binding::program_name("scenario_runner");
        // Python and the C++ streams buffer separately; flushing Python's first, and C++'s after
        // the run, keeps their output in order.
        sys.attr("stdout").attr("flush")();
        sys.attr("stderr").attr("flush")();
        const int status = run(args, prog);
        std::cout.flush();
        std::cerr.flush();
        return status;
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
  binding::add_version(m);
}
