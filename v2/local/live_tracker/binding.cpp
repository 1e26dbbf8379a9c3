/*
 * Exposes the live tracker to Python as an extension module whose variables are a live view of one
 * C++ state object. Scalars, images and model handles are read and assigned by name through
 * state_attribute and set_state_attribute, with a table of weak references so that repeated reads
 * give the same Python object. Dicts and lists go through Mirrored objects, which compare both
 * sides with the value held at their last match and copy across whichever side changed. Bound
 * functions that may use those containers hold a MatchedContainers for the length of the call.
 * Module set-up imports the tracker stack first, because what it finds decides which names are
 * bound, then registers the handle type, variables and functions, and installs the signal handlers
 * last.
 */
#include <cmath>
#include <csignal>
#include <functional>
#include <map>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

#include "common/binding.h"
#include "common/pyrepr_binding.h"
#include "live_tracker/live_tracker.h"
#include "sidepair_functions/classify.h"
#include "sidepair_functions/flags.h"
#include "sidepair_functions/track_storage.h"

namespace py = pybind11;
namespace lt = zorvela::live_tracker;
using zorvela::binding::from_python;
using zorvela::binding::literal_from_python;
using zorvela::binding::literal_to_python;
using zorvela::binding::mat_view;
using zorvela::binding::to_python;

namespace {

// The json module's own words for a status it cannot write ("Object of type
// set is not JSON serializable"); ours where it would write it after all.
std::string json_refusal(py::handle status, const std::string& ours) {
  try {
    // Run for its failure alone: the text it would return is dropped, and a value json accepts
    // falls through to the caller's own wording.
    py::module_::import("json").attr("dumps")(status);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit derive from BaseException rather than Exception, so they
    // travel on instead of being turned into message text.
    if (!e.matches(PyExc_Exception)) throw;
    return py::str(e.value()).cast<std::string>();
  }
  return ours;
}

// What Python sees of a model, detector, subtractor or filter the tracker holds.
struct Handle {
  // Names the type behind keep. A shared_ptr<void> no longer knows what it points to, so
  // handle_value compares this text before it casts back.
  std::string kind;
  // Set for classifiers and null for the other kinds. model_arg and classifier_value test this
  // pointer, not kind.
  std::shared_ptr<zorvela::sidepair::PoseModel> pose_model;
  // Shares ownership of a detector, subtractor or filter, so the object lives at least as long as
  // the Python handle, even after the tracker has dropped it. Null for classifiers.
  std::shared_ptr<void> keep;
  // Extra names a handle answers to in Python, looked up by its __getattr__; classifier_value
  // reads them back when the handle is assigned to a variable.
  zorvela::json::Value attributes = zorvela::json::Value::object();
};

// Declared ahead of its definition because frame_of converts through it.
cv::Mat image_arg(const py::array& a);

// The object a read of a variable gave last, as a weak reference, with the
// value it showed: a module attribute is one object, so the next read gives
// it again while the tracker still holds that value and the caller the object.
struct GivenObject {
  // Address of the C++ object behind the value, compared and never dereferenced; null means
  // nothing is remembered. A live Handle owns that object, so its address cannot pass to another
  // one while the handle exists.
  const void* key = nullptr;
  // The weak reference object itself, so this table does not prolong the life of what it
  // remembers.
  py::object ref;
};

// Holds one entry for each variable name, so remembering a new object for a name replaces the
// earlier one.
std::map<std::string, GivenObject>& given_objects() {
  static auto* given = new std::map<std::string, GivenObject>;  // outlives the interpreter's own exit
  return *given;
}

void remember_given(const std::string& name, const void* key, py::handle obj) {
  GivenObject& g = given_objects()[name];
  // A null key, which stands for a variable that is None, makes no reference, and the entry is
  // emptied below.
  PyObject* ref = key ? PyWeakref_NewRef(obj.ptr(), nullptr) : nullptr;
  // An object whose type does not support weak references leaves a Python error set. It is cleared
  // here, since a pending error would surface in some later, unrelated call; the variable simply
  // gets a new object at its next read.
  if (!ref) PyErr_Clear();
  // PyWeakref_NewRef returns a new reference, so it is stolen rather than borrowed; borrowing
  // would leak one reference at each call.
  g = {ref ? key : nullptr, ref ? py::reinterpret_steal<py::object>(ref) : py::object()};
}

// Gives the remembered object when the key still matches and the object is still alive, else
// builds one with make and remembers it. Reading bg_subtractor twice while holding the first
// result therefore satisfies "is"; once the caller lets go, the next read builds a new handle.
py::object same_object(const std::string& name, const void* key, const std::function<py::object()>& make) {
  if (!key) return py::none();
  auto it = given_objects().find(name);
  if (it != given_objects().end() && it->second.key == key && it->second.ref) {
    // Gives a borrowed reference, or None once the object is gone. Borrowing it into a py::object
    // takes a reference of our own before any other Python code can run.
    PyObject* alive = PyWeakref_GetObject(it->second.ref.ptr());
    if (alive && alive != Py_None) return py::reinterpret_borrow<py::object>(alive);
  }
  py::object obj = make();
  remember_given(name, key, obj);
  return obj;
}

// prev_frame as an array over the tracker's own pixels: what the caller
// changes in it is the frame the tracker keeps.
py::object frame_over(const std::shared_ptr<cv::Mat>& frame) {
  // The view built below has one byte per channel and packed rows, so a frame with gaps between
  // rows or another depth goes through to_array instead.
  if (!frame->isContinuous() || frame->depth() != CV_8U) return zorvela::binding::to_array(*frame);
  // A second owner of the frame, placed on the heap so that the capsule can carry it. The pixels
  // stay valid while the array lives, even if the tracker moves on to another frame in the
  // meantime.
  auto* owner = new std::shared_ptr<cv::Mat>(frame);
  py::capsule keep(owner, [](void* p) { delete static_cast<std::shared_ptr<cv::Mat>*>(p); });
  const cv::Mat& m = *frame;
  std::vector<py::ssize_t> shape{m.rows, m.cols};
  // Strides are in bytes. A continuous 640 pixel wide BGR frame has a row step of 1920 and an
  // element size of 3, and the channel stride added below is 1, which gives (1920, 3, 1).
  std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(m.step[0]), static_cast<py::ssize_t>(m.elemSize())};
  // A single-channel frame stays two-dimensional, (rows, cols), instead of gaining a last axis of
  // length 1.
  if (m.channels() > 1) {
    shape.push_back(m.channels());
    strides.push_back(1);
  }
  // Passing keep as the base makes numpy refer to the memory; without a base it would copy the
  // pixels and the caller's changes would not reach the tracker.
  return py::array(py::dtype::of<std::uint8_t>(), shape, strides, m.data, keep);
}

// An assigned 8-bit C-contiguous image is kept as it is, the tracker working on
// its buffer; other arrays are converted into a frame of the tracker's own.
std::shared_ptr<cv::Mat> frame_of(py::handle v) {
  py::array a = py::array::ensure(v);
  if (!a) throw py::type_error("prev_frame must be None or an image array");
  // The last test, a.is(v), requires the assigned object itself to be the array. For a list,
  // ensure builds a new array, and working on that buffer would not be working on anything the
  // caller holds.
  const bool viewable = py::isinstance<py::array_t<std::uint8_t>>(a) && (a.flags() & py::array::c_style) &&
                        a.writeable() && (a.ndim() == 2 || a.ndim() == 3) && a.is(v);
  // The clone gives the tracker pixels that depend on no Python array. Its data pointer then
  // differs from the assigned array's, which is how set_state_attribute knows not to remember that
  // array; the next read shows the tracker's copy.
  if (!viewable) return std::make_shared<cv::Mat>(image_arg(a).clone());
  // Held through a raw pointer because the deleter may be copied, moved and run without the
  // interpreter lock. Copying a pointer touches no reference count, while copying a py::object
  // would.
  auto* held = new py::object(py::reinterpret_borrow<py::object>(v));
  return std::shared_ptr<cv::Mat>(new cv::Mat(mat_view(a)), [held](cv::Mat* m) {
    // The Mat goes first: it is a header over pixels that belong to the Python array released
    // after it.
    delete m;
    // The tracker may drop the frame on its own thread; Python's object goes
    // under the interpreter lock, or stays once the interpreter has ended.
    if (Py_IsInitialized()) {
      py::gil_scoped_acquire gil;
      delete held;
    }
  });
}

