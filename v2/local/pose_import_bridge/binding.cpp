#include "common/binding.h"
#include "freeswim_bridge/helpers.h"
#include "pose_import_bridge/csv_parsers.h"
#include "pose_import_bridge/hdf_parser.h"
#include "pose_import_bridge/pose_selection.h"
#include "pose_import_bridge/pose_values.h"

namespace py = pybind11;
namespace zb = zorvela::binding;
namespace pib = zorvela::pose_import_bridge;

namespace {

std::filesystem::path as_path(py::handle p) { return *zb::optional_fspath(p); }

py::object parse_result(const std::optional<pib::PoseParse>& r) {
  if (!r) return py::none();
  return py::make_tuple(zb::to_python(r->frames), zb::to_python(r->metadata));
}

py::object optional_text(const std::optional<std::string>& t) { return t ? py::object(py::str(*t)) : py::none(); }

py::list names(const std::vector<std::string>& v) {
  py::list out;
  for (const auto& s : v) out.append(s);
  return out;
}

}  // namespace

PYBIND11_MODULE(pose_import_bridge, m) {
  m.doc() = "Outside pose tool selection, result file resolution and the pose result parsers.";
  zb::add_version(m);
  py::set tools;
  for (const auto& t : pib::SUPPORTED_POSE_IMPORT_TOOLS) tools.add(py::str(t));
  m.attr("SUPPORTED_POSE_IMPORT_TOOLS") = py::reinterpret_steal<py::object>(PyFrozenSet_New(tools.ptr()));
  m.attr("FRAME_COLUMN_CANDIDATES") = names(pib::FRAME_COLUMN_CANDIDATES);
  m.attr("POINT_COLUMN_CANDIDATES") = names(pib::POINT_COLUMN_CANDIDATES);
  m.attr("INSTANCE_COLUMN_CANDIDATES") = names(pib::INSTANCE_COLUMN_CANDIDATES);
  m.attr("X_COLUMN_CANDIDATES") = names(pib::X_COLUMN_CANDIDATES);
  m.attr("Y_COLUMN_CANDIDATES") = names(pib::Y_COLUMN_CANDIDATES);
  m.attr("Z_COLUMN_CANDIDATES") = names(pib::Z_COLUMN_CANDIDATES);
  m.attr("SCORE_COLUMN_CANDIDATES") = names(pib::SCORE_COLUMN_CANDIDATES);

  m.def("get_selected_pose_import_tool", [](py::handle task_data) {
    return optional_text(pib::get_selected_pose_import_tool(zb::from_python(task_data)));
  }, py::arg("task_data"));
  m.def("_candidate_import_paths", [](py::handle video_path, const std::string& tool_id, py::handle settings) {
    py::list out;
    auto pathlib = py::module_::import("pathlib").attr("Path");
    for (const auto& p : pib::_candidate_import_paths(as_path(video_path), tool_id, zb::from_python(settings)))
      out.append(pathlib(p.string()));
    return out;
  }, py::arg("video_path"), py::arg("tool_id"), py::arg("settings"));
  m.def("_resolve_import_path", [](py::handle video_path, const std::string& tool_id, py::handle settings) {
    return py::module_::import("pathlib").attr("Path")(
        pib::_resolve_import_path(as_path(video_path), tool_id, zb::from_python(settings)).string());
  }, py::arg("video_path"), py::arg("tool_id"), py::arg("settings"));

  m.def("_normalize_point_name", [](py::handle v) { return optional_text(pib::_normalize_point_name(zb::from_python(v))); },
        py::arg("value"));
  m.def("_coerce_float", [](py::handle v) {
    auto f = pib::_coerce_float(zb::from_python(v));
    return f ? py::object(py::float_(*f)) : py::none();
  }, py::arg("value"));
  m.def("_coerce_frame_number", [](py::handle v, std::int64_t fallback_index) {
    try {
      return pib::_coerce_frame_number(zb::from_python(v), fallback_index);
    } catch (const std::invalid_argument& e) {
      throw py::value_error(e.what());
    }
  }, py::arg("value"), py::arg("fallback_index"));
  m.def("_coerce_zero_based_index_frame_number", [](py::handle v, std::int64_t fallback_index) {
    try {
      return pib::_coerce_zero_based_index_frame_number(zb::from_python(v), fallback_index);
    } catch (const std::invalid_argument& e) {
      throw py::value_error(e.what());
    }
  }, py::arg("value"), py::arg("fallback_index"));
  m.def("_find_header_key", [](const std::vector<std::string>& fieldnames, const std::vector<std::string>& candidates) {
    return optional_text(pib::_find_header_key(fieldnames, candidates));
  }, py::arg("fieldnames"), py::arg("candidates"));

  m.def("_looks_like_dlc_multiheader", &pib::_looks_like_dlc_multiheader, py::arg("rows"));
  m.def("_parse_dlc_multiheader_csv", [](py::handle path) { return parse_result(pib::_parse_dlc_multiheader_csv(as_path(path))); },
        py::arg("path"));
  m.def("_parse_dlc_hdf", [](py::handle path) { return parse_result(pib::_parse_dlc_hdf(as_path(path))); },
        py::arg("path"));
  m.def("_parse_long_format_csv", [](py::handle path) { return parse_result(pib::_parse_long_format_csv(as_path(path))); },
        py::arg("path"));
  m.def("_split_wide_header", [](const std::string& header) -> py::object {
    auto r = pib::_split_wide_header(header);
    return r ? py::object(py::make_tuple(r->first, r->second)) : py::none();
  }, py::arg("header"));
}
