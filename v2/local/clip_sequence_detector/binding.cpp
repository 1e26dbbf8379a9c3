/*
 * Exposes the temporal clip detector, its fusion and their records to Python through pybind11.
 * Frames come in as numpy arrays and are viewed as OpenCV matrices; the detector or fusion then
 * runs with the interpreter lock released, and its results are turned back into Python objects
 * once the lock is held again. Settings travel as a record that keeps the caller's original Python
 * values and become native settings when a detector or fusion is built, though some bad values are
 * reported only when a frame is processed. The arrays must outlive the matrices that view them, so
 * each caller keeps them in a local variable until the native call returns.
 */
#include <algorithm>
#include <limits>

#include <opencv2/core.hpp>

#include "clip_sequence_detector/clip_sequence_detector.h"
#include "clip_sequence_detector/frames.h"
#include "common/binding.h"
#include "common/onnx_session.h"
#include "common/onnx_session_binding.h"

namespace py = pybind11;
namespace csd = zorvela::clip_sequence_detector;
using zorvela::binding::from_python;
using zorvela::binding::to_python;

namespace {

// The members are Python objects, so a value may be created, copied or destroyed only while the
// interpreter lock is held. The builders below give `sources` as a Python list and the other three
// as float32 numpy arrays.
struct PyBoxes {
  py::object xywh, conf, fishness, sources;
};
// `boxes` holds a PyBoxes already cast to its Python object, so Python code reading it repeatedly
// gets the same object and sees its own changes to it.
struct PyResult {
  py::object boxes;
};

// Copies the values into a new numpy array that owns its memory, so the vector may go away
// afterwards. The product of `shape` has to equal `values.size()`, because the copy takes its
// length from the vector alone. An empty vector skips the copy and yields an array with no
// elements.
py::array_t<float> float_array(const std::vector<float>& values, std::vector<py::ssize_t> shape) {
  py::array_t<float> out(shape);
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(float));
  return out;
}

// Rows are laid end to end to match numpy's row-major order: two boxes give eight floats and the
// shape (2, 4). Without boxes the shape is (0, 4), so code that indexes columns still works. Needs
// the interpreter lock, so callers convert only after the native prediction has returned.
PyResult to_py(const csd::Result& r) {
  std::vector<float> flat;
  for (const auto& row : r.boxes.xywh) flat.insert(flat.end(), row.begin(), row.end());
  PyBoxes boxes;
  boxes.xywh = float_array(flat, {static_cast<py::ssize_t>(r.boxes.xywh.size()), 4});
  boxes.conf = float_array(r.boxes.conf, {static_cast<py::ssize_t>(r.boxes.conf.size())});
  // The native result supplies nothing for this array here; it is left with length zero whatever
  // the number of boxes, so it can't be indexed in step with `conf`.
  boxes.fishness = float_array({}, {0});
  py::list sources;
  for (const auto& s : r.boxes.sources) sources.append(s);
  boxes.sources = sources;
  return PyResult{py::cast(std::move(boxes))};
}

// Builds a result from Python values and backs both the `_Result` and the `_Boxes` constructors.
// Input that is already a float32 numpy array isn't copied by `asarray`, so the result can share
// memory with the caller's array, unlike the one `to_py` makes. An empty list becomes shape (0,
// 4). The one source code given is repeated in the list.
PyResult make_py_result(py::object xywh, py::object confidence, const std::string& source_code) {
  py::module_ np = py::module_::import("numpy");
  const py::ssize_t rows = py::len(xywh);
  PyBoxes boxes;
  boxes.xywh = np.attr("asarray")(xywh, "float32").attr("reshape")(-1, 4);
  boxes.conf = np.attr("asarray")(confidence, "float32");
  boxes.fishness = np.attr("zeros")(0, "float32");
  py::list sources;
  for (py::ssize_t i = 0; i < rows; ++i) sources.append(source_code);
  boxes.sources = sources;
  return PyResult{py::cast(std::move(boxes))};
}

py::object point_or_none(const std::optional<csd::Point>& p) {
  if (!p) return py::none();
  return py::make_tuple((*p)[0], (*p)[1]);
}

