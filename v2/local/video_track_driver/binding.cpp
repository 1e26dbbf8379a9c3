/*
 * Exposes the tracking job driver to Python and lets the driver call back into Python scenario
 * code. Bound functions convert their arguments while holding the GIL, mostly release it around
 * longer driver work, and convert the result once it is held again. In the other direction, the
 * scenario runtime loads a verified entry file and wraps its function, taking the GIL for each
 * call. Python errors raised there travel through the driver as C++ exceptions that carry the
 * original object, and main raises that object again. Importing the module also binds the
 * neighbouring services and registers the loader of the larva-tool bridge.
 */
#include <filesystem>

#include "base/pyvalue.h"
#include "common/binding.h"
#include "common/csv.h"
#include "common/module_init.h"
#include "common/task_from_python.h"
#include "video_track_driver/driver.h"
#include "video_track_driver/outside_lanes.h"
#include "video_track_driver/preview_publisher.h"
#include "video_track_driver/progress.h"
#include "video_track_driver/run_context.h"
#include "video_track_driver/scenario_lane.h"
#include "video_track_driver/school_link.h"
#include "video_track_driver/status_file.h"
#include "video_track_driver/text.h"

namespace vtd = zorvela::video_track_driver;
namespace binding = zorvela::binding;
namespace py = pybind11;

namespace {

// A Python frame producer offered through the publisher, the GIL let go while the transport decides.
bool publish_through(vtd::TrackPreviewStatusPublisher& publisher, const py::function& make_frame) {
  // An error from the frame maker that must reach the caller is parked here, because it arises
  // inside the publisher's own code. It is thrown only after the inner block has ended and the GIL
  // is held again, as handling a Python exception object requires.
  std::optional<py::error_already_set> fatal;
  bool shown;
  {
    py::gil_scoped_release release;
    // The lambda refers to this function's locals, so it is valid only until publish_lazy returns.
    shown = publisher.publish_lazy([&] { return binding::call_frame_maker(make_frame, fatal); });
  }
  if (fatal) throw *fatal;
  return shown;
}

// The publisher as the job script holds it: with the transport object it was given.
struct PythonPreviewPublisher {
  PythonPreviewPublisher(py::object preview_object, py::object status_file_object)
      : preview(std::move(preview_object)),
        status_file(std::move(status_file_object)),
        publisher(preview.cast<zorvela::track_preview::TrackPreview&>(), binding::path_text(status_file)) {}
  // The publisher is built from a reference into the preview object and from the status path, so
  // both objects must be declared before it: members are initialised in declaration order,
  // whatever the initialiser list says. Destruction runs the other way, so the transport outlives
  // the publisher that was built on it.
  py::object preview, status_file;
  vtd::TrackPreviewStatusPublisher publisher;
};

// None becomes an empty optional. Other values go through Python's float(), so the text "2.5" is
// accepted as 2.5; callers that must refuse text have to test with comparable_number first.
std::optional<double> optional_number(const py::object& v) {
  if (v.is_none()) return std::nullopt;
  return py::float_(v).cast<double>();
}

// A value the meter compares with a number: what Python's ">" refuses
// (a text, None, a list) is a TypeError in its words.
bool comparable_number(const py::object& v) { return PyNumber_Check(v.ptr()) && !PyUnicode_Check(v.ptr()); }

[[noreturn]] void refuse_comparison(const py::object& v) {
  // Builds the interpreter's own wording from the type name: None gives "'>' not supported between
  // instances of 'NoneType' and 'int'".
  throw py::type_error("'>' not supported between instances of '" +
                       py::str(py::type::of(v).attr("__name__")).cast<std::string>() + "' and 'int'");
}

// The driver's own file: the launcher script beside the compiled module,
// whether or not it exists.
std::filesystem::path driver_file() {
  py::object module = py::module_::import("video_track_driver");
  // Takes the folder of the loaded module, so /app/video_track_driver.so leads to
  // /app/video_track_driver.py.
  std::filesystem::path so = py::str(module.attr("__file__")).cast<std::string>();
  return so.parent_path() / "video_track_driver.py";
}

// A Python exception kept beyond its handler; released under the GIL.
std::shared_ptr<void> keep_error(py::error_already_set& e) {
  // The move empties e, so its type and text must be read before this call. The pointer is handed
  // out as void, which lets driver code carry the error without knowing about Python.
  auto* kept = new py::error_already_set(std::move(e));
  // The last copy may be dropped on a thread that does not hold the GIL, so the deleter takes it
  // before the exception's references are released.
  return std::shared_ptr<void>(kept, [](void* p) {
    py::gil_scoped_acquire gil;
    delete static_cast<py::error_already_set*>(p);
  });
}

// Under the GIL: the C++ form of a Python error of scenario code.
[[noreturn]] void throw_foreign(py::error_already_set& e) {
  // Errors outside Exception, such as SystemExit and KeyboardInterrupt, are requests to end the
  // process and must not be treated as a failed scenario. This test comes first, before any text
  // is made. InterruptedError gets a type of its own, and the rest become a ForeignError with the
  // message text.
  if (!e.matches(PyExc_Exception)) throw vtd::ProcessExitRequest{keep_error(e)};
  const bool interrupted = e.matches(PyExc_InterruptedError);
  std::string text = py::str(e.value()).cast<std::string>();
  if (interrupted) throw vtd::ScenarioInterrupted(text, keep_error(e));
  throw vtd::ForeignError(text, keep_error(e));
}

// Under the GIL: raise a kept Python exception again, traceback and all.
[[noreturn]] void raise_kept(const std::shared_ptr<void>& kept) {
  // Throws a copy, so the kept object stays valid for its other holders. The pointer must come
  // from keep_error, since the cast cannot check what lies behind it.
  throw py::error_already_set(*static_cast<py::error_already_set*>(kept.get()));
}

// RuntimeError(code), with the reason as its cause where there is one.
[[noreturn]] void raise_check_error(const vtd::ScenarioCheckError& e) {
  py::object error = py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_RuntimeError, "s", e.what()));
  if (!e.cause().empty()) {
    py::object cause =
        py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_ValueError, "s", e.cause().c_str()));
    // PyException_SetCause takes over the reference to the cause, so release() gives it away;
    // keeping it as well would drop the same reference twice.
    PyException_SetCause(error.ptr(), cause.release().ptr());
  }
  // Sets the interpreter's error indicator, which the constructor on the next line picks up and
  // carries as a C++ exception.
  PyErr_SetObject(PyExc_RuntimeError, error.ptr());
  throw py::error_already_set();
}

