// The behaviour engine as a Python module: every operation under its own name
// and keyword arguments, documents as dicts in their key order.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <span>

#include "base/atomic_file.h"
#include "common/binding.h"
#include "common/os_error_binding.h"
#include "ethology_engine/analysis.h"
#include "ethology_engine/ethogram.h"
#include "ethology_engine/features.h"
#include "ethology_engine/group_patterns.h"
#include "ethology_engine/labels.h"
#include "ethology_engine/model_review.h"
#include "ethology_engine/motif_detection.h"
#include "ethology_engine/motif_model.h"
#include "ethology_engine/motif_samples.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/school.h"
#include "ethology_engine/track.h"
#include "ethology_engine/values.h"

namespace py = pybind11;
namespace eth = zorvela::ethology;
using zorvela::binding::from_python;
using zorvela::binding::is_wide_int;
using zorvela::binding::path_text;
using zorvela::binding::to_python;
using zorvela::json::Value;

namespace {

// Both arms are turned into py::object because the conditional needs one common type, which a
// py::str and a py::none do not have.
py::object opt(const std::optional<std::string>& v) { return v ? py::object(py::str(*v)) : py::object(py::none()); }

// Each record becomes a new Python object. Changes a caller makes to the returned dicts do not
// reach the engine's values.
py::list documents(const std::vector<Value>& values) {
  py::list out;
  for (const auto& v : values) out.append(to_python(v));
  return out;
}

// Any whole number: one past 64 bits acts as the nearest 64-bit bound (a
// count is clamped, a limit that large is never reached).
std::int64_t saturated_int(const py::int_& value) {
  // On overflow the call returns -1 without raising and sets the flag to 1 or -1, so the flag has
  // to be looked at before n. For example 2**70 gives INT64_MAX and -2**70 gives INT64_MIN, while
  // a real -1 comes back with the flag at 0.
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow > 0) return INT64_MAX;
  if (overflow < 0) return INT64_MIN;
  return n;
}

// A CSV cell's value: a wide int by its decimal digits, which is the cell
// the text of its digits makes.
Value cell_value(py::handle value) {
  // For example 2**64 becomes the text 18446744073709551616, with no digit lost.
  if (is_wide_int(value)) return py::str(value).cast<std::string>();
  return from_python(value);
}

// Reads an iterable once, in order, into values of the engine's own. What the engine then changes
// in them is not seen in the caller's objects, so the bindings that promise a change in place copy
// the changed members back by index.
std::vector<Value> values_arg(py::handle list) {
  std::vector<Value> out;
  for (auto item : list) out.push_back(from_python(item));
  return out;
}

py::dict pose_dict(const eth::PoseMetrics& m) {
  py::dict d;
  d["head_tail_length_px"] = m.head_tail_length_px;
  d["centerline_length_px"] = m.centerline_length_px;
  d["body_bend_index"] = m.body_bend_index;
  d["tail_amplitude_px"] = m.tail_amplitude_px;
  d["pose_confidence"] = m.pose_confidence;
  d["has_pose"] = m.has_pose;
  return d;
}

py::dict thresholds_dict(const eth::Thresholds& t) {
  py::dict d;
  // The values and THRESHOLD_KEYS are matched by position, so the two must keep the same order and
  // the same six entries. classify_motion_state looks its thresholds up by name in a dict like
  // this one.
  const auto values = eth::threshold_values(t);
  for (std::size_t i = 0; i < 6; ++i) d[eth::THRESHOLD_KEYS[i]] = values[i];
  return d;
}

// ---- frame features and episodes across the binding ----

