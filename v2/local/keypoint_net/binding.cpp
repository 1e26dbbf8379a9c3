/*
 * Exposes the template pose functions to Python as the extension module keypoint_net. A typical
 * wrapper turns its Python arguments into json::Value objects, strings or optional strings, calls
 * the kn function behind it and converts the result back, with None standing for an absent
 * optional. The row wrapper goes further: it keeps the caller's row objects, runs the template on
 * converted rows and then merges just the written members into shallow copies. The track-file
 * wrapper works from a request struct, so it can run without the interpreter lock once its
 * arguments are converted.
 */
#include <array>
#include <span>
#include <string_view>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/digest.h"
#include "base/pyvalue.h"
#include "common/binding.h"
#include "common/os_error_binding.h"
#include "common/task_from_python.h"
#include "keypoint_net/keypoint_net.h"

namespace kn = zorvela::keypoint_net;
namespace binding = zorvela::binding;
namespace json = zorvela::json;
namespace py = pybind11;

namespace {

kn::OptPath opt_path(py::handle h) { return binding::optional_fspath(h); }

// Both branches are wrapped in py::object because the conditional operator needs one common type,
// and a tuple and None have different ones.
py::object point_or_none(const std::optional<kn::Point>& p) {
  return p ? py::object(py::make_tuple(p->x, p->y)) : py::object(py::none());
}

// Takes the first two items as x and y and ignores later ones. The borrow checks no type, so a
// value that is no sequence raises only when t[0] is fetched.
kn::Point point_from(py::handle h) {
  auto t = py::reinterpret_borrow<py::sequence>(h);
  return {t[0].cast<double>(), t[1].cast<double>()};
}

// The members the template writes, in the order it writes them.
constexpr std::array<std::string_view, 2> kMissingRowKeys{"native_pose_status", "native_pose_confidence"};
// Only the names listed here are copied back to the Python rows, so a member that
// apply_to_owned_rows writes but this list lacks never reaches the caller. The reverse matters
// too: each name is read from the row through a const lookup, so it must be present on every
// estimated row.
constexpr std::array<std::string_view, 14> kEstimatedRowKeys{"head_x",
                                                             "head_y",
                                                             "tail_tip_x",
                                                             "tail_tip_y",
                                                             "head_heading_deg",
                                                             "tail_points_x",
                                                             "tail_points_y",
                                                             "tail_points_semantics",
                                                             "source_tracker",
                                                             "native_pose_status",
                                                             "native_pose_confidence",
                                                             "native_pose_model_id",
                                                             "native_pose_heading_source",
                                                             "detection"};

}  // namespace

