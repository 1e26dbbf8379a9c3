/*
 * Exposes the behaviour imports to Python through pybind11. Most entries are thin lambdas that
 * turn Python arguments into JSON values, paths or a table, call the C++ function and convert its
 * result back. Some of the functions belong to the freeswim, identity and pose bridges and are
 * offered here beside this module's own. The full run releases the GIL while it works, so its
 * arguments are converted before that and its result afterwards.
 */
#include "common/binding.h"
#include "behaviour_import_bridge/behaviour_import.h"
#include "common/module_init.h"
#include "common/os_error_binding.h"
#include "freeswim_bridge/helpers.h"
#include "identity_import_bridge/identity_import.h"
#include "pose_import_bridge/pose_values.h"

namespace py = pybind11;
namespace zb = zorvela::binding;
namespace bib = zorvela::behaviour_import_bridge;
namespace pib = zorvela::pose_import_bridge;

namespace {

// For paths that must be given: None becomes a Python TypeError here. The optional manifest path
// calls optional_fspath directly instead, so that None stays allowed there.
std::filesystem::path as_path(py::handle p) {
  auto text = zb::optional_fspath(p);
  if (!text) throw py::type_error("expected str, bytes or os.PathLike object, not NoneType");
  return *text;
}

// Tests whether a text is present, not whether it is empty: an empty string stays "" and only a
// missing one becomes None.
py::object optional_text(const std::optional<std::string>& t) { return t ? py::object(py::str(*t)) : py::none(); }

// Builds a new Python set, so changes made to it from Python do not reach the C++ constant.
py::set tool_set(const std::set<std::string>& tools) {
  py::set s;
  for (const auto& t : tools) s.add(t);
  return s;
}

// A list rather than a set, so the candidates keep the order they have in C++.
py::list names(const std::vector<std::string>& v) {
  py::list out;
  for (const auto& s : v) out.append(s);
  return out;
}

// A dictionary reader's rows as the table the wide reader takes.
bib::Table table_of(py::handle raw_rows, const std::vector<std::string>& fieldnames) {
  bib::Table t;
  t.fieldnames = fieldnames;
  for (py::handle row : raw_rows) {
    // Each row has to be a dict already, since reinterpret_borrow takes a reference and converts
    // nothing.
    py::dict d = py::reinterpret_borrow<py::dict>(row);
    zorvela::csv::Row cells;
    for (const auto& f : fieldnames) {
      // Cells are matched to headers by position, so the row must end at the first gap; skipping
      // it would shift later cells under the wrong header. With the fields frame, a, b, the row
      // {"frame": 3, "b": 1} becomes just ["3"].
      if (!d.contains(f) || d[py::str(f)].is_none()) break;  // a short row lacks its trailing cells
      // Values are turned into text, as a CSV cell would hold them, so the number 3 arrives as
      // "3".
      cells.push_back(py::str(d[py::str(f)]));
    }
    t.rows.push_back(std::move(cells));
  }
  return t;
}

}  // namespace

