/*
 * Exposes the Kalman filter, the measurement record and the integrity filter to Python. Many
 * arguments arrive as plain Python objects and pass through one of two kinds of conversion: the
 * loose one turns unusable values into absent ones, the strict ones raise as float() or int()
 * would. Results go back as floats or None, tuples, lists and freshly filled NumPy arrays, so
 * changing an array does not touch the filter. The kalman property is different: it hands out the
 * live inner filter and keeps its owner alive, so calls on it change the state that process works
 * with.
 */
#include <sstream>

#include "common/binding.h"
#include "track_measure/track_measure.h"

namespace py = pybind11;
namespace ms = zorvela::track_measure;
using zorvela::binding::to_python;

namespace {

// float(value) as the interpreter does it; absent where float() raises TypeError or ValueError, and for a whole
// number past the double range, which converts to no finite real either.
std::optional<double> loose_float(py::handle value) {
  // None would fail in float() with a TypeError anyway; returning early avoids raising and
  // clearing an exception.
  if (value.is_none()) return std::nullopt;
  // An exact float is read directly without a new object. NaN and infinity pass through unchanged,
  // since this function judges convertibility and not finiteness.
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  // Strings are converted as in Python: "0.5" gives 0.5, while "abc" raises ValueError and ends up
  // absent. An integer such as 10**400 raises OverflowError and is absent too.
  PyObject* f = PyNumber_Float(value.ptr());
  if (!f) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
      // The pending exception must be cleared before a normal return, or the interpreter would
      // find an error set behind a successful result.
      PyErr_Clear();
      return std::nullopt;
    }
    // Other exceptions, for example a RuntimeError from an object's own __float__, still reach the
    // caller.
    throw py::error_already_set();
  }
  // PyNumber_Float returned a new reference, so the number is read out first and the reference
  // released after.
  double d = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return d;
}

// float(value), raising what float() raises.
double strict_float(py::handle value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }

