/*
 * Publishes the pipeline command line to Python: the parser, one run_ function per subcommand, a
 * main, and the tables and helpers behind them. Python options become an argparse::Namespace, the
 * subcommand runs in C++ with the interpreter lock released, and the JSON document is turned back
 * into Python objects. While it runs, a hook may take the lock again and call a Python replacement
 * for a neighbour operation. That works by comparing the module's present attributes with a record
 * made at import, so setup has to bind the neighbours first, record them next and install the hook
 * last.
 */
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "common/argparse_binding.h"
#include "common/binding.h"
#include "common/module_init.h"
#include "common/os_error_binding.h"
#include "common/py_error.h"
#include "pipeline_shell/shell.h"

namespace py = pybind11;
namespace zb = zorvela::binding;
namespace ps = zorvela::pipeline_shell;
namespace ap = zorvela::argparse;

namespace {

// Builds a new dict from the table, so a change made to it in Python does not reach the C++ table.
py::dict table_dict(const ps::Table& t) {
  py::dict d;
  for (const auto& [k, v] : t) d[py::str(k)] = v;
  return d;
}

// The name shown in usage texts: "/opt/tools/run.py" gives "run.py". An empty sys.argv, an empty
// first entry and the "-c" of an inline script all give the fixed name. It reads Python objects,
// so callers hold the interpreter lock.
std::string prog_name() {
  py::list sys_argv = py::module_::import("sys").attr("argv");
  std::string prog = sys_argv.size() > 0 ? zorvela::binding::argument_text(sys_argv[0]) : std::string();
  prog = std::filesystem::path(prog).filename().string();
  return prog.empty() || prog == "-c" ? std::string("pipeline_shell.py") : prog;
}

// A parsed option as the command line's own parser stores it.
ap::Value option_value(py::handle v) {
  if (v.is_none()) return std::monostate{};
  // Bools are tested before ints because Python's bool is a subclass of int; in the other order
  // True would be stored as the integer 1.
  if (PyBool_Check(v.ptr())) return v.cast<bool>();
  // An int outside the signed 64-bit range makes the cast throw instead of being cut down.
  if (PyLong_Check(v.ptr())) return v.cast<std::int64_t>();
  if (PyFloat_Check(v.ptr())) return v.cast<double>();
  if (py::isinstance<py::str>(v)) return v.cast<std::string>();
  std::vector<std::string> texts;
  std::vector<double> numbers;
  // Whatever is left is taken as an iterable, a tuple as well as a list; a value that cannot be
  // iterated raises Python's TypeError here. Numbers become doubles, so [1, 2] is stored as 1.0
  // and 2.0.
  for (py::handle e : v) {
    if (py::isinstance<py::str>(e)) texts.push_back(e.cast<std::string>());
    else numbers.push_back(py::float_(py::reinterpret_borrow<py::object>(e)).cast<double>());
  }
  if (!numbers.empty()) return numbers;
  // An empty sequence ends here too, as an empty list of texts.
  return texts;
}

// The options of argparse.Namespace (or a mapping) for the handler of word.
ap::Namespace options_of(py::handle args, const std::string& word) {
  const py::object source = py::reinterpret_borrow<py::object>(args);
  // An argparse.Namespace keeps its options in __dict__; a plain dict has no such attribute and is
  // used directly.
  py::dict values = py::hasattr(source, "__dict__") ? py::dict(source.attr("__dict__")) : py::dict(source);
  ap::Namespace ns;
  for (auto [key, value] : values) ns.set(py::str(key).cast<std::string>(), option_value(value));
  // Comes after the loop so that a "command" entry in the caller's options does not have the last
  // word over the handler's own.
  ns.set("command", word);
  return ns;
}

// Texts, lists and mappings of a Python value sanitised; any other value,
// a tuple and the texts inside it included, comes back as it is.
void kept_paths_of(py::handle v, std::vector<std::string>& paths) {
  // First of two passes: gathers into paths from each text reached through lists and dict values,
  // and changes nothing. Dict keys are not looked at.
  if (py::isinstance<py::str>(v)) ps::add_kept_path(v.cast<std::string>(), paths);
  else if (py::isinstance<py::list>(v))
    for (py::handle e : v) kept_paths_of(e, paths);
  else if (py::isinstance<py::dict>(v))
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(v)) kept_paths_of(value, paths);
}