ZORVELA_MODULE_PASSING_ERRORS(behaviour_import_bridge, m) {
  m.doc() = "Outside behaviour classification and discovery results summarised into the analysis manifest.";
  zb::register_py_errors();
  // A result file that cannot be opened or decoded fails as open() would.
  zb::add_os_error_translator();
  zb::add_version(m);
  // The ledger's and the bridge's shared helpers, the very objects of the
  // modules that own them, the ledger first.
  zb::bind_services(m,
                    {{"behaviour_bench_ledger",
                      {"build_external_behavior_benchmark_result_entries", "upsert_behaviour_bench_ledger_manifest"}},
                     {"freeswim_bridge",
                      {"_file_metadata", "_normalize_text", "_read_json_file", "_safe_json_loads", "_utc_now_iso",
                       "_write_json_file", "write_status"}}});
  m.attr("SUPPORTED_BEHAVIOR_CLASSIFICATION_TOOLS") = tool_set(bib::SUPPORTED_BEHAVIOR_CLASSIFICATION_TOOLS);
  m.attr("SUPPORTED_BEHAVIOR_DISCOVERY_TOOLS") = tool_set(bib::SUPPORTED_BEHAVIOR_DISCOVERY_TOOLS);
  m.attr("BEHAVIOR_IMPORT_RUNTIME_VERSION") = bib::BEHAVIOR_IMPORT_RUNTIME_VERSION;
  m.attr("FRAME_COLUMN_CANDIDATES") = names(bib::FRAME_COLUMN_CANDIDATES);
  m.attr("LABEL_COLUMN_CANDIDATES") = names(bib::LABEL_COLUMN_CANDIDATES);
  m.attr("PATTERN_ID_COLUMN_CANDIDATES") = names(bib::PATTERN_ID_COLUMN_CANDIDATES);
  m.attr("PATTERN_LABEL_COLUMN_CANDIDATES") = names(bib::PATTERN_LABEL_COLUMN_CANDIDATES);
  m.attr("COUNT_COLUMN_CANDIDATES") = names(bib::COUNT_COLUMN_CANDIDATES);
  m.attr("SCORE_COLUMN_CANDIDATES") = names(bib::SCORE_COLUMN_CANDIDATES);

  // The same freeswim bridge lookup that the full run uses for each selected slot.
  m.def(
      "_find_tool_settings",
      [](py::handle task_data, const std::string& tool_id) {
        return zb::to_python(zorvela::freeswim_bridge::_find_tool_settings(zb::from_python(task_data), tool_id));
      },
      py::arg("task_data"), py::arg("tool_id"));
  m.def(
      "get_selected_behavior_classification_tool",
      [](py::handle task_data) {
        return optional_text(bib::get_selected_behavior_classification_tool(zb::from_python(task_data)));
      },
      py::arg("task_data"),
      "The outside behaviour classification tool the task dict selects (its id as a str), or None when it selects "
      "none.");
  m.def(
      "get_selected_behavior_discovery_tool",
      [](py::handle task_data) {
        return optional_text(bib::get_selected_behavior_discovery_tool(zb::from_python(task_data)));
      },
      py::arg("task_data"),
      "The outside behaviour discovery tool the task dict selects (its id as a str), or None when it selects none.");
  // The candidates come from the identity bridge; this entry converts the arguments and wraps each
  // path for Python.
  m.def(
      "_candidate_import_paths",
      [](py::handle video_path, const std::string& tool_id, py::handle settings) {
        py::list out;
        for (const auto& p : zorvela::identity_import_bridge::_candidate_import_paths(as_path(video_path), tool_id,
                                                                                      zb::from_python(settings)))
          out.append(zb::path_object(p));
        return out;
      },
      py::arg("video_path"), py::arg("tool_id"), py::arg("settings"));
  // A lambda does not carry over the C++ default for slot, so it is repeated here and has to be
  // kept in step with the header.
  m.def(
      "_resolve_import_path",
      [](py::handle video_path, const std::string& tool_id, py::handle settings, const std::string& slot) {
        return zb::path_object(
            bib::_resolve_import_path(as_path(video_path), tool_id, zb::from_python(settings), slot));
      },
      py::arg("video_path"), py::arg("tool_id"), py::arg("settings"), py::arg("slot") = "behavior_classification");
  // This is the pose bridge's conversion, whereas _coerce_int below is this module's own. A result
  // of 0.0 is returned as a number, because the test is for presence.
  m.def(
      "_coerce_float",
      [](py::handle v) {
        auto c = pib::_coerce_float(zb::from_python(v));
        return c ? py::object(py::float_(*c)) : py::none();
      },
      py::arg("value"));
  // Halves round to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. None stands for a value
  // that cannot be read as a finite number; one beyond 64 bits raises instead.
  m.def(
      "_coerce_int",
      [](py::handle v) {
        auto c = bib::_coerce_int(zb::from_python(v));
        return c ? py::object(py::int_(*c)) : py::none();
      },
      py::arg("value"));
  m.def(
      "_find_header_key",
      [](const std::vector<std::string>& fieldnames, const std::vector<std::string>& candidates) {
        return optional_text(pib::_find_header_key(fieldnames, candidates));
      },
      py::arg("fieldnames"), py::arg("candidates"));
  // These four are bound without a lambda, because pybind11 converts their strings, number lists
  // and booleans by itself.
  m.def("_normalize_behavior_label_from_column", &bib::_normalize_behavior_label_from_column, py::arg("field"));
  m.def("_is_wide_behavior_metadata_column", &bib::_is_wide_behavior_metadata_column, py::arg("field"));
  m.def("_is_binaryish", &bib::_is_binaryish, py::arg("values"));
  m.def("_is_probabilityish", &bib::_is_probabilityish, py::arg("values"));
  m.def(
      "_parse_wide_behavior_classification_csv",
      [](py::handle raw_rows, const std::vector<std::string>& fieldnames, py::handle frame_key,
         const std::string& tool_id) {
        // None means that no frame column is given; another object is taken by its str() text. The
        // second branch is spelled as an optional so that both branches have a common type.
        const auto key = frame_key.is_none() ? std::nullopt : std::optional<std::string>(py::str(frame_key));
        return zb::to_python(
            bib::_parse_wide_behavior_classification_csv(table_of(raw_rows, fieldnames), key, tool_id));
      },
      py::arg("raw_rows"), py::arg("fieldnames"), py::kw_only(), py::arg("frame_key"), py::arg("tool_id"));
  m.def(
      "_summarize_label_rows",
      [](py::handle rows, const std::string& tool_id, const std::string& import_format) {
        return zb::to_python(bib::_summarize_label_rows(zb::from_python(rows), tool_id, import_format));
      },
      py::arg("rows"), py::arg("tool_id"), py::arg("import_format"));
  // This binding keeps the GIL while the file is parsed, unlike run_external_behavior_imports.
  m.def(
      "_parse_behavior_classification_import",
      [](py::handle path, const std::string& tool_id) {
        return zb::to_python(bib::_parse_behavior_classification_import(as_path(path), tool_id));
      },
      py::arg("path"), py::arg("tool_id"));
  m.def(
      "_summarize_pattern_rows",
      [](py::handle rows, const std::string& tool_id, const std::string& import_format) {
        return zb::to_python(bib::_summarize_pattern_rows(zb::from_python(rows), tool_id, import_format));
      },
      py::arg("rows"), py::arg("tool_id"), py::arg("import_format"));
  m.def(
      "_parse_behavior_discovery_import",
      [](py::handle path, const std::string& tool_id) {
        return zb::to_python(bib::_parse_behavior_discovery_import(as_path(path), tool_id));
      },
      py::arg("path"), py::arg("tool_id"));
  // The arguments are keyword-only, which keeps the several paths from being swapped by position.
  m.def(
      "run_external_behavior_imports",
      [](py::handle task_data, py::handle status_file, py::handle control_file, py::handle v2_root,
         py::handle analysis_manifest_path, bool fail_on_error) {
        bib::BehaviourImportArgs args;
        // Everything is copied out of the Python objects here, because the run below must not
        // touch them without the GIL.
        args.task_data = zb::from_python(task_data);
        args.status_file = as_path(status_file);
        args.control_file = as_path(control_file);
        args.v2_root = as_path(v2_root);
        // None leaves the optional empty, and the run then writes no manifest.
        if (auto p = zb::optional_fspath(analysis_manifest_path))
          args.analysis_manifest_path = std::filesystem::path(*p);
        args.fail_on_error = fail_on_error;
        // Declared outside the inner scope so that it outlives the release and can be converted
        // once the GIL is held again.
        zorvela::json::Value result;
        {
          // Lets other Python threads run during file work. The destructor takes the GIL back at
          // the end of the scope, also when the run throws, so the error can be turned into a
          // Python exception.
          py::gil_scoped_release release;
          result = bib::run_external_behavior_imports(args);
        }
        return zb::to_python(result);
      },
      py::kw_only(), py::arg("task_data"), py::arg("status_file"), py::arg("control_file"), py::arg("v2_root"),
      py::arg("analysis_manifest_path") = py::none(), py::arg("fail_on_error") = false,
      "Finds the results of the outside behaviour tools the task selects, summarises them into the analysis manifest "
      "and reports progress in the job's status file; stops when the control file asks. Returns the manifest updates "
      "dict; with fail_on_error a failed import raises instead of being recorded.");
}