py::object classifier_handle(const std::optional<lt::ClassifierHandle>& c) {
  if (!c) return py::none();
  // keep stays empty for a classifier, as pose_model is the owner.
  Handle h{"pose_classifier", c->model, nullptr};
  h.attributes["runtime_backend"] = c->runtime_backend;
  // A missing hash is stored as JSON null instead of being left out, so reading artifact_sha256 on
  // the handle finds the name and does not raise AttributeError.
  h.attributes["artifact_sha256"] =
      c->artifact_sha256 ? zorvela::json::Value(*c->artifact_sha256) : zorvela::json::Value();
  h.attributes["model_path"] = c->model_path;
  return py::cast(std::move(h));
}

// Wraps a typed pointer for Python while sharing ownership. The kind given here has to be the same
// text that set_state_attribute passes to handle_value for that variable, or a handle that was
// read could not be assigned back.
template <class T>
py::object opaque_handle(const std::shared_ptr<T>& p, const char* kind) {
  if (!p) return py::none();
  return py::cast(Handle{kind, nullptr, std::static_pointer_cast<void>(p)});
}

// Uses the keys x, y and radius, the same ones the circle's from_py reads, so a dict that was read
// can be changed and matched again.
py::object circle_percent(const std::optional<lt::CirclePercent>& c) {
  if (!c) return py::none();
  py::dict d;
  d["x"] = c->x;
  d["y"] = c->y;
  d["radius"] = c->radius;
  return d;
}

py::tuple colour(const lt::Colour& c) { return py::make_tuple(c[0], c[1], c[2]); }

py::list texts(const std::vector<std::string>& v) {
  py::list out;
  for (const auto& s : v) out.append(s);
  return out;
}

// ok tells a refused value from a real one, since the empty Value returned on refusal says nothing
// by itself. Each caller decides what a refusal means: a fallback, a null setting or None.
zorvela::json::Value json_arg(py::handle value, bool& ok) {
  try {
    ok = true;
    return from_python(value);
  } catch (const std::exception&) {  // a value without a JSON form: float() would refuse it too
    ok = false;
    return {};
  }
}

// Takes the first two items only, so (480, 640) and (480, 640, 3) both give height 480 and width
// 640. A shorter sequence raises IndexError.
std::pair<std::int64_t, std::int64_t> shape_arg(py::handle frame_shape) {
  py::sequence seq = py::reinterpret_borrow<py::sequence>(frame_shape);
  return {py::int_(seq[0]).cast<std::int64_t>(), py::int_(seq[1]).cast<std::int64_t>()};
}

cv::Mat image_arg(const py::array& a) { return mat_view(py::array::ensure(a, py::array::c_style)); }

// The reference points at the model the handle owns, so it is good for as long as the caller's
// Python argument is held, which covers the bound call.
zorvela::sidepair::PoseModel& model_arg(py::handle model) {
  if (!py::isinstance<Handle>(model)) throw py::type_error("model must be a pose classifier the tracker loaded");
  Handle& h = model.cast<Handle&>();
  // Detectors, subtractors and filters are Handles too; an empty pose_model is what sets them
  // apart from a classifier.
  if (!h.pose_model) throw py::type_error("model must be a pose classifier the tracker loaded");
  return *h.pose_model;
}

// The module's variables, read from the live state on every access.
py::object state_attribute(const std::string& name) {
  // The container variables have no branch here: asking for trackStorages by this route gives the
  // empty object of the last line. Module set-up sends those names to container_variable instead.
  lt::LiveState& s = lt::state();
  if (name == "OPENCV_AVAILABLE") return py::bool_(s.OPENCV_AVAILABLE);
  if (name == "TRACKER_AVAILABLE") return py::bool_(s.TRACKER_AVAILABLE);
  if (name == "FISH_DIR")
    return s.FISH_DIR ? py::module_::import("pathlib").attr("Path")(s.FISH_DIR->string()) : py::none();
  if (name == "_tracking") return py::bool_(s._tracking);
  if (name == "_stop_event") return py::bool_(s._stop_event.load());
  if (name == "_frame_number") return py::int_(s._frame_number);
  if (name == "ident_session") return py::str(s.ident_session);
  if (name == "top_x") return py::int_(s.top_x);
  if (name == "top_y") return py::int_(s.top_y);
  if (name == "zone_width") return py::int_(s.zone_width);
  if (name == "zone_height") return py::int_(s.zone_height);
  if (name == "zone_ratio") return py::float_(s.zone_ratio);
  if (name == "tracking_arena_shape") return py::str(s.tracking_arena_shape);
  if (name == "detector_candidate_overlay") return py::bool_(s.detector_candidate_overlay);
  if (name == "model1" || name == "model2") {
    const auto& c = name == "model1" ? s.model1 : s.model2;
    // The key is the model's address rather than the address of the optional around it, so storing
    // another model gives a new handle, while the same model keeps giving the same one.
    return same_object(name, c ? c->model.get() : nullptr, [&c] { return classifier_handle(c); });
  }
  if (name == "yoloinframe")
    return same_object(name, s.yoloinframe.get(), [&s] { return opaque_handle(s.yoloinframe, "detector"); });
  if (name == "kerasmodel1") return py::str(s.kerasmodel1);
  if (name == "kerasmodel2") return py::str(s.kerasmodel2);
  if (name == "min_accuracy") return py::int_(s.min_accuracy);
  if (name == "max_area_koef") return py::float_(s.max_area_koef);
  if (name == "max_area") return literal_to_python(s.max_area);
  if (name == "min_area") return literal_to_python(s.min_area);
  if (name == "enable_counturs") return py::bool_(s.enable_counturs);
  if (name == "enabled_bg_subtractor") return py::bool_(s.enabled_bg_subtractor);
  if (name == "enabled_first_subtractor") return py::bool_(s.enabled_first_subtractor);
  if (name == "enable_memory_previous") return py::bool_(s.enable_memory_previous);
  if (name == "bg_subtractor")
    return same_object(name, s.bg_subtractor.get(),
                       [&s] { return opaque_handle(s.bg_subtractor, "background_subtractor"); });
  if (name == "prev_frame") {
    // A reference of our own, so the frame stays alive while an array is built over it, even if
    // the state's pointer is replaced meanwhile.
    std::shared_ptr<cv::Mat> frame = s.prev_frame;
    return same_object(name, frame.get(), [&frame] { return frame_over(frame); });
  }
  if (name == "measurement_integrity")
    return same_object(name, s.measurement_integrity.get(),
                       [&s] { return opaque_handle(s.measurement_integrity, "measurement_filter"); });
  if (name == "fish_scoring_true") return py::int_(s.fish_scoring_true);
  if (name == "fish_scoring_fail") return py::int_(s.fish_scoring_fail);
  if (name == "cnt") return py::int_(s.cnt);
  if (name == "DEFAULT_CAMERA_FPS") return py::float_(s.DEFAULT_CAMERA_FPS);
  if (name == "_capture_fps") return py::float_(s._capture_fps);
  if (name == "_tracking_started_at") return py::float_(s._tracking_started_at);
  if (name == "_tracking_fish_found") return py::bool_(s._tracking_fish_found);
  if (name == "_tracking_last_accuracy") return py::float_(s._tracking_last_accuracy);
  if (name == "_tracking_last_name") return py::str(s._tracking_last_name);
  if (name == "_tracking_detection_type") return py::str(s._tracking_detection_type);
  if (name == "x_prev") return py::int_(s.x_prev);
  if (name == "y_prev") return py::int_(s.y_prev);
  if (name == "w_prev") return py::int_(s.w_prev);
  if (name == "h_prev") return py::int_(s.h_prev);
  if (name == "prev_v_x_frame") return literal_to_python(s.prev_v_x_frame);
  if (name == "prev_v_y_frame") return literal_to_python(s.prev_v_y_frame);
  if (name == "area_v_prev") return literal_to_python(s.area_v_prev);
  if (name == "x_zone_prev") return literal_to_python(s.x_zone_prev);
  if (name == "y_zone_prev") return literal_to_python(s.y_zone_prev);
  // Lives with the two-sided functions rather than in the live state. The function returns a
  // reference, which is why set_state_attribute can assign through the same call.
  if (name == "DATASET_CAPTURE") return py::bool_(zorvela::sidepair::DATASET_CAPTURE());
  if (name == "brightness") return py::int_(s.brightness);
  // An empty object, not None, stands for an unknown name. None is a proper value for several
  // variables, such as FISH_DIR when unset, and the module's __getattr__ turns only the empty
  // object into AttributeError.
  return py::object();
}