// Second pass: builds new lists and dicts, leaving the caller's own unchanged. Dict keys are
// carried over as they are; only the values are sanitised.
py::object sanitized(py::handle v, const std::vector<std::string>& paths) {
  if (py::isinstance<py::str>(v)) return py::str(ps::sanitize_native_text(v.cast<std::string>(), paths));
  if (py::isinstance<py::list>(v)) {
    py::list out;
    for (py::handle e : v) out.append(sanitized(e, paths));
    return out;
  }
  if (py::isinstance<py::dict>(v)) {
    py::dict out;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(v)) out[key] = sanitized(value, paths);
    return out;
  }
  return py::reinterpret_borrow<py::object>(v);
}

// Both passes run over the whole value because a path may stand in a later text than the one that
// needs it: in {"note": ..., "files": [...]} the note is sanitised with what files contributed.
py::object sanitized(py::handle v) {
  std::vector<std::string> paths;
  kept_paths_of(v, paths);
  return sanitized(v, paths);
}

// What each neighbour name held once the module was set up; a name holding
// anything else since is called in place of the C++ operation.
std::map<std::string, PyObject*>& bound_at_load() {
  // The pointers are compared, never called. Each one's reference is deliberately not given back,
  // so its address cannot be reused by a later object and equal pointers do mean the same object.
  static std::map<std::string, PyObject*> held;
  return held;
}

// Looks the name up afresh on each call. "register_dataset" is an attribute of the module itself,
// while "legacy_runtime.doctor" is split at the dot into the owner and its attribute. A missing
// owner or attribute gives None.
py::object held_now(py::handle m, const std::string& name) {
  const auto dot = name.find('.');
  if (dot == std::string::npos) return py::getattr(m, name.c_str(), py::none());
  const py::object owner = py::getattr(m, name.substr(0, dot).c_str(), py::none());
  return owner.is_none() ? py::object(py::none()) : py::getattr(owner, name.substr(dot + 1).c_str(), py::none());
}

// Only a string becomes a path object; a null in a path position still goes through the plain
// conversion.
py::object argument(const zorvela::json::Value& v, bool path) {
  if (path && v.is_string()) return zb::path_object(v.get<std::string>());
  return zb::to_python(v);
}

std::optional<zorvela::json::Value> call_if_rebound(py::handle m, const ps::NeighbourCall& call) {
  // Handlers run with the interpreter lock released, so it is taken before the first Python object
  // is touched. Being declared first, it is also released last, after the Python objects below are
  // destroyed.
  py::gil_scoped_acquire gil;
  const auto it = bound_at_load().find(call.name);
  py::object now = held_now(m, call.name);
  // No value means no replacement: the name was not recorded at import, still holds the same
  // object, or is now None or deleted. The end check has to come first, since it->second is not
  // valid without an entry.
  if (it == bound_at_load().end() || now.ptr() == it->second || now.is_none()) return std::nullopt;
  py::list positional;
  // positional_paths holds indexes into positional: with {0}, only the first argument is passed as
  // a path object if it is a string.
  for (std::size_t i = 0; i < call.positional.size(); ++i)
    positional.append(argument(call.positional[i], std::find(call.positional_paths.begin(), call.positional_paths.end(),
                                                             i) != call.positional_paths.end()));
  // The options travel as one argparse.Namespace after the other positional arguments, holding
  // only the fields listed in option_fields.
  if (call.options) {
    py::dict values;
    for (const auto& f : call.option_fields) values[py::str(f)] = zb::argparse_value(call.options->get(f));
    positional.append(py::module_::import("argparse").attr("Namespace")(**values));
  }
  // Here paths lists argument names, not indexes, to pick the values that become path objects.
  py::dict named;
  for (auto it = call.named.begin(); it != call.named.end(); ++it)
    named[py::str(it.key())] =
        argument(it.value(), std::find(call.paths.begin(), call.paths.end(), it.key()) != call.paths.end());
  py::object answer;
  try {
    answer = now(*py::tuple(positional), **named);
  } catch (py::error_already_set& e) {
    // An ordinary error goes on as the C++ operations' own do: its class name and text.
    if (!e.matches(PyExc_Exception)) throw ps::PassingInterruption(std::current_exception());
    // A ValueError("bad") becomes the three texts "ValueError", "bad" and "ValueError('bad')".
    throw ps::RaisedError(py::str(e.type().attr("__name__")), py::str(e.value()), py::repr(e.value()));
  }
  const py::module_ os = py::module_::import("os");
  // Turns a path answer into its text before the JSON conversion. Only the answer itself is
  // tested, not paths inside a returned list or dict.
  if (py::isinstance(answer, os.attr("PathLike"))) answer = os.attr("fspath")(answer);
  return zb::from_python(answer);
}

}  // namespace

