/*
 * Builds the freeswim_bridge extension module, which exposes the bridge's C++ functions to Python.
 * A bound function turns its Python arguments into paths, JSON values or ResultValue trees, calls
 * the bridge and turns the result back. The track import and the tracking run release the
 * interpreter lock for the C++ work, so the code here that the bridge calls back into, the probe
 * and PythonDataApi, takes the lock itself. Module start registers those two hooks and the
 * exception translators along with the functions.
 */
#include <cerrno>
#include <filesystem>
#include <iostream>

#include "common/binding.h"
#include "common/module_init.h"
#include "freeswim_bridge/arena.h"
#include "freeswim_bridge/helpers.h"
#include "freeswim_bridge/probe.h"
#include "freeswim_bridge/result_import.h"
#include "freeswim_bridge/result_values.h"
#include "freeswim_bridge/run_config.h"
#include "freeswim_bridge/run_driver.h"

namespace py = pybind11;
namespace zb = zorvela::binding;
namespace fb = zorvela::freeswim_bridge;

namespace {

// For arguments that must be present: the dereference needs a path to be there. An argument that
// may be None goes through zb::optional_fspath with a check, as analysis_manifest_path does.
std::filesystem::path as_path(py::handle p) { return *zb::optional_fspath(p); }

py::object to_pathlib(const std::filesystem::path& p) {
  return py::module_::import("pathlib").attr("Path")(p.string());
}

py::object optional_text(const std::optional<std::string>& t) { return t ? py::object(py::str(*t)) : py::none(); }

// Anything but a str counts as not given and raises no error, so an output root passed as a
// pathlib.Path is read the same way as None.
std::optional<std::string> text_or_none(py::handle h) {
  if (h.is_none()) return std::nullopt;
  if (!py::isinstance<py::str>(h)) return std::nullopt;
  return h.cast<std::string>();
}

// A list, tuple or mapping in a legacy row is written as the interpreter's
// own representation of it, so a tuple keeps its parentheses.
py::object legacy_value(py::handle v) {
  // The representation is taken of the whole container, so nested values are already inside the
  // text: (1, [2]) becomes the string "(1, [2])".
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v) || py::isinstance<py::dict>(v)) return py::repr(v);
  if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
      PyUnicode_Check(v.ptr()))
    return py::reinterpret_borrow<py::object>(v);
  // Any other object no value reading takes (a set, bytes, a tool's own
  // type) is written by its own text, quoted like any text.
  try {
    (void)zb::from_python(v);
  } catch (py::type_error&) {
    // The conversion was tried just to see whether it refuses the object; its result is dropped. A
    // set {1} ends up here and goes on as the text "{1}".
    return py::str(v);
  }
  // from_python takes this object, so it stays as it is for the whole_from_python call that the
  // callers make on the outcome.
  return py::reinterpret_borrow<py::object>(v);
}

// Rewrites the values of each dict row with legacy_value before the rows are converted to JSON
// values, because the difference between a tuple and a list must be put into text while the Python
// objects are still at hand. Input that is no list or tuple, and rows that are no dicts, pass
// through unchanged for the serializer to judge.
py::object legacy_rows(py::handle rows) {
  if (!py::isinstance<py::list>(rows) && !py::isinstance<py::tuple>(rows))
    return py::reinterpret_borrow<py::object>(rows);
  py::list out;
  for (py::handle row : rows) {
    if (!py::isinstance<py::dict>(row)) {
      out.append(row);
      continue;
    }
    // A fresh dict keeps the caller's rows untouched. Keys go in as they are met, so the column
    // order stays the same.
    py::dict written;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(row)) written[key] = legacy_value(value);
    out.append(written);
  }
  return out;
}