// None means no point. Otherwise the object needs a length of exactly two, or a ValueError is
// raised; tuples, lists and two-element arrays pass. Each coordinate goes through Python's float
// conversion, so integers and numpy scalars are accepted too.
std::optional<csd::Point> point_from(py::handle h) {
  if (h.is_none()) return std::nullopt;
  py::sequence s = py::reinterpret_borrow<py::sequence>(h);
  if (py::len(s) != 2) throw py::value_error("a point has two coordinates");
  return csd::Point{py::float_(s[0]).cast<double>(), py::float_(s[1]).cast<double>()};
}

// Missing points are stored as NaN pairs because the native fields can't be empty, and the two
// absent flags record that nothing was given. The Python properties read the flags and not the
// NaN: a centre of None reads back as None, while a centre given as (nan, nan) reads back as that
// tuple.
csd::FishCandidate candidate_from(py::handle center, py::handle box, double confidence, std::string source) {
  const auto c = point_from(center);
  const auto b = point_from(box);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  csd::FishCandidate out{c.value_or(csd::Point{nan, nan}), b.value_or(csd::Point{nan, nan}), confidence,
                         std::move(source)};
  out.center_absent = !c;
  out.box_absent = !b;
  return out;
}

// One item of a step's candidates: a FishCandidate, or any object with its fields.
csd::FishCandidate candidate_of(py::handle item) {
  // A bound candidate is copied whole, which keeps its absent flags. Any other object is read
  // attribute by attribute, and a missing attribute raises Python's usual AttributeError.
  if (py::isinstance<csd::FishCandidate>(item)) return item.cast<csd::FishCandidate>();
  return candidate_from(item.attr("center_xy"), item.attr("box_wh"),
                        py::float_(item.attr("neural_confidence")).cast<double>(),
                        py::str(item.attr("source")).cast<std::string>());
}

// A frame as a Mat over the array's own pixels; arrays kept alive by the caller.
cv::Mat frame_of(py::array& array) {
  if (!(array.flags() & py::array::c_style)) {
    array = py::module_::import("numpy").attr("ascontiguousarray")(array).cast<py::array>();
  }
  return zorvela::binding::mat_view(array);
}

// The record as Python holds it: the values it was given, in field order,
// unconverted. A detector or a fusion reads its native settings from them
// when it is built, so a value of the wrong kind fails there.
struct PyFusionConfig {
  // Entry i belongs to name i of `fusion_config_fields()`. Both functions that build a record here
  // fill every field, so the readers index without checking the length.
  py::tuple values;
};

// Goes through the JSON form so that field names and order come from one list,
// `fusion_config_fields()`, which the properties, the constructor and `native_of` also follow.
PyFusionConfig record_of(const csd::TemporalFusionConfig& native) {
  const zorvela::json::Value values = csd::fusion_config_to_json(native);
  py::list out;
  for (const auto& name : csd::fusion_config_fields()) out.append(to_python(values.at(name)));
  return PyFusionConfig{py::tuple(out)};
}

// The record's values as given (fusion_config_as_given); a value that cannot be
// carried at all fails as a history size that does not convert does.
csd::TemporalFusionConfig native_of(const PyFusionConfig& record) {
  const auto& names = csd::fusion_config_fields();
  zorvela::json::Value values = zorvela::json::Value::object();
  std::string unusable;
  for (std::size_t i = 0; i < names.size(); ++i) {
    try {
      values[names[i]] = from_python(record.values[i]);
    } catch (const std::exception& e) {
      if (names[i] == "history_frames") throw py::type_error(e.what());
      if (unusable.empty()) unusable = e.what();
    }
  }
  try {
    csd::TemporalFusionConfig config = csd::fusion_config_as_given(values);
    // A message that `fusion_config_as_given` set itself takes precedence over the one collected
    // in the loop.
    if (config.unusable.empty()) config.unusable = unusable;
    return config;
  } catch (const std::invalid_argument& e) {
    throw py::type_error(e.what());
  }
}

// Turns a stored configuration problem into a TypeError. It is called where frames are processed,
// which is why a detector with such a setting can be constructed and fails on first use.
void require_usable(const csd::TemporalFusionConfig& config) {
  if (!config.unusable.empty()) throw py::type_error(config.unusable);
}

