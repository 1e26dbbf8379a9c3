/*
 * Exposes a native single-fish video tracker to Python as one extension module. Settings live as
 * attributes of the module: most of the bound arena, search and provenance functions read the
 * names they need at the call, put them in a new native state struct where one is needed, run the
 * native routine and hand the result back as Python values or as a new attribute. A whole run goes
 * through main, which calls back into Python when a caller has rebound analize_predict. The
 * preview functions share one lazily made server object instead. Long or blocking native work runs
 * with the interpreter lock released, so Python objects are converted before the release and
 * results after the lock is back.
 */
#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <opencv2/core.hpp>

#include "common/binding.h"
#include "common/keras_repair.h"
#include "common/pyrepr_binding.h"
#include "common/task_from_python.h"
#include "pose_class_runtime/python_model.h"
#include "sidepair_functions/python_pose_model.h"
#include "sidepair_functions/track_storage.h"
#include "sidepair_tracker/arena.h"
#include "sidepair_tracker/contour_search.h"
#include "sidepair_tracker/coord_resize.h"
#include "sidepair_tracker/fragment.h"
#include "sidepair_tracker/model_loading.h"
#include "sidepair_tracker/preview_server.h"
#include "sidepair_tracker/provenance.h"
#include "sidepair_tracker/run_variables.h"
#include "sidepair_tracker/school.h"
#include "sidepair_tracker/tracker.h"

namespace py = pybind11;
namespace st = zorvela::sidepair_tracker;

namespace {

// The module's own analize_predict, set once it is defined.
PyObject* own_analize_predict = nullptr;

// A run's pose classifier as a caller's analize_predict gets it: called like
// the Keras model, on inputs with a leading batch axis of one.
struct RunPoseModel {
  // Borrowed from the run, not owned. It becomes null as soon as the call that was given the
  // wrapper ends, and __call__ tests for that before using it.
  zorvela::sidepair::PoseModel* model;
};

// A detection's fragment through the module's analize_predict as the name is
// bound at the call; nothing while it is the module's own, which the run
// calls itself.
std::optional<std::pair<bool, zorvela::pyrepr::Value>> classify_through_module(
    PyObject* module, zorvela::sidepair::PoseModel& model, const cv::Mat& fragment, const zorvela::pyrepr::Value& x,
    const zorvela::pyrepr::Value& y, const zorvela::pyrepr::Value& w, const zorvela::pyrepr::Value& h,
    const std::string& detector) {
  using zorvela::binding::literal_to_python;
  // Taken before the first Python object is made and, being declared first, given back last, so
  // the references held by the locals below are dropped while the lock is still held. It stands
  // outside the try block so that the handler runs under it too.
  py::gil_scoped_acquire hold;
  try {
    // Looked up again for each detection, so a function assigned to the name in the middle of a
    // run is used from the next detection on.
    const py::object predict = py::reinterpret_borrow<py::module_>(module).attr("analize_predict");
    // The comparison is by identity. Assigning the module's original function back to the name
    // therefore returns to the run's own path, while a Python wrapper around that same function
    // counts as a caller's replacement.
    if (predict.ptr() == own_analize_predict) return std::nullopt;
    // The cast moves the struct into an object Python owns. Expire must change that very instance,
    // because a reference the callee kept points to it and not to a C++ temporary.
    const py::object run_model = py::cast(RunPoseModel{&model});
    // A model kept past the call would outlive the run's classifier.
    struct Expire {
      // Declared after run_model, so it is destroyed before it, and on both ways out: a normal
      // return and an exception from the callee. In the second case the pointer is already null
      // when the handler below runs.
      const py::object& model;
      ~Expire() { model.cast<RunPoseModel&>().model = nullptr; }
    } expire{run_model};
    const py::object result = predict(run_model, zorvela::binding::to_array(fragment), literal_to_python(x),
                                      literal_to_python(y), literal_to_python(w), literal_to_python(h), detector);
    // Mirrors Python's unpacking into two names, so a tuple, a list or a generator will do. The
    // loop stops at the third item, which keeps an endless generator from being read on. A
    // one-item tuple leaves the size at 1 and gives "expected 2, got 1". These value errors are
    // not error_already_set, so they pass the handler below unchanged.
    std::vector<py::object> values;
    for (py::handle v : result) {
      values.push_back(py::reinterpret_borrow<py::object>(v));
      if (values.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
    }
    if (values.size() < 2)
      throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(values.size()) + ")");
    // The first item is taken by its truth value, as an if statement would take it: 1 or a
    // non-empty text counts as accepted, 0 or None as not accepted.
    return std::pair{static_cast<bool>(py::bool_(values[0])), zorvela::binding::literal_from_python(values[1])};
  } catch (py::error_already_set& e) {
    // A Python error owns references to its type, value and traceback. The text alone goes on as a
    // plain C++ exception, so no such reference leaves the scope that holds the lock.
    throw std::runtime_error(e.what());
  }
}

}  // namespace