// The import system and package metadata of the interpreter that hosts us.
zorvela::json::Value probe_with_interpreter() {
  // Taking the lock nests, so this works whether or not the calling thread already holds it. It
  // has to come before the Python objects below, because locals are destroyed in reverse order and
  // those objects must be released while the lock is held.
  py::gil_scoped_acquire gil;
  zorvela::json::Value record = zorvela::json::Value::object();
  // find_spec locates a top-level package without importing it, so the probe does not run the
  // tool's code. It gives None when the package is absent.
  py::object found = py::module_::import("importlib.util").attr("find_spec")("zebrazoom");
  const bool available = !found.is_none();
  zorvela::json::Value version = nullptr, origin = nullptr;
  if (available) {
    try {
      // A package can be importable without having installed metadata. The lookup then raises, and
      // the version stays null while available stays true.
      version = py::module_::import("importlib.metadata").attr("version")("zebrazoom").cast<std::string>();
    } catch (const py::error_already_set& e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception, so they are passed on
      // instead of being taken for a missing version.
      if (!e.matches(PyExc_Exception)) throw;
    }
    py::object o = found.attr("origin");
    // A namespace package has no origin, which leaves package_spec null.
    if (!o.is_none()) origin = o.cast<std::string>();
  }
  record["available"] = available;
  record["version"] = version;
  record["package_spec"] = origin;
  record["python_executable"] = py::module_::import("sys").attr("executable").cast<std::string>();
  record["install_hint"] = available ? zorvela::json::Value(nullptr) : zorvela::json::Value(fb::ZEBRAZOOM_INSTALL_HINT);
  return record;
}

// A value of the tool's data interface in the coercions' value type.
fb::ResultValue result_value(py::handle o) {
  if (o.is_none()) return {};
  // The bool check must come before the integer one: Python's bool is a subclass of int, and
  // PyLong_Check would accept True as 1.
  if (PyBool_Check(o.ptr())) return fb::ResultValue(o.cast<bool>());
  if (PyLong_Check(o.ptr())) {
    try {
      return fb::ResultValue(o.cast<std::int64_t>());
    } catch (const py::cast_error&) {
      // An integer that does not fit 64 bits is kept as the nearest double instead of failing, so
      // 2**63 becomes 9223372036854775808.0.
      return fb::ResultValue(o.cast<double>());
    }
  }
  if (PyFloat_Check(o.ptr())) return fb::ResultValue(o.cast<double>());
  if (PyUnicode_Check(o.ptr())) return fb::ResultValue(o.cast<std::string>());
  if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
    // Elements are converted recursively, and the sequence remembers whether it was a tuple or a
    // list.
    std::vector<fb::ResultValue> items;
    for (auto item : o) items.push_back(result_value(item));
    return PyTuple_Check(o.ptr()) ? fb::ResultValue::tuple(std::move(items)) : fb::ResultValue::list(std::move(items));
  }
  if (PyDict_Check(o.ptr())) {
    // Entries whose key is not a string are left out together with their value: {"x": 1, 2: 3}
    // gives just x.
    std::vector<std::pair<std::string, fb::ResultValue>> entries;
    for (auto item : o.cast<py::dict>())
      if (PyUnicode_Check(item.first.ptr()))
        entries.emplace_back(item.first.cast<std::string>(), result_value(item.second));
    return fb::ResultValue::mapping(std::move(entries));
  }
  // NumPy arrays offer tolist() and item(); their scalars item() alone matters.
  if (py::hasattr(o, "tolist") && py::hasattr(o, "shape") && py::hasattr(o, "ndim") && o.attr("ndim").cast<int>() > 0) {
    // The nested lists carry the values, and size is the element count over all dimensions, 6 for
    // a 2 by 3 array. An array of zero dimensions does not come this way, because its tolist()
    // gives a bare scalar; item() below reads it.
    return fb::ResultValue::array(result_value(o.attr("tolist")()), o.attr("size").cast<std::size_t>());
  }
  // NumPy's float64 is a Python float and was already taken above, while float32 and the integer
  // scalars get here. An item() that raises leaves the empty value, the same as for an object of
  // an unknown kind.
  if (py::hasattr(o, "item")) {
    try {
      return fb::ResultValue::array_scalar(result_value(o.attr("item")()));
    } catch (const py::error_already_set&) {
    }
  }
  return {};
}

