/*
 * Exposes plate-larva tracking to Python: the full run, and single steps of it under underscore
 * names. Arguments are turned into C++ types on the way in and results into Python or NumPy
 * objects on the way out, while C++ exceptions become the matching Python ones. The run first asks
 * dispatch for a branch; a V57 task goes on to larva_plate_runtime with its Python objects, and
 * other tasks are converted and run here. Loading needs larva_pose_runtime, whose names are bound
 * again here, whereas np and cv2 are bound on first read.
 */
#include <pybind11/eval.h>
#include <cstring>

#include "../larva_plate_runtime/run_request_binding.h"
#include "base/digest.h"
#include "base/time.h"
#include "common/binding.h"
#include "common/os_error_binding.h"
#include "common/pyrepr_binding.h"
#include "common/track_writer.h"
#include "common/track_writer_binding.h"
#include "detection_core/profiles.h"
#include "larva_plate_tracker/background.h"
#include "larva_plate_tracker/entry.h"
#include "larva_plate_tracker/manifest.h"
#include "larva_plate_tracker/preview.h"
#include "larva_plate_tracker/run.h"
#include "larva_plate_tracker/track_record.h"
#include "larva_plate_tracker/wells.h"

namespace py = pybind11;
using namespace zorvela;
using namespace zorvela::larva_plate_tracker;

namespace {

// The pose runtime's names this module binds as its own; a missing one fails the import.
void bind_pose_runtime(py::module_& m) {
  py::module_ pose = py::module_::import("larva_pose_runtime");
  // Each name is bound once, to the same object the pose module holds. Replacing it later in one
  // module does not change the other.
  for (const char* name : {"ORIENTATION_PROFILE", "RUNTIME_DECODER_ID", "decode_pose", "choose_local_or_global_pose",
                           "pose_requires_global_fallback", "reconcile_closed_loop_with_local_endpoint",
                           "refine_pose_with_dark_foreground", "stabilize_pose_orientation"}) {
    if (!py::hasattr(pose, name)) {
      // error_already_set picks up the pending Python error, so the error must be set before the
      // throw. The text follows the interpreter's own message for a failed from-import.
      PyErr_SetString(PyExc_ImportError,
                      ("cannot import name '" + std::string(name) + "' from 'larva_pose_runtime'").c_str());
      throw py::error_already_set();
    }
    m.attr(name) = pose.attr(name);
  }
}

// NumPy and OpenCV under the names the tracking code uses (`np`, `cv2`),
// imported when first read so that the module loads on an interpreter
// without them; a library that cannot be imported leaves its name unbound.
void bind_libraries_on_first_read(py::module_& m) {
  const std::string module_name = py::str(m.attr("__name__"));
  // Python calls a module's __getattr__ only after the normal lookup has failed, so this costs
  // nothing for names that are already bound.
  m.attr("__getattr__") = py::cpp_function(
      [m, module_name](const std::string& name) -> py::object {
        const char* library = name == "np" ? "numpy" : name == "cv2" ? "cv2" : nullptr;
        const std::string missing = "module '" + module_name + "' has no attribute '" + name + "'";
        // It has to be an AttributeError: hasattr and getattr with a default treat only that one
        // as a missing name.
        if (!library) throw py::attribute_error(missing);
        py::object value;
        try {
          value = py::module_::import(library);
        } catch (py::error_already_set& e) {
          // ModuleNotFoundError matches too, being a subclass of ImportError. Other errors raised
          // while the library loads pass through unchanged.
          if (!e.matches(PyExc_ImportError)) throw;
          throw py::attribute_error(missing + " (" + e.what() + ")");
        }
        // Storing the library on the module makes later reads find it directly, without coming
        // back here.
        py::module_(m).attr(name.c_str()) = value;
        return value;
      },
      py::name("__getattr__"), py::doc("Binds np (NumPy) and cv2 (OpenCV) when first read."));
}

// A decode result from Python: dicts become records, arrays images (a copy),
// NumPy scalars plain numbers.
larva_pose::Value pose_value(const py::handle& o) {
  if (o.is_none()) return larva_pose::None{};
  // bool comes before int because Python's bool is a subclass of int; the other way round, True
  // would be stored as the number 1.
  if (py::isinstance<py::bool_>(o)) return o.cast<bool>();
  // An integer outside the 64-bit range makes the cast throw instead of wrapping.
  if (py::isinstance<py::int_>(o)) return static_cast<std::int64_t>(o.cast<long long>());
  if (py::isinstance<py::float_>(o)) return o.cast<double>();
  if (py::isinstance<py::str>(o)) return o.cast<std::string>();
  if (py::isinstance<py::dict>(o)) {
    larva_pose::Record r;
    // Keys are turned into text, so a key 1 is stored as "1".
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(o)) r.set(py::str(key), pose_value(value));
    return r;
  }
  if (py::isinstance<py::list>(o) || py::isinstance<py::tuple>(o)) {
    larva_pose::List items;
    for (const auto& item : o) items.push_back(pose_value(item));
    return items;
  }
  py::module_ np = py::module_::import("numpy");
  // Scalars such as float32 or int64 are not Python floats or ints and reach this point; float64
  // is a Python float and was handled above.
  if (py::isinstance(o, np.attr("generic"))) {
    const std::string kind = py::str(o.attr("dtype").attr("kind"));
    if (kind == "b") return o.attr("item")().cast<bool>();
    if (kind == "i" || kind == "u") return static_cast<std::int64_t>(o.attr("item")().cast<long long>());
    return o.attr("item")().cast<double>();
  }
  if (py::isinstance<py::array>(o)) {
    // Makes the elements adjacent in memory and then maps types: bool is viewed as uint8, half
    // floats widen to float32, and 8-byte non-float types such as int64 become float64, which is
    // exact for integers up to 2^53.
    py::array a = np.attr("ascontiguousarray")(o);
    if (a.dtype().kind() == 'b') a = a.attr("view")(np.attr("uint8"));
    else if (a.dtype().kind() == 'f' && a.dtype().itemsize() == 2) a = a.attr("astype")(np.attr("float32"));
    else if (a.dtype().itemsize() == 8 && a.dtype().kind() != 'f') a = a.attr("astype")(np.attr("float64"));
    // A flat array of n values becomes a 1 x n image, as a matrix needs rows and columns.
    if (a.ndim() == 1) a = a.attr("reshape")(1, -1);
    // The clone gives the record its own pixels; the array may be a temporary made above that is
    // released on return.
    return binding::mat_view(a).clone();
  }
  throw py::type_error("unsupported value in a decode result: " + std::string(py::str(o.get_type())));
}