// Presents a Python function to the driver as a scenario callable. Each method takes the GIL
// itself, so the driver may call it with or without holding it, and Python errors leave through
// throw_foreign.
class PyScenarioCallable : public vtd::ScenarioCallable {
 public:
  explicit PyScenarioCallable(py::object fn) : fn_(new py::object(std::move(fn))) {}
  // The function is held by pointer so that it can be deleted inside this body. A plain member
  // would be destroyed after the body, when the guard has already given the GIL back.
  ~PyScenarioCallable() override {
    py::gil_scoped_acquire gil;
    delete fn_;
  }

  bool declares_preview_frame() override {
    py::gil_scoped_acquire gil;
    try {
      py::module_ inspect = py::module_::import("inspect");
      py::object parameters = inspect.attr("signature")(*fn_).attr("parameters");
      // Looks for a parameter of exactly this name. A function that takes only **kwargs has a
      // parameter called kwargs, so it does not count as declaring preview_frame.
      if (!parameters.contains("preview_frame")) return false;
      // **preview_frame would be a catch-all, and *preview_frame takes no name.
      py::object kind = parameters[py::str("preview_frame")].attr("kind");
      py::object p = inspect.attr("Parameter");
      // Only kinds that can be passed by keyword qualify, because call() passes everything by
      // keyword. "def run(*, preview_frame)" gives true, while "def run(preview_frame, /)" gives
      // false.
      return kind.equal(p.attr("POSITIONAL_OR_KEYWORD")) || kind.equal(p.attr("KEYWORD_ONLY"));
    } catch (py::error_already_set& e) {
      throw_foreign(e);
    }
  }

