/*
 * Makes the C++ pose import functions callable from Python. A typical call turns its Python
 * arguments into C++ values, runs the function of the same name in pib, and converts the result
 * back, with an empty optional becoming None. The single steps (finding the result file, parsing
 * it, building track rows) are bound one by one beside run_external_pose_import, which does the
 * whole import. The two bindings that release the interpreter lock convert their arguments before
 * the release and their results after it, because Python objects may only be touched while the
 * lock is held.
 */
#include "common/binding.h"
#include "common/module_init.h"
#include "common/ndarray_binding.h"
#include "common/os_error_binding.h"
#include "freeswim_bridge/helpers.h"
#include "pose_import_bridge/csv_parsers.h"
#include "pose_import_bridge/dannce_parser.h"
#include "pose_import_bridge/hdf_parser.h"
#include "pose_import_bridge/pose_import.h"
#include "pose_import_bridge/pose_selection.h"
#include "pose_import_bridge/pose_values.h"
#include "pose_import_bridge/sleap_parser.h"

namespace py = pybind11;
namespace zb = zorvela::binding;
namespace pib = zorvela::pose_import_bridge;

namespace {

// For arguments that must be a path: an empty result from optional_fspath becomes a TypeError
// here, so the C++ functions always receive a real path. Arguments that may be None call
// optional_fspath directly instead.
std::filesystem::path as_path(py::handle p) {
  auto text = zb::optional_fspath(p);
  if (!text) throw py::type_error("expected str, bytes or os.PathLike object, not NoneType");
  return *text;
}

// An empty optional means that the parser did not take the file and gives None, so Python code can
// try the next parser. Otherwise the caller gets the tuple (frames, metadata).
py::object parse_result(const std::optional<pib::PoseParse>& r) {
  if (!r) return py::none();
  return py::make_tuple(zb::to_python(r->frames), zb::to_python(r->metadata));
}

// Only a missing value becomes None; an empty string stays an empty str. The explicit py::object
// gives both branches of the conditional a common type.
py::object optional_text(const std::optional<std::string>& t) { return t ? py::object(py::str(*t)) : py::none(); }

// The stored table as pandas holds it; the file itself is read by our own
// reader, so pandas only builds the result and nothing in the file can run code.
py::object read_pandas_hdf(py::handle path) {
  // pandas is imported at the call, so the module itself loads without it, and a missing pandas is
  // reported before the file is opened.
  auto pd = py::module_::import("pandas");
  zorvela::pandas_hdf::Stored stored;
  try {
    stored = pib::_read_pandas_hdf(as_path(path));
  } catch (const zorvela::pandas_hdf::KeyError& e) {
    // The reader's own KeyError reaches Python as a ValueError with the same message; other
    // exceptions pass through unchanged.
    throw py::value_error(e.what());
  }
  if (!stored.frame) return py::none();  // series and other objects this reader does not load
  const auto& f = *stored.frame;
  py::list keys;
  for (const auto& key : f.columns) {
    py::list elements;
    for (const auto& e : key) elements.append(zb::to_python(e));
    // With several column levels a key becomes a tuple such as ("net", "nose", "x"); with one
    // level it is the bare label. Each key must therefore hold at least one element.
    keys.append(f.column_levels > 1 ? py::object(py::tuple(elements)) : elements[0]);
  }
  // from_tuples cannot work out the number of levels from an empty list and raises, so a frame
  // without columns takes the plain Index even when it has several levels. The object dtype keeps
  // pandas from converting the labels to another type.
  py::object columns = f.column_levels > 1 && !f.columns.empty() ? pd.attr("MultiIndex").attr("from_tuples")(keys)
                                                                 : pd.attr("Index")(keys, py::arg("dtype") = "object");
  py::list rows;
  for (const auto& r : f.row_labels) rows.append(zb::to_python(r));
  // Both sizes come from the labels, not from the cells, so a frame with rows but no columns keeps
  // its row count.
  const auto nrows = static_cast<py::ssize_t>(f.row_labels.size());
  const auto ncols = static_cast<py::ssize_t>(f.columns.size());
  // The array is row-major, and the copy below takes the cells in stored order, so they must lie
  // row by row: with 3 columns, row 2 and column 1 (counted from 0) is element 2 * 3 + 1 = 7. The
  // copy checks no bounds, so there must not be more than nrows * ncols cells.
  py::array_t<double> cells({nrows, ncols});
  if (!f.cells.empty()) std::copy(f.cells.begin(), f.cells.end(), cells.mutable_data());
  // The row labels get no dtype, so pandas infers one from them, unlike the column labels above.
  return pd.attr("DataFrame")(cells, py::arg("index") = pd.attr("Index")(rows), py::arg("columns") = columns);
}

// The list is a copy: changing it in Python does not alter the C++ vector.
py::list names(const std::vector<std::string>& v) {
  py::list out;
  for (const auto& s : v) out.append(s);
  return out;
}

}  // namespace