std::string type_name(py::handle value) {
  // Takes the bare class name, so an error message says int and not <class 'int'>.
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// The objects of one bound class, read and made with its type record found
// once: pybind11's own casts look the record up by the type's name on every
// object, which costs more than a frame's whole computation.
template <class T>
class BoundObjects {
 public:
  // The lookup is asked to throw when T has not been bound, so info_ is not null afterwards.
  // simple_ is true when the class has a single pybind11 base and its holder fits into the space
  // inside the object. Only then may make() lay the object out by hand.
  BoundObjects()
      : info_(py::detail::get_type_info(typeid(T), true)),
        simple_(py::detail::all_type_info(info_->type).size() == 1 &&
                info_->holder_size_in_ptrs <= py::detail::instance_simple_holder_in_ptrs()) {}

  // The value of an object of the class or of a subclass, else nullptr.
  const T* find(py::handle o) const {
    // An exact type match is the common case and needs no search through base classes. In the
    // simple layout, slot 0 holds the pointer to the value and the holder begins at slot 1, the
    // same layout that make() writes and frame_feature_dealloc reads.
    if (Py_TYPE(o.ptr()) == info_->type) {
      auto* inst = reinterpret_cast<py::detail::instance*>(o.ptr());
      void* value = inst->simple_layout ? inst->simple_value_holder[0] : inst->get_value_and_holder(info_).value_ptr();
      if (value) return static_cast<const T*>(value);
    }
    // A subclass passes this check and goes through pybind11's own cast. An object of an unrelated
    // type gives nullptr, which the callers turn into their own error messages.
    if (!PyObject_TypeCheck(o.ptr(), info_->type)) return nullptr;
    return &o.cast<const T&>();  // a subclass, or an object without its value: as pybind11 reads them
  }

  // The value of an object of the class itself and the holder that owns
  // it, else nulls (also for an object whose holder was never made).
  std::pair<const T*, const std::shared_ptr<T>*> find_held(py::handle o) const {
    // Subclasses are left out here, unlike in find(). The caller has to treat an empty result as
    // "take the slower way", not as a wrong type.
    if (Py_TYPE(o.ptr()) != info_->type) return {};
    auto v_h = reinterpret_cast<py::detail::instance*>(o.ptr())->get_value_and_holder(info_);
    // An object can exist without a value, for instance when a subclass did not call the base
    // __init__. Reading its holder would then touch memory in which no shared_ptr was ever built.
    if (!v_h.value_ptr() || !v_h.holder_constructed()) return {};
    return {v_h.template value_ptr<T>(), &v_h.template holder<std::shared_ptr<T>>()};
  }

  // A new object whose holder (a shared_ptr, the class's holder type) is
  // holder, left out of pybind11's table of the addresses its objects wrap:
  // that table only finds the object again when C++ hands back a reference
  // into it, which nothing does for these records, and with a track's worth
  // of samples alive each entry in it costs more than the frame's
  // computation. An object outside the table is freed through its holder
  // alone.
  PyObject* make(std::shared_ptr<T>&& holder) const {
    // The direct allocation skips pybind11's own set-up of the instance, so it is used only with
    // the simple layout, whose fields are then filled in by hand below. In the other case
    // make_new_instance does that set-up. Both return a new reference, which inst takes over.
    auto inst = py::reinterpret_steal<py::object>(simple_ ? info_->type->tp_alloc(info_->type, 0)
                                                          : py::detail::make_new_instance(info_->type));
    if (!inst) throw py::error_already_set();
    auto* wrapper = reinterpret_cast<py::detail::instance*>(inst.ptr());
    if (simple_) {
      // The layout pybind11 gives a class of one base whose holder fits in
      // the object, set here without looking the class's bases up again.
      wrapper->simple_layout = true;
      // These fields must be set before get_value_and_holder is called, which reads the layout
      // flag to find the slots. Leaving simple_instance_registered false is what keeps the object
      // on the quick path when it is freed.
      wrapper->simple_value_holder[0] = nullptr;
      wrapper->simple_holder_constructed = false;
      wrapper->simple_instance_registered = false;
    }
    auto v_h = wrapper->get_value_and_holder(info_);
    // The address has to be read before the holder is moved from below, since a moved-from
    // shared_ptr is null.
    v_h.value_ptr() = holder.get();
    wrapper->owned = true;
    // The slot is raw memory, so the shared_ptr is built there with placement new and not
    // assigned. Marking it as constructed afterwards is what makes the object release it when it
    // is freed; without the mark the array the record lies in would stay in memory.
    new (std::addressof(v_h.holder<std::shared_ptr<T>>())) std::shared_ptr<T>(std::move(holder));
    v_h.set_holder_constructed();
    // Hands the caller a new reference. features_result stores it with PyList_SET_ITEM, which
    // takes that reference over.
    return inst.release().ptr();
  }

 private:
  // Belongs to pybind11 and is not freed here. It must stay declared before simple_, because
  // members are initialised in this order and simple_ is computed from it.
  const py::detail::type_info* info_;
  bool simple_;
};

// The length a sequence reports, as the room to reserve for its items; one
// that cannot tell (or whose __len__ fails) gets none, as iterating decides.
std::size_t length_hint(py::handle o) {
  // A negative result means that a Python error is set. It is cleared, because otherwise it would
  // come up later in some unrelated call. Since the number only reserves room, a wrong hint costs
  // memory or time but does not change a result.
  const py::ssize_t n = PyObject_LengthHint(o.ptr(), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  PyErr_Clear();
  return 0;
}

// One Python text per distinct label of a call (labels view a few static texts).
class LabelTexts {
 public:
  // Compares the address and length first, which settles the usual case of the same static text
  // without reading its characters. The second loop finds equal text stored elsewhere, and only
  // then is a new Python text made. The pointer returned is borrowed: it is valid as long as this
  // cache, and a caller that keeps it must take a reference of its own.
  PyObject* get(std::string_view label) {
    for (auto& [view, text] : cache_)
      if (view.data() == label.data() && view.size() == label.size()) return text.ptr();
    for (auto& [view, text] : cache_)
      if (view == label) return text.ptr();
    cache_.emplace_back(label, py::str(label.data(), label.size()));
    return cache_.back().second.ptr();
  }

 private:
  // The keys are views, not copies, so the label texts must outlive the cache. When the vector
  // grows, the handles move but the Python objects they refer to do not, so pointers given out
  // earlier stay valid.
  std::vector<std::pair<std::string_view, py::object>> cache_;
};

// The features argument of the episode operations: any sequence of
// FrameFeature objects, read where they are. What they are read from is held
// for the call, so that nothing the call runs (a collection, a finaliser) can
// free one of them from under its address: the records' own holders, one per
// array that records share, or else the items themselves.
struct HeldFeatures {
  // Bare addresses in the order of the items, one per item. They are good only while owners and
  // items below are alive, so a HeldFeatures must outlive the span that features_of returns.
  std::vector<const eth::FrameFeature*> refs;
  std::vector<std::shared_ptr<const void>> owners;
  std::vector<py::object> items;
};

std::span<const eth::FrameFeature* const> features_of(py::handle features, HeldFeatures& held) {
  // Texts, bytes and dicts can be iterated too, but would give characters or keys. They are
  // refused here by the type of the whole argument, not with a puzzling message about its first
  // item.
  if (py::isinstance<py::str>(features) || py::isinstance<py::bytes>(features) || py::isinstance<py::dict>(features) ||
      !py::hasattr(features, "__iter__"))
    throw py::type_error("features must be a sequence of FrameFeature, not " + type_name(features));
  const BoundObjects<eth::FrameFeature> bound;
  auto take = [&](py::handle item) {
    // One address is stored per item, so the number stored so far is the index of the item being
    // read: a wrong third item is reported as features[2].
    const auto* feature = bound.find(item);
    if (!feature)
      throw py::type_error("features[" + std::to_string(held.refs.size()) + "] must be a FrameFeature, not " +
                           type_name(item));
    held.refs.push_back(feature);
  };
  // A subclass of list may define an iteration of its own, so it is read through the iterator in
  // the other branch.
  if (PyList_CheckExact(features.ptr())) {
    // A plain list by index, without an iterator. Reading a record of the
    // class itself runs no Python code, so the list holds still meanwhile;
    // any other item is held before it is read.
    held.refs.reserve(static_cast<std::size_t>(PyList_GET_SIZE(features.ptr())));
    // The size is read again on every round. An item that is not a plain record goes through a
    // cast that may run Python code, and if that shortened the list, a size taken once would lead
    // past its end.
    for (py::ssize_t i = 0; i < PyList_GET_SIZE(features.ptr()); ++i) {
      const py::handle item = PyList_GET_ITEM(features.ptr(), i);
      const auto [feature, holder] = bound.find_held(item);
      if (!feature) {
        held.items.push_back(py::reinterpret_borrow<py::object>(item));
        take(item);
        continue;
      }
      // Two shared_ptrs have the same owner when neither is ordered before the other. Only the
      // last owner is compared, so a list of 1000 records from one build stores a single owner. A
      // list that mixes two builds stores one more at each change from one to the other, which
      // costs room but stays correct.
      if (held.owners.empty() || held.owners.back().owner_before(*holder) || holder->owner_before(held.owners.back()))
        held.owners.push_back(*holder);
      held.refs.push_back(feature);
    }
  } else {
    const std::size_t hint = length_hint(features);
    held.refs.reserve(hint);
    held.items.reserve(hint);
    // The items of an arbitrary iterable may exist only while they are handed out, so each one is
    // held before its address is taken.
    for (auto item : features) {
      held.items.push_back(py::reinterpret_borrow<py::object>(item));
      take(item);
    }
  }
  // The span points into held.refs. Adding to that vector afterwards could move its contents and
  // leave the span pointing at freed memory.
  return held.refs;
}

// Episode records as dicts, built straight from their values: one key object
// per key for the whole process, one text per distinct label per call.
class EpisodeDicts {
 public:
  // The indexes into k below must agree with the order of the names in keys(), and 19 is the
  // number of both. A new member needs a name there, a put here and a new size in each place.
  py::dict make(const eth::Episode& e) {
    // Made at its final size: grown key by key it is resized twice.
#if PY_VERSION_HEX < 0x030D0000
    auto d = py::reinterpret_steal<py::dict>(_PyDict_NewPresized(19));
#else
    // Python 3.13 and later take this branch, where the dict grows as the keys are added. The
    // result is the same.
    auto d = py::reinterpret_steal<py::dict>(PyDict_New());
#endif
    if (!d) throw py::error_already_set();
    // Takes over the reference to value. PyDict_SetItem adds one of its own, so this one is given
    // back on success and on failure alike. A null value means that making it failed with a Python
    // error already set, which is then thrown on.
    auto put = [&d](PyObject* key, PyObject* value) {
      if (!value || PyDict_SetItem(d.ptr(), key, value) != 0) {
        Py_XDECREF(value);
        throw py::error_already_set();
      }
      Py_DECREF(value);
    };
    // The label caches return borrowed pointers, while put gives a reference back. The extra
    // reference taken here balances that; without it the cached text would be freed while still in
    // use.
    auto text = [](PyObject* t) {
      Py_INCREF(t);
      return t;
    };
    PyObject* const* k = keys();
    // The id is written into a member string, so the room it has grown to is used again for the
    // next episode.
    eth::write_episode_id(e, id_);
    put(k[0], PyUnicode_FromStringAndSize(id_.data(), static_cast<py::ssize_t>(id_.size())));
    put(k[1], text(texts_.get(e.kind)));
    put(k[2], text(texts_.get(e.label)));
    // The display text has a cache of its own, because it is derived from the label and is not the
    // label itself.
    put(k[3], text(display(e.label)));
    put(k[4], PyLong_FromLongLong(e.start_frame));
    put(k[5], PyLong_FromLongLong(e.end_frame));
    put(k[6], PyFloat_FromDouble(e.start_sec));
    put(k[7], PyFloat_FromDouble(e.end_sec));
    put(k[8], PyFloat_FromDouble(e.duration_sec));
    put(k[9], PyLong_FromLongLong(e.frame_count));
    put(k[10], PyFloat_FromDouble(e.mean_speed));
    put(k[11], PyFloat_FromDouble(e.peak_speed));
    put(k[12], PyFloat_FromDouble(e.mean_angular_speed));
    put(k[13], PyFloat_FromDouble(e.mean_body_bend));
    put(k[14], PyFloat_FromDouble(e.peak_tail_amplitude));
    put(k[15], PyFloat_FromDouble(e.mean_head_tail_length));
    put(k[16], PyFloat_FromDouble(e.mean_pose_confidence));
    put(k[17], PyFloat_FromDouble(e.pose_coverage_pct));
    put(k[18], text(texts_.get(e.dominant_zone)));
    return d;
  }

  // The episodes of a builder, each a dict as soon as it is cut.
  template <typename Builder>
  py::list make_all(Builder build, std::span<const eth::FrameFeature* const> features, double min_duration_sec) {
    py::list out;
    // The builder calls this function once per episode it cuts, so the engine's episodes are not
    // collected in a vector first. PyList_Append takes its own reference and the temporary dict
    // handle drops its own. A Python error leaves through the builder as a C++ exception.
    build(features, min_duration_sec, [&](const eth::Episode& e) {
      if (PyList_Append(out.ptr(), make(e).ptr()) != 0) throw py::error_already_set();
    });
    return out;
  }

 private:
  static PyObject* const* keys() {
    // Made once and never freed: they outlive every call and the module's own objects.
    static PyObject* const* made = [] {
      // The order here is the order in which make() numbers its keys, and also the order a caller
      // sees when iterating over the dict.
      static const char* names[19] = {"episodeId",
                                      "kind",
                                      "label",
                                      "displayLabel",
                                      "startFrame",
                                      "endFrame",
                                      "startSec",
                                      "endSec",
                                      "durationSec",
                                      "frameCount",
                                      "meanSpeedPxPerSec",
                                      "peakSpeedPxPerSec",
                                      "meanAngularSpeedDegPerSec",
                                      "meanBodyBendIndex",
                                      "peakTailAmplitudePx",
                                      "meanHeadTailLengthPx",
                                      "meanPoseConfidence",
                                      "poseCoveragePct",
                                      "dominantZone"};
      // Interned texts are shared with equal names in Python code, so looking up a key such as
      // "startFrame" usually succeeds by comparing addresses.
      auto* out = new PyObject*[19];
      for (int i = 0; i < 19; ++i) out[i] = PyUnicode_InternFromString(names[i]);
      return out;
    }();
    return made;
  }

  PyObject* display(std::string_view label) {
    // The engine derives the display text once per distinct label. Later episodes with the same
    // label share that one Python text.
    for (auto& [l, d] : display_)
      if (l == label) return d.ptr();
    const std::string text = eth::label_for_state(label);
    display_.emplace_back(label, py::str(text));
    return display_.back().second.ptr();
  }

  // These caches live as long as the EpisodeDicts object. The bindings make a new one per call, so
  // nothing cached here has to survive a change between calls.
  LabelTexts texts_;
  std::vector<std::pair<std::string_view, py::object>> display_;
  std::string id_;
};

// ---- samples given column by column ----

// The fields a column mapping may hold: the TrackPoint fields, of which the
// first four are required.
constexpr const char* kPointFields[] = {"frame",
                                        "time_sec",
                                        "x",
                                        "y",
                                        "x_zone",
                                        "y_zone",
                                        "detection",
                                        "head_x",
                                        "head_y",
                                        "tail_tip_x",
                                        "tail_tip_y",
                                        "tail_points_x",
                                        "tail_points_y",
                                        "tail_points_semantics",
                                        "tail_points_source",
                                        "body_axis_source",
                                        "native_pose_confidence"};

// Writes a shape as Python prints a tuple: (5,) for one dimension, (5, 3) for two and () for none.
std::string shape_text(const py::array& a) {
  std::string out = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) out += (d ? ", " : "") + std::to_string(a.shape(d));
  return out + (a.ndim() == 1 ? ",)" : ")");
}

// Columns as the engine reads them, with the arrays that hold their values.
class ColumnArgs {
 public:
  // Checks the names first, then that the required columns are there, and then reads frame, whose
  // length becomes n_. The other columns are checked against n_, so frame has to be read before
  // them. The result stores bare pointers into arrays that this object keeps.
  ColumnArgs(py::handle points, bool structured) {
    // NumPy is imported at the call, so the module can be loaded without it.
    auto np = py::module_::import("numpy");
    std::vector<std::string> keys;
    if (structured) {
      for (auto name : points.attr("dtype").attr("names")) keys.push_back(name.cast<std::string>());
    } else {
      for (auto key : points.cast<py::dict>()) {
        if (!py::isinstance<py::str>(key.first))
          throw py::type_error("points keys must be TrackPoint field names, not " + type_name(key.first));
        keys.push_back(key.first.cast<std::string>());
      }
    }
    // An unknown name is an error and is not skipped, so a misspelt optional column is noticed
    // instead of quietly counting as absent.
    for (const auto& key : keys)
      if (std::find(std::begin(kPointFields), std::end(kPointFields), key) == std::end(kPointFields))
        throw py::value_error("points has no TrackPoint field '" + key + "'");
    // A column that is absent and one given as None look the same to the code below. For the four
    // required columns that means None is reported as a missing column.
    auto get = [&](const char* key) -> py::object {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) return py::none();
      return points[py::str(key)];
    };
    for (const char* key : {"frame", "time_sec", "x", "y"})
      if (get(key).is_none()) throw py::value_error(std::string("points needs the column '") + key + "'");

    py::array frame = as_array(np, get("frame"), "frame");
    if (frame.ndim() != 1) throw py::value_error("points['frame'] must have shape (N,), not " + shape_text(frame));
    n_ = static_cast<py::ssize_t>(frame.shape(0));
    // Signed and unsigned integers pass. Reals are refused even when they hold whole numbers such
    // as 1.0, and so are truth values.
    const char kind = frame.dtype().kind();
    if (kind != 'i' && kind != 'u')
      throw py::type_error("points['frame'] must hold integers, not " + py::str(frame.dtype()).cast<std::string>());
    // Gives a dense int64 array, converting if the input is narrower or strided. The engine gets
    // only the data pointer, so the array is put into keep_ to keep that memory alive.
    auto frames = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(frame);
    c_.frame = frames.data();
    keep_.push_back(frames);
    c_.size = static_cast<std::size_t>(n_);

    // The columns from x_zone on may be absent. reals() then returns a null pointer, and that is
    // how the engine is told so.
    c_.time_sec = reals(np, get("time_sec"), "time_sec");
    c_.x = reals(np, get("x"), "x");
    c_.y = reals(np, get("y"), "y");
    c_.x_zone = reals(np, get("x_zone"), "x_zone");
    c_.y_zone = reals(np, get("y_zone"), "y_zone");
    c_.head_x = reals(np, get("head_x"), "head_x");
    c_.head_y = reals(np, get("head_y"), "head_y");
    c_.tail_tip_x = reals(np, get("tail_tip_x"), "tail_tip_x");
    c_.tail_tip_y = reals(np, get("tail_tip_y"), "tail_tip_y");
    c_.native_pose_confidence = reals(np, get("native_pose_confidence"), "native_pose_confidence");
    // Passing a width changes what is accepted: these two must be matrices with one row per
    // sample, and the number of columns is stored beside the pointer. The two widths are stored
    // separately and are not compared here.
    c_.tail_points_x = reals(np, get("tail_points_x"), "tail_points_x", &c_.tail_points_x_width);
    c_.tail_points_y = reals(np, get("tail_points_y"), "tail_points_y", &c_.tail_points_y_width);
    // Reduces the texts to one yes or no per sample, using the engine's own test. A single text
    // for the whole track sets the "all" flag and leaves the vector empty.
    flags(get("tail_points_semantics"), "tail_points_semantics", eth::is_anatomical_tail_semantics, anatomical_,
          c_.anatomical_tail_series_all);
    // The pointer is taken after the vector has been filled, since growing could move it. An empty
    // vector gives a null pointer, so the engine looks at the "all" flag alone.
    c_.anatomical_tail_series = anatomical_.empty() ? nullptr : anatomical_.data();
    flags(get("body_axis_source"), "body_axis_source", eth::is_motion_axis_proxy, proxy_, c_.motion_axis_proxy_all);
    c_.motion_axis_proxy = proxy_.empty() ? nullptr : proxy_.data();
    // The engine is given no place for detection and tail_points_source. They still go through
    // flags() so that a wrong length or type is refused as for the other text columns, and the
    // result is thrown away.
    std::vector<std::uint8_t> unused;
    bool unused_all = false;
    auto any_text = [](std::string_view) { return false; };
    flags(get("detection"), "detection", any_text, unused, unused_all);
    flags(get("tail_points_source"), "tail_points_source", any_text, unused, unused_all);
  }

  // The reference and the pointers inside it are valid only as long as this object, so callers
  // keep it in a named variable until the features are built.
  const eth::TrackColumns& columns() const { return c_; }

 private:
  // NumPy's own error, for example for lists of uneven length, is replaced by one that names the
  // column.
  static py::array as_array(const py::module_& np, py::handle value, const char* key) {
    try {
      return np.attr("asarray")(value);
    } catch (py::error_already_set&) {
      throw py::type_error(std::string("points['") + key + "'] is not an array of numbers");
    }
  }

  // Integers and reals are numbers; truth values, texts and objects are not.
  static void check_numbers(const py::array& a, const char* key) {
    // The kinds f, i and u are reals, signed and unsigned integers. The test has to come before
    // the conversion in reals(), because forcecast would silently turn True into 1.0.
    const char kind = a.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u')
      throw py::type_error(std::string("points['") + key + "'] must hold numbers, not " +
                           py::str(a.dtype()).cast<std::string>());
  }

  // A column of numbers as dense float64: (N,), or (N, K) for a tail-point matrix.
  const double* reals(const py::module_& np, py::handle value, const char* key, std::size_t* width = nullptr) {
    if (value.is_none()) return nullptr;
    py::array a = as_array(np, value, key);
    check_numbers(a, key);
    // The number of dimensions is tested first, because an array without dimensions has no
    // shape(0) to read. With 100 samples a plain column must have shape (100,) and a matrix (100,
    // K).
    if (a.ndim() != (width ? 2 : 1) || a.shape(0) != n_)
      throw py::value_error(std::string("points['") + key + "'] must have shape (" + std::to_string(n_) +
                            (width ? ", K)" : ",)") + ", not " + shape_text(a));
    // A dense float64 array comes through without being converted, while float32, integer or
    // strided input is copied. The engine can then step through the memory as a plain double
    // array.
    auto dense = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    keep_.push_back(dense);
    if (width) *width = static_cast<std::size_t>(a.shape(1));
    return dense.data();
  }

  // One text (or None) for every sample, or one per sample; each distinct
  // text object is read once.
  template <typename Read>
  void flags(py::handle value, const char* key, Read read, std::vector<std::uint8_t>& out, bool& all) {
    // An absent column leaves both outputs as they were: an empty vector and a false flag.
    if (value.is_none()) return;
    if (py::isinstance<py::str>(value)) {
      all = read(value.cast<std::string_view>());
      return;
    }
    const std::string name = std::string("points['") + key + "']";
    if (!py::hasattr(value, "__len__") || !py::hasattr(value, "__iter__"))
      throw py::type_error(name + " must be a text or hold one text or None per sample, not " + type_name(value));
    // The length is compared before reading, so the usual mistake is reported with both numbers
    // before any text is looked at.
    if (static_cast<py::ssize_t>(py::len(value)) != n_)
      throw py::value_error(name + " must hold " + std::to_string(n_) + " entries, not " +
                            std::to_string(py::len(value)));
    out.reserve(static_cast<std::size_t>(n_));
    // The last item is held, so that a sequence that makes its items on the
    // fly cannot hand a new text at the address of the one before.
    py::object last;
    std::uint8_t last_flag = 0;
    for (auto item : value) {
      // Stops an iterable that yields more items than its length said. One that yields fewer is
      // caught after the loop.
      if (static_cast<py::ssize_t>(out.size()) == n_) break;
      // Compares objects, not characters: a list that repeats one text object 10000 times runs the
      // test on it once. Equal texts in different objects are read again, with the same result.
      if (item.ptr() != last.ptr()) {
        if (item.is_none()) last_flag = 0;
        else if (py::isinstance<py::str>(item)) last_flag = read(item.cast<std::string_view>()) ? 1 : 0;
        else throw py::type_error(name + " must hold texts or None, not " + type_name(item));
        last = py::reinterpret_borrow<py::object>(item);
      }
      out.push_back(last_flag);
    }
    // A length that its own iteration does not keep to would leave flags unread.
    if (static_cast<py::ssize_t>(out.size()) != n_)
      throw py::value_error(name + " gave " + std::to_string(out.size()) + " entries, not " + std::to_string(n_));
  }

  // The number of samples, taken from the frame column. reals() and flags() compare with it, so it
  // must be set before they are called.
  py::ssize_t n_ = 0;
  eth::TrackColumns c_;
  // The handles own the converted arrays that c_ points into. Moving them when the vector grows
  // does not move the array data.
  std::vector<py::array> keep_;
  std::vector<std::uint8_t> anatomical_, proxy_;
};

