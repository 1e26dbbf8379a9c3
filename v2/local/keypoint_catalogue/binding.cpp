#include <filesystem>

#include "base/atomic_file.h"
#include "common/binding.h"
#include "keypoint_catalogue/keypoint_catalogue.h"

namespace kc = zorvela::keypoint_catalogue;
namespace binding = zorvela::binding;
namespace json = zorvela::json;
namespace py = pybind11;

namespace {

py::object opt_path_object(const std::optional<std::string>& p) {
  if (!p) return py::none();
  return binding::path_object(*p);
}

std::optional<std::vector<std::string>> opt_texts(py::handle v) {
  if (v.is_none()) return std::nullopt;
  std::vector<std::string> out;
  for (auto item : v) out.push_back(py::str(item).cast<std::string>());
  return out;
}

std::optional<std::string> opt_text(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return py::str(v).cast<std::string>();
}

// An optional root: None, "" or any false value means the module's own root.
std::optional<std::string> opt_root(py::handle v) {
  if (v.is_none() || !py::bool_(py::reinterpret_borrow<py::object>(v))) return std::nullopt;
  return binding::optional_fspath(v);
}

kc::EntryFields fields_from(py::object dataset_id, py::object display_name, const std::string& role,
                            const std::string& owner, const std::string& license_name, py::object redistributable,
                            py::object allowed_use, const std::string& species, const std::string& assay,
                            const std::string& notes) {
  kc::EntryFields f;
  f.dataset_id = opt_text(dataset_id);
  f.display_name = opt_text(display_name);
  f.role = role;
  f.owner = owner;
  f.license_name = license_name;
  f.redistributable = binding::from_python(redistributable);
  f.allowed_use = opt_texts(allowed_use);
  f.species = species;
  f.assay = assay;
  f.notes = notes;
  return f;
}

}  // namespace

