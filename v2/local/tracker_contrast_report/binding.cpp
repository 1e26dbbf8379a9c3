/*
 * Exposes the C++ track comparison to Python through pybind11. Most functions take the same route:
 * binding::from_python turns the arguments into json::Value copies, a tc function computes on
 * them, and binding::to_python builds new Python objects from the result. The caller's objects
 * therefore stay untouched, except in fdr_adjust, which writes its result back into the caller's
 * dicts. Absent optional results become None, and no state is kept here between calls.
 */
#include <filesystem>

#include "common/binding.h"
#include "tracker_contrast_report/contrast.h"

namespace tc = zorvela::tracker_contrast;
namespace binding = zorvela::binding;
namespace json = zorvela::json;
namespace py = pybind11;

namespace {

// The test is on presence, not on the number, so a stored 0.0 comes back as 0.0 and only an empty
// optional gives None. Both arms are wrapped in py::object because the conditional needs one
// common type.
py::object optional_number(const std::optional<double>& v) {
  return v ? py::object(py::float_(*v)) : py::object(py::none());
}

// A stored value as finite() reads it: an object the interpreter has no
// stored form or numeric conversion for is no number, not an error.
json::Value stored_value(py::handle value) {
  try {
    return binding::from_python(value);
  } catch (const py::type_error&) {
    // Null is what tc::finite() answers with "no number", so the Python caller gets None instead
    // of an exception. Exceptions other than the two caught here still pass through.
    return nullptr;
  } catch (const py::cast_error&) {
    return nullptr;
  }
}

// Takes any iterable, keeping its order; a generator is used up by it. reinterpret_borrow checks
// nothing, so a non-iterable raises TypeError only when the loop starts. Unlike stored_value(), a
// row that cannot be converted raises instead of turning into null.
std::vector<json::Value> rows_of(py::handle rows) {
  std::vector<json::Value> out;
  for (auto row : py::reinterpret_borrow<py::iterable>(rows)) out.push_back(binding::from_python(row));
  return out;
}

}  // namespace

