/*
 * Exposes the group tracker to Python: record classes for settings, detections and tracks,
 * functions that load detection files, and functions that link detections into identities. The
 * records keep Python objects in fixed-order arrays, so a field's position in its name list is its
 * address everywhere. When a call needs numbers, the typed_ helpers copy a record into the
 * matching C++ struct, and results return through detection_record or to_python. File loading and
 * both linking calls run with the GIL released, so every argument must be converted before that
 * scope and every Python result built after it.
 */
#include <array>
#include <cmath>
#include <type_traits>

#include "common/binding.h"
#include "common/module_init.h"
#include "common/os_error_binding.h"
#include "group_tracker/assignment.h"
#include "group_tracker/detections.h"
#include "group_tracker/linking.h"

namespace py = pybind11;
namespace gt = zorvela::group_tracker;
using zorvela::binding::to_python;

namespace {

// Both arms are wrapped in py::object because a conditional expression needs one common type for
// float_ and none. Only an empty optional becomes None; a stored 0.0 stays 0.0.
py::object opt(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::object(py::none()); }

py::tuple point_tuple(const gt::Point& p) { return py::make_tuple(p.x, p.y); }

// The records hold what their caller gives them, as Python values; the C++
// link reads typed copies made when it is called, with the errors float()
// and operator.index() give for a value it cannot use.
double as_float(py::handle h) {
  // PyNumber_Float returns a new reference, or null with a Python error set. Stealing takes over
  // that reference without a second increment, and the pending error is passed on as it is. As
  // with float(), a numeric string such as "2.5" is accepted.
  auto v = py::reinterpret_steal<py::object>(PyNumber_Float(h.ptr()));
  if (!v) throw py::error_already_set();
  return PyFloat_AS_DOUBLE(v.ptr());
}

// PyNumber_Index takes only true integers, so 3.0 and "3" raise TypeError instead of being
// truncated or parsed. An integer that does not fit in 64 bits gets past that step and fails in
// the cast.
std::int64_t as_int(py::handle h) {
  auto v = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
  if (!v) throw py::error_already_set();
  return v.cast<std::int64_t>();
}

// None is the one value that means "not known"; anything else must convert or raise, so a width of
// 0 is a known width of 0.0.
std::optional<double> opt_float(py::handle h) {
  if (h.is_none()) return std::nullopt;
  return as_float(h);
}

std::optional<std::int64_t> opt_index(py::handle h) {
  if (h.is_none()) return std::nullopt;
  return as_int(h);
}

// None and an empty iterable stay distinct: the first gives an empty optional, the second an
// optional holding an empty vector. reinterpret_borrow does no type check, so a value that cannot
// be iterated raises when the loop asks for its iterator.
std::optional<std::vector<double>> opt_values(py::handle h) {
  if (h.is_none()) return std::nullopt;
  std::vector<double> out;
  for (auto v : py::reinterpret_borrow<py::iterable>(h)) out.push_back(as_float(v));
  return out;
}

// Borrows the area rule of gt::Detection, so the Python area properties of both Detection and
// TrackState agree with the C++ one. The conversion happens at each read, which means a width that
// is not a number raises when area is read, not when the record is built.
std::optional<double> box_area(py::handle width, py::handle height) {
  gt::Detection d;
  d.width = opt_float(width);
  d.height = opt_float(height);
  return d.area();
}

// A default that stands for "not given", so that each record gets containers
// of its own while a None given is kept as None.
py::object missing() {
  // Allocated once and never freed: a static py::object would drop its reference at process exit,
  // when the interpreter may already be gone.
  static py::object* sentinel = new py::object(py::module_::import("builtins").attr("object")());
  return *sentinel;
}
// Compares identity, not equality, so an argument with an __eq__ of its own cannot be mistaken for
// the sentinel.
bool is_missing(const py::object& v) { return v.is(missing()); }

// The order here is a contract. typed_config reads by index, and the constructor, the properties
// and the repr all rely on the same positions, so inserting a name in the middle shifts every
// later field unless those places change with it.
constexpr std::array<const char*, 19> kConfigFields = {"expected_animal_count",
                                                       "fps",
                                                       "max_assignment_distance_px",
                                                       "track_buffer_frames",
                                                       "max_prediction_horizon_frames",
                                                       "velocity_weight",
                                                       "distance_weight",
                                                       "size_weight",
                                                       "confidence_weight",
                                                       "appearance_weight",
                                                       "velocity_smoothing",
                                                       "ambiguous_velocity_smoothing_factor",
                                                       "occlusion_distance_px",
                                                       "occlusion_lock_frames",
                                                       "missed_assignment_cost",
                                                       "ambiguity_cost_margin",
                                                       "anti_swap_window_frames",
                                                       "anti_swap_alignment_margin",
                                                       "min_detection_score"};
// Positions are used as bare indices elsewhere: area reads 3 and 4, typed_detection reads 0 to 7,
// and detection_record fills the slots in this same order.
constexpr std::array<const char*, 8> kDetectionFields = {"frame",  "x",     "y",          "width",
                                                         "height", "score", "appearance", "raw"};
// predicted_center reads slots 2 to 6 and area reads slots 7 and 8, so those indices must follow
// any reordering of this list.
constexpr std::array<const char*, 17> kTrackFields = {"identity_id",
                                                      "started_frame",
                                                      "last_frame",
                                                      "x",
                                                      "y",
                                                      "vx",
                                                      "vy",
                                                      "width",
                                                      "height",
                                                      "score",
                                                      "appearance",
                                                      "missed_frames",
                                                      "rows",
                                                      "assignment_costs",
                                                      "occlusion_risk_frames",
                                                      "swap_risk_frames",
                                                      "occlusion_locked_until_frame"};

// The field count is the only thing that tells one record type from another. With 19, 8 and 17
// fields the three aliases are distinct C++ types; if two lists grew to the same length, they
// would become one type, which pybind11 refuses to register twice.
template <std::size_t N>
struct Record {
  std::array<py::object, N> fields;
};
using ConfigRecord = Record<kConfigFields.size()>;
using DetectionRecord = Record<kDetectionFields.size()>;
using TrackRecord = Record<kTrackFields.size()>;

// The tuple holds references to the same field objects, not copies, so comparing or hashing it
// uses each value's own Python __eq__ and __hash__.
template <class R>
py::tuple field_tuple(const R& r) {
  py::tuple out(r.fields.size());
  for (std::size_t i = 0; i < r.fields.size(); ++i) out[i] = r.fields[i];
  return out;
}

// Equal when every field is, as value records compare.
template <class R>
py::object records_equal(const R& a, py::object b) {
  // Returning NotImplemented lets Python try the other operand and then fall back to identity, so
  // comparing a record with an unrelated object gives False instead of an error.
  if (!py::isinstance<R>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  // Python's tuple comparison decides, so values of different types can match: a config built with
  // fps=30 equals one built with fps=30.0.
  return py::bool_(field_tuple(a).equal(field_tuple(b.cast<const R&>())));
}

// Gives text such as "Detection(frame=3, x=1.5, ...)", with each value shown by its own repr. The
// loop runs over names and indexes the fields with the same i, so the name list must belong to the
// record type passed in.
template <class Names, class R>
std::string record_repr(const char* type, const Names& names, const R& r) {
  std::string out = std::string(type) + "(";
  for (std::size_t i = 0; i < names.size(); ++i)
    out += std::string(i ? ", " : "") + names[i] + "=" + std::string(py::str(py::repr(r.fields[i])));
  return out + ")";
}

// Every field is converted here, at link time, and the first unusable one raises. Frame counts and
// the animal count go through as_int, so track_buffer_frames=90.0 is refused, while fps=30 is
// accepted and becomes 30.0.
gt::SchoolTrackingConfig typed_config(const ConfigRecord& r) {
  const auto& f = r.fields;
  gt::SchoolTrackingConfig c;
  c.expected_animal_count = opt_index(f[0]);
  c.fps = as_float(f[1]);
  c.max_assignment_distance_px = as_float(f[2]);
  c.track_buffer_frames = as_int(f[3]);
  c.max_prediction_horizon_frames = as_int(f[4]);
  c.velocity_weight = as_float(f[5]);
  c.distance_weight = as_float(f[6]);
  c.size_weight = as_float(f[7]);
  c.confidence_weight = as_float(f[8]);
  c.appearance_weight = as_float(f[9]);
  c.velocity_smoothing = as_float(f[10]);
  c.ambiguous_velocity_smoothing_factor = as_float(f[11]);
  c.occlusion_distance_px = as_float(f[12]);
  c.occlusion_lock_frames = as_int(f[13]);
  c.missed_assignment_cost = as_float(f[14]);
  c.ambiguity_cost_margin = as_float(f[15]);
  c.anti_swap_window_frames = as_int(f[16]);
  c.anti_swap_alignment_margin = as_float(f[17]);
  c.min_detection_score = as_float(f[18]);
  // Stores the value as given next to its typed copy, keyed by field name: for fps=30, c.fps is
  // the double 30.0 while the held entry is made from the integer.
  for (std::size_t i = 0; i < f.size(); ++i) c.held[kConfigFields[i]] = zorvela::binding::from_python(f[i]);
  return c;
}

// The reverse of detection_record. It copies out of the Python objects, so the result can be used
// once the GIL is released.
gt::Detection typed_detection(const DetectionRecord& r) {
  const auto& f = r.fields;
  gt::Detection d;
  d.frame = as_int(f[0]);
  d.x = as_float(f[1]);
  d.y = as_float(f[2]);
  d.width = opt_float(f[3]);
  d.height = opt_float(f[4]);
  d.score = as_float(f[5]);
  // The condition tests whether a value was given, not whether it has elements: None leaves the
  // pointer null, while an empty sequence still creates an Embedding.
  if (auto values = opt_values(f[6])) d.appearance = std::make_shared<const gt::Embedding>(*values);
  d.raw = zorvela::binding::from_python(f[7]);
  // The check runs on the converted value, but the message names the Python type, since that is
  // what the caller passed.
  if (!d.raw.is_object())
    throw py::type_error("a Detection's raw must be a mapping, not " +
                         py::str(py::type::of(f[7]).attr("__name__")).cast<std::string>());
  return d;
}

// A run parameter as the link reads it, converted as a typed parameter
// would be; the value given is kept beside it for the document.
template <class T>
T run_value(gt::RunOptions& o, const char* name, const py::object& v) {
  // The cast is stricter than as_float and as_int in places: it refuses a numeric string for a
  // double, and a float for an integer T is refused rather than truncated.
  T typed;
  try {
    typed = v.cast<T>();
  } catch (const py::cast_error&) {
    // Left alone, a cast_error would reach Python as a RuntimeError without the parameter's name.
    // Here track_buffer_frames=90.5 gives the TypeError "track_buffer_frames must be an integer,
    // not float".
    throw py::type_error(std::string(name) + " must be " + (std::is_integral_v<T> ? "an integer" : "a number") +
                         ", not " + py::str(py::type::of(v).attr("__name__")).cast<std::string>());
  }
  o.held[name] = zorvela::binding::from_python(v);
  return typed;
}

// The slots must be filled in kDetectionFields order. An absent embedding becomes None and a
// present one an immutable tuple of floats; the raw slot is built from d.row().
DetectionRecord detection_record(const gt::Detection& d) {
  py::object appearance = py::none();
  if (d.appearance) appearance = py::tuple(py::cast(d.appearance->values()));
  DetectionRecord r;
  r.fields = {py::int_(d.frame), py::float_(d.x),     py::float_(d.y), opt(d.width),
              opt(d.height),     py::float_(d.score), appearance,      to_python(d.row())};
  return r;
}

}  // namespace

ZORVELA_MODULE_PASSING_ERRORS(group_tracker, m) {
  m.doc() = "Group tracker: detections, pair costs and frame-by-frame identity assignment.";
  // A detections file that cannot be opened or decoded fails as open() would.
  zorvela::binding::add_os_error_translator();
  // The identity audit is bound when the tracker loads; without it there is no
  // tracker. The package path is tried only when the module is not there at all.
  py::object audit;
  try {
    audit = py::module_::import("identity_audit");
  } catch (py::error_already_set& e) {
    // The name check separates a missing identity_audit from one that exists but fails on an
    // import of its own. If identity_audit were found and then asked for an absent module "foo",
    // the error's name would be "foo" and it would be rethrown, not hidden by the fallback.
    if (!e.matches(PyExc_ModuleNotFoundError) || !py::hasattr(e.value(), "name") ||
        py::str(e.value().attr("name")).cast<std::string>() != "identity_audit")
      throw;
    // No handler surrounds this second import, so if it fails too, the error ends the loading of
    // this module.
    audit = py::module_::import("v2.local.identity_audit");
  }
  // Looked up at load time, so an audit module without this function also stops the import here
  // instead of failing on first use.
  m.attr("analyze_identity_artifact") = audit.attr("analyze_identity_artifact");
  m.attr("TRACK_FORMAT") = gt::TRACK_FORMAT;
  m.attr("RUNTIME_VERSION") = gt::RUNTIME_VERSION;
  m.attr("ASSIGNMENT_SOLVER") = gt::ASSIGNMENT_SOLVER;
  m.attr("MULTI_FISH_VALIDATION_SCOPE") = gt::MULTI_FISH_VALIDATION_SCOPE;
  m.attr("MULTI_FISH_VALIDATION_WARNING") = gt::MULTI_FISH_VALIDATION_WARNING;
  // Wrapped in a tuple, and the numeric subset below in a frozenset, so that Python code cannot
  // alter these shared constants in place.
  m.attr("DETECTOR_PROVENANCE_FIELDS") = py::tuple(py::cast(gt::DETECTOR_PROVENANCE_FIELDS));
  zorvela::binding::add_version(m);

  m.attr("_NUMERIC_DETECTOR_PROVENANCE_FIELDS") = py::frozenset(py::cast(gt::NUMERIC_DETECTOR_PROVENANCE_FIELDS));

  auto config = py::class_<ConfigRecord>(
      m, "SchoolTrackingConfig",
      "The linking's settings, fixed once built; any of them given by name and kept as given.");
  // All parameters are plain objects, so building a config neither converts nor range-checks
  // anything; an unusable value raises only when typed_config reads it. The py::arg entries pair
  // with the lambda's parameters by position, so a swapped pair would store values under the wrong
  // names without any error.
  config
      .def(py::init([](py::object expected_animal_count, py::object fps, py::object max_assignment_distance_px,
                       py::object track_buffer_frames, py::object max_prediction_horizon_frames,
                       py::object velocity_weight, py::object distance_weight, py::object size_weight,
                       py::object confidence_weight, py::object appearance_weight, py::object velocity_smoothing,
                       py::object ambiguous_velocity_smoothing_factor, py::object occlusion_distance_px,
                       py::object occlusion_lock_frames, py::object missed_assignment_cost,
                       py::object ambiguity_cost_margin, py::object anti_swap_window_frames,
                       py::object anti_swap_alignment_margin, py::object min_detection_score) {
             ConfigRecord c;
             // Repeats the kConfigFields order; the compiler cannot catch a mix-up because every
             // slot has the same type.
             c.fields = {expected_animal_count,
                         fps,
                         max_assignment_distance_px,
                         track_buffer_frames,
                         max_prediction_horizon_frames,
                         velocity_weight,
                         distance_weight,
                         size_weight,
                         confidence_weight,
                         appearance_weight,
                         velocity_smoothing,
                         ambiguous_velocity_smoothing_factor,
                         occlusion_distance_px,
                         occlusion_lock_frames,
                         missed_assignment_cost,
                         ambiguity_cost_margin,
                         anti_swap_window_frames,
                         anti_swap_alignment_margin,
                         min_detection_score};
             return c;
           }),
           py::kw_only(), py::arg("expected_animal_count") = py::none(), py::arg("fps") = 30.0,
           py::arg("max_assignment_distance_px") = 120.0, py::arg("track_buffer_frames") = 90,
           py::arg("max_prediction_horizon_frames") = 4, py::arg("velocity_weight") = 0.34,
           py::arg("distance_weight") = 0.5, py::arg("size_weight") = 0.08, py::arg("confidence_weight") = 0.08,
           py::arg("appearance_weight") = 0.1, py::arg("velocity_smoothing") = 0.45,
           py::arg("ambiguous_velocity_smoothing_factor") = 0.18, py::arg("occlusion_distance_px") = 24.0,
           py::arg("occlusion_lock_frames") = 12, py::arg("missed_assignment_cost") = 0.82,
           py::arg("ambiguity_cost_margin") = 0.08, py::arg("anti_swap_window_frames") = 5,
           py::arg("anti_swap_alignment_margin") = 0.35, py::arg("min_detection_score") = 0.0)
      .def("__eq__", &records_equal<ConfigRecord>, py::is_operator())
      .def("__hash__", [](const ConfigRecord& c) { return py::hash(field_tuple(c)); })
      .def("__repr__", [](const ConfigRecord& c) { return record_repr("SchoolTrackingConfig", kConfigFields, c); });
  // The getter captures i by value because it runs long after the loop has ended. No setter is
  // defined, so assigning to a field from Python raises AttributeError and a config used as a dict
  // key keeps its fields.
  for (std::size_t i = 0; i < kConfigFields.size(); ++i)
    config.def_property_readonly(kConfigFields[i], [i](const ConfigRecord& c) { return c.fields[i]; });

  auto detection = py::class_<DetectionRecord>(
      m, "Detection",
      "One detected animal in one frame: frame index, centre (x, y), box size when known, score, appearance "
      "embedding when known and the row as read; each kept as given.");
  // The hash is taken over all the fields, raw included, so hash() raises TypeError for a record
  // whose raw is a dict, as it does for a tuple holding one.
  detection
      .def(py::init([](py::object frame, py::object x, py::object y, py::object width, py::object height,
                       py::object score, py::object appearance, py::object raw) {
             DetectionRecord d;
             // A raw that was left out gets a new dict for each record. The dict must be made
             // here, since a default written in py::arg is created once and shared by all calls.
             d.fields = {frame, x, y, width, height, score, appearance, is_missing(raw) ? py::dict() : raw};
             return d;
           }),
           py::arg("frame"), py::arg("x"), py::arg("y"), py::arg("width") = py::none(), py::arg("height") = py::none(),
           py::arg("score") = 1.0, py::arg("appearance") = py::none(), py::arg("raw") = missing())
      .def_property_readonly(
          "area", [](const DetectionRecord& d) { return opt(box_area(d.fields[3], d.fields[4])); },
          "The box's area, or None without a box.")
      .def("__eq__", &records_equal<DetectionRecord>, py::is_operator())
      .def("__hash__", [](const DetectionRecord& d) { return py::hash(field_tuple(d)); })
      .def("__repr__", [](const DetectionRecord& d) { return record_repr("Detection", kDetectionFields, d); });
  for (std::size_t i = 0; i < kDetectionFields.size(); ++i)
    detection.def_property_readonly(kDetectionFields[i], [i](const DetectionRecord& d) { return d.fields[i]; });

  auto track =
      py::class_<TrackRecord>(m, "TrackState", "One identity of the group while it is linked, changed in place.");
  // Unlike the other two records this one is mutable, so it defines equality but no hash: pybind11
  // then marks the class unhashable, which keeps a changing track out of sets and dict keys.
  track
      .def(py::init([](py::object identity_id, py::object started_frame, py::object last_frame, py::object x,
                       py::object y, py::object vx, py::object vy, py::object width, py::object height,
                       py::object score, py::object appearance, py::object missed_frames, py::object rows,
                       py::object assignment_costs, py::object occlusion_risk_frames, py::object swap_risk_frames,
                       py::object occlusion_locked_until_frame) {
             TrackRecord t;
             // Lists and sets that were left out are created anew for each track, so appending to
             // one track's rows does not touch another's. A container passed in is kept by
             // reference, and later changes to it show on both sides.
             t.fields = {identity_id,
                         started_frame,
                         last_frame,
                         x,
                         y,
                         vx,
                         vy,
                         width,
                         height,
                         score,
                         appearance,
                         missed_frames,
                         is_missing(rows) ? py::list() : rows,
                         is_missing(assignment_costs) ? py::list() : assignment_costs,
                         is_missing(occlusion_risk_frames) ? py::set() : occlusion_risk_frames,
                         is_missing(swap_risk_frames) ? py::set() : swap_risk_frames,
                         occlusion_locked_until_frame};
             return t;
           }),
           py::arg("identity_id"), py::arg("started_frame"), py::arg("last_frame"), py::arg("x"), py::arg("y"),
           py::arg("vx") = 0.0, py::arg("vy") = 0.0, py::arg("width") = py::none(), py::arg("height") = py::none(),
           py::arg("score") = 1.0, py::arg("appearance") = py::none(), py::arg("missed_frames") = 0,
           py::arg("rows") = missing(), py::arg("assignment_costs") = missing(),
           py::arg("occlusion_risk_frames") = missing(), py::arg("swap_risk_frames") = missing(),
           py::arg("occlusion_locked_until_frame") = 0)
      .def_property_readonly(
          "area", [](const TrackRecord& t) { return opt(box_area(t.fields[7], t.fields[8])); },
          "The last box's area, or None without a box.")
      .def(
          "predicted_center",
          [](const TrackRecord& r, py::object frame, py::object horizon) {
            // A temporary C++ track is filled with just the position, velocity and last frame, the
            // inputs taken from the record for the prediction. It is rebuilt at each call, so
            // values assigned from Python since the last call take effect.
            gt::TrackState t;
            t.last_frame = as_int(r.fields[2]);
            t.x = as_float(r.fields[3]);
            t.y = as_float(r.fields[4]);
            t.vx = as_float(r.fields[5]);
            t.vy = as_float(r.fields[6]);
            std::optional<std::int64_t> h;
            // None leaves the horizon unset, meaning no limit, while 0 is passed on as a real
            // horizon.
            if (!horizon.is_none()) h = as_int(horizon);
            return point_tuple(t.predicted_center(as_int(frame), h));
          },
          py::arg("frame"), py::arg("max_prediction_horizon_frames") = py::none(),
          "The centre the track's motion predicts at frame, no further ahead than the horizon when one is given.")
      .def("__eq__", &records_equal<TrackRecord>, py::is_operator())
      .def("__repr__", [](const TrackRecord& t) { return record_repr("TrackState", kTrackFields, t); });
  // The setter stores any object unconverted, so a bad value assigned to x goes unnoticed until
  // predicted_center reads it.
  for (std::size_t i = 0; i < kTrackFields.size(); ++i)
    track.def_property(
        kTrackFields[i], [i](const TrackRecord& t) { return t.fields[i]; },
        [i](TrackRecord& t, py::object v) { t.fields[i] = std::move(v); });

  m.def(
      "load_detections",
      [](py::object path) {
        // Done while the GIL is still held because it reads a Python object; the load afterwards
        // uses only this C++ string.
        const std::string p = zorvela::binding::path_text(path);
        std::vector<gt::Detection> out;
        {
          // The inner braces bound the release: the GIL is taken back at the closing brace, before
          // the list is built, and also when the load throws, so the exception can be turned into
          // a Python one.
          py::gil_scoped_release release;
          out = gt::load_detections(p, nullptr, true, true);
        }
        py::list records;
        for (const auto& d : out) records.append(py::cast(detection_record(d)));
        return records;
      },
      py::arg("path"),
      "Reads a detections file and returns its rows with a usable centre as a list of Detection, sorted by frame, x "
      "and y; a missing or unreadable file, text that is not UTF-8 and malformed JSON raise.");
  // The reader's own steps, under the names the linking stage and its checks use.
  m.def(
      "_normalize_detection_row",
      [](py::object row, std::int64_t ordinal) -> py::object {
        // A row the normalizer does not accept comes back as None rather than as an exception.
        auto d = gt::normalize_detection_row(zorvela::binding::from_python(row), ordinal);
        return d ? py::cast(detection_record(*d)) : py::object(py::none());
      },
      py::arg("row"), py::arg("ordinal"));
  m.def(
      "_first_present",
      [](py::object row, const std::vector<std::string>& names) {
        // Holds pointers into the strings of names, not copies; they stay valid because names
        // outlives the call.
        std::vector<const char*> wanted;
        for (const auto& n : names) wanted.push_back(n.c_str());
        return to_python(gt::first_present(zorvela::binding::from_python(row), wanted));
      },
      py::arg("row"), py::arg("names"));
  m.def(
      "_to_float",
      [](py::object value, std::optional<double> fallback) -> py::object {
        auto v = gt::to_float(zorvela::binding::from_python(value), fallback);
        return v ? py::object(py::float_(*v)) : py::object(py::none());
      },
      py::arg("value"), py::arg("default") = py::none());
  m.def(
      "_to_int",
      [](py::object value, std::optional<std::int64_t> fallback) -> py::object {
        const auto given = zorvela::binding::from_python(value);
        // A finite value past 64 bits is still a whole number, as int() gives it.
        if (const auto f = gt::to_float(given);
            f && std::isfinite(*f) && std::abs(std::trunc(*f)) >= 9.2233720368547758e18)
          return py::reinterpret_steal<py::object>(PyLong_FromDouble(std::trunc(*f)));
        auto v = gt::to_int(given, fallback);
        return v ? py::object(py::int_(*v)) : py::object(py::none());
      },
      py::arg("value"), py::arg("default") = py::none());
  m.def("_utc_now", &gt::utc_now);
  m.def(
      "_detector_provenance_value",
      [](const std::string& field, py::object value) {
        return to_python(gt::detector_provenance_value(field, zorvela::binding::from_python(value)));
      },
      py::arg("field"), py::arg("value"));
  m.def(
      "_detector_provenance_from_detection",
      [](const DetectionRecord& detection) {
        // The whole record is converted first, so a field that cannot be used raises even if the
        // provenance does not depend on it.
        return to_python(gt::detector_provenance_from_detection(typed_detection(detection)));
      },
      py::arg("detection"));
  m.def(
      "run_native_school_tracking_from_detections",
      [](py::object detections_path, py::object output_track_path, std::string project_id, std::string video_id,
         py::object expected_animal_count, py::object fps, py::object max_assignment_distance_px,
         py::object track_buffer_frames, py::object occlusion_distance_px, py::object occlusion_lock_frames,
         py::object ambiguity_cost_margin, py::object anti_swap_window_frames, py::object anti_swap_alignment_margin,
         py::object appearance_weight, py::object min_detection_score, bool gates_from_body_length) {
        // The options are filled completely before the run starts, so a bad parameter raises
        // before any linking work is done.
        gt::RunOptions o;
        o.detections_path = zorvela::binding::path_text(detections_path);
        o.output_track_path = zorvela::binding::path_text(output_track_path);
        o.project_id = std::move(project_id);
        o.video_id = std::move(video_id);
        // Goes through Python's int(), unlike the other integer parameters, so 8.0 and "8" both
        // become 8. None leaves the option unset.
        if (!expected_animal_count.is_none())
          o.expected_animal_count = py::int_(expected_animal_count).cast<std::int64_t>();
        // Recorded outside the condition, so the held entry exists even when the count is None,
        // and it comes from the original argument, not the int() result.
        o.held["expected_animal_count"] = zorvela::binding::from_python(expected_animal_count);
        // run_value does two jobs in each of these lines: it returns the typed number and files
        // the given value under the name. That name is both the held key and the label in the
        // error, so it has to match the option being set.
        o.fps = run_value<double>(o, "fps", fps);
        o.max_assignment_distance_px = run_value<double>(o, "max_assignment_distance_px", max_assignment_distance_px);
        o.track_buffer_frames = run_value<std::int64_t>(o, "track_buffer_frames", track_buffer_frames);
        o.occlusion_distance_px = run_value<double>(o, "occlusion_distance_px", occlusion_distance_px);
        o.occlusion_lock_frames = run_value<std::int64_t>(o, "occlusion_lock_frames", occlusion_lock_frames);
        o.ambiguity_cost_margin = run_value<double>(o, "ambiguity_cost_margin", ambiguity_cost_margin);
        o.anti_swap_window_frames = run_value<std::int64_t>(o, "anti_swap_window_frames", anti_swap_window_frames);
        o.anti_swap_alignment_margin = run_value<double>(o, "anti_swap_alignment_margin", anti_swap_alignment_margin);
        o.appearance_weight = run_value<double>(o, "appearance_weight", appearance_weight);
        o.min_detection_score = run_value<double>(o, "min_detection_score", min_detection_score);
        o.gates_from_body_length = gates_from_body_length;
        zorvela::json::Value result;
        {
          // The run works on o alone, which holds copies made above, so other Python threads can
          // proceed meanwhile. result is declared outside the scope so that it survives until the
          // GIL is back and it can be converted.
          py::gil_scoped_release release;
          result = gt::run_native_school_tracking_from_detections(o);
        }
        return to_python(result);
      },
      py::kw_only(), py::arg("detections_path"), py::arg("output_track_path"), py::arg("project_id"),
      py::arg("video_id"), py::arg("expected_animal_count") = py::none(), py::arg("fps") = 30.0,
      py::arg("max_assignment_distance_px") = 120.0, py::arg("track_buffer_frames") = 90,
      py::arg("occlusion_distance_px") = 24.0, py::arg("occlusion_lock_frames") = 12,
      py::arg("ambiguity_cost_margin") = 0.08, py::arg("anti_swap_window_frames") = 5,
      py::arg("anti_swap_alignment_margin") = 0.35, py::arg("appearance_weight") = 0.1,
      py::arg("min_detection_score") = 0.0, py::arg("gates_from_body_length") = false,
      "Links the detections at detections_path frame by frame into the identities of a shoal and publishes the "
      "multi-identity track at output_track_path (written to a temporary sibling, then renamed). Returns the run's "
      "result dict.");
  m.def(
      "link_school_detections_to_tracks",
      [](py::iterable records, std::string project_id, std::string video_id, std::optional<std::string> relative_path,
         py::object config) {
        std::vector<gt::Detection> detections;
        // The iterable is read once, to the end, before linking begins, so a generator works. An
        // item that is not a Detection record fails in the cast.
        for (auto r : records) detections.push_back(typed_detection(r.cast<const DetectionRecord&>()));
        // With no config the C++ struct's own default member values apply, not the defaults
        // declared on the Python constructor, so the two sets must be kept in step.
        const auto settings =
            config.is_none() ? gt::SchoolTrackingConfig{} : typed_config(config.cast<const ConfigRecord&>());
        zorvela::json::Value document;
        {
          py::gil_scoped_release release;
          document = gt::link_school_detections_to_tracks(detections, project_id, video_id, relative_path, settings);
        }
        py::dict out = to_python(document);
        // The top-level rows are the primary identity's own list, not a second copy of it.
        const py::object primary = out["primaryIdentityId"];
        // Without a primary identity the document's top-level track_data is left as converted.
        if (!primary.is_none()) {
          for (auto entry : py::list(out["identities"])) {
            py::dict identity = py::reinterpret_borrow<py::dict>(entry);
            if (py::object(identity["identityId"]).equal(primary)) {
              // Assigns the same list object, so an edit through either path shows in both. The
              // search stops at the first identity whose identityId equals the primary one.
              out["track_data"] = identity["track_data"];
              break;
            }
          }
        }
        return out;
      },
      py::arg("detections"), py::arg("project_id"), py::arg("video_id"), py::arg("relative_path") = py::none(),
      py::arg("config") = py::none(),
      "Links the detections frame by frame into the identities of a shoal and returns the multi-identity track "
      "document (the default SchoolTrackingConfig when config is None).");
  // The matrix is copied into C++ vectors, and the result is one column index per row. For [[4,
  // 1], [2, 3]] the pairing 1 + 2 = 3 beats 4 + 3 = 7, so row 0 takes column 1 and row 1 takes
  // column 0.
  m.def(
      "_hungarian_minimize", [](const std::vector<std::vector<double>>& m) { return gt::hungarian_minimize(m); },
      py::arg("cost_matrix"), "Return assigned column per row for a rectangular rows<=columns min-cost matrix.");
}