larva_pose::Record pose_record(const py::handle& o) {
  // Checked first so that a list or None gets a clear TypeError before as_record is reached.
  if (!py::isinstance<py::dict>(o)) throw py::type_error("a decode result must be a dict");
  return pose_value(o).as_record();
}

// A found result's keypoints as the row reads them: NumPy's float32 array of
// them, each row's elements 0 and 1 taken by float(), so a caller that works
// with NumPy meets NumPy's own conversion errors. Without NumPy loaded the
// keypoints are read as they are. The caller's result is not changed.
py::object result_with_read_keypoints(const py::object& result) {
  // Looks in sys.modules instead of importing, so this step never loads NumPy by itself.
  const py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("numpy") || !py::isinstance<py::dict>(result)) return result;
  const py::dict given = py::reinterpret_borrow<py::dict>(result);
  // found is judged by Python truthiness, so 1 counts as well as True. Results not found, or
  // without keypoints, go on as they are.
  if (!given.contains("found") || !py::bool_(given["found"]) || !given.contains("keypoints_xy")) return result;
  const py::object np = modules["numpy"];
  // Values are rounded to float32 here, so 0.1 is read back as about 0.100000001. Ragged rows fail
  // in NumPy with its own error.
  const py::object array = np.attr("asarray")(given["keypoints_xy"], np.attr("float32"));
  py::list rows;
  for (const py::handle row : array) {
    const py::object r = py::reinterpret_borrow<py::object>(row);
    // Only the first two elements count: a row (x, y, score) becomes (x, y), and a row with a
    // single element raises IndexError.
    rows.append(py::make_tuple(py::float_(r[py::int_(0)]), py::float_(r[py::int_(1)])));
  }
  py::dict copy(given);
  // An empty list would give an array of shape (0,), which pose_value would turn into a 1 x 0
  // image. The explicit 0 x 2 shape keeps the two columns.
  copy["keypoints_xy"] = rows.empty() ? np.attr("zeros")(py::make_tuple(0, 2), np.attr("float32"))
                                      : np.attr("asarray")(rows, np.attr("float32"));
  return copy;
}