  // Runs the scenario function with the GIL held, while the callbacks given to it release the GIL
  // whenever they enter driver code. Errors from the call and Python errors from reading its
  // result take the same way out, so a badly shaped result also counts as a scenario error.
  vtd::ScenarioResult call(const vtd::ScenarioCallArgs& a) override {
    py::gil_scoped_acquire gil;
    try {
      py::dict kwargs;
      kwargs["task_data"] = binding::to_python(a.task_data);
      kwargs["v2_root"] = binding::path_object(a.v2_root);
      kwargs["package_root"] = binding::path_object(a.package_root);
      // Copied, because the Python function made from it may be kept by the scenario after this
      // call, when the arguments may be gone.
      auto progress = a.progress;
      kwargs["progress"] = py::cpp_function(
          [progress](py::object frames, py::object total_frames, py::object source_fps, py::object phase,
                     py::object runtime_telemetry) {
            vtd::ScenarioProgress p;
            // All Python values are turned into C++ ones before the GIL is released below. A
            // source_fps of None leaves the rate unset, but None for either frame count is a
            // TypeError in the scenario's own call. None of the five arguments has a default.
            p.frames = py::float_(frames).cast<double>();
            p.total_frames = py::float_(total_frames).cast<double>();
            if (!source_fps.is_none()) p.source_fps = py::float_(source_fps).cast<double>();
            p.phase = py::str(phase).cast<std::string>();
            p.runtime_telemetry = binding::from_python(py::dict(runtime_telemetry));
            py::gil_scoped_release release;
            progress(p);
          },
          py::arg("frames"), py::arg("total_frames"), py::arg("source_fps"), py::arg("phase"),
          py::arg("runtime_telemetry"));
      auto cancelled = a.cancelled;
      // The answer is computed without the GIL, so a wait inside the driver does not block other
      // Python threads, and it is turned into a Python value after the guard has ended.
      kwargs["cancelled"] = py::cpp_function([cancelled] {
        py::gil_scoped_release release;
        return cancelled();
      });
      // The keyword is left out when there is no publisher, so a function without that parameter
      // is not handed it. The lambda keeps a bare pointer: the publisher must live for as long as
      // the scenario can still call preview_frame.
      if (vtd::TrackPreviewStatusPublisher* publisher = a.preview_frame)
        kwargs["preview_frame"] =
            py::cpp_function([publisher](py::function make_frame) { return publish_through(*publisher, make_frame); },
                             py::arg("make_frame"));

      py::object result = (*fn_)(**kwargs);

      vtd::ScenarioResult out;
      // The result must offer get(); a scenario that returns None fails here with an
      // AttributeError.
      py::object get = result.attr("get");
      // The default covers only a missing key. A frame_count of "120" is read as 120, but one that
      // is present and None makes int() fail.
      out.frames = py::int_(get("frame_count", 0)).cast<std::int64_t>();
      out.processing_fps = py::float_(get("frames_per_second", 0.0)).cast<double>();
      out.source_fps = py::float_(get("source_fps", 0.0)).cast<double>();
      out.provider = py::str(get("provider", "")).cast<std::string>();
      // A dict is converted as it is; another mapping is first copied into one. The full mapping
      // travels beside the typed fields, so members not read above are kept.
      out.mapping = binding::from_python(py::isinstance<py::dict>(result) ? result : py::dict(result));
      return out;
    } catch (py::error_already_set& e) {
      throw_foreign(e);
    }
  }

 private:
  py::object* fn_;  // deleted under the GIL
};