// Lets the C++ import read the tool's results through its Python dataAPI object. The import runs
// with the interpreter lock released, so each method takes it for the length of the call and
// converts the answer to a ResultValue before letting go; the temporary Python result is thus
// freed under the lock too.
class PythonDataApi : public fb::ZebrazoomDataApi {
 public:
  PythonDataApi() {
    py::gil_scoped_acquire gil;
    // A failed import leaves the constructor as a Python exception, so an object that exists has a
    // usable api_.
    api_ = py::module_::import("zebrazoom.dataAPI").attr("dataAPI");
  }
  ~PythonDataApi() override {
    py::gil_scoped_acquire gil;
    // Members are destroyed after the destructor's body, when the guard has already given up the
    // lock. Emptying api_ here drops the Python reference while the lock is still held.
    api_ = py::object();
  }
  fb::ResultValue getFPSandPixelSize(const std::string& n) override {
    py::gil_scoped_acquire gil;
    return result_value(api_.attr("getFPSandPixelSize")(n));
  }
  fb::ResultValue getFirstAndLastFrame(const std::string& n) override {
    py::gil_scoped_acquire gil;
    return result_value(api_.attr("getFirstAndLastFrame")(n));
  }
  fb::ResultValue getDataPerTimeInterval(const std::string& n, const std::string& d) override {
    py::gil_scoped_acquire gil;
    // The zeros and Nones are fixed positional arguments that stand before d, so they cannot be
    // left out.
    return result_value(api_.attr("getDataPerTimeInterval")(n, 0, 0, py::none(), py::none(), d));
  }
  fb::ResultValue listAllBouts(const std::string& n) override {
    py::gil_scoped_acquire gil;
    return result_value(api_.attr("listAllBouts")(n, 0, 0));
  }

 private:
  py::object api_;
};

}  // namespace