// Runs one task. The dispatch happens before the full request is built, so a V57 task is never
// converted by plate_run_request.
py::object run(const py::object& task, const py::object& v2_root, const py::object& fish_root,
               const py::object& progress, const py::object& cancelled, const py::object& preview_frame) {
  // From Python the V57 run is the plate runtime module's own, imported by its
  // plain name when a V57 task comes: the task and callbacks go to it as given
  // and its result comes back as it returns it.
  const Dispatch d = dispatch(binding::plate_task_from_python(task), binding::path_text(fish_root));
  if (d.branch == Branch::V57) {
    // If dispatch kept the root, the caller's own object is passed on, whatever its type; only a
    // changed root is wrapped in a new Path.
    const py::object root = d.fish_root == binding::path_text(fish_root)
                                ? fish_root
                                : py::module_::import("pathlib").attr("Path")(d.fish_root);
    // The interpreter's own from-import, so a module lacking the run fails as
    // that import does (ImportError "cannot import name ...").
    py::dict scope;
    py::exec("from larva_plate_runtime import run_fry_plate_v57_tracking", scope);
    const py::object v57 = scope["run_fry_plate_v57_tracking"];
    return v57(py::arg("task_data") = task, py::arg("v2_root") = v2_root, py::arg("fish_root") = root,
               py::arg("progress") = progress, py::arg("cancelled") = cancelled,
               py::arg("preview_frame") = preview_frame);
  }
  larva_plate::RunRequest rq = binding::plate_run_request(task, v2_root, fish_root, progress, cancelled, preview_frame);
  // The lambda creates no Python objects itself; the result is converted after run_unlocked has
  // returned.
  return binding::to_python(binding::run_unlocked([&] { return run_fry_plate_tracking(std::move(rq)); }));
}

}  // namespace