// A plain list of FrameFeature, which callers may extend, copy and compare.
// The records stay where the builder wrote them: each object shares the
// track's array, which lives until the last of them is freed. One allocation
// and copy per frame cost more than the frame's computation.
py::tuple features_result(std::pair<std::vector<eth::FrameFeature>, eth::Thresholds> built) {
  const BoundObjects<eth::FrameFeature> bound;
  // The vector is complete and must not grow from here on, because the Python objects hold
  // addresses of its elements.
  const auto records = std::make_shared<std::vector<eth::FrameFeature>>(std::move(built.first));
  // A list made with a size starts with empty slots, and PyList_SET_ITEM fills them without
  // releasing an old item. That is correct only because each slot is written once.
  py::list features(records->size());
  // Each shared_ptr points at one element but shares ownership of the whole array. Keeping a
  // single record of a long track therefore keeps all the track's records in memory.
  for (std::size_t i = 0; i < records->size(); ++i)
    PyList_SET_ITEM(features.ptr(), static_cast<py::ssize_t>(i),
                    bound.make(std::shared_ptr<eth::FrameFeature>(records, records->data() + i)));
  return py::make_tuple(std::move(features), thresholds_dict(built.second));
}

// build_frame_features of any of the accepted forms: a sequence of TrackPoint
// (or of dicts of their fields), a dict of columns or a structured array.
py::tuple build_features_of(py::handle points, py::handle point_type) {
  // Dicts are tested first since they can be iterated too, and would otherwise be read as a
  // sequence of their keys.
  if (py::isinstance<py::dict>(points)) {
    const ColumnArgs args(points, false);
    return features_result(eth::build_frame_features(args.columns()));
  }
  // A structured array is read by its field names like a dict of columns. A plain numeric array is
  // refused with its type and shape, since its rows say nothing about which number is which field.
  if (py::isinstance<py::array>(points)) {
    const auto a = py::reinterpret_borrow<py::array>(points);
    if (!a.dtype().attr("names").is_none()) {
      if (a.ndim() != 1) throw py::value_error("points must have shape (N,), not " + shape_text(a));
      const ColumnArgs args(points, true);
      return features_result(eth::build_frame_features(args.columns()));
    }
    throw py::type_error(
        "points must be a sequence of TrackPoint, a dict of columns or a structured array, not an array of " +
        py::str(a.dtype()).cast<std::string>() + " with shape " + shape_text(a));
  }
  if (py::isinstance<py::str>(points) || py::isinstance<py::bytes>(points) || !py::hasattr(points, "__iter__"))
    throw py::type_error("points must be a sequence of TrackPoint, a dict of columns or a structured array, not " +
                         type_name(points));
  const BoundObjects<eth::TrackPoint> bound;
  // Addresses only. The list below keeps the objects behind them alive until the features have
  // been built.
  std::vector<const eth::TrackPoint*> held;
  std::vector<py::object> alive;  // every point, also those made on the fly, until the features are built
  const std::size_t hint = length_hint(points);
  held.reserve(hint);
  alive.reserve(hint);
  std::size_t i = 0;
  for (auto item : points) {
    // Objects that are already TrackPoints are read where they are. An iterable may mix them with
    // dicts.
    const eth::TrackPoint* point = bound.find(item);
    if (point) {
      alive.push_back(py::reinterpret_borrow<py::object>(item));
    } else if (py::isinstance<py::dict>(item)) {
      // Calls the Python constructor with the dict's entries as keyword arguments, so a missing or
      // unknown field raises the same TypeError as a direct call to TrackPoint would.
      alive.push_back(point_type(**py::reinterpret_borrow<py::dict>(item)));
      // The address is that of the value behind the Python object, not of the handle in the
      // vector, so it stays good when alive grows.
      point = &alive.back().cast<const eth::TrackPoint&>();
    } else {
      throw py::type_error("points[" + std::to_string(i) + "] must be a TrackPoint or a dict of its fields, not " +
                           type_name(item));
    }
    held.push_back(point);
    ++i;
  }
  return features_result(eth::build_frame_features(std::span<const eth::TrackPoint* const>(held)));
}

std::optional<std::string> text_opt(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return path_text(v);
}

// None and an empty list both arrive at the engine as an empty vector, so a caller cannot tell it
// the two apart.
std::vector<std::string> keys_arg(py::handle keys) {
  std::vector<std::string> out;
  if (!keys.is_none())
    for (auto k : keys) out.push_back(k.cast<std::string>());
  return out;
}

// Reads the first two items as x and y. Further items are ignored, and a shorter sequence raises
// when the missing one is read.
eth::SchoolPoint point_arg(py::handle p) {
  auto seq = py::reinterpret_borrow<py::sequence>(p);
  return eth::SchoolPoint{seq[0].cast<double>(), seq[1].cast<double>()};
}

// The dispatcher sits above the engine, in agent_entry, as it reaches the
// modules built on the engine; these names stay here for the engine's
// callers and find it only when called.
py::object agent(const char* name) { return py::module_::import("agent_entry").attr(name); }

// Readers of loose values and the small texts the reports show.
void bind_value_readers(py::module_& m) {
  m.def(
      "safe_float",
      [](py::handle value, py::object fallback) -> py::object {
        // The fallback goes back as the very object that was passed and is not converted, so it
        // may be of any type, None included.
        auto x = eth::safe_float(from_python(value));
        return x ? py::object(py::float_(*x)) : fallback;
      },
      py::arg("value"), py::arg("default") = py::none(),
      "value as a finite float (numbers and number texts), else default.");
  m.def(
      "safe_int", [](py::handle value, std::int64_t fallback) { return eth::safe_int(from_python(value), fallback); },
      py::arg("value"), py::arg("default") = 0,
      "value as an int (numbers and number texts, rounded half to even), else default.");
  m.def(
      "safe_text", [](py::handle value) { return opt(eth::safe_text(from_python(value))); }, py::arg("value"),
      "value as trimmed text when it is a str that is not blank, else None.");
  m.def(
      "parse_number_list",
      [](py::handle value) {
        // An immutable sequence, as the samples' point series are.
        const std::vector<double> numbers = eth::parse_number_list(from_python(value));
        py::tuple out(numbers.size());
        for (std::size_t i = 0; i < numbers.size(); ++i) out[i] = py::float_(numbers[i]);
        return out;
      },
      py::arg("value"),
      "The finite numbers of value (a list, or a text of numbers separated by commas or blanks), as a tuple of float.");
  m.def(
      "percentile",
      [](const std::vector<double>& values, double pct, double fallback) {
        return eth::percentile(values, pct, fallback);
      },
      py::arg("values"), py::arg("pct"), py::arg("default") = 0.0,
      "The pct-th percentile (0 to 100, linear interpolation) of values, or default for an empty list.");
  m.def("utc_now_iso", &eth::utc_now_iso, "The current UTC time as an ISO 8601 text ending in Z.");
  m.def(
      "slug", [](const std::string& value) { return eth::slug(value); }, py::arg("value"),
      "value trimmed and in lower case, with every run of characters other than ASCII letters and digits made one "
      "underscore.");
  m.def(
      "label_for_state", [](const std::string& state) { return eth::label_for_state(state); }, py::arg("state"),
      "The display label of a state name: underscores made blanks, each word capitalised (\"burst_swim\" -> \"Burst "
      "Swim\").");
  m.def("label_sequence", &eth::label_sequence, py::arg("labels"),
        "The display labels of a sequence of state names, joined with \" -> \".");
  m.def(
      "pattern_confidence",
      [](std::int64_t count, double pct) { return std::string(eth::pattern_confidence(count, pct)); }, py::arg("count"),
      py::arg("pct"),
      "How sure a pattern is from its episode count and its share of the track in percent: \"high\" (5 or more, 20 % "
      "or more), \"moderate\" (2 or more, 8 % or more) or \"low\".");
}