// Every variable the module shows, in the order the state lists them.
const std::vector<std::string>& variable_names() {
  // Set-up registers accessors for the names in this list. A new variable needs its name here and
  // either a branch in both state_attribute and set_state_attribute or an entry in
  // container_variables.
  static const std::vector<std::string> names{"OPENCV_AVAILABLE",
                                              "TRACKER_AVAILABLE",
                                              "FISH_DIR",
                                              "_tracking",
                                              "_stop_event",
                                              "_frame_number",
                                              "trackStorages",
                                              "ident_session",
                                              "top_x",
                                              "top_y",
                                              "zone_width",
                                              "zone_height",
                                              "zone_ratio",
                                              "tracking_arena_shape",
                                              "tracking_arena_circle_percent",
                                              "detector_candidate_overlay",
                                              "model1",
                                              "model2",
                                              "yoloinframe",
                                              "yolo_detector_config",
                                              "kerasmodel1",
                                              "kerasmodel2",
                                              "min_accuracy",
                                              "max_area_koef",
                                              "max_area",
                                              "min_area",
                                              "enable_counturs",
                                              "enabled_bg_subtractor",
                                              "enabled_first_subtractor",
                                              "enable_memory_previous",
                                              "bg_subtractor",
                                              "prev_frame",
                                              "measurement_integrity",
                                              "fish_scoring_true",
                                              "fish_scoring_fail",
                                              "cnt",
                                              "DEFAULT_CAMERA_FPS",
                                              "_capture_fps",
                                              "_tracking_started_at",
                                              "_tracking_fish_found",
                                              "_tracking_last_accuracy",
                                              "_tracking_last_name",
                                              "_tracking_detection_type",
                                              "x_prev",
                                              "y_prev",
                                              "w_prev",
                                              "h_prev",
                                              "prev_v_x_frame",
                                              "prev_v_y_frame",
                                              "area_v_prev",
                                              "x_zone_prev",
                                              "y_zone_prev",
                                              "v_tail_points_x",
                                              "v_tail_points_y",
                                              "DATASET_CAPTURE",
                                              "brightness"};
  return names;
}

// Strict on purpose of type: nothing is passed through str(), so assigning 5 to ident_session
// raises TypeError "ident_session must be a str".
std::string text_value(const std::string& name, py::handle v) {
  if (!py::isinstance<py::str>(v)) throw py::type_error(name + " must be a str");
  return v.cast<std::string>();
}

// Accepts any iterable of str. A wrong item raises with the variable's name, as in
// "v_tail_points_x item must be a str", before anything has been stored.
std::vector<std::string> texts_value(const std::string& name, py::handle v) {
  std::vector<std::string> out;
  for (py::handle item : py::iter(v)) out.push_back(text_value(name + " item", item));
  return out;
}

// The cast back from shared_ptr<void> is unchecked, so it is valid only where kind names the very
// type T that opaque_handle wrapped. A wrong pairing of T and kind would compile and then read one
// type as another.
template <class T>
std::shared_ptr<T> handle_value(const std::string& name, py::handle v, const char* kind) {
  if (v.is_none()) return nullptr;
  if (py::isinstance<Handle>(v)) {
    const Handle& h = v.cast<const Handle&>();
    if (h.kind == kind) return std::static_pointer_cast<T>(h.keep);
  }
  throw py::type_error(name + " must be None or a " + std::string(kind) + " the tracker made");
}

// The reverse of classifier_handle: rebuilds the tracker's record from the model pointer and the
// attributes carried by the handle. The model itself is shared, not loaded again.
std::optional<lt::ClassifierHandle> classifier_value(const std::string& name, py::handle v) {
  if (v.is_none()) return std::nullopt;
  if (py::isinstance<Handle>(v)) {
    const Handle& h = v.cast<const Handle&>();
    if (h.pose_model) {
      lt::ClassifierHandle c{h.pose_model, {}, {}, {}};
      // An absent backend or model path becomes empty text, while the hash keeps its absence as an
      // unset optional.
      c.runtime_backend = zorvela::json::text_member(h.attributes, "runtime_backend").value_or("");
      c.artifact_sha256 = zorvela::json::text_member(h.attributes, "artifact_sha256");
      c.model_path = zorvela::json::text_member(h.attributes, "model_path").value_or("");
      return c;
    }
  }
  throw py::type_error(name + " must be None or a pose classifier the tracker loaded");
}

// Converts as Python's float() does, so 3, 3.5 and the text "3.5" are accepted and None raises
// TypeError.
double float_value(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(); }
// Converts as Python's int() does: 3.9 becomes 3 and the text "12" becomes 12. A number outside
// the 64-bit range raises instead of wrapping.
std::int64_t int_value(py::handle v) { return py::int_(py::reinterpret_borrow<py::object>(v)).cast<std::int64_t>(); }
// Python truth, not parsing: 0, None and an empty list are false, while any non-empty text is
// true, "0" and "False" included.
bool bool_value(py::handle v) { return static_cast<bool>(py::bool_(py::reinterpret_borrow<py::object>(v))); }

