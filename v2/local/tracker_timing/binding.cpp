/*
 * Gives Python a profiler whose state is held in ordinary Python objects, while the arithmetic of
 * the summary stays in the C++ library. The add calls update two dicts under one stage key, and
 * finish_frame appends a frame time and counts the frame. Summary, emit, write and a due
 * finish_frame convert the fields afresh into C++ containers and pass them to the library. Changes
 * made to the fields from Python therefore show in the next summary. Python errors travel as
 * error_already_set.
 */
#include <filesystem>

#include "common/binding.h"
#include "common/os_error_binding.h"
#include "tracker_timing/tracker_timing.h"

namespace py = pybind11;
namespace tt = zorvela::tracker_timing;
using zorvela::binding::to_python;

namespace {

// An exact float is read directly; other values go through Python's float(), so "0.002" converts
// and None raises TypeError.
double as_float(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
}

// Follows int(): 2.9 becomes 2 and "2.5" raises ValueError. A number that does not fit 64 bits
// makes the cast throw.
std::int64_t as_int(py::handle v) {
  if (PyLong_CheckExact(v.ptr())) return v.cast<std::int64_t>();
  return py::int_(py::reinterpret_borrow<py::object>(v)).cast<std::int64_t>();
}

// The profiler as Python holds it: six plain fields, read and set as they are, so
// an in-place change to stage_ms, stage_calls or frame_ms is the profiler's own.
// The two-sided tracker times itself with the C++ class; this one serves Python callers.
struct Profiler {
  py::object started_at;
  py::object report_every_frames;
  py::object frames;
  py::object stage_ms;
  py::object stage_calls;
  py::object frame_ms;
};

// A plain dict is looked up directly. Anything else, dict subclasses included, is asked through
// its own get method, so an overridden get is respected.
py::object get_or(const py::object& map, const std::string& key, py::object fallback) {
  py::str k(key);
  if (PyDict_CheckExact(map.ptr())) {
    PyObject* found = PyDict_GetItemWithError(map.ptr(), k.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    // A null result means either a missing key or a failed lookup, and only the pending error
    // tells them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    return fallback;
  }
  return map.attr("get")(k, fallback);
}

// Adds by Python's own rules, so counts do not overflow at 64 bits. PyNumber_Add returns a new
// reference, which the result takes over without another increment.
py::object plus(const py::object& a, const py::object& b) {
  PyObject* sum = PyNumber_Add(a.ptr(), b.ptr());
  if (!sum) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(sum);
}

// Only values that compare above zero count: negatives, -inf and NaN add 0.0.
double clamped(double v) { return v > 0.0 ? v : 0.0; }

// The count is converted before either dict is touched, so calls="many" raises and leaves both as
// they were. The stage is then entered in both dicts, even with zero time or zero calls, which
// keeps the rule that a counted stage also has a time.
void add_ms(Profiler& p, const std::string& stage, double milliseconds, py::handle calls) {
  py::int_ count(py::reinterpret_borrow<py::object>(calls));
  if (count < py::int_(0)) count = py::int_(0);
  py::str key(stage);
  p.stage_ms[key] = plus(get_or(p.stage_ms, stage, py::float_(0.0)), py::float_(clamped(milliseconds)));
  p.stage_calls[key] = plus(get_or(p.stage_calls, stage, py::int_(0)), count);
}

py::object items_of(const py::object& map) { return map.attr("items")(); }

// Copies the fields into C++ containers on each call, so the cost grows with the number of frames
// kept in frame_ms. A stored value that does not convert raises here, not when it was assigned.
zorvela::json::Value summary_of(const Profiler& p) {
  const double started_at = as_float(p.started_at);
  const std::int64_t frames = as_int(p.frames);
  tt::StageMs stage_ms;
  for (auto item : items_of(p.stage_ms)) {
    auto pair = item.cast<py::tuple>();
    stage_ms[pair[0].cast<std::string>()] = as_float(pair[1]);
  }
  tt::StageCalls stage_calls;
  for (auto item : items_of(p.stage_calls)) {
    auto pair = item.cast<py::tuple>();
    stage_calls[pair[0].cast<std::string>()] = as_int(pair[1]);
  }
  std::vector<double> frame_ms;
  for (auto item : p.frame_ms) frame_ms.push_back(as_float(item));
  try {
    return tt::summarize(started_at, frames, stage_ms, stage_calls, frame_ms, tt::monotonic_seconds());
  } catch (const std::out_of_range& e) {
    // stage_ms[stage] of a stage only stage_calls holds.
    PyErr_SetObject(PyExc_KeyError, py::str(e.what()).ptr());
    throw py::error_already_set();
  }
}

// Entries of a detector profile: "..._ms" keys whose value float() accepts.
void add_profile(Profiler& p, py::handle profile) {
  if (!PyDict_Check(profile.ptr())) return;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(profile.ptr(), &pos, &key, &value)) {
    // Entries are added one by one, so those ahead of a bad key stay counted when this raises.
    if (!PyUnicode_Check(key)) {
      // What key.endswith() raises on a key that is no text.
      throw py::attribute_error("'" + std::string(Py_TYPE(key)->tp_name) + "' object has no attribute 'endswith'");
    }
    Py_ssize_t size;
    // The text belongs to the key object, so it is only viewed here and copied when the stage is
    // added.
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) throw py::error_already_set();
    std::string_view k(text, static_cast<std::size_t>(size));
    // The length test comes first because size() - 3 would wrap around on a shorter key. The
    // suffix stays in the stage name: "detector_inference_ms" is stored whole, and
    // "detector_views" is skipped.
    if (k.size() < 3 || k.substr(k.size() - 3) != "_ms") continue;
    double ms;
    if (PyFloat_CheckExact(value)) {
      ms = PyFloat_AS_DOUBLE(value);
    } else {
      PyObject* f = PyNumber_Float(value);
      if (!f) {
        // None and "fast" fail with these two errors and are passed over. Another error, such as
        // the OverflowError for an integer too large for a double, goes on to the caller.
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
          // Without this the error would stay pending while the loop goes on calling the Python
          // API.
          PyErr_Clear();
          continue;
        }
        throw py::error_already_set();
      }
      ms = PyFloat_AS_DOUBLE(f);
      // PyNumber_Float returned a new reference, given up once the number has been read.
      Py_DECREF(f);
    }
    add_ms(p, std::string(k), ms, py::int_(1));
  }
}

}  // namespace