// Records compare and hash by their fields in order, as frozen data classes
// do; there is no ordering between them.
template <class Record, class... Options>
void add_value_equality(py::class_<Record, Options...>& cls, std::vector<const char*> fields) {
  // Reads the fields through their Python attributes, in the given order. The lambda owns a copy
  // of the list of names, as the methods built from it live as long as the class. The attributes
  // must be hashable for __hash__ to work, which is why the tail points of a TrackPoint are handed
  // out as tuples.
  auto values = [fields](py::handle self) {
    py::tuple out(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) out[i] = self.attr(fields[i]);
    return out;
  };
  // NotImplemented, rather than False, lets Python ask the other operand as well. When neither
  // knows the answer, == falls back to identity.
  cls.def("__eq__", [values](py::handle self, py::handle other) -> py::object {
    if (!py::isinstance<Record>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(values(self).equal(values(other)));
  });
  // Uses the same fields as __eq__, so equal records have equal hashes. It has to be defined along
  // with __eq__, because pybind11 makes a class that defines only __eq__ unhashable.
  cls.def("__hash__", [values](py::handle self) { return py::hash(values(self)); });
}

// Track samples and the readers of track files and rows.
void bind_track_samples(py::module_& m) {
  // The members are read-only from Python. Records that can be hashed must not change while they
  // serve as keys in a dict or a set.
  py::class_<eth::TrackPoint> track_point(
      m, "TrackPoint",
      "One sample of a track: frame, time, position and, when known, pose points, zone and confidence.");
  track_point
      .def(py::init([](std::int64_t frame, double time_sec, double x, double y, std::optional<double> x_zone,
                       std::optional<double> y_zone, std::optional<std::string> detection, std::optional<double> head_x,
                       std::optional<double> head_y, std::optional<double> tail_tip_x, std::optional<double> tail_tip_y,
                       std::vector<double> tail_points_x, std::vector<double> tail_points_y,
                       std::optional<std::string> tail_points_semantics, std::optional<std::string> tail_points_source,
                       std::optional<std::string> body_axis_source, std::optional<double> native_pose_confidence) {
             // The members are filled by position, so this list has to follow the order of the
             // struct. Many neighbours share a type, and swapping two of them would still compile.
             // x_zone, y_zone and detection accept None but have no default below, so callers must
             // pass them.
             return eth::TrackPoint{frame,
                                    time_sec,
                                    x,
                                    y,
                                    x_zone,
                                    y_zone,
                                    std::move(detection),
                                    head_x,
                                    head_y,
                                    tail_tip_x,
                                    tail_tip_y,
                                    std::move(tail_points_x),
                                    std::move(tail_points_y),
                                    std::move(tail_points_semantics),
                                    std::move(tail_points_source),
                                    std::move(body_axis_source),
                                    native_pose_confidence};
           }),
           py::arg("frame"), py::arg("time_sec"), py::arg("x"), py::arg("y"), py::arg("x_zone"), py::arg("y_zone"),
           py::arg("detection"), py::arg("head_x") = py::none(), py::arg("head_y") = py::none(),
           py::arg("tail_tip_x") = py::none(), py::arg("tail_tip_y") = py::none(),
           py::arg("tail_points_x") = std::vector<double>{}, py::arg("tail_points_y") = std::vector<double>{},
           py::arg("tail_points_semantics") = py::none(), py::arg("tail_points_source") = py::none(),
           py::arg("body_axis_source") = py::none(), py::arg("native_pose_confidence") = py::none())
      .def_readonly("frame", &eth::TrackPoint::frame)
      .def_readonly("time_sec", &eth::TrackPoint::time_sec)
      .def_readonly("x", &eth::TrackPoint::x)
      .def_readonly("y", &eth::TrackPoint::y)
      .def_readonly("x_zone", &eth::TrackPoint::x_zone)
      .def_readonly("y_zone", &eth::TrackPoint::y_zone)
      .def_readonly("detection", &eth::TrackPoint::detection)
      .def_readonly("head_x", &eth::TrackPoint::head_x)
      .def_readonly("head_y", &eth::TrackPoint::head_y)
      .def_readonly("tail_tip_x", &eth::TrackPoint::tail_tip_x)
      .def_readonly("tail_tip_y", &eth::TrackPoint::tail_tip_y)
      .def_property_readonly("tail_points_x",
                             [](const eth::TrackPoint& p) { return py::tuple(py::cast(p.tail_points_x)); })
      .def_property_readonly("tail_points_y",
                             [](const eth::TrackPoint& p) { return py::tuple(py::cast(p.tail_points_y)); })
      .def_readonly("tail_points_semantics", &eth::TrackPoint::tail_points_semantics)
      .def_readonly("tail_points_source", &eth::TrackPoint::tail_points_source)
      .def_readonly("body_axis_source", &eth::TrackPoint::body_axis_source)
      .def_readonly("native_pose_confidence", &eth::TrackPoint::native_pose_confidence);
  // Lists the same fields as the constructor. A field missing here would make records that differ
  // only in it compare equal.
  add_value_equality(track_point,
                     {"frame", "time_sec", "x", "y", "x_zone", "y_zone", "detection", "head_x", "head_y", "tail_tip_x",
                      "tail_tip_y", "tail_points_x", "tail_points_y", "tail_points_semantics", "tail_points_source",
                      "body_axis_source", "native_pose_confidence"});

  m.def(
      "load_track_points",
      [](py::handle track_file) {
        // The path is read while the interpreter lock is held. The file is then read without it,
        // and the samples are turned into Python objects after the lambda has returned and the
        // lock is held again.
        const std::string path = path_text(track_file);
        py::gil_scoped_release release;
        return eth::load_track_points(path);
      },
      py::arg("track_file"),
      "Reads a track file (any of its stored forms) and returns its samples as a list of TrackPoint sorted by time, "
      "then frame; a file that cannot be read raises.");
  m.def(
      "parse_track_content", [](const std::string& content) { return documents(eth::parse_track_content(content)); },
      py::arg("content"),
      "The track rows of a track file's text content (a JSON track document or the legacy brace records), as a list of "
      "dicts.");
  m.def(
      "rows_from_json", [](py::handle value) { return documents(eth::rows_from_json(from_python(value))); },
      py::arg("value"),
      "The track rows of a parsed JSON track document (a list of rows, an object with a track_data list, or a "
      "multi-identity document's primary identity), as a list of dicts.");
  m.def(
      "parse_legacy_record", [](const std::string& raw) { return to_python(eth::parse_legacy_record(raw)); },
      py::arg("raw"), "One legacy track row text as a dict of its values, or None when it is no such row.");
  // The legacy track text grammar, compiled once at load for Python callers.
  py::module_ re = py::module_::import("re");
  // Group 1 is the key, and one of the other three holds the value: group 2 a quoted text, group 3
  // what stands inside np.float64(...), and group 4 a bare number or nan. For example 'x':
  // np.float64(12.5) gives x in group 1 and 12.5 in group 3.
  m.attr("FIELD_RE") = re.attr("compile")(
      R"re('([^']+)':\s*(?:'([^']*)'|np\.float64\(([^)]+)\)|(nan|[-+]?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)))re");
  // Matches a pair of braces with no other brace between them. Of nested braces it therefore finds
  // the innermost pair.
  m.attr("RECORD_RE") = re.attr("compile")(R"re(\{[^{}]*\})re");
}

// The body measures of one pose.
void bind_pose_metrics(py::module_& m) {
  m.def(
      "path_length",
      [](const std::vector<double>& xs, const std::vector<double>& ys) { return eth::path_length(xs, ys); },
      py::arg("xs"), py::arg("ys"),
      "The length of the path through the points (xs, ys), summing the steps between consecutive points.");
  m.def("perpendicular_distance_to_axis", &eth::perpendicular_distance_to_axis, py::arg("x"), py::arg("y"),
        py::arg("head_x"), py::arg("head_y"), py::arg("tail_x"), py::arg("tail_y"),
        "The distance of the point (x, y) from the line through the head and tail points.");
  m.def(
      "pose_metrics_for_point", [](const eth::TrackPoint& p) { return pose_dict(eth::pose_metrics_for_point(p)); },
      py::arg("point"),
      "The body measures of one TrackPoint's pose (body bend, tail amplitude, head-tail length, pose confidence), as a "
      "dict.");
}

// Freeing a FrameFeature object of the class itself in the common case (its
// holder made, no weak references, outside pybind11's table of addresses):
// only its holder is released. pybind11's own path looks the class's bases up
// again for every object; everything else (subclasses, weak references) still
// takes that path.
PyTypeObject* frame_feature_type = nullptr;
// The slot pybind11 had put into the type. bind_frame_feature saves it before installing
// frame_feature_dealloc, so it is set by the time an object can be freed.
destructor frame_feature_base_dealloc = nullptr;

// Runs for each record that Python drops. A track's features can be many thousands of objects, so
// the quick path does no more than release the holder and give back the memory.
extern "C" void frame_feature_dealloc(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // Each condition rules out a case with more to clean up: another type, a layout with separate
  // storage, a holder that was never built, an entry in the address table, weak references to
  // clear, or other objects kept alive by this one. Removing a test would skip that cleaning.
  if (type != frame_feature_type || !inst->simple_layout || !inst->simple_holder_constructed ||
      inst->simple_instance_registered || inst->weakrefs || inst->has_patients) {
    frame_feature_base_dealloc(self);
    return;
  }
  // Releasing the holder runs no Python code: the records hold no objects.
  using Holder = std::shared_ptr<eth::FrameFeature>;
  // The holder begins at slot 1, behind the value pointer. The value is not deleted directly,
  // because it may be one element of an array that other records share; the array goes when its
  // last holder is released.
  reinterpret_cast<Holder*>(&inst->simple_value_holder[1])->~Holder();
  inst->simple_holder_constructed = false;
  inst->simple_value_holder[0] = nullptr;
  // Instances of a type made at run time hold a reference to it, and it is given back here. The
  // type was read into a local variable beforehand, since self must not be touched after tp_free.
  type->tp_free(self);
  Py_DECREF(type);
}

// One frame's motion measures as a Python object.
void bind_frame_feature(py::module_& m) {
  // Held by shared_ptr: the records a build returns share one array.
  py::class_<eth::FrameFeature, std::shared_ptr<eth::FrameFeature>> frame_feature(
      m, "FrameFeature",
      "The motion measures of one frame of a track: time, speed, acceleration, turning "
      "speed, body measures, zone and motion state.");
  // Takes the fields in the order add_value_equality lists them below. A record made this way has
  // memory of its own and does not share an array.
  frame_feature
      .def(py::init([](std::int64_t frame, double time_sec, double x, double y, double speed, double acceleration,
                       std::optional<double> heading, double angular_speed, double head_tail, double centerline,
                       double bend, double tail_amplitude, double pose_confidence, bool has_pose,
                       const std::string& zone_label, const std::string& state_label, bool segment_start) {
             eth::FrameFeature f;
             f.frame = frame, f.time_sec = time_sec, f.x = x, f.y = y;
             f.speed_px_per_sec = speed, f.acceleration_px_per_sec2 = acceleration, f.heading_deg = heading;
             f.angular_speed_deg_per_sec = angular_speed, f.head_tail_length_px = head_tail;
             f.centerline_length_px = centerline, f.body_bend_index = bend, f.tail_amplitude_px = tail_amplitude;
             f.pose_confidence = pose_confidence, f.has_pose = has_pose;
             // The record's labels are views into text stored elsewhere. The two arguments are
             // gone after the call, so the labels have to point at interned copies instead.
             f.zone_label = eth::intern_label(zone_label), f.state_label = eth::intern_label(state_label);
             f.segment_start = segment_start;
             return f;
           }),
           py::arg("frame"), py::arg("time_sec"), py::arg("x"), py::arg("y"), py::arg("speed_px_per_sec"),
           py::arg("acceleration_px_per_sec2"), py::arg("heading_deg"), py::arg("angular_speed_deg_per_sec"),
           py::arg("head_tail_length_px"), py::arg("centerline_length_px"), py::arg("body_bend_index"),
           py::arg("tail_amplitude_px"), py::arg("pose_confidence"), py::arg("has_pose"), py::arg("zone_label"),
           py::arg("state_label"), py::arg("segment_start") = false)
      .def_readonly("frame", &eth::FrameFeature::frame)
      .def_readonly("time_sec", &eth::FrameFeature::time_sec)
      .def_readonly("x", &eth::FrameFeature::x)
      .def_readonly("y", &eth::FrameFeature::y)
      .def_readonly("speed_px_per_sec", &eth::FrameFeature::speed_px_per_sec)
      .def_readonly("acceleration_px_per_sec2", &eth::FrameFeature::acceleration_px_per_sec2)
      .def_readonly("heading_deg", &eth::FrameFeature::heading_deg)
      .def_readonly("angular_speed_deg_per_sec", &eth::FrameFeature::angular_speed_deg_per_sec)
      .def_readonly("head_tail_length_px", &eth::FrameFeature::head_tail_length_px)
      .def_readonly("centerline_length_px", &eth::FrameFeature::centerline_length_px)
      .def_readonly("body_bend_index", &eth::FrameFeature::body_bend_index)
      .def_readonly("tail_amplitude_px", &eth::FrameFeature::tail_amplitude_px)
      .def_readonly("pose_confidence", &eth::FrameFeature::pose_confidence)
      .def_readonly("has_pose", &eth::FrameFeature::has_pose)
      .def_property_readonly("zone_label", [](const eth::FrameFeature& f) { return std::string(f.zone_label); })
      .def_property_readonly("state_label", [](const eth::FrameFeature& f) { return std::string(f.state_label); })
      .def_readonly("segment_start", &eth::FrameFeature::segment_start);
  add_value_equality(frame_feature, {"frame", "time_sec", "x", "y", "speed_px_per_sec", "acceleration_px_per_sec2",
                                     "heading_deg", "angular_speed_deg_per_sec", "head_tail_length_px",
                                     "centerline_length_px", "body_bend_index", "tail_amplitude_px", "pose_confidence",
                                     "has_pose", "zone_label", "state_label", "segment_start"});
  // The order matters: the type's present slot must be saved before it is replaced. Saving it
  // afterwards would make frame_feature_dealloc call itself without end for the objects it passes
  // on.
  frame_feature_type = reinterpret_cast<PyTypeObject*>(frame_feature.ptr());
  frame_feature_base_dealloc = frame_feature_type->tp_dealloc;
  frame_feature_type->tp_dealloc = frame_feature_dealloc;
}

// Building frame features and the motion state of a frame.
void bind_frame_feature_functions(py::module_& m) {
  m.def(
      "build_frame_features",
      [](py::handle points) { return build_features_of(points, py::type::of<eth::TrackPoint>()); }, py::arg("points"),
      "The per-frame motion measures of a list of TrackPoint. Returns (the list of FrameFeature, the thresholds dict "
      "used to "
      "classify motion states).");
  m.def(
      "classify_motion_state",
      [](double speed, double acceleration, double angular_speed, py::dict thresholds) {
        // Each threshold is looked up only when its test is reached.
        auto t = [&thresholds](const char* key) { return thresholds[key].cast<double>(); };
        // The first test that holds decides, so the order is part of the result. With a pause
        // speed of 5, an explore speed of 10, a burst speed of 120 and a turn speed of 90, a frame
        // at speed 130 turning at 100 is a reorientation and not a burst. At speed 5 it is a pause
        // however fast it turns, since the bound itself still counts as a pause.
        if (speed <= t("pause_speed")) return "pause";
        if (angular_speed >= t("turn_speed") && speed >= t("explore_speed")) return "reorientation";
        if (speed >= t("burst_speed") || acceleration >= t("burst_acceleration")) return "burst_swim";
        if (speed >= t("cruise_speed")) return "cruise";
        return "exploratory_swim";
      },
      py::arg("speed"), py::arg("acceleration"), py::arg("angular_speed"), py::arg("thresholds"),
      "The motion state of a frame (\"pause\", \"reorientation\", \"burst_swim\", \"cruise\" or \"exploratory_swim\") "
      "from its speed, acceleration and turning speed under the thresholds dict.");
  m.def(
      "zone_label_for", [](const eth::TrackPoint& p) { return std::string(eth::zone_label_for(p)); }, py::arg("point"),
      "The arena zone of a TrackPoint from its zone coordinates in percent, a third of the arena each way "
      "(\"center_zone\", \"top_zone\", ...), or \"unmapped_zone\" without them.");
  m.def("angular_delta_degrees", &eth::angular_delta_degrees, py::arg("left"), py::arg("right"),
        "The smallest difference between two headings in degrees (0 to 180); 0.0 when either is None.");
}

// Episodes of frame features and the analysis of a whole track.
void bind_episodes_and_analysis(py::module_& m) {
  m.def(
      "summarize_episode",
      [](py::handle features, const std::string& label, const std::string& kind) {
        // Declared before the call and named, so that the records stay alive until the episode's
        // dict is finished.
        HeldFeatures held;
        return EpisodeDicts().make(eth::episode_of(features_of(features, held), label, kind));
      },
      py::arg("features"), py::arg("label"), py::arg("kind"),
      "The episode record (a dict: frames, times, speeds, body measures, dominant zone) of one non-empty run of frame "
      "features with its label and kind; raises ValueError for an empty run.");
  m.def(
      "build_episodes",
      [](py::handle features, double min_duration_sec) {
        HeldFeatures held;
        // The engine function is wrapped in a lambda to give make_all a callable with the three
        // arguments it passes. The features are read before the first episode is cut, so a wrong
        // item raises before a dict is made.
        return EpisodeDicts().make_all(
            [](std::span<const eth::FrameFeature* const> f, double d,
               const std::function<void(const eth::Episode&)>& t) { eth::for_each_motion_episode(f, d, t); },
            features_of(features, held), min_duration_sec);
      },
      py::arg("features"), py::arg("min_duration_sec") = 0.15,
      "The motion episodes of a list of frame features: runs of one motion state lasting at least min_duration_sec "
      "seconds, as a list of episode dicts.");
  m.def(
      "build_zone_episodes",
      [](py::handle features, double min_duration_sec) {
        // The same steps as in build_episodes, but the runs follow the zone label, and the
        // shortest run kept is 0.5 seconds by default and not 0.15.
        HeldFeatures held;
        return EpisodeDicts().make_all(
            [](std::span<const eth::FrameFeature* const> f, double d,
               const std::function<void(const eth::Episode&)>& t) { eth::for_each_zone_episode(f, d, t); },
            features_of(features, held), min_duration_sec);
      },
      py::arg("features"), py::arg("min_duration_sec") = 0.5,
      "The zone episodes of a list of frame features: runs in one arena zone lasting at least min_duration_sec "
      "seconds, as a list of episode dicts.");
  m.def(
      "examples_from_episodes",
      [](py::object track_id, py::handle episodes, py::object limit) {
        // Python's own slice and item look-ups: any whole number as the limit, a missing key is KeyError, and
        // the values are the episodes' own objects.
        auto cut = py::reinterpret_steal<py::object>(PySlice_New(Py_None, limit.ptr(), Py_None));
        if (!cut) throw py::error_already_set();
        py::object head = episodes[cut];
        py::list out;
        for (py::handle episode : head) {
          py::dict example;
          example["trackId"] = track_id;
          for (const char* key : {"startFrame", "endFrame", "startSec", "endSec"}) example[key] = episode[key];
          out.append(std::move(example));
        }
        return out;
      },
      py::arg("track_id"), py::arg("episodes"), py::arg("limit") = 5,
      "The first limit episodes of track track_id as pattern examples (a negative limit leaves that many out at the "
      "end). Returns a list of dicts.");
  m.def(
      "summarize_track",
      [](py::handle track_file, std::int64_t max_episodes) {
        const std::string path = path_text(track_file);
        // Declared outside the inner block because the result has to outlive it: the conversion to
        // Python objects below needs the interpreter lock, which is given up only inside the
        // block.
        Value doc;
        {
          py::gil_scoped_release release;
          doc = eth::summarize_track(path, max_episodes);
        }
        return to_python(doc);
      },
      py::arg("track_file"), py::arg("max_episodes") = 200,
      "The behaviour analysis of a track file: frame features summary, motion and zone episodes (at most max_episodes "
      "each) and state statistics. Returns the analysis dict.");
}

// The project's pattern catalog file.
void bind_pattern_catalog(py::module_& m) {
  m.def(
      "resolve_project_relative_path",
      [](py::handle project_path, const std::string& relative_path) {
        return py::module_::import("pathlib").attr("Path")(
            eth::resolve_project_relative_path(path_text(project_path), relative_path));
      },
      py::arg("project_path"), py::arg("relative_path"),
      "The absolute target of relative_path inside the project folder project_path, links resolved, as a pathlib.Path; "
      "raises ValueError for a path that leaves the project.");
  m.def(
      "default_catalog_path",
      [](py::handle project_path) {
        return py::module_::import("pathlib").attr("Path")(eth::default_catalog_path(path_text(project_path)));
      },
      py::arg("project_path"), "The project's behaviour pattern catalog file, as a pathlib.Path.");
  m.def(
      "read_catalog", [](py::handle path) { return to_python(eth::read_catalog(path_text(path))); }, py::arg("path"),
      "The pattern catalog in the file at path, as parsed, or a new empty catalog when nothing exists there; a file "
      "that is not UTF-8 or not JSON raises and stays as it is.");
  // The py::dict parameter makes pybind11 refuse anything that is not a dict before the lambda
  // runs, so such a call leaves the file on disk as it was.
  m.def(
      "write_catalog",
      [](py::handle path, py::dict catalog) {
        return to_python(eth::write_catalog(path_text(path), from_python(catalog)));
      },
      py::arg("path"), py::arg("catalog"),
      "Writes the catalog dict to path through a temporary sibling that is then renamed. Returns the written catalog.");
  // Both catalogs are converted to values first and the merged one is a new dict, so neither
  // argument is changed.
  m.def(
      "merge_catalog",
      [](py::dict existing, py::dict incoming) {
        return to_python(eth::merge_catalog(from_python(existing), from_python(incoming)));
      },
      py::arg("existing"), py::arg("incoming"),
      "The existing catalog with the incoming catalog's patterns added or replaced by id. Returns the merged catalog "
      "dict.");
}

// Finding patterns in a track, and the sequence report.
void bind_pattern_discovery(py::module_& m) {
  m.def(
      "discover_patterns",
      [](py::handle track_file, py::handle project_id, py::handle track_id) {
        py::object found =
            to_python(eth::discover_patterns(path_text(track_file), from_python(project_id), from_python(track_id)));
        // The primary pattern is the draft's first record itself, not a copy of it.
        py::list patterns = found["catalogDraft"]["patterns"];
        // After the conversion the primary pattern would be an equal but separate dict. Putting
        // the list's own first item there means that a change made through one is seen through the
        // other. The length is tested first, so an empty draft does not raise.
        if (!found["primaryPattern"].is_none() && py::len(patterns) > 0) found["primaryPattern"] = patterns[0];
        return found;
      },
      py::arg("track_file"), py::arg("project_id") = py::none(), py::arg("track_id") = py::none(),
      "Finds the recurring motion, zone and sequence patterns of a track file. Returns the discovery dict with the "
      "patterns and the track's analysis.");
  m.def(
      "build_motion_pattern",
      [](py::handle track_id, const std::string& label, py::handle episodes, double total) {
        return to_python(eth::build_motion_pattern(from_python(track_id), label, values_arg(episodes), total));
      },
      py::arg("track_id"), py::arg("label"), py::arg("episodes"), py::arg("total_duration"),
      "The pattern dict of one motion state label from its episodes, against the track's total_duration in seconds.");
  m.def(
      "build_zone_pattern",
      [](py::handle track_id, const std::string& label, py::handle episodes, double total) {
        return to_python(eth::build_zone_pattern(from_python(track_id), label, values_arg(episodes), total));
      },
      py::arg("track_id"), py::arg("label"), py::arg("episodes"), py::arg("total_duration"),
      "The pattern dict of one arena zone label from its episodes, against the track's total_duration in seconds.");
  m.def(
      "build_sequence_pattern",
      [](py::handle track_id, py::sequence sequence, py::handle windows, std::int64_t total) {
        if (py::len(sequence) != 2) throw py::value_error("sequence must hold two labels");
        // The converted episodes are collected completely before the pointers to them are taken.
        std::vector<Value> lefts, rights;
        for (auto w : windows) {
          auto pair = py::reinterpret_borrow<py::sequence>(w);
          lefts.push_back(from_python(pair[0]));
          rights.push_back(from_python(pair[1]));
        }
        // The windows are pairs of pointers into lefts and rights. Those vectors must not grow
        // from here on, since that could move the episodes and leave the pointers behind.
        std::vector<eth::EpisodeWindow> list;
        for (std::size_t i = 0; i < lefts.size(); ++i) list.emplace_back(&lefts[i], &rights[i]);
        return to_python(eth::build_sequence_pattern(from_python(track_id), sequence[0].cast<std::string>(),
                                                     sequence[1].cast<std::string>(), list, total));
      },
      py::arg("track_id"), py::arg("sequence"), py::arg("windows"), py::arg("total_transition_count"),
      "The pattern dict of one recurring sequence of states from its windows, against the track's "
      "total_transition_count.");
  m.def(
      "episode_matches_definition",
      [](py::handle episode, py::handle definition, const std::string& type) {
        // The engine answers with one document, which is taken apart into the tuple that Python
        // callers unpack.
        Value r = eth::episode_matches_definition(from_python(episode), from_python(definition), type);
        return py::make_tuple(to_python(r["matched"]), to_python(r["score"]), to_python(r["evidence"]));
      },
      py::arg("episode"), py::arg("definition"), py::arg("pattern_type"),
      "Whether an episode matches a catalog pattern's definition of pattern_type. Returns (matched, score, evidence).");
  m.def(
      "detect_catalog_patterns",
      [](py::handle track_file, py::handle catalog, py::handle track_id) {
        return to_python(
            eth::detect_catalog_patterns(path_text(track_file), from_python(catalog), from_python(track_id)));
      },
      py::arg("track_file"), py::arg("catalog"), py::arg("track_id") = py::none(),
      "Finds the catalog's patterns in a track file. Returns the detection dict with the matches per pattern.");
  // The report calls the module's summarize_track, label_sequence and
  // utc_now_iso as they are at the call, so a caller that replaced one has
  // its own called.
  const auto held = [&](const char* name) { return py::object(m.attr(name)).release().ptr(); };  // kept for good
  // The three functions must already be defined on m, so their binders have to run before this
  // one. The extra reference kept to each stops its address from being used again for another
  // object, which makes the address comparison below reliable.
  const std::array<PyObject*, 3> at_load{held("summarize_track"), held("label_sequence"), held("utc_now_iso")};
  m.def(
      "build_sequence_report",
      [m, at_load](py::dict request) {
        // Gives an empty object when the module still has the function it was loaded with, and
        // also when the name was deleted or set to None. A result that is not empty is therefore a
        // real replacement.
        const auto replaced = [&](const char* name, PyObject* loaded) {
          py::object now = py::getattr(m, name, py::none());
          return now.is_none() || now.ptr() == loaded ? py::object() : now;
        };
        const py::object summarize = replaced("summarize_track", at_load[0]);
        const py::object label = replaced("label_sequence", at_load[1]);
        const py::object stamp = replaced("utc_now_iso", at_load[2]);
        // With nothing replaced, the engine builds the whole report by itself. The code below goes
        // through the same steps one at a time, so that a replacement can be put into its place.
        if (!summarize && !label && !stamp) return to_python(eth::build_sequence_report(from_python(request)));
        const Value req = from_python(request);
        const auto track_file = eth::safe_text(zorvela::json::member(req, "trackFile"));
        if (!track_file) throw py::value_error("trackFile is required");
        // Without a trackId in the request the id is taken from the file name.
        const std::string track_id =
            eth::safe_text(zorvela::json::member(req, "trackId")).value_or(eth::track_file_stem(*track_file));
        // Both ways ask for up to 100000 episodes, so the report does not depend on the smaller
        // default limit of summarize_track, which is 200.
        const Value analysis = summarize ? from_python(summarize(*track_file, py::arg("max_episodes") = 100000))
                                         : eth::summarize_track(*track_file, 100000);
        // A member is set only for a function that was replaced. The lambdas refer to the local
        // variables label and stamp, so calls must not be kept beyond this call.
        eth::SequenceReportCalls calls;
        if (label)
          calls.label_sequence = [&](const std::vector<std::string>& ids) {
            return label(py::cast(ids)).cast<std::string>();
          };
        if (stamp) calls.utc_now_iso = [&] { return stamp().cast<std::string>(); };
        return to_python(eth::sequence_report_from_analysis(analysis, *track_file, track_id, calls));
      },
      py::arg("request"),
      "The behaviour sequence report (states, transitions and their rates) of the tracks a request dict names. Returns "
      "the report dict.");
}

// The errors the engine raises as Python exceptions.
void register_errors() {
  // A file or item a request names that does not exist is Python's own
  // FileNotFoundError; the module has no exception class of its own.
  // A write the file system refused raises what Python's open() and write
  // raise for the target, whatever temporary sibling it went through.
  py::register_exception_translator([](std::exception_ptr p) {
    // An exception of a type not listed here leaves the block uncaught, and that is how pybind11
    // learns that it should try the next translator.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const eth::NotFoundError& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const zorvela::fs::AtomicWriteError& e) {
      zorvela::binding::set_write_error(e);
    } catch (const std::filesystem::filesystem_error& e) {
      zorvela::binding::set_filesystem_error(e);
    }
  });
}