PYBIND11_MODULE(larva_plate_tracker, m) {
  m.doc() = "Plate-larva tracking: one entry that hands each task to its plate detector's run.";
  binding::add_version(m);
  bind_libraries_on_first_read(m);
  binding::add_os_error_translator();
  // A failed import or a missing name throws out of the module's initialisation, so no partly
  // filled module is handed to the caller.
  bind_pose_runtime(m);
  // pybind11 tries the translator registered last first, so this one runs before the OS error
  // translator added above. An exception none of its handlers catches leaves the rethrow and goes
  // to the next translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ModuleUnavailable& e) {
      PyErr_SetString(PyExc_ModuleNotFoundError, e.what());
    } catch (const larva_plate::MissingFile& e) {
      // Set from a message alone, the FileNotFoundError carries no errno or filename; the same
      // holds for InterruptedError below.
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const larva_plate::Interrupted& e) {
      PyErr_SetString(PyExc_InterruptedError, e.what());
    }
  });
  // The model's hash and size are read from the product's integrity record, so no second copy of
  // them has to be kept in step here.
  const auto& v17 = detection_core::product_model_integrity().fry_plate_pose_v17;
  m.attr("MODEL_ID") = MODEL_ID;
  m.attr("MODEL_FILENAME") = MODEL_FILENAME;
  m.attr("MODEL_SHA256") = v17.sha256;
  m.attr("MODEL_BYTES") = v17.bytes;
  m.attr("RUNTIME_VERSION") = RUNTIME_VERSION;
  m.attr("FAST_DECODER_ID") = FAST_DECODER_ID;
  m.attr("SCIENTIFIC_PROFILE_ID") = SCIENTIFIC_PROFILE_ID;
  m.attr("INPUT_SIZE") = INPUT_SIZE;
  m.attr("BODY_THRESHOLD") = BODY_THRESHOLD;
  m.attr("BACKGROUND_QUANTILE") = BACKGROUND_QUANTILE;
  m.attr("BACKGROUND_SAMPLES") = BACKGROUND_SAMPLES;
  m.attr("BACKGROUND_WINDOW_SECONDS") = BACKGROUND_WINDOW_SECONDS;
  m.attr("BLOCK_SECONDS") = BLOCK_SECONDS;
  // The one-element tuple makes the list hold the whole name. A star import then brings in only
  // the run, not the constants.
  m.attr("__all__") = py::list(py::make_tuple("run_fry_plate_tracking"));
  m.def("_utc_now", [] { return time::utc_iso_python(); });
  m.def("_sha256", [](const py::object& path) { return sha256_file_hex(binding::path_text(path)); });
  m.def("_safe_identifier", [](const std::string& value) { return track_file::safe_identifier(value); });
  // Takes any object with an id attribute, not just a Well, and turns the id into text first.
  m.def("_variant_id", [](const std::string& source_video_id, const py::object& well, long long count) {
    return track_file::variant_id(source_video_id, py::str(well.attr("id")).cast<std::string>(), count);
  });
  // An unknown row or column shows as None in Python, which keeps it apart from index 0.
  auto optional_int = [](const std::optional<std::int64_t>& v) { return v ? py::object(py::int_(*v)) : py::none(); };
  py::class_<Well>(m, "Well",
                   "One well of the plate: its id and name, its row and column when known, its centre, radius, side "
                   "and shape in pixels.")
      .def(py::init([](std::string id, std::string name, std::optional<std::int64_t> row,
                       std::optional<std::int64_t> column, double cx, double cy, double radius, double side,
                       std::string shape) { return Well{id, name, row, column, cx, cy, radius, side, shape}; }),
           py::arg("id"), py::arg("name"), py::arg("row"), py::arg("column"), py::arg("center_x"), py::arg("center_y"),
           py::arg("radius"), py::arg("side"), py::arg("source_shape"))
      .def_readonly("id", &Well::id)
      .def_readonly("name", &Well::name)
      .def_property_readonly("row", [optional_int](const Well& w) { return optional_int(w.row); })
      .def_property_readonly("column", [optional_int](const Well& w) { return optional_int(w.column); })
      .def_readonly("center_x", &Well::center_x)
      .def_readonly("center_y", &Well::center_y)
      .def_readonly("radius", &Well::radius)
      .def_readonly("side", &Well::side)
      .def_readonly("source_shape", &Well::source_shape)
      .def("__eq__",
           [](const Well& a, const py::object& b) -> py::object {
             // NotImplemented lets Python try the other operand's comparison and then fall back to
             // identity, so comparing a Well with an unrelated type normally gives False instead
             // of an error.
             if (!py::isinstance<Well>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<const Well&>());
           })
      .def("__hash__", [optional_int](const Well& w) {
        // Equal wells must hash alike, or sets and dicts would miss them. A field that equality
        // ignores must therefore not be added to this tuple.
        return py::hash(py::make_tuple(w.id, w.name, optional_int(w.row), optional_int(w.column), w.center_x,
                                       w.center_y, w.radius, w.side, w.source_shape));
      });
  m.def(
      "_parse_wells",
      [](const py::object& task, std::int64_t width, std::int64_t height) {
        py::list out;
        for (auto& w : parse_wells(binding::from_python(task), width, height)) out.append(py::cast(std::move(w)));
        return out;
      },
      py::arg("task"), py::arg("width"), py::arg("height"));
  m.def(
      "_crop",
      [](const py::array& image, const Well& well) {
        // A slice or transposed view has gaps between its elements; NumPy copies such an array
        // into adjacent memory before it is viewed as a matrix.
        py::array c = py::module_::import("numpy").attr("ascontiguousarray")(image);
        return binding::to_array(crop(binding::mat_view(c), well));
      },
      py::arg("image"), py::arg("well"));
  m.def("_point_to_frame", [](const py::object& point, const Well& well) {
    // Reads by index and through float(), so a tuple, a list or a NumPy row will do.
    const double u = py::float_(point[py::int_(0)]), v = py::float_(point[py::int_(1)]);
    const auto [x, y] = point_to_frame(u, v, well);
    return py::make_tuple(x, y);
  });
  m.def("_mask_bbox", [](const py::object& mask, const Well& well) {
    // Boolean, integer and float masks all reach mask_bbox as float64.
    py::array a = py::module_::import("numpy").attr("ascontiguousarray")(mask, "float64");
    const auto b = mask_bbox(binding::mat_view(a), well);
    return py::make_tuple(b[0], b[1], b[2], b[3]);
  });
  m.def("_global_indices", &global_indices, py::arg("total"));
  m.def("_indices_around", &indices_around, py::arg("center"), py::arg("total"), py::arg("fps"));
  m.def(
      "_sample_background",
      [](const py::object& capture, const std::vector<std::int64_t>& indices) {
        // Wraps the caller's Python capture object, so sample_background reads its frames through
        // the reader.
        binding::PyCaptureReader reader(capture);
        return binding::to_array(sample_background(reader, indices));
      },
      py::arg("capture"), py::arg("indices"));
  m.def(
      "_make_inputs",
      [](const py::array& current, const py::array& background, const std::vector<Well>& wells) {
        py::module_ np = py::module_::import("numpy");
        // Conversion to uint8 cuts off fractions rather than rounding: 12.9 becomes 12.
        py::array c = np.attr("ascontiguousarray")(current, "uint8"),
                  b = np.attr("ascontiguousarray")(background, "uint8");
        const cv::Mat out = make_inputs(binding::mat_view(c), binding::mat_view(b), wells);
        py::array_t<float> result({static_cast<py::ssize_t>(out.size[0]), static_cast<py::ssize_t>(3),
                                   static_cast<py::ssize_t>(INPUT_SIZE), static_cast<py::ssize_t>(INPUT_SIZE)});
        // Copies one flat block, which needs a continuous float32 matrix of exactly the result's
        // size: for 2 wells, 2 * 3 * INPUT_SIZE * INPUT_SIZE values.
        std::memcpy(result.mutable_data(), out.data, out.total() * sizeof(float));
        return result;
      },
      py::arg("current_gray"), py::arg("background_gray"), py::arg("wells"));
  m.def(
      "_write_manifest",
      [](const py::object& path, const py::object& task, const Well& well, const py::object& track_path, double fps,
         std::int64_t frame_count, std::string provider, std::string model_sha256, std::int64_t valid_frames,
         std::string decoder_id, std::int64_t workers, std::string mode, std::int64_t restarts,
         std::optional<std::string> reason) {
        // The fields are filled by position, so their order must follow the struct's. Swapping two
        // of the same type, such as valid_frames and workers, would still compile.
        write_manifest(binding::path_text(path),
                       {binding::from_python(task), well, binding::path_text(track_path), fps, frame_count,
                        std::move(provider), std::move(model_sha256), valid_frames, std::move(decoder_id), workers,
                        std::move(mode), restarts, std::move(reason)});
      },
      py::arg("path"), py::kw_only(), py::arg("task"), py::arg("well"), py::arg("track_path"), py::arg("fps"),
      py::arg("frame_count"), py::arg("provider"), py::arg("model_sha256"), py::arg("valid_frames"),
      py::arg("decoder_id"), py::arg("decoder_workers"), py::arg("decoder_execution_mode"),
      py::arg("decoder_process_restarts"), py::arg("decoder_fallback_reason"));
  m.def(
      "_track_record",
      [](std::int64_t frame_index, double fps, std::int64_t frame_width, std::int64_t frame_height, const Well& well,
         const py::object& result, std::string model_sha256, std::string provider, std::string decoder_id) {
        // The record and the well are passed on by address, so both must outlive the track_record
        // call; r is a named local for that reason.
        const larva_pose::Record r = pose_record(result_with_read_keypoints(result));
        try {
          return binding::literal_to_python(
              track_record({frame_index, fps, frame_width, frame_height, &well, &r, std::move(model_sha256),
                            std::move(provider), std::move(decoder_id)}));
        } catch (const MissingEntry& e) {
          // As the result's own lookup fails.
          throw py::key_error(e.what());
        }
      },
      py::kw_only(), py::arg("frame_index"), py::arg("fps"), py::arg("frame_width"), py::arg("frame_height"),
      py::arg("well"), py::arg("result"), py::arg("model_sha256"), py::arg("provider"), py::arg("decoder_id"));
  m.def(
      "_render_v17_track_preview",
      [](const py::array& frame, const std::vector<Well>& wells, const py::list& records, std::int64_t frame_index) {
        py::array f = py::module_::import("numpy").attr("ascontiguousarray")(frame);
        std::vector<pyrepr::Value> rows;
        // Records are converted one by one in the caller's order, before any drawing starts.
        for (const auto& r : records) rows.push_back(binding::literal_from_python(r));
        return binding::to_array(render_track_preview(binding::mat_view(f), wells, rows, frame_index));
      },
      py::arg("frame"), py::arg("wells"), py::arg("records"), py::arg("frame_index"));
  binding::add_track_writer(m);
  // The arguments are keyword-only, and callbacks left out arrive as None. For V57 tasks that None
  // is passed on unchanged.
  m.def("run_fry_plate_tracking", &run, py::kw_only(), py::arg("task_data"), py::arg("v2_root"), py::arg("fish_root"),
        py::arg("progress") = py::none(), py::arg("cancelled") = py::none(), py::arg("preview_frame") = py::none(),
        "Tracks the larvae of a plate video with the plate detector the task selects and writes one track per well. "
        "progress, cancelled and preview_frame are optional callbacks. Returns the run's result dict.");
}