// Under the GIL: executes the verified entry file as a fresh module and
// returns its callable. Loaded from the verified path under a name of its
// own; never entered in sys.modules, never looked up on sys.path.
py::object load_entry(const vtd::VerifiedScenarioEntry& entry) {
  py::module_ util = py::module_::import("importlib.util");
  py::object found = util.attr("spec_from_file_location")(entry.module_name, entry.entry_path.string());
  // Python returns no spec when it has no loader for the file's suffix, and such an entry is
  // refused with a code rather than an attribute error further down.
  if (found.is_none() || found.attr("loader").is_none())
    throw vtd::ScenarioCheckError("scenario_tracking_entrypoint_unloadable");
  py::object module = util.attr("module_from_spec")(found);
  // Runs the file's top-level code, so an error raised there surfaces from this line as a Python
  // error, not as a check error.
  found.attr("loader").attr("exec_module")(module);
  // With None as the default, a missing name and a name bound to something that cannot be called
  // end in the same check code.
  py::object fn = py::getattr(module, entry.callable_name.c_str(), py::none());
  if (!PyCallable_Check(fn.ptr())) throw vtd::ScenarioCheckError("scenario_tracking_callable_missing");
  return fn;
}

// Loads scenario entries for the driver. Python errors from the entry file are converted here,
// while a ScenarioCheckError passes through unchanged and becomes a RuntimeError in main.
class PyScenarioRuntime : public vtd::ScenarioRuntime {
 public:
  std::unique_ptr<vtd::ScenarioCallable> load(const vtd::VerifiedScenarioEntry& entry) override {
    py::gil_scoped_acquire gil;
    try {
      return std::make_unique<PyScenarioCallable>(load_entry(entry));
    } catch (py::error_already_set& e) {
      throw_foreign(e);
    }
  }
};

// The outside larva-tool bridge's extension module, by plain name or under
// the package prefix; loading it lets its probe ask this interpreter.
void bind_larva_tool_module() {
  py::gil_scoped_acquire gil;
  try {
    // Imported for its effect only: sys.modules keeps the module after the returned handle is
    // dropped.
    py::module_::import("freeswim_bridge");
    return;
  } catch (const py::error_already_set& e) {
    // Only an ImportError leads on to the package name. Any other failure means the module was
    // found but broke while loading, so it is reported at once instead of being hidden by a second
    // attempt.
    if (!e.matches(PyExc_ImportError)) throw std::runtime_error(e.what());
  }
  try {
    py::module_::import("v2.local.freeswim_bridge");
  } catch (const py::error_already_set& e) {
    throw std::runtime_error(std::string("The outside larva-tool bridge cannot be loaded: ") + e.what());
  }
}

}  // namespace

