/*
 * Binds the identity import library to Python: the lambdas turn Python arguments into C++ values,
 * call the library and turn the result back. Required paths go through as_path, which refuses
 * None, JSON-like values through zb::from_python and zb::to_python, and identity rows travel as
 * dicts that row_dict writes and rows_of reads. Readers that may decline a file share def_reader,
 * so a refusal reaches Python as None. Of the bindings here only the full import run releases the
 * GIL, once its arguments are plain C++ values.
 */
#include "common/binding.h"
#include "common/module_init.h"
#include "common/ndarray_binding.h"
#include "common/os_error_binding.h"
#include "freeswim_bridge/helpers.h"
#include "identity_import_bridge/identity_import.h"
#include "pose_import_bridge/pose_values.h"

namespace py = pybind11;
namespace zb = zorvela::binding;
namespace iib = zorvela::identity_import_bridge;
namespace pib = zorvela::pose_import_bridge;

namespace {

// None becomes a Python TypeError here, so a required path never reaches the library unset. A path
// that may be absent has to call optional_fspath itself, as the manifest path of the import run
// does.
std::filesystem::path as_path(py::handle p) {
  auto text = zb::optional_fspath(p);
  if (!text) throw py::type_error("expected str, bytes or os.PathLike object, not NoneType");
  return *text;
}

// An absent text becomes None and an empty one stays "", so Python callers can tell the two apart.
py::object optional_text(const std::optional<std::string>& t) { return t ? py::object(py::str(*t)) : py::none(); }

// These five keys are the ones rows_of reads back, so a renamed key must change in both. "score"
// is present even without a value, as None, so callers can index it without a test.
py::dict row_dict(const iib::IdentityRow& r) {
  py::dict d;
  d["frame_num"] = r.frame_num;
  d["identity_id"] = r.identity_id;
  d["x"] = r.x;
  d["y"] = r.y;
  d["score"] = r.score ? py::object(py::float_(*r.score)) : py::none();
  return d;
}

py::list row_list(const std::vector<iib::IdentityRow>& rows) {
  py::list out;
  for (const auto& r : rows) out.append(row_dict(r));
  return out;
}

// Takes any iterable, but its items must already be dicts: reinterpret_borrow does no type check.
// A missing key other than "score" raises KeyError.
std::vector<iib::IdentityRow> rows_of(py::handle rows) {
  std::vector<iib::IdentityRow> out;
  for (py::handle item : rows) {
    py::dict d = py::reinterpret_borrow<py::dict>(item);
    iib::IdentityRow r;
    // The pybind11 constructors convert as Python's int() and float() do: 12.9 gives frame 12, and
    // the text "3.5" is accepted as a coordinate.
    r.frame_num = py::int_(d["frame_num"]).cast<std::int64_t>();
    // str() makes the ids 7 and "7" the same identity, in line with the text ids used throughout
    // the library.
    r.identity_id = py::str(d["identity_id"]).cast<std::string>();
    r.x = py::float_(d["x"]).cast<double>();
    r.y = py::float_(d["y"]).cast<double>();
    // A missing key and an explicit None both leave the score unset, which is not the same as 0.0:
    // an unset score ends up as empty accuracy text in the track.
    if (d.contains("score") && !d["score"].is_none()) r.score = py::float_(d["score"]).cast<double>();
    out.push_back(std::move(r));
  }
  return out;
}

// The argument must be a dict. Its insertion order carries over to the vector, which is how the
// order of first appearance survives a round trip through counts_dict.
iib::IdentityCounts counts_of(py::handle counts) {
  iib::IdentityCounts out;
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(counts)) out.emplace_back(py::str(k), v.cast<std::int64_t>());
  return out;
}

py::dict counts_dict(const iib::IdentityCounts& counts) {
  py::dict d;
  for (const auto& [id, n] : counts) d[py::str(id)] = n;
  return d;
}

