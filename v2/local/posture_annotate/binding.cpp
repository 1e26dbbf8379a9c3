/*
 * Exposes the track-row enrichment to Python. Rows come in as Python objects, are converted to the
 * library's row values, and the results are converted back. The calls that work on files turn
 * their paths into strings first, let go of the interpreter lock while the C++ code runs, and
 * build Python results only after taking it back. The underscored functions give access to single
 * steps of the same work.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/binding.h"
#include "common/os_error_binding.h"
#include "common/pyrepr_binding.h"
#include "posture_annotate/enrich.h"

namespace pa = zorvela::posture_annotate;
namespace binding = zorvela::binding;
namespace py = pybind11;

namespace {

// Walks the iterable once, so a generator is used up, and converts every row before any enrichment
// starts.
std::vector<pa::Row> rows_from(py::iterable rows) {
  std::vector<pa::Row> out;
  for (auto row : rows) out.push_back(binding::literal_from_python(row));
  return out;
}

py::list rows_to(const std::vector<pa::Row>& rows) {
  py::list out;
  for (const auto& row : rows) out.append(binding::literal_to_python(row));
  return out;
}

// An unknown point becomes None, not a pair of zeros, which would look like a real position.
py::object point(const std::optional<pa::Point>& p) {
  if (!p) return py::none();
  return py::make_tuple(p->x, p->y);
}

std::optional<std::string> optional_path(py::handle h) { return binding::optional_fspath(h); }

// float() of the value: an int of any size converts (one past the double
// range is a failed conversion), everything else by the row rules.
std::optional<double> finite_float_of(py::handle value, std::optional<double> fallback) {
  // In Python bool is a subclass of int and passes PyLong_Check, so it is excluded here and goes
  // by the row rules.
  if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
    const double d = PyLong_AsDouble(value.ptr());
    // -1.0 is a valid result as well as the error mark, so only a pending exception tells them
    // apart. It must be cleared, or Python would see an error set by a call that returned
    // normally. An int such as 10**400 takes this path and gives the fallback.
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return fallback;
    }
    return d;
  }
  return pa::finite_float(binding::literal_from_python(value), fallback);
}

}  // namespace

PYBIND11_MODULE(posture_annotate, m) {
  m.doc() = "Body-state enrichment of track files";
  binding::add_os_error_translator();
  m.attr("NATIVE_BODY_STATE_VERSION") = pa::NATIVE_BODY_STATE_VERSION;

  // No constructor is bound, so Python gets these objects only as results of
  // _head_tail_from_tail_series, and the fields cannot be assigned.
  py::class_<pa::BodyAxisEstimate>(m, "BodyAxisEstimate",
                                   "The body axis estimated for one track row: its head and tail points (None when "
                                   "unknown), how many tail points it used and where it came from.")
      .def_property_readonly("head", [](const pa::BodyAxisEstimate& e) { return point(e.head); })
      .def_property_readonly("tail", [](const pa::BodyAxisEstimate& e) { return point(e.tail); })
      .def_readonly("tail_point_count", &pa::BodyAxisEstimate::tail_point_count)
      .def_readonly("source", &pa::BodyAxisEstimate::source);

  m.def(
      "load_track_rows",
      [](py::object track_path) {
        std::string path = binding::path_text(track_path);
        pa::TrackRows read;
        {
          // Nothing in this scope may touch a Python object. The path is already a plain string,
          // and the lock is back when the scope ends, before the rows are converted.
          py::gil_scoped_release release;
          read = pa::load_track_rows(path);
        }
        if (!read.document) return py::make_tuple(rows_to(read.rows), py::none());
        // The rows are shallow copies of the document's own row objects: what
        // they hold is the document's.
        py::object document = binding::to_python(*read.document);
        py::list rows;
        // Elements that are not dicts are skipped, so positions in rows need not match positions
        // in track_data.
        for (py::handle row : document["track_data"])
          if (py::isinstance<py::dict>(row)) {
            // Setting a key on the copy leaves the document alone, but changing a nested list
            // shows in both. PyDict_Copy returns a new reference, which reinterpret_steal takes
            // over; borrowing it would leak the dict.
            PyObject* copy = PyDict_Copy(row.ptr());
            if (!copy) throw py::error_already_set();
            rows.append(py::reinterpret_steal<py::object>(copy));
          }
        return py::make_tuple(rows, document);
      },
      py::arg("track_path"),
      "Reads the track file at track_path. Returns (rows as a list of dicts in file order, the parsed JSON track "
      "document or None when the file is no such document).");
  m.def(
      "_split_legacy_track_records",
      [](const std::string& content) {
        py::list out;
        // Each piece is a view into content, so it is copied into a Python string before content
        // goes away. The size is passed because a view need not end in a null byte.
        for (auto piece : pa::split_legacy_track_records(content)) out.append(py::str(piece.data(), piece.size()));
        return out;
      },
      py::arg("content"));
  m.def(
      "serialize_legacy_rows", [](py::iterable rows) { return pa::serialize_legacy_rows(rows_from(rows)); },
      py::arg("rows"),
      "The track rows as one chunk of legacy track text: each row quoted as a text, joined by \", \", with a final "
      "\",\".");
  m.def(
      "_finite_float",
      [](py::handle value, std::optional<double> fallback) { return finite_float_of(value, fallback); },
      py::arg("value"), py::arg("default") = py::none());
  m.def(
      "_finite_int",
      [](py::handle value, py::object fallback) -> py::object {
        // int() of the double: exact however large, toward zero.
        const auto d = finite_float_of(value, std::nullopt);
        // The fallback is handed back as the same object, so it may be None or something other
        // than an int.
        if (!d) return fallback;
        // Working from the double avoids the int64 result of the library's finite_int, which has
        // no room for a value such as 1e20.
        return py::reinterpret_steal<py::object>(PyLong_FromDouble(*d));
      },
      py::arg("value"), py::arg("default") = 0);
  m.def(
      "_parse_csv_number_list",
      [](py::handle value) { return pa::parse_csv_number_list(binding::literal_from_python(value)); },
      py::arg("value"));
  m.def(
      "_normalize_text", [](py::handle value) { return pa::normalize_text(binding::literal_from_python(value)); },
      py::arg("value"));
  m.def("_utc_now_iso", &pa::utc_now_iso);
  m.def("_angle_delta_degrees", &pa::angle_delta_degrees, py::arg("previous"), py::arg("current"));
  m.def(
      "_row_has_anatomical_tail_series",
      [](py::handle row) { return pa::row_has_anatomical_tail_series(binding::literal_from_python(row)); },
      py::arg("row"));
  // heading_deg has no default, so callers must pass it, if only as None; without a heading, a row
  // lacking an anatomical series gets the source missing.
  m.def(
      "_head_tail_from_tail_series",
      [](py::handle row, std::optional<double> heading_deg) {
        return pa::head_tail_from_tail_series(binding::literal_from_python(row), heading_deg);
      },
      py::arg("row"), py::arg("heading_deg"));
  m.def(
      "enrich_track_rows",
      [](py::iterable rows, double fps_fallback) {
        // Results come back in frame order, not input order: rows numbered 3, 1, 2 return as 1, 2,
        // 3, so they must not be paired with the input by position.
        pa::Enriched e = pa::enrich_track_rows(rows_from(rows), fps_fallback);
        return py::make_tuple(rows_to(e.rows), binding::to_python(e.summary));
      },
      py::arg("rows"), py::kw_only(), py::arg("fps_fallback") = 30.0,
      "Body-state values (body axis, heading, bend) for each track row, fps_fallback used when the rows have no times; "
      "the input rows are left as they are. Returns (enriched copies in frame order, summary dict).");
  m.def(
      "enrich_track_file",
      [](py::object track_path, py::object output_path, py::object manifest_path, double fps_fallback) {
        std::string track = binding::path_text(track_path);
        pa::EnrichFileOptions options;
        options.output_path = optional_path(output_path);
        options.manifest_path = optional_path(manifest_path);
        options.fps_fallback = fps_fallback;
        zorvela::json::Value result;
        {
          // The paths and options are plain C++ values by now, and the JSON result is turned into
          // Python objects only after this scope has ended.
          py::gil_scoped_release release;
          result = pa::enrich_track_file(track, options);
        }
        return binding::to_python(result);
      },
      py::arg("track_path"), py::kw_only(), py::arg("output_path") = py::none(), py::arg("manifest_path") = py::none(),
      py::arg("fps_fallback") = 30.0,
      "enrich_track_rows for the track file at track_path, written back in its own form (or to output_path) and its "
      "summary merged into the analysis manifest (manifest_path when given); a file that would lose rows is refused "
      "before anything is written. Returns the summary dict.");
  binding::add_main_returning(m, "posture_annotate", [](const std::vector<std::string>& args, const std::string& prog) {
    return pa::main(args, prog);
  });
  binding::add_version(m);
}