PYBIND11_MODULE(tracker_timing, m) {
  m.doc() = "Per-stage timing of the tracker's frame loop.";

  py::class_<Profiler>(m, "TrackerTimingProfiler",
                       "Per-stage timing of the tracker's frame loop, reported every report_every_frames frames.")
      .def(py::init([](py::object report_every_frames) {
             // Follows int() and then applies a floor of 1: "2" gives 2 and -5 gives 1. The floor
             // applies at construction only, as an assignment to the field later is stored as
             // given.
             py::int_ period = py::int_(report_every_frames);
             if (period < py::int_(1)) period = py::int_(1);
             return Profiler{
                 py::float_(tt::monotonic_seconds()), period, py::int_(0), py::dict(), py::dict(), py::list()};
           }),
           py::arg("report_every_frames") = 150)
      .def_property_readonly_static("schema", [](py::object) { return tt::TrackerTimingProfiler::schema; })
      .def(
          "add",
          [](Profiler& p, const std::string& stage, py::object elapsed_seconds, py::object calls) {
            add_ms(p, stage, as_float(elapsed_seconds) * 1000.0, calls);
          },
          py::arg("stage"), py::arg("elapsed_seconds"), py::arg("calls") = 1,
          "Adds elapsed_seconds (over calls calls) to the stage's total. Returns None.")
      .def(
          "add_milliseconds",
          [](Profiler& p, const std::string& stage, py::object milliseconds, py::object calls) {
            add_ms(p, stage, as_float(milliseconds), calls);
          },
          py::arg("stage"), py::arg("milliseconds"), py::arg("calls") = 1,
          "Adds milliseconds (over calls calls) to the stage's total. Returns None.")
      .def("add_detector_profile", &add_profile, py::arg("profile"),
           "Adds the detector's own stage timings (a dict of stage to milliseconds). Returns None.")
      .def(
          "finish_frame",
          [](Profiler& p, py::object frame_started_at) -> py::object {
            // A start later than the present counts as 0.0, while a start of -inf gives an
            // infinite time, which passes the clamp.
            const double elapsed_ms = clamped((tt::monotonic_seconds() - as_float(frame_started_at)) * 1000.0);
            // The list grows in place, so a reference held by a caller sees the new frame. The
            // frames count is replaced by a new integer instead. Both happen before the summary,
            // so a report includes the frame that triggers it.
            p.frame_ms.attr("append")(elapsed_ms);
            p.frames = plus(p.frames, py::int_(1));
            // The period is read anew for each frame and tested against the total count. With
            // frames at 2 and the period set to 4, the next call leaves remainder 3 and returns
            // None, and the one after reports.
            PyObject* rest = PyNumber_Remainder(p.frames.ptr(), p.report_every_frames.ptr());
            if (!rest) throw py::error_already_set();
            if (py::reinterpret_steal<py::object>(rest).equal(py::int_(0))) return to_python(summary_of(p));
            return py::none();
          },
          py::arg("frame_started_at"),
          "Ends a frame started at frame_started_at (a performance-counter time). Returns the summary dict on every "
          "report_every_frames-th frame, else None.")
      .def_static(
          "_percentile",
          [](py::iterable values, py::object percentile) {
            std::vector<double> v;
            for (auto item : values) v.push_back(as_float(item));
            return tt::TrackerTimingProfiler::_percentile(std::move(v), as_float(percentile));
          },
          py::arg("values"), py::arg("percentile"))
      .def(
          "summary", [](const Profiler& p) { return to_python(summary_of(p)); },
          "The timings so far: frames, total and mean milliseconds per stage and per frame, as a dict.")
      .def(
          "emit",
          [](const Profiler& p) {
            // Through sys.stdout, so the line keeps its place among the tracker's own prints.
            auto payload = summary_of(p);
            // Looked up at each call, so output redirected from Python is followed.
            py::object out = py::module_::import("sys").attr("stdout");
            out.attr("write")(tt::tagged_line(payload) + "\n");
            out.attr("flush")();
            return to_python(payload);
          },
          "Prints the tagged timing summary line on standard output. Returns the summary dict.")
      .def(
          "write",
          [](const Profiler& p, py::object destination) {
            const std::string path = zorvela::binding::path_text(destination);
            auto payload = summary_of(p);
            try {
              // Creating the directories and writing the file fail with different exception types.
              // Each handler sets the matching Python error, and error_already_set then carries it
              // out.
              tt::write_report(payload, path);
            } catch (const std::filesystem::filesystem_error& e) {
              zorvela::binding::set_filesystem_error(e);
              throw py::error_already_set();
            } catch (const zorvela::fs::AtomicWriteError& e) {
              zorvela::binding::set_write_error(e);
              throw py::error_already_set();
            }
            return to_python(payload);
          },
          py::arg("destination"),
          "Writes the summary as JSON to destination (a path), through a temporary sibling. Returns the summary dict.")
      .def_readwrite("started_at", &Profiler::started_at)
      .def_readwrite("report_every_frames", &Profiler::report_every_frames)
      .def_readwrite("frames", &Profiler::frames)
      .def_readwrite("stage_ms", &Profiler::stage_ms)
      .def_readwrite("stage_calls", &Profiler::stage_calls)
      .def_readwrite("frame_ms", &Profiler::frame_ms);

  zorvela::binding::add_version(m);
}