// None means the reader declined the file; otherwise the result is the pair (rows, metadata). A
// failure arrives as an exception instead, so the two outcomes stay distinct.
py::object parse_result(const std::optional<iib::IdentityParse>& r) {
  if (!r) return py::none();
  return py::make_tuple(row_list(r->rows), zb::to_python(r->metadata));
}

template <class Fn>
void def_reader(py::module_& m, const char* name, Fn fn) {
  // fn is captured by value, since the lambda lives on in the module long after def_reader has
  // returned.
  m.def(
      name, [fn](py::handle path) { return parse_result(fn(as_path(path))); }, py::arg("path"));
}

py::list names(const std::vector<std::string>& v) {
  py::list out;
  for (const auto& s : v) out.append(s);
  return out;
}

}  // namespace

ZORVELA_MODULE_PASSING_ERRORS(identity_import_bridge, m) {
  m.doc() = "Outside identity tool results imported as the video's multi-identity track.";
  zb::add_version(m);
  // A result file that cannot be opened or decoded fails as open() would.
  zb::add_os_error_translator();
  zb::bind_services(m,
                    {{"body_state_telemetry", {"build_body_state_telemetry", "upsert_body_state_telemetry_manifest"}},
                     {"identity_bench_ledger",
                      {"build_external_identity_benchmark_result_entry", "upsert_identity_bench_ledger_manifest"}},
                     {"freeswim_bridge",
                      {"_file_metadata", "_normalize_text", "_safe_json_loads", "_utc_now_iso", "write_status",
                       "_serialize_legacy_track_rows"}}});
  // This set is a copy: changing it in Python does not change which tools
  // get_selected_identity_import_tool accepts.
  py::set tools;
  for (const auto& t : iib::SUPPORTED_IDENTITY_IMPORT_TOOLS) tools.add(t);
  m.attr("SUPPORTED_IDENTITY_IMPORT_TOOLS") = tools;
  // The tuples keep the order of the C++ vectors and cannot be edited in place, unlike the list
  // that names returns.
  m.attr("FRAME_COLUMN_CANDIDATES") = py::tuple(names(iib::FRAME_COLUMN_CANDIDATES));
  m.attr("IDENTITY_COLUMN_CANDIDATES") = py::tuple(names(iib::IDENTITY_COLUMN_CANDIDATES));
  m.attr("X_COLUMN_CANDIDATES") = py::tuple(names(iib::X_COLUMN_CANDIDATES));
  m.attr("Y_COLUMN_CANDIDATES") = py::tuple(names(iib::Y_COLUMN_CANDIDATES));
  m.attr("SCORE_COLUMN_CANDIDATES") = py::tuple(names(iib::SCORE_COLUMN_CANDIDATES));
  m.attr("FALLBACK_FPS") = iib::FALLBACK_FPS;

  m.def(
      "_find_tool_settings",
      [](py::handle task_data, const std::string& tool_id) {
        return zb::to_python(zorvela::freeswim_bridge::_find_tool_settings(zb::from_python(task_data), tool_id));
      },
      py::arg("task_data"), py::arg("tool_id"));
  m.def(
      "get_selected_identity_import_tool",
      [](py::handle task_data) {
        return optional_text(iib::get_selected_identity_import_tool(zb::from_python(task_data)));
      },
      py::arg("task_data"),
      "The outside identity tool the task dict selects (its id as a str), or None when it selects none.");
  m.def(
      "_candidate_import_paths",
      [](py::handle video_path, const std::string& tool_id, py::handle settings) {
        py::list out;
        for (const auto& p : iib::_candidate_import_paths(as_path(video_path), tool_id, zb::from_python(settings)))
          out.append(zb::path_object(p));
        return out;
      },
      py::arg("video_path"), py::arg("tool_id"), py::arg("settings"));
  m.def(
      "_resolve_import_path",
      [](py::handle video_path, const std::string& tool_id, py::handle settings) {
        return zb::path_object(iib::_resolve_import_path(as_path(video_path), tool_id, zb::from_python(settings)));
      },
      py::arg("video_path"), py::arg("tool_id"), py::arg("settings"));
  m.def(
      "_coerce_float",
      [](py::handle v) {
        // One coercion with the pose import's: NumPy's narrower scalars are no numbers here.
        auto c = pib::_coerce_float(zb::plain_scalar(v));
        return c ? py::object(py::float_(*c)) : py::none();
      },
      py::arg("value"));
  // The std::invalid_argument thrown for an unusable number such as NaN surfaces in Python as
  // ValueError.
  m.def(
      "_coerce_frame_number",
      [](py::handle v, std::int64_t fallback_index) {
        return iib::_coerce_frame_number(zb::from_python(v), fallback_index);
      },
      py::arg("value"), py::arg("fallback_index"));
  m.def(
      "_probe_video_fps",
      [](py::handle video_path) {
        // The capture opens the value's text, whatever was passed: one that names
        // no video gives the fallback rate, never an error.
        const bool path_like = py::isinstance<py::str>(video_path) || py::isinstance<py::bytes>(video_path) ||
                               py::hasattr(video_path, "__fspath__");
        // Without this split None would raise as_path's TypeError. Here None is probed as a file
        // named "None" and the integer 0 as one named "0".
        return iib::_probe_video_fps(path_like ? as_path(video_path)
                                               : std::filesystem::path(py::str(video_path).cast<std::string>()));
      },
      py::arg("video_path"));
  // The converter takes tuples as well as lists, so the candidate tuples above can be passed as
  // they are.
  m.def(
      "_find_header_key",
      [](const std::vector<std::string>& fieldnames, const std::vector<std::string>& candidates) {
        return optional_text(pib::_find_header_key(fieldnames, candidates));
      },
      py::arg("fieldnames"), py::arg("candidates"));
  def_reader(m, "_parse_identity_csv", &iib::_parse_identity_csv);
  def_reader(m, "_parse_identity_json", &iib::_parse_identity_json);
  m.def(
      "_load_identity_numpy_payload",
      [](py::handle path) { return zb::to_python(iib::_load_identity_numpy_payload(as_path(path))); }, py::arg("path"));
  m.def(
      "_coerce_numpy_float",
      [](py::handle v) {
        // NumPy scalars of every type give their plain value first.
        py::object plain = py::reinterpret_borrow<py::object>(v);
        // Both attributes are asked for, so an unrelated object that merely has an item method is
        // not called. A NumPy float32 of 1.5 passes and becomes the Python float 1.5.
        if (py::hasattr(plain, "item") && py::hasattr(plain, "dtype")) {
          // item() raises for an array of more than one element. The error is dropped and the
          // array itself goes on to the conversion below; catching error_already_set leaves no
          // Python error pending.
          try {
            plain = plain.attr("item")();
          } catch (const py::error_already_set&) {
          }
        }
        auto c = pib::_coerce_float(zb::from_python(plain));
        return c ? py::object(py::float_(*c)) : py::none();
      },
      py::arg("value"));
  m.def(
      "_identity_id_from_trex_path", [](py::handle path) { return iib::_identity_id_from_trex_path(as_path(path)); },
      py::arg("path"));
  def_reader(m, "_parse_trex_npz_file", &iib::_parse_trex_npz_file);
  def_reader(m, "_parse_trex_directory", &iib::_parse_trex_directory);
  def_reader(m, "_parse_identity_numpy", &iib::_parse_identity_numpy);
  // No None result here, unlike the single readers: when no reader accepts the path the library
  // throws, which Python sees as RuntimeError.
  m.def(
      "_parse_identity_rows",
      [](py::handle path) {
        auto r = iib::_parse_identity_rows(as_path(path));
        return py::make_tuple(row_list(r.rows), zb::to_python(r.metadata));
      },
      py::arg("path"));
  m.def(
      "_select_primary_identity",
      [](py::handle rows) {
        // Only the ids choose: the caller's own row maps come back, whatever else they hold.
        std::vector<py::object> given;
        std::vector<iib::IdentityRow> ids;
        // One pass fills both vectors in step, so index i means the same row in each. A second
        // pass over rows would find nothing if the caller gave a generator.
        for (py::handle item : rows) {
          given.push_back(py::reinterpret_borrow<py::object>(item));
          // The other fields keep their defaults, because the selection reads nothing but
          // identity_id.
          iib::IdentityRow r;
          r.identity_id = py::str(given.back()["identity_id"]).cast<std::string>();
          ids.push_back(std::move(r));
        }
        auto p = iib::_select_primary_identity(ids);
        py::list selected;
        // p.rows holds only the stripped copies, so the choice is repeated by index to hand back
        // the caller's objects in their given order.
        for (std::size_t i = 0; i < ids.size(); ++i)
          if (ids[i].identity_id == p.identity_id) selected.append(given[i]);
        return py::make_tuple(p.identity_id, selected, counts_dict(p.counts));
      },
      py::arg("rows"));
  m.def(
      "_build_identity_track_rows",
      [](py::handle rows, const std::string& tool_id, const std::string& import_format, double fps,
         const std::string& identity_id, py::handle identity_counts) {
        return zb::to_python(iib::_build_identity_track_rows(rows_of(rows), tool_id, import_format, fps, identity_id,
                                                             counts_of(identity_counts)));
      },
      py::arg("rows"), py::kw_only(), py::arg("tool_id"), py::arg("import_format"), py::arg("fps"),
      py::arg("identity_id"), py::arg("identity_counts"));
  // imported_rows must hold the rows of all identities, not just the selected one. The pair
  // returned is (document, summary), with the document built whole in memory.
  m.def(
      "_build_multi_identity_artifact",
      [](const std::string& project_ident, const std::string& video_ident, const std::string& tool_id,
         const std::string& import_format, double fps, const std::string& selected_identity_id,
         py::handle imported_rows, py::handle identity_counts) {
        auto a = iib::_build_multi_identity_artifact(project_ident, video_ident, tool_id, import_format, fps,
                                                     selected_identity_id, rows_of(imported_rows),
                                                     counts_of(identity_counts));
        return py::make_tuple(zb::to_python(a.document), zb::to_python(a.summary));
      },
      py::kw_only(), py::arg("project_ident"), py::arg("video_ident"), py::arg("tool_id"), py::arg("import_format"),
      py::arg("fps"), py::arg("selected_identity_id"), py::arg("imported_rows"), py::arg("identity_counts"));
  m.def(
      "run_external_identity_import",
      [](py::handle task_data, py::handle status_file, py::handle control_file, py::handle v2_root,
         py::handle analysis_manifest_path) {
        iib::IdentityImportArgs args;
        // Every Python argument is turned into a C++ value before the GIL is released; no py::
        // object may be used inside the block below.
        args.task_data = zb::from_python(task_data);
        args.status_file = as_path(status_file);
        args.control_file = as_path(control_file);
        args.v2_root = as_path(v2_root);
        // None leaves the optional empty rather than raising, which is why as_path is not used.
        if (auto p = zb::optional_fspath(analysis_manifest_path))
          args.analysis_manifest_path = std::filesystem::path(*p);
        // Declared outside the block so that the id outlives it; the GIL is held again by the time
        // the text is converted for Python.
        std::string tool;
        {
          // Other Python threads can run during the file work. If the import throws, the
          // destructor takes the GIL back before pybind11 turns the exception into a Python one.
          py::gil_scoped_release release;
          tool = iib::run_external_identity_import(args);
        }
        return tool;
      },
      py::kw_only(), py::arg("task_data"), py::arg("status_file"), py::arg("control_file"), py::arg("v2_root"),
      py::arg("analysis_manifest_path") = py::none(),
      "Finds the selected outside identity tool's result beside the video, imports it as the video's multi-identity "
      "track file, reports in the job's status file and records the import in the analysis manifest. Returns the id of "
      "the tool imported, as a str.");
}