// Imitates the argument rules of a Python constructor: positional values fill fields in order,
// keywords fill them by name, and too many values, an unknown name or a field given twice raise
// TypeError. With a first field `a`, calling with `(1, a=2)` fails because `given[0]` is already
// set. The values aren't checked or converted here.
PyFusionConfig config_from(py::args args, py::kwargs kwargs) {
  const auto& names = csd::fusion_config_fields();
  if (args.size() > names.size()) {
    throw py::type_error("TemporalFusionConfig takes at most " + std::to_string(names.size()) +
                         " positional arguments");
  }
  // The defaults come from a default-built native configuration, so they aren't repeated in the
  // binding. The tuple is copied to a list because entries are replaced below.
  py::list values(record_of(csd::TemporalFusionConfig{}).values);
  std::vector<bool> given(names.size(), false);
  for (std::size_t i = 0; i < args.size(); ++i) {
    values[i] = args[i];
    given[i] = true;
  }
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    const auto at = std::find(names.begin(), names.end(), key);
    if (at == names.end())
      throw py::type_error("TemporalFusionConfig.__init__() got an unexpected keyword argument '" + key + "'");
    const auto i = static_cast<std::size_t>(at - names.begin());
    if (given[i]) throw py::type_error("TemporalFusionConfig got multiple values for argument '" + key + "'");
    values[i] = item.second;
    given[i] = true;
  }
  return PyFusionConfig{py::tuple(values)};
}

// A detector or fusion built from Python keeps the very record it was given
// as its `config`; one built elsewhere (the detection core's loader, the
// detector's own fusion) shows a record of its native settings.
template <class Owner>
void keep_given_config(py::class_<Owner>& cls, std::size_t position) {
  // Fetched before the attribute is replaced; looking it up inside the wrapper would find the
  // wrapper itself and recurse without end.
  py::object native_init = cls.attr("__init__");
  static const std::string init_doc = py::str(native_init.attr("__doc__"));  // one class per Owner
  cls.attr("__init__") = py::cpp_function(
      [native_init, position](py::object self, py::args args, py::kwargs kwargs) {
        // Runs first, so a constructor that throws stores no record. An explicit None isn't stored
        // either, and `config` then shows the native defaults.
        native_init(self, *args, **kwargs);
        py::object given = py::none();
        if (kwargs.contains("config")) given = kwargs["config"];
        else if (args.size() > position) given = args[position];
        if (!given.is_none()) self.attr("__dict__")["_given_config"] = given;
      },
      py::is_method(cls), py::name("__init__"), py::doc(init_doc.c_str()));
  cls.def_property_readonly("config", [](py::object self) -> py::object {
    py::dict own = self.attr("__dict__");
    // An object that C++ made never ran the wrapper and has no stored record, so a new record is
    // built from its native settings on each access.
    if (own.contains("_given_config")) return own["_given_config"];
    return py::cast(record_of(self.cast<const Owner&>().config()));
  });
}

py::object decision_to_py(const std::optional<csd::TemporalDecision>& d) {
  if (!d) return py::none();
  return py::cast(*d);
}

// Records are values, as frozen records are: equal fields make equal records
// of one class, and equal records hash alike (as the tuple of their fields).
template <class Record>
void value_record(py::class_<Record>& cls, std::vector<std::string> fields) {
  auto key = [fields](py::handle self) {
    py::list values;
    for (const auto& f : fields) values.append(self.attr(f.c_str()));
    return py::tuple(values);
  };
  cls.def("__eq__", [key](py::handle a, py::handle b) -> py::object {
    // Returning NotImplemented lets Python try the other operand and then fall back to identity,
    // so comparing with an unrelated object gives False and raises nothing.
    if (!b.get_type().is(a.get_type())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(key(a).equal(key(b)));
  });
  cls.def("__hash__", [key](py::handle a) { return py::hash(key(a)); });
}

// The cast needs a JSON object, which is why the resets in this binding assign `Value::object()`
// and not a null value.
py::dict profile_dict(const zorvela::json::Value& profile) { return to_python(profile).cast<py::dict>(); }

using Session = zorvela::onnx::InferenceSession;

// Accepts one array as a single frame, whatever its number of dimensions, or an iterable of
// arrays. The array check comes first because numpy arrays are iterable too, and a single image
// would otherwise be split into its rows.
std::vector<csd::Result> run_predict(csd::ZezivoDuridazeRoziDetector& detector, py::object source) {
  std::vector<py::array> arrays;
  if (py::isinstance<py::array>(source)) {
    arrays.push_back(source.cast<py::array>());
  } else {
    if (!py::hasattr(source, "__iter__")) {
      // The profile is replaced before the error is raised, so `last_profile` doesn't go on
      // showing the figures of an earlier call.
      detector.mutable_last_profile() = zorvela::json::Value::object();
      throw py::type_error("'" + std::string(py::str(source.get_type().attr("__name__"))) + "' object is not iterable");
    }
    for (auto item : source) arrays.push_back(py::reinterpret_borrow<py::object>(item).cast<py::array>());
  }
  std::vector<cv::Mat> frames;
  frames.reserve(arrays.size());
  // Iterates by reference so that a contiguous copy made by `frame_of` replaces the entry in
  // `arrays` and stays alive during the prediction.
  for (auto& a : arrays) frames.push_back(frame_of(a));
  // Settings are checked only when there is a frame to process; an empty iterable reaches
  // `predict` even with an unusable configuration.
  if (!frames.empty() && !detector.config().unusable.empty()) {
    detector.mutable_last_profile() = zorvela::json::Value::object();
    require_usable(detector.config());
  }
  // Declared last, so it is destroyed first: the interpreter lock is back before `arrays` drops
  // its Python references.
  py::gil_scoped_release release;
  return detector.predict(frames, 0.0);
}

}  // namespace

