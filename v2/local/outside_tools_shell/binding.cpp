/*
 * Exposes the outside tools shell to Python, turning argparse-style objects into C++ option
 * structs, running the work, and turning results and errors back into Python ones. Long calls run
 * without the interpreter lock, so code that calls back into Python from inside them has to take
 * it again. Two hooks let a run or a command use a function that a caller has put in place of this
 * module's own. They recognise a replacement by comparing the module's current attribute with the
 * object bound at load, so each hook is installed after the names it watches exist.
 */
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "common/argparse.h"
#include "common/binding.h"
#include "common/os_error_binding.h"
#include "outside_tools_shell/shell.h"

namespace py = pybind11;
namespace zb = zorvela::binding;
namespace ots = zorvela::outside_tools_shell;

namespace {

// A file-system failure as Python's own file calls raise it: the OSError
// subclass errno selects, naming the path.
[[noreturn]] void raise_os_error(int code, const std::string& path, const char* message) {
  // Code 0 means the failure carried no system error, so there is no subclass to select and the
  // C++ message is used in a plain OSError.
  if (code == 0) {
    PyErr_SetString(PyExc_OSError, message);
  } else {
    // The next call reads errno itself, so nothing that could change it may come between the two.
    // With ENOENT, for example, the caller sees FileNotFoundError with filename set to the path.
    errno = code;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  }
  // Takes over the Python error set just above and carries it through the C++ frames, so the error
  // must already be set when this runs.
  throw py::error_already_set();
}

// None and an empty string both arrive as "", so the C++ options can't tell an unset option from
// an empty one. Other values go through str(), which lets a Path or a number be passed.
std::string text_attr(py::handle args, const char* name) {
  py::object v = args.attr(name);
  return v.is_none() ? std::string() : py::str(v).cast<std::string>();
}

// Unlike the text options, None is not accepted here: it can't be iterated and raises TypeError.
std::vector<double> numbers_attr(py::handle args, const char* name) {
  std::vector<double> out;
  for (auto v : args.attr(name)) out.push_back(v.cast<double>());
  return out;
}

std::vector<std::string> texts_attr(py::handle args, const char* name) {
  std::vector<std::string> out;
  for (auto v : args.attr(name)) out.push_back(py::str(v).cast<std::string>());
  return out;
}

// Reads each option from the Python object while the interpreter lock is held, so that the run
// itself can work from plain C++ values after the lock is released. A missing attribute raises
// AttributeError before anything starts.
ots::ZebrazoomOptions zebrazoom_options(py::handle a) {
  ots::ZebrazoomOptions o;
  o.video = text_attr(a, "video");
  o.config = text_attr(a, "config");
  o.project_id = text_attr(a, "project_id");
  o.video_id = text_attr(a, "video_id");
  o.zone = text_attr(a, "zone");
  o.run_dir = text_attr(a, "run_dir");
  o.dry_run = py::bool_(a.attr("dry_run"));
  return o;
}

ots::IdtrackeraiOptions idtrackerai_options(py::handle a) {
  ots::IdtrackeraiOptions o;
  o.video = text_attr(a, "video");
  o.output_dir = text_attr(a, "output_dir");
  o.session_name = text_attr(a, "session_name");
  o.number_of_animals = a.attr("number_of_animals").cast<std::int64_t>();
  o.intensity_thresholds = numbers_attr(a, "intensity_thresholds");
  o.area_thresholds = numbers_attr(a, "area_thresholds");
  o.track_without_identities = py::bool_(a.attr("track_without_identities"));
  o.use_background = py::bool_(a.attr("use_background"));
  // None leaves the struct's own default in place, which keeps "not given" distinct from any
  // number the caller could pass.
  py::object rr = a.attr("resolution_reduction");
  if (!rr.is_none()) o.resolution_reduction = rr.cast<double>();
  o.tracking_interval = text_attr(a, "tracking_interval");
  o.roi = text_attr(a, "roi");
  o.device = text_attr(a, "device");
  o.workers = a.attr("workers").cast<std::int64_t>();
  o.trajectory_formats = texts_attr(a, "trajectory_formats");
  o.data_policy = text_attr(a, "data_policy");
  o.dry_run = py::bool_(a.attr("dry_run"));
  return o;
}

py::object optional_path(const std::optional<std::filesystem::path>& p) {
  return p ? zb::path_object(*p) : py::object(py::none());
}

// Runs fn without the interpreter lock and takes the lock back once the result is built, also when
// fn throws. fn must not touch Python objects, and its result should be a plain C++ value that the
// caller converts afterwards.
template <class Fn>
auto released(Fn&& fn) {
  py::gil_scoped_release release;
  return fn();
}

}  // namespace