// An assignment from Python, stored in the live state that the tracker's
// operations read at their next call.
void set_state_attribute(const std::string& name, py::handle v) {
  // Conversion comes before the store in every branch, so a refused value raises and the variable
  // keeps what it had.
  lt::LiveState& s = lt::state();
  if (name == "OPENCV_AVAILABLE") s.OPENCV_AVAILABLE = bool_value(v);
  else if (name == "TRACKER_AVAILABLE") s.TRACKER_AVAILABLE = bool_value(v);
  else if (name == "FISH_DIR")
    s.FISH_DIR = v.is_none() ? std::nullopt : std::optional<std::filesystem::path>(zorvela::binding::path_text(v));
  else if (name == "_tracking") s._tracking = bool_value(v);
  else if (name == "_stop_event") s._stop_event.store(bool_value(v));
  else if (name == "_frame_number") s._frame_number = int_value(v);
  else if (name == "ident_session") s.ident_session = text_value(name, v);
  else if (name == "top_x") s.top_x = int_value(v);
  else if (name == "top_y") s.top_y = int_value(v);
  else if (name == "zone_width") s.zone_width = int_value(v);
  else if (name == "zone_height") s.zone_height = int_value(v);
  else if (name == "zone_ratio") s.zone_ratio = float_value(v);
  else if (name == "tracking_arena_shape") s.tracking_arena_shape = text_value(name, v);
  else if (name == "detector_candidate_overlay") s.detector_candidate_overlay = bool_value(v);
  else if (name == "model1") s.model1 = classifier_value(name, v);
  else if (name == "model2") s.model2 = classifier_value(name, v);
  else if (name == "yoloinframe") s.yoloinframe = handle_value<zorvela::detection_core::Detector>(name, v, "detector");
  else if (name == "kerasmodel1") s.kerasmodel1 = text_value(name, v);
  else if (name == "kerasmodel2") s.kerasmodel2 = text_value(name, v);
  else if (name == "min_accuracy") s.min_accuracy = int_value(v);
  else if (name == "max_area_koef") s.max_area_koef = float_value(v);
  else if (name == "max_area") s.max_area = literal_from_python(v);
  else if (name == "min_area") s.min_area = literal_from_python(v);
  else if (name == "enable_counturs") s.enable_counturs = bool_value(v);
  else if (name == "enabled_bg_subtractor") s.enabled_bg_subtractor = bool_value(v);
  else if (name == "enabled_first_subtractor") s.enabled_first_subtractor = bool_value(v);
  else if (name == "enable_memory_previous") s.enable_memory_previous = bool_value(v);
  else if (name == "bg_subtractor")
    s.bg_subtractor = handle_value<cv::BackgroundSubtractorMOG2>(name, v, "background_subtractor");
  else if (name == "prev_frame") s.prev_frame = v.is_none() ? nullptr : frame_of(v);
  else if (name == "measurement_integrity")
    s.measurement_integrity =
        handle_value<zorvela::track_measure::MeasurementIntegrityFilter>(name, v, "measurement_filter");
  else if (name == "fish_scoring_true") s.fish_scoring_true = int_value(v);
  else if (name == "fish_scoring_fail") s.fish_scoring_fail = int_value(v);
  else if (name == "cnt") s.cnt = int_value(v);
  else if (name == "DEFAULT_CAMERA_FPS") s.DEFAULT_CAMERA_FPS = float_value(v);
  else if (name == "_capture_fps") s._capture_fps = float_value(v);
  else if (name == "_tracking_started_at") s._tracking_started_at = float_value(v);
  else if (name == "_tracking_fish_found") s._tracking_fish_found = bool_value(v);
  else if (name == "_tracking_last_accuracy") s._tracking_last_accuracy = float_value(v);
  else if (name == "_tracking_last_name") s._tracking_last_name = text_value(name, v);
  else if (name == "_tracking_detection_type") s._tracking_detection_type = text_value(name, v);
  else if (name == "x_prev") s.x_prev = int_value(v);
  else if (name == "y_prev") s.y_prev = int_value(v);
  else if (name == "w_prev") s.w_prev = int_value(v);
  else if (name == "h_prev") s.h_prev = int_value(v);
  else if (name == "prev_v_x_frame") s.prev_v_x_frame = literal_from_python(v);
  else if (name == "prev_v_y_frame") s.prev_v_y_frame = literal_from_python(v);
  else if (name == "area_v_prev") s.area_v_prev = literal_from_python(v);
  else if (name == "x_zone_prev") s.x_zone_prev = literal_from_python(v);
  else if (name == "y_zone_prev") s.y_zone_prev = literal_from_python(v);
  else if (name == "DATASET_CAPTURE") zorvela::sidepair::DATASET_CAPTURE() = bool_value(v);
  else if (name == "brightness") s.brightness = int_value(v);
  // The object assigned is the one the next read gives back.
  if (name == "model1" || name == "model2") {
    // The key is read back from the state after the store, so it is the address the next read will
    // compare. Assigning None gives a null key, which empties the remembered entry.
    const auto& c = name == "model1" ? s.model1 : s.model2;
    remember_given(name, c ? c->model.get() : nullptr, v);
  } else if (name == "yoloinframe") remember_given(name, s.yoloinframe.get(), v);
  else if (name == "bg_subtractor") remember_given(name, s.bg_subtractor.get(), v);
  else if (name == "measurement_integrity") remember_given(name, s.measurement_integrity.get(), v);
  else if (name == "prev_frame" && s.prev_frame && py::isinstance<py::array>(v) &&
           s.prev_frame->data == py::reinterpret_borrow<py::array>(v).data())
    remember_given(name, s.prev_frame.get(), v);
}

// The container variables (the storages, the detector configuration, the
// arena circle and the trail) are Python's own dicts
// and lists: a read gives the same object until the tracker replaces the
// value, and a change made to it in place is what the tracker works with. The
// two sides are matched under the interpreter lock whenever Python reads one
// of them and around every call into the tracker: a value changed in Python
// since the last match goes into the tracker first, then what the tracker
// changed comes back.
bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Hides the value type, so that one table can hold mirrors of storages, text lists, JSON and the
// circle, and MatchedContainers can walk them all. The caller of any of these methods must hold
// the interpreter lock.
struct ContainerVariable {
  virtual ~ContainerVariable() = default;
  // Python to tracker, when Python's object has changed since the last match.
  virtual void push() = 0;
  // Tracker to Python, when the tracker's value has changed since the last match.
  virtual void pull() = 0;
  // Gives the object Python is to hold, after matching both sides.
  virtual py::object get() = 0;
  // Stores an assigned value in the tracker and makes it the new point of comparison.
  virtual void set(py::handle v) = 0;
  // The next read makes a new object (the tracker's reset replaces the value).
  virtual void renew() = 0;
};

// seen is what lets push and pull tell which side moved. If both did, Python's value wins: with
// seen ["a"], Python at ["a", "b"] and the tracker at ["a", "c"], push stores ["a", "b"] and pull
// then finds nothing to do. The function fields must all be set before the first use;
// texts_variable and container_variables do so.
template <class T>
struct Mirrored : ContainerVariable {
  // Returns by value, so seen is a snapshot that later changes to the state's own list do not
  // touch.
  std::function<T(lt::LiveState&)> read_state;
  std::function<void(lt::LiveState&, T)> write_state;
  // May throw. An unsuitable item that Python put into a list or dict in place is not noticed
  // until the next match, and the error then comes out of that read or call.
  std::function<T(py::handle)> from_py;
  std::function<py::object(const T&)> to_py;
  std::function<bool(const T&, const T&)> same;
  bool refill_in_place = false;  // the tracker adds to the object it holds (a dict) rather than replacing it
  py::object obj;                // what Python holds; made at its first read
  T seen{};                      // the value both sides held at the last match

  void push() override {
    // Without an object Python has never read the variable, or it was renewed since, so there can
    // be no edit to bring in.
    if (!obj) return;
    // Python gives no notice when a list or dict changes, so the whole object is converted and
    // compared at each match.
    T now = from_py(obj);
    if (same(now, seen)) return;
    write_state(lt::state(), std::move(now));
    // Read back rather than taken from now, which has been moved from; seen is then exactly what
    // the state holds after the store.
    seen = read_state(lt::state());
  }
  void pull() override {
    if (!obj) return;
    T now = read_state(lt::state());
    if (same(now, seen)) return;
    // A dict the caller kept from an earlier read goes on showing the tracker's storages. An
    // object that is not a plain dict is replaced as in the other branch.
    if (refill_in_place && PyDict_CheckExact(obj.ptr())) {
      py::dict d = py::reinterpret_borrow<py::dict>(obj);
      // Emptied before the update, because update alone would leave names the tracker has since
      // dropped.
      d.clear();
      d.attr("update")(to_py(now));
    } else {
      // A new object takes over as the variable. The one a caller may still hold keeps its
      // contents, and changes made to it no longer reach the tracker.
      obj = to_py(now);
    }
    seen = std::move(now);
  }
  py::object get() override {
    // The first read only takes a snapshot and builds the object from it; there is nothing to
    // match yet.
    if (!obj) {
      seen = read_state(lt::state());
      obj = to_py(seen);
      return obj;
    }
    // The order decides who wins: pulling first would replace a Python edit whenever the tracker
    // had changed the value as well.
    push();
    pull();
    return obj;
  }
  void set(py::handle v) override {
    // Converted first, so a refused value raises with the state, seen and the current object all
    // as they were.
    T value = from_py(v);
    write_state(lt::state(), std::move(value));
    seen = read_state(lt::state());
    // The assigned list or dict itself is the variable from now on.
    const bool kept = v.is_none() || PyList_CheckExact(v.ptr()) || PyDict_CheckExact(v.ptr());
    // Anything else is replaced by what the state now holds: assigning the tuple ("10", "20") to
    // v_tail_points_x makes the next read give the list ["10", "20"]. None is kept as Python's
    // None, which differs from the empty py::object that means not read yet.
    obj = kept ? py::reinterpret_borrow<py::object>(v) : to_py(seen);
  }
  // Until the next get builds an object, push and pull both return at their first test, so a
  // caller's old object is neither read nor changed.
  void renew() override { obj = py::object(); }
};