// The samples a behaviour model learns from and their feature vectors.
void bind_model_samples(py::module_& m) {
  m.attr("MODEL_VERSION") = eth::MODEL_VERSION;
  m.attr("MODEL_FEATURE_KEYS") = py::cast(eth::model_feature_keys());
  m.def(
      "build_model_samples_for_track",
      [](py::handle track_file, py::handle track_id, std::int64_t window) {
        // The two results come from one reading of the track, so the samples belong to the
        // analysis returned beside them.
        auto [samples, analysis] =
            eth::build_model_samples_for_track(path_text(track_file), text_opt(track_id), window);
        return py::make_tuple(documents(samples), to_python(analysis));
      },
      py::arg("track_file"), py::arg("track_id"), py::arg("window_episode_count"),
      "The behaviour model's samples of a track file: windows of window_episode_count consecutive episodes with their "
      "features. Returns (samples list, the track's analysis dict).");
  m.def(
      "episode_window_feature_map",
      [](py::handle window) {
        const auto episodes = values_arg(window);
        return to_python(eth::episode_window_feature_map(episodes));
      },
      py::arg("window"), "The feature values of one window of episodes, as a dict of feature name to float.");
  m.def(
      "feature_stats",
      [](py::handle samples, py::handle feature_keys) {
        return to_python(eth::feature_stats(values_arg(samples), keys_arg(feature_keys)));
      },
      py::arg("samples"), py::arg("feature_keys") = py::none(),
      "The mean and spread of each feature over samples (only feature_keys when given), as a dict.");
  m.def(
      "normalize_vector",
      [](py::handle vector, py::handle stats, py::handle feature_keys) {
        return eth::normalize_vector(from_python(vector), from_python(stats), keys_arg(feature_keys));
      },
      py::arg("vector"), py::arg("stats"), py::arg("feature_keys") = py::none(),
      "The sample's feature vector scaled by the feature stats, as a list of float.");
  m.def(
      "euclidean", [](const std::vector<double>& l, const std::vector<double>& r) { return eth::euclidean(l, r); },
      py::arg("left"), py::arg("right"), "The Euclidean distance between two vectors of equal length.");
  m.def(
      "mean_vector",
      [](const std::vector<std::vector<double>>& vectors, std::optional<std::int64_t> width) {
        // None is passed on as 0, so an explicit width of 0 means the same: the width of the first
        // vector.
        return eth::mean_vector(vectors, width.value_or(0));
      },
      py::arg("vectors"), py::arg("width") = py::none(),
      "The element-wise mean of vectors (of width values; None: the first vector's width), as a list of float.");
  m.def(
      "metadata_text",
      [](py::handle metadata, py::handle keys) {
        return opt(eth::metadata_text(from_python(metadata), keys_arg(keys)));
      },
      py::arg("metadata"), py::arg("keys"),
      "The first non-blank text of the metadata dict under any of keys, or None.");
  m.def(
      "scientific_unit_from_metadata",
      [](const std::string& track_id, py::handle metadata) {
        return to_python(eth::scientific_unit_from_metadata(track_id, from_python(metadata)));
      },
      py::arg("track_id"), py::arg("metadata"),
      "The independent unit (animal, clutch, session) a track belongs to, from its metadata, as a dict.");
  m.def(
      "build_independent_unit_split",
      [](py::handle summaries) { return to_python(eth::build_independent_unit_split(values_arg(summaries))); },
      py::arg("track_summaries"),
      "Splits the tracks into training and held-out parts by independent unit, so no unit is in both. Returns the "
      "split dict.");
}