PYBIND11_MODULE(outside_tools_shell, m) {
  m.doc() = "Doctor report of the known outside tools and reproducible ZebraZoom and idtracker.ai runs.";
  zb::utf8_standard_streams();
  // The neighbours' two names, both by plain module name or else both under
  // the package path; loading them also installs their interpreter hooks in
  // the shared libraries.
  zb::bind_services(
      m, {{"outside_tool_probe", {"_probe_python_module"}}, {"freeswim_bridge", {"run_zebrazoom_tracking"}}});
  // The run looks run_zebrazoom_tracking up on this module when it calls it,
  // so a caller that replaced the name has its own run called.
  {
    // Holding this reference forever keeps the address from being reused by a later object, which
    // could otherwise pass for the original in the comparison below. A raw pointer also needs no
    // release when the process shuts down.
    PyObject* bound_at_load = py::object(m.attr("run_zebrazoom_tracking")).release().ptr();  // kept for good
    ots::set_bridge_run_hook([module = py::handle(m), bound_at_load](
                                 const zorvela::json::Value& task, const std::filesystem::path& status_file,
                                 const std::filesystem::path& control_file, const std::filesystem::path& v2_root,
                                 const std::filesystem::path& manifest) -> std::optional<zorvela::json::Value> {
      // The run calls this hook from a section that has released the lock.
      py::gil_scoped_acquire gil;
      py::object now = py::getattr(module, "run_zebrazoom_tracking", py::none());
      // An empty answer means the name was not replaced. Deleting the attribute or setting it to
      // None counts as not replaced too.
      if (now.is_none() || now.ptr() == bound_at_load) return std::nullopt;
      py::object answer;
      try {
        answer =
            now(py::arg("task_data") = zb::to_python(task), py::arg("status_file") = zb::path_object(status_file),
                py::arg("control_file") = zb::path_object(control_file), py::arg("v2_root") = zb::path_object(v2_root),
                py::arg("analysis_manifest_path") = zb::path_object(manifest));
      } catch (py::error_already_set& e) {
        // Carries both the text and the original exception, so _run_zebrazoom below can raise the
        // very error the replacement raised.
        throw ots::BridgeRaised(py::str(e.value()), std::current_exception());
      }
      return zb::from_python(answer);
    });
  }
  zb::register_py_errors();
  zb::add_os_error_translator();
  zb::add_version(m);
  m.attr("V2_ROOT") = zb::path_object(ots::v2_root());
  py::list specs;
  py::dict by_id;
  // The single default applies to the last field, so ToolSpec can be built from three values with
  // managed_run False.
  py::object record =
      py::module_::import("collections")
          .attr("namedtuple")("ToolSpec", py::make_tuple("tool_id", "module_name", "purpose", "managed_run"),
                              py::arg("defaults") = py::make_tuple(false));
  record.attr("__doc__") =
      "What the doctor report knows of one outside tool: its id, its Python module name, its purpose and whether this "
      "shell runs it.";
  m.attr("ToolSpec") = record;
  // The list and the dict share the same row objects. They are Python copies of the C++ table, so
  // changing them does not change what the C++ functions look up.
  for (const auto& s : ots::TOOL_SPECS) {
    py::object row = record(s.tool_id, s.module_name, s.purpose, s.managed_run);
    specs.append(row);
    by_id[py::str(s.tool_id)] = row;
  }
  m.attr("TOOL_SPECS") = specs;
  m.attr("TOOL_BY_ID") = by_id;

  m.def("_utc_now", &ots::_utc_now);
  m.def("_run_token", &ots::_run_token);
  m.def(
      "_sha256", [](py::handle path) { return zorvela::sha256_file_hex(zb::path_text(path)); }, py::arg("path"));
  m.def(
      "_write_json",
      [](py::handle path, py::handle payload) {
        // Both arguments are converted outside the try, so a payload that can't be converted keeps
        // its own error and only write failures become OSError.
        const std::string target = zb::path_text(path);
        const auto value = zb::from_python(payload);
        try {
          ots::_write_json(target, value);
        } catch (const std::filesystem::filesystem_error& e) {
          raise_os_error(e.code().value(), e.path1().string(), e.what());
        } catch (const zorvela::fs::AtomicWriteError& e) {
          raise_os_error(e.error_code(), target, e.what());
        }
      },
      py::arg("path"), py::arg("payload"));
  m.def(
      "_sidecar_python", [](const std::string& id) { return optional_path(ots::_sidecar_python(id)); },
      py::arg("tool_id"));
  m.def(
      "_sidecar_executable",
      [](const std::string& id, const std::string& name) { return optional_path(ots::_sidecar_executable(id, name)); },
      py::arg("tool_id"), py::arg("executable_name"));
  m.def(
      "_tool_python",
      [](py::handle tool) {
        // Only tool_id is read from the argument. A known id takes its row from the C++ table,
        // whatever the object's other fields say, and an unknown one gets a row with just the id
        // filled in.
        const auto* s = ots::tool_by_id(py::str(tool.attr("tool_id")).cast<std::string>());
        ots::ToolSpec row = s ? *s : ots::ToolSpec{py::str(tool.attr("tool_id")), "", "", false};
        return ots::_tool_python(row);
      },
      py::arg("tool"));
  m.def(
      "doctor",
      [](const std::vector<std::string>& ids) { return zb::to_python(released([&] { return ots::doctor(ids); })); },
      py::arg("tool_ids"),
      "The doctor report of the outside tools tool_ids: for each, its purpose, whether this shell runs it, the probe "
      "of its Python module and whether it is available here. An unknown id raises KeyError.");
  m.def(
      "build_idtrackerai_command",
      [](py::handle args, py::handle executable) {
        return ots::build_idtrackerai_command(idtrackerai_options(args), zb::path_text(executable));
      },
      py::arg("args"), py::arg("executable"),
      "The identity tool's command line for the parsed arguments args, with executable as the program. Returns a list "
      "of str.");
  m.def(
      "evaluate_idtrackerai_output",
      [](py::iterable files, const std::string& log_text, int return_code) {
        std::vector<std::string> list;
        for (auto f : files) list.push_back(zb::path_text(f));
        return zb::to_python(ots::evaluate_idtrackerai_output(list, log_text, return_code));
      },
      py::arg("generated_files"), py::arg("log_text"), py::arg("return_code"),
      "Judges an identity tool run from the files it generated, its log text and its return code. Returns the verdict "
      "dict.");
  // Other exception types escape the rethrow and pass on to the next registered translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ots::MissingFile& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    }
  });
  m.def(
      "_run_zebrazoom",
      [](py::handle args) {
        auto o = zebrazoom_options(args);
        // Python and C++ buffer their output separately, so text printed earlier must be pushed
        // out first or it could appear after the run's own lines.
        py::module_::import("sys").attr("stdout").attr("flush")();
        zorvela::json::Value r;
        try {
          r = released([&] {
            auto v = ots::_run_zebrazoom(o);
            std::cout.flush();
            return v;
          });
        } catch (const ots::BridgeRaised& e) {
          // The replaced run's own error, as it raised it.
          std::rethrow_exception(e.original);
        }
        return zb::to_python(r);
      },
      py::arg("args"));
  m.def(
      "_run_idtrackerai",
      [](py::handle args) {
        auto o = idtrackerai_options(args);
        py::module_::import("sys").attr("stdout").attr("flush")();
        return zb::to_python(released([&] {
          auto r = ots::_run_idtrackerai(o);
          std::cout.flush();
          return r;
        }));
      },
      py::arg("args"));
  m.def(
      "main",
      [](py::object argv) {
        py::module_ sys = py::module_::import("sys");
        const std::string prog = zorvela::binding::program_name("outside_tools_shell");
        py::list sys_argv = sys.attr("argv");
        std::vector<std::string> args;
        if (argv.is_none()) {
          // Starts at 1 to skip the program name; an empty sys.argv gives no arguments.
          for (std::size_t i = 1; i < sys_argv.size(); ++i)
            args.push_back(zorvela::binding::argument_text(sys_argv[i]));
        } else {
          for (auto a : argv) args.push_back(zorvela::binding::argument_text(a));
        }
        sys.attr("stdout").attr("flush")();
        sys.attr("stderr").attr("flush")();
        // What main prints goes through sys.stdout and sys.stderr, as print()
        // and argparse send it, so a caller that redirects them receives it:
        // the tool's lines as they come, the document or the failure report
        // last.
        ots::set_progress_sink([](const std::string& text) {
          py::gil_scoped_acquire acquire;
          zorvela::binding::write_sys_stream("stdout", text);
        });
        // The sink is shared state that outlives this call. Resetting it in a destructor also
        // covers an exception from main, so later runs don't keep writing through it.
        struct SinkReset {
          ~SinkReset() { ots::set_progress_sink(nullptr); }
        } sink_reset;
        std::ostringstream printed, reported;
        // Tells a parser exit from an ordinary status. The number alone can't, since 2 is both
        // argparse's usage error and the strict doctor's unhealthy result.
        bool parser_ended = false;
        int status;
        {
          py::gil_scoped_release release;
          status = ots::main(args, prog, &printed, &reported, &parser_ended);
          std::cout.flush();
          std::cerr.flush();
          std::fflush(stdout);
          std::fflush(stderr);
        }
        zorvela::binding::write_sys_stream("stdout", printed.str());
        zorvela::binding::write_sys_stream("stderr", reported.str());
        // Help and usage errors end the call as the parser's exit does.
        if (parser_ended) {
          PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
          throw py::error_already_set();
        }
        return status;
      },
      py::arg("argv") = py::none(),
      "Runs the module's command line with argv (None: sys.argv[1:]); returns the exit status (0, 1, or 2 when a "
      "strict doctor finds a tool unhealthy). Help and usage errors raise SystemExit with the parser's status.");

  // The command line calls doctor, _run_zebrazoom and _run_idtrackerai by
  // their names on this module, so a caller that replaced one has it called.
  {
    // Keyed by operation name. The lookup in the hook throws for a name that isn't listed here, so
    // a new replaceable command has to be added to this list.
    auto* bound_at_load = new std::map<std::string, PyObject*>;  // kept for good
    for (const char* name : {"doctor", "_run_zebrazoom", "_run_idtrackerai"})
      (*bound_at_load)[name] = py::object(m.attr(name)).release().ptr();
    ots::set_command_hook([module = py::handle(m), bound_at_load](
                              const std::string& operation,
                              const zorvela::argparse::Namespace& options) -> std::optional<zorvela::json::Value> {
      py::gil_scoped_acquire gil;
      py::object now = py::getattr(module, operation.c_str(), py::none());
      if (now.is_none() || now.ptr() == bound_at_load->at(operation)) return std::nullopt;
      // Rebuilds the parsed options as a real argparse.Namespace, with unset values as None,
      // because a replacement written in Python expects that shape.
      py::object args = py::module_::import("argparse").attr("Namespace")();
      for (const auto& [dest, value] : options.values()) {
        py::object v = std::visit(
            [](const auto& x) -> py::object {
              using T = std::decay_t<decltype(x)>;
              if constexpr (std::is_same_v<T, std::monostate>) return py::none();
              else return py::cast(x);
            },
            value);
        py::setattr(args, dest.c_str(), v);
      }
      py::object answer;
      try {
        // Follows the signatures bound above: doctor takes the list of tool ids, the two runs take
        // the whole Namespace.
        answer = operation == "doctor" ? now(args.attr("tools")) : now(args);
      } catch (py::error_already_set& e) {
        throw ots::BridgeRaised(py::str(e.value()), std::current_exception());
      }
      return zb::from_python(answer);
    });
  }
}