PYBIND11_MODULE(keypoint_catalogue, m) {
  m.doc() = "Registries of fish-pose annotation data sets";
  m.attr("REGISTRY_SCHEMA") = kc::REGISTRY_SCHEMA;
  m.attr("DATASET_ENTRY_SCHEMA") = kc::DATASET_ENTRY_SCHEMA;

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::filesystem::filesystem_error& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const zorvela::fs::AtomicWriteError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });

  m.def(
      "default_registry_path",
      [](py::object root) { return binding::path_object(kc::default_registry_path(opt_root(root))); },
      py::arg("v2_root") = py::none(),
      "The pose data set registry file under v2_root (None: this runtime's), as a pathlib.Path; it need not exist.");
  m.def(
      "default_bundle_registry_path",
      [](py::object root) { return binding::path_object(kc::default_bundle_registry_path(opt_root(root))); },
      py::arg("v2_root") = py::none(),
      "The bundled pose data set registry file under v2_root (None: this runtime's), as a pathlib.Path; it need not "
      "exist.");
  m.def("_utc_now_iso", &kc::utc_now_iso);
  m.def("_empty_registry", [] { return binding::to_python(kc::empty_registry()); });
  m.def(
      "load_registry",
      [](py::object path) { return binding::to_python(kc::load_registry(binding::optional_fspath(path))); },
      py::arg("path") = py::none(),
      "The registry at path (None: the default one) as a dict; a missing or unreadable file, or one of another schema, "
      "gives an empty registry.");
  m.def(
      "_read_json",
      [](py::object path, py::object fallback) -> py::object {
        // An unusable file gives the caller's default object itself.
        json::Value value = kc::read_json(binding::path_text(path), json::Value(json::Value::value_t::discarded));
        if (value.is_discarded()) return fallback;
        return binding::to_python(value);
      },
      py::arg("path"), py::arg("default") = py::none());
  m.def(
      "_write_json",
      [](py::object path, py::object payload) {
        kc::write_json(binding::path_text(path), binding::json_document_from_python(payload));
      },
      py::arg("path"), py::arg("payload"));
  m.def(
      "_upsert_entry",
      [](py::dict registry, py::object entry) {
        // On the caller's own objects: the list, the elements left in place and
        // an appended entry stay the very objects the caller holds.
        py::object datasets = registry.attr("get")("datasets");
        if (!py::isinstance<py::list>(datasets)) {
          datasets = py::list();
          registry["datasets"] = datasets;
        }
        auto list = py::reinterpret_borrow<py::list>(datasets);
        const py::object id = entry.attr("get")("dataset_id");
        bool replaced = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
          py::object element = list[i];
          if (!py::isinstance<py::dict>(element)) continue;
          const py::object same = py::reinterpret_steal<py::object>(
              PyObject_RichCompare(element.attr("get")("dataset_id").ptr(), id.ptr(), Py_EQ));
          if (!same) throw py::error_already_set();
          if (!py::bool_(same)) continue;
          // dict(entry): a new mapping, where py::dict would share a dict.
          py::dict copy = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(entry);
          py::object old = element.attr("get")("registered_at");
          if (py::bool_(old)) copy["registered_at"] = old;
          list[i] = copy;
          replaced = true;
          break;
        }
        if (!replaced) list.append(entry);
        registry["updated_at"] = kc::utc_now_iso();
        return registry;
      },
      py::arg("registry"), py::arg("entry"));
  m.def(
      "_path_for_registry",
      [](py::object path, py::object registry_path) {
        return kc::path_for_registry(binding::path_text(path), binding::path_text(registry_path));
      },
      py::arg("path"), py::kw_only(), py::arg("registry_path"));
  m.def(
      "_resolve_registered_path",
      [](py::object value, py::object registry_path) {
        return opt_path_object(
            kc::resolve_registered_path(binding::from_python(value), binding::path_text(registry_path)));
      },
      py::arg("value"), py::kw_only(), py::arg("registry_path"));
  m.def(
      "_annotation_summary",
      [](py::object path) { return binding::to_python(kc::annotation_summary(binding::optional_fspath(path))); },
      py::arg("annotations_path"));
  m.def(
      "_read_dataset_summary",
      [](py::object dir, py::object path) {
        return binding::to_python(kc::read_dataset_summary(binding::path_text(dir), binding::optional_fspath(path)));
      },
      py::arg("dataset_dir"), py::arg("annotations_path"));
  m.def(
      "_dataset_id_from_dir", [](py::object dir) { return kc::dataset_id_from_dir(binding::path_text(dir)); },
      py::arg("dataset_dir"));
  m.def(
      "_build_entry",
      [](py::object dataset_dir, py::object registry_path, py::object annotations_path, py::object dataset_id,
         py::object display_name, const std::string& role, const std::string& owner, const std::string& license_name,
         py::object redistributable, py::object allowed_use, const std::string& species, const std::string& assay,
         const std::string& notes) {
        return binding::to_python(kc::build_entry(binding::path_text(dataset_dir), binding::path_text(registry_path),
                                                  binding::optional_fspath(annotations_path),
                                                  fields_from(dataset_id, display_name, role, owner, license_name,
                                                              redistributable, allowed_use, species, assay, notes)));
      },
      py::kw_only(), py::arg("dataset_dir"), py::arg("registry_path"), py::arg("annotations_path"),
      py::arg("dataset_id"), py::arg("display_name"), py::arg("role"), py::arg("owner"), py::arg("license_name"),
      py::arg("redistributable"), py::arg("allowed_use"), py::arg("species"), py::arg("assay"), py::arg("notes"));
  m.def(
      "_copy_annotations_into_dataset",
      [](py::object dir, py::object path) {
        return binding::path_object(
            kc::copy_annotations_into_dataset(binding::path_text(dir), binding::path_text(path)));
      },
      py::arg("dataset_dir"), py::arg("annotations_path"));
  m.def(
      "register_dataset",
      [](py::object dataset_dir, py::object annotations_path, py::object registry_path, py::object bundle_registry_path,
         py::object dataset_id, py::object display_name, const std::string& role, const std::string& owner,
         const std::string& license_name, py::object redistributable, py::object allowed_use,
         const std::string& species, const std::string& assay, const std::string& notes, py::object copy_annotations) {
        kc::RegisterRequest r;
        r.dataset_dir = binding::path_text(dataset_dir);
        r.annotations_path = binding::optional_fspath(annotations_path);
        r.registry_path = binding::optional_fspath(registry_path);
        r.bundle_registry_path = binding::optional_fspath(bundle_registry_path);
        r.fields = fields_from(dataset_id, display_name, role, owner, license_name, redistributable, allowed_use,
                               species, assay, notes);
        r.copy_annotations = py::bool_(copy_annotations);
        json::Value result;
        {
          py::gil_scoped_release release;
          result = kc::register_dataset(r);
        }
        return binding::to_python(result);
      },
      py::kw_only(), py::arg("dataset_dir"), py::arg("annotations_path") = py::none(),
      py::arg("registry_path") = py::none(), py::arg("bundle_registry_path") = py::none(),
      py::arg("dataset_id") = py::none(), py::arg("display_name") = py::none(), py::arg("role") = "seed_train",
      py::arg("owner") = "Zorvela project", py::arg("license_name") = "Zorvela-Redistributable-Research-Asset-1.0",
      py::arg("redistributable") = false, py::arg("allowed_use") = py::none(), py::arg("species") = "fish",
      py::arg("assay") = "top-view single-fish behavior tracking", py::arg("notes") = "",
      py::arg("copy_annotations") = true,
      "Adds or updates the data set in dataset_dir in the registry (and the bundle registry when given): its id, "
      "display name, role, owner, licence, annotations file and counts; a missing folder or annotations file raises. "
      "Returns the result dict.");
  m.def(
      "_rewrite_bundle_files",
      [](const std::string& id, py::object bundle, py::object copied) {
        return binding::to_python(kc::rewrite_bundle_files(id, binding::path_text(bundle), binding::path_text(copied)));
      },
      py::arg("dataset_id"), py::kw_only(), py::arg("bundle_registry_path"), py::arg("copied_dataset_dir"));
  m.def(
      "export_bundle_registry",
      [](py::object registry_path, py::object bundle_registry_path) {
        auto source = binding::optional_fspath(registry_path);
        auto bundle = binding::optional_fspath(bundle_registry_path);
        json::Value result;
        {
          py::gil_scoped_release release;
          result = kc::export_bundle_registry(source, bundle);
        }
        return binding::to_python(result);
      },
      py::kw_only(), py::arg("registry_path") = py::none(), py::arg("bundle_registry_path") = py::none(),
      "Writes the bundle registry from the registry's entries, copying the data sets it may ship; refuses to write "
      "over the source registry. Returns a summary dict with the data set counts.");
  m.def(
      "list_registry",
      [](py::object registry_path) {
        return binding::to_python(kc::list_registry(binding::optional_fspath(registry_path)));
      },
      py::kw_only(), py::arg("registry_path") = py::none(),
      "The entries of the registry at registry_path (None: the default one): a dict with the registry path, the data "
      "set count and the data sets.");
  // A bad command line leaves through SystemExit as the parser's does; a
  // failed register or export raises its own error out of main().
  binding::add_main_returning(
      m, "keypoint_catalogue",
      [](const std::vector<std::string>& args, const std::string& prog) { return kc::run_command_line(args, prog); },
      "Runs the module's command line with sys.argv and returns 0; a bad command line raises SystemExit(2), a "
      "failed register or export raises its error.");
  binding::add_version(m);
}