ZORVELA_MODULE_PASSING_ERRORS(pose_import_bridge, m) {
  m.doc() = "Outside pose tool selection, result file resolution and the pose result parsers.";
  zb::add_version(m);
  // The tool choice's unguarded failures are the interpreter's own kinds.
  zb::register_py_errors();
  // A result file that cannot be read or is no UTF-8 fails as open() and its decoder fail.
  zb::add_os_error_translator();
  // The standard names the module's Python-side code reads, bound first.
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("Any") = py::module_::import("typing").attr("Any");
  m.attr("csv") = py::module_::import("csv");
  m.attr("json") = py::module_::import("json");
  zb::bind_services(
      m, {{"body_state_bench_ledger",
           {"build_body_state_enrichment_benchmark_result_entry", "upsert_body_state_bench_ledger_manifest"}},
          {"body_state_telemetry", {"build_body_state_telemetry", "upsert_body_state_telemetry_manifest"}},
          {"freeswim_bridge",
           {"_file_metadata", "_find_tool_settings", "_normalize_text", "_safe_json_loads",
            "_serialize_legacy_track_rows", "_utc_now_iso", "write_status"}}});
  // A Python set has no fixed order, unlike the std::set it is filled from, so it serves for
  // membership tests and not for a stable listing.
  py::set tools;
  for (const auto& t : pib::SUPPORTED_POSE_IMPORT_TOOLS) tools.add(py::str(t));
  m.attr("SUPPORTED_POSE_IMPORT_TOOLS") = tools;
  // These are lists because order counts: _find_header_key takes the first candidate that occurs
  // among the headers.
  m.attr("FRAME_COLUMN_CANDIDATES") = names(pib::FRAME_COLUMN_CANDIDATES);
  m.attr("POINT_COLUMN_CANDIDATES") = names(pib::POINT_COLUMN_CANDIDATES);
  m.attr("INSTANCE_COLUMN_CANDIDATES") = names(pib::INSTANCE_COLUMN_CANDIDATES);
  m.attr("X_COLUMN_CANDIDATES") = names(pib::X_COLUMN_CANDIDATES);
  m.attr("Y_COLUMN_CANDIDATES") = names(pib::Y_COLUMN_CANDIDATES);
  m.attr("Z_COLUMN_CANDIDATES") = names(pib::Z_COLUMN_CANDIDATES);
  m.attr("SCORE_COLUMN_CANDIDATES") = names(pib::SCORE_COLUMN_CANDIDATES);

  m.def(
      "get_selected_pose_import_tool",
      [](py::handle task_data) {
        return optional_text(pib::get_selected_pose_import_tool(zb::from_python(task_data)));
      },
      py::arg("task_data"),
      "The outside pose tool the task dict selects (its id as a str), or None when it selects none.");
  m.def(
      "_candidate_import_paths",
      [](py::handle video_path, const std::string& tool_id, py::handle settings) {
        py::list out;
        auto pathlib = py::module_::import("pathlib").attr("Path");
        for (const auto& p : pib::_candidate_import_paths(as_path(video_path), tool_id, zb::from_python(settings)))
          out.append(pathlib(p.string()));
        return out;
      },
      py::arg("video_path"), py::arg("tool_id"), py::arg("settings"));
  // A search that finds nothing raises an error with the user's message; this function does not
  // return None.
  m.def(
      "_resolve_import_path",
      [](py::handle video_path, const std::string& tool_id, py::handle settings) {
        return py::module_::import("pathlib").attr("Path")(
            pib::_resolve_import_path(as_path(video_path), tool_id, zb::from_python(settings)).string());
      },
      py::arg("video_path"), py::arg("tool_id"), py::arg("settings"));

  m.def(
      "_normalize_point_name",
      [](py::handle v) { return optional_text(pib::_normalize_point_name(zb::plain_scalar(v))); }, py::arg("value"));
  // The test asks whether a number is present, not whether it is non-zero, so 0 gives 0.0 and only
  // an unreadable value gives None.
  m.def(
      "_coerce_float",
      [](py::handle v) {
        auto f = pib::_coerce_float(zb::plain_scalar(v));
        return f ? py::object(py::float_(*f)) : py::none();
      },
      py::arg("value"));
  // NaN and positive infinity raise ValueError. Other unusable values fall back to the row
  // position plus one, so fallback_index 4 gives 5. Halves round to even: 2.5 becomes 2 and 3.5
  // becomes 4.
  m.def(
      "_coerce_frame_number",
      [](py::handle v, std::int64_t fallback_index) {
        try {
          return pib::_coerce_frame_number(zb::plain_scalar(v), fallback_index);
        } catch (const std::invalid_argument& e) {
          throw py::value_error(e.what());
        }
      },
      py::arg("value"), py::arg("fallback_index"));
  // Differs from _coerce_frame_number for a label equal to its row position: label 7 at
  // fallback_index 7 gives 8, while label 7 at fallback_index 3 stays 7. Negative infinity raises
  // ValueError here too.
  m.def(
      "_coerce_zero_based_index_frame_number",
      [](py::handle v, std::int64_t fallback_index) {
        try {
          return pib::_coerce_zero_based_index_frame_number(zb::plain_scalar(v), fallback_index);
        } catch (const std::invalid_argument& e) {
          throw py::value_error(e.what());
        }
      },
      py::arg("value"), py::arg("fallback_index"));
  // The header comes back as written in the file, not trimmed or lower-cased, so it can be used
  // directly as the key into a row.
  m.def(
      "_find_header_key",
      [](const std::vector<std::string>& fieldnames, const std::vector<std::string>& candidates) {
        return optional_text(pib::_find_header_key(fieldnames, candidates));
      },
      py::arg("fieldnames"), py::arg("candidates"));

  // The rows are converted to nested string vectors before the call, so a cell that is not text
  // raises TypeError instead of giving False.
  m.def("_looks_like_dlc_multiheader", &pib::_looks_like_dlc_multiheader, py::arg("rows"));
  m.def(
      "_parse_dlc_multiheader_csv",
      [](py::handle path) { return parse_result(pib::_parse_dlc_multiheader_csv(as_path(path))); }, py::arg("path"));
  // Bound to the wrapper above and not to pib::_read_pandas_hdf, so Python receives a DataFrame or
  // None.
  m.def("_read_pandas_hdf", &read_pandas_hdf, py::arg("path"));
  // Calls the C++ parser directly and not the binding above, so replacing _read_pandas_hdf from
  // Python does not change what this returns.
  m.def(
      "_parse_dlc_hdf", [](py::handle path) { return parse_result(pib::_parse_dlc_hdf(as_path(path))); },
      py::arg("path"));
  m.def(
      "_parse_long_format_csv",
      [](py::handle path) { return parse_result(pib::_parse_long_format_csv(as_path(path))); }, py::arg("path"));
  m.def(
      "_split_wide_header",
      [](const std::string& header) -> py::object {
        auto r = pib::_split_wide_header(header);
        return r ? py::object(py::make_tuple(r->first, r->second)) : py::none();
      },
      py::arg("header"));
  m.def(
      "_parse_wide_suffix_csv",
      [](py::handle path) { return parse_result(pib::_parse_wide_suffix_csv(as_path(path))); }, py::arg("path"));

  m.def(
      "_parse_sleap_analysis_hdf",
      [](py::handle path) { return parse_result(pib::_parse_sleap_analysis_hdf(as_path(path))); }, py::arg("path"));
  m.def(
      "_classify_sleap_dim", [](const std::string& token) { return optional_text(pib::_classify_sleap_dim(token)); },
      py::arg("token"));

  m.def(
      "_load_dannce_mat_entries",
      [](py::handle path) {
        const std::filesystem::path file = as_path(path);
        std::vector<pib::Entry> entries;
        {
          // Other Python threads can run while the file is read, so nothing in this block may
          // touch a Python object. The path is converted before it, and entries is declared
          // outside so that it outlives the block. If loading throws, the guard takes the lock
          // back before the error is turned into a Python exception.
          py::gil_scoped_release release;
          entries = pib::_load_dannce_mat_entries(file);
        }
        // A list of pairs, not a dict, keeps the file order and any repeated names.
        py::list out;
        for (const auto& [name, value] : entries) out.append(py::make_tuple(name, zb::to_python(value)));
        return out;
      },
      py::arg("path"));
  m.def(
      "_score_dannce_candidate",
      [](const std::string& name, py::handle array) {
        // Only the shape attribute is read, so the array's elements are never converted and any
        // object with a suitable shape will do.
        return pib::_score_dannce_candidate(name, array.attr("shape").cast<std::vector<std::size_t>>());
      },
      py::arg("name"), py::arg("array"));
  m.def(
      "_parse_dannce_mat", [](py::handle path) { return parse_result(pib::_parse_dannce_mat(as_path(path))); },
      py::arg("path"));

  // A copy of the constant: setting it in Python does not change what _probe_video_fps falls back
  // to.
  m.attr("FALLBACK_FPS") = pib::FALLBACK_FPS;
  // The tuple works as a sort key: Python compares the rank number first and the lower-cased name
  // only between equal ranks.
  m.def(
      "_rank_point_name",
      [](const std::string& name) {
        auto r = pib::_rank_point_name(name);
        return py::make_tuple(r.first, r.second);
      },
      py::arg("name"));
  m.def(
      "_pick_head_label",
      [](const std::vector<std::string>& names) { return optional_text(pib::_pick_head_label(names)); },
      py::arg("point_names"));
  m.def(
      "_pick_tail_label",
      [](const std::vector<std::string>& names) { return optional_text(pib::_pick_tail_label(names)); },
      py::arg("point_names"));
  // Takes the frames that the parsers return, so parsing and building can be chained from Python.
  // It raises an error when no row can be made, so a returned list of rows is not empty.
  m.def(
      "_build_pose_track_rows",
      [](py::handle frames, const std::string& tool_id, const std::string& import_format, double fps) {
        auto built = pib::_build_pose_track_rows(zb::from_python(frames), tool_id, import_format, fps);
        return py::make_tuple(zb::to_python(built.rows), zb::to_python(built.summary));
      },
      py::arg("frames"), py::arg("tool_id"), py::arg("import_format"), py::arg("fps"));
  // Unlike the single parsers, which return None for a file they do not take, this raises when no
  // parser of the tool's list accepts it.
  m.def(
      "_parse_imported_pose_frames",
      [](py::handle path, const std::string& tool_id) {
        auto r = pib::_parse_imported_pose_frames(as_path(path), tool_id);
        return py::make_tuple(zb::to_python(r.frames), zb::to_python(r.metadata));
      },
      py::arg("path"), py::arg("tool_id"));
  // A video whose rate cannot be told gives 30.0, but None as the path still raises TypeError,
  // since as_path runs first.
  m.def(
      "_probe_video_fps", [](py::handle video_path) { return pib::_probe_video_fps(as_path(video_path)); },
      py::arg("video_path"));
  // The arguments are keyword-only, so the several paths cannot be swapped by position.
  m.def(
      "run_external_pose_import",
      [](py::handle task_data, py::handle status_file, py::handle control_file, py::handle v2_root,
         py::handle analysis_manifest_path) {
        pib::PoseImportArgs args;
        args.task_data = zb::from_python(task_data);
        args.status_file = as_path(status_file);
        // Never read, so any value is accepted; a path is kept as given.
        if (py::isinstance<py::str>(control_file) || py::hasattr(control_file, "__fspath__"))
          args.control_file = as_path(control_file);
        args.v2_root = as_path(v2_root);
        // None is allowed here, so this goes through optional_fspath; the field then stays empty
        // instead of raising as as_path would.
        if (auto p = zb::optional_fspath(analysis_manifest_path))
          args.analysis_manifest_path = std::filesystem::path(*p);
        std::string tool;
        {
          // By now args holds only C++ values, so the import can run without the interpreter lock
          // and other Python threads go on meanwhile. A new argument must likewise be converted
          // before this block.
          py::gil_scoped_release release;
          tool = pib::run_external_pose_import(args);
        }
        return tool;
      },
      py::kw_only(), py::arg("task_data"), py::arg("status_file"), py::arg("control_file"), py::arg("v2_root"),
      py::arg("analysis_manifest_path") = py::none(),
      "Finds the selected outside pose tool's result beside the video, parses it into per-frame body points, writes "
      "them as the video's track file, reports in the job's status file and records the import in the analysis "
      "manifest. Returns the id of the tool imported, as a str.");
}