// Clustering the samples into prototypes and judging them.
void bind_model_prototypes(py::module_& m) {
  m.def(
      "train_kmeans",
      [](const std::vector<std::vector<double>>& vectors, const py::int_& cluster_count,
         const py::int_& max_iterations) {
        // The counts are taken as Python ints and narrowed here. With a plain 64-bit parameter
        // pybind11 would refuse a value such as 10**30 with a TypeError; this way it acts as the
        // largest 64-bit number.
        auto [assignments, centers] =
            eth::train_kmeans(vectors, saturated_int(cluster_count), saturated_int(max_iterations));
        return py::make_tuple(py::cast(assignments), py::cast(centers));
      },
      py::arg("normalized_vectors"), py::arg("cluster_count"), py::arg("max_iterations") = 30,
      "k-means clustering of the normalised vectors into cluster_count clusters, at most max_iterations rounds. "
      "Returns (the cluster of each vector, the cluster centres).");
  m.def("most_common_text", &eth::most_common_text, py::arg("values"), py::arg("default") = "unknown",
        "The most frequent text of values, or default for an empty list.");
  m.def(
      "prototype_from_members",
      [](std::int64_t index, py::handle members, const std::vector<double>& center) {
        return to_python(eth::prototype_from_members(index, values_arg(members), center));
      },
      py::arg("prototype_index"), py::arg("members"), py::arg("center_normalized"),
      "The prototype dict of one cluster: its index, members (samples) and normalised centre, with its dominant "
      "states.");
  m.def(
      "prototype_label_descriptor",
      [](py::handle prototype) { return eth::prototype_label_descriptor(from_python(prototype)); },
      py::arg("prototype"), "A short readable label of a prototype from its dominant states.");
  m.def(
      "disambiguate_prototype_labels",
      [](py::list prototypes) {
        // The engine renames these copies, and the loop further down carries the changes over to
        // the caller's dicts.
        auto records = values_arg(prototypes);
        std::vector<Value> before;
        // Remembers the labels as they were, with null for a record that has none, so that the
        // changed ones can be told apart afterwards.
        for (const Value& r : records) before.push_back(r.is_object() && r.contains("label") ? r["label"] : Value());
        eth::disambiguate_prototype_labels(records);
        for (std::size_t i = 0; i < records.size(); ++i) {
          // Only the renamed records change, and only in these two keys: the
          // rest of each record stays the caller's own objects.
          if (!records[i].contains("baseLabel") || records[i]["label"] == before[i]) continue;
          py::dict target = prototypes[i].cast<py::dict>();
          target["baseLabel"] = to_python(records[i]["baseLabel"]);
          target["label"] = to_python(records[i]["label"]);
        }
      },
      py::arg("prototypes"), "Makes the labels of the prototypes unique in place, numbering repeats. Returns None.");
  m.def(
      "nearest_prototype_for_vector",
      [](const std::vector<double>& vector, py::list prototypes) {
        // The engine returns the position and the distance. The position is used on the caller's
        // own list, so the prototype handed back is the caller's object and not a converted copy.
        const auto nearest = eth::nearest_prototype_for_vector(vector, values_arg(prototypes));
        if (!nearest) return py::make_tuple(py::none(), py::none());
        return py::make_tuple(prototypes[nearest->first], nearest->second);
      },
      py::arg("vector"), py::arg("prototypes"),
      "The prototype nearest to the normalised vector. Returns (prototype, distance), or (None, None) without "
      "prototypes.");
  m.def(
      "evaluate_frozen_detector_samples",
      [](py::handle samples, py::handle stats, py::handle prototypes, double min_score) {
        return to_python(eth::evaluate_frozen_detector_samples(values_arg(samples), from_python(stats),
                                                               values_arg(prototypes), min_score));
      },
      py::arg("samples"), py::arg("stats"), py::arg("prototypes"), py::arg("min_score"),
      "How well the frozen prototypes recognise held-out samples with scores at least min_score. Returns the "
      "evaluation dict.");
  m.def(
      "attach_bootstrap_stability",
      [](py::list prototypes, py::handle train_samples, std::int64_t cluster_count, std::int64_t iterations) {
        // The stability is worked out on copies. It is then written to the caller's dicts by
        // index, which is why the argument has to be a list of dicts and not just something that
        // can be iterated.
        auto records = values_arg(prototypes);
        Value summary = eth::attach_bootstrap_stability(records, values_arg(train_samples), cluster_count, iterations);
        for (std::size_t i = 0; i < records.size(); ++i)
          prototypes[i].cast<py::dict>()["stability"] = to_python(records[i]["stability"]);
        return to_python(summary);
      },
      py::arg("prototypes"), py::arg("train_samples"), py::arg("cluster_count"), py::arg("iterations") = 24,
      "Adds each prototype's stability over iterations bootstrap retrainings of the training samples. Returns the "
      "stability summary dict.");
}

// Where the project keeps its models, reading them and training one.
void bind_model_store(py::module_& m) {
  // Defines one Python function per path helper. The function pointer is captured by value,
  // because the bound lambda lives on after path_fn has gone out of scope.
  auto path_fn = [&m](const char* name, std::string (*fn)(const std::string&), const char* doc) {
    m.def(
        name,
        [fn](py::handle project_path) {
          return py::module_::import("pathlib").attr("Path")(fn(path_text(project_path)));
        },
        py::arg("project_path"), doc);
  };
  path_fn("default_model_dir", &eth::default_model_dir,
          "The folder of behaviour models of the project at project_path, as a pathlib.Path.");
  path_fn("default_latest_model_path", &eth::default_latest_model_path,
          "The latest behaviour model file of the project at project_path, as a pathlib.Path.");
  path_fn("default_detection_dir", &eth::default_detection_dir,
          "The folder of behaviour model detections of the project at project_path, as a pathlib.Path.");
  path_fn("default_label_model_dir", &eth::default_label_model_dir,
          "The folder of supervised behaviour label models of the project at project_path, as a pathlib.Path.");
  path_fn("default_latest_label_model_path", &eth::default_latest_label_model_path,
          "The latest supervised behaviour label model file of the project at project_path, as a pathlib.Path.");
  path_fn("default_ethogram_ledger_path", &eth::default_ethogram_ledger_path,
          "The ethogram label ledger file of the project at project_path, as a pathlib.Path.");
  path_fn("default_active_learning_queue_path", &eth::default_active_learning_queue_path,
          "The active-learning queue file of the project at project_path, as a pathlib.Path.");
  path_fn("default_behavior_qc_dashboard_path", &eth::default_behavior_qc_dashboard_path,
          "The behaviour quality dashboard file of the project at project_path, as a pathlib.Path.");
  m.def(
      "model_id_from_label", [](std::optional<std::string> label) { return eth::model_id_from_label(label); },
      py::arg("label"),
      "A model id: the slug of label (\"behavior_model\" when it is None or empty), a hyphen and the UTC time stamp.");
  m.def(
      "feature_keys_from_model", [](py::handle model) { return eth::feature_keys_from_model(from_python(model)); },
      py::arg("model"), "The feature names a behaviour model was trained on, as a list of str.");
  m.def(
      "sample_vector_for_feature_keys",
      [](py::handle sample, py::handle keys) {
        return eth::sample_vector_for_feature_keys(from_python(sample), keys_arg(keys));
      },
      py::arg("sample"), py::arg("feature_keys"),
      "The sample's values of feature_keys, in that order, as a list of float.");
  m.def(
      "read_behavior_model",
      [](py::handle project_path, py::handle model_id, py::handle model_path) {
        // text_opt turns None into an empty optional, so the engine can tell an argument that was
        // not given from an empty text.
        auto [model, path] = eth::read_behavior_model(text_opt(project_path), text_opt(model_id), text_opt(model_path));
        return py::make_tuple(to_python(model), py::module_::import("pathlib").attr("Path")(path));
      },
      py::arg("project_path"), py::arg("model_id") = py::none(), py::arg("model_path") = py::none(),
      "Reads the project's behaviour model model_id (or the file model_path; neither: the latest). Returns (model "
      "dict, its path).");
  m.def(
      "list_behavior_models",
      [](py::handle project_path) { return to_python(eth::list_behavior_models(path_text(project_path))); },
      py::arg("project_path"), "The project's behaviour models with their ids, labels and dates, as a dict.");
  m.def(
      "request_track_files", [](py::handle request) { return eth::request_track_files(from_python(request)); },
      py::arg("request"), "The track file paths a request dict names, as a list of str.");
  m.def(
      "request_track_ids",
      [](py::handle request, const std::vector<std::string>& files) {
        return eth::request_track_ids(from_python(request), files);
      },
      py::arg("request"), py::arg("track_files"),
      "The track ids a request dict gives for its track_files (the file names when it gives none), as a list of str.");
  m.def(
      "train_behavior_model",
      [](py::handle request) {
        // The request is converted before the lock is given up, as reading Python objects without
        // it is not allowed. From then on the training works on its own copy, and other Python
        // threads can run or even change the dict.
        const Value r = from_python(request);
        Value result;
        {
          py::gil_scoped_release release;
          result = eth::train_behavior_model(r);
        }
        return to_python(result);
      },
      py::arg("request"),
      "Trains an unsupervised behaviour model from the tracks a request dict names and stores it in the project. "
      "Returns the model summary dict.");
}