ZORVELA_MODULE_PASSING_ERRORS(video_track_driver, m) {
  m.doc() = "The tracking job script: one tracking job per process";
  // The neighbours' operations, bound at load in three groups; a group with a
  // module not found under its plain name is loaded from the package form.
  binding::bind_services(m, {{"gpu_lease", {"GpuLease"}}, {"track_preview", {"SourceFrameSampler", "TrackPreview"}}});
  binding::bind_services(
      m, {{"body_state_bench_ledger",
           {"build_body_state_enrichment_benchmark_result_entry", "upsert_body_state_bench_ledger_manifest"}},
          {"body_state_telemetry", {"build_body_state_telemetry", "upsert_body_state_telemetry_manifest"}},
          {"behaviour_bench_ledger",
           {"build_external_behavior_benchmark_result_entries", "upsert_behaviour_bench_ledger_manifest"}},
          {"identity_bench_ledger",
           {"build_external_identity_benchmark_result_entry", "upsert_identity_bench_ledger_manifest"}}});
  binding::bind_services(
      m, {{"identity_import_bridge", {"get_selected_identity_import_tool", "run_external_identity_import"}},
          {"behaviour_import_bridge",
           {"get_selected_behavior_classification_tool", "get_selected_behavior_discovery_tool",
            "run_external_behavior_imports"}},
          {"pose_import_bridge", {"get_selected_pose_import_tool", "run_external_pose_import"}},
          {"posture_annotate", {"enrich_track_file"}},
          {"group_tracker", {"run_native_school_tracking_from_detections"}},
          {"freeswim_bridge", {"run_zebrazoom_tracking", "zebrazoom_selected"}}});
  // The shoal identity runtime loads NumPy with it; the job script must load
  // in a runtime without NumPy, so that one is bound when first read.
  binding::bind_services_on_first_read(m, {{"dedor_identity_runtime", {"run_native_school_identity_video"}}});

  // Registered at import, before any bound function can run. The driver keeps a plain function
  // pointer, which is why the function takes the GIL itself.
  vtd::set_larva_tool_binder(&bind_larva_tool_module);

  m.def(
      "main",
      [] {
        vtd::DriverRuntime runtime;
        runtime.driver_file = driver_file();
        runtime.interpreter = py::str(py::module_::import("sys").attr("executable")).cast<std::string>();
        // Takes the GIL for itself because it is called from driver code. Inserting at position 0
        // makes the folder win over every other entry of sys.path.
        runtime.prepend_module_path = [](const std::string& folder) {
          py::gil_scoped_acquire gil;
          py::module_::import("sys").attr("path").attr("insert")(0, folder);
        };
        runtime.scenarios = std::make_shared<PyScenarioRuntime>();
        // Errors of scenario code leave as the very Python objects they were.
        try {
          // The runtime is captured by value, and the scenario runtime inside it is shared, so
          // both stay alive for the whole run.
          return binding::run_main(
              [runtime](const std::vector<std::string>& args) { return vtd::run_driver(args, runtime); });
        } catch (const vtd::ProcessExitRequest& e) {
          // A SystemExit(3) raised inside a scenario leaves main as that same exception, so the
          // interpreter ends with status 3 as it would without C++ in between.
          raise_kept(e.original);
        } catch (const vtd::ForeignError& e) {
          raise_kept(e.original());
        } catch (const vtd::ScenarioCheckError& e) {
          // The check code becomes the message, for example scenario_tracking_callable_missing,
          // and the reason is attached as a ValueError cause when there is one.
          raise_check_error(e);
        }
      },
      "Runs one tracking job from sys.argv (the task file and the mode); returns the exit status.");

  m.def(
      "write_status",
      [](py::object status_file, py::object data, bool merge) {
        // Converted outside the try block: an unusable path raises to the caller, whereas unusable
        // data is only reported.
        auto path = binding::path_text(status_file);
        zorvela::json::Value value;
        try {
          value = binding::json_document_from_python(data);
        } catch (py::error_already_set& e) {
          // A value with no JSON form is an ordinary failure of the write: reported, not raised.
          if (!e.matches(PyExc_Exception)) throw;
          vtd::say(std::string("[STATUS] Error writing status: ") + py::str(e.value()).cast<std::string>());
          // Returns before the write is reached, so the status file keeps its present content.
          return;
        } catch (const std::exception& e) {
          vtd::say(std::string("[STATUS] Error writing status: ") + e.what());
          return;
        }
        py::gil_scoped_release release;
        vtd::write_status(path, value, merge);
      },
      py::arg("status_file"), py::arg("data"), py::arg("merge") = false,
      "Writes the job status dict data to status_file; with merge the file's current members are kept unless data "
      "replaces them. Returns None.");
  // Wraps the publisher together with the Python objects it was built from, so preview and
  // status_file give back the very objects that were passed in.
  py::class_<PythonPreviewPublisher>(m, "TrackPreviewStatusPublisher",
                                     "Forwards a runtime's lazily made overlay frames to the job's preview transport "
                                     "and notes in the status file once a frame really went out.")
      .def(py::init([](py::object preview, py::object status_file) {
             return std::make_unique<PythonPreviewPublisher>(preview, status_file);
           }),
           py::arg("preview"), py::arg("status_file"))
      .def(
          "publish_lazy",
          [](PythonPreviewPublisher& self, py::function make_frame) {
            return publish_through(self.publisher, make_frame);
          },
          py::arg("make_frame"),
          "The transport's publish_lazy; once it has encoded the frame, merges preview_kind \"detector_overlay\", "
          "the frame's sequence number and its time into the status file. Returns True when the frame went out.")
      .def_readonly("preview", &PythonPreviewPublisher::preview)
      .def_readonly("status_file", &PythonPreviewPublisher::status_file)
      .def_property_readonly("published_frames",
                             [](const PythonPreviewPublisher& self) { return self.publisher.published_frames(); });
  m.def(
      "run_post_behavior_imports",
      [](py::object task_data, py::object status_file, py::object control_file, py::object v2_root) {
        // Fills only the members that Python supplies here; the others keep the defaults of
        // RunContext.
        vtd::RunContext ctx;
        ctx.task_data = binding::from_python(task_data);
        ctx.status_file = binding::path_text(status_file);
        ctx.control_file = binding::path_text(control_file);
        ctx.v2_root = binding::path_text(v2_root);
        const zorvela::json::Value manifest =
            zorvela::json::member_or(ctx.task_data, "analysis_manifest_path", nullptr);
        // An absent, null or empty path leaves the manifest unset. Another value is taken by its
        // Python text form.
        if (zorvela::py::truthy(manifest)) ctx.analysis_manifest_path = vtd::python_str(manifest);
        // Declared outside the inner block so that the result survives it: the work runs without
        // the GIL, and the conversion to Python happens after the GIL is back.
        zorvela::json::Value updates;
        {
          py::gil_scoped_release release;
          updates = vtd::run_post_behavior_imports(ctx);
        }
        return binding::to_python(updates);
      },
      py::arg("task_data"), py::arg("status_file"), py::arg("control_file"), py::arg("v2_root"),
      "The outside behaviour import after a finished track, when the task allows outside tools; its failures become "
      "warnings in the status file. Returns the manifest updates, {} when nothing ran.");
  m.def(
      "run_posture_annotate",
      [](py::object task_data, py::object status_file, py::object v2_root, py::object analysis_manifest_path) {
        vtd::RunContext ctx;
        ctx.task_data = binding::from_python(task_data);
        ctx.status_file = binding::path_text(status_file);
        ctx.v2_root = binding::path_text(v2_root);
        // The manifest path comes from the argument, not from the task as in
        // run_post_behavior_imports; None leaves it unset.
        if (!analysis_manifest_path.is_none()) ctx.analysis_manifest_path = binding::path_text(analysis_manifest_path);
        zorvela::json::Value result;
        {
          py::gil_scoped_release release;
          result = vtd::run_posture_annotate(ctx);
        }
        return binding::to_python(result);
      },
      py::arg("task_data"), py::arg("status_file"), py::arg("v2_root"), py::arg("analysis_manifest_path"),
      "Enriches the published track with body-state fields and reports the outcome in status_file; a failure is also "
      "left in the analysis manifest. Returns the enrichment result, or None when skipped or failed.");
  m.def(
      "tracker_published_track",
      [](py::object status_file) {
        try {
          return vtd::tracker_published_track(binding::path_text(status_file));
        } catch (const zorvela::csv::Utf8Error& e) {
          // Reading the file as text fails with the decoder's own error.
          py::bytes(e.bytes()).attr("decode")("utf-8");
          throw;
        }
      },
      py::arg("status_file"), "True unless the status file holds an object whose track_published member is false.");
  m.def("utc_now_iso", &vtd::utc_now_iso, "The current UTC time as an ISO 8601 text.");
  m.def(
      "load_signed_scenario_tracking_callable",
      [](py::object task_data) -> py::object {
        std::optional<vtd::VerifiedScenarioEntry> entry;
        try {
          // The check comes before any code of the package runs, and load_entry receives only what
          // passed it. Errors raised by the entry file itself are not caught here, so the caller
          // sees them unchanged.
          entry = vtd::verify_signed_scenario_entry(binding::from_python(task_data));
          if (!entry) return py::none();
          return load_entry(*entry);
        } catch (const vtd::ScenarioCheckError& e) {
          raise_check_error(e);
        }
      },
      py::arg("task_data"),
      "The tracking function of the verified scenario package the task dict asks for, or None when it asks for none; a "
      "package that fails its check raises.");
  m.def(
      "tracking_progress_payload",
      [](double frame_count, double total_frames) {
        return binding::to_python(vtd::tracking_progress_payload(frame_count, total_frames));
      },
      py::arg("frame_count"), py::arg("total_frames"),
      "The progress members of the job status for frame_count of total_frames frames (frames, total_frames and "
      "progress_percent), as a dict.");
  m.def(
      "parse_last_number", [](const std::string& text) { return vtd::parse_last_number(text); }, py::arg("text"),
      "The last number written in text (an optional sign, digits, an optional fraction), as a float, or None when it "
      "holds none.");
  m.def(
      "external_compatibility_execution_authorized",
      [](py::object task_data) {
        // Only the one key is read, judged by its Python type, so a value with
        // no JSON form elsewhere in the task (or as the key) cannot fail it.
        if (!py::isinstance(task_data, py::module_::import("collections.abc").attr("Mapping"))) return false;
        const py::object value = task_data.attr("get")("external_compatibility_execution_authorized");
        if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
        // Numbers count only when equal to one: 1 and 1.0 give true, 2 and 0.5 give false.
        if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return value.equal(py::int_(1));
        // A missing key arrives as None and ends here as false, like lists and other types.
        if (!PyUnicode_Check(value.ptr())) return false;
        // Spaces around the word and its case do not matter: " Yes " gives true. Other words, such
        // as "on", give false.
        const py::object word = value.attr("strip")().attr("lower")();
        return word.equal(py::str("yes")) || word.equal(py::str("true")) || word.equal(py::str("1"));
      },
      py::arg("task_data"), "True when the task dict holds the one key that allows outside tools to run.");
  m.def(
      "resolve_tracker_runtime_layout",
      [](py::object runtime_file) {
        std::filesystem::path file =
            runtime_file.is_none() ? driver_file() : std::filesystem::path(binding::path_text(runtime_file));
        // The order of the pair is part of the interface: the v2 root comes first, the fish root
        // second.
        auto [v2_root, fish_root] = vtd::resolve_tracker_runtime_layout(file);
        return py::make_tuple(binding::path_object(v2_root), binding::path_object(fish_root));
      },
      py::arg("runtime_file") = py::none(),
      "The runtime's folders for the driver file at runtime_file (None: this module's own). Returns (v2 root, fish "
      "root) as pathlib.Path.");

  m.def(
      "resolve_tracking_fps",
      [](py::object task_data, double fallback) {
        auto task = binding::task_from_python(task_data);
        std::pair<double, std::string> fps;
        {
          // The lookup can fall through to the video itself, so other Python threads may run
          // meanwhile. The task and the result are C++ values and need no GIL.
          py::gil_scoped_release release;
          fps = vtd::resolve_tracking_fps(task, fallback);
        }
        return py::make_tuple(fps.first, fps.second);
      },
      py::arg("task_data"), py::arg("fallback") = 30.0,
      "The frame rate of the job: the task's fps, video_fps or capture_fps, else the video's own rate, else fallback. "
      "Returns (rate, where it came from); never fails on bad task values.");
  m.def(
      "run_native_school_tracking_link",
      [](py::object task_data, py::object status_file, py::object v2_root) {
        auto task = binding::from_python(task_data);
        // Both paths are converted while the GIL is still held; the block below touches no Python
        // object.
        std::filesystem::path status = binding::path_text(status_file), root = binding::path_text(v2_root);
        zorvela::json::Value result;
        {
          py::gil_scoped_release release;
          result = vtd::run_native_school_tracking_link(task, status, root);
        }
        return binding::to_python(result);
      },
      py::arg("task_data"), py::arg("status_file"), py::arg("v2_root"),
      "Links the shoal detections of the job into identities, writes the multi-identity track beside the video and "
      "merges the outcome into status_file. Returns the group tracker's result, or None when nothing was linked (not a "
      "shoal job, no detections, or a failure, each said in the status file).");
  m.def(
      "write_native_school_analysis_manifest",
      [](py::object task_data, py::object analysis_manifest_path, py::object school_tracking) {
        auto task = binding::from_python(task_data);
        auto tracking = binding::from_python(school_tracking);
        std::optional<std::filesystem::path> manifest;
        if (!analysis_manifest_path.is_none()) manifest = binding::path_text(analysis_manifest_path);
        // Held to the end of the function, which is possible because nothing is returned and the
        // remaining values are all C++ ones.
        py::gil_scoped_release release;
        vtd::write_native_school_analysis_manifest(task, manifest, tracking);
      },
      py::arg("task_data"), py::arg("analysis_manifest_path"), py::arg("school_tracking"),
      "Merges the shoal block (what was analysed, the task and the link's summary and identity audit of "
      "school_tracking) into the analysis manifest at analysis_manifest_path, keeping the keys it does not name; "
      "nothing without a path. Returns None.");

  py::class_<vtd::TrackingProgressMeter>(
      m, "TrackingProgressMeter",
      "Progress of a tracking job over time: frames done, the processing rate over a sliding window and the phase.")
      .def(py::init([](py::object started_at, py::object window_seconds) {
             // A window that cannot be read as a number is a ValueError here, and None falls under
             // that too; a started_at of None is passed on as an empty optional.
             auto window = zorvela::py::to_float(binding::from_python(window_seconds));
             if (!window) throw py::value_error("could not convert window_seconds to float");
             return std::make_unique<vtd::TrackingProgressMeter>(optional_number(started_at), *window);
           }),
           py::arg("started_at") = py::none(), py::arg("window_seconds") = 12.0)
      .def(
          "set_source_fps",
          [](vtd::TrackingProgressMeter& self, py::object fps) {
            // Tested before the conversion, since float() would accept the text "25" that a
            // comparison in Python refuses. None is let through and changes nothing.
            if (!fps.is_none() && !comparable_number(fps)) refuse_comparison(fps);
            self.set_source_fps(optional_number(fps));
          },
          py::arg("source_fps"),
          "Sets the video's own frame rate when it is a positive number (None leaves it as it was); progress then also "
          "gives the source rate and the speed against real time. Returns None.")
      .def(
          "observe",
          [](vtd::TrackingProgressMeter& self, py::object frame_count_value, py::object total_frames, py::object now) {
            // int() of the count, as Python takes it: "5" is 5, "5.5" and None are its errors.
            const double frame_count = py::float_(py::int_(frame_count_value)).cast<double>();
            if (!comparable_number(total_frames)) {
              // The count is taken before the total is compared: the meter moves, then the error.
              self.observe(frame_count, 0.0, optional_number(now));
              refuse_comparison(total_frames);
            }
            // The optional total cannot be empty at this point, because None was refused by the
            // test above.
            return binding::to_python(
                self.observe(frame_count, optional_number(total_frames).value(), optional_number(now)));
          },
          py::arg("frame_count"), py::arg("total_frames"), py::arg("now") = py::none(),
          "Records that frame_count of total_frames frames are done at time now (None: the monotonic clock). Returns "
          "the progress dict for the job status (frames, percent, rates, elapsed seconds, phase).")
      .def_property_readonly("started_at", &vtd::TrackingProgressMeter::started_at)
      .def_property_readonly("window_seconds", &vtd::TrackingProgressMeter::window_seconds)
      .def_property_readonly("first_frame_at", &vtd::TrackingProgressMeter::first_frame_at)
      .def_property_readonly("last_frame_at", &vtd::TrackingProgressMeter::last_frame_at)
      .def_property_readonly("last_frame", &vtd::TrackingProgressMeter::last_frame)
      .def_property_readonly("source_fps", &vtd::TrackingProgressMeter::source_fps)
      .def_property_readonly("samples", [](const vtd::TrackingProgressMeter& meter) {
        // Builds a new deque of (time, frames) pairs at each read, so changing it in Python does
        // not alter the meter.
        py::list pairs;
        for (const auto& [at, frames] : meter.samples()) pairs.append(py::make_tuple(at, frames));
        return py::module_::import("collections").attr("deque")(pairs);
      });

  binding::add_version(m);
}
