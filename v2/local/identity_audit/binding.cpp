/*
 * Exposes the identity audit to Python as the module identity_audit. A typical call turns Python
 * arguments into native values, lets a function of the ia namespace do the work, and turns the
 * result back into Python objects. The tracklet helpers keep the caller's row objects beside the
 * native rows in PyRows, so a tracklet can hand back the very objects it was given. The document
 * and file functions convert while holding the GIL, release it for the native work, and convert
 * the result after taking it back. A FileError from that work reaches Python as an OSError.
 */
#include "common/binding.h"
#include "common/os_error_binding.h"

#include <cerrno>
#include <cmath>
#include <deque>
#include <unordered_map>

#include "common/os_error_binding.h"
#include "identity_audit/audit_stages.h"
#include "identity_audit/identity_audit.h"

namespace py = pybind11;
namespace ia = zorvela::identity_audit;
using zorvela::binding::from_python;
using zorvela::binding::to_python;

namespace {

// None becomes an empty optional. Other values convert as Python's int() does, so 3.7 and "3" both
// give 3; a number beyond 64 bits fails the cast instead of wrapping.
std::optional<std::int64_t> opt_int(const py::object& v) {
  if (v.is_none()) return std::nullopt;
  return py::int_(v).cast<std::int64_t>();
}

// Same pattern as opt_int with Python's float(): None stays empty, and "12.5" gives 12.5.
std::optional<double> opt_float(const py::object& v) {
  if (v.is_none()) return std::nullopt;
  return py::float_(v).cast<double>();
}

std::optional<std::string> opt_path(const py::object& v) {
  if (v.is_none()) return std::nullopt;
  return zorvela::binding::path_text(v);
}

std::string path(const py::object& v) { return *opt_path(v); }

// Rows handed over from Python: their measures as the audit reads them, and
// the objects themselves, which a tracklet's "_rows" holds.
struct PyRows {
  // Position i in objects, values and rows stands for the same input row.
  py::list objects;
  std::vector<zorvela::json::Value> values;
  // A deque, because push_back leaves the addresses of its elements valid; list and index both
  // hold such addresses while rows is still growing.
  std::deque<ia::Row> rows;
  ia::RowList list;
  // Leads from a native row's address back to its position, and so to the Python object it came
  // from. Two rows with equal content stay distinct.
  std::unordered_map<const ia::Row*, std::size_t> index;
};

std::unique_ptr<PyRows> read_rows(const py::handle& rows) {
  auto out = std::make_unique<PyRows>();
  // The input is walked once and kept, so a generator works too; the later steps read the kept
  // list.
  for (py::handle item : rows) out->objects.append(item);
  out->values.reserve(out->objects.size());
  for (py::handle item : out->objects) out->values.push_back(from_python(item));
  // values is complete before this loop takes addresses into it. Appending to it afterwards could
  // reallocate the vector and leave r.source dangling.
  for (std::size_t i = 0; i < out->values.size(); ++i) {
    const ia::RowMeasures m = ia::measure_row(out->values[i]);
    ia::Row r;
    r.source = &out->values[i];
    r.frame = m.frame;
    r.xy = m.xy;
    r.flags = m.flags;
    r.assignment_cost = m.assignment_cost;
    out->rows.push_back(std::move(r));
    out->list.push_back(&out->rows.back());
    out->index[&out->rows.back()] = i;
  }
  return out;
}

py::object point(const std::optional<ia::Point>& p) {
  return p ? py::object(py::make_tuple(p->x, p->y)) : py::object(py::none());
}

// Coordinates convert as float() does, so (3, "4") gives 3.0 and 4.0. A sequence of another length
// raises ValueError.
ia::Point point_of(const py::handle& p) {
  py::sequence xy = py::reinterpret_borrow<py::sequence>(p);
  if (xy.size() != 2) throw py::value_error("a position is a pair (x, y)");
  return {py::float_(xy[0]).cast<double>(), py::float_(xy[1]).cast<double>()};
}

// The tracklet's row pointers must come from this same PyRows: at() throws for an address it does
// not know. "_rows" refers to the caller's own objects, so a change made to a row through the
// result also shows in the input.
py::dict tracklet_dict(const ia::Tracklet& t, const PyRows& rows) {
  py::dict d = to_python(ia::published_tracklet(t));
  py::list own;
  for (const ia::Row* r : t.rows) own.append(rows.objects[rows.index.at(r)]);
  d["_rows"] = own;
  return d;
}

// Unlike "_rows" of a tracklet, these rows are built anew from the native ones. A Python dict
// keeps insertion order, so the ids come out in the order of entries.
py::dict by_identity_dict(const ia::ByIdentity& by_identity) {
  py::dict out;
  for (const auto& entry : by_identity.entries) {
    py::list rows;
    for (const ia::Row* r : entry.rows) rows.append(to_python(ia::row_object(*r)));
    out[py::str(entry.id)] = rows;
  }
  return out;
}

// A value as the readers take it; an int beyond a double's range reads as no number.
std::optional<zorvela::json::Value> reader_value(const py::handle& value) {
  // A Python bool is an int subclass, so it is excluded here and goes straight to from_python.
  if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
    PyLong_AsDouble(value.ptr());
    if (PyErr_Occurred()) {
      // The OverflowError must be cleared, or it would stay pending and surface in some later
      // Python call. For 10**400 the result is empty and the callers return their default.
      PyErr_Clear();
      return std::nullopt;
    }
  }
  return from_python(value);
}

