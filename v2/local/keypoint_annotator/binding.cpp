/*
 * Makes the pose labeller's C++ functions callable from Python as a pybind11 extension module. A
 * typical binding turns its Python arguments into JSON values or path texts, calls the function of
 * the same name in ka, and turns the result back into Python objects. Listing, reading and writing
 * data sets run with the GIL released, so their requests are converted before the call and their
 * results after it. C++ exceptions pass through a translator registered at import, which gives
 * callers the Python exception types they would expect. The module also passes on two functions of
 * the catalogue module, which must be importable first.
 */
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/atomic_file.h"
#include "common/binding.h"
#include "keypoint_annotator/keypoint_annotator.h"

namespace ka = zorvela::keypoint_annotator;
namespace binding = zorvela::binding;
namespace json = zorvela::json;
namespace py = pybind11;

namespace {

json::Value value_of(py::handle v) { return binding::whole_from_python(v); }

// A missing path becomes None rather than an empty path, so Python callers can test the result
// with "is None".
py::object opt_path(const std::optional<std::string>& p) {
  return p ? binding::path_object(*p) : py::object(py::none());
}

// None is sorted out before path_text sees the value. The empty optional then makes
// ka::resolve_registry_file try the registry file's folder alone.
std::optional<std::string> opt_fspath(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return binding::path_text(v);
}

// A request held in a Python object: None counts as an empty request.
json::Value request_of(py::handle v) { return v.is_none() ? json::Value::object() : value_of(v); }

// Runs f with the GIL released, so other Python threads can go on during the file work. f must not
// touch Python objects. The destructor of release takes the lock back on return and also when f
// throws, so exceptions are translated with the GIL held. The plain auto return type hands the
// result back by value.
template <class F>
auto without_gil(F&& f) {
  py::gil_scoped_release release;
  return f();
}

}  // namespace