ZORVELA_MODULE_PASSING_ERRORS(freeswim_bridge, m) {
  m.doc() = "The outside larva-tool bridge and the helpers that the outside-result imports share.";
  zb::utf8_standard_streams();
  zb::add_version(m);
  // The lane choice's one failure is the interpreter's TypeError.
  zb::register_py_errors();
  zb::bind_services(
      m, {{"body_state_bench_ledger",
           {"build_body_state_enrichment_benchmark_result_entry", "upsert_body_state_bench_ledger_manifest"}},
          {"body_state_telemetry", {"build_body_state_telemetry", "upsert_body_state_telemetry_manifest"}}});
  // Both hooks are set while the module loads, before Python can call a function defined below.
  // The binder creates its PythonDataApi when it is called, so loading this module does not import
  // the tool.
  fb::set_tool_probe(&probe_with_interpreter);
  fb::set_data_api_binder([] { return std::unique_ptr<fb::ZebrazoomDataApi>(new PythonDataApi()); });
  // An exception that matches neither catch leaves the translator again, and pybind11 offers it to
  // the next one.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const fb::NotFoundError& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const fb::RunError& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
  // A file-system failure is the interpreter's OSError of its errno, as os.stat
  // and os.makedirs raise it (FileNotFoundError, NotADirectoryError ...).
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::filesystem::filesystem_error& e) {
      // Only codes of these two categories are read as errno values. A code of another category is
      // thrown on, since its number would select an unrelated OSError.
      if (e.code().category() != std::generic_category() && e.code().category() != std::system_category()) throw;
      // PyErr_SetFromErrnoWithFilename reads the global errno, so it is set directly before the
      // call. Python picks the subclass from it: ENOENT becomes FileNotFoundError.
      errno = e.code().value();
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path1().c_str());
    }
  });
  m.def(
      "_import_zebrazoom_track_rows",
      [](py::handle video_path, py::handle output_root_dir, std::pair<std::int64_t, std::int64_t> coordinate_offset,
         py::handle arena_rect_px) {
        // Only the size is read here, each value as its integer; the summary
        // names the rectangle as it was passed.
        std::optional<fb::ArenaRect> arena;
        // None and an empty mapping both mean that there is no arena. In a filled one a missing
        // width or height raises KeyError.
        if (!arena_rect_px.is_none() && py::len(arena_rect_px) > 0) {
          // Conversion is that of Python's int(), so 640.7 becomes 640 and the string "640" is
          // accepted.
          auto whole = [&](const char* key) { return py::int_(arena_rect_px[key]).cast<std::int64_t>(); };
          arena = fb::ArenaRect{0, 0, whole("width"), whole("height")};
        }
        auto path = as_path(video_path);
        auto root = text_or_none(output_root_dir);
        fb::ImportResult r;
        {
          // The Python arguments have been turned into C++ values by now, and none of them may be
          // touched until this block ends. api is also created and destroyed inside it, which is
          // why PythonDataApi takes the lock in its constructor and destructor as well.
          py::gil_scoped_release release;
          auto api = fb::bind_data_api();
          r = fb::_import_zebrazoom_track_rows(*api, path, root, coordinate_offset, arena);
        }
        py::object summary = zb::to_python(r.summary);
        // Puts the caller's own object into the summary, so that members beyond the size and their
        // original types are kept.
        summary["arena_rect_px"] = arena_rect_px;
        return py::make_tuple(zb::to_python(r.rows), summary);
      },
      py::kw_only(), py::arg("video_path"), py::arg("output_root_dir"),
      py::arg("coordinate_offset") = std::make_pair<std::int64_t, std::int64_t>(0, 0),
      py::arg("arena_rect_px") = py::none());
  m.def(
      "run_zebrazoom_tracking",
      [](py::handle task_data, py::handle status_file, py::handle control_file, py::handle v2_root,
         py::handle analysis_manifest_path) {
        // The task and the paths are converted before the lock is released, because reading Python
        // objects needs it. The result is converted after the block for the same reason.
        auto task = zb::from_python(task_data);
        auto status = as_path(status_file), control = as_path(control_file), root = as_path(v2_root);
        auto manifest = zb::optional_fspath(analysis_manifest_path);
        zorvela::json::Value result;
        {
          // Other Python threads can go on while the tool runs.
          py::gil_scoped_release release;
          result = fb::run_zebrazoom_tracking(
              task, status, control, root, manifest ? std::optional<std::filesystem::path>(*manifest) : std::nullopt);
        }
        return zb::to_python(result);
      },
      py::kw_only(), py::arg("task_data"), py::arg("status_file"), py::arg("control_file"), py::arg("v2_root"),
      py::arg("analysis_manifest_path") = py::none(),
      "Runs the outside larva-tracking tool on the task's video, relaying its output into the job's status file and "
      "stopping when the control file asks, then writes its result as the video's track file and records the run in "
      "the analysis manifest. Returns the run's result dict.");
  zb::add_main(m, [](const std::vector<std::string>& args) { return fb::run_command(args, std::cout); });
  m.def(
      "probe_zebrazoom", [] { return zb::to_python(fb::probe_zebrazoom()); },
      "Whether the outside larva-tracking tool is installed in this runtime: a dict with available, version, "
      "package_spec, python_executable and install_hint.");
  m.def(
      "zebrazoom_selected", [](py::handle task_data) { return fb::zebrazoom_selected(zb::from_python(task_data)); },
      py::arg("task_data"), "True when the tracking task (a dict) selects the outside larva-tracking tool.");
  m.def(
      "_parse_zone_rect",
      [](py::handle ramka) -> py::object {
        auto z = fb::_parse_zone_rect(zb::from_python(ramka));
        return z ? zb::to_python(fb::to_json(*z)) : py::none();
      },
      py::arg("ramka"));
  m.def(
      "_zone_rect_to_pixels",
      [](py::handle zone_rect, py::handle video_info) -> py::object {
        // None and an empty mapping are treated alike, and either one missing makes the whole
        // result None before a member is read.
        auto absent = [](py::handle h) { return h.is_none() || py::len(h) == 0; };
        if (absent(zone_rect) || absent(video_info)) return py::none();
        auto number = [](py::handle mapping, const char* key) { return py::float_(mapping[key]).cast<double>(); };
        auto whole = [](py::handle mapping, const char* key) { return py::int_(mapping[key]).cast<std::int64_t>(); };
        const fb::ZoneRect zone{number(zone_rect, "x"), number(zone_rect, "y"), number(zone_rect, "width"),
                                number(zone_rect, "height")};
        // Just width and height come from the caller. The other two fields are filled with zero,
        // so _zone_rect_to_pixels must not come to depend on them unless they are passed in here
        // too.
        const fb::VideoInfo info{0.0, whole(video_info, "width"), whole(video_info, "height"), 0};
        auto rect = fb::_zone_rect_to_pixels(zone, info);
        return rect ? zb::to_python(fb::to_json(*rect)) : py::none();
      },
      py::arg("zone_rect"), py::arg("video_info"));
  m.def(
      "_normalize_text", [](py::handle value) { return optional_text(fb::_normalize_text(zb::from_python(value))); },
      py::arg("value"));
  m.def(
      "_safe_json_loads",
      [](py::handle raw) {
        // Anything but a str gives None without a parse. The explicit py::object keeps both
        // returns of one type, which the lambda's deduced return type requires.
        if (!py::isinstance<py::str>(raw)) return py::object(py::none());
        return zb::to_python(fb::_safe_json_loads(zb::from_python(raw)));
      },
      py::arg("raw"));
  m.def("_utc_now_iso", &fb::_utc_now_iso);
  m.def(
      "_read_json_file", [](py::handle path) { return zb::to_python(fb::_read_json_file(as_path(path))); },
      py::arg("path"));
  m.def(
      "_write_json_file",
      [](py::handle path, py::handle payload) {
        fb::_write_json_file(as_path(path), zb::json_document_from_python(payload));
      },
      py::arg("path"), py::arg("payload"));
  m.def(
      "write_status",
      [](py::handle status_file, py::handle data, bool merge) {
        fb::write_status(as_path(status_file), zb::json_document_from_python(data), merge);
      },
      py::arg("status_file"), py::arg("data"), py::arg("merge") = false,
      "Writes the job status dict data to status_file; with merge the file's current members are kept unless data "
      "replaces them. Returns None.");
  m.def(
      "_find_tool_settings",
      [](py::handle task_data, const std::string& tool_id) {
        return zb::to_python(fb::_find_tool_settings(zb::from_python(task_data), tool_id));
      },
      py::arg("task_data"), py::arg("tool_id"));

  m.def(
      "_file_metadata", [](py::handle path) { return zb::to_python(fb::_file_metadata(as_path(path))); },
      py::arg("path"));
  m.def(
      "_build_output_prefix",
      [](py::handle video_path, py::handle output_root_dir) {
        return to_pathlib(fb::_build_output_prefix(as_path(video_path), text_or_none(output_root_dir)));
      },
      py::arg("video_path"), py::arg("output_root_dir"));
  m.def(
      "_prepare_runtime_config",
      [](py::handle source_config_path, py::handle video_path, py::handle track_dir, const std::string& video_id,
         const std::string& run_token, py::handle output_root_dir) {
        auto run = fb::_prepare_runtime_config(as_path(source_config_path), as_path(video_path), as_path(track_dir),
                                               video_id, run_token, text_or_none(output_root_dir));
        // The order is fixed for callers that unpack it: config path, config, the output root in
        // effect, and the detected frame rate or None.
        return py::make_tuple(to_pathlib(run.runtime_config_path), zb::to_python(run.config),
                              run.effective_output_root_dir,
                              run.detected_video_fps ? py::object(py::float_(*run.detected_video_fps)) : py::none());
      },
      py::kw_only(), py::arg("source_config_path"), py::arg("video_path"), py::arg("track_dir"), py::arg("video_id"),
      py::arg("run_token"), py::arg("output_root_dir"));
  m.def(
      "_latest_matching_file",
      [](py::handle prefix, std::vector<std::string> suffixes) {
        auto found = fb::_latest_matching_file(as_path(prefix), suffixes);
        return found ? to_pathlib(*found) : py::object(py::none());
      },
      py::arg("prefix"), py::arg("suffixes"));
  m.def(
      "_read_video_fps",
      [](py::handle video_path) {
        auto fps = fb::_read_video_fps(as_path(video_path));
        return fps ? py::object(py::float_(*fps)) : py::object(py::none());
      },
      py::arg("video_path"));

  // The coercions of the tool's per-frame values. The unwrapping and the frame
  // series hand back the caller's own objects, so they walk them here.
  auto unwrap = [](py::handle value) {
    // v owns a reference of its own, so an inner value stays alive as the loop steps into it.
    // [[[5]]] gives 5, [[1, 2]] gives [1, 2], and an empty list stays as it is. A string of length
    // one is not opened, since the loop takes only lists and tuples.
    py::object v = py::reinterpret_borrow<py::object>(value);
    while ((PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) && py::len(v) == 1) v = v[py::int_(0)];
    return v;
  };
  m.def("_unwrap_singleton_layers", unwrap, py::arg("value"),
        "value with its one-element lists and tuples taken off, the innermost value itself.");
  m.def(
      "_get_frame_series",
      [unwrap](py::handle data) {
        // The one-element layers come off first, so [[a, b, c]] gives three entries and not one.
        py::object v = unwrap(data);
        if (py::hasattr(v, "tolist")) {
          try {
            py::object listed = v.attr("tolist")();
            // An array of zero dimensions returns a scalar from tolist(), fails this check and
            // ends as the empty list below.
            if (PyList_Check(listed.ptr())) return py::list(listed);
          } catch (py::error_already_set& e) {
            // An ordinary failure of tolist() falls through to the sequence check; an interrupt or
            // exit request is passed on.
            if (!e.matches(PyExc_Exception)) throw;
          }
        }
        // A new list, not the caller's own.
        if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))
          return py::reinterpret_steal<py::list>(PySequence_List(v.ptr()));
        return py::list();
      },
      py::arg("data"), "data as a list with one entry per frame (an array by its tolist()); [] for anything else.");
  m.def(
      "_coerce_xy",
      [](py::handle frame_value) {
        auto xy = fb::_coerce_xy(result_value(frame_value));
        // Without a reading the result is still a pair, so a caller can unpack it in either case.
        return xy ? py::make_tuple(xy->first, xy->second) : py::make_tuple(py::none(), py::none());
      },
      py::arg("frame_value"), "(x, y) as floats from a mapping or a sequence of two numbers, else (None, None).");
  m.def(
      "_coerce_float",
      [](py::handle value) {
        auto x = fb::_coerce_float(result_value(value));
        return x ? py::object(py::float_(*x)) : py::object(py::none());
      },
      py::arg("value"), "value as a float (a number, or an array's one item), else None.");
  m.def(
      "_coerce_float_list", [](py::handle value) { return fb::_coerce_float_list(result_value(value)); },
      py::arg("value"), "The numbers of a list or tuple as floats, other elements left out; [] for anything else.");
  // legacy_value comes first so that a container reaches the C++ side as its finished Python text,
  // with a tuple's parentheses intact.
  m.def(
      "_python_legacy_repr",
      [](py::handle value) { return fb::_python_legacy_repr(zb::whole_from_python(legacy_value(value))); },
      py::arg("value"));
  m.def(
      "_serialize_legacy_track_rows",
      [](py::handle rows) {
        try {
          return fb::_serialize_legacy_track_rows(zb::whole_from_python(legacy_rows(rows)));
        } catch (const std::invalid_argument& e) {
          // pybind11 would turn std::invalid_argument into ValueError by itself; the rethrow makes
          // it a TypeError for the caller.
          throw py::type_error(e.what());
        }
      },
      py::arg("rows"));
}
