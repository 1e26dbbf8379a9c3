// The program the desktop starts once per agent command, and the home of the
// agent dispatcher: the engine module's agent names call in here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <iostream>

#include "agent_entry/agent.h"
#include "agent_entry/entry.h"
#include "common/binding.h"
#include "common/os_error_binding.h"

namespace py = pybind11;
namespace eth = zorvela::ethology;
using zorvela::binding::from_python;
using zorvela::binding::path_text;
using zorvela::binding::to_python;
using zorvela::json::Value;

namespace {

// A module's failure leaves the dispatcher with its own message, as the
// linked modules' failures do.
[[noreturn]] void rethrow_in_cpp(py::error_already_set& e) {
  const std::string message = py::str(e.value());
  if (e.matches(PyExc_ModuleNotFoundError)) throw eth::ModuleNotFoundError(e.value().attr("name").cast<std::string>());
  if (e.matches(PyExc_ValueError)) throw std::invalid_argument(message);
  throw std::runtime_error(message);
}

// The request object a Python caller handed to the dispatcher on this thread;
// the group comparison and the analyser registry are given that mapping
// itself, not a copy of it.
thread_local PyObject* caller_request = nullptr;

}  // namespace

PYBIND11_MODULE(agent_entry, m) {
  m.doc() = "Agent entry: runs one agent command through the behaviour engine's command line.";
  zorvela::binding::add_version(m);
  // A track or model file that cannot be read reaches Python as open()'s own OSError.
  zorvela::binding::add_os_error_translator();

  // What the engine module publishes under its own names (main,
  // run_agent_command, schema, command_result, extract_video_frame).
  py::register_exception<eth::ModuleNotFoundError>(m, "ModuleNotFoundError", PyExc_ModuleNotFoundError)
      .attr("__doc__") = "A module a command needs cannot be found in this runtime.";
  zorvela::binding::add_main_exiting(
      m, "ethology_engine",
      [](const std::vector<std::string>& args, const std::string& prog) {
        return eth::engine_main(args, prog, std::cout, std::cerr);
      },
      "_engine_main");
  m.def("_extract_video_frame", [](py::handle video_path, py::handle output_path, std::optional<double> time_sec,
                                   std::optional<std::int64_t> frame_index) {
    return to_python(eth::extract_video_frame(path_text(video_path), path_text(output_path), time_sec, frame_index));
  });
  m.def("_schema", [] { return to_python(eth::schema()); });
  // The engine module must load, as the desktop's failure report relies on;
  // this program's main is the engine's own.
  m.attr("main") = py::module_::import("ethology_engine").attr("main");
  m.def("_command_result", [](const std::string& command, py::handle payload) {
    return to_python(eth::command_result(command, from_python(payload)));
  });
  // Inside the interpreter the group comparison is the module of that name.
  eth::set_group_handler([](const Value& request) {
    py::gil_scoped_acquire gil;
    try {
      py::object arg =
          caller_request ? py::reinterpret_borrow<py::object>(caller_request) : py::object(to_python(request));
      return from_python(py::module_::import("group_ethology").attr("run_group_analysis")(arg));
    } catch (py::error_already_set& e) {
      rethrow_in_cpp(e);
    }
  });
  // Inside the interpreter the analyser registry is the module beside the
  // engine's, found by its plain name once that folder leads the search path.
  eth::set_analyzer_handler([](const std::string& command, const Value& request) {
    py::gil_scoped_acquire gil;
    py::object engine = py::module_::import("ethology_engine");
    py::str folder(py::module_::import("pathlib").attr("Path")(engine.attr("__file__")).attr("parent"));
    py::list search = py::module_::import("sys").attr("path");
    bool listed = false;
    for (auto entry : search)
      if (py::isinstance<py::str>(entry) && entry.cast<std::string>() == folder.cast<std::string>()) listed = true;
    if (!listed) search.insert(0, folder);
    try {
      py::object handle = py::module_::import("analysis_registry").attr("handle_analyzer_command");
      py::object arg =
          caller_request ? py::reinterpret_borrow<py::object>(caller_request) : py::object(to_python(request));
      return from_python(handle(command, arg));
    } catch (py::error_already_set& e) {
      rethrow_in_cpp(e);
    }
  });
  m.def("_run_agent_command", [](py::handle request) {
    const Value req = from_python(request);
    Value reply;
    {
      PyObject* const outer = caller_request;
      caller_request = request.ptr();
      struct Restore {
        PyObject* outer;
        ~Restore() { caller_request = outer; }
      } restore{outer};
      py::gil_scoped_release release;
      reply = eth::run_agent_command(req);
    }
    return to_python(reply);
  });
}