// Saving a model, finding its motifs in tracks and validating them.
void bind_model_detections(py::module_& m) {
  m.attr("MODEL_DETECTION_VERSION") = eth::MODEL_DETECTION_VERSION;
  m.def(
      "write_behavior_model",
      [](py::handle project_path, py::handle model_path, py::dict model) {
        Value doc = from_python(model);
        // The file is written before the caller's dict is touched. If the write throws, model
        // keeps its old updatedAt.
        Value result = eth::write_behavior_model(text_opt(project_path), path_text(model_path), doc);
        model["updatedAt"] = to_python(doc["updatedAt"]);  // the caller's document carries the new time
        return to_python(result);
      },
      py::arg("project_path"), py::arg("model_path"), py::arg("model"),
      "Writes the model dict to model_path in the project and makes it the latest. Returns the stored summary dict.");
  m.def(
      "detect_behavior_model_patterns",
      [](py::handle track_file, py::handle model, py::handle track_id, py::handle min_score) {
        // The conversion returns -1.0 both for an error and for a real -1.0, so the error flag has
        // to be asked too. The argument is taken as a plain object so that the one passed can be
        // put into the result unchanged.
        const double threshold = PyFloat_AsDouble(min_score.ptr());
        if (threshold == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        py::dict doc = to_python(eth::detect_behavior_model_patterns(path_text(track_file), from_python(model),
                                                                     text_opt(track_id), threshold));
        doc["minScore"] = min_score;  // the argument as passed, 0 stays 0
        return doc;
      },
      py::arg("track_file"), py::arg("model"), py::arg("track_id") = py::none(), py::arg("min_score") = 0.2,
      "Finds the model's prototypes in a track file, keeping matches with scores at least min_score. Returns the "
      "detection dict.");
  m.attr("MODEL_DETECTIONS_LIST_VERSION") = eth::MODEL_DETECTIONS_LIST_VERSION;
  m.attr("MOTIF_VALIDATION_REPORT_VERSION") = eth::MOTIF_VALIDATION_REPORT_VERSION;
  m.def(
      "list_behavior_model_detections",
      [](py::handle project_path) { return to_python(eth::list_behavior_model_detections(path_text(project_path))); },
      py::arg("project_path"), "The project's stored behaviour model detections, as a dict.");
  m.def(
      "build_motif_validation_report",
      [](py::handle request) { return to_python(eth::build_motif_validation_report(from_python(request))); },
      py::arg("request"),
      "The validation report of a behaviour model's motifs on the tracks a request dict names. Returns the report "
      "dict.");
  m.def(
      "rename_behavior_model_prototype",
      [](py::handle request) {
        const Value r = from_python(request);
        Value result;
        {
          py::gil_scoped_release release;  // it may wait for another writer's lock
          result = eth::rename_behavior_model_prototype(r);
        }
        // The prototype handed back is the record inside the returned model.
        py::object out = to_python(result);
        const py::dict model = out["model"];
        // After the conversion the renamed prototype exists twice, once alone and once in the
        // model. The first equal record of the model replaces the separate one. A model without a
        // prototypes member leaves the reply as it is.
        if (model.contains("prototypes"))
          for (auto p : py::list(model["prototypes"]))
            if (p.equal(out["prototype"])) {
              out["prototype"] = p;
              break;
            }
        return out;
      },
      py::arg("request"),
      "Renames one prototype of a stored behaviour model as a request dict asks. Returns the updated model summary "
      "dict.");
}

// The leading rows of a record (its top list) are rows of its full list
// itself, not equal copies.
void share_rows(py::handle record, const char* top_key, const char* all_key) {
  // The two lists are the record's own, so replacing an item of top changes the record. Each top
  // row takes the first full row that equals it. If no row is equal, the separate copy stays.
  const py::list all = record[all_key], top = record[top_key];
  for (std::size_t i = 0; i < top.size(); ++i)
    for (auto row : all)
      if (row.equal(top[i])) {
        top[i] = row;
        break;
      }
}

// Pattern rates per group of tracks and their comparison.
void bind_group_patterns(py::module_& m) {
  m.attr("GROUP_PATTERN_VERSION") = eth::GROUP_PATTERN_VERSION;
  m.def(
      "group_metadata_for_track",
      [](const std::string& track_id, py::handle metadata_by_id) {
        return to_python(eth::group_metadata_for_track(track_id, from_python(metadata_by_id)));
      },
      py::arg("track_id"), py::arg("metadata_by_id"),
      "The group metadata of track track_id from metadata_by_id, as a dict.");
  m.def(
      "prototype_lookup",
      [](py::handle model) {
        // The model's own prototype dicts, not copies of them.
        const auto positions = eth::prototype_positions(from_python(model));
        py::dict index;
        // Returning early means that a model without prototypes gives an empty dict, and the
        // lookup of model["prototypes"] below is not tried on it.
        if (positions.empty()) return index;
        const py::object prototypes = model["prototypes"];
        for (const auto& [id, i] : positions) index[py::str(id)] = prototypes[py::int_(i)];
        return index;
      },
      py::arg("model"), "The model's own prototype dicts by id, as a dict.");
  m.def(
      "per_track_pattern_rates",
      [](py::handle detection, py::handle model, py::handle metadata) {
        return to_python(
            eth::per_track_pattern_rates(from_python(detection), from_python(model), from_python(metadata)));
      },
      py::arg("detection"), py::arg("model"), py::arg("metadata"),
      "How often each prototype occurs per minute in one track's detection, with the track's metadata. Returns a "
      "dict.");
  m.def(
      "summarize_group_patterns",
      [](py::handle group_tracks, py::handle model) {
        const Value tracks = from_python(group_tracks);
        // A dict would also convert to a value with begin() and end(), so its members would be
        // taken for tracks. The check makes that a TypeError.
        if (!tracks.is_array()) throw py::type_error("group_tracks must be a list");
        py::object summary = to_python(
            eth::summarize_group_patterns(std::vector<Value>(tracks.begin(), tracks.end()), from_python(model)));
        share_rows(summary, "topPatterns", "patterns");
        return summary;
      },
      py::arg("group_tracks"), py::arg("model"),
      "The pattern rates of a group's tracks combined (means and spreads per prototype). Returns the group summary "
      "dict.");
  m.def(
      "compare_group_patterns",
      [](py::handle group_summary, const std::string& control_name, py::handle control_tracks, py::handle model) {
        const Value controls = from_python(control_tracks);
        if (!controls.is_array()) throw py::type_error("control_tracks must be a list");
        // The comparison is converted once and topContrasts is then made to share its rows with
        // contrasts, as summarize_group_patterns does with its patterns.
        py::object result = to_python(eth::compare_group_patterns(from_python(group_summary), control_name,
                                                                  std::vector<Value>(controls.begin(), controls.end()),
                                                                  from_python(model)));
        share_rows(result, "topContrasts", "contrasts");
        return result;
      },
      py::arg("group_summary"), py::arg("control_name"), py::arg("control_tracks"), py::arg("model"),
      "Compares a group's pattern rates with the control group's. Returns the comparison dict with differences and "
      "effect sizes.");
  m.def(
      "group_pattern_rate_vector",
      [](py::handle group_summary, const std::vector<std::string>& prototype_ids) {
        return eth::group_pattern_rate_vector(from_python(group_summary), prototype_ids);
      },
      py::arg("group_summary"), py::arg("prototype_ids"),
      "A group summary's rates of the prototypes prototype_ids, in that order, as a list of float.");
  m.def("cosine_similarity", &eth::cosine_similarity, py::arg("left"), py::arg("right"),
        "The cosine similarity of two vectors; 0.0 when either has no length.");
  m.def(
      "similarity_band", [](double score) { return std::string(eth::similarity_band(score)); }, py::arg("score"),
      "The band of a similarity score: \"near_duplicate_profile\" (0.95 or more), \"highly_similar\" (0.85), "
      "\"moderately_similar\" (0.7), \"weakly_similar\" (0.5) or \"distinct_profile\".");
  m.def(
      "compute_group_pattern_similarities",
      [](py::handle group_summaries, py::handle model) {
        const Value groups = from_python(group_summaries);
        // The same check as in the two functions above, here for the summaries of the groups.
        if (!groups.is_array()) throw py::type_error("group_summaries must be a list");
        return to_python(eth::compute_group_pattern_similarities(std::vector<Value>(groups.begin(), groups.end()),
                                                                 from_python(model)));
      },
      py::arg("group_summaries"), py::arg("model"),
      "The similarity record of the groups' pattern rates (method, pairs, matrix, ...) as a dict.");
  m.def(
      "group_pattern_markdown",
      // Counts past 64 bits keep their digits, as str() shows them.
      [](py::handle report) { return eth::group_pattern_markdown(zorvela::binding::whole_from_python(report)); },
      py::arg("report"), "The group pattern report dict as a Markdown text.");
  m.def(
      "save_group_pattern_artifacts",
      [](py::handle project_path, py::handle report) {
        return to_python(
            eth::save_group_pattern_artifacts(path_text(project_path), zorvela::binding::whole_from_python(report)));
      },
      py::arg("project_path"), py::arg("report"),
      "Writes the group pattern report (JSON and Markdown) into the project. Returns the written files' paths.");
  m.def(
      "aggregate_behavior_model_group_patterns",
      [](py::handle request) { return to_python(eth::aggregate_behavior_model_group_patterns(from_python(request))); },
      py::arg("request"),
      "Compares the pattern rates of the groups a request dict names under one behaviour model. Returns the report "
      "dict.");
}

// A sequence of numbers read once in order: any iterable but a text or a map.
Value numbers_arg(py::handle values) {
  // Lists and tuples go on as they are, and so do texts, bytes, dicts and values that cannot be
  // iterated, so that the engine can judge them. Other iterables, such as a generator or a set,
  // become a list first.
  if (py::isinstance<py::list>(values) || py::isinstance<py::tuple>(values) || py::isinstance<py::str>(values) ||
      py::isinstance<py::bytes>(values) || py::isinstance<py::dict>(values) || !py::hasattr(values, "__iter__"))
    return from_python(values);
  // This uses up a one-pass iterable, so a caller that needs the numbers a second time has to make
  // the list itself, as median_value does.
  return from_python(py::list(py::reinterpret_borrow<py::object>(values)));
}

// A whole number past 64 bits, or a truth value, which the value records
// cannot give back as the element itself.
bool holds_wide_int(py::handle items) {
  // Anything but a list or a tuple gives false. median_value has turned other iterables into a
  // list before it asks.
  if (!py::isinstance<py::list>(items) && !py::isinstance<py::tuple>(items)) return false;
  for (py::handle item : items) {
    // Truth values are tested first because bool is a subclass of int, so PyLong_Check accepts
    // them as well.
    if (PyBool_Check(item.ptr())) return true;
    if (!PyLong_Check(item.ptr())) continue;
    int overflow = 0;
    // The number itself is not needed, only whether it fits: 2**63 - 1 leaves the flag at 0 and
    // 2**63 sets it to 1.
    PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    if (overflow != 0) return true;
  }
  return false;
}

// The median of such values on the numbers themselves: the middle one of an
// odd count is that element exactly.
py::object wide_median(py::handle items) {
  const py::object isfinite = py::module_::import("math").attr("isfinite");
  py::list kept;
  // Leaves out nan and the infinities. A nan compares false with every number and would leave the
  // sorted order undefined.
  for (py::handle item : items)
    if (isfinite(item).cast<bool>()) kept.append(item);
  const std::size_t n = kept.size();
  if (n == 0) return py::float_(0.0);
  // Sorts with Python's own comparison, which is exact for whole numbers of any length.
  kept.attr("sort")();
  const py::object round = py::module_::import("builtins").attr("round");
  // With the three values 1, 2**70 and 2**71 the middle index is 3 / 2 = 1, and 2**70 is returned
  // with all its digits. A float in the middle is rounded, so 1.23456789 becomes 1.234568.
  if (n % 2) {
    py::object middle = kept[n / 2];
    return PyFloat_Check(middle.ptr()) ? round(middle, 6) : middle;
  }
  // For an even count the two middle items are added as Python numbers, so the sum cannot overflow
  // 64 bits. The true division then gives a float even when the half is whole.
  return round(
      py::reinterpret_steal<py::object>(PyNumber_TrueDivide((kept[n / 2 - 1] + kept[n / 2]).ptr(), py::int_(2).ptr())),
      6);
}

// The summary statistics and CSV cells of the reports.
void bind_report_statistics(py::module_& m) {
  m.def(
      "median_value",
      [](py::handle values) -> py::object {
        // Read once: a one-pass iterable is kept as a list for both readings.
        py::object items = py::reinterpret_borrow<py::object>(values);
        // The list made here is what both numbers_arg and holds_wide_int read. Without it, a
        // generator would be empty at the second reading.
        if (!py::isinstance<py::list>(values) && !py::isinstance<py::tuple>(values) &&
            !py::isinstance<py::str>(values) && !py::isinstance<py::bytes>(values) &&
            !py::isinstance<py::dict>(values) && py::hasattr(values, "__iter__"))
          items = py::list(items);
        // Runs even when its result is then replaced by that of wide_median, because it is the
        // step that checks the items.
        const Value median = eth::median_value(numbers_arg(items));  // refuses what is no number
        if (holds_wide_int(items)) return wide_median(items);
        return to_python(median);
      },
      py::arg("values"),
      "The median of the finite numbers of values, rounded to 6 places (an odd count of whole numbers stays whole); "
      "0.0 when there are none.");
  m.def(
      "mean_value", [](py::handle values) { return to_python(eth::mean_value(numbers_arg(values))); },
      py::arg("values"), "The mean of the finite numbers of values, rounded to 6 places; 0.0 when there are none.");
  m.def(
      "std_value", [](py::handle values) { return to_python(eth::std_value(numbers_arg(values))); }, py::arg("values"),
      "The population standard deviation of the finite numbers of values, rounded to 6 places; 0.0 when there are "
      "fewer than two.");
  m.def(
      "cohen_d",
      [](py::handle left, py::handle right) { return to_python(eth::cohen_d(numbers_arg(left), numbers_arg(right))); },
      py::arg("left"), py::arg("right"),
      "Cohen's d effect size of left against right (lists of numbers), or None when either has fewer than two values.");
  m.def(
      "csv_cell", [](py::handle value) { return eth::csv_cell(cell_value(value)); }, py::arg("value"),
      "value as one CSV cell, quoted when needed.");
  m.def(
      "csv_rows",
      [](py::handle rows, const std::vector<std::string>& columns) {
        std::vector<Value> values;
        // Each row is reduced to plain values here, before the engine writes the text, so rows may
        // be of different mapping types.
        for (auto row : rows) {
          const bool mapping =
              py::isinstance<py::dict>(row) || (PyMapping_Check(row.ptr()) && py::hasattr(row, "keys"));
          // A row that is no mapping is passed on as it is, and the engine decides what to make of
          // it.
          if (!mapping) {
            values.push_back(from_python(row));
            continue;
          }
          // Only the listed columns are read, from any mapping: a key outside
          // them, whatever its value, leaves the line as it is. Whole numbers
          // past 64 bits keep their digits (a double has lost them).
          py::dict cells;
          for (const auto& column : columns) {
            py::str key(column);
            // A missing column is skipped instead of being looked up. That avoids a KeyError, and
            // a mapping that creates entries on access does not gain a key from being written out.
            if (!row.contains(key)) continue;
            py::object item = row[key];
            cells[key] = is_wide_int(item) ? py::object(py::str(item)) : item;
          }
          values.push_back(from_python(cells));
        }
        return eth::csv_rows(values, columns);
      },
      py::arg("rows"), py::arg("columns"), "rows (mappings) as CSV text with the given columns as header.");
}

// Label records and the samples they cover.
void bind_label_records(py::module_& m) {
  m.attr("SUPERVISED_LABEL_MODEL_VERSION") = eth::SUPERVISED_LABEL_MODEL_VERSION;
  m.attr("SUPERVISED_LABEL_DETECTION_VERSION") = eth::SUPERVISED_LABEL_DETECTION_VERSION;
  m.def(
      "request_label_records",
      [](py::handle request) { return documents(eth::request_label_records(from_python(request))); },
      py::arg("request"), "The behaviour label records a request dict carries or names, as a list of dicts.");
  m.def(
      "interval_overlap_fraction",
      [](py::handle sample, py::handle label_record) {
        return eth::interval_overlap_fraction(from_python(sample), from_python(label_record));
      },
      py::arg("sample"), py::arg("label_record"),
      "The share of a sample's time interval that a label record's interval covers, from 0.0 to 1.0.");
  m.def(
      "label_record_overlaps_interval",
      [](py::handle record, double start_sec, double end_sec) {
        return eth::label_record_overlaps_interval(from_python(record), start_sec, end_sec);
      },
      py::arg("record"), py::arg("start_sec"), py::arg("end_sec"),
      "True when the label record's interval overlaps the time interval from start_sec to end_sec.");
  m.def(
      "attach_supervised_labels",
      [](py::handle samples, py::handle label_records, double min_overlap) {
        return documents(eth::attach_supervised_labels(values_arg(samples), values_arg(label_records), min_overlap));
      },
      py::arg("samples"), py::arg("label_records"), py::arg("min_overlap"),
      "The samples that label records cover by at least min_overlap, each with its label. Returns a list of dicts.");
}

// Supervised label models: training, reading and detecting.
void bind_supervised_label_models(py::module_& m) {
  m.def(
      "supervised_label_prototypes",
      [](py::list labeled_samples, py::handle stats, py::handle feature_keys) {
        // The engine adds the working vectors to these copies, and the loop below writes them to
        // the caller's dicts. The argument therefore has to be a list of dicts.
        auto samples = values_arg(labeled_samples);
        auto prototypes = eth::supervised_label_prototypes(samples, from_python(stats), keys_arg(feature_keys));
        // The caller's sample dicts carry the working vectors afterwards.
        for (std::size_t i = 0; i < samples.size(); ++i) {
          // A sample to which the engine gave no vector is passed over, and its dict stays as it
          // was.
          if (!samples[i].contains("supervisedVector")) continue;
          py::dict target = labeled_samples[i].cast<py::dict>();
          target["supervisedVector"] = to_python(samples[i]["supervisedVector"]);
          target["supervisedNormalizedVector"] = to_python(samples[i]["supervisedNormalizedVector"]);
        }
        return documents(prototypes);
      },
      py::arg("labeled_samples"), py::arg("stats"), py::arg("feature_keys"),
      "One prototype per label from the labelled samples, normalised with the feature stats. Returns a list of dicts.");
  m.def(
      "nearest_label_prototype",
      [](const std::vector<double>& vector, py::list prototypes, py::handle feature_keys) {
        // As in nearest_prototype_for_vector, the position found is used on the caller's own list,
        // so the dict returned is the caller's.
        const auto nearest = eth::nearest_label_prototype(vector, values_arg(prototypes), keys_arg(feature_keys));
        if (!nearest) return py::make_tuple(py::none(), py::none());
        return py::make_tuple(prototypes[nearest->first], nearest->second);
      },
      py::arg("vector"), py::arg("prototypes"), py::arg("feature_keys"),
      "The label prototype nearest to the vector. Returns (prototype, distance), or (None, None) without prototypes.");
  m.def(
      "evaluate_supervised_label_holdout",
      [](py::handle samples, py::handle stats, py::handle prototypes, py::handle feature_keys, double min_score) {
        return to_python(eth::evaluate_supervised_label_holdout(
            values_arg(samples), from_python(stats), values_arg(prototypes), keys_arg(feature_keys), min_score));
      },
      py::arg("labeled_samples"), py::arg("stats"), py::arg("prototypes"), py::arg("feature_keys"),
      py::arg("min_score"),
      "How well the label prototypes recognise held-out labelled samples with scores at least min_score. Returns the "
      "evaluation dict.");
  m.def(
      "train_supervised_behavior_label_model",
      [](py::handle request) {
        // Converted while the lock is held. result is declared outside the block because it is
        // turned into Python objects after the lock has been taken back.
        const Value r = from_python(request);
        Value result;
        {
          py::gil_scoped_release release;
          result = eth::train_supervised_behavior_label_model(r);
        }
        return to_python(result);
      },
      py::arg("request"),
      "Trains a supervised behaviour label model from the labelled tracks a request dict names and stores it in the "
      "project. Returns the model summary dict.");
  m.def(
      "read_supervised_behavior_label_model",
      [](py::handle project_path, py::handle model_id, py::handle model_path) {
        auto [model, path] =
            eth::read_supervised_behavior_label_model(text_opt(project_path), text_opt(model_id), text_opt(model_path));
        return py::make_tuple(to_python(model), py::module_::import("pathlib").attr("Path")(path));
      },
      py::arg("project_path"), py::arg("model_id") = py::none(), py::arg("model_path") = py::none(),
      "Reads the project's label model model_id (or the file model_path; neither: the latest). Returns (model dict, "
      "its path).");
  m.def(
      "detect_supervised_behavior_labels",
      [](py::handle track_file, py::handle model, py::handle track_id, double min_score) {
        // All that the engine needs is turned into C++ values before the lock is given up: the
        // path, the model and the track id. No Python object may be touched inside the block.
        const std::string path = path_text(track_file);
        const Value doc = from_python(model);
        const auto id = text_opt(track_id);
        Value result;
        {
          py::gil_scoped_release release;
          result = eth::detect_supervised_behavior_labels(path, doc, id, min_score);
        }
        return to_python(result);
      },
      py::arg("track_file"), py::arg("model"), py::arg("track_id") = py::none(), py::arg("min_score") = 0.2,
      "Labels the windows of a track file with the label model, keeping labels with scores at least min_score. Returns "
      "the detection dict.");
}

// The ethogram ledger, the active-learning queue and the QC dashboard.
void bind_ethogram_ledger(py::module_& m) {
  m.attr("ETHOGRAM_LEDGER_VERSION") = eth::ETHOGRAM_LEDGER_VERSION;
  m.attr("ETHOGRAM_LEDGER_QC_VERSION") = eth::ETHOGRAM_LEDGER_QC_VERSION;
  m.attr("ACTIVE_LEARNING_QUEUE_VERSION") = eth::ACTIVE_LEARNING_QUEUE_VERSION;
  m.attr("BEHAVIOR_QC_DASHBOARD_VERSION") = eth::BEHAVIOR_QC_DASHBOARD_VERSION;
  m.def(
      "normalize_ethogram_label_records",
      [](py::handle raw_records, bool accepted_only) {
        return documents(eth::normalize_ethogram_label_records(from_python(raw_records), accepted_only));
      },
      py::arg("raw_records"), py::arg("accepted_only") = false,
      "The ethogram label records in their stored form (only the accepted ones when accepted_only), as a list of "
      "dicts.");
  m.def(
      "summarize_ethogram_records",
      [](py::handle records) { return to_python(eth::summarize_ethogram_records(from_python(records))); },
      py::arg("records_value"), "The counts of ethogram records by label, track and status, as a dict.");
  m.def(
      "validate_ethogram_records",
      [](py::handle records) { return to_python(eth::validate_ethogram_records(from_python(records))); },
      py::arg("records_value"),
      "Checks ethogram records for missing values, bad intervals and overlaps. Returns the report dict.");
  m.def(
      "read_ethogram_ledger",
      [](py::handle project_path, py::handle ledger_path) {
        return to_python(eth::read_ethogram_ledger(text_opt(project_path), text_opt(ledger_path)));
      },
      py::arg("project_path") = py::none(), py::arg("ledger_path") = py::none(),
      "The ethogram ledger of the project (or at ledger_path), as a dict; a missing file gives an empty ledger.");
  m.def(
      "read_ethogram_ledger_command",
      [](py::handle request) { return to_python(eth::read_ethogram_ledger_command(from_python(request))); },
      py::arg("request"), "read_ethogram_ledger for the project a request dict names. Returns the ledger dict.");
  m.def(
      "write_ethogram_ledger",
      [](py::handle request) {
        // The records are copied out of the request here, so a change another thread makes to the
        // dict while this call waits does not reach the ledger.
        const Value r = from_python(request);
        Value result;
        {
          py::gil_scoped_release release;  // it may wait for another writer's lock
          result = eth::write_ethogram_ledger(r);
        }
        return to_python(result);
      },
      py::arg("request"),
      "Stores the ethogram records a request dict carries in the project's ledger. Returns the stored summary dict.");
  m.def(
      "build_active_learning_queue",
      [](py::handle request) { return to_python(eth::build_active_learning_queue(from_python(request))); },
      py::arg("request"),
      "The windows most worth labelling next for the tracks and model a request dict names, written as the project's "
      "queue. Returns the queue dict.");
  m.def(
      "build_behavior_qc_dashboard",
      [](py::handle request) { return to_python(eth::build_behavior_qc_dashboard(from_python(request))); },
      py::arg("request"),
      "The behaviour quality dashboard of the project a request dict names (models, labels, detections). Returns the "
      "dashboard dict.");
}

// Shoal measures: distances, hull area, groups and their reports.
void bind_school_metrics(py::module_& m) {
  m.attr("BEHAVIOR_SOCIAL_METRICS_VERSION") = eth::BEHAVIOR_SOCIAL_METRICS_VERSION;
  m.attr("BEHAVIOR_SOCIAL_COHORT_VERSION") = eth::BEHAVIOR_SOCIAL_COHORT_VERSION;
  m.def(
      "multi_identity_rows_from_artifact",
      [](py::handle value) { return documents(eth::multi_identity_rows_from_artifact(from_python(value))); },
      py::arg("value"), "The per-identity rows of a multi-identity track document, as a list of dicts.");
  m.def(
      "school_expected_animal_count",
      [](py::handle parsed, py::handle request, std::int64_t observed) {
        return eth::school_expected_animal_count(from_python(parsed), from_python(request), observed);
      },
      py::arg("parsed"), py::arg("request"), py::arg("observed"),
      "How many animals a shoal track should hold: the request's or the track's own count, else the observed one.");
  m.def(
      "convex_hull_area",
      [](py::handle points) {
        // The points are read into a list of their own, and that list is handed over to the
        // engine, so the caller's points keep their order.
        std::vector<eth::SchoolPoint> list;
        for (auto p : points) list.push_back(point_arg(p));
        return eth::convex_hull_area(std::move(list));
      },
      py::arg("points"), "The area of the convex hull of points (a list of (x, y)); 0.0 for fewer than three points.");
  m.def(
      "school_component_count",
      [](py::handle items, double threshold_px) {
        return eth::school_component_count(values_arg(items), threshold_px);
      },
      py::arg("items"), py::arg("threshold_px"),
      "How many groups the items form when two closer than threshold_px pixels belong together.");
  m.def(
      "build_social_metrics_report",
      [](py::handle request) {
        // Converted before the lock is released, as in the other long-running operations of this
        // module.
        const Value r = from_python(request);
        Value result;
        {
          py::gil_scoped_release release;
          result = eth::build_social_metrics_report(r);
        }
        return to_python(result);
      },
      py::arg("request"),
      "The shoal's social measures per frame and per fish (distances, hull area, groups) for the track a request dict "
      "names. Returns the report dict.");
  m.def(
      "write_social_report_artifacts",
      [](py::dict report, py::handle project_path, const std::string& report_id, py::handle frame_rows) {
        Value doc = from_python(report);
        Value artifacts =
            eth::write_social_report_artifacts(doc, path_text(project_path), report_id, values_arg(frame_rows));
        // One Python object is stored in the report and returned as well, so a change made through
        // either is seen in both. It is stored only after the files have been written, so a failed
        // write leaves the report as it was.
        py::object result = to_python(artifacts);
        report["artifacts"] = result;  // the caller's document carries it, as the saved file does
        return result;
      },
      py::arg("report"), py::arg("project_path"), py::arg("report_id"), py::arg("frame_rows"),
      "Writes the social report and its per-frame rows into the project under report_id. Returns the written files' "
      "paths.");
  m.def(
      "build_social_cohort_report",
      [](py::handle request) {
        const Value r = from_python(request);
        Value result;
        {
          py::gil_scoped_release release;
          result = eth::build_social_cohort_report(r);
        }
        return to_python(result);
      },
      py::arg("request"),
      "The social measures of several shoal tracks a request dict names, compared between their groups. Returns the "
      "report dict.");
}

// Agent commands, answered by agent_entry.
void bind_agent_front_end(py::module_& m) {
  // The arguments are passed on to agent_entry. A time or an index that was not given arrives
  // there as None.
  m.def(
      "extract_video_frame",
      [](py::handle video_path, py::handle output_path, std::optional<double> time_sec,
         std::optional<std::int64_t> frame_index) {
        return agent("_extract_video_frame")(video_path, output_path, time_sec, frame_index);
      },
      py::arg("video_path"), py::arg("output_path"), py::arg("time_sec") = py::none(),
      py::arg("frame_index") = py::none(),
      "Reads one frame of the video (frame_index, else time_sec seconds, else frame 0) and writes it as an image of "
      "the kind output_path's extension names. Returns the frame document dict.");
  m.def(
      "schema", [] { return agent("_schema")(); },
      "A fresh copy of the catalogue of agent commands the engine answers, with their arguments.");
  m.def(
      "command_result",
      [](const std::string& command, py::handle payload) { return agent("_command_result")(command, payload); },
      py::arg("command"), py::arg("payload"),
      "The success envelope of command with payload as its result: {'ok': True, 'command', 'completedAt', 'result'}.");
  // Returns None after a printed reply, so a starter's SystemExit(main()) ends
  // with 0; a request or usage failure ends the process with its status.
  m.def(
      "main", [] { agent("_engine_main")(); }, "Runs the module's command line with sys.argv.");
  // agent_entry is imported on the first such call and not when this module loads, so the two can
  // import each other without a cycle at load time.
  m.def(
      "run_agent_command", [](py::handle request) { return agent("_run_agent_command")(request); }, py::arg("request"),
      "Runs one agent request (a dict naming its command and arguments). Returns the success envelope dict; every "
      "failure, an unknown command included, raises.");
}

}  // namespace

