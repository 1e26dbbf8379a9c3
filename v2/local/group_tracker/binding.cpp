#include "common/binding.h"
#include "group_tracker/assignment.h"
#include "group_tracker/detections.h"
#include "group_tracker/linking.h"

namespace py = pybind11;
namespace gt = zorvela::group_tracker;
using zorvela::binding::to_python;

namespace {

py::object opt(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::object(py::none()); }

py::object opt_int(const std::optional<std::int64_t>& v) {
  return v ? py::object(py::int_(*v)) : py::object(py::none());
}

std::optional<double> opt_double(py::handle h) {
  if (h.is_none()) return std::nullopt;
  return py::float_(py::reinterpret_borrow<py::object>(h)).cast<double>();
}

std::optional<std::vector<double>> opt_values(py::handle h) {
  if (h.is_none()) return std::nullopt;
  std::vector<double> out;
  for (auto v : py::reinterpret_borrow<py::iterable>(h))
    out.push_back(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
  return out;
}

py::object values_or_none(const std::optional<std::vector<double>>& v) {
  return v ? py::object(py::tuple(py::cast(*v))) : py::object(py::none());
}

py::tuple point_tuple(const gt::Point& p) { return py::make_tuple(p.x, p.y); }

py::object appearance_of(const gt::Detection& d) {
  if (!d.appearance) return py::none();
  return py::tuple(py::cast(d.appearance->values()));
}

// A detection's fields as Python sees them, in declaration order: two
// records are equal when these are.
py::tuple detection_fields(const gt::Detection& d) {
  return py::make_tuple(d.frame, d.x, d.y, opt(d.width), opt(d.height), d.score, appearance_of(d), to_python(d.row()));
}

std::vector<gt::RowPtr> rows_from(py::handle h) {
  std::vector<gt::RowPtr> out;
  for (auto r : py::reinterpret_borrow<py::iterable>(h))
    out.push_back(std::make_shared<gt::Row>(zorvela::binding::from_python(r)));
  return out;
}

py::list rows_list(const std::vector<gt::RowPtr>& rows) {
  py::list out;
  for (const auto& r : rows) out.append(to_python(r->full()));
  return out;
}

std::set<std::int64_t> frame_set(py::handle h) {
  std::set<std::int64_t> out;
  for (auto v : py::reinterpret_borrow<py::iterable>(h))
    out.insert(py::int_(py::reinterpret_borrow<py::object>(v)).cast<std::int64_t>());
  return out;
}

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

  m.attr("_NUMERIC_DETECTOR_PROVENANCE_FIELDS") = py::frozenset(py::cast(gt::NUMERIC_DETECTOR_PROVENANCE_FIELDS));

  py::class_<gt::SchoolTrackingConfig> config(m, "SchoolTrackingConfig",
                                              "The linking's settings, fixed once built; any of them given by name.");
  config
      .def(py::init([](py::object expected_animal_count, double fps, double max_assignment_distance_px,
                       std::int64_t track_buffer_frames, std::int64_t max_prediction_horizon_frames,
                       double velocity_weight, double distance_weight, double size_weight, double confidence_weight,
                       double appearance_weight, double velocity_smoothing, double ambiguous_velocity_smoothing_factor,
                       double occlusion_distance_px, std::int64_t occlusion_lock_frames, double missed_assignment_cost,
                       double ambiguity_cost_margin, std::int64_t anti_swap_window_frames,
                       double anti_swap_alignment_margin, double min_detection_score) {
             gt::SchoolTrackingConfig c;
             if (!expected_animal_count.is_none())
               c.expected_animal_count = py::int_(expected_animal_count).cast<std::int64_t>();
             c.fps = fps;
             c.max_assignment_distance_px = max_assignment_distance_px;
             c.track_buffer_frames = track_buffer_frames;
             c.max_prediction_horizon_frames = max_prediction_horizon_frames;
             c.velocity_weight = velocity_weight;
             c.distance_weight = distance_weight;
             c.size_weight = size_weight;
             c.confidence_weight = confidence_weight;
             c.appearance_weight = appearance_weight;
             c.velocity_smoothing = velocity_smoothing;
             c.ambiguous_velocity_smoothing_factor = ambiguous_velocity_smoothing_factor;
             c.occlusion_distance_px = occlusion_distance_px;
             c.occlusion_lock_frames = occlusion_lock_frames;
             c.missed_assignment_cost = missed_assignment_cost;
             c.ambiguity_cost_margin = ambiguity_cost_margin;
             c.anti_swap_window_frames = anti_swap_window_frames;
             c.anti_swap_alignment_margin = anti_swap_alignment_margin;
             c.min_detection_score = min_detection_score;
             return c;
           }),
           py::kw_only(), py::arg("expected_animal_count") = py::none(), py::arg("fps") = 30.0,
           py::arg("max_assignment_distance_px") = 120.0, py::arg("track_buffer_frames") = 90,
           py::arg("max_prediction_horizon_frames") = 4, py::arg("velocity_weight") = 0.34,
           py::arg("distance_weight") = 0.5, py::arg("size_weight") = 0.08, py::arg("confidence_weight") = 0.08,
           py::arg("appearance_weight") = 0.1, py::arg("velocity_smoothing") = 0.45,
           py::arg("ambiguous_velocity_smoothing_factor") = 0.18, py::arg("occlusion_distance_px") = 24.0,
           py::arg("occlusion_lock_frames") = 12, py::arg("missed_assignment_cost") = 0.82,
           py::arg("ambiguity_cost_margin") = 0.08, py::arg("anti_swap_window_frames") = 5,
           py::arg("anti_swap_alignment_margin") = 0.35, py::arg("min_detection_score") = 0.0)
      .def_property_readonly("expected_animal_count",
                             [](const gt::SchoolTrackingConfig& c) { return opt_int(c.expected_animal_count); })
      .def_readonly("fps", &gt::SchoolTrackingConfig::fps)
      .def_readonly("max_assignment_distance_px", &gt::SchoolTrackingConfig::max_assignment_distance_px)
      .def_readonly("track_buffer_frames", &gt::SchoolTrackingConfig::track_buffer_frames)
      .def_readonly("max_prediction_horizon_frames", &gt::SchoolTrackingConfig::max_prediction_horizon_frames)
      .def_readonly("velocity_weight", &gt::SchoolTrackingConfig::velocity_weight)
      .def_readonly("distance_weight", &gt::SchoolTrackingConfig::distance_weight)
      .def_readonly("size_weight", &gt::SchoolTrackingConfig::size_weight)
      .def_readonly("confidence_weight", &gt::SchoolTrackingConfig::confidence_weight)
      .def_readonly("appearance_weight", &gt::SchoolTrackingConfig::appearance_weight)
      .def_readonly("velocity_smoothing", &gt::SchoolTrackingConfig::velocity_smoothing)
      .def_readonly("ambiguous_velocity_smoothing_factor",
                    &gt::SchoolTrackingConfig::ambiguous_velocity_smoothing_factor)
      .def_readonly("occlusion_distance_px", &gt::SchoolTrackingConfig::occlusion_distance_px)
      .def_readonly("occlusion_lock_frames", &gt::SchoolTrackingConfig::occlusion_lock_frames)
      .def_readonly("missed_assignment_cost", &gt::SchoolTrackingConfig::missed_assignment_cost)
      .def_readonly("ambiguity_cost_margin", &gt::SchoolTrackingConfig::ambiguity_cost_margin)
      .def_readonly("anti_swap_window_frames", &gt::SchoolTrackingConfig::anti_swap_window_frames)
      .def_readonly("anti_swap_alignment_margin", &gt::SchoolTrackingConfig::anti_swap_alignment_margin)
      .def_readonly("min_detection_score", &gt::SchoolTrackingConfig::min_detection_score)
      .def(
          "__eq__",
          [](const gt::SchoolTrackingConfig& a, py::object b) {
            return py::isinstance<gt::SchoolTrackingConfig>(b) && a == b.cast<const gt::SchoolTrackingConfig&>();
          },
          py::is_operator());

  py::class_<gt::Detection>(m, "Detection",
                            "One detected animal in one frame: frame index, centre (x, y), box size when known, score, "
                            "appearance embedding when known and the row as read.")
      .def(py::init([](std::int64_t frame, double x, double y, py::object width, py::object height, double score,
                       py::object appearance, py::object raw) {
             gt::Detection d;
             d.frame = frame;
             d.x = x;
             d.y = y;
             d.width = opt_double(width);
             d.height = opt_double(height);
             d.score = score;
             if (auto values = opt_values(appearance)) d.appearance = std::make_shared<const gt::Embedding>(*values);
             if (!raw.is_none()) d.raw = zorvela::binding::from_python(raw);
             return d;
           }),
           py::arg("frame"), py::arg("x"), py::arg("y"), py::arg("width") = py::none(), py::arg("height") = py::none(),
           py::arg("score") = 1.0, py::arg("appearance") = py::none(), py::arg("raw") = py::none())
      .def_property_readonly("frame", [](const gt::Detection& d) { return d.frame; })
      .def_property_readonly("x", [](const gt::Detection& d) { return d.x; })
      .def_property_readonly("y", [](const gt::Detection& d) { return d.y; })
      .def_property_readonly("width", [](const gt::Detection& d) { return opt(d.width); })
      .def_property_readonly("height", [](const gt::Detection& d) { return opt(d.height); })
      .def_property_readonly("score", [](const gt::Detection& d) { return d.score; })
      .def_property_readonly("appearance", &appearance_of)
      .def_property_readonly("raw", [](const gt::Detection& d) { return to_python(d.row()); })
      .def_property_readonly(
          "area", [](const gt::Detection& d) { return opt(d.area()); }, "The box's area, or None without a box.")
      .def(
          "__eq__",
          [](const gt::Detection& a, py::object b) -> py::object {
            if (!py::isinstance<gt::Detection>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(detection_fields(a).equal(detection_fields(b.cast<const gt::Detection&>())));
          },
          py::is_operator())
      .def("__repr__", [](const gt::Detection& d) {
        return "Detection(frame=" + std::to_string(d.frame) + ", x=" + zorvela::json::python_float_repr(d.x) +
               ", y=" + zorvela::json::python_float_repr(d.y) + ")";
      });

  py::class_<gt::TrackState>(m, "TrackState", "One identity of the group while it is linked, changed in place.")
      .def(py::init([](std::string identity_id, std::int64_t started_frame, std::int64_t last_frame, double x, double y,
                       double vx, double vy, py::object width, py::object height, double score, py::object appearance,
                       std::int64_t missed_frames, py::object rows, py::object assignment_costs,
                       py::object occlusion_risk_frames, py::object swap_risk_frames,
                       std::int64_t occlusion_locked_until_frame) {
             gt::TrackState t;
             t.identity_id = std::move(identity_id);
             t.started_frame = started_frame;
             t.last_frame = last_frame;
             t.x = x;
             t.y = y;
             t.vx = vx;
             t.vy = vy;
             t.width = opt_double(width);
             t.height = opt_double(height);
             t.score = score;
             t.appearance = opt_values(appearance);
             t.missed_frames = missed_frames;
             if (!rows.is_none()) t.rows = rows_from(rows);
             if (!assignment_costs.is_none()) t.assignment_costs = *opt_values(assignment_costs);
             if (!occlusion_risk_frames.is_none()) t.occlusion_risk_frames = frame_set(occlusion_risk_frames);
             if (!swap_risk_frames.is_none()) t.swap_risk_frames = frame_set(swap_risk_frames);
             t.occlusion_locked_until_frame = occlusion_locked_until_frame;
             return t;
           }),
           py::arg("identity_id"), py::arg("started_frame"), py::arg("last_frame"), py::arg("x"), py::arg("y"),
           py::arg("vx") = 0.0, py::arg("vy") = 0.0, py::arg("width") = py::none(), py::arg("height") = py::none(),
           py::arg("score") = 1.0, py::arg("appearance") = py::none(), py::arg("missed_frames") = 0,
           py::arg("rows") = py::none(), py::arg("assignment_costs") = py::none(),
           py::arg("occlusion_risk_frames") = py::none(), py::arg("swap_risk_frames") = py::none(),
           py::arg("occlusion_locked_until_frame") = 0)
      .def_readwrite("identity_id", &gt::TrackState::identity_id)
      .def_readwrite("started_frame", &gt::TrackState::started_frame)
      .def_readwrite("last_frame", &gt::TrackState::last_frame)
      .def_readwrite("x", &gt::TrackState::x)
      .def_readwrite("y", &gt::TrackState::y)
      .def_readwrite("vx", &gt::TrackState::vx)
      .def_readwrite("vy", &gt::TrackState::vy)
      .def_property(
          "width", [](const gt::TrackState& t) { return opt(t.width); },
          [](gt::TrackState& t, py::object v) { t.width = opt_double(v); })
      .def_property(
          "height", [](const gt::TrackState& t) { return opt(t.height); },
          [](gt::TrackState& t, py::object v) { t.height = opt_double(v); })
      .def_readwrite("score", &gt::TrackState::score)
      .def_property(
          "appearance", [](const gt::TrackState& t) { return values_or_none(t.appearance); },
          [](gt::TrackState& t, py::object v) { t.appearance = opt_values(v); })
      .def_readwrite("missed_frames", &gt::TrackState::missed_frames)
      .def_property(
          "rows", [](const gt::TrackState& t) { return rows_list(t.rows); },
          [](gt::TrackState& t, py::object v) { t.rows = rows_from(v); })
      .def_property(
          "assignment_costs", [](const gt::TrackState& t) { return py::list(py::cast(t.assignment_costs)); },
          [](gt::TrackState& t, py::object v) { t.assignment_costs = *opt_values(v); })
      .def_property(
          "occlusion_risk_frames", [](const gt::TrackState& t) { return py::set(py::cast(t.occlusion_risk_frames)); },
          [](gt::TrackState& t, py::object v) { t.occlusion_risk_frames = frame_set(v); })
      .def_property(
          "swap_risk_frames", [](const gt::TrackState& t) { return py::set(py::cast(t.swap_risk_frames)); },
          [](gt::TrackState& t, py::object v) { t.swap_risk_frames = frame_set(v); })
      .def_readwrite("occlusion_locked_until_frame", &gt::TrackState::occlusion_locked_until_frame)
      .def_property_readonly(
          "area", [](const gt::TrackState& t) { return opt(t.area()); }, "The last box's area, or None without a box.")
      .def(
          "predicted_center",
          [](const gt::TrackState& t, std::int64_t frame, std::optional<std::int64_t> horizon) {
            return point_tuple(t.predicted_center(frame, horizon));
          },
          py::arg("frame"), py::arg("max_prediction_horizon_frames") = py::none(),
          "The centre the track's motion predicts at frame, no further ahead than the horizon when one is given.");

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
      "link_school_detections_to_tracks",
      [](const std::vector<gt::Detection>& detections, std::string project_id, std::string video_id,
         std::optional<std::string> relative_path, std::optional<gt::SchoolTrackingConfig> config) {
        zorvela::json::Value document;
        {
          py::gil_scoped_release release;
          document = gt::link_school_detections_to_tracks(detections, project_id, video_id, relative_path,
                                                          config.value_or(gt::SchoolTrackingConfig{}));
        }
        return to_python(document);
      },
      py::arg("detections"), py::arg("project_id"), py::arg("video_id"), py::arg("relative_path") = py::none(),
      py::arg("config") = py::none(),
      "Links the detections frame by frame into the identities of a shoal and returns the multi-identity track "
      "document (the default SchoolTrackingConfig when config is None).");
  m.def(
      "_hungarian_minimize", [](const std::vector<std::vector<double>>& m) { return gt::hungarian_minimize(m); },
      py::arg("cost_matrix"), "Return assigned column per row for a rectangular rows<=columns min-cost matrix.");
}
