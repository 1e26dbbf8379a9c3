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

json::Value value_of(py::handle v) { return binding::from_python(v); }

py::object opt_path(const std::optional<std::string>& p) {
  return p ? binding::path_object(*p) : py::object(py::none());
}

std::optional<std::string> opt_fspath(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return binding::path_text(v);
}

// A request held in a Python object: None counts as an empty request.
json::Value request_of(py::handle v) { return v.is_none() ? json::Value::object() : value_of(v); }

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
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    catalogue = py::module_::import("v2.local.keypoint_catalogue");
  }
  m.attr("default_registry_path") = catalogue.attr("default_registry_path");
  m.attr("default_bundle_registry_path") = catalogue.attr("default_bundle_registry_path");
  m.attr("POSE_ANNOTATIONS_SCHEMA") = ka::POSE_ANNOTATIONS_SCHEMA;
  m.attr("POSE_LABELER_DATASET_SCHEMA") = ka::POSE_LABELER_DATASET_SCHEMA;
  m.attr("POSE_LABELER_WRITE_SCHEMA") = ka::POSE_LABELER_WRITE_SCHEMA;
  m.attr("POSE_LABELER_QC_SCHEMA") = ka::POSE_LABELER_QC_SCHEMA;

  py::register_exception_translator([](std::exception_ptr p) {
    try {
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

  m.def("safe_text", [](py::object v) { return ka::safe_text(value_of(v)); }, py::arg("value") = py::none());
  m.def("safe_float",
        [](py::object v, py::object fallback) -> py::object {
          auto r = ka::safe_float(value_of(v));
          if (!r) return fallback;
          return py::float_(*r);
        },
        py::arg("value"), py::arg("default") = py::none());
  m.def("safe_int",
        [](py::object v, py::object fallback) -> py::object {
          if (!ka::safe_float(value_of(v))) return fallback;
          return py::int_(ka::safe_int(value_of(v)));
        },
        py::arg("value"), py::arg("default") = 0);
  m.def("point_from_value", [](py::object v) { return binding::to_python(ka::point_from_value(value_of(v))); },
        py::arg("value"));
  m.def("normalize_annotation", [](py::object v) { return binding::to_python(ka::normalize_annotation(value_of(v))); },
        py::arg("value"));
  m.def("utc_now_iso", &ka::utc_now_iso);
  m.def("read_json",
        [](py::object path, py::object fallback) -> py::object {
          // A sentinel default tells an unusable file from a stored null.
          json::Value missing = json::Value::object({{"\u0000missing", true}});
          json::Value r = ka::read_json(binding::path_text(path), missing);
          if (r == missing) return fallback;
          return binding::to_python(r);
        },
        py::arg("path"), py::arg("default") = py::none());
  m.def("write_json",
        [](py::object path, py::object payload) { ka::write_json(binding::path_text(path), value_of(payload)); },
        py::arg("path"), py::arg("payload"));
  m.def("registry_candidates",
        [](py::object request) {
          py::list out;
          for (const auto& c : ka::registry_candidates(request_of(request)))
            out.append(py::make_tuple(c.scope, binding::path_object(c.path)));
          return out;
        },
        py::arg("request") = py::none());
  m.def("resolve_registry_file",
        [](py::object value, py::object registry_path, py::object dataset_dir) {
          return opt_path(ka::resolve_registry_file(value_of(value), binding::path_text(registry_path),
                                                    opt_fspath(dataset_dir)));
        },
        py::arg("value"), py::arg("registry_path"), py::arg("dataset_dir") = py::none());
  m.def("dataset_dir_for_entry",
        [](py::object entry, py::object registry_path) {
          return opt_path(ka::dataset_dir_for_entry(value_of(entry), binding::path_text(registry_path)));
        },
        py::arg("entry"), py::arg("registry_path"));
  m.def("annotations_path_for_entry",
        [](py::object entry, py::object registry_path, py::object dataset_dir) {
          return binding::path_object(ka::annotations_path_for_entry(value_of(entry), binding::path_text(registry_path),
                                                                     binding::path_text(dataset_dir)));
        },
        py::arg("entry"), py::arg("registry_path"), py::arg("dataset_dir"));
  m.def("load_dataset_entry",
        [](py::object request) {
          auto r = ka::load_dataset_entry(value_of(request));
          return py::make_tuple(binding::to_python(r.entry), binding::path_object(r.dataset_dir), r.scope,
                                binding::path_object(r.registry_path));
        },
        py::arg("request"));
  m.def("list_pose_datasets",
        [](py::object request) {
          json::Value r = request_of(request);
          return binding::to_python(without_gil([&] { return ka::list_pose_datasets(r); }));
        },
        py::arg("request") = py::none());
  m.def("merge_samples",
        [](py::object dataset_dir, py::object payload) {
          return binding::to_python(ka::merge_samples(binding::path_text(dataset_dir), value_of(payload)));
        },
        py::arg("dataset_dir"), py::arg("annotation_payload"));
  m.def("qc_pose_annotations",
        [](py::object samples, py::object annotations, std::int64_t min_points) {
          return binding::to_python(ka::qc_pose_annotations(value_of(samples), value_of(annotations), min_points));
        },
        py::arg("samples"), py::arg("annotations"), py::kw_only(), py::arg("min_centerline_points") = 5);
  m.def("read_pose_dataset",
        [](py::object request) {
          json::Value r = value_of(request);
          return binding::to_python(without_gil([&] { return ka::read_pose_dataset(r); }));
        },
        py::arg("request"));
  m.def("write_pose_annotations",
        [](py::object request) {
          json::Value r = value_of(request);
          return binding::to_python(without_gil([&] { return ka::write_pose_annotations(r); }));
        },
        py::arg("request"));
  binding::add_version(m);
}