// The name given here must be the module's file name without its suffix, because Python looks for
// an initialiser called PyInit_ethology_engine when it imports the file.
PYBIND11_MODULE(ethology_engine, m) {
  m.doc() = "Behaviour engine: track input, frame features, episodes, pattern catalog and sequence report.";
  zorvela::binding::add_version(m);
  zorvela::binding::register_py_errors();
  zorvela::binding::add_os_error_translator();
  m.attr("ANALYSIS_VERSION") = eth::ANALYSIS_VERSION;
  m.attr("CATALOG_VERSION") = eth::CATALOG_VERSION;
  m.attr("DETECTION_VERSION") = eth::DETECTION_VERSION;
  m.attr("BEHAVIOR_SEQUENCE_REPORT_VERSION") = eth::BEHAVIOR_SEQUENCE_REPORT_VERSION;

  // The order of these calls matters in places. bind_pattern_discovery reads summarize_track,
  // label_sequence and utc_now_iso from m, so bind_value_readers and bind_episodes_and_analysis
  // have to come before it. Classes are bound before the functions that take them, since pybind11
  // writes the signature text when a function is defined and would show the C++ type name for a
  // class it does not know yet.
  bind_value_readers(m);
  bind_track_samples(m);
  bind_pose_metrics(m);
  bind_frame_feature(m);
  bind_frame_feature_functions(m);
  bind_episodes_and_analysis(m);
  bind_pattern_catalog(m);
  bind_pattern_discovery(m);
  // pybind11 asks the translator registered last first. As this one is added after the general
  // ones above, its choices for missing files and refused writes come before theirs.
  register_errors();
  bind_model_samples(m);
  bind_model_prototypes(m);
  bind_model_store(m);
  bind_model_detections(m);
  bind_group_patterns(m);
  bind_report_statistics(m);
  bind_label_records(m);
  bind_supervised_label_models(m);
  bind_ethogram_ledger(m);
  bind_school_metrics(m);
  bind_agent_front_end(m);
}
