#include "common/binding.h"
#include "tracker_timing/tracker_timing.h"

namespace py = pybind11;
namespace tt = zorvela::tracker_timing;
using zorvela::binding::to_python;

namespace {

double as_float(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
}

std::int64_t as_int(py::handle v) {
  if (PyLong_CheckExact(v.ptr())) return v.cast<std::int64_t>();
  return py::int_(py::reinterpret_borrow<py::object>(v)).cast<std::int64_t>();
}

// Entries of a detector profile: "..._ms" keys whose value float() accepts.
void add_profile(tt::TrackerTimingProfiler& p, py::handle profile) {
  if (!PyDict_Check(profile.ptr())) return;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(profile.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      // What key.endswith() raises on a key that is no text.
      throw py::attribute_error("'" + std::string(Py_TYPE(key)->tp_name) + "' object has no attribute 'endswith'");
    }
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) throw py::error_already_set();
    std::string_view k(text, static_cast<std::size_t>(size));
    if (k.size() < 3 || k.substr(k.size() - 3) != "_ms") continue;
    double ms;
    if (PyFloat_CheckExact(value)) {
      ms = PyFloat_AS_DOUBLE(value);
    } else {
      PyObject* f = PyNumber_Float(value);
      if (!f) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
          PyErr_Clear();
          continue;
        }
        throw py::error_already_set();
      }
      ms = PyFloat_AS_DOUBLE(f);
      Py_DECREF(f);
    }
    p.add_milliseconds(k, ms);
  }
}

}  // namespace

PYBIND11_MODULE(tracker_timing, m) {
  m.doc() = "Per-stage timing of the tracker's frame loop.";

  py::class_<tt::TrackerTimingProfiler>(
      m, "TrackerTimingProfiler",
      "Per-stage timing of the tracker's frame loop, reported every report_every_frames frames.")
      .def(py::init(
               [](py::object report_every_frames) { return tt::TrackerTimingProfiler(as_int(report_every_frames)); }),
           py::arg("report_every_frames") = 150)
      .def_property_readonly_static("schema", [](py::object) { return tt::TrackerTimingProfiler::schema; })
      .def(
          "add",
          [](tt::TrackerTimingProfiler& p, const std::string& stage, py::object elapsed_seconds, py::object calls) {
            p.add(stage, as_float(elapsed_seconds), as_int(calls));
          },
          py::arg("stage"), py::arg("elapsed_seconds"), py::arg("calls") = 1,
          "Adds elapsed_seconds (over calls calls) to the stage's total. Returns None.")
      .def(
          "add_milliseconds",
          [](tt::TrackerTimingProfiler& p, const std::string& stage, py::object milliseconds, py::object calls) {
            p.add_milliseconds(stage, as_float(milliseconds), as_int(calls));
          },
          py::arg("stage"), py::arg("milliseconds"), py::arg("calls") = 1,
          "Adds milliseconds (over calls calls) to the stage's total. Returns None.")
      .def("add_detector_profile", &add_profile, py::arg("profile"),
           "Adds the detector's own stage timings (a dict of stage to milliseconds). Returns None.")
      .def(
          "finish_frame",
          [](tt::TrackerTimingProfiler& p, py::object frame_started_at) -> py::object {
            auto s = p.finish_frame(as_float(frame_started_at));
            return s ? to_python(*s) : py::none();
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
          "summary", [](const tt::TrackerTimingProfiler& p) { return to_python(p.summary()); },
          "The timings so far: frames, total and mean milliseconds per stage and per frame, as a dict.")
      .def(
          "emit",
          [](const tt::TrackerTimingProfiler& p) {
            // Through sys.stdout, so the line keeps its place among the tracker's own prints.
            auto payload = p.summary();
            py::object out = py::module_::import("sys").attr("stdout");
            out.attr("write")(tt::tagged_line(payload) + "\n");
            out.attr("flush")();
            return to_python(payload);
          },
          "Prints the tagged timing summary line on standard output. Returns the summary dict.")
      .def(
          "write",
          [](const tt::TrackerTimingProfiler& p, py::object destination) {
            const std::string path = zorvela::binding::path_text(destination);
            try {
              return to_python(p.write(path));
            } catch (const std::exception& e) {
              PyErr_SetString(PyExc_OSError, e.what());
              throw py::error_already_set();
            }
          },
          py::arg("destination"),
          "Writes the summary as JSON to destination (a path), through a temporary sibling. Returns the summary dict.")
      .def_property_readonly("started_at", &tt::TrackerTimingProfiler::started_at)
      .def_property_readonly("report_every_frames", &tt::TrackerTimingProfiler::report_every_frames)
      .def_property_readonly("frames", &tt::TrackerTimingProfiler::frames)
      .def_property_readonly("stage_ms",
                             [](const tt::TrackerTimingProfiler& p) {
                               py::dict d;
                               for (const auto& [k, v] : p.stage_ms()) d[py::str(k)] = v;
                               return d;
                             })
      .def_property_readonly("stage_calls",
                             [](const tt::TrackerTimingProfiler& p) {
                               py::dict d;
                               for (const auto& [k, v] : p.stage_calls()) d[py::str(k)] = v;
                               return d;
                             })
      .def_property_readonly("frame_ms", [](const tt::TrackerTimingProfiler& p) { return p.frame_ms(); });

  zorvela::binding::add_version(m);
}
