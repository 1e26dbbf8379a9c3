// The agent bus control client as a started module: main() and the bus,
// instance and request operations under their own names.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "base/text.h"
#include "common/binding.h"
#include "common/os_error_binding.h"
#include "desk_link_client/client.h"

namespace py = pybind11;
namespace dl = zorvela::desk_link;
using zorvela::binding::from_python;
using zorvela::binding::to_python;

namespace {

// Only None becomes nullopt. Other objects pass through str(), so a pathlib.Path or a number is
// accepted, and an empty string stays a present but empty value.
std::optional<std::string> opt_text(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return py::str(v).cast<std::string>();
}

py::object path_object(const std::string& p) { return py::module_::import("pathlib").attr("Path")(p); }

}  // namespace

PYBIND11_MODULE(desk_link_client, m) {
  m.doc() = "Agent bus control client: reaches a running desktop program through its bus folders.";
  zorvela::binding::add_os_error_translator();
  // Deriving from TimeoutError lets Python callers catch it with the built-in type. Unregistered,
  // a class based on std::runtime_error would reach Python as a plain RuntimeError.
  py::register_exception<dl::ResponseTimeout>(m, "ResponseTimeout", PyExc_TimeoutError).attr("__doc__") =
      "No reply to a sent command arrived within the timeout.";
  py::register_exception<dl::SelectionError>(m, "SelectionError", PyExc_RuntimeError).attr("__doc__") =
      "No running desktop program, or not the one asked for, can take the command.";
  py::list identifiers;
  // The list is a copy made at import, so changing it from Python does not alter the identifiers
  // that the C++ code uses. Their order is kept.
  for (const auto& id : dl::app_identifiers()) identifiers.append(id);
  m.attr("APP_IDENTIFIERS") = identifiers;

  m.def(
      "app_data_dir", [](py::handle app_identifier) { return path_object(dl::app_data_dir(opt_text(app_identifier))); },
      py::arg("app_identifier") = py::none(),
      "The desktop program's application-data folder for app_identifier (None: the built-in one), from APPDATA, "
      "XDG_DATA_HOME or ~/.local/share. Returns a pathlib.Path; nothing is created.");
  m.def(
      "bus_roots",
      [] {
        py::list out;
        for (const auto& r : dl::bus_roots()) out.append(path_object(r));
        return out;
      },
      "The agent bus folders a running desktop program may use, one per application identifier it may run under, as a "
      "list of pathlib.Path in the order they are tried.");
  m.def(
      "bus_root", [](py::handle instance_id) { return path_object(dl::bus_root(opt_text(instance_id))); },
      py::arg("instance_id") = py::none(),
      "The agent bus folder a request goes to: the one whose instances folder holds instance_id, else the first with "
      "any instance, else the first candidate. Returns a pathlib.Path.");
  m.def(
      "parse_timestamp",
      [](py::handle value) -> py::object {
        // Text that cannot be read as a time arrives as nullopt and becomes None instead of an
        // exception.
        auto micros = dl::parse_timestamp(from_python(value));
        if (!micros) return py::none();
        py::module_ dt = py::module_::import("datetime");
        py::object epoch = dt.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = dt.attr("timezone").attr("utc"));
        // Adding whole microseconds to the epoch stays exact, where a float timestamp could round.
        // For example, 1500000 gives 1970-01-01 00:00:01.5 UTC. The epoch carries a time zone, so
        // the result can be compared only with other zoned datetimes.
        return epoch + dt.attr("timedelta")(py::arg("microseconds") = *micros);
      },
      py::arg("value"),
      "Reads an ISO 8601 time text (a trailing Z meaning UTC). Returns it as a UTC datetime, or None when value is no "
      "such text.");
  m.def(
      "read_instances", [] { return to_python(dl::read_instances()); },
      "The instance records the desktop programs wrote on the agent bus (one dict per instance, with its id and "
      "heartbeat), as a list.");
  m.def(
      "select_target_instance",
      [](py::handle requested) {
        // The records come back with the choice, so a caller can show the instances without a
        // second read of the bus.
        auto [id, records] = dl::select_target_instance(opt_text(requested));
        return py::make_tuple(id, to_python(records));
      },
      py::arg("requested_instance_id"),
      "Chooses the live desktop instance a command goes to: requested_instance_id when given, else the only live one. "
      "Returns (instance id, all instance records); raises SelectionError when it is not live, when none runs or when "
      "several run and none is named.");
  m.def(
      "load_command",
      [](py::handle args) {
        dl::CommandSource source;
        // Each attribute is looked up with a default, so args may be any object, even one lacking
        // some of the options.
        source.command_file = opt_text(py::getattr(args, "command_file", py::none()));
        source.command_stdin = py::bool_(py::getattr(args, "command_stdin", py::bool_(false)));
        source.command_json = opt_text(py::getattr(args, "command_json", py::none()));
        std::istringstream in;
        // Standard input is read only when it was asked for and no non-empty command file is
        // given; otherwise the call could block waiting for a terminal. An empty file name counts
        // as none here. Reading through sys.stdin also respects a stream replaced from Python.
        if (source.command_stdin && !(source.command_file && !source.command_file->empty()))
          in.str(py::module_::import("sys").attr("stdin").attr("read")().cast<std::string>());
        return to_python(dl::load_command(source, in));
      },
      py::arg("args"),
      "The command payload from the parsed command-line arguments: the file of --command-file, standard input with "
      "--command-stdin, or the text of --command-json; {\"command\": \"agent.status\"} when none is given.");
  m.def(
      "send_command", [](py::handle payload) { return path_object(dl::send_command(from_python(payload))); },
      py::arg("payload"),
      "Writes the command payload into the chosen desktop's inbox as a new request file. Returns the request's id.");
  m.def(
      "wait_response",
      [](const std::string& request_id, double timeout_sec, double poll_sec) {
        // Declared outside the inner block so that the reply outlives it: building Python objects
        // needs the interpreter lock, which is held again only after the block ends.
        zorvela::json::Value reply;
        {
          // Other Python threads can run during the wait. Nothing inside this block may touch a
          // Python object. If the wait throws ResponseTimeout, leaving the block takes the lock
          // back before the exception is translated.
          py::gil_scoped_release release;
          reply = dl::wait_response(request_id, timeout_sec, poll_sec);
        }
        return to_python(reply);
      },
      py::arg("request_id"), py::arg("timeout_sec"), py::arg("poll_sec"),
      "Waits up to timeout_sec, polling every poll_sec seconds, for the reply to request_id in the bus's outbox and "
      "returns it as a dict; raises ResponseTimeout when none comes.");
  m.def("cleanup_inbox_request", &dl::cleanup_inbox_request, py::arg("request_id"),
        "Removes the request file of request_id from the inbox if the desktop has not taken it. Returns True when a "
        "file was removed.");
  m.def(
      "print_json",
      [](py::handle payload, bool pretty) {
        // Printing goes through Python's sys.stdout, so redirected output is captured in order
        // with other prints. The flush hands the text to a reader on a pipe at once. A lone
        // surrogate is written as a backslash escape, the default of json_text.
        py::print(dl::json_text(from_python(payload), pretty), py::arg("flush") = true);
      },
      py::arg("payload"), py::arg("pretty"),
      "Prints payload as JSON on standard output, indented when pretty is true. Returns None.");

  // Returns None after status 0; the reported failures end the process with 1.
  zorvela::binding::register_py_errors();
  zorvela::binding::add_main_exiting(m, "desk_link_client",
                                     [](const std::vector<std::string>& raw, const std::string& prog) {
                                       // Echoed values show bytes that are no UTF-8 as Python's
                                       // escapes; a command file is opened by its own bytes.
                                       std::vector<std::string> args;
                                       // The arguments are converted into a new list before
                                       // client_main sees them, so its parsing and its messages
                                       // both work on the escaped form.
                                       for (const auto& a : raw) args.push_back(zorvela::text::surrogate_escape(a));
                                       // The command line is given the process's C++ streams,
                                       // unlike load_command and print_json above, which use
                                       // Python's stream objects.
                                       return dl::client_main(args, prog, std::cin, std::cout, std::cerr);
                                     });
  zorvela::binding::add_version(m);
}
