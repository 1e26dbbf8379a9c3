#include "common/binding.h"
#include "group_tracker/assignment.h"
#include "group_tracker/detections.h"
#include "group_tracker/linking.h"

namespace py = pybind11;
namespace gt = zorvela::group_tracker;
using zorvela::binding::to_python;

namespace {

py::object opt(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::object(py::none()); }

}  // namespace

PYBIND11_MODULE(group_tracker, m) {
  m.doc() = "Group tracker: detections, pair costs and frame-by-frame identity assignment.";
  // The identity audit is bound when the tracker loads; without it there is no
  // tracker. The package path is tried only when the module is not there at all.
  py::object audit;
  try {
    audit = py::module_::import("identity_audit");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError) || !py::hasattr(e.value(), "name") ||
        py::str(e.value().attr("name")).cast<std::string>() != "identity_audit")
      throw;
    audit = py::module_::import("v2.local.identity_audit");
  }
  m.attr("analyze_identity_artifact") = audit.attr("analyze_identity_artifact");
  m.attr("TRACK_FORMAT") = gt::TRACK_FORMAT;
  m.attr("RUNTIME_VERSION") = gt::RUNTIME_VERSION;
  m.attr("ASSIGNMENT_SOLVER") = gt::ASSIGNMENT_SOLVER;
  m.attr("MULTI_FISH_VALIDATION_SCOPE") = gt::MULTI_FISH_VALIDATION_SCOPE;
  m.attr("MULTI_FISH_VALIDATION_WARNING") = gt::MULTI_FISH_VALIDATION_WARNING;
  m.attr("DETECTOR_PROVENANCE_FIELDS") = py::tuple(py::cast(gt::DETECTOR_PROVENANCE_FIELDS));
  zorvela::binding::add_version(m);

  py::class_<gt::Detection>(m, "Detection",
                            "One detected animal in one frame: frame index, centre (x, y), box size when known, score, "
                            "appearance embedding when known and the row as read.")
      .def_property_readonly("frame", [](const gt::Detection& d) { return d.frame; })
      .def_property_readonly("x", [](const gt::Detection& d) { return d.x; })
      .def_property_readonly("y", [](const gt::Detection& d) { return d.y; })
      .def_property_readonly("width", [](const gt::Detection& d) { return opt(d.width); })
      .def_property_readonly("height", [](const gt::Detection& d) { return opt(d.height); })
      .def_property_readonly("score", [](const gt::Detection& d) { return d.score; })
      .def_property_readonly("appearance",
                             [](const gt::Detection& d) -> py::object {
                               if (!d.appearance) return py::none();
                               return py::tuple(py::cast(d.appearance->values()));
                             })
      .def_property_readonly("raw", [](const gt::Detection& d) { return to_python(d.row()); })
      .def_property_readonly("area", [](const gt::Detection& d) { return opt(d.area()); })
      .def("__repr__", [](const gt::Detection& d) {
        return "Detection(frame=" + std::to_string(d.frame) + ", x=" + zorvela::json::python_float_repr(d.x) +
               ", y=" + zorvela::json::python_float_repr(d.y) + ")";
      });

  m.def(
      "load_detections",
      [](py::object path) {
        const std::string p = zorvela::binding::path_text(path);
        std::vector<gt::Detection> out;
        {
          py::gil_scoped_release release;
          out = gt::load_detections(p);
        }
        return out;
      },
      py::arg("path"),
      "Reads a detections file and returns its rows with a usable centre as a list of Detection, sorted by frame, x "
      "and y; a missing or unreadable file, text that is not UTF-8 and malformed JSON raise.");
  m.def(
      "run_native_school_tracking_from_detections",
      [](py::object detections_path, py::object output_track_path, std::string project_id, std::string video_id,
         py::object expected_animal_count, double fps, double max_assignment_distance_px,
         std::int64_t track_buffer_frames, double occlusion_distance_px, std::int64_t occlusion_lock_frames,
         double ambiguity_cost_margin, std::int64_t anti_swap_window_frames, double anti_swap_alignment_margin,
         double appearance_weight, double min_detection_score, bool gates_from_body_length) {
        gt::RunOptions o;
        o.detections_path = zorvela::binding::path_text(detections_path);
        o.output_track_path = zorvela::binding::path_text(output_track_path);
        o.project_id = std::move(project_id);
        o.video_id = std::move(video_id);
        if (!expected_animal_count.is_none())
          o.expected_animal_count = py::int_(expected_animal_count).cast<std::int64_t>();
        o.fps = fps;
        o.max_assignment_distance_px = max_assignment_distance_px;
        o.track_buffer_frames = track_buffer_frames;
        o.occlusion_distance_px = occlusion_distance_px;
        o.occlusion_lock_frames = occlusion_lock_frames;
        o.ambiguity_cost_margin = ambiguity_cost_margin;
        o.anti_swap_window_frames = anti_swap_window_frames;
        o.anti_swap_alignment_margin = anti_swap_alignment_margin;
        o.appearance_weight = appearance_weight;
        o.min_detection_score = min_detection_score;
        o.gates_from_body_length = gates_from_body_length;
        zorvela::json::Value result;
        {
          py::gil_scoped_release release;
          result = gt::run_native_school_tracking_from_detections(o);
        }
        return to_python(result);
      },
      py::kw_only(), py::arg("detections_path"), py::arg("output_track_path"), py::arg("project_id"),
      py::arg("video_id"), py::arg("expected_animal_count") = py::none(), py::arg("fps") = 30.0,
      py::arg("max_assignment_distance_px") = 120.0, py::arg("track_buffer_frames") = 90,
      py::arg("occlusion_distance_px") = 24.0, py::arg("occlusion_lock_frames") = 12,
      py::arg("ambiguity_cost_margin") = 0.08, py::arg("anti_swap_window_frames") = 5,
      py::arg("anti_swap_alignment_margin") = 0.35, py::arg("appearance_weight") = 0.1,
      py::arg("min_detection_score") = 0.0, py::arg("gates_from_body_length") = false,
      "Links the detections at detections_path frame by frame into the identities of a shoal and publishes the "
      "multi-identity track at output_track_path (written to a temporary sibling, then renamed). Returns the run's "
      "result dict.");
  m.def(
      "_hungarian_minimize", [](const std::vector<std::vector<double>>& m) { return gt::hungarian_minimize(m); },
      py::arg("cost_matrix"), "Return assigned column per row for a rectangular rows<=columns min-cost matrix.");
}