PYBIND11_MODULE(tracker_contrast_report, m) {
  m.doc() = "Paired comparison of the tracks of an older and a newer tracker";
  binding::register_py_errors();
  m.attr("REPORT_VERSION") = tc::REPORT_VERSION;
  // A Python list copied in the order of tc::STATES; changing it from Python has no effect on the
  // C++ array.
  py::list states;
  for (const char* s : tc::STATES) states.append(s);
  m.attr("STATES") = states;

  m.def(
      "finite", [](py::handle value) { return optional_number(tc::finite(stored_value(value))); }, py::arg("value"),
      "value as a finite float (numbers, booleans as 1.0 and 0.0, number texts), else None.");
  // pybind11 converts the list before the lambda runs, so a None or a text among values raises
  // TypeError rather than being skipped. For 1, 2, 3, 4 and q = 25 the position is 0.25 * 3 =
  // 0.75, which gives 1.75.
  m.def(
      "percentile", [](std::vector<double> values, double q) { return optional_number(tc::percentile(values, q)); },
      py::arg("values"), py::arg("q"),
      "The q-th percentile (0 to 100, linear interpolation as NumPy computes it) of values, or None for an empty "
      "list.");
  m.def(
      "row_is_detected", [](py::handle row) { return tc::row_is_detected(binding::from_python(row)); }, py::arg("row"),
      "True when the track row (a dict) holds a detected position.");
  m.def(
      "coordinate_for",
      [](py::handle row, const std::string& mode) -> py::object {
        // tc::coordinate_for reports an unknown mode with std::invalid_argument, which pybind11
        // translates to ValueError.
        const auto xy = tc::coordinate_for(binding::from_python(row), mode);
        return xy ? py::object(py::make_tuple(xy->first, xy->second)) : py::object(py::none());
      },
      py::arg("row"), py::arg("mode"),
      "The row's position in mode \"legacy\", \"raw\" or \"analysis\", as (x, y), or None when it has none; another "
      "mode raises ValueError.");
  // The lambda is needed because a function pointer loses default arguments: bound directly,
  // utc_now would demand a time point. Here the clock is read anew on each call.
  m.def(
      "utc_now", [] { return tc::utc_now(); }, "The current UTC time as an ISO 8601 text ending in +00:00.");
  m.def(
      "trajectory_metrics",
      [](py::handle rows, const std::string& mode, std::optional<std::int64_t> expected) {
        // The vector from rows_of() is a temporary that the function sees as a span; it lives
        // until the full expression ends, after the result has been converted.
        return binding::to_python(tc::trajectory_metrics(rows_of(rows), mode, expected));
      },
      py::arg("rows"), py::arg("mode"), py::arg("expected_frames") = py::none(),
      "The trajectory measures of a track's rows (a list of dicts) in coordinate mode mode, coverage counted against "
      "expected_frames when given. Returns a dict.");
  m.def(
      "new_track_integrity_metrics",
      [](py::handle rows) { return binding::to_python(tc::new_track_integrity_metrics(rows_of(rows))); },
      py::arg("rows"),
      "The newer tracker's own integrity measures of its rows (rejected and filtered positions). Returns a dict.");
  m.def(
      "native_behavior_metrics",
      [](py::handle path) {
        auto r = tc::native_behavior_metrics(binding::path_text(path));
        return py::make_tuple(binding::to_python(r.record), binding::to_python(r.sequence), binding::to_python(r.qc));
      },
      py::arg("track_path"),
      "The behaviour measures of the track file at track_path from the behaviour engine. Returns (compact measures "
      "dict, the engine's sequence report, its quality dashboard).");
  m.def(
      "paired_statistics",
      [](py::handle old_values, py::handle new_values, std::uint64_t seed) {
        // An unusable value is stored as null and not dropped, since the values are paired by
        // position. With old 1, None, 3 and new 2, 5, 4, the null keeps 3 opposite 4; skipping it
        // would set 3 against 5.
        json::Value olds = json::Value::array(), news = json::Value::array();
        for (auto v : py::reinterpret_borrow<py::iterable>(old_values)) olds.push_back(stored_value(v));
        for (auto v : py::reinterpret_borrow<py::iterable>(new_values)) news.push_back(stored_value(v));
        return binding::to_python(tc::paired_statistics(olds, news, seed));
      },
      py::arg("old_values"), py::arg("new_values"), py::arg("seed") = tc::kDefaultSeed,
      "Paired comparison of old_values and new_values (the same videos in the same order): means, medians, their "
      "differences, a bootstrap 95 % interval of the median difference (seed fixes it), the paired effect size, the "
      "signed-rank p-value and the rank correlation. Returns a dict.");
  m.def(
      "fdr_adjust",
      [](py::list rows) {
        // The q-values are computed on a converted copy, then copied back by index, so values must
        // keep the order of rows. All rows are converted before the first write, so a row that
        // fails conversion leaves every dict unchanged. For p-values 0.01, 0.04, 0.03 the q-values
        // are 0.03, 0.04, 0.04.
        json::Value values = json::Value::array();
        for (auto row : rows) values.push_back(binding::from_python(row));
        tc::fdr_adjust(values);
        // In place, as the caller's dicts: an existing fdrQ keeps its position.
        for (std::size_t i = 0; i < values.size(); ++i)
          rows[i].attr("__setitem__")("fdrQ", binding::to_python(values[i]["fdrQ"]));
      },
      py::arg("rows"),
      "Sets the Benjamini-Hochberg q-value fdrQ of every row (a list of dicts with wilcoxonP) in place; returns None.");
  // metric_names must be a sequence of texts; pybind11 refuses a bare str, so a single name still
  // has to be put in a list.
  m.def(
      "group_aggregate",
      [](py::handle per_video, const std::vector<std::string>& metric_names) {
        return binding::to_python(tc::group_aggregate(binding::from_python(per_video), metric_names));
      },
      py::arg("per_video"), py::arg("metric_names"),
      "One comparison row per group of the per-video rows (groups in code-point order of groupName's text form): "
      "pairCount and, per metric, the old and new means, mean delta and median relative change.");
  // Works on rows that already hold the groups' means, such as those group_aggregate returns, not
  // on the per-video rows.
  m.def(
      "group_rank_stability",
      [](py::handle group_rows, const std::vector<std::string>& metric_names) {
        return binding::to_python(tc::group_rank_stability(binding::from_python(group_rows), metric_names));
      },
      py::arg("group_rows"), py::arg("metric_names"),
      "Per metric, the Spearman correlation of the groups' old and new means (None below three usable groups).");
  m.def(
      "group_integrity_summary",
      [](py::handle per_video) {
        return binding::to_python(tc::group_integrity_summary(binding::from_python(per_video)));
      },
      py::arg("per_video"),
      "Per group, the track count, the mean valid, suspect and missing shares and the median p95 lag of the new "
      "tracker's integrity measures.");
  m.def(
      "write_csv",
      [](py::handle path, py::handle rows) {
        // A whole number past 64 bits keeps its digits in its cell (a double
        // has lost them).
        if (!py::isinstance<py::list>(rows) && !py::isinstance<py::tuple>(rows)) {
          // Anything but a list or tuple is converted as it stands, without the wide-integer
          // treatment below.
          tc::write_csv(binding::path_text(path), binding::from_python(rows));
          return;
        }
        // Builds new dicts so that replacing cells does not alter the caller's rows.
        py::list cells_rows;
        for (auto row : rows) {
          if (!py::isinstance<py::dict>(row)) {
            // A row that is not a dict keeps its place and is left to the conversion and the
            // writer.
            cells_rows.append(row);
            continue;
          }
          // Only the direct values of a row are checked, not integers nested in containers. For
          // example, 2**70 becomes the text 1180591620717411303424, which needs no quoting and so
          // looks like any other number in the file.
          py::dict cells;
          for (auto item : row.cast<py::dict>())
            cells[item.first] = binding::is_wide_int(item.second) ? py::object(py::str(item.second))
                                                                  : py::reinterpret_borrow<py::object>(item.second);
          cells_rows.append(cells);
        }
        // Conversion comes before the writer is called, so a failure here leaves the target file
        // as it was.
        const json::Value values = binding::from_python(cells_rows);
        tc::write_csv(binding::path_text(path), values);
      },
      py::arg("path"), py::arg("rows"),
      "Writes rows (a list of dicts) as a CSV table at path, its columns the rows' keys sorted by code point.");
  m.def(
      "motif_rows",
      [](py::handle report, const std::string& tracker) {
        return binding::to_python(tc::motif_rows(binding::from_python(report), tracker));
      },
      py::arg("report"), py::arg("tracker"),
      "The motif rate rows of one cohort's group motif-rate report, labelled with tracker.");
  // Expects the output of motif_rows for each cohort, the older one first.
  m.def(
      "compare_motif_rates",
      [](py::handle old_rows, py::handle new_rows) {
        return binding::to_python(
            tc::compare_motif_rates(binding::from_python(old_rows), binding::from_python(new_rows)));
      },
      py::arg("old_rows"), py::arg("new_rows"),
      "The motif comparison summary of the old and the new cohort's motif rate rows.");
  m.def(
      "render_markdown", [](py::handle report) { return tc::render_markdown(binding::from_python(report)); },
      py::arg("report"), "The comparison report dict as a Markdown text.");

  // argparse names the program after sys.argv[0].
  m.def(
      "main",
      []() {
        const std::string prog = binding::program_name("tracker_contrast_report");
        // The callback holds its own copy of prog, and the default row loader is created when the
        // callback runs.
        return binding::run_main(
            [prog](const std::vector<std::string>& args) { return tc::main(args, prog, tc::default_row_loader()); });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
  binding::add_version(m);
}