using Storages = std::vector<std::pair<std::string, std::shared_ptr<zorvela::sidepair::TrackStorage>>>;
using Texts = std::vector<std::string>;
using Config = std::shared_ptr<const zorvela::json::Value>;
using Circle = std::optional<lt::CirclePercent>;

// Builds the mirror for a list of texts; the member pointer lets both trail variables share this
// code. The lambdas capture name and field by copy because they outlive this call.
Mirrored<Texts>* texts_variable(const std::string& name, Texts lt::LiveState::*field) {
  auto* m = new Mirrored<Texts>;
  m->read_state = [field](lt::LiveState& s) { return s.*field; };
  m->write_state = [field](lt::LiveState& s, Texts v) { s.*field = std::move(v); };
  m->from_py = [name](py::handle v) { return texts_value(name, v); };
  m->to_py = [](const Texts& v) -> py::object { return texts(v); };
  m->same = [](const Texts& a, const Texts& b) { return a == b; };
  return m;
}

// Made once and never destroyed: their Python objects must not outlive the
// interpreter's own teardown.
const std::map<std::string, ContainerVariable*>& container_variables() {
  // A function-local static, so the lambda runs at the first use only and later calls return the
  // same table.
  static const auto* table = [] {
    auto* t = new std::map<std::string, ContainerVariable*>;
    auto* storages = new Mirrored<Storages>;
    // Copies the list of names and pointers, not the storages, which both sides go on sharing.
    storages->read_state = [](lt::LiveState& s) { return s.trackStorages; };
    storages->write_state = [](lt::LiveState& s, Storages v) { s.trackStorages = std::move(v); };
    storages->from_py = [](py::handle v) {
      // Filled in the dict's own iteration order. A key that is not a str or a value that is not a
      // TrackStorage raises before the state is changed.
      Storages out;
      for (auto [key, value] : py::dict(py::reinterpret_borrow<py::object>(v)))
        out.emplace_back(text_value("trackStorages key", key),
                         value.cast<std::shared_ptr<zorvela::sidepair::TrackStorage>>());
      return out;
    };
    storages->to_py = [](const Storages& v) -> py::object {
      py::dict d;
      for (const auto& [key, storage] : v) d[py::str(key)] = py::cast(storage);
      return d;
    };
    // Compares names and pointers. A record added inside a storage is not a difference and needs
    // no copying, since Python and the tracker hold the same TrackStorage; adding, removing,
    // replacing or reordering entries is.
    storages->same = [](const Storages& a, const Storages& b) { return a == b; };
    storages->refill_in_place = true;
    (*t)["trackStorages"] = storages;

    auto* config = new Mirrored<Config>;
    config->read_state = [](lt::LiveState& s) { return s.yolo_detector_config(); };
    // Dereferenced without a test because from_py always makes a value. The setter receives the
    // JSON itself, and push and set then read back the pointer that the state holds.
    config->write_state = [](lt::LiveState& s, Config v) { s.set_yolo_detector_config(*v); };
    config->from_py = [](py::handle v) { return std::make_shared<const zorvela::json::Value>(from_python(v)); };
    config->to_py = [](const Config& v) -> py::object { return to_python(*v); };
    // Equal pointers settle the usual unchanged case without a deep comparison. The null tests
    // must precede the dereference.
    config->same = [](const Config& a, const Config& b) { return a == b || (a && b && *a == *b); };
    (*t)["yolo_detector_config"] = config;

    auto* circle = new Mirrored<Circle>;
    circle->read_state = [](lt::LiveState& s) { return s.tracking_arena_circle_percent; };
    circle->write_state = [](lt::LiveState& s, Circle v) { s.tracking_arena_circle_percent = v; };
    circle->from_py = [](py::handle v) -> Circle {
      // None means no circle. Otherwise all three keys are needed, and a missing one raises
      // KeyError; integers are taken as floats.
      if (v.is_none()) return std::nullopt;
      lt::CirclePercent c;
      c.x = float_value(v["x"]);
      c.y = float_value(v["y"]);
      c.radius = float_value(v["radius"]);
      return c;
    };
    circle->to_py = [](const Circle& v) { return circle_percent(v); };
    circle->same = [](const Circle& a, const Circle& b) {
      // With one side absent they are equal only if both are, and this also guards the
      // dereferences below.
      if (!a || !b) return !a && !b;
      // Two NaNs count as equal here. With plain ==, a circle holding a NaN would differ from
      // itself and be stored or rebuilt at every match.
      return same_number(a->x, b->x) && same_number(a->y, b->y) && same_number(a->radius, b->radius);
    };
    (*t)["tracking_arena_circle_percent"] = circle;

    (*t)["v_tail_points_x"] = texts_variable("v_tail_points_x", &lt::LiveState::v_tail_points_x);
    (*t)["v_tail_points_y"] = texts_variable("v_tail_points_y", &lt::LiveState::v_tail_points_y);

    return t;
  }();
  return *table;
}

// Null means the name is not a container, which is how module set-up chooses between the two kinds
// of accessor.
ContainerVariable* container_variable(const std::string& name) {
  const auto& t = container_variables();
  auto it = t.find(name);
  return it == t.end() ? nullptr : it->second;
}

// Held across a call into the tracker: Python's changes go in before it, the
// tracker's come back after it (also when it fails).
struct MatchedContainers {
  // An exception from push leaves the constructor, so the tracker call does not start and the
  // destructor does not run.
  MatchedContainers() {
    for (const auto& [name, v] : container_variables()) v->push();
  }
  // Builds Python objects, so it needs the interpreter lock. A caller that releases the lock must
  // declare the release after this object: destruction runs in reverse order, which takes the lock
  // back before the pull. The catch is also required because an exception leaving a destructor
  // ends the process.
  ~MatchedContainers() {
    for (const auto& [name, v] : container_variables()) {
      try {
        v->pull();
      } catch (...) {  // a failure here must not replace the call's own
      }
    }
  }
  MatchedContainers(const MatchedContainers&) = delete;
  MatchedContainers& operator=(const MatchedContainers&) = delete;
};

// Async-signal-safe: marks the signal pending for the interpreter, whose
// handler (the module's signal_handler) then runs on its main thread.
void forward_to_interpreter(int sig) { PyErr_SetInterruptEx(sig); }

// The interpreter's handlers are the module's signal_handler, so the exit
// request reaches Python code; the native handler under them sets the stop
// flag at once for a run that has released the interpreter.
bool install_handlers(const py::object& handler) {
  // signal.signal raises ValueError outside the main thread of the main interpreter, so permission
  // is asked before anything is changed.
  if (!lt::may_install_signal_handlers()) return false;
  py::module_ signal = py::module_::import("signal");
  // This call puts CPython's own C-level handler in place for the signal. The native handlers
  // therefore go in last; the other way round they would be replaced.
  signal.attr("signal")(SIGINT, handler);
  signal.attr("signal")(SIGTERM, handler);
  // Set before the native handlers are installed, so a signal that arrives right after the
  // installation already has a way to the interpreter.
  lt::set_signal_forward(&forward_to_interpreter);
  return lt::install_signal_handlers();
}