PYBIND11_MODULE(clip_sequence_detector, m) {
  m.doc() = "Temporal clip detector: one adult fish per arena from frame sequences.";

  py::list shapes;
  for (const auto& [w, h] : csd::MODEL_SHAPES) shapes.append(py::make_tuple(w, h));
  m.attr("MODEL_SHAPES") = shapes;

  zorvela::binding::add_inference_session(
      m, "The clip detector's loaded network models, run on the CPU or the GPU the inference library offers.")
      .def(py::init([](const std::string& path, py::object providers) {
             std::vector<std::string> list;
             // None leaves the list empty, so the session receives no provider names from Python.
             if (!providers.is_none()) list = providers.cast<std::vector<std::string>>();
             return Session::from_file(path, zorvela::onnx::SessionOptions{}, list);
           }),
           py::arg("path"), py::arg("providers") = py::none())
      .def("network_count", &Session::network_count, "How many networks the session holds.");

  py::class_<PyFusionConfig> config(m, "TemporalFusionConfig",
                                    "The settings of the temporal fusion: the weights of the neural, motion "
                                    "and trajectory evidence and the acceptance thresholds.");
  config.def(py::init(&config_from));
  // One read-only property per field, each capturing its own index. They return the stored Python
  // value, so a setting given as an integer reads back as an integer.
  for (std::size_t i = 0; i < csd::fusion_config_fields().size(); ++i) {
    config.def_property_readonly(csd::fusion_config_fields()[i].c_str(),
                                 [i](const PyFusionConfig& c) { return c.values[i]; });
  }
  value_record(config, csd::fusion_config_fields());
  config.def("__repr__", [](const PyFusionConfig& c) {
    std::string text = "TemporalFusionConfig(";
    const auto& names = csd::fusion_config_fields();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) text += ", ";
      text += names[i] + "=" + std::string(py::repr(c.values[i]));
    }
    return text + ")";
  });

  py::class_<csd::FishCandidate> candidate(
      m, "FishCandidate", "One candidate fish of a frame: its centre, box size, neural confidence and source.");
  candidate
      .def(py::init([](py::object center, py::object box, double confidence, std::string source) {
             return candidate_from(center, box, confidence, std::move(source));
           }),
           py::arg("center_xy"), py::arg("box_wh"), py::arg("neural_confidence"), py::arg("source") = "neural")
      .def_property_readonly(
          "center_xy",
          [](const csd::FishCandidate& c) { return c.center_absent ? py::none() : point_or_none(c.center_xy); })
      .def_property_readonly(
          "box_wh", [](const csd::FishCandidate& c) { return c.box_absent ? py::none() : point_or_none(c.box_wh); })
      .def_property_readonly("neural_confidence", [](const csd::FishCandidate& c) { return c.neural_confidence; })
      .def_property_readonly("source", [](const csd::FishCandidate& c) { return c.source; });
  // These names have to be the property names above, because equality and hashing look them up on
  // the Python object.
  value_record(candidate, {"center_xy", "box_wh", "neural_confidence", "source"});

  py::class_<csd::TemporalDecision> decision(
      m, "TemporalDecision",
      "The fusion's verdict for one frame: the observed and predicted positions, the "
      "chosen box size, the state and the confidences.");
  decision
      .def(py::init([](py::object obs, py::object pred, py::object box, std::string state, double confidence,
                       double neural, double motion, double trajectory, double fused, std::int64_t count) {
             return csd::TemporalDecision{point_from(obs), point_from(pred),
                                          point_from(box), std::move(state),
                                          confidence,      neural,
                                          motion,          trajectory,
                                          fused,           count};
           }),
           py::arg("observation_xy"), py::arg("predicted_xy"), py::arg("selected_box_wh"), py::arg("state"),
           py::arg("confidence"), py::arg("neural_confidence"), py::arg("motion_score"), py::arg("trajectory_score"),
           py::arg("fused_score"), py::arg("candidate_count"))
      .def_property_readonly("observation_xy",
                             [](const csd::TemporalDecision& d) { return point_or_none(d.observation_xy); })
      .def_property_readonly("predicted_xy",
                             [](const csd::TemporalDecision& d) { return point_or_none(d.predicted_xy); })
      .def_property_readonly("selected_box_wh",
                             [](const csd::TemporalDecision& d) { return point_or_none(d.selected_box_wh); })
      .def_readonly("state", &csd::TemporalDecision::state)
      .def_readonly("confidence", &csd::TemporalDecision::confidence)
      .def_readonly("neural_confidence", &csd::TemporalDecision::neural_confidence)
      .def_readonly("motion_score", &csd::TemporalDecision::motion_score)
      .def_readonly("trajectory_score", &csd::TemporalDecision::trajectory_score)
      .def_readonly("fused_score", &csd::TemporalDecision::fused_score)
      .def_readonly("candidate_count", &csd::TemporalDecision::candidate_count);
  value_record(decision, {"observation_xy", "predicted_xy", "selected_box_wh", "state", "confidence",
                          "neural_confidence", "motion_score", "trajectory_score", "fused_score", "candidate_count"});

  py::class_<PyBoxes>(m, "_Boxes", py::dynamic_attr())
      .def(py::init([](py::object xywh, py::object confidence, const std::string& source_code) {
             return make_py_result(xywh, confidence, source_code).boxes.cast<PyBoxes>();
           }),
           py::arg("xywh"), py::arg("confidence"), py::arg("source_code") = csd::kDefaultSourceCode)
      .def_readwrite("xywh", &PyBoxes::xywh)
      .def_readwrite("conf", &PyBoxes::conf)
      .def_readwrite("fishness", &PyBoxes::fishness)
      .def_readwrite("sources", &PyBoxes::sources);
  py::class_<PyResult>(m, "_Result", py::dynamic_attr())
      .def(py::init(&make_py_result), py::arg("xywh"), py::arg("confidence"),
           py::arg("source_code") = csd::kDefaultSourceCode)
      .def_readwrite("boxes", &PyResult::boxes);

  // True only if no coordinate is NaN or infinite: (3, 4) passes, (1.0, nan) doesn't. None gives
  // false, while an empty iterable gives true because there is nothing to reject.
  m.def(
      "_finite_point",
      [](py::object point) {
        if (point.is_none()) return false;
        for (auto c : point) {
          if (!std::isfinite(py::float_(py::reinterpret_borrow<py::object>(c)).cast<double>())) return false;
        }
        return true;
      },
      py::arg("point"));
  m.def("_choose_shape", &csd::choose_shape, py::arg("width"), py::arg("height"));

  py::class_<csd::TemporalFishFusion> fusion(m, "TemporalFishFusion",
                                             "Fuse neural, foreground and trajectory evidence without smoothing truth.",
                                             py::dynamic_attr());
  // The settings are converted here, once. Equality and `config` keep using the Python record,
  // while the fusion itself works from the native copy.
  fusion.def(py::init([](const PyFusionConfig& c) { return csd::TemporalFishFusion(native_of(c)); }), py::arg("config"))
      .def(
          "step",
          [](csd::TemporalFishFusion& f, py::array frame, py::object candidates, bool allow) {
            // Checked before the frame is touched, so an unusable setting is reported ahead of any
            // problem with the frame or the candidates.
            require_usable(f.config());
            cv::Mat view = frame_of(frame);
            // The candidates are read where the step reaches them: an item
            // without a candidate's fields fails after the earlier stages ran.
            auto read = [&candidates] {
              py::gil_scoped_acquire gil;
              std::vector<csd::FishCandidate> out;
              for (py::handle item : candidates) out.push_back(candidate_of(item));
              return out;
            };
            // The native step runs without the interpreter lock. `read` handles Python objects and
            // therefore takes the lock back for its own duration; a Python error raised there
            // passes through the native step to the caller.
            py::gil_scoped_release release;
            return f.step_reading(view, read, allow);
          },
          py::arg("frame"), py::arg("candidates"), py::arg("allow_motion_observation") = true,
          "Takes one frame and its candidates (a list of FishCandidate) and returns the TemporalDecision; "
          "allow_motion_observation lets the frame's motion count as evidence.")
      .def(
          "predict", [](const csd::TemporalFishFusion& f) { return point_or_none(f.predict()); },
          "The fish's predicted position in the next frame from its trajectory, as (x, y), or None without one.")
      .def(
          "_local_radius",
          [](const csd::TemporalFishFusion& f, py::sequence shape) -> py::object {
            require_usable(f.config());
            // Takes the shape of an array and uses the first two entries, so (480, 640, 3) works
            // as well as (480, 640). An empty result becomes None.
            auto r = f.local_radius(shape[0].cast<int>(), shape[1].cast<int>());
            return r ? py::object(py::float_(*r)) : py::none();
          },
          py::arg("frame_shape"))
      .def_static(
          "_trajectory_score",
          [](py::object center, py::object predicted, py::object radius) {
            // None for the radius or the predicted point is passed on as an empty optional,
            // leaving it to the native score to deal with the missing value.
            std::optional<double> r;
            if (!radius.is_none()) r = radius.cast<double>();
            return csd::TemporalFishFusion::trajectory_score(*point_from(center), point_from(predicted), r);
          },
          py::arg("center"), py::arg("predicted"), py::arg("radius"))
      .def("_end_track", &csd::TemporalFishFusion::end_track)
      .def_property_readonly("has_track", &csd::TemporalFishFusion::has_track)
      .def_property_readonly("last_profile",
                             [](const csd::TemporalFishFusion& f) { return profile_dict(f.last_profile()); })
      .def_property_readonly("_frame_index", [](const csd::TemporalFishFusion& f) { return f.frame_index(); })
      .def_property_readonly("_missing_frames", [](const csd::TemporalFishFusion& f) { return f.missing_frames(); })
      .def_property_readonly("_observations", [](const csd::TemporalFishFusion& f) {
        // The list and its tuples are new on each access, so changing them in Python doesn't alter
        // the track.
        py::list out;
        for (const auto& p : f.observations()) out.append(py::make_tuple(p[0], p[1]));
        return out;
      });
  // `config` is the only constructor argument, hence position 0.
  keep_given_config(fusion, 0);

  py::class_<csd::ZezivoDuridazeRoziDetector> detector(
      m, "ZezivoDuridazeRoziDetector",
      "The temporal clip detector: finds one adult fish per arena from short frame sequences.", py::dynamic_attr());
  detector
      .def(py::init([](std::shared_ptr<Session> session, py::object threads, py::object top_k, py::object config,
                       py::object input_shape, std::string source_code) {
             std::optional<int> t;
             if (!threads.is_none()) t = threads.cast<int>();
             // `top_k` goes through Python's int conversion, so 12.7 becomes 12, whereas the
             // thread count uses pybind11's stricter integer cast, which refuses a float.
             const auto k = py::int_(top_k).cast<std::int64_t>();
             std::optional<csd::TemporalFusionConfig> c;
             // None leaves the optional empty and the choice of settings to the detector. A record
             // is converted now, so a bad `history_frames` fails in the constructor and other
             // unusable values surface at prediction.
             if (!config.is_none()) c = native_of(config.cast<const PyFusionConfig&>());
             std::optional<std::pair<int, int>> shape;
             if (!input_shape.is_none()) shape = input_shape.cast<std::pair<int, int>>();
             return std::make_unique<csd::ZezivoDuridazeRoziDetector>(std::move(session), t, k, c, shape,
                                                                      std::move(source_code));
           }),
           py::arg("session"), py::arg("cpu_intra_op_threads"), py::arg("top_k") = 12, py::arg("config") = py::none(),
           py::arg("input_shape") = py::none(), py::arg("source_code") = csd::kDefaultSourceCode)
      .def(
          "predict",
          [](csd::ZezivoDuridazeRoziDetector& d, py::object source, py::object, py::object, py::object) {
            // The three unnamed parameters exist only for the call signature. `run_predict` has
            // taken the interpreter lock back by the time it returns, as `to_py` requires.
            py::list out;
            for (const auto& r : run_predict(d, source)) out.append(py::cast(to_py(r)));
            return out;
          },
          py::arg("source"), py::arg("conf") = 0.0, py::arg("device") = py::none(), py::arg("verbose") = false,
          "Detects the fish in source (a frame or any iterable of frames). conf, device and verbose are accepted for "
          "the "
          "common detector interface and not applied. Returns a list of results, one per frame, each holding its "
          "boxes.")
      .def_static(
          "predict_batch",
          [](py::sequence detectors, py::sequence frames) {
            if (py::len(detectors) != py::len(frames)) throw py::value_error("Detector and frame counts must match");
            std::vector<csd::ZezivoDuridazeRoziDetector*> list;
            // These are borrowed pointers; the Python sequence passed in keeps the detectors alive
            // during the call.
            for (auto d : detectors) list.push_back(d.cast<csd::ZezivoDuridazeRoziDetector*>());
            // The batch's own refusals come before anything of a detector or a frame is read.
            csd::ZezivoDuridazeRoziDetector::check_batch(list, list.size());
            // Each item is read in its turn: when one is bad, the detectors before
            // it are prepared as the batch prepares them, its own profile is new.
            std::vector<py::array> arrays;
            std::vector<cv::Mat> mats;
            for (std::size_t i = 0; i < list.size(); ++i) {
              try {
                require_usable(list[i]->config());
                arrays.push_back(py::reinterpret_borrow<py::object>(frames[i]).cast<py::array>());
                // The matrix is made from the stored handle, so a contiguous copy is kept in
                // `arrays`. When the vector grows, only the handles move and the pixels stay put,
                // so earlier matrices remain valid.
                mats.push_back(frame_of(arrays.back()));
              } catch (...) {
                // If the second of three frames is bad, detector 0 gets a new profile and is
                // prepared with its frame, detector 1 gets an empty profile, and detector 2 is
                // left as it was. A matrix is appended last in the try block, so `mats[j]` exists
                // for each j below i.
                for (std::size_t j = 0; j < i; ++j) {
                  list[j]->mutable_last_profile() = zorvela::json::Value::object();
                  list[j]->prepare_one(mats[j]);
                }
                list[i]->mutable_last_profile() = zorvela::json::Value::object();
                throw;
              }
            }
            // Declared outside the inner block so that the results outlive it: the lock is
            // released only for the native call and held again for the conversion to Python.
            std::vector<csd::Result> results;
            {
              py::gil_scoped_release release;
              results = csd::ZezivoDuridazeRoziDetector::predict_batch(list, mats);
            }
            py::list out;
            for (const auto& r : results) out.append(py::cast(to_py(r)));
            return out;
          },
          py::arg("detectors"), py::arg("frames"))
      .def("_reset", &csd::ZezivoDuridazeRoziDetector::reset)
      .def_property_readonly("session", &csd::ZezivoDuridazeRoziDetector::session)
      .def_property_readonly("provider", &csd::ZezivoDuridazeRoziDetector::provider)
      .def_property_readonly("cpu_intra_op_threads", &csd::ZezivoDuridazeRoziDetector::cpu_intra_op_threads)
      .def_property_readonly("top_k", &csd::ZezivoDuridazeRoziDetector::top_k)
      .def_property_readonly("input_shape", &csd::ZezivoDuridazeRoziDetector::input_shape)
      .def_property_readonly("source_code", &csd::ZezivoDuridazeRoziDetector::source_code)
      .def_property_readonly(
          "fusion", [](csd::ZezivoDuridazeRoziDetector& d) -> csd::TemporalFishFusion& { return d.fusion(); },
          py::return_value_policy::reference_internal)
      .def_property_readonly("last_profile",
                             [](const csd::ZezivoDuridazeRoziDetector& d) { return profile_dict(d.last_profile()); })
      .def_property_readonly(
          "last_decision", [](const csd::ZezivoDuridazeRoziDetector& d) { return decision_to_py(d.last_decision()); });
  // `config` follows `session`, `cpu_intra_op_threads` and `top_k`, which makes its position 3.
  // Adding or moving an argument before it means changing this number.
  keep_given_config(detector, 3);

  zorvela::binding::add_version(m);
}