PYBIND11_MODULE(keypoint_annotator, m) {
  m.doc() = "Pose labeller: registered data sets, annotations, quality check and saving";
  // The two registry locations come from the registry module; without it this one does not load.
  py::module_ catalogue;
  try {
    catalogue = py::module_::import("keypoint_catalogue");
  } catch (py::error_already_set& e) {
    // A missing module alone leads to the second name. Another error raised during the import,
    // such as a SyntaxError, is passed on instead of being hidden behind a second failure.
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    catalogue = py::module_::import("v2.local.keypoint_catalogue");
  }
  // These are the catalogue's own function objects, bound once at import. Replacing the attribute
  // in the catalogue later does not change the one here.
  m.attr("default_registry_path") = catalogue.attr("default_registry_path");
  m.attr("default_bundle_registry_path") = catalogue.attr("default_bundle_registry_path");
  m.attr("POSE_ANNOTATIONS_SCHEMA") = ka::POSE_ANNOTATIONS_SCHEMA;
  m.attr("POSE_LABELER_DATASET_SCHEMA") = ka::POSE_LABELER_DATASET_SCHEMA;
  m.attr("POSE_LABELER_WRITE_SCHEMA") = ka::POSE_LABELER_WRITE_SCHEMA;
  m.attr("POSE_LABELER_QC_SCHEMA") = ka::POSE_LABELER_QC_SCHEMA;

  // An exception not caught here leaves through the rethrow and goes to the translators registered
  // before, among them pybind11's own: std::runtime_error becomes RuntimeError,
  // std::invalid_argument ValueError, std::overflow_error OverflowError. The types below need
  // their own branches because ka::TypeError and the standard file errors derive from
  // runtime_error and would arrive as RuntimeError. The OSError is built from the message alone,
  // so its errno attribute is None.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Rethrowing an empty exception_ptr is undefined behaviour, hence the test.
      if (p) std::rethrow_exception(p);
    } catch (const ka::TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::filesystem::filesystem_error& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const zorvela::fs::AtomicWriteError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::system_error& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });

  m.def(
      "safe_text",
      [](py::object v) {
        // An int past 64 bits would reach the text as its nearest double.
        if (binding::is_wide_int(v)) return std::string(py::str(v));
        return ka::safe_text(value_of(v));
      },
      py::arg("value") = py::none(),
      "value as trimmed text (numbers and other values in their text form); None and other false values give the empty "
      "str.");
  m.def(
      "safe_float",
      [](py::object v, py::object fallback) -> py::object {
        auto r = ka::safe_float(value_of(v));
        // The default goes back as the very object the caller passed, without a check of its type.
        if (!r) return fallback;
        return py::float_(*r);
      },
      py::arg("value"), py::arg("default") = py::none(),
      "value as a finite float (numbers and number texts), else default.");
  m.def(
      "safe_int",
      [](py::object v, py::object fallback) -> py::object {
        const auto f = ka::safe_float(value_of(v));
        if (!f) return fallback;
        // Python's int has no 64-bit bound: a whole double of any size is kept.
        return py::reinterpret_steal<py::object>(PyLong_FromDouble(std::trunc(*f)));
      },
      py::arg("value"), py::arg("default") = 0, "value as an int (whole numbers and number texts), else default.");
  m.def(
      "point_from_value", [](py::object v) { return binding::to_python(ka::point_from_value(value_of(v))); },
      py::arg("value"),
      "A labelled point from a dict with numeric x and y, as {'x': float, 'y': float} rounded to 4 decimals, or None "
      "when value holds no such point.");
  m.def(
      "normalize_annotation", [](py::object v) { return binding::to_python(ka::normalize_annotation(value_of(v))); },
      py::arg("value"),
      "One sample's annotation (a dict) in the stored form: its status, named points and centreline with numbers "
      "checked, unknown members dropped.");
  m.def("utc_now_iso", &ka::utc_now_iso, "The current UTC time as an ISO 8601 text ending in +00:00.");
  m.def(
      "read_json",
      [](py::object path, py::object fallback) -> py::object {
        // A sentinel default tells an unusable file from a stored null.
        json::Value missing = json::Value::object({{"\u0000missing", true}});
        json::Value r = ka::read_json(binding::path_text(path), missing);
        // The default does not pass through JSON on its way back, so it may be an object that JSON
        // cannot hold.
        if (r == missing) return fallback;
        return binding::to_python(r);
      },
      py::arg("path"), py::arg("default") = py::none(),
      "The JSON value in the file at path, or default when the file is missing or holds no valid JSON.");
  // Both arguments are converted before ka::write_json starts, so a conversion that throws leaves
  // the file as it was.
  m.def(
      "write_json",
      [](py::object path, py::object payload) { ka::write_json(binding::path_text(path), value_of(payload)); },
      py::arg("path"), py::arg("payload"),
      "Writes payload as indented JSON to path (creating its folder), through a temporary sibling that is then "
      "renamed. Returns None.");
  // A request that converts to something other than a JSON object acts like an empty one in
  // ka::registry_candidates, giving the project and bundled registries.
  m.def(
      "registry_candidates",
      [](py::object request) {
        py::list out;
        for (const auto& c : ka::registry_candidates(request_of(request)))
          out.append(py::make_tuple(c.scope, binding::path_object(c.path)));
        return out;
      },
      py::arg("request") = py::none(),
      "The registry files a request (a dict, or None) may mean, in the order they are tried, as a list of (scope, "
      "pathlib.Path) with scope \"custom\", \"project\" or \"bundled\".");
  m.def(
      "resolve_registry_file",
      [](py::object value, py::object registry_path, py::object dataset_dir) {
        return opt_path(
            ka::resolve_registry_file(value_of(value), binding::path_text(registry_path), opt_fspath(dataset_dir)));
      },
      py::arg("value"), py::arg("registry_path"), py::arg("dataset_dir") = py::none(),
      "A file named in a registry entry (value), made absolute against dataset_dir or the registry file's folder. "
      "Returns a pathlib.Path, or None when value is empty.");
  m.def(
      "dataset_dir_for_entry",
      [](py::object entry, py::object registry_path) {
        return opt_path(ka::dataset_dir_for_entry(value_of(entry), binding::path_text(registry_path)));
      },
      py::arg("entry"), py::arg("registry_path"),
      "The data set folder of a registry entry (a dict), relative names taken from the registry file's folder. Returns "
      "a pathlib.Path, or None when the entry names none.");
  // dataset_dir is required, unlike in resolve_registry_file, because the default file name is
  // built from it.
  m.def(
      "annotations_path_for_entry",
      [](py::object entry, py::object registry_path, py::object dataset_dir) {
        return binding::path_object(ka::annotations_path_for_entry(value_of(entry), binding::path_text(registry_path),
                                                                   binding::path_text(dataset_dir)));
      },
      py::arg("entry"), py::arg("registry_path"), py::arg("dataset_dir"),
      "The annotations file of a registry entry (a dict): the one it names, else the data set's default. Returns a "
      "pathlib.Path.");
  m.def(
      "load_dataset_entry",
      [](py::object request) {
        // Unlike the candidate list, the lookup has no empty request to fall back on.
        if (!py::isinstance<py::dict>(request))
          throw py::type_error("request must be a dict, not " +
                               std::string(py::str(py::type::handle_of(request).attr("__name__"))));
        auto r = ka::load_dataset_entry(value_of(request));
        return py::make_tuple(binding::to_python(r.entry), binding::path_object(r.dataset_dir), r.scope,
                              binding::path_object(r.registry_path));
      },
      py::arg("request"),
      "Finds the registry entry of the data set a request (a dict with a dataset id and optionally a registry path) "
      "names. Returns (entry dict, data set folder, scope, registry path); raises RuntimeError when no registered data "
      "set matches.");
  m.def(
      "list_pose_datasets",
      [](py::object request) {
        json::Value r = request_of(request);
        return binding::to_python(without_gil([&] { return ka::list_pose_datasets(r); }));
      },
      py::arg("request") = py::none(),
      "The registered pose data sets of the registries a request (a dict, or None) means, with their sample and "
      "annotation counts. Returns the listing dict.");
  // annotation_payload is the whole annotations document. The part read from it is its samples
  // list, which fills in members that the data set's own samples.json lacks.
  m.def(
      "merge_samples",
      [](py::object dataset_dir, py::object payload) {
        return binding::to_python(ka::merge_samples(binding::path_text(dataset_dir), value_of(payload)));
      },
      py::arg("dataset_dir"), py::arg("annotation_payload"),
      "The data set's samples (from dataset_dir) joined with their annotations from annotation_payload, as a list of "
      "sample dicts.");
  // min_centerline_points has to be passed by name. samples must be a list of dicts and
  // annotations a dict, otherwise the check raises TypeError.
  m.def(
      "qc_pose_annotations",
      [](py::object samples, py::object annotations, std::int64_t min_points) {
        return binding::to_python(ka::qc_pose_annotations(value_of(samples), value_of(annotations), min_points));
      },
      py::arg("samples"), py::arg("annotations"), py::kw_only(), py::arg("min_centerline_points") = 5,
      "Checks the annotations of samples: missing points, centrelines with fewer than min_centerline_points points, "
      "points outside the image. Returns the quality report dict.");
  m.def(
      "read_pose_dataset",
      [](py::object request) {
        // None is not replaced by an empty request here, as it is for the listing. A dict without
        // a dataset id opens the first registered entry that names a folder.
        json::Value r = value_of(request);
        return binding::to_python(without_gil([&] { return ka::read_pose_dataset(r); }));
      },
      py::arg("request"),
      "One data set's samples with their annotations and the quality report, for the labeller. request names the data "
      "set. Returns the dataset dict.");
  m.def(
      "write_pose_annotations",
      [](py::object request) {
        // A refused save (an unreadable merge target or QC blockers) reaches Python as
        // RuntimeError, a missing annotations object as ValueError, and a failed file step as
        // OSError.
        json::Value r = value_of(request);
        return binding::to_python(without_gil([&] { return ka::write_pose_annotations(r); }));
      },
      py::arg("request"),
      "Saves the annotations a request (a dict naming the data set and holding the annotations) carries into the data "
      "set's annotations file. Returns the saved summary dict with the quality report.");
  binding::add_version(m);
}