// The body runs once, at import. Closures that capture m by value keep a counted reference to the
// module, which is how they can read its attributes long after this function has returned.
PYBIND11_MODULE(sidepair_tracker, m) {
  m.doc() = "Recorded-video single-fish tracker";
  m.def(
      "main",
      [module = m.ptr()] {
        // Here module is a bare pointer and adds no reference, unlike the captures of m further
        // down.
        return zorvela::binding::run_main([module](const std::vector<std::string>& args) {
          // The program name takes index 0 and the caller's arguments follow: two arguments a and
          // b reach run_tracker as three entries, sidepair_tracker, a and b.
          std::vector<std::string> argv{"sidepair_tracker"};
          argv.insert(argv.end(), args.begin(), args.end());
          st::TrackerOptions options;
          options.classify_fragment = [module](zorvela::sidepair::PoseModel& model, const cv::Mat& fragment,
                                               const zorvela::pyrepr::Value& x, const zorvela::pyrepr::Value& y,
                                               const zorvela::pyrepr::Value& w, const zorvela::pyrepr::Value& h,
                                               const std::string& detector) {
            return classify_through_module(module, model, fragment, x, y, w, h, detector);
          };
          return st::run_tracker(argv, options);
        });
      },
      "Runs the tracker's command line with sys.argv (the task file and the mode); returns the exit status.");
  // The tracking zone the two enlargements read, as the module's names at the
  // time of the call: the run state's start values until a caller sets them.
  const st::DetectionSetUp start;
  m.attr("tracking_arena_shape") = start.tracking_arena_shape;
  m.attr("tracking_arena_circle_percent") = py::none();
  // Shared by the functions that need the tracking zone. The four zone values must be integers, as
  // cast<int> refuses a float such as 10.0; the shape goes through str() and the circle numbers
  // through float() or int(), which accept more. A name that cannot be read or converted raises
  // before the native routine is called.
  auto zone_now = [](const py::module_& m, st::DetectionSetUp& state) {
    state.top_x = m.attr("top_x").cast<int>();
    state.top_y = m.attr("top_y").cast<int>();
    state.zone_width = m.attr("zone_width").cast<int>();
    state.zone_height = m.attr("zone_height").cast<int>();
    state.tracking_arena_shape = py::str(m.attr("tracking_arena_shape")).cast<std::string>();
    const py::object percent = m.attr("tracking_arena_circle_percent");
    // Cleared first, so that None on the module means no circle whatever the state held before.
    state.tracking_arena_circle_percent.reset();
    if (!percent.is_none())
      state.tracking_arena_circle_percent =
          st::CirclePercent{py::float_(percent["x"]).cast<double>(), py::float_(percent["y"]).cast<double>(),
                            py::float_(percent["radius"]).cast<double>()};
    // Read by position in the order centre x, centre y, radius, the same order in which
    // sync_tracking_arena_circle_px writes it. int() cuts fractions off, so 12.9 is read as 12.
    const py::object px = m.attr("tracking_arena_circle_px");
    state.tracking_arena_circle_px.reset();
    if (!px.is_none())
      state.tracking_arena_circle_px =
          st::CirclePx{py::int_(px[py::int_(0)]).cast<int>(), py::int_(px[py::int_(1)]).cast<int>(),
                       py::int_(px[py::int_(2)]).cast<int>()};
  };
  using Resize =
      st::BoxValues (*)(const st::DetectionSetUp&, double, double, double, double, double, double, double, double);
  // Both enlargements have the same signature and result form, so one body serves them. The outer
  // lambda may capture by reference because it is used up during import; the bound lambda outlives
  // that and copies what it needs.
  auto bind_resize = [&](const char* name, Resize resize, bool height_at_least_zero, const char* doc) {
    m.def(
        name,
        [m, zone_now, resize, height_at_least_zero](double x_in, double y_in, double w_in, double h_in, double img_h,
                                                    double img_w, double x_add, double y_add) {
          st::DetectionSetUp state;
          zone_now(m, state);
          const st::BoxValues v = resize(state, x_in, y_in, w_in, h_in, img_h, img_w, x_add, y_add);
          // int() of each: any size, ValueError for NaN, OverflowError for infinity.
          auto as_int = [](double value) {
            // Truncates towards zero as Python's int() does: 12.9 becomes 12 and -3.7 becomes -3.
            PyObject* n = PyLong_FromDouble(value);
            if (!n) throw py::error_already_set();
            // PyLong_FromDouble returns a new reference, so it is taken over here; borrowing it
            // would leak one integer per value.
            return py::reinterpret_steal<py::int_>(n);
          };
          // The values come in the order x, y, width, height. The height is converted ahead of the
          // others, so when several are not finite the error raised is the one for the height.
          py::int_ h = as_int(v[3]);
          // The limit applies after truncation and on Python integers, so size does not matter:
          // -12.4 becomes -12 and then 0. Without the flag, as for coord_resize, a negative height
          // is returned as it is.
          if (height_at_least_zero && h < py::int_(0)) h = py::int_(0);
          return py::make_tuple(as_int(v[0]), as_int(v[1]), as_int(v[2]), h);
        },
        py::arg("x_in"), py::arg("y_in"), py::arg("w_in"), py::arg("h_in"), py::arg("img_h"), py::arg("img_w"),
        py::arg("x_add"), py::arg("y_add"), doc);
  };
  bind_resize("coord_resize", &st::coord_resize_values, false,
              "The box (x, y, w, h) grown by the margins x_add, y_add and kept inside the tracking zone (top_x, top_y, "
              "zone_width, zone_height) and the image; a tuple of four integers.");
  bind_resize("coord_resize_new", &st::coord_resize_new_values, true,
              "The later enlargement: a narrow box widened to 60 by 60, shifts clamped to the zone edge, growth to the "
              "image edge; a tuple of four integers.");
  // The arena's tests and drawings, on the module's arena names at the call.
  m.def(
      "_safe_float",
      [](py::object value, py::object fallback) -> py::object {
        // Only numbers and text are read; bytes and other objects give the fallback.
        if (!value.is_none() && !py::isinstance<py::str>(value) &&
            !py::isinstance(value, py::module_::import("numbers").attr("Number")))
          return fallback;
        // An int past the double range is no number to it either: the fallback.
        const auto v = st::_safe_float(zorvela::binding::task_from_python(value));
        // The fallback goes back as the very object the caller passed, unconverted, so it need not
        // be a number. None as the value is not turned away by the type test above; it goes on to
        // the native parser like a number or a text.
        return v ? py::object(py::float_(*v)) : fallback;
      },
      py::arg("value"), py::arg("default") = py::none());
  m.def(
      "normalize_tracking_arena_shape",
      [](py::object value) {
        // Any value by its text form, as str() gives it.
        return st::normalize_tracking_arena_shape(zorvela::json::Value(py::str(value).cast<std::string>()));
      },
      py::arg("value"), "\"circle\" for the word circle in any case and with blanks around it, else \"rect\".");
  m.def(
      "parse_tracking_arena_circle",
      [](py::object value) -> py::object {
        const auto c = st::parse_tracking_arena_circle(zorvela::binding::task_from_python(value));
        if (!c) return py::none();
        // These are the keys zone_now looks up, so the mapping can be assigned to
        // tracking_arena_circle_percent as it stands.
        py::dict out;
        out["x"] = c->x;
        out["y"] = c->y;
        out["radius"] = c->radius;
        return out;
      },
      py::arg("value"), "The circle (x, y, radius in percent) of JSON text or a mapping, or None.");
  m.def(
      "sync_tracking_arena_circle_px",
      [m, zone_now](int frame_width, int frame_height) {
        st::DetectionSetUp state;
        zone_now(m, state);
        // The conversion works on the scratch state, and of that state the pixel circle alone is
        // copied back to the module; the other names stay as they were. zone_now later reads the
        // stored tuple and does not work it out again from the percent circle. A result without a
        // circle is stored as None, which also removes an earlier one.
        st::sync_tracking_arena_circle_px(state, frame_width, frame_height);
        const auto& px = state.tracking_arena_circle_px;
        m.attr("tracking_arena_circle_px") = px ? py::object(py::make_tuple(px->cx, px->cy, px->radius)) : py::none();
      },
      py::arg("frame_width"), py::arg("frame_height"),
      "Sets tracking_arena_circle_px from the percent circle for a frame of that size.");
  m.def(
      "point_in_tracking_arena",
      [m, zone_now](double x, double y, double margin) {
        st::DetectionSetUp state;
        zone_now(m, state);
        return st::point_in_tracking_arena(state, x, y, margin);
      },
      py::arg("x"), py::arg("y"), py::arg("margin") = 0, "Whether the point lies inside the arena, margin inward.");
  m.def(
      "detector_candidate_in_tracking_arena",
      [m, zone_now](double x, double y, double width, double height) {
        st::DetectionSetUp state;
        zone_now(m, state);
        // Only the detector's kind matters here, read from the module's
        // yolo_detector_config at the call as the other detector names are.
        const py::object cfg = m.attr("yolo_detector_config");
        // A configuration without a get method is passed over here and the state keeps its
        // starting configuration, whereas the provenance functions raise an error for it.
        if (py::hasattr(cfg, "get")) {
          const py::object kind = cfg.attr("get")("kind");
          if (kind.equal(py::str("zorvela_mobile_temporal_v2_onnx"))) {
            // A minimal configuration with the kind alone is built, so the mapping's other values
            // need not be convertible to JSON for a simple geometry test. For a different kind
            // nothing is copied.
            state.yolo_detector_config = zorvela::json::Value::object();
            state.yolo_detector_config["kind"] = "zorvela_mobile_temporal_v2_onnx";
          }
        }
        return st::detector_candidate_in_tracking_arena(state, x, y, width, height);
      },
      py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"),
      "Whether a candidate box (centre and size) counts as inside the arena.");
  m.def(
      "draw_tracking_arena_mask",
      [m, zone_now](py::array mask) {
        st::DetectionSetUp state;
        zone_now(m, state);
        // The array is viewed directly, without the py::array::ensure step the classification
        // uses. That step may hand back a contiguous copy, and the paint would then land in the
        // copy and not in the caller's mask.
        cv::Mat view = zorvela::binding::mat_view(mask);
        st::draw_tracking_arena_mask(state, view);
      },
      py::arg("mask"), "Paints the arena 255 into the single-channel mask, in place.");
  // The colour arrives as a fixed array of three integers, so a tuple of another length, for
  // instance one with an alpha value, is refused before the body runs. The frame is viewed without
  // a contiguous copy for the same reason as the mask.
  m.def(
      "draw_tracking_arena_overlay",
      [m, zone_now](py::array frame, std::array<int, 3> color, int thickness) {
        st::DetectionSetUp state;
        zone_now(m, state);
        cv::Mat view = zorvela::binding::mat_view(frame);
        st::draw_tracking_arena_overlay(state, view, color, thickness);
      },
      py::arg("frame"), py::arg("color"), py::arg("thickness") = 2,
      "Draws the arena's outline on the frame, in place.");
  // The detector's provenance, from the module's yolo_detector_config at the
  // call: values read as stored are the mapping's own objects.
  m.attr("yolo_detector_config") = py::dict();
  // Lookups go through the mapping's own get, so its rule for defaults holds: the fallback stands
  // in for an absent key, while a key stored with None gives None.
  auto config_get = [](const py::module_& m) {
    py::object cfg = m.attr("yolo_detector_config");
    if (!py::hasattr(cfg, "get")) throw py::value_error("detector configuration is not a mapping");
    return cfg.attr("get");
  };
  // Converts the whole mapping, as the row writer needs more than the kind. The conversion can
  // fail on what a caller has stored, which is why it is called inside that function's try block.
  auto config_now = [](const py::module_& m, st::DetectionSetUp& state) {
    state.yolo_detector_config = zorvela::binding::from_python(m.attr("yolo_detector_config"));
  };
  // PyObject_IsTrue gives -1 when the object's own truth test raises. Taken as a plain boolean
  // that would read as true and leave a Python error pending, so it is thrown here.
  auto truthy = [](const py::handle& v) {
    const int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
  };
  m.def(
      "school_detector_provenance_values",
      [m, config_get, truthy]() {
        py::object get = config_get(m);
        py::list out;
        for (const auto& e : st::school_detector_provenance_entries()) {
          // The list follows the order of the entries, so each branch must append exactly one
          // value; skipping one would shift the later values into the wrong columns.
          const std::string_view name = e.name;
          if (name == "detector_model_id") {
            // The first non-empty value of id and model_path is used. With id set to "" and
            // model_path to "fish.onnx" the value is "fish.onnx"; with both missing it is an empty
            // text, not None.
            py::object chosen = get("id", py::none());
            if (!truthy(chosen)) chosen = get("model_path", py::none());
            out.append(truthy(chosen) ? py::str(chosen) : py::str(""));
          } else if (name == "detect_region_strategy") {
            // A constant that does not depend on the configuration.
            out.append("arena_crop_before_inference_v1");
          } else if (name == "detector_input_shape") {
            // Stored as JSON text so that a list fits in one column: [640, 640] becomes the text
            // "[640, 640]", and a missing shape becomes the text "null".
            out.append(py::module_::import("json").attr("dumps")(get("input_shape", py::none()),
                                                                 py::arg("ensure_ascii") = false));
          } else {
            out.append(get(e.key, zorvela::binding::to_python(e.fallback)));
          }
        }
        return out;
      },
      "The 37 provenance values of a detections sidecar row, in column order.");
  m.def(
      "detector_method_provenance",
      [m, config_get]() {
        // Unlike the list above, this has no computed entries: each value is read under the
        // entry's key and published under its name, which may differ.
        py::object get = config_get(m);
        py::dict out;
        for (const auto& e : st::detector_method_provenance_entries())
          out[e.name] = get(e.key, zorvela::binding::to_python(e.fallback));
        return out;
      },
      "The 15 entries of the detector's method provenance, a new mapping at every call.");
  // The school detections sidecar the module's rows go to: none until a run's
  // set-up names it.
  {
    const st::DetectionSetUp columns;
    m.attr("SCHOOL_DETECTOR_PROVENANCE_COLUMNS") = py::cast(columns.SCHOOL_DETECTOR_PROVENANCE_COLUMNS);
  }
  m.attr("school_detections_file") = py::none();
  m.def(
      "append_school_detection",
      [m, config_now](py::object frame_number, py::object x, py::object y, py::object w, py::object h, py::object score,
                      py::object mean_gray, py::object std_gray, py::object mean_r, py::object mean_g,
                      py::object mean_b) {
        // Tested before anything is converted, so a call without a sidecar does no further work
        // and does not look at its arguments.
        const py::object file = m.attr("school_detections_file");
        if (file.is_none()) return;
        st::DetectionSetUp state;
        std::vector<zorvela::json::Value> fields;
        std::optional<std::string> path;
        // All conversions from Python happen in this block, under the lock. If one of them fails,
        // the error is logged and the whole row is dropped, so no partly filled row is written and
        // the caller's loop goes on.
        try {
          config_now(m, state);
          path = zorvela::binding::path_text(file);
          // The csv writer's forms: None empty, numbers and text as they are, anything else by str().
          for (const py::object& v : {frame_number, x, y, w, h, score, mean_gray, std_gray, mean_r, mean_g, mean_b}) {
            // The tests accept subclasses too: a numpy.float64 is a Python float and stays a
            // number, while a numpy.float32 is not one and goes in as its text.
            if (v.is_none() || py::isinstance<py::bool_>(v) || py::isinstance<py::int_>(v) ||
                py::isinstance<py::float_>(v) || py::isinstance<py::str>(v))
              fields.push_back(zorvela::binding::from_python(v));
            else fields.emplace_back(py::str(v).cast<std::string>());
          }
        } catch (const std::exception& e) {
          zorvela::sidepair::logger().error(std::string("school detection sidecar write error: ") + e.what());
          return;
        }
        // From here on the path, the fields and the state are native values, so the file can be
        // written while other Python threads run. The lock is back before file and the argument
        // objects drop their references, because this guard is destroyed first.
        py::gil_scoped_release release;
        st::append_school_row(state, path, zorvela::sidepair::logger(), std::move(fields));
      },
      py::arg("frame_number"), py::arg("x"), py::arg("y"), py::arg("w"), py::arg("h"), py::arg("score"),
      py::arg("mean_gray"), py::arg("std_gray"), py::arg("mean_r"), py::arg("mean_g"), py::arg("mean_b"),
      "Appends one row (the eleven fields, then the provenance values) to school_detections_file; nothing while it "
      "is None. A failed write is logged, not raised.");
  // The run values the classification reads, as the module's names at the call.
  m.attr("min_accuracy") = st::DetectionSetUp().min_accuracy;
  // Keyed by the value of ident_session. While the mapping has no entry for it, a classification
  // that asks for its storage raises KeyError.
  m.attr("trackStorages") = py::dict();
  m.attr("ident_session") = "";
  // The run's timing profiler, made by a run's start-up.
  m.attr("tracker_profiler") = py::none();
  m.def(
      "analize_predict",
      [m](py::object model, py::array fragment, py::object x, py::object y, py::object w, py::object h,
          const std::string& detector) {
        using zorvela::binding::literal_from_python;
        // The mapping is fetched now, but the entry is looked up inside the callback. A missing
        // storage therefore matters only if the native classification asks for it.
        const py::object storages = m.attr("trackStorages");
        // The two callbacks capture locals by reference, which holds because run is used within
        // this call and not kept by this function. The second one reads tracker_profiler when it
        // is invoked, and raises AttributeError if that is still None.
        const st::PredictRun run{
            literal_from_python(m.attr("frame_number")), py::float_(m.attr("min_accuracy")).cast<double>(),
            [&]() -> const zorvela::sidepair::TrackStorage* {
              // The pointer is borrowed from the Python object in the mapping, which goes on
              // owning the storage. An entry of None comes out as a null pointer.
              return storages[m.attr("ident_session")].cast<const zorvela::sidepair::TrackStorage*>();
            },
            [&](double seconds) { m.attr("tracker_profiler").attr("add")("pose_classifier", seconds); }};
        zorvela::sidepair::PythonPoseModel pm(model);
        // A slice such as frame[10:50, 20:80] is not contiguous and is copied here; a contiguous
        // array is used as it is. The result has a name because the view passed on below reads its
        // memory during the whole call.
        const py::array image = py::array::ensure(fragment, py::array::c_style);
        auto [accepted, record] =
            st::analize_predict(run, pm, zorvela::binding::mat_view(image), literal_from_python(x),
                                literal_from_python(y), literal_from_python(w), literal_from_python(h), detector);
        return py::make_tuple(accepted, zorvela::binding::literal_to_python(record));
      },
      py::arg("model"), py::arg("fragment"), py::arg("x"), py::arg("y"), py::arg("w"), py::arg("h"),
      py::arg("detector"),
      "Classifies the fragment cut at (x, y, w, h) with the pose model; returns (accepted, record), accepted when the "
      "record names a fish class above min_accuracy with its position values.");
  // Must follow the definition above, since the attribute does not exist before it. The pointer is
  // borrowed and serves for the identity test in classify_through_module, nothing else.
  own_analize_predict = m.attr("analize_predict").ptr();
  // Registering the type is what lets classify_through_module hand a RunPoseModel to Python. No
  // constructor is bound, so Python code receives such objects from a run and cannot make them.
  py::class_<RunPoseModel>(m, "_RunPoseModel")
      .def(
          "__call__",
          [](RunPoseModel& self, py::array input_array, py::object) {
            if (!self.model) throw py::value_error("the run's pose model is usable only during its classification");
            const py::array batch = py::array::ensure(input_array, py::array::c_style);
            // The native model takes one input without a batch axis. A shape of (1, 64, 64, 3)
            // passes and goes on as (64, 64, 3); a batch of two, an empty batch or a scalar is
            // refused.
            if (batch.ndim() < 1 || batch.shape(0) != 1) throw py::value_error("expected a batch of one input");
            const py::array one = py::array::ensure(batch[py::int_(0)], py::array::c_style);
            const std::vector<float> scores = self.model->predict(zorvela::binding::mat_view(one));
            // The batch axis is put back, so five scores come out with shape (1, 5) and a caller
            // can read them as result[0], as from a Keras model. The training argument is accepted
            // to match that call and has no effect.
            py::array_t<float> out({py::ssize_t{1}, static_cast<py::ssize_t>(scores.size())});
            std::copy(scores.begin(), scores.end(), out.mutable_data());
            return out;
          },
          py::arg("input_array"), py::arg("training") = py::none());
  // The contour search, on the module's names at the call: the frame's size
  // and areas, the classifiers, the debug switches; it replaces collectMaxCounturs.
  {
    const st::DetectionSetUp start_values;
    // Seeded from a default-constructed state, so a search made before a caller assigns these
    // names runs on the same values a new state starts with.
    m.attr("img_h") = start_values.img_h;
    m.attr("img_w") = start_values.img_w;
    m.attr("kerasmodel1") = start_values.kerasmodel1;
    m.attr("kerasmodel2") = start_values.kerasmodel2;
    m.attr("enable_sendfragment_counturs") = start_values.enable_sendfragment_counturs;
    m.attr("save_step_counturs") = start_values.save_step_counturs;
    m.attr("save_step_counturs_fragments_all") = start_values.save_step_counturs_fragments_all;
    m.attr("save_step_counturs_path") = start_values.save_step_counturs_path;
    m.attr("save_step_counturs_path_try") = start_values.save_step_counturs_path_try;
    m.attr("save_step_counturs_debug") = start_values.save_step_counturs_debug;
    // The rest of the run's start state the set-up fills in; read by the run, not the search.
    m.attr("ramka_vals") = py::none();
    m.attr("ramka_is_percent") = start_values.ramka_is_percent;
    m.attr("frame") = py::none();
    m.attr("color_white") =
        py::make_tuple(start_values.color_white[0], start_values.color_white[1], start_values.color_white[2]);
  }
  m.attr("model1") = py::none();
  m.attr("model2") = py::none();
  m.attr("frame_original") = py::none();
  m.attr("collectMaxCounturs") = py::list();
  m.def(
      "check_counturs",
      [m, zone_now](py::array frame, double prev_x_frame, double prev_y_frame, double area_prev, double thresh_value) {
        using zorvela::binding::literal_from_python;
        using zorvela::binding::literal_to_python;
        // Filled once, before the search starts. A Python classifier that assigns one of the
        // settings copied below during the search does not change the search under way; the new
        // value counts from the next call.
        st::RunState state;
        zone_now(m, state);
        st::use_coord_resize(state);
        state.img_h = m.attr("img_h").cast<int>();
        state.img_w = m.attr("img_w").cast<int>();
        state.max_area = py::float_(m.attr("max_area")).cast<double>();
        state.min_area = py::float_(m.attr("min_area")).cast<double>();
        state.min_accuracy = py::int_(m.attr("min_accuracy")).cast<int>();
        state.frame_number = py::int_(m.attr("frame_number")).cast<long long>();
        state.ident_session = py::str(m.attr("ident_session")).cast<std::string>();
        state.kerasmodel1 = py::str(m.attr("kerasmodel1")).cast<std::string>();
        state.kerasmodel2 = py::str(m.attr("kerasmodel2")).cast<std::string>();
        // The switches are taken by truth value, so an empty text or 0 is off and a non-empty text
        // is on, even the text "0".
        state.enable_sendfragment_counturs = py::bool_(m.attr("enable_sendfragment_counturs"));
        state.enable_gui_window = py::bool_(m.attr("enable_gui_window"));
        state.save_step_counturs = py::bool_(m.attr("save_step_counturs"));
        state.save_step_counturs_fragments_all = py::bool_(m.attr("save_step_counturs_fragments_all"));
        state.save_step_counturs_path = py::str(m.attr("save_step_counturs_path")).cast<std::string>();
        state.save_step_counturs_path_try = py::str(m.attr("save_step_counturs_path_try")).cast<std::string>();
        state.save_step_counturs_debug = py::str(m.attr("save_step_counturs_debug")).cast<std::string>();
        {
          // At least three components are needed; a fourth is ignored. The length is checked first
          // so that a short tuple gives the IndexError Python itself would raise.
          const py::sequence colour = m.attr("color_white");
          if (py::len(colour) < 3) throw py::index_error("tuple index out of range");
          for (int i = 0; i < 3; ++i) state.color_white[i] = py::int_(colour[i]).cast<int>();
        }
        // The state holds bare pointers to these adapters, so they have to live in this scope
        // until the search has returned. Where the module's model is None the optional stays empty
        // and the state's pointer keeps its starting value.
        std::optional<zorvela::sidepair::PythonPoseModel> model1, model2;
        if (!m.attr("model1").is_none()) state.model1 = &model1.emplace(m.attr("model1"));
        if (!m.attr("model2").is_none()) state.model2 = &model2.emplace(m.attr("model2"));
        const py::object storages = m.attr("trackStorages");
        // Both callbacks capture by reference and are meant for this call alone. They read
        // ident_session and tracker_profiler when they are invoked, so these two names are looked
        // up afresh for each classification that uses them.
        state.classify_storage = [&]() -> const zorvela::sidepair::TrackStorage* {
          return storages[m.attr("ident_session")].cast<const zorvela::sidepair::TrackStorage*>();
        };
        state.classify_time = [&](double seconds) {
          m.attr("tracker_profiler").attr("add")("pose_classifier", seconds);
        };
        // Kept under a name because image reads this array's memory; a non-contiguous frame is
        // copied, the search itself does not need the caller's layout.
        const py::array searched = py::array::ensure(frame, py::array::c_style);
        const cv::Mat image = zorvela::binding::mat_view(searched);
        // The fragments are cut from frame_original, which the frame loop sets.
        py::object original_object = m.attr("frame_original");
        // Raised up front with the message Python gives for slicing None, before any contour is
        // searched.
        if (original_object.is_none()) throw py::type_error("'NoneType' object is not subscriptable");
        const py::array original_array = py::array::ensure(original_object, py::array::c_style);
        const cv::Mat original = zorvela::binding::mat_view(original_array);
        // A pointer to a local: original, original_array and original_object must all outlast the
        // search, or the fragments would be cut from freed memory.
        state.frame_original = &original;
        // Builds a new list of new records and rebinds the name to it. A list a caller took from
        // the module after an earlier search therefore stays as it was.
        const auto publish_collected = [&]() {
          py::list collected;
          for (const auto& c : state.collectMaxCounturs) {
            py::dict record;
            record["area"] = c.area;
            record["sortkey"] = literal_to_python(c.sortkey);
            record["accuracy"] = c.accuracy;
            record["json"] = literal_to_python(c.json);
            record["coords"] = py::make_tuple(c.coords[0], c.coords[1], c.coords[2], c.coords[3]);
            record["lenght"] = literal_to_python(c.lenght);
            collected.append(record);
          }
          m.attr("collectMaxCounturs") = collected;
        };
        // The search empties the list before its candidate loop; this record
        // stays only when it failed earlier, and then the module's list stays too.
        state.collectMaxCounturs.push_back({std::nan(""), 0, 0, {}, {}, 0});
        st::ContourSearchResult r;
        try {
          r = st::check_counturs(state, image, prev_x_frame, prev_y_frame, area_prev, thresh_value);
        } catch (...) {
          // A failing classifier leaves the records scored before it.
          const auto& kept = state.collectMaxCounturs;
          // An area of NaN at the front marks the placeholder added before the search. Three cases
          // follow: the placeholder is still there, so the module's old list stays; the list is
          // empty, so an empty list is published; the front is a real record, so the candidates
          // scored up to the failure are published.
          if (kept.empty() || !std::isnan(kept.front().area)) publish_collected();
          // Rethrown as it came, so the caller sees the classifier's own exception and not a
          // replacement.
          throw;
        }
        publish_collected();
        return py::make_tuple(literal_to_python(r.area_out), r.x_out, r.y_out, r.w_out, r.h_out,
                              r.contour_fish_scoring_final, literal_to_python(r.predict_socket_json));
      },
      py::arg("frame"), py::arg("prev_x_frame"), py::arg("prev_y_frame"), py::arg("area_prev"), py::arg("thresh_value"),
      "The contour search for the fish in the tracking zone of frame: (area, left, top, width, height, found, "
      "record); collectMaxCounturs holds its scored candidates afterwards.");
  // The module's own preview server, the one a run in this process would serve.
  m.attr("MJPEG_BOUNDARY") = st::MJPEG_BOUNDARY;
  m.attr("JPEG_QUALITY") = st::JPEG_QUALITY;
  m.attr("PREVIEW_MAX_FPS") = st::PREVIEW_MAX_FPS;
  m.attr("PREVIEW_VIEWER_TIMEOUT_SEC") = st::PREVIEW_VIEWER_TIMEOUT_SEC;
  static std::unique_ptr<st::PreviewServer> preview;
  // The viewer bookkeeping is the module's from its import on, started or not.
  static const auto own_preview = []() -> st::PreviewServer& {
    // The object is made at the first use, whichever function comes first. It and this lambda have
    // static storage, so the captureless lambdas below can still use them when the module's
    // initialisation has returned.
    if (!preview) preview = std::make_unique<st::PreviewServer>();
    return *preview;
  };
  m.def(
      "start_video_mjpeg_server",
      [](int port) {
        py::gil_scoped_release release;
        const int bound = own_preview().start(port);
        // Pushes out what has been written to the native stream so far, which would otherwise wait
        // in the buffer when the output is a pipe.
        std::cout.flush();
        return bound;
      },
      py::arg("port") = 0,
      "Starts the preview server on 127.0.0.1 at port (0: the system picks); returns the port, or 0 when it could not "
      "start.");
  m.def(
      "run_server",
      [] {
        // The accept loop keeps the calling thread until shutdown. If it held the lock all that
        // time, no other Python thread could run, including one that wants to stop the server.
        py::gil_scoped_release release;
        own_preview().run_server();
        std::cout.flush();
      },
      "The started preview server's accept loop on the calling thread, until the server shuts down (start_video_"
      "mjpeg_server runs it on a background thread).");
  m.def("_answer_preview_request", [](int fd, const std::string& head) {
    // The descriptor and the request head are already native values, so the answer needs nothing
    // from Python; a long stream would otherwise block the interpreter.
    py::gil_scoped_release release;
    own_preview().answer(fd, head);
  });
  // The request handler as the HTTP layer's own kind, answering through the
  // module's server; a socket server may be built on it.
  zorvela::binding::add_handed_over_http_handler(
      m, "VideoMJPEGHandler",
      "One connection of the preview server: \"/stream\" and \"/frame\" of the module's preview.",
      m.attr("_answer_preview_request"));
  m.def(
      "preview_viewer_active", [] { return own_preview().preview_viewer_active(); },
      "True while a stream is open or a single frame was asked for in the last PREVIEW_VIEWER_TIMEOUT_SEC seconds.");
  m.def(
      "preview_frame_due", [] { return own_preview().preview_frame_due(); },
      "True when a preview frame may be encoded now (at most PREVIEW_MAX_FPS a second); a True answer records the "
      "time.");
  // The server's threads end before the interpreter's own end.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    // The lock is given up for the shutdown, so that a thread still needing it can go on and
    // finish.
    py::gil_scoped_release release;
    // The pointer is null when nothing has used the preview, and then there is nothing to stop.
    // The reset destroys the server here, while the interpreter still exists, and not during
    // static destruction at process exit.
    if (preview) preview->shutdown();
    preview.reset();
  }));
  m.def(
      "detection_appearance_signature",
      [](py::object frame_image, double x, double y, double w, double h) {
        st::RunState state;
        std::optional<cv::Mat> image;
        py::object kept;  // the array the view reads
        if (!frame_image.is_none()) {
          try {
            // Copies the image only when it is not contiguous already. Either way the result is
            // held in kept, because the view made from it does not own the pixels.
            kept = py::module_::import("numpy").attr("ascontiguousarray")(frame_image);
            image = zorvela::binding::mat_view(kept.cast<py::array>());
          } catch (const std::exception& e) {
            // Inside the signature's own guard: logged, and no signature.
            state.logger->error(std::string("school detection appearance signature error: ") + e.what());
            return py::make_tuple("", "", "", "", "");
          }
        }
        // An image of None arrives as a null pointer, so the native routine decides what that
        // means; a result without values becomes the same five empty texts as a failed conversion.
        const st::AppearanceSignature sig =
            st::detection_appearance_signature(state, image ? &*image : nullptr, x, y, w, h);
        if (!sig) return py::make_tuple("", "", "", "", "");
        const auto& v = *sig;
        return py::make_tuple(v[0], v[1], v[2], v[3], v[4]);
      },
      py::arg("frame_image"), py::arg("x"), py::arg("y"), py::arg("w"), py::arg("h"),
      "The box's grey mean and standard deviation and its red, green and blue means (three decimals), or five "
      "empty texts when no signature can be taken.");
  m.def(
      "load_model_with_fix",
      [](py::object model_path) {
        const std::string path = zorvela::binding::path_text(model_path);
        // The model goes out as the pose runtime's own type, registered by its import.
        py::module_::import("pose_class_runtime");
        // The two lines go through print(), so a caller's sys.stdout gets them.
        auto options = zorvela::keras::tracker_repair();
        // Loading runs with the lock released, so the callback takes it again for as long as it
        // prints.
        options.announce = [](std::string_view line) {
          py::gil_scoped_acquire hold;
          py::print(std::string(line));
        };
        std::shared_ptr<zorvela::keras::Model> model;
        {
          // The inner block ends the release before the model is wrapped, since making the Python
          // object below needs the lock. The shared pointer is declared outside to carry the model
          // across.
          py::gil_scoped_release release;
          model = std::make_shared<zorvela::keras::Model>(zorvela::keras::load_model_with_fix(path, options));
        }
        return py::cast(zorvela::pose_class_runtime::KerasModel{std::move(model)});
      },
      py::arg("model_path"),
      "Loads a .keras archive for inference; one refused for its historical batch_input_shape is repaired in a "
      "scratch copy (the given file is never changed), with the two \"[INIT] ...\" lines. Returns the model.");
  // The services a run relies on, under their own names; each is imported
  // when first read, so a runtime holding only this module still starts it.
  zorvela::binding::bind_services_on_first_read(
      m, {{"detection_core", {"resolve_detector_config", "load_detection_core"}},
          {"detect_region", {"extract_detect_region"}},
          {"tracker_timing", {"TrackerTimingProfiler"}},
          {"track_measure", {"MeasurementIntegrityFilter", "normalize_confidence"}},
          // The library's public names, as a run takes them in once its models
          // are chosen; `FISH_DIR` is the library's then (the same folder here).
          {"sidepair_functions",
           {"DATASET_CAPTURE",
            "trace",
            "FISH_DIR",
            "PARTIAL_TRACK_SUFFIX",
            "TRACKER_TRACE",
            "class_names",
            "KalmanFilter",
            "TrackStorage",
            "calculate_segment_length",
            "calculate_z_score",
            "get_smooth_coords",
            "get_smooth_coords_old",
            "get_tail_points",
            "get_unic_ident",
            "img_counturs_draw",
            "img_counturs_draw_old",
            "img_frame_counturs",
            "img_frame_counturs_test",
            "img_normalize_light",
            "img_point_processimg",
            "img_preprocessing",
            "mypredict",
            "prepare_storage",
            "raw_processing_local",
            "resizeAndPad",
            "save_image",
            "serialize_track_records",
            "set_class_names"}},
          {"pose_class_runtime", {"load_pose_classifier"}},
          {"run_logbook", {"get_logger"}},
          {"nn_image_helpers", {"BrightnessContrast_controller", "BrightnessContrast", "loadimg"}}});
  // The run's variables of the video set-up and the frame loop: a run in this
  // process reads what a caller assigns at its next frame, and after it ends
  // they hold its last values.
  {
    std::vector<zorvela::binding::ModuleVariable> variables;
    for (const auto& v : st::run_variable_names()) {
      // Copied into a string of its own because the getter and the setter capture it and outlive
      // the loop.
      const std::string name = v.name;
      // Stays empty for a variable that is not assignable.
      std::function<void(py::handle)> set;
      if (v.assignable)
        set = [name](py::handle value) {
          // Reading the Python value needs the lock, so it is converted first; the native
          // assignment then runs without it.
          const zorvela::pyrepr::Value given = zorvela::binding::literal_from_python(value);
          try {
            py::gil_scoped_release release;
            st::set_run_variable(name, given);
          } catch (const std::invalid_argument& e) {
            // The release guard sits inside the try block, so the lock is held again by the time
            // the error is turned into a TypeError.
            throw py::type_error(e.what());
          }
        };
      variables.push_back({name,
                           [name]() -> py::object {
                             // Declared outside the inner block so that it survives the release:
                             // the value is fetched without the lock and turned into a Python
                             // object with it.
                             std::optional<zorvela::pyrepr::Value> value;
                             {
                               py::gil_scoped_release release;
                               value = st::run_variable(name);
                             }
                             // A variable without a value behaves like a missing attribute, so
                             // hasattr() gives False and getattr() with a default returns that
                             // default.
                             if (!value)
                               throw py::attribute_error("module 'sidepair_tracker' has no attribute '" + name + "'");
                             return zorvela::binding::literal_to_python(*value);
                           },
                           set});
    }
    // Every request to the module's own preview server carries it (?token=...).
    variables.push_back({"preview_token", [] { return py::str(own_preview().token()); }, nullptr});
    // The getter of preview_token goes through own_preview, so reading the name creates the server
    // object if there is none yet, without starting it.
    zorvela::binding::add_module_variables(m, variables);
  }
  // Until a run has taken in the library's names the tracker logs under its
  // own name; no handler is attached here, so importing opens no log file.
  m.attr("logger") = py::module_::import("logging").attr("getLogger")("sidepair_tracker");
  zorvela::binding::add_version(m);
}
