// Python face of the detection core, under the names the trackers import.
#include <iostream>
#include <set>

#include "base/text.h"
#include "common/binding.h"
#include "common/help_request.h"
#include "common/onnx_session.h"
#include "common/onnx_session_binding.h"
#include "common/os_error_binding.h"
#include "detection_core/config.h"
#include "detection_core/detector.h"
#include "detection_core/errors.h"
#include "detection_core/profiles.h"
#include "detection_core/runtime.h"
#include "detection_core/task_values.h"

namespace py = pybind11;
namespace dc = zorvela::detection_core;
namespace binding = zorvela::binding;
using zorvela::json::Value;

namespace {

// A path, path text or None.
std::optional<std::string> path_arg(const py::object& value) {
  // None becomes an empty optional, which the C++ side can tell from a path; everything else goes
  // through the common path conversion, whose errors reach the caller.
  if (value.is_none()) return std::nullopt;
  return binding::path_text(value);
}

// The installed ONNX Runtime package, from the names in the interpreter's
// package metadata; none when that facility is not there. An error while the
// distributions are listed or read is the caller's.
std::optional<std::string> onnxruntime_distribution() {
  // Declared outside the try so that only the import and the attribute lookup are covered by it.
  // The call in the loop below stays outside, which is what lets its errors through.
  py::object distributions;
  try {
    distributions = py::module_::import("importlib.metadata").attr("distributions");
  } catch (const py::error_already_set&) {
    return std::nullopt;
  }
  // A set, because the same distribution can be listed more than once, for example when it is
  // found on two search paths.
  std::set<std::string> names;
  for (py::handle dist : distributions()) {
    py::object metadata = dist.attr("metadata");
    if (metadata.is_none()) continue;
    // get returns None for a missing Name, where indexing could raise, so a damaged entry is
    // skipped instead of ending the search.
    py::object name = metadata.attr("get")("Name");
    if (name.is_none()) continue;
    // Names are lowered by Python itself, so ONNXRuntime-GPU and onnxruntime-gpu become one entry.
    // The inner py::str turns a name that is not plain text into text first.
    const std::string text = py::str(py::str(name).attr("lower")());
    if (!text.empty()) names.insert(text);
  }
  return dc::onnxruntime_distribution(names);
}

// Builds a mutable set first and freezes it, so Python code cannot add to the published constant.
// Duplicate ids collapse.
py::frozenset frozen(const std::vector<std::string>& ids) {
  py::set s;
  for (const auto& id : ids) s.add(py::str(id));
  return py::frozenset(s);
}

// Copies into a new array that owns its memory, so the result does not depend on how long the
// vector lives.
py::array_t<float> float_array(const std::vector<float>& values) {
  py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// The shape is given as N x 4 even for no rows, so an empty result is (0, 4) and column indexing
// on it still works.
py::array_t<float> xywh_array(const std::vector<std::array<float, 4>>& rows) {
  py::array_t<float> out({static_cast<py::ssize_t>(rows.size()), static_cast<py::ssize_t>(4)});
  float* p = out.mutable_data();
  // std::copy returns the end of what it wrote, so p moves on by four floats each time and row i
  // starts at 4 * i.
  for (const auto& r : rows) p = std::copy(r.begin(), r.end(), p);
  return out;
}

// Follows Python's int(): 3.9 becomes 3, "512" becomes 512, None raises TypeError. A number beyond
// 64 bits fails in the cast. The borrow adds a reference of its own, so the caller's is left as it
// was.
std::int64_t py_int(const py::handle& v) {
  return py::int_(py::reinterpret_borrow<py::object>(v)).cast<std::int64_t>();
}
double py_float(const py::handle& v) { return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(); }

// Common to the constructors of _Boxes and _Result, so both accept the same inputs. The lengths of
// the four inputs are not compared here; they go to make_result as they are.
dc::Result result_from_python(const py::object& xywh, const py::object& confidence, const py::object& fishness,
                              const py::object& sources) {
  auto np = py::module_::import("numpy");
  // The reshape accepts a flat list as well as rows: eight numbers become two boxes, and a count
  // that four does not divide raises ValueError. An empty input gives zero rows.
  py::array_t<float> boxes = np.attr("asarray")(xywh, "float32").attr("reshape")(-1, 4);
  py::array_t<float> conf = np.attr("asarray")(confidence, "float32").attr("reshape")(-1);
  std::vector<std::array<float, 4>> rows(static_cast<std::size_t>(boxes.shape(0)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // at checks the index and follows the array's strides, so a reversed or stepped view is read
    // in its own order.
    for (int k = 0; k < 4; ++k) rows[i][k] = boxes.at(static_cast<py::ssize_t>(i), k);
  }
  std::vector<float> c(conf.data(), conf.data() + conf.size());
  // Stays empty when no fishness was passed, while a None inside the sequence stays an absent
  // score at its own position, so the later entries keep their index.
  std::vector<std::optional<double>> f;
  if (!fishness.is_none()) {
    for (auto item : fishness) f.push_back(item.is_none() ? std::nullopt : std::optional<double>(py_float(item)));
  }
  std::vector<std::string> s;
  if (!sources.is_none()) {
    for (auto item : sources) s.push_back(py::str(item));
  }
  return dc::make_result(std::move(rows), std::move(c), f, std::move(s));
}

// Frames for predict: an array is one frame, anything else is iterated.
std::vector<py::array> frames_of(const py::object& source) {
  auto np = py::module_::import("numpy");
  std::vector<py::array> frames;
  // ascontiguousarray returns an array already in C order as it is and copies a strided view, such
  // as frame[:, ::2], into packed rows. The vector holds a reference to each array, which keeps
  // its memory alive while the frames are used.
  auto take = [&](py::handle item) { frames.push_back(np.attr("ascontiguousarray")(item).cast<py::array>()); };
  // Tested first, because iterating over an image array would yield its rows. It follows that a
  // stacked N x H x W x 3 array is taken as one frame and is not split.
  if (py::isinstance(source, np.attr("ndarray"))) {
    take(source);
  } else {
    for (auto item : source) take(item);
  }
  return frames;
}

// device and verbose are accepted and ignored, as the common detector call has them.
py::list predict(dc::Detector& detector, const py::object& source, const py::object& conf, const py::object&,
                 const py::object&) {
  // The profile describes this call alone, also one without frames or one
  // that fails; with no frames there is nothing to compare conf with.
  detector.predict({}, 0.0);
  auto arrays = frames_of(source);
  // Returns before conf is converted, so with no frames even a conf that is not a number raises
  // nothing.
  if (arrays.empty()) return py::list();
  // Applies Python's float() while the interpreter lock is still held; its error leaves the
  // function before inference starts.
  double threshold = py::float_(conf);
  std::vector<cv::Mat> frames;
  frames.reserve(arrays.size());
  // arrays lives until the function returns, so the memory behind these frames outlasts the
  // inference even if the caller drops its own references.
  for (const auto& a : arrays) frames.push_back(binding::mat_view(a));
  // Declared outside the block below so that the results outlive it.
  std::vector<dc::Result> results;
  {
    // Other Python threads can run during inference. Nothing in this block may touch a Python
    // object; the frames and the threshold are plain C++ values by now. The lock is taken again at
    // the end of the block, also when predict throws, so the list below is built with it held.
    py::gil_scoped_release release;
    results = detector.predict(frames, threshold);
  }
  py::list out;
  // Each result is moved into its Python object, which then owns it; the vector is left with
  // emptied entries and is dropped.
  for (auto& r : results) out.append(py::cast(std::move(r)));
  return out;
}

}  // namespace

PYBIND11_MODULE(detection_core, m) {
  m.doc() = "Detector profiles, configuration, runtime probe and the single-frame fish detector.";
  // A model file that cannot be read is Python's own OSError for its errno.
  zorvela::binding::add_os_error_translator();
  // pybind11 asks the translator registered last first, so this one comes before the OSError one
  // above. An exception that no clause here matches leaves the lambda again and goes on to the
  // next translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const dc::FileNotFound& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const dc::MissingKey& e) {
      // The text becomes the exception's single argument, so str() of the KeyError shows it in
      // quotes, as for a missing dict key.
      PyErr_SetObject(PyExc_KeyError, py::str(e.what()).ptr());
    } catch (const dc::ModuleUnavailable& e) {
      PyErr_SetString(PyExc_ModuleNotFoundError, e.what());
    } catch (const dc::WrongType& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    }
  });

  // Needed only while the module is set up: each assignment below turns its value into a Python
  // object, and digest and byte count of a model come from the same entry.
  const auto& t = dc::product_model_integrity();
  m.attr("ZFD1_ID") = dc::ZFD1_ID;
  m.attr("ZFD1_LABEL") = dc::ZFD1_LABEL;
  m.attr("ZFD1_KIND") = dc::ZFD1_KIND;
  m.attr("ZFD1_MODEL_SHA256") = t.zfd1.sha256;
  m.attr("ZFD1_MODEL_BYTES") = t.zfd1.bytes;
  m.attr("ZFD2R1_ID") = dc::ZFD2R1_ID;
  m.attr("ZFD2R1_LABEL") = dc::ZFD2R1_LABEL;
  m.attr("ZFD2R1_KIND") = dc::ZFD2R1_KIND;
  m.attr("ZFD2R1_MODEL_SHA256") = t.zfd2r1.sha256;
  m.attr("ZFD2R1_MODEL_BYTES") = t.zfd2r1.bytes;
  m.attr("ZFD2_VERIFIER_SHA256") = t.zfd2_verifier.sha256;
  m.attr("ZFD2_VERIFIER_BYTES") = t.zfd2_verifier.bytes;
  m.attr("MOBILE_TEMPORAL_V2_SIDE_ID") = dc::MOBILE_TEMPORAL_V2_SIDE_ID;
  m.attr("MOBILE_TEMPORAL_V2_SIDE_LABEL") = dc::MOBILE_TEMPORAL_V2_SIDE_LABEL;
  m.attr("MOBILE_TEMPORAL_V2_SIDE_KIND") = dc::MOBILE_TEMPORAL_V2_SIDE_KIND;
  m.attr("MOBILE_TEMPORAL_V2_SIDE_MODEL_SHA256") = t.mobile_temporal_v2_side.sha256;
  m.attr("MOBILE_TEMPORAL_V2_SIDE_MODEL_BYTES") = t.mobile_temporal_v2_side.bytes;
  m.attr("MOBILE_TEMPORAL_V1_TOP_ID") = dc::MOBILE_TEMPORAL_V1_TOP_ID;
  m.attr("MOBILE_TEMPORAL_V1_TOP_LABEL") = dc::MOBILE_TEMPORAL_V1_TOP_LABEL;
  m.attr("MOBILE_TEMPORAL_V1_TOP_KIND") = dc::MOBILE_TEMPORAL_V1_TOP_KIND;
  m.attr("MOBILE_TEMPORAL_V1_TOP_MODEL_SHA256") = t.mobile_temporal_v1_top.sha256;
  m.attr("MOBILE_TEMPORAL_V1_TOP_MODEL_BYTES") = t.mobile_temporal_v1_top.bytes;
  m.attr("FRY_PLATE_POSE_V17_ID") = dc::FRY_PLATE_POSE_V17_ID;
  m.attr("FRY_PLATE_POSE_V17_LABEL") = dc::FRY_PLATE_POSE_V17_LABEL;
  m.attr("FRY_PLATE_POSE_V17_KIND") = dc::FRY_PLATE_POSE_V17_KIND;
  m.attr("FRY_PLATE_POSE_V17_MODEL_SHA256") = t.fry_plate_pose_v17.sha256;
  m.attr("FRY_PLATE_POSE_V17_MODEL_BYTES") = t.fry_plate_pose_v17.bytes;
  m.attr("FRY_PLATE_POSE_V57_ID") = dc::FRY_PLATE_POSE_V57_ID;
  m.attr("FRY_PLATE_POSE_V57_LABEL") = dc::FRY_PLATE_POSE_V57_LABEL;
  m.attr("FRY_PLATE_POSE_V57_KIND") = dc::FRY_PLATE_POSE_V57_KIND;
  m.attr("FRY_PLATE_POSE_V57_MODEL_SHA256") = t.fry_plate_pose_v57.sha256;
  m.attr("FRY_PLATE_POSE_V57_MODEL_BYTES") = t.fry_plate_pose_v57.bytes;
  m.attr("DEFAULT_DETECTOR_PROFILE_ID") = dc::DEFAULT_DETECTOR_PROFILE_ID;
  m.attr("TRUSTED_DETECTOR_PROFILE_IDS") = frozen(dc::trusted_detector_profile_ids());
  py::dict scenarios;
  // A copy for Python. Changing this dict does not alter the table that the C++ functions consult.
  for (const auto& [scenario, profile] : dc::scenario_detector_profile_ids()) scenarios[py::str(scenario)] = profile;
  m.attr("SCENARIO_DETECTOR_PROFILE_IDS") = scenarios;
  m.attr("FRY_PLATE_PROFILE_IDS") = frozen(dc::fry_plate_profile_ids());
  m.attr("LEGACY_SCENARIO_ID") = dc::LEGACY_SCENARIO_ID;
  m.attr("LEGACY_SINGLE_FISH_PROFILE_IDS") = frozen(dc::legacy_single_fish_profile_ids());
  m.attr("MAX_CPU_INFERENCE_THREADS") = dc::MAX_CPU_INFERENCE_THREADS;
  m.attr("MOBILE_TEMPORAL_CPU_INFERENCE_THREADS") = dc::MOBILE_TEMPORAL_CPU_INFERENCE_THREADS;
  // No registration handles on this platform: the list stays empty, one object for the process.
  py::list handles;
  // The detector property _dll_directory_handles captures this same list, so both names yield one
  // object, and an item appended through one is visible through the other.
  m.attr("_CUDA_RUNTIME_HANDLES") = handles;
  // The flag changes at run time, so it is read through the module's __getattr__.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    // Python calls a module's __getattr__ only when the ordinary lookup fails, so the flag must
    // not also be set as an attribute, which would freeze its value at import. Every other name
    // ends in AttributeError, which hasattr and getattr with a default rely on.
    if (name == "_CUDA_RUNTIME_PREPARED") return py::bool_(dc::cuda_runtime_prepared());
    throw py::attribute_error("module 'detection_core' has no attribute '" + name + "'");
  });

  // A dict comes back as the same object, so changes to it reach the caller's data; anything else
  // is replaced by a new empty dict.
  m.def("_as_record", [](const py::object& v) -> py::object { return py::isinstance<py::dict>(v) ? v : py::dict(); });
  m.def("_as_text", [](const py::object& v) -> py::object {
    if (!py::isinstance<py::str>(v)) return py::none();
    // Text that is empty after stripping counts as absent: " a " gives "a", while "  " and the
    // number 5 give None.
    py::str s = v.attr("strip")();
    return py::len(s) ? py::object(s) : py::none();
  });
  // float(v) and int(v) as Python calls them: an exact float or int even for
  // a bool or a subclass (py::int_ would hand True back as it is).
  auto convert = [](PyObject* (*call)(PyObject*), const py::object& v, const py::object& fallback) -> py::object {
    // The C call returns a new reference or null, so steal takes it over without adding another,
    // which would leak the object.
    if (PyObject* r = call(v.ptr())) return py::reinterpret_steal<py::object>(r);
    // Constructing this takes the pending Python error and clears it. Without that, returning the
    // fallback would leave an error set next to a valid result.
    py::error_already_set e;
    // Only these two mean that the value is unusable: int("1.5") yields the fallback.
    // OverflowError, as from int(float("inf")), is thrown on to the caller.
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return fallback;
    throw e;
  };
  m.def("_as_float",
        [convert](const py::object& v, const py::object& fallback) { return convert(PyNumber_Float, v, fallback); });
  m.def("_as_int",
        [convert](const py::object& v, const py::object& fallback) { return convert(PyNumber_Long, v, fallback); });
  m.def("_json_record", [](const py::object& v) -> py::object {
    // A dict is returned as it is, neither copied nor parsed.
    if (py::isinstance<py::dict>(v)) return v;
    if (!py::isinstance<py::str>(v)) return py::dict();
    // The size is passed along so that text with a zero character inside is not cut short there.
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(v.ptr(), &size))
      return binding::to_python(dc::json_record(Value(std::string(utf8, static_cast<std::size_t>(size)))));
    // A lone surrogate has no UTF-8 form: the interpreter's own reader
    // takes the text as it is, and nothing it raises reaches the caller.
    PyErr_Clear();
    // The failed UTF-8 conversion left an error pending, and the interpreter must not be called
    // with one set, hence the clear before this block.
    try {
      py::object parsed = py::module_::import("json").attr("loads")(v);
      // Valid JSON that is not an object, such as a list or a number, counts as an empty record.
      return py::isinstance<py::dict>(parsed) ? parsed : py::dict();
    } catch (const py::error_already_set&) {
      return py::dict();
    }
  });
  m.def(
      "_model_path",
      [](const py::object& fish_dir, const std::string& filename) {
        return binding::path_object(dc::model_path(path_arg(fish_dir), filename));
      },
      py::arg("fish_dir"), py::arg("filename"));
  m.def(
      "_scenario_fish_root",
      [](const py::object& task, const py::object& fallback) -> py::object {
        // Anything that is not a dict is looked up as an empty object, so a None task leads to the
        // ordinary search and not to a conversion error.
        Value record = py::isinstance<py::dict>(task) ? binding::from_python(task) : Value::object();
        // Without a fallback of its own the lookup answers only with a package's fish folder.
        auto root = dc::scenario_fish_root(record, std::nullopt);
        // The fallback goes back as the caller's own object, without a conversion, so it may be of
        // any type, None included.
        return root ? binding::path_object(*root) : fallback;
      },
      py::arg("task"), py::arg("fallback"));
  m.def(
      "_profile_config",
      [](const py::object& profile_id, const py::object& fish_dir, std::int64_t expected_objects) {
        // An id that is not text is passed on as absent, not converted: the number 5 does not
        // become "5".
        std::optional<std::string> id;
        if (py::isinstance<py::str>(profile_id)) id = profile_id.cast<std::string>();
        return binding::to_python(dc::profile_config(id, path_arg(fish_dir), expected_objects));
      },
      py::arg("profile_id"), py::arg("fish_dir"), py::arg("expected_objects"));
  m.def(
      "resolve_detector_config",
      [](const py::object& task_data, const py::object& fish_dir, const py::object& gate) {
        // Here a task that is not a dict becomes a null value, not an empty object as in
        // _scenario_fish_root, so the resolver can tell a missing task from an empty one.
        Value task = py::isinstance<py::dict>(task_data) ? binding::from_python(task_data) : Value();
        // bool_ applies Python's truth test, so 1 or any non-empty text switches the gate on.
        return binding::to_python(dc::resolve_detector_config(task, path_arg(fish_dir), py::bool_(gate)));
      },
      py::arg("task_data"), py::arg("fish_dir") = py::none(), py::kw_only(),
      py::arg("require_experiment_scenario") = false,
      "Chooses the detector profile for a tracking task (a dict) and returns its configuration dict: model path (under "
      "fish_dir's detectors folder), tuning values, source and expected animal count. With require_experiment_scenario "
      "a task without a matching experiment scenario raises ValueError with a reason code.");
  m.def(
      "prepare_cuda_runtime",
      [](bool strict) {
        py::list out;
        for (const auto& f : dc::prepare_cuda_runtime(strict)) out.append(binding::path_object(f));
        return out;
      },
      py::kw_only(), py::arg("strict") = false,
      "Makes the NVIDIA libraries findable before a GPU session is made (on this platform no folder needs registering; "
      "the first call marks the runtime prepared). Returns the list of folders found.");
  m.def(
      "recommended_cpu_inference_threads",
      [](const py::object& cap) {
        std::optional<std::int64_t> c;
        // None leaves the cap unset, which differs from a cap of 0; 4.7 is cut to 4.
        if (!cap.is_none()) c = py_int(cap);
        return dc::recommended_cpu_inference_threads(c);
      },
      py::arg("automatic_cap") = py::none(),
      "The number of CPU threads the detector's inference should use: ZORVELA_CPU_INFERENCE_THREADS when it is an "
      "integer (clamped to 1..32), else the processor count lowered to automatic_cap when given.");
  m.def("_onnxruntime_distribution", [] { return onnxruntime_distribution(); });
  m.def(
      "probe_detector_runtime",
      [](const py::object& fish_dir) {
        // The package is named before anything else is looked at.
        const auto package = onnxruntime_distribution();
        // path_arg runs only after the package lookup, so an error from listing the distributions
        // comes before one from an unusable fish_dir.
        return binding::to_python(dc::probe_detector_runtime(path_arg(fish_dir), package));
      },
      py::arg("fish_dir") = py::none(),
      "Whether the detector will run on the GPU here, and why not (inference library, CUDA provider, device), with "
      "fish_dir for the models. Returns the report dict.");
  // The std::array parameters accept a sequence of exactly four numbers; another length raises
  // TypeError before iou is called.
  m.def("_iou", [](const std::array<double, 4>& a, const std::array<double, 4>& b) { return dc::iou(a, b); });
  m.def(
      "decode_zfd1",
      [](const py::array& heatmap, const py::array& offset, const py::array& size, double confidence,
         int max_detections, int stride, double nms_iou) {
        if (heatmap.ndim() != 3 || offset.ndim() != 3 || size.ndim() != 3)
          throw py::value_error("maps must be C x H x W");
        // The heat map sets the grid for all three maps; its channel count does not enter the
        // size.
        const py::ssize_t h = heatmap.shape(1), w = heatmap.shape(2);
        // A cell is read at its row and column in each map, so larger offset
        // and size maps are read in their top-left part; smaller ones cannot be.
        for (const py::array* map : {&offset, &size}) {
          // These bounds are what allow the copy below to read without index checks. Each of the
          // two maps needs two planes and at least h rows and w columns.
          if (map->shape(0) < 2 || map->shape(1) < h || map->shape(2) < w)
            throw py::index_error("offset and size maps must cover the heat map");
        }
        // The scores in the heat map's own precision: double maps in double,
        // every other kind as single precision (the model's outputs).
        auto run = [&](auto zero) {
          using T = decltype(zero);
          using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
          // ensure converts to type T in C order, and returns the same array when it already has
          // that form. heat stays in scope during the decode, so the pointer taken from it remains
          // valid without the interpreter lock.
          const Array heat = Array::ensure(heatmap);
          auto first_planes = [&](const py::array& map, std::size_t planes) {
            const Array a = Array::ensure(map);
            // This view does no bounds checks; the shape tests before it keep c, y and x within
            // the map.
            const auto view = a.template unchecked<3>();
            std::vector<T> out(planes * static_cast<std::size_t>(h * w));
            std::size_t i = 0;
            // Packs plane after plane at the heat map's size, so cell (c, y, x) lands at (c * h +
            // y) * w + x. With h = 2 and w = 3, cell (1, 0, 2) is element 8. A plain copy of a
            // larger map would put rows at the wrong distance for the decoder, which is given only
            // h and w.
            for (std::size_t c = 0; c < planes; ++c)
              for (py::ssize_t y = 0; y < h; ++y)
                for (py::ssize_t x = 0; x < w; ++x) out[i++] = view(static_cast<py::ssize_t>(c), y, x);
            return out;
          };
          const std::vector<T> o = first_planes(offset, 2), z = first_planes(size, 2);
          py::list out;
          std::vector<dc::ScoredBox> found;
          {
            // The decode works on raw pointers and C++ vectors alone, so the lock can go. The
            // tuples are made after the block, when it is held again.
            py::gil_scoped_release nogil;
            found = dc::decode_zfd1(heat.data(), o.data(), z.data(), static_cast<int>(h), static_cast<int>(w),
                                    confidence, max_detections, stride, nms_iou);
          }
          for (const auto& d : found)
            out.append(py::make_tuple(py::make_tuple(d.box[0], d.box[1], d.box[2], d.box[3]), d.score));
          return out;
        };
        // Compares the identity of the dtype object, so only native double arrays take this path.
        // The argument's type alone selects T; its value is not used.
        if (heatmap.dtype().is(py::dtype::of<double>())) return run(0.0);
        // Half precision and integer maps come this way too and are converted to float by ensure.
        return run(0.0f);
      },
      py::arg("heatmap"), py::arg("offset"), py::arg("size"), py::arg("confidence"), py::arg("max_detections"),
      py::arg("stride") = 4, py::arg("nms_iou") = 0.5,
      "Turns one image's heat map (channel 0), offset and size outputs (2 x H x W each) into fish boxes: peaks above "
      "confidence, at most max_detections, positions scaled by stride, overlaps above nms_iou removed. Returns a list "
      "of scored boxes.");

  // The constructor builds a whole result and keeps only its boxes. Each array property makes a
  // new copy on every read, so writing into b.xywh from Python does not change the stored boxes,
  // and code that reads it in a loop should hold on to one copy.
  py::class_<dc::Boxes>(m, "_Boxes")
      .def(py::init(
               [](const py::object& xywh, const py::object& confidence, const py::object& fishness,
                  const py::object& sources) { return result_from_python(xywh, confidence, fishness, sources).boxes; }),
           py::arg("xywh"), py::arg("confidence"), py::arg("fishness") = py::none(), py::arg("sources") = py::none())
      .def_property_readonly("xywh", [](const dc::Boxes& b) { return xywh_array(b.xywh); })
      .def_property_readonly("conf", [](const dc::Boxes& b) { return float_array(b.conf); })
      .def_property_readonly("fishness", [](const dc::Boxes& b) { return float_array(b.fishness); })
      .def_property_readonly("sources", [](const dc::Boxes& b) { return py::cast(b.sources); });
  // boxes is exposed by reference: the object Python gets keeps its result alive and shows the
  // same data, not a copy.
  py::class_<dc::Result>(m, "_Result")
      .def(py::init(&result_from_python), py::arg("xywh"), py::arg("confidence"), py::arg("fishness") = py::none(),
           py::arg("sources") = py::none())
      .def_readonly("boxes", &dc::Result::boxes);

  // Must be registered before ZorvelaFishDetector below, which names it as its base; otherwise
  // importing the module fails. It has no constructor for Python, so instances come from the
  // derived class or from load_detection_core.
  py::class_<dc::Detector>(m, "_Detector")
      .def("predict", &predict, py::arg("source"), py::arg("conf") = 0.125, py::arg("device") = py::none(),
           py::arg("verbose") = false)
      .def_property_readonly("last_profile", [](const dc::Detector& d) { return binding::to_python(d.last_profile()); })
      .def_property_readonly("provider", &dc::Detector::provider)
      .def_property_readonly("cpu_intra_op_threads", &dc::Detector::cpu_intra_op_threads);

  binding::add_inference_session(m, "A detector's loaded network model, as the detector holds it.");

  // Inherits predict, last_profile, provider and cpu_intra_op_threads from the base binding and
  // adds construction from a model file and read access to the settings.
  py::class_<dc::ZorvelaFishDetector, dc::Detector>(
      m, "ZorvelaFishDetector",
      "The single-frame fish detector over one model file: finds the fish of a frame as scored boxes.")
      .def(py::init([](const py::object& model_path, const py::object& expected_objects, const py::object& device,
                       const py::object& proposal_limit, const py::object& inference_mode, const py::object& tile_size,
                       const py::object& tile_overlap, const py::object& duplicate_iou,
                       const py::object& tile_edge_margin, const py::object& nms_iou,
                       const py::object& verifier_model_path, const py::object& fishness_threshold,
                       const py::object& verifier_input_size, const py::object& verifier_context_scale,
                       const py::object& verifier_policy) {
             // The arguments arrive as plain objects and are converted one by one, so numeric text
             // or a NumPy scalar is accepted where Python's int() or float() takes it. All of it
             // must happen before the lock is released further down.
             dc::FishDetectorOptions o;
             o.expected_objects = py_int(expected_objects);
             // None becomes empty text, which is not the same as the default "auto"; any other
             // object is passed as its str().
             o.device = device.is_none() ? "" : py::str(device).cast<std::string>();
             // Left untouched for None, so the options' own default applies.
             if (!proposal_limit.is_none()) o.proposal_limit = py_int(proposal_limit);
             o.inference_mode = py::str(inference_mode);
             o.tile_size = py_int(tile_size);
             o.tile_overlap = py_float(tile_overlap);
             o.duplicate_iou = py_float(duplicate_iou);
             o.tile_edge_margin = py_float(tile_edge_margin);
             o.nms_iou = py_float(nms_iou);
             o.verifier_model_path = path_arg(verifier_model_path);
             o.fishness_threshold = py_float(fishness_threshold);
             o.verifier_input_size = py_int(verifier_input_size);
             o.verifier_context_scale = py_float(verifier_context_scale);
             o.verifier_policy = py::str(verifier_policy);
             std::string path = *path_arg(model_path);
             // Loading a model can take long, so other Python threads may run meanwhile. From here
             // on only path and o, both C++ values, are used, and the lock is back before the new
             // object is handed to Python, also when the constructor throws.
             py::gil_scoped_release release;
             return std::make_unique<dc::ZorvelaFishDetector>(path, std::move(o));
           }),
           py::arg("model_path"), py::kw_only(), py::arg("expected_objects") = 1, py::arg("device") = "auto",
           py::arg("proposal_limit") = py::none(), py::arg("inference_mode") = "global", py::arg("tile_size") = 512,
           py::arg("tile_overlap") = 0.3, py::arg("duplicate_iou") = 0.72, py::arg("tile_edge_margin") = 4.0,
           py::arg("nms_iou") = 0.5, py::arg("verifier_model_path") = py::none(), py::arg("fishness_threshold") = 0.0,
           py::arg("verifier_input_size") = 224, py::arg("verifier_context_scale") = 2.4,
           py::arg("verifier_policy") = "disabled")
      .def_property_readonly("session", &dc::ZorvelaFishDetector::session)
      .def_property_readonly("verifier_session", &dc::ZorvelaFishDetector::verifier_session,
                             "The fishness verifier's session; None when the verifier policy is \"disabled\".")
      .def_readonly_static("input_size", &dc::ZorvelaFishDetector::input_size)
      .def_readonly_static("output_stride", &dc::ZorvelaFishDetector::output_stride)
      .def_static("_tile_windows",
                  [](int width, int height, int tile_size, double overlap) {
                    // Each window is given as a tuple, so Python callers can compare and unpack
                    // it.
                    py::list out;
                    for (const auto& w : dc::tile_windows(width, height, tile_size, overlap)) {
                      out.append(py::make_tuple(w[0], w[1], w[2], w[3]));
                    }
                    return out;
                  })
      .def_property_readonly("model_path",
                             [](const dc::ZorvelaFishDetector& d) { return binding::path_object(d.model_path()); })
      .def_property_readonly("_explicit_gpu", &dc::ZorvelaFishDetector::explicit_gpu)
      .def_property_readonly("_dll_directory_handles", [handles](const dc::ZorvelaFishDetector&) { return handles; })
      .def_property_readonly("expected_objects", &dc::ZorvelaFishDetector::expected_objects)
      .def_property_readonly("proposal_limit", &dc::ZorvelaFishDetector::proposal_limit)
      .def_property_readonly("inference_mode", &dc::ZorvelaFishDetector::inference_mode)
      .def_property_readonly("tile_size", &dc::ZorvelaFishDetector::tile_size)
      .def_property_readonly("tile_overlap", &dc::ZorvelaFishDetector::tile_overlap)
      .def_property_readonly("duplicate_iou", &dc::ZorvelaFishDetector::duplicate_iou)
      .def_property_readonly("tile_edge_margin", &dc::ZorvelaFishDetector::tile_edge_margin)
      .def_property_readonly("nms_iou", &dc::ZorvelaFishDetector::nms_iou)
      .def_property_readonly("verifier_policy", &dc::ZorvelaFishDetector::verifier_policy)
      .def_property_readonly("fishness_threshold", &dc::ZorvelaFishDetector::fishness_threshold)
      .def_property_readonly("verifier_input_size", &dc::ZorvelaFishDetector::verifier_input_size)
      .def_property_readonly("verifier_context_scale", &dc::ZorvelaFishDetector::verifier_context_scale)
      .def_property_readonly("verifier_model_path", [](const dc::ZorvelaFishDetector& d) -> py::object {
        // An absent verifier path reads as None, the same value the constructor takes for it.
        return d.verifier_model_path() ? binding::path_object(*d.verifier_model_path()) : py::none();
      });

  m.def(
      "load_detection_core",
      [](py::dict config) {
        // A converted copy: the loader works on it without the interpreter lock, and the caller's
        // dict stays unchanged until the write-back at the end.
        Value value = binding::from_python(config);
        // Kept for comparison, because the loader receives value by reference and may fill in or
        // change entries.
        const Value before = value;
        // A temporal detector is handed back as the temporal module's own
        // object, so that module is imported first (its load error ends the call).
        if (value.is_object() && value.contains("kind") && value.at("kind").is_string() &&
            zorvela::text::lower(value.at("kind").get<std::string>()) == dc::MOBILE_TEMPORAL_V2_SIDE_KIND)
          py::module_::import("clip_sequence_detector");
        // Declared outside the block so that ownership survives the end of the lock-free section.
        std::unique_ptr<dc::Detector> detector;
        {
          // Only C++ objects are used while the models load. If the loader throws, the lock is
          // taken again and the write-back is skipped, so a failed load leaves config as it was.
          py::gil_scoped_release release;
          detector = dc::load_detection_core(value);
        }
        // Written back into the caller's own mapping.
        for (auto it = value.begin(); it != value.end(); ++it) {
          // A value equal in number but of another type (512.0 for 512) is written too.
          if (!before.contains(it.key()) || before.at(it.key()) != it.value() ||
              before.at(it.key()).type() != it.value().type()) {
            config[py::str(it.key())] = binding::to_python(it.value());
          }
        }
        // Ownership passes to Python here, and the detector lives as long as the Python object
        // does.
        return detector;
      },
      py::arg("config"),
      "Checks the model files of a configuration dict from resolve_detector_config and builds the detector; on success "
      "the dict is completed with what was loaded.");

  // Running the module as a program does no work. A request for help prints to standard output and
  // returns 0; any other call prints to standard error and returns 2, the customary code for wrong
  // usage, so a script that starts it by mistake sees a failure.
  binding::add_main(m, [](const std::vector<std::string>& args) {
    if (zorvela::cli::asks_for_help(args)) {
      std::cout << "usage: detection_core is imported by the trackers; it has no command line\n";
      return 0;
    }
    std::cerr << "detection_core is imported by the trackers; it has no command line\n";
    return 2;
  });
  binding::add_version(m);
}