// The tracker stack's names, bound on this module as from-imports by plain
// name would bind them, in this order (DATASET_CAPTURE is a variable of its
// own here). The first module or name that is missing ends the block: what
// was bound before it stays, and the module loads without tracking.
// Answers whether the two-sided functions module itself was imported.
bool import_tracker_stack(py::module_& m) {
  // One from-import: the module to load and the names to copy from it, in order.
  struct Import {
    const char* module;
    std::vector<const char*> names;
  };
  const Import stack[] = {
      {"sidepair_functions",
       {"TrackStorage", "prepare_storage", "set_class_names", "raw_processing_local", "get_tail_points",
        "img_counturs_draw"}},
      {"detection_core", {"load_detection_core", "resolve_detector_config"}},
      {"detect_region", {"extract_detect_region"}},
      {"pose_class_runtime", {"load_pose_classifier"}},
      {"track_measure", {"MeasurementIntegrityFilter", "normalize_confidence"}},
      {"nn_image_helpers", {"BrightnessContrast_controller"}},
  };
  // Stays false only if the very first import, that of sidepair_functions, fails.
  bool sidepair_imported = false;
  for (const auto& entry : stack) {
    py::module_ source;
    try {
      source = py::module_::import(entry.module);
    } catch (py::error_already_set& e) {
      // ImportError includes ModuleNotFoundError. Any other exception raised while a stack module
      // loads passes on and makes the import of this module fail.
      if (!e.matches(PyExc_ImportError)) throw;
      // Records that tracking is unavailable, with Python's own message as the reason, and then
      // returns normally so that loading goes on.
      lt::load_state(false, py::str(e.value()).cast<std::string>());
      return sidepair_imported;
    }
    // First reached for sidepair_functions, the first entry of the table, so the flag answers for
    // that module; setting it again for later entries changes nothing.
    sidepair_imported = true;
    for (const char* name : entry.names) {
      // Tested separately because an attribute lookup would raise AttributeError, whereas a
      // from-import reports a missing name as an import failure, in the wording built below.
      if (!py::hasattr(source, name)) {
        py::object file = py::getattr(source, "__file__", py::none());
        const std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
        lt::load_state(false,
                       std::string("cannot import name '") + name + "' from '" + entry.module + "' (" + where + ")");
        return sidepair_imported;
      }
      m.attr(name) = source.attr(name);
    }
  }
  return sidepair_imported;
}

}  // namespace