ZORVELA_MODULE_PASSING_ERRORS(pipeline_shell, m) {
  // A handler's file the file system refuses fails as the neighbour's own
  // module raises it: the interpreter's OSError for the path.
  zb::add_os_error_translator();
  zb::add_write_error_translator();
  // Exceptions of other types leave this function through the rethrow, which is how pybind11
  // passes them on to the next translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ps::PassingInterruption& passing) {
      try {
        std::rethrow_exception(passing.raised());
      } catch (py::error_already_set& e) {
        // Puts the original Python error back as the current one, so the caller sees the same
        // KeyboardInterrupt or SystemExit the replacement raised.
        e.restore();
      }
    }
  });
  // No description of its own: its --help shows the argument parser's.
  // The neighbours first, each operation under its own name; the engine's
  // dispatcher and the outside-tools module (which installs its interpreter
  // hooks: tool probe, data interface) under the names the handlers know.
  const std::vector<zb::ServiceModule> neighbours{
      {"behaviour_import_bridge", {"run_external_behavior_imports"}},
      {"identity_import_bridge", {"run_external_identity_import"}},
      {"pose_import_bridge", {"run_external_pose_import"}},
      {"outside_tool_samples", {"generate_outside_tool_samples"}},
      {"outside_tool_check", {"validate_external_tool_output"}},
      {"posture_annotate", {"enrich_track_file"}},
      {"keypoint_corpus", {"build_fish_pose_dataset"}},
      {"keypoint_annotator", {"list_pose_datasets", "read_pose_dataset", "write_pose_annotations"}},
      {"keypoint_net", {"apply_pose_template_to_track_file", "train_pose_template_model"}},
      {"keypoint_catalogue", {"export_bundle_registry", "list_registry", "register_dataset"}},
      {"identity_audit",
       {"analyze_identity_track_file", "apply_identity_correction_ledger_file",
        "build_identity_correction_ledger_file"}},
      {"group_tracker", {"run_native_school_tracking_from_detections"}},
      {"ethology_engine", {}},
      {"outside_tools_shell", {}}};
  // found runs parallel to neighbours, and the two entries with no names are reached by position
  // below: 12 is ethology_engine and 13 is outside_tools_shell. A row inserted before them shifts
  // both numbers.
  const std::vector<py::module_> found = zb::import_services(neighbours);
  for (std::size_t i = 0; i < neighbours.size(); ++i)
    for (const auto& name : neighbours[i].names) m.attr(name.c_str()) = found[i].attr(name.c_str());
  m.attr("run_behavior_agent_command") = found[12].attr("run_agent_command");
  m.attr("legacy_runtime") = found[13];
  zb::utf8_standard_streams();
  zb::register_py_errors();
  zb::add_version(m);
  // These names are not in the table above: one is bound under another name, the others are
  // attributes of legacy_runtime and need the dotted form.
  std::vector<std::string> held_names{"run_behavior_agent_command", "legacy_runtime.doctor",
                                      "legacy_runtime._run_zebrazoom", "legacy_runtime._run_idtrackerai"};
  for (const auto& n : neighbours)
    for (const auto& name : n.names) held_names.push_back(name);
  // Must follow the attribute assignments above, since it records what each name holds at this
  // moment. Recorded earlier, a name would be noted as None and its own neighbour function would
  // then count as a replacement.
  for (const auto& name : held_names) bound_at_load()[name] = held_now(m, name).release().ptr();  // kept for good
  // The handle is borrowed, so the hook does not itself keep the module alive.
  ps::set_neighbour_hook(
      [module = py::handle(m)](const ps::NeighbourCall& call) { return call_if_rebound(module, call); });
  m.attr("NATIVE_CAPABILITY_TO_RUNTIME") = table_dict(ps::NATIVE_CAPABILITY_TO_RUNTIME);
  m.attr("NATIVE_IMPORT_CAPABILITY_TO_RUNTIME") = table_dict(ps::NATIVE_IMPORT_CAPABILITY_TO_RUNTIME);
  m.attr("RUNTIME_TO_NATIVE_CAPABILITY") = table_dict(ps::RUNTIME_TO_NATIVE_CAPABILITY);
  m.attr("RUNTIME_TO_NATIVE_IMPORT_CAPABILITY") = table_dict(ps::RUNTIME_TO_NATIVE_IMPORT_CAPABILITY);
  m.attr("NATIVE_CAPABILITY_LABELS") = table_dict(ps::NATIVE_CAPABILITY_LABELS);
  m.attr("POSE_IMPORT_RUNTIMES") = py::set(py::cast(ps::POSE_IMPORT_RUNTIMES));
  m.attr("IDENTITY_IMPORT_RUNTIMES") = py::set(py::cast(ps::IDENTITY_IMPORT_RUNTIMES));
  m.attr("BEHAVIOR_CLASSIFICATION_IMPORT_RUNTIMES") = py::set(py::cast(ps::BEHAVIOR_CLASSIFICATION_IMPORT_RUNTIMES));
  m.attr("BEHAVIOR_DISCOVERY_IMPORT_RUNTIMES") = py::set(py::cast(ps::BEHAVIOR_DISCOVERY_IMPORT_RUNTIMES));
  // A list of pairs keeps the table's order, which a set would lose.
  py::list replacements;
  for (const auto& [k, v] : ps::RUNTIME_NAME_REPLACEMENTS) replacements.append(py::make_tuple(k, v));
  m.attr("RUNTIME_NAME_REPLACEMENTS") = replacements;

  m.def("_sanitize_native_string", &ps::_sanitize_native_string, py::arg("value"));
  // A lambda picks the one-argument form, as sanitized is overloaded.
  m.def(
      "_sanitize_native_payload", [](py::handle v) { return sanitized(v); }, py::arg("value"));
  m.def(
      "_native_manifest",
      [](py::handle p, const std::string& c, const std::string& w) {
        return zb::to_python(ps::_native_manifest(zb::from_python(p), c, w));
      },
      py::arg("payload"), py::arg("capability"), py::arg("command"));
  m.def(
      "_native_result",
      [](py::handle p, const std::string& c, const std::string& w) {
        return zb::to_python(ps::_native_result(zb::from_python(p), c, w));
      },
      py::arg("payload"), py::arg("capability"), py::arg("command"));
  m.def(
      "_write_json",
      [](py::handle path, py::handle payload) {
        zorvela::json::Value value;
        try {
          // The payload is converted in full before _write_json is called, so a value that cannot
          // be converted fails without reaching the file.
          value = zb::from_python(payload);
        } catch (const py::cast_error&) {
          // A text that has no UTF-8 form (a lone surrogate) fails as the
          // interpreter's own encoding of the JSON text fails: UnicodeEncodeError.
          py::module_::import("json").attr("dumps")(payload, py::arg("ensure_ascii") = false).attr("encode")("utf-8");
          // Reached when Python can encode the payload after all; the conversion error then
          // stands.
          throw;
        }
        ps::_write_json(zb::path_text(path), value);
      },
      py::arg("path"), py::arg("payload"));
  m.def("_runtime_for_import_capability", &ps::_runtime_for_import_capability, py::arg("capability"));
  m.def("_task_slot_for_runtime", &ps::_task_slot_for_runtime, py::arg("runtime_id"));
  m.def(
      "_default_runtime_path",
      [](py::handle root, const std::string& name) {
        return zb::path_object(ps::_default_runtime_path(zb::path_text(root), name));
      },
      py::arg("v2_root"), py::arg("name"));
  zb::add_command_parser(m);
  // The program name is read at each call, so a sys.argv changed after import is followed.
  m.def(
      "build_parser", [] { return zb::CommandParser{ps::build_parser(prog_name())}; },
      "The parser of the 29 subcommands and their options.");
  // One handler per subcommand: run_ and the word with "-" as "_"; each takes
  // the parsed options and returns the document main would print.
  for (const std::string& word : ps::subcommand_words()) {
    // For example, "import-output" becomes run_import_output.
    std::string name = "run_" + word;
    std::replace(name.begin(), name.end(), '-', '_');
    const std::string doc = "Runs the \"" + word +
                            "\" subcommand with the parsed options (an argparse.Namespace or a mapping) and returns "
                            "the document main would print.";
    m.def(
        name.c_str(),
        [word](py::handle args) {
          const ap::Namespace ns = options_of(args, word);
          zorvela::json::Value result;
          {
            // The options are already plain C++ values and the result is converted only after this
            // block, so no Python object is used while the lock is released. Other Python threads
            // can run during a long subcommand.
            py::gil_scoped_release release;
            result = ps::run_subcommand(ns);
          }
          return zb::to_python(result);
        },
        py::arg("args"), doc.c_str());
  }
  // The parsed options of a command line as a mapping, for callers and tests.
  m.def(
      "_parse_args",
      [](py::object argv) {
        const auto parser = ps::build_parser(prog_name());
        const ap::Namespace ns = parser.parse(zb::argv_of(argv));
        py::dict out;
        for (const auto& [k, v] : ns.values()) out[py::str(k)] = zb::argparse_value(v);
        return out;
      },
      py::arg("argv"));
  // The word is fixed to "import-output", whatever command the given options name.
  m.def(
      "_task_data_for_import",
      [](py::handle args, const std::string& runtime_id) {
        return zb::to_python(ps::_task_data_for_import(options_of(args, "import-output"), runtime_id));
      },
      py::arg("args"), py::arg("runtime_id"),
      "The import task data for the parsed import-output options (an argparse.Namespace or a mapping).");
  m.def(
      "main",
      [](py::object argv) {
        // Arguments and program name are fetched here, while the interpreter lock is still held.
        const std::vector<std::string> args = zb::argv_of(argv);
        const std::string prog = prog_name();
        py::module_ sys = py::module_::import("sys");
        // Text still buffered in Python's streams goes out first, so it comes before anything a
        // handler writes natively.
        sys.attr("stdout").attr("flush")();
        sys.attr("stderr").attr("flush")();
        int status;
        bool parser_ended = false;
        // What main prints goes through sys.stdout and sys.stderr, as print()
        // and argparse send it, so a caller that redirects them receives it.
        std::ostringstream printed, reported;
        {
          py::gil_scoped_release release;
          // What a handler wrote itself comes before the document, or before
          // the report of its error.
          auto flush_native = [] {
            std::cout.flush();
            std::cerr.flush();
            std::fflush(stdout);
            std::fflush(stderr);
          };
          try {
            status = ps::main(args, prog, &parser_ended, &printed, &reported);
          } catch (...) {
            // A handler that throws still gets its native output flushed before the exception goes
            // on to Python.
            flush_native();
            throw;
          }
          flush_native();
        }
        // Runs with the lock held again, as Python's streams require, and before SystemExit is
        // raised, so help and usage texts are written out first.
        zb::write_sys_stream("stdout", printed.str());
        zb::write_sys_stream("stderr", reported.str());
        // Help and usage errors end the call as the parser's exit does.
        if (parser_ended || status != 0) {
          // --help ends the parser with status 0 and still raises SystemExit(0); a non-zero status
          // raises it even when the parser did not end the call. The plain return below therefore
          // only ever gives 0.
          PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
          throw py::error_already_set();
        }
        return status;
      },
      py::arg("argv") = py::none(),
      "Runs the pipeline command line with argv (None: sys.argv[1:]); returns 0 once the document is printed. Help "
      "and usage errors raise SystemExit with the parser's status; a handler's error propagates.");
}