PYBIND11_MODULE(keypoint_net, m) {
  m.doc() = "Template pose model: training, the bundled registry and application to tracks";
  binding::add_os_error_translator();
  // A folder or file the file system refuses raises what os.makedirs and
  // open() raise for it, whatever temporary sibling the write went through.
  binding::add_write_error_translator();
  m.attr("POSE_MODEL_VERSION") = kn::POSE_MODEL_VERSION;
  m.attr("POSE_APPLICATION_VERSION") = kn::POSE_APPLICATION_VERSION;
  m.attr("POSE_MODEL_REGISTRY_VERSION") = kn::POSE_MODEL_REGISTRY_VERSION;

  m.def("_utc_now", &kn::utc_now);
  m.def(
      "_safe_float",
      [](py::handle v, py::object d) -> py::object {
        // task_from_python: an integer past the double range is no number here,
        // where from_python raises.
        const auto number = kn::safe_float(binding::task_from_python(v), std::nullopt);
        // The C++ call gets nullopt as its fallback, so d can be any Python object and comes back
        // as that same object instead of being converted to a double.
        return number ? py::object(py::float_(*number)) : d;
      },
      py::arg("value"), py::arg("default") = py::none());
  // Unlike the default of _safe_float, this one must itself convert to a 64-bit integer; None or a
  // text as default raises TypeError before the body runs.
  m.def(
      "_safe_int", [](py::handle v, std::int64_t d) { return kn::safe_int(binding::task_from_python(v), d); },
      py::arg("value"), py::arg("default") = 0);
  // Takes a dict with x and y and gives an (x, y) tuple or None. _distance and _angle_deg take
  // such tuples, not the dict.
  m.def(
      "_point", [](py::handle v) { return point_or_none(kn::point(binding::task_from_python(v))); }, py::arg("value"));
  m.def(
      "_distance", [](py::handle a, py::handle b) { return kn::distance(point_from(a), point_from(b)); },
      py::arg("left"), py::arg("right"));
  m.def(
      "_angle_deg", [](py::handle a, py::handle b) { return kn::angle_deg(point_from(a), point_from(b)); },
      py::arg("left"), py::arg("right"));
  m.def("_default_v2_root", [] { return binding::path_object(kn::default_v2_root()); });
  m.def("_default_bundle_registry_path", [] { return binding::path_object(kn::default_bundle_registry_path()); });
  m.def(
      "default_bundle_model_registry_path",
      [] { return binding::path_object(kn::default_bundle_model_registry_path()); },
      "The registry file of the bundled pose models, as a pathlib.Path; it need not exist.");
  m.def(
      "_sha256", [](py::object path) { return zorvela::sha256_file_hex(binding::path_text(path)); }, py::arg("path"));
  m.def(
      "list_bundled_pose_models",
      [](py::object registry_path) {
        return binding::to_python(kn::list_bundled_pose_models(opt_path(registry_path)));
      },
      py::arg("registry_path") = py::none(),
      "The bundled pose models of the registry at registry_path (None: the default one), as a dict of their entries.");
  m.def(
      "load_bundled_pose_model",
      [](py::object model_id, py::object registry_path) {
        kn::OptPath id;
        // OptPath is a plain optional string and carries an id here, not a path. Whatever is not
        // None goes through str(), so 7 looks for the model "7".
        if (!model_id.is_none()) id = py::str(model_id).cast<std::string>();
        kn::LoadedModel loaded = kn::load_bundled_pose_model(id, opt_path(registry_path));
        return py::make_tuple(binding::to_python(loaded.model), binding::to_python(loaded.entry),
                              binding::path_object(loaded.artifact_path));
      },
      py::arg("model_id") = py::none(), py::arg("registry_path") = py::none(),
      "Loads the bundled pose model model_id (None: the registry's default). Returns (model dict, its registry entry "
      "dict, the model file's path).");
  m.def(
      "_resolve_dataset_entry",
      [](py::object registry_path, py::object dataset_id) {
        kn::OptPath id;
        // None leaves the id unset, which picks the first registered entry. An empty text is still
        // an id to look up, whereas load_bundled_pose_model treats an empty id like None.
        if (!dataset_id.is_none()) id = py::str(dataset_id).cast<std::string>();
        auto r = kn::resolve_dataset_entry(binding::path_text(registry_path), id);
        return py::make_tuple(binding::to_python(r.entry), binding::path_object(r.dataset_dir));
      },
      py::arg("registry_path"), py::arg("dataset_id"));
  m.def(
      "_load_annotations",
      [](py::handle entry, py::object dataset_dir) {
        auto a = kn::load_annotations(binding::from_python(entry), binding::path_text(dataset_dir));
        return py::make_tuple(binding::to_python(a.payload), binding::to_python(a.samples));
      },
      py::arg("dataset_entry"), py::arg("dataset_dir"));
  m.def(
      "_status_counts", [](py::handle a) { return binding::to_python(kn::status_counts(binding::from_python(a))); },
      py::arg("annotations"));
  m.def(
      "_annotation_features",
      [](const std::string& sample_id, py::handle annotation, py::handle sample) -> py::object {
        // The sample is passed by pointer, so s must live until the call returns. None becomes
        // nullptr, which gives null group and filename and a crop scale of 1.
        json::Value s = sample.is_none() ? json::Value() : binding::from_python(sample);
        auto f = kn::annotation_features(sample_id, binding::from_python(annotation), sample.is_none() ? nullptr : &s);
        return f ? binding::to_python(*f) : py::none();
      },
      py::arg("sample_id"), py::arg("annotation"), py::arg("sample"));
  m.def(
      "train_pose_template_model",
      [](py::object registry_path, py::object dataset_id, py::object output_model_path) {
        kn::OptPath id;
        if (!dataset_id.is_none()) id = py::str(dataset_id).cast<std::string>();
        return binding::to_python(
            kn::train_pose_template_model(opt_path(registry_path), id, opt_path(output_model_path)));
      },
      py::arg("registry_path") = py::none(), py::arg("dataset_id") = py::none(),
      py::arg("output_model_path") = py::none(),
      "Trains the template pose model from the annotated samples of the registered data set dataset_id and writes it "
      "to output_model_path. Returns the training summary dict.");
  // The readings never fail on a member's value: an int past the double
  // range reads as unusable (null), as _safe_float takes it.
  m.def(
      "_row_center", [](py::handle row) { return point_or_none(kn::row_center(binding::task_from_python(row))); },
      py::arg("row"));
  // The model is looked at only when the row has neither a usable box nor a usable area, so a
  // wrong model goes unnoticed for rows that have one.
  m.def(
      "_row_body_length",
      [](py::handle row, py::handle model) {
        return kn::row_body_length(binding::task_from_python(row), binding::task_from_python(model));
      },
      py::arg("row"), py::arg("model"));
  m.def(
      "_heading_for_row",
      [](py::handle rows, std::size_t index, std::optional<double> previous) {
        std::vector<json::Value> list;
        for (auto r : py::reinterpret_borrow<py::iterable>(rows)) list.push_back(binding::task_from_python(r));
        // heading_for_row indexes the vector without a check, so the bound is enforced here. A
        // negative index doesn't get this far, because it fails to convert to std::size_t.
        if (index >= list.size()) throw py::index_error("list index out of range");
        auto [heading, label] = kn::heading_for_row(list, index, previous);
        return py::make_tuple(heading ? py::object(py::float_(*heading)) : py::object(py::none()), label);
      },
      py::arg("rows"), py::arg("index"), py::arg("previous_heading"));
  m.def(
      "apply_pose_template_to_rows",
      [](py::handle rows, py::handle model, py::object fps_fallback) {
        py::list given;
        // The rows are collected into a list first because the argument may be a generator, which
        // can be walked only once, and the original objects are needed again for the copies.
        for (auto r : py::reinterpret_borrow<py::iterable>(rows)) given.append(r);
        json::Value list = json::Value::array();
        for (auto r : given) list.push_back(binding::whole_from_python(r));
        // The 30.0 only fills the summary member that is replaced by the caller's value below.
        auto a = kn::apply_pose_template_to_rows(list, binding::whole_from_python(model), 30.0);
        py::object summary = binding::to_python(a.summary);
        // Only reported, never used: the caller's value as it came.
        summary["fpsFallback"] = fps_fallback;
        // Each new row is a shallow copy of its input row, so the members the
        // template does not write stay the caller's own objects.
        py::list out;
        // Output rows are in frame order, not input order, and a.order leads back to the source
        // row. Rows with num 5 and 2 give an order of {1, 0}, so output row 0 is built from
        // given[1].
        for (std::size_t i = 0; i < a.order.size(); ++i) {
          const json::Value& row = a.rows[i];
          // The converted row as it was before the template. It is needed for the detection test,
          // since in the output row that member has already been filled in.
          const json::Value& input = list[a.order[i]];
          // dict(row), as a new object even when the row is a dict already.
          py::dict copy =
              py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(given[a.order[i]]);
          // A missing row takes over just the two status members, so a head_x or tail_points_x it
          // already had stays in the copy unchanged.
          const bool missing = row["native_pose_status"] == "missing";
          const std::span<const std::string_view> keys = missing ? std::span<const std::string_view>(kMissingRowKeys)
                                                                 : std::span<const std::string_view>(kEstimatedRowKeys);
          for (std::string_view key : keys) {
            // A truthy detection of its own is the row's, kept as it is.
            if (key == "detection" && input.contains("detection") && zorvela::py::truthy(input["detection"])) continue;
            const std::string name(key);
            copy[py::str(name)] = binding::to_python(row[name]);
          }
          out.append(std::move(copy));
        }
        return py::make_tuple(out, summary);
      },
      py::arg("rows"), py::arg("model"), py::arg("fps_fallback") = 30.0,
      "Adds the model's pose estimate (head, tail, body axis) to each track row (a list of dicts); fps_fallback is "
      "only reported in the summary, as given. Returns (new rows, summary dict).");
  m.def(
      "_load_track_artifact",
      [](py::object path) { return binding::to_python(kn::load_track_artifact(binding::path_text(path))); },
      py::arg("track_path"));
  m.def(
      "apply_pose_template_to_track_file",
      [](py::object track_path, py::object model_path, py::object model, py::object output_track_path,
         py::object output_summary_path) {
        kn::ApplyFileRequest r;
        r.track_path = binding::path_text(track_path);
        r.model_path = opt_path(model_path);
        // A model given here takes precedence over model_path, which is then not read but still
        // named in the summary.
        if (!model.is_none()) r.model = binding::whole_from_python(model);
        r.output_track_path = binding::path_text(output_track_path);
        r.output_summary_path = opt_path(output_summary_path);
        json::Value summary;
        {
          // Nothing inside this scope may touch a Python object: r holds converted values only,
          // and summary is declared outside so that to_python runs after the lock is taken back.
          // If the call throws, the lock is retaken during unwinding, before the exception is
          // translated.
          py::gil_scoped_release release;
          summary = kn::apply_pose_template_to_track_file(r);
        }
        return binding::to_python(summary);
      },
      // Every argument only by name, the track path too.
      py::kw_only(), py::arg("track_path"), py::arg("model_path") = py::none(), py::arg("model") = py::none(),
      py::arg("output_track_path"), py::arg("output_summary_path") = py::none(),
      "apply_pose_template_to_rows for the track file at track_path with the model at model_path (or the model dict "
      "given), written to output_track_path; the summary goes to output_summary_path when given. Returns the summary "
      "dict.");
  binding::add_version(m);
}