PYBIND11_MODULE(live_tracker, m) {
  m.doc() = "Live tracking of one fish in a camera stream: module state and set-up.";
  zorvela::binding::add_version(m);
  // The tracker stack's folder is searched first. The storages handed out are
  // the track storage type of the two-sided functions: without that module the
  // module still loads, only without tracking.
  if (const auto& fish = lt::state().FISH_DIR)
    py::module_::import("sys").attr("path").attr("insert")(0, fish->string());
  // DATASET_CAPTURE is the first name taken from the two-sided functions
  // module: without that module it is not bound at all.
  const bool dataset_capture_bound = import_tracker_stack(m);

  // Registered without a constructor, so Python cannot build a handle; the handles it passes back
  // were made by the code above. py::cast of a Handle works only after this registration, which is
  // why it precedes the variables.
  py::class_<Handle>(m, "_Handle")
      .def_readonly("kind", &Handle::kind)
      .def("__getattr__",
           [](const Handle& h, const std::string& name) -> py::object {
             // Python calls __getattr__ only after the normal lookup has failed, so kind never
             // arrives here.
             auto it = h.attributes.find(name);
             // It has to be AttributeError for hasattr() and getattr() with a default to work on a
             // handle.
             if (it == h.attributes.end()) throw py::attribute_error(name);
             return to_python(*it);
           })
      .def("__repr__", [](const Handle& h) { return "<live_tracker " + h.kind + ">"; });

  m.attr("color_red") = colour(lt::color_red);
  m.attr("color_yellow") = colour(lt::color_yellow);
  m.attr("color_purple") = colour(lt::color_purple);
  m.attr("color_white") = colour(lt::color_white);

  // The variables live in the tracker's state; reading or assigning one from
  // Python reads or sets it there, so what a caller assigns is what the next
  // set-up, frame or search sees.
  {
    std::vector<zorvela::binding::ModuleVariable> variables;
    for (const std::string& name : variable_names()) {
      // Left out so that no accessor is registered for it; the module's __getattr__ makes the same
      // test, as state_attribute would otherwise answer for the name.
      if (name == "DATASET_CAPTURE" && !dataset_capture_bound) continue;
      // The lambdas keep the bare pointer, which stays valid because the table and its entries are
      // never destroyed.
      if (ContainerVariable* c = container_variable(name))
        variables.push_back({name, [c] { return c->get(); }, [c](py::handle value) { c->set(value); }});
      else
        variables.push_back({name, [name] { return state_attribute(name); },
                             [name](py::handle value) { set_state_attribute(name, value); }});
    }
    zorvela::binding::add_module_variables(m, variables);
  }

  // Python turns to a module's __getattr__ only for names that normal lookup does not find.
  // coord_resize is offered here rather than defined so that TRACKER_AVAILABLE is looked at on
  // each access; setting that variable to False makes the function disappear.
  m.def("__getattr__", [dataset_capture_bound](const std::string& name) -> py::object {
    if (name == "coord_resize" && lt::state().TRACKER_AVAILABLE) {
      return py::cpp_function(
          [](double x_in, double y_in, double w_in, double h_in, double img_h, double img_w, double x_add,
             double y_add) {
            auto b = lt::coord_resize(x_in, y_in, w_in, h_in, img_h, img_w, x_add, y_add);
            return py::make_tuple(b[0], b[1], b[2], b[3]);
          },
          py::arg("x_in"), py::arg("y_in"), py::arg("w_in"), py::arg("h_in"), py::arg("img_h"), py::arg("img_w"),
          py::arg("x_add"), py::arg("y_add"));
    }
    // The DATASET_CAPTURE test comes first because the flag can be read from C++ even when the
    // module that should supply the name did not load.
    py::object v = name == "DATASET_CAPTURE" && !dataset_capture_bound ? py::object() : state_attribute(name);
    if (!v) throw py::attribute_error("module 'live_tracker' has no attribute '" + name + "'");
    return v;
  });

  m.def(
      "signal_handler",
      [](py::object, py::object) {
        // A delivered signal printed and set the flag already, at once, so a
        // run with the interpreter released stops; here it only asks to exit.
        if (lt::take_announced_signal()) lt::state()._stop_event.store(true);
        else lt::signal_handler(0);
        // The exit request unwinds the caller; where it is absorbed, the run
        // loop still stops at its next look at the stop flag.
        PyErr_SetObject(PyExc_SystemExit, py::int_(0).ptr());
        // Picks up the SystemExit set on the line before and carries it through C++ to pybind11,
        // which raises it in Python.
        throw py::error_already_set();
      },
      py::arg("sig"), py::arg("frame"),
      "Handles SIGINT and SIGTERM (the signal number and the interrupted frame): prints that tracking stops, sets the "
      "stop flag and raises SystemExit(0).");
  // The function object is captured once, so a later assignment to the module's signal_handler
  // name does not change which handler is installed.
  m.def(
      "install_signal_handlers", [handler = py::object(m.attr("signal_handler"))] { return install_handlers(handler); },
      "Installs signal_handler for SIGINT and SIGTERM. Returns True on the process's main thread; on any other "
      "thread nothing is installed and the answer is False.");
  m.def(
      "read_control_file",
      [](py::object path) {
        std::string p = zorvela::binding::path_text(path);
        return to_python(lt::read_control_file(p));
      },
      py::arg("control_file"),
      "The JSON value the desktop wrote to control_file (its stop or pause request), or an empty dict when the file is "
      "missing, unreadable or not complete JSON.");
  m.def(
      "write_status_file",
      [](py::object path, py::handle status) {
        std::string p = zorvela::binding::path_text(path);
        zorvela::json::Value doc;
        // A value with no JSON form is an ordinary failure of the write:
        // reported, not raised.
        try {
          // Converted before the file is touched, so a status without a JSON form leaves the
          // previous status file as it was.
          doc = from_python(status);
        } catch (py::error_already_set& e) {
          // An interrupt or exit request raised during the conversion is not a failed write and
          // goes on to the caller. This clause must stand before the one for std::exception, which
          // is a base of error_already_set and would catch it too.
          if (!e.matches(PyExc_Exception)) throw;
          py::print(std::string("Error writing status: ") + json_refusal(status, e.what()));
          return;
        } catch (const std::exception& e) {
          py::print(std::string("Error writing status: ") + json_refusal(status, e.what()));
          return;
        }
        // Printed through the interpreter, so it lands where sys.stdout points.
        const std::string failure = lt::write_status_file_failure(p, doc);
        // Empty text means the write succeeded.
        if (!failure.empty()) py::print(std::string("Error writing status: ") + failure);
      },
      py::arg("status_file"), py::arg("status"),
      "Writes the status dict to status_file as indented JSON, replacing the file at once; a failure is printed, not "
      "raised. Returns None.");

  // The fallback is used in two cases: the value has no JSON form, or lt::_safe_float finds no
  // number in it. The fallback object itself is returned, so it need not be a float.
  m.def(
      "_safe_float",
      [](py::handle value, py::object fallback) -> py::object {
        bool ok = false;
        auto v = json_arg(value, ok);
        if (!ok) return fallback;
        auto r = lt::_safe_float(v);
        return r ? py::object(py::float_(*r)) : fallback;
      },
      py::arg("value"), py::arg("default") = py::none());
  m.def(
      "normalize_tracking_arena_shape",
      [](py::handle value) {
        bool ok = false;
        auto v = json_arg(value, ok);
        // A value without a JSON form is judged as a null setting rather than raised.
        return lt::normalize_tracking_arena_shape(ok ? v : zorvela::json::Value());
      },
      py::arg("value"), "The arena shape a setting names: \"circle\" for the text circle (any case), else \"rect\".");
  m.def(
      "parse_tracking_arena_circle",
      [](py::handle value) {
        bool ok = false;
        auto v = json_arg(value, ok);
        // The explicit py::object gives both arms of the conditional one type.
        return ok ? circle_percent(lt::parse_tracking_arena_circle(v)) : py::object(py::none());
      },
      py::arg("value"),
      "The circular arena a setting gives (a JSON text or a dict with centre and radius in percent of the frame), or "
      "None when it is incomplete or its radius is not positive.");
  m.def(
      "tracking_arena_circle_px",
      [](py::handle frame_shape) -> py::object {
        auto [h, w] = shape_arg(frame_shape);
        // Lets a change made in place, such as tracking_arena_circle_percent["radius"] = 30, count
        // in the calculation that follows.
        MatchedContainers matched;
        auto c = lt::tracking_arena_circle_px(h, w);
        if (!c) return py::none();
        return py::make_tuple((*c)[0], (*c)[1], (*c)[2]);
      },
      py::arg("frame_shape"),
      "The configured circular arena in pixels of a frame of frame_shape (height, width[, channels]), as (x, y, "
      "radius), or None without one.");
  m.def(
      "draw_tracking_arena_mask",
      [](py::array mask) {
        // Taken from the caller's array directly, not through image_arg: that may convert into a
        // contiguous copy, and the drawing would then miss the caller's array.
        cv::Mat view = mat_view(mask);
        MatchedContainers matched;
        lt::draw_tracking_arena_mask(view);
      },
      py::arg("mask"),
      "Fills the configured arena with 255 in the mask (an 8-bit image), in place; pixels outside it keep their "
      "values. Returns None.");
  // color needs exactly three integers; another length fails in the argument conversion with
  // TypeError before the body runs.
  m.def(
      "draw_tracking_arena_overlay",
      [](py::array frame, std::array<int, 3> color, int thickness) {
        cv::Mat view = mat_view(frame);
        MatchedContainers matched;
        lt::draw_tracking_arena_overlay(view, color, thickness);
      },
      py::arg("frame"), py::arg("color"), py::arg("thickness") = 2,
      "Draws the configured arena's outline on frame in color (B, G, R) with the given line thickness, in place. "
      "Returns None.");
  m.def(
      "point_in_tracking_arena",
      [](py::object x, py::object y, py::handle frame_shape, py::object margin) {
        auto [h, w] = shape_arg(frame_shape);
        MatchedContainers matched;
        // The margin takes part in the sums as given, so text or None fails as
        // Python's arithmetic does (TypeError), not through float().
        if (!lt::tracking_arena_circle_px(h, w)) {
          // On the rectangle x is read first and its column tested before the
          // row is read: a point beside the zone is outside whatever y holds.
          const double xv = py::float_(x).cast<double>();
          const lt::LiveState& s = lt::state();
          // The sum is dropped: it is formed only so that a margin of text or None raises
          // TypeError here, before float() could accept a text such as "5".
          static_cast<void>(py::int_(s.top_x) + margin);
          const double m = py::float_(margin).cast<double>();
          const double left = static_cast<double>(s.top_x);
          // The margin moves both edges inward: with top_x 100, zone_width 200 and margin 10, x
          // passes from 110 to 290. Written as a negated range test so that a NaN, for which both
          // comparisons are false, counts as outside.
          if (!(left + m <= xv && xv <= left + static_cast<double>(s.zone_width) - m)) return false;
          // y is converted only now, so for an x outside the columns even a y that float() would
          // refuse gives False and no error.
          return lt::point_in_tracking_arena(xv, py::float_(y).cast<double>(), h, w, m);
        }
        // Plays the part of the sum in the other branch: comparing 0 with a text or None raises
        // TypeError, and the result is not used.
        static_cast<void>(py::module_::import("builtins").attr("max")(0, margin));
        const double m = py::float_(margin).cast<double>();
        const double xv = py::float_(x).cast<double>();
        return lt::point_in_tracking_arena(xv, py::float_(y).cast<double>(), h, w, m);
      },
      py::arg("x"), py::arg("y"), py::arg("frame_shape"), py::arg("margin") = 0,
      "True when the point (x, y) lies inside the configured arena of a frame of frame_shape, widened by margin "
      "pixels.");

  m.def(
      "detector_processing_device",
      [] {
        MatchedContainers matched;
        return lt::detector_processing_device();
      },
      "The device the live detector runs on: \"gpu\" or \"cpu\".");
  m.def(
      "detector_processing_device_label",
      [] {
        MatchedContainers matched;
        return lt::detector_processing_device_label();
      },
      "The device the live detector runs on, as a label for the status (for example \"GPU (CUDA)\" or \"CPU\").");
  m.def(
      "normalize_capture_fps",
      [](py::handle raw, double fallback) {
        // float() of the value: a type or a text it refuses gives the fallback,
        // any other failure (an integer past the double range) is the caller's.
        PyObject* number = PyNumber_Float(raw.ptr());
        if (!number) {
          // None raises TypeError and "abc" raises ValueError, so both give the fallback; 10**400
          // raises OverflowError, which is passed on.
          if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
          // The refused conversion left its error set. Returning a value with an error still
          // pending would make the call fail in Python.
          PyErr_Clear();
          return fallback;
        }
        const double v = PyFloat_AS_DOUBLE(number);
        // PyNumber_Float returned a new reference; it is released once the number has been copied
        // out.
        Py_DECREF(number);
        return lt::normalize_capture_fps(zorvela::json::Value(v), fallback);
      },
      py::arg("raw_fps"), py::arg("fallback") = 30.0,
      "The camera's reported frame rate as a float when it is a finite number above 0 and at most 1000, else "
      "fallback.");
  m.def(
      "tracking_elapsed_seconds",
      [](std::optional<double> captured_at, double started_at, std::int64_t frame_num, double fps) {
        return lt::tracking_elapsed_seconds(captured_at, started_at, frame_num, fps);
      },
      py::arg("captured_at"), py::arg("started_at"), py::arg("frame_num"), py::arg("fps"),
      "Seconds since tracking started for frame frame_num: from the capture time captured_at when known, else from the "
      "frame number and fps.");
  m.def(
      "reset_runtime_state",
      [] {
        MatchedContainers matched;
        // The renewals below must come before matched is destroyed. Its pull would otherwise find
        // the storages changed and refill the dict the caller still holds; once renewed, the
        // mirror has no object to refill.
        lt::reset_runtime_state();
        // New objects for what the reset replaces; a caller's old ones stay as they were.
        for (const char* name : {"trackStorages", "v_tail_points_x", "v_tail_points_y"})
          container_variable(name)->renew();
      },
      "Forgets the tracker's state (last position, background, model) before a new stream. Returns None.");
  m.def(
      "analize_predict",
      [](py::handle model, py::array fragment, py::handle x, py::handle y, py::handle w, py::handle h,
         const std::string& detector) {
        // The interpreter lock stays held for the whole classification, and the caller's model
        // argument keeps the classifier alive behind the reference model_arg returns.
        MatchedContainers matched;
        auto [fish, record] =
            lt::analize_predict(model_arg(model), image_arg(fragment), literal_from_python(x), literal_from_python(y),
                                literal_from_python(w), literal_from_python(h), detector);
        return py::make_tuple(fish, literal_to_python(record));
      },
      py::arg("model"), py::arg("fragment"), py::arg("x"), py::arg("y"), py::arg("w"), py::arg("h"),
      py::arg("detector"),
      "Classifies the crop fragment (taken at x, y, w, h of the frame) with the pose model and the named detector. "
      "Returns (whether it is a fish, the prediction record).");
  m.def(
      "check_counturs",
      [](py::array frame, py::handle prev_x, py::handle prev_y, double area_prev, double thresh_value,
         py::array frame_original) {
        // The lock is not released here either, so no other Python thread can change the arrays
        // while the contour search reads them.
        MatchedContainers matched;
        auto r = lt::check_counturs(image_arg(frame), literal_from_python(prev_x), literal_from_python(prev_y),
                                    area_prev, thresh_value, image_arg(frame_original));
        return py::make_tuple(literal_to_python(r.area_out), r.x_out, r.y_out, r.w_out, r.h_out,
                              r.contour_fish_scoring_final, literal_to_python(r.predict_socket_json));
      },
      py::arg("frame"), py::arg("prev_x_frame"), py::arg("prev_y_frame"), py::arg("area_prev"), py::arg("thresh_value"),
      py::arg("frame_original"),
      "Finds the fish's contour in the frame near its previous position (prev_x_frame, prev_y_frame) and previous "
      "area, thresholding at thresh_value and scoring on frame_original. Returns (area, x, y, w, h, whether it scored "
      "as a fish, prediction record).");
  m.def(
      "initialize_tracker",
      [](py::object task_file, const std::string& project_id, const std::string& group_id,
         const std::string& stream_id) {
        // Needs the interpreter, so the path is converted before the lock is released; the three
        // ids have already been copied into C++ strings.
        std::string path = zorvela::binding::path_text(task_file);
        MatchedContainers matched;
        // Model loading takes a while; the caller's other threads keep running.
        py::gil_scoped_release nogil;
        return lt::initialize_tracker(path, project_id, group_id, stream_id);
      },
      py::arg("task_file"), py::arg("project_id"), py::arg("group_id"), py::arg("stream_id"),
      "Reads the live tracking task file and prepares the stream's track storage and zone geometry (project, group and "
      "stream ids). Returns False after a handled failure, whose line is printed.");

  m.def(
      "process_frame",
      [](py::array frame_original, std::int64_t frame_num, bool enable_overlay, py::object frame_for_bg,
         std::optional<double> captured_at) {
        // Drawn in place on the caller's own array, which is what comes back;
        // a strided one (a slice) is tracked in a contiguous copy whose
        // drawing is then written back into it.
        const bool strided = !(frame_original.flags() & py::array::c_style);
        // A slice such as image[:, 10:200] leaves gaps between its rows, so ensure builds a packed
        // copy of it. A contiguous frame is used as it is and nothing is copied.
        py::array work = strided ? py::array::ensure(frame_original, py::array::c_style) : frame_original;
        if (!work) throw py::type_error("frame_original must be an image array");
        cv::Mat view = mat_view(work);
        cv::Mat bg;
        // Declared outside the block below because bg may look into this array's buffer, which has
        // to last until process_frame returns.
        py::array bg_array;
        if (!frame_for_bg.is_none()) {
          bg_array = py::array::ensure(frame_for_bg, py::array::c_style);
          if (!bg_array) throw py::type_error("frame_for_bg must be an image array");
          bg = mat_view(bg_array);
        }
        {
          // The inner braces end the released section and the matching before the code goes on:
          // the write-back after them uses numpy and needs the interpreter lock.
          MatchedContainers matched;
          py::gil_scoped_release nogil;
          // An empty background image is passed as null, the same as giving none.
          lt::process_frame(view, frame_num, enable_overlay, bg.empty() ? nullptr : &bg, captured_at);
        }
        // Copies the pixels of work into the caller's slice, so the result shows in the image the
        // slice was taken from. Without the overlay the copy back is skipped.
        if (strided && enable_overlay) frame_original[py::ellipsis()] = work;
        return frame_original;
      },
      py::arg("frame_original"), py::arg("frame_num"), py::arg("enable_overlay") = false,
      py::arg("frame_for_bg") = py::none(), py::arg("captured_at") = py::none(),
      "Tracks the fish in one camera frame (number frame_num, captured at captured_at) and writes one track record; "
      "with enable_overlay the position and arena are drawn into frame_original. Returns frame_original itself.");

  // argparse names the program after sys.argv[0]; read it before handing over.
  m.def(
      "main",
      []() {
        const std::string prog = zorvela::binding::program_name("live_tracker");
        MatchedContainers matched;
        return zorvela::binding::run_main(
            [prog](const std::vector<std::string>& args) { return lt::worker_main(args, prog); });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
  m.def(
      "run_tracking",
      [](py::handle args) {
        lt::WorkerArgs w;
        // A missing attribute raises AttributeError, and a camera_index that does not convert to
        // an integer raises as well, both before the run starts.
        w.camera_index = args.attr("camera_index").cast<std::int64_t>();
        // Goes through str(), so an id given as the number 7 becomes "7". The paths below are
        // converted here too, as nothing may touch args once the lock is released.
        w.stream_id = py::str(args.attr("stream_id"));
        w.project_id = py::str(args.attr("project_id"));
        w.group_id = py::str(args.attr("group_id"));
        w.task_file = zorvela::binding::path_text(args.attr("task_file"));
        w.control_file = zorvela::binding::path_text(args.attr("control_file"));
        w.status_file = zorvela::binding::path_text(args.attr("status_file"));
        // Matches the containers at the start and the end of the run. In between, other Python
        // threads can run, and each read of a container variable or matched call they make brings
        // the two sides together again.
        MatchedContainers matched;
        py::gil_scoped_release release;
        return lt::run_tracking(w);
      },
      py::arg("args"),
      "One run of the camera tracking worker over the parsed command line args (camera_index, stream_id, "
      "project_id, group_id, task_file, control_file, status_file); returns 0 when the loop ended without an error "
      "and 1 otherwise.");

  // Registered only when the module loads on the main thread; the result is not needed.
  install_handlers(m.attr("signal_handler"));
}