// The stitch threshold as a number for the comparisons, and as the caller
// gave it for the ledger: an int or a bool is echoed as one.
std::pair<double, std::optional<zorvela::json::Value>> stitch_threshold(py::handle value) {
  const double number = PyFloat_AsDouble(value.ptr());
  // -1.0 is both a valid number and the C API's error signal, so the pending error decides. A
  // text, for instance, raises TypeError here.
  if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  // A float needs no separate echo: 0.72 gives (0.72, empty), while 1 gives (1.0, 1) and True
  // gives (1.0, True).
  if (PyFloat_Check(value.ptr())) return {number, std::nullopt};
  return {number, from_python(value)};
}

}  // namespace

PYBIND11_MODULE(identity_audit, m) {
  m.doc() = "Identity audit of multi-identity tracks: tracklets, crossings, review targets and corrections.";
  m.attr("IDENTITY_QC_VERSION") = ia::IDENTITY_QC_VERSION;
  m.attr("IDENTITY_CORRECTION_LEDGER_VERSION") = ia::IDENTITY_CORRECTION_LEDGER_VERSION;
  zorvela::binding::add_version(m);
  zorvela::binding::register_py_errors();
  zorvela::binding::add_os_error_translator();
  // Handles FileError alone; another exception type leaves the lambda through the rethrow and is
  // offered to the next translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ia::FileError& e) {
      // Without a positive errno there is no subclass to pick, so a plain OSError carries the
      // text.
      if (e.code() <= 0) {
        PyErr_SetString(PyExc_OSError, e.what());
        return;
      }
      if (!e.path().empty()) {
        // open(path) of a file it cannot read: the errno's OSError naming the file.
        errno = e.code();
        // This call reads the global errno, so nothing that could change it may be placed between
        // the assignment and here. With ENOENT the caller gets FileNotFoundError with its filename
        // set.
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path().c_str());
        return;
      }
      // OSError(errno, text) picks the subclass by errno, as open() does.
      PyObject* error = PyObject_CallFunction(PyExc_OSError, "is", e.code(), e.what());
      // When the constructor call itself fails, Python already has an exception set, and that one
      // is left to reach the caller.
      if (!error) return;
      // The type is taken from the object because the constructor may have returned a subclass.
      // PyErr_SetObject takes its own references, so the one from the call is released afterwards.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
      Py_DECREF(error);
    }
  });

  // The value readers and the reading of a track document into rows by identity.
  m.def(
      "_safe_float",
      [](py::object value, py::object fallback) -> py::object {
        auto v = reader_value(value);
        auto f = v ? ia::safe_float(*v) : std::nullopt;
        return f ? py::object(py::float_(*f)) : fallback;
      },
      py::arg("value"), py::arg("default") = py::none(),
      "A value read as a finite number (texts, booleans and numbers), or default.");
  // 2.9 gives 2, -2.9 gives -2, and 1e20 gives an int beyond 64 bits. Passing through a double
  // rounds large ints: 9007199254740993 comes back as 9007199254740992. The default is returned as
  // given, without conversion.
  m.def(
      "_safe_int",
      // The truncated double as an int of any size, as int(float(value)) gives.
      [](py::object value, py::object fallback) -> py::object {
        auto v = reader_value(value);
        auto f = v ? ia::safe_float(*v) : std::nullopt;
        return f ? py::reinterpret_steal<py::object>(PyLong_FromDouble(std::trunc(*f))) : fallback;
      },
      py::arg("value"), py::arg("default") = 0, "A value read through a double and truncated toward zero, or default.");
  m.def(
      "_safe_bool",
      [](py::object value) {
        // An int of any size is true when not zero.
        if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return value.cast<bool>();
        return ia::safe_bool(from_python(value));
      },
      py::arg("value"), "A value read as a flag: booleans, non-zero numbers and the texts 1, true, yes, y and ok.");
  m.def(
      "_clamp",
      [](py::object value, py::object low, py::object high) -> py::object {
        // min() then max(): the chosen input comes back unchanged, a NaN value gives high.
        py::object r = value < high ? value : high;
        // On a tie the limit is returned: with the default limits, 100 gives 100.0 and 0 gives
        // 0.0, while 5 stays the int 5. When low is above high, low wins.
        return r > low ? r : low;
      },
      py::arg("value"), py::arg("low") = 0.0, py::arg("high") = 100.0,
      "value held between low and high; the chosen input is returned unchanged.");
  m.def("_utc_now", &ia::utc_now, "The current UTC time as ISO 8601 text with the offset +00:00.");
  m.def(
      "_row_is_observed", [](py::object row) { return ia::row_is_observed(from_python(row)); }, py::arg("row"),
      "True when a track row holds a real observation (not missing, not a gap, with a position).");
  m.def(
      "_identity_rows_from_artifact",
      [](py::object artifact) {
        const zorvela::json::Value doc = from_python(artifact);
        return by_identity_dict(ia::identity_rows_from_artifact(doc));
      },
      py::arg("artifact"),
      "The observed rows of a track document by identity id, in first-appearance order, each list in frame order.");

  // The row measures and tracklets the audit's stages are built from.
  m.def(
      "_row_frame", [](py::object row) { return ia::row_frame(from_python(row)); }, py::arg("row"),
      "The frame of a track row: frame, else num, as an integer (0 when it gives none).");
  m.def(
      "_row_xy", [](py::object row) { return point(ia::row_xy(from_python(row))); }, py::arg("row"),
      "The position (x, y) of a track row, or None.");
  m.def(
      "_row_appearance",
      [](py::object row) -> py::object {
        auto v = ia::row_appearance(from_python(row));
        return v ? py::object(py::cast(*v)) : py::object(py::none());
      },
      py::arg("row"), "The appearance vector of a track row (a list of 1 to 16 numbers), or None.");
  // Both arguments go through point_of, so (0, 0) and (3, 4) give 5.0, and a triple raises
  // ValueError.
  m.def(
      "_distance", [](py::object left, py::object right) { return ia::distance(point_of(left), point_of(right)); },
      py::arg("left"), py::arg("right"), "The Euclidean distance of two positions (x, y), in pixels.");
  m.def(
      "_appearance_distance",
      [](py::object left, py::object right) { return ia::appearance_distance(from_python(left), from_python(right)); },
      py::arg("left"), py::arg("right"),
      "The root-mean-square difference of two rows' appearance vectors, at most 1.0; 0.0 when either has none.");
  m.def(
      "_risk_flags", [](py::object row) { return ia::risk_flag_names(ia::measure_row(from_python(row)).flags); },
      py::arg("row"), "The risk flags of a track row, a list of names in their fixed order.");
  m.def(
      "_split_tracklets",
      [](const std::string& identity_id, py::object rows, std::int64_t max_internal_gap_frames) {
        // held owns the rows that the tracklets point to, so it has to outlive the loop below. The
        // GIL stays held, since the loop builds Python objects.
        auto held = read_rows(rows);
        py::list out;
        for (const auto& t : ia::split_tracklets(identity_id, held->list, max_internal_gap_frames))
          out.append(tracklet_dict(t, *held));
        return out;
      },
      py::arg("identity_id"), py::arg("rows"), py::kw_only(), py::arg("max_internal_gap_frames"),
      "The rows of one identity cut at frame gaps above the limit: a list of tracklet summaries whose _rows are "
      "the rows themselves.");
  m.def(
      "_summarize_tracklet",
      [](const std::string& identity_id, py::object rows, std::int64_t ordinal) {
        auto held = read_rows(rows);
        // summarize_tracklet is given at least one row; an empty input ends here as IndexError.
        if (held->list.empty()) throw py::index_error("list index out of range");
        return tracklet_dict(ia::summarize_tracklet(identity_id, held->list, ordinal), *held);
      },
      py::arg("identity_id"), py::arg("rows"), py::arg("ordinal"),
      "The summary of one tracklet (a non-empty list of rows) with its ordinal; _rows holds the rows themselves.");
  m.def(
      "_velocity_near_end",
      [](py::object rows, bool from_end) {
        auto held = read_rows(rows);
        return point(ia::velocity_near_end(held->list, from_end));
      },
      py::arg("rows"), py::kw_only(), py::arg("from_end"),
      "The displacement per frame over the last (from_end) or first four rows, as (vx, vy), or None.");

  m.def(
      "analyze_identity_artifact",
      [](py::object artifact, py::object expected, py::object occlusion, std::int64_t tracklet_gap,
         std::int64_t stitch_gap, double stitch_distance, std::int64_t window) {
        // The document is converted while the GIL is held, because the audit below runs without it
        // and must not touch Python objects.
        const auto doc = zorvela::binding::whole_from_python(artifact);
        ia::AnalyzeOptions o;
        // None leaves these two options empty. The four limits after them are set on each call, so
        // the defaults in the Python signature apply, not those of AnalyzeOptions.
        o.expected_animal_count = opt_int(expected);
        o.occlusion_distance_px = opt_float(occlusion);
        o.max_tracklet_gap_frames = tracklet_gap;
        o.max_stitch_gap_frames = stitch_gap;
        o.max_stitch_distance_px = stitch_distance;
        o.review_window_frames = window;
        zorvela::json::Value report;
        {
          // Released for this block alone, so other Python threads can run during the audit. The
          // destructor takes the GIL back on an exception too, before a translator builds the
          // Python error. report is declared outside the block so that it can be converted
          // afterwards.
          py::gil_scoped_release release;
          report = ia::analyze_identity_artifact(doc, o);
        }
        return to_python(report);
      },
      py::arg("artifact"), py::kw_only(), py::arg("expected_animal_count") = py::none(),
      py::arg("occlusion_distance_px") = py::none(), py::arg("max_tracklet_gap_frames") = 1,
      py::arg("max_stitch_gap_frames") = 90, py::arg("max_stitch_distance_px") = 120.0,
      py::arg("review_window_frames") = 20,
      "Audits the identities of a multi-identity track document (a dict): tracklets, crossings, possible swaps and the "
      "frames worth reviewing. Returns the audit dict.");

  // min_confidence is taken as an object, since a double parameter would turn 1 into 1.0 before
  // stitch_threshold could see that an int was given.
  m.def(
      "build_identity_correction_ledger",
      [](py::object artifact, py::object min_confidence) {
        const auto doc = zorvela::binding::whole_from_python(artifact);
        const auto [threshold, as_given] = stitch_threshold(min_confidence);
        zorvela::json::Value ledger;
        {
          py::gil_scoped_release release;
          ledger = ia::build_identity_correction_ledger(doc, threshold, as_given);
        }
        return to_python(ledger);
      },
      py::arg("artifact"), py::kw_only(), py::arg("min_stitch_confidence") = py::float_(0.72),
      "The proposed identity corrections of a track document (a dict): stitches of broken tracklets with confidence at "
      "least min_stitch_confidence, each awaiting approval. Returns the ledger dict.");

  m.def(
      "build_identity_correction_ledger_file",
      [](py::object track_path, py::object output_path, py::object min_confidence) {
        const auto in = path(track_path), out = path(output_path);
        // Paths and threshold are converted before the native call, so an argument of the wrong
        // type raises before that call starts.
        const auto [threshold, as_given] = stitch_threshold(min_confidence);
        zorvela::json::Value ledger;
        {
          py::gil_scoped_release release;
          ledger = ia::build_identity_correction_ledger_file(in, out, threshold, as_given);
        }
        return to_python(ledger);
      },
      py::arg("track_path"), py::arg("output_path"), py::kw_only(), py::arg("min_stitch_confidence") = py::float_(0.72),
      "build_identity_correction_ledger for the track file at track_path, written to output_path. Returns the ledger "
      "dict.");

  m.def(
      "apply_identity_correction_ledger",
      [](py::object artifact, py::object ledger, bool approved_only) {
        const auto doc = zorvela::binding::whole_from_python(artifact),
                   led = zorvela::binding::whole_from_python(ledger);
        // Holds the corrected document first and the report second, the order in which the Python
        // tuple returns them.
        std::pair<zorvela::json::Value, zorvela::json::Value> out;
        {
          py::gil_scoped_release release;
          out = ia::apply_identity_correction_ledger(doc, led, approved_only);
        }
        return py::make_tuple(to_python(out.first), to_python(out.second));
      },
      py::arg("artifact"), py::arg("ledger"), py::kw_only(), py::arg("approved_only") = true,
      "Applies the ledger's corrections (only the approved ones when approved_only) to a track document. Returns "
      "(corrected document, report dict).");

  m.def(
      "apply_identity_correction_ledger_file",
      [](py::object track_path, py::object ledger_path, py::object output_track_path, py::object output_report_path,
         bool approved_only) {
        // These three are plain strings of one type, so the compiler would accept them in a wrong
        // order; keep them as track, ledger, output in the call below.
        const auto track = path(track_path), led = path(ledger_path), out = path(output_track_path);
        // None gives an empty optional, which passes on that no report file was asked for; the
        // report is returned either way.
        const auto report_path = opt_path(output_report_path);
        zorvela::json::Value report;
        {
          py::gil_scoped_release release;
          report = ia::apply_identity_correction_ledger_file(track, led, out, report_path, approved_only);
        }
        return to_python(report);
      },
      py::arg("track_path"), py::arg("ledger_path"), py::arg("output_track_path"), py::kw_only(),
      py::arg("output_report_path") = py::none(), py::arg("approved_only") = true,
      "apply_identity_correction_ledger for the files at track_path and ledger_path; writes the corrected track to "
      "output_track_path and the report to output_report_path when given. Returns the report dict.");

  // Takes just the expected count and the occlusion distance. The gap, stitch and window limits of
  // analyze_identity_artifact cannot be set through this function.
  m.def(
      "analyze_identity_track_file",
      [](py::object track_path, py::object output_path, py::object expected, py::object occlusion) {
        const auto in = path(track_path);
        // Empty when output_path is None; the audit is still returned to the caller.
        const auto out = opt_path(output_path);
        const auto e = opt_int(expected);
        const auto d = opt_float(occlusion);
        zorvela::json::Value report;
        {
          py::gil_scoped_release release;
          report = ia::analyze_identity_track_file(in, out, e, d);
        }
        return to_python(report);
      },
      py::arg("track_path"), py::kw_only(), py::arg("output_path") = py::none(),
      py::arg("expected_animal_count") = py::none(), py::arg("occlusion_distance_px") = py::none(),
      "analyze_identity_artifact for the track file at track_path, written to output_path when given. Returns the "
      "audit dict.");
}