// int(value); a value beyond 64 bits fails as Python's own sizes do (OverflowError).
std::int64_t strict_int(py::handle value) {
  // Conversion follows int(), so 31.9 is cut to 31 and the string "31" is accepted.
  const py::int_ whole(py::reinterpret_borrow<py::object>(value));
  const long long v = PyLong_AsLongLong(whole.ptr());
  // -1 is both a valid result and the error marker, so the pending exception decides which one it
  // is.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// Follows Python truthiness: 0, None and an empty string are false, and the string "no" is true.
// An object whose truth test raises, such as a NumPy array with several elements, passes its
// exception on.
bool truth(py::handle value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// Both branches are wrapped as py::object because the conditional needs one common type for a
// float and None.
py::object opt(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::object(py::none()); }

py::array_t<double> matrix(const ms::Matrix4& m) {
  // The new array is laid out row by row like Matrix4, so a flat copy is enough: entry 6 lands at
  // row 1, column 2.
  py::array_t<double> out({4, 4});
  std::copy(m.begin(), m.end(), out.mutable_data());
  return out;
}

std::string repr_opt(const std::optional<double>& v) {
  return v ? zorvela::json::python_float_repr(*v) : std::string("None");
}

}  // namespace

PYBIND11_MODULE(track_measure, m) {
  m.doc() = "Quality-controlled measurement of a tracked position.";
  // Both strings come from the library's constants, so Python and C++ code read the same values.
  m.attr("MEASUREMENT_CONTRACT_VERSION") = ms::MEASUREMENT_CONTRACT_VERSION;
  m.attr("FILTER_VERSION") = ms::FILTER_VERSION;

  // The value goes through loose_float first, so something float() rejects comes back as None
  // instead of raising.
  m.def(
      "_finite", [](py::object value) { return opt(ms::_finite(loose_float(value))); }, py::arg("value"));
  m.def(
      "normalize_confidence", [](py::object value) { return opt(ms::normalize_confidence(loose_float(value))); },
      py::arg("value"), "Return confidence on 0..1 while accepting legacy percentage values.");

  // The constructor and the main methods take plain objects so that strict_float does the
  // converting. The string "9" therefore works as a variance, and None raises float()'s own
  // TypeError rather than a signature mismatch.
  py::class_<ms::ConstantVelocityKalman>(m, "ConstantVelocityKalman",
                                         "A constant-velocity Kalman filter over a 2-D position.")
      .def(py::init(
               [](py::object q, py::object r) { return ms::ConstantVelocityKalman(strict_float(q), strict_float(r)); }),
           py::arg("process_acceleration_variance") = 30000000.0, py::arg("measurement_variance") = 9.0)
      .def(
          "initialize",
          [](ms::ConstantVelocityKalman& k, py::object x, py::object y) {
            k.initialize(strict_float(x), strict_float(y));
          },
          py::arg("x"), py::arg("y"), "Starts the filter at the position (x, y) with no velocity. Returns None.")
      .def(
          "predict",
          [](ms::ConstantVelocityKalman& k, py::object dt) -> py::object {
            auto p = k.predict(strict_float(dt));
            // predict has nothing to report before initialize, and that absence becomes None
            // instead of a tuple.
            if (!p) return py::none();
            return py::make_tuple((*p)[0], (*p)[1]);
          },
          py::arg("dt"),
          "Advances the filter by dt seconds. Returns the predicted position (x, y), or None before initialize().")
      .def(
          "update",
          [](ms::ConstantVelocityKalman& k, py::object x, py::object y, py::object confidence) {
            // A position that float() rejects raises, while a confidence it rejects is treated as
            // not given. The confidence is passed on unscaled because the filter normalises it
            // itself.
            auto r = k.update(strict_float(x), strict_float(y), loose_float(confidence));
            return py::make_tuple(r[0], r[1], r[2]);
          },
          py::arg("x"), py::arg("y"), py::kw_only(), py::arg("confidence") = py::none(),
          "Corrects the filter with the measured position (x, y), weighted by confidence when given. Returns "
          "(estimated x, estimated y, squared innovation distance).")
      .def(
          "_transition", [](const ms::ConstantVelocityKalman& k, double dt) { return matrix(k._transition(dt)); },
          py::arg("dt"))
      .def(
          "_process_covariance",
          [](const ms::ConstantVelocityKalman& k, double dt) { return matrix(k._process_covariance(dt)); },
          py::arg("dt"))
      .def_property_readonly("process_acceleration_variance",
                             &ms::ConstantVelocityKalman::process_acceleration_variance)
      .def_property_readonly("measurement_variance", &ms::ConstantVelocityKalman::measurement_variance)
      .def_property_readonly("initialized", &ms::ConstantVelocityKalman::initialized)
      .def_property_readonly("state",
                             [](const ms::ConstantVelocityKalman& k) {
                               // The state is handed out as a 4 by 1 column, not a flat array, so
                               // it can be multiplied directly with the 4 by 4 matrices.
                               py::array_t<double> out({4, 1});
                               std::copy(k.state().begin(), k.state().end(), out.mutable_data());
                               return out;
                             })
      .def_property_readonly("covariance", [](const ms::ConstantVelocityKalman& k) { return matrix(k.covariance()); });

  // Python sees the record as read-only: its fields are properties without setters. The
  // constructor takes keywords only and has no defaults, so even an absent value must be passed as
  // None.
  py::class_<ms::FilteredMeasurement>(
      m, "FilteredMeasurement",
      "One position after the integrity filter: the raw and filtered points, whether it was accepted and why not.")
      .def(py::init([](std::optional<double> raw_x, std::optional<double> raw_y, std::optional<double> analysis_x,
                       std::optional<double> analysis_y, std::optional<double> display_x,
                       std::optional<double> display_y, std::optional<double> predicted_x,
                       std::optional<double> predicted_y, std::string qc_status, std::vector<std::string> qc_reasons,
                       std::optional<double> innovation_mahalanobis, std::optional<double> raw_step_px) {
             // The values fill the struct by position, so this order must match the field
             // declarations. Eight neighbouring fields share one type, and swapping two of them
             // would still compile.
             return ms::FilteredMeasurement{raw_x,
                                            raw_y,
                                            analysis_x,
                                            analysis_y,
                                            display_x,
                                            display_y,
                                            predicted_x,
                                            predicted_y,
                                            qc_status,
                                            qc_reasons,
                                            innovation_mahalanobis,
                                            raw_step_px};
           }),
           py::kw_only(), py::arg("raw_x"), py::arg("raw_y"), py::arg("analysis_x"), py::arg("analysis_y"),
           py::arg("display_x"), py::arg("display_y"), py::arg("predicted_x"), py::arg("predicted_y"),
           py::arg("qc_status"), py::arg("qc_reasons"), py::arg("innovation_mahalanobis"), py::arg("raw_step_px"))
      .def_property_readonly("raw_x", [](const ms::FilteredMeasurement& f) { return opt(f.raw_x); })
      .def_property_readonly("raw_y", [](const ms::FilteredMeasurement& f) { return opt(f.raw_y); })
      .def_property_readonly("analysis_x", [](const ms::FilteredMeasurement& f) { return opt(f.analysis_x); })
      .def_property_readonly("analysis_y", [](const ms::FilteredMeasurement& f) { return opt(f.analysis_y); })
      .def_property_readonly("display_x", [](const ms::FilteredMeasurement& f) { return opt(f.display_x); })
      .def_property_readonly("display_y", [](const ms::FilteredMeasurement& f) { return opt(f.display_y); })
      .def_property_readonly("predicted_x", [](const ms::FilteredMeasurement& f) { return opt(f.predicted_x); })
      .def_property_readonly("predicted_y", [](const ms::FilteredMeasurement& f) { return opt(f.predicted_y); })
      .def_property_readonly("qc_status", [](const ms::FilteredMeasurement& f) { return f.qc_status; })
      .def_property_readonly("qc_reasons",
                             [](const ms::FilteredMeasurement& f) {
                               // A fresh list on every read: the record itself stays as it was made.
                               py::list out;
                               for (const auto& reason : f.qc_reasons) out.append(py::str(reason));
                               return out;
                             })
      .def_property_readonly("innovation_mahalanobis",
                             [](const ms::FilteredMeasurement& f) { return opt(f.innovation_mahalanobis); })
      .def_property_readonly("raw_step_px", [](const ms::FilteredMeasurement& f) { return opt(f.raw_step_px); })
      .def(
          "as_track_fields", [](const ms::FilteredMeasurement& f) { return to_python(f.as_track_fields()); },
          "The measurement as the 17 measurement fields of a track row, in their fixed order, as a dict.")
      .def("__eq__",
           [](const ms::FilteredMeasurement& a, py::object b) -> py::object {
             // Returning NotImplemented lets Python try the other operand's comparison and then
             // fall back to identity, so comparing with an unrelated type gives False instead of
             // an error.
             if (!py::isinstance<ms::FilteredMeasurement>(b))
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             // Comparison goes field by field. Two absent values are equal, but a NaN makes a
             // record unequal even to itself.
             return py::bool_(a == b.cast<const ms::FilteredMeasurement&>());
           })
      .def("__hash__",
           [](const ms::FilteredMeasurement& f) {
             // A Python list cannot be hashed, so the reasons are put into a tuple. The hash
             // covers the same twelve fields that equality compares, which keeps equal records on
             // equal hashes; a field added to the struct has to be added here as well.
             py::tuple reasons(f.qc_reasons.size());
             for (std::size_t i = 0; i < f.qc_reasons.size(); ++i) reasons[i] = py::str(f.qc_reasons[i]);
             return py::hash(py::make_tuple(opt(f.raw_x), opt(f.raw_y), opt(f.analysis_x), opt(f.analysis_y),
                                            opt(f.display_x), opt(f.display_y), opt(f.predicted_x), opt(f.predicted_y),
                                            f.qc_status, reasons, opt(f.innovation_mahalanobis), opt(f.raw_step_px)));
           })
      .def("__repr__", [](const ms::FilteredMeasurement& f) {
        std::ostringstream s;
        // The fields are written in constructor order with their keyword names, so the text reads
        // like the call that would build the record. Strings go through Python's repr to get its
        // quoting and escaping.
        s << "FilteredMeasurement(raw_x=" << repr_opt(f.raw_x) << ", raw_y=" << repr_opt(f.raw_y)
          << ", analysis_x=" << repr_opt(f.analysis_x) << ", analysis_y=" << repr_opt(f.analysis_y)
          << ", display_x=" << repr_opt(f.display_x) << ", display_y=" << repr_opt(f.display_y)
          << ", predicted_x=" << repr_opt(f.predicted_x) << ", predicted_y=" << repr_opt(f.predicted_y)
          << ", qc_status=" << py::repr(py::str(f.qc_status)).cast<std::string>() << ", qc_reasons=[";
        // The separator goes before each reason except the first: two reasons a and b print as
        // ['a', 'b'], and no reasons print as [].
        for (std::size_t i = 0; i < f.qc_reasons.size(); ++i)
          s << (i ? ", " : "") << py::repr(py::str(f.qc_reasons[i])).cast<std::string>();
        s << "]"
          << ", innovation_mahalanobis=" << repr_opt(f.innovation_mahalanobis)
          << ", raw_step_px=" << repr_opt(f.raw_step_px) << ")";
        return s.str();
      });

  // One object holds the running state of one track: the last timestamp, the last raw position,
  // recent steps and the Kalman estimate. Separate tracks therefore need separate filters. In the
  // constructor, fps="abc" becomes absent and falls back to 30.0, while the same text for
  // suspect_mahalanobis raises ValueError.
  py::class_<ms::MeasurementIntegrityFilter>(m, "MeasurementIntegrityFilter",
                                             "Checks each measured position of a track (jumps, positions outside the "
                                             "arena, low confidence) and smooths the accepted ones.")
      .def(py::init([](py::object fps, py::object suspect_mahalanobis, py::object history_size) {
             // A bad fps never fails; the other two fail the way float()/int() do.
             return ms::MeasurementIntegrityFilter(loose_float(fps), strict_float(suspect_mahalanobis),
                                                   strict_int(history_size));
           }),
           py::arg("fps") = 30.0, py::arg("suspect_mahalanobis") = 36.0, py::arg("history_size") = 31)
      .def(
          "process",
          [](ms::MeasurementIntegrityFilter& f, py::object x, py::object y, py::object detected, py::object timestamp,
             py::object confidence, py::object in_arena) {
            // Numbers use the loose conversion, so a frame with x=None or an unreadable timestamp
            // reaches the filter as absent instead of raising. The two flags use truthiness, so 0
            // and 1 work as well as False and True.
            return f.process(loose_float(x), loose_float(y), truth(detected), loose_float(timestamp),
                             loose_float(confidence), truth(in_arena));
          },
          py::arg("x"), py::arg("y"), py::kw_only(), py::arg("detected"), py::arg("timestamp") = py::none(),
          py::arg("confidence") = py::none(), py::arg("in_arena") = true,
          "Checks and filters one measurement: position (x, y), whether it was detected, its time, confidence and "
          "whether it lies in the arena. Returns a FilteredMeasurement.")
      .def(
          "_dt", [](ms::MeasurementIntegrityFilter& f, py::object timestamp) { return f._dt(loose_float(timestamp)); },
          py::arg("timestamp"))
      .def_property_readonly("fps", &ms::MeasurementIntegrityFilter::fps)
      .def_property_readonly("default_dt", &ms::MeasurementIntegrityFilter::default_dt)
      .def_property_readonly("suspect_mahalanobis", &ms::MeasurementIntegrityFilter::suspect_mahalanobis)
      .def_property_readonly("kalman", py::overload_cast<>(&ms::MeasurementIntegrityFilter::kalman),
                             py::return_value_policy::reference_internal)
      .def_property_readonly("last_timestamp",
                             [](const ms::MeasurementIntegrityFilter& f) { return opt(f.last_timestamp()); })
      .def_property_readonly("last_raw",
                             [](const ms::MeasurementIntegrityFilter& f) -> py::object {
                               // The optional is copied out, so the tuple keeps its values when
                               // later calls move the filter on. It is None while no raw position
                               // is stored.
                               auto r = f.last_raw();
                               if (!r) return py::none();
                               return py::make_tuple((*r)[0], (*r)[1]);
                             })
      .def_property_readonly("recent_steps", &ms::MeasurementIntegrityFilter::recent_steps)
      .def_property_readonly("history_capacity", &ms::MeasurementIntegrityFilter::history_capacity);

  zorvela::binding::add_version(m);
}
