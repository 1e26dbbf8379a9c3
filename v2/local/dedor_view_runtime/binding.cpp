#include <algorithm>
#include <filesystem>
#include <memory>

#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include "common/binding.h"
#include "dedor_view_runtime/passes.h"
#include "dedor_view_runtime/review.h"
#include "dedor_view_runtime/run.h"
#include "dedor_view_runtime/synthetic_rig.h"
#include "dedor_view_runtime/view_detector.h"

namespace dv = zorvela::dedor_view_runtime;
namespace binding = zorvela::binding;
namespace json = zorvela::json;
namespace py = pybind11;

namespace {

// Runs a whole-video pass on the caller's identities (records with `rows`, or
// the document's track mappings). The passes change rows in place, so every
// entry a pass wrote goes back into the caller's own row dict, also when the
// pass fails part-way; entries it left alone keep their Python objects.
template <class Pass>
py::object run_on_rows(const py::sequence& identities, Pass&& pass) {
  std::vector<dv::IdentityState> states;
  std::vector<std::pair<py::object, json::Value>> originals;
  // Only a pair of identities is ever read.
  if (py::len(identities) != 2) {
    std::vector<dv::IdentityState> none(py::len(identities));
    return binding::to_python(pass(none));
  }
  for (const py::handle identity : identities) {
    const py::object rows =
        py::hasattr(identity, "rows") ? py::object(identity.attr("rows")) : py::object(identity["rows"]);
    dv::IdentityState& state = states.emplace_back();
    for (const py::handle row : rows) {
      json::Value value = binding::from_python(row);
      state.rows.push_back(std::make_shared<json::Value>(value));
      originals.emplace_back(py::reinterpret_borrow<py::object>(row), std::move(value));
    }
  }
  auto write_back = [&] {
    std::size_t k = 0;
    for (const auto& state : states)
      for (const auto& row : state.rows) {
        const auto& [object, before] = originals[k++];
        if (!py::isinstance<py::dict>(object) || !row->is_object()) continue;
        for (auto it = row->begin(); it != row->end(); ++it) {
          const auto old = before.find(it.key());
          if (old == before.end() || *old != it.value()) object[py::str(it.key())] = binding::to_python(it.value());
        }
      }
  };
  json::Value result;
  try {
    result = pass(states);
  } catch (...) {
    write_back();
    throw;
  }
  write_back();
  return binding::to_python(result);
}

// A view detector with the Python objects it was given: its background is
// the caller's array (the detector reads it in place), its profiles the
// caller's list.
struct PyViewDetector {
  py::array background;
  py::object identity_profiles;
  std::unique_ptr<dv::RobustFishViewDetector> detector;
};

}  // namespace

PYBIND11_MODULE(dedor_view_runtime, m) {
  m.doc() = "Track a small shoal jointly in a synchronised side/top video pair";
  binding::register_py_errors();
  m.attr("RUNTIME_ID") = dv::RUNTIME_ID;
  m.attr("ARTIFACT_SCHEMA") = dv::ARTIFACT_SCHEMA;

  // The records are values: fields read-only, equal when every field is.
  py::class_<dv::ViewDetection>(m, "ViewDetection", "One detected body in one frame of one view.")
      .def(py::init([](std::int64_t frame, double center_x, double center_y, double left, double top, double width,
                       double height, double area, double score, dv::Bgr mean_bgr, std::string view,
                       std::optional<std::int64_t> profile_index, double axis_x, double axis_y, double axis_quality,
                       double heading_x, double heading_y, double heading_quality, std::optional<double> head_center_x,
                       std::optional<double> head_center_y, double long_axis, double short_axis,
                       std::vector<double> texture_signature) {
             return dv::ViewDetection{frame,
                                      center_x,
                                      center_y,
                                      left,
                                      top,
                                      width,
                                      height,
                                      area,
                                      score,
                                      mean_bgr,
                                      std::move(view),
                                      profile_index,
                                      axis_x,
                                      axis_y,
                                      axis_quality,
                                      heading_x,
                                      heading_y,
                                      heading_quality,
                                      head_center_x,
                                      head_center_y,
                                      long_axis,
                                      short_axis,
                                      std::move(texture_signature)};
           }),
           py::arg("frame"), py::arg("center_x"), py::arg("center_y"), py::arg("left"), py::arg("top"),
           py::arg("width"), py::arg("height"), py::arg("area"), py::arg("score"), py::arg("mean_bgr"), py::arg("view"),
           py::arg("profile_index") = py::none(), py::arg("axis_x") = 1.0, py::arg("axis_y") = 0.0,
           py::arg("axis_quality") = 0.0, py::arg("heading_x") = 0.0, py::arg("heading_y") = 0.0,
           py::arg("heading_quality") = 0.0, py::arg("head_center_x") = py::none(),
           py::arg("head_center_y") = py::none(), py::arg("long_axis") = 0.0, py::arg("short_axis") = 0.0,
           py::arg("texture_signature") = std::vector<double>{})
      .def_readonly("frame", &dv::ViewDetection::frame)
      .def_readonly("center_x", &dv::ViewDetection::center_x)
      .def_readonly("center_y", &dv::ViewDetection::center_y)
      .def_readonly("left", &dv::ViewDetection::left)
      .def_readonly("top", &dv::ViewDetection::top)
      .def_readonly("width", &dv::ViewDetection::width)
      .def_readonly("height", &dv::ViewDetection::height)
      .def_readonly("area", &dv::ViewDetection::area)
      .def_readonly("score", &dv::ViewDetection::score)
      .def_property_readonly(
          "mean_bgr",
          [](const dv::ViewDetection& d) { return py::make_tuple(d.mean_bgr[0], d.mean_bgr[1], d.mean_bgr[2]); })
      .def_readonly("view", &dv::ViewDetection::view)
      .def_readonly("profile_index", &dv::ViewDetection::profile_index)
      .def_readonly("axis_x", &dv::ViewDetection::axis_x)
      .def_readonly("axis_y", &dv::ViewDetection::axis_y)
      .def_readonly("axis_quality", &dv::ViewDetection::axis_quality)
      .def_readonly("heading_x", &dv::ViewDetection::heading_x)
      .def_readonly("heading_y", &dv::ViewDetection::heading_y)
      .def_readonly("heading_quality", &dv::ViewDetection::heading_quality)
      .def_readonly("head_center_x", &dv::ViewDetection::head_center_x)
      .def_readonly("head_center_y", &dv::ViewDetection::head_center_y)
      .def_readonly("long_axis", &dv::ViewDetection::long_axis)
      .def_readonly("short_axis", &dv::ViewDetection::short_axis)
      .def_property_readonly("texture_signature",
                             [](const dv::ViewDetection& d) { return py::tuple(py::cast(d.texture_signature)); })
      .def_property_readonly("center",
                             [](const dv::ViewDetection& d) { return py::make_tuple(d.center_x, d.center_y); })
      .def(py::self == py::self);

  py::class_<PyViewDetector>(m, "RobustFishViewDetector",
                             "The full-frame foreground detector of one view, against that view's background.")
      .def(py::init([](py::array background, const std::string& view, py::object expected_animals,
                       py::object processing_scale, py::object identity_profiles) {
             PyViewDetector out;
             out.background = background;
             out.detector = std::make_unique<dv::RobustFishViewDetector>(
                 binding::mat_view(background), view, binding::from_python(expected_animals),
                 binding::from_python(processing_scale), binding::from_python(identity_profiles));
             out.identity_profiles = py::bool_(identity_profiles) ? identity_profiles : py::list();
             return out;
           }),
           py::arg("background"), py::arg("view"), py::arg("expected_animals") = 2, py::arg("processing_scale") = 0.5,
           py::arg("identity_profiles") = py::none())
      .def_property_readonly("view", [](const PyViewDetector& d) { return d.detector->view; })
      .def_property_readonly("expected_animals", [](const PyViewDetector& d) { return d.detector->expected_animals; })
      .def_property_readonly("processing_scale", [](const PyViewDetector& d) { return d.detector->processing_scale; })
      .def_property_readonly("background", [](const PyViewDetector& d) { return d.background; })
      .def_property_readonly("background_lab",
                             [](const PyViewDetector& d) { return binding::to_array(d.detector->background_lab); })
      .def_property_readonly("background_gray",
                             [](const PyViewDetector& d) { return binding::to_array(d.detector->background_gray); })
      .def_property_readonly("identity_profiles", [](const PyViewDetector& d) { return d.identity_profiles; })
      .def_property_readonly("profile_hues",
                             [](const PyViewDetector& d) {
                               const auto& hues = d.detector->profile_hues;
                               py::array_t<float> out(static_cast<py::ssize_t>(hues.size()));
                               std::copy(hues.begin(), hues.end(), out.mutable_data());
                               return out;
                             })
      .def(
          "detect",
          [](const PyViewDetector& d, const py::array& frame, std::int64_t frame_number) {
            py::array contiguous = py::module_::import("numpy").attr("ascontiguousarray")(frame);
            const cv::Mat image = binding::mat_view(contiguous);
            std::vector<dv::ViewDetection> found;
            {
              py::gil_scoped_release release;
              found = d.detector->detect(image, frame_number);
            }
            return found;
          },
          py::arg("frame"), py::arg("frame_number"),
          "The ranked detections of one full-resolution frame, as a list of ViewDetection.");

  py::class_<dv::UnitySyntheticRig>(m, "UnitySyntheticRig",
                                    "The camera model of the synthetic renders: a side pinhole and a top orthographic "
                                    "camera over the tank.")
      .def(py::init([](double width_cm, double height_cm, double depth_cm, double side_fov_deg, double side_standoff_cm,
                       dv::FrameSize side_size, dv::FrameSize top_size, double framing_reach_cm) {
             return dv::UnitySyntheticRig{width_cm,         height_cm, depth_cm, side_fov_deg,
                                          side_standoff_cm, side_size, top_size, framing_reach_cm};
           }),
           py::arg("width_cm"), py::arg("height_cm"), py::arg("depth_cm"), py::arg("side_fov_deg"),
           py::arg("side_standoff_cm"), py::arg("side_size"), py::arg("top_size"), py::arg("framing_reach_cm") = 1.5)
      .def_static(
          "from_scenario",
          [](py::object path, dv::FrameSize side_size, dv::FrameSize top_size) {
            return dv::UnitySyntheticRig::from_scenario(binding::path_text(path), side_size, top_size);
          },
          py::arg("path"), py::arg("side_size"), py::arg("top_size"))
      .def_readonly("width_cm", &dv::UnitySyntheticRig::width_cm)
      .def_readonly("height_cm", &dv::UnitySyntheticRig::height_cm)
      .def_readonly("depth_cm", &dv::UnitySyntheticRig::depth_cm)
      .def_readonly("side_fov_deg", &dv::UnitySyntheticRig::side_fov_deg)
      .def_readonly("side_standoff_cm", &dv::UnitySyntheticRig::side_standoff_cm)
      .def_property_readonly(
          "side_size", [](const dv::UnitySyntheticRig& r) { return py::make_tuple(r.side_size[0], r.side_size[1]); })
      .def_property_readonly(
          "top_size", [](const dv::UnitySyntheticRig& r) { return py::make_tuple(r.top_size[0], r.top_size[1]); })
      .def_readonly("framing_reach_cm", &dv::UnitySyntheticRig::framing_reach_cm)
      .def_property_readonly("top_orthographic_half_height_cm", &dv::UnitySyntheticRig::top_orthographic_half_height_cm)
      .def("top_to_normalized", &dv::UnitySyntheticRig::top_to_normalized, py::arg("detection"), py::arg("mirrored_x"))
      .def("side_to_normalized_at_depth", &dv::UnitySyntheticRig::side_to_normalized_at_depth, py::arg("detection"),
           py::arg("depth_normalized"))
      .def("side_reprojection_error_normalized", &dv::UnitySyntheticRig::side_reprojection_error_normalized,
           py::arg("detection"), py::arg("x_normalized"), py::arg("depth_normalized"))
      .def(
          "normalized_to_cm",
          [](const dv::UnitySyntheticRig& r, const std::vector<double>& point) {
            const auto cm = r.normalized_to_cm(point);
            return py::make_tuple(cm[0], cm[1], cm[2]);
          },
          py::arg("point"))
      .def(py::self == py::self);

  m.def(
      "run_multiview_school_tracking",
      [](py::object side_video, py::object top_video, py::object output_json, py::object side_overlay,
         py::object top_overlay, std::int64_t expected_animals, bool mirrored_x, std::int64_t background_samples,
         double processing_scale, py::object unity_scenario_json, bool blind_identity_colours,
         bool use_optical_flow_identity, py::object center_model, double center_confidence) {
        dv::RunOptions o;
        o.side_video = binding::path_text(side_video);
        o.top_video = binding::path_text(top_video);
        o.output_json = binding::path_text(output_json);
        o.side_overlay = binding::optional_fspath(side_overlay);
        o.top_overlay = binding::optional_fspath(top_overlay);
        o.expected_animals = expected_animals;
        o.mirrored_x = mirrored_x;
        o.background_samples = background_samples;
        o.processing_scale = processing_scale;
        o.unity_scenario_json = binding::optional_fspath(unity_scenario_json);
        o.blind_identity_colours = blind_identity_colours;
        o.use_optical_flow_identity = use_optical_flow_identity;
        o.center_model = binding::optional_fspath(center_model);
        o.center_confidence = center_confidence;
        zorvela::json::Value document;
        {
          py::gil_scoped_release release;
          document = dv::run_multiview_school_tracking(o);
        }
        return binding::to_python(document);
      },
      py::kw_only(), py::arg("side_video"), py::arg("top_video"), py::arg("output_json"),
      py::arg("side_overlay") = py::none(), py::arg("top_overlay") = py::none(), py::arg("expected_animals") = 2,
      py::arg("mirrored_x") = false, py::arg("background_samples") = 61, py::arg("processing_scale") = 0.5,
      py::arg("unity_scenario_json") = py::none(), py::arg("blind_identity_colours") = false,
      py::arg("use_optical_flow_identity") = false, py::arg("center_model") = py::none(),
      py::arg("center_confidence") = 0.2,
      "Tracks a small shoal jointly in a synchronised side and top video pair, writes the joint track document to "
      "output_json (overlay videos when their paths are given) and returns that document.");

  m.def(
      "_load_colour_identity_profiles",
      [](py::object scenario_path, std::int64_t expected_animals) {
        return binding::to_python(
            dv::load_colour_identity_profiles(binding::optional_fspath(scenario_path), expected_animals));
      },
      py::arg("scenario_path"), py::arg("expected_animals"));

  m.def(
      "reconcile_two_view_identity_mapping",
      [](const py::sequence& identities, std::int64_t side_width, std::int64_t side_height, std::int64_t top_width,
         std::int64_t top_height, bool mirrored_x, double transition_penalty) {
        const dv::ViewSizes sizes{side_width, side_height, top_width, top_height, mirrored_x};
        return run_on_rows(identities, [&](std::vector<dv::IdentityState>& states) {
          return dv::reconcile_two_view_identity_mapping(states, sizes, transition_penalty);
        });
      },
      py::arg("identities"), py::arg("side_width"), py::arg("side_height"), py::arg("top_width"), py::arg("top_height"),
      py::arg("mirrored_x"), py::arg("transition_penalty") = 0.08,
      "Decides over the whole video, frame by frame, whether the top view's two branches belong to the side view's "
      "identities directly or swapped (transition_penalty charged for each change; mirrored_x when the views run "
      "opposite ways), exchanges the top observations on swapped frames and marks the shared frames; identities (two, "
      "each with its rows) are changed in place. Returns the mapping summary dict.");

  m.def(
      "stabilize_two_identity_view_branches",
      [](const py::sequence& identities, const std::string& view, std::int64_t width, std::int64_t height) {
        return run_on_rows(identities, [&](std::vector<dv::IdentityState>& states) {
          return dv::stabilize_two_identity_view_branches(states, view, width, height);
        });
      },
      py::arg("identities"), py::arg("view"), py::arg("width"), py::arg("height"),
      "Keeps or exchanges the two identities' observations of one view (\"side\" or \"top\") frame by frame, by "
      "constant-velocity prediction and appearance, so each keeps its own branch; the rows are changed in place. "
      "Returns the summary dict.");

  // argparse names the program after sys.argv[0]; read it before handing over.
  m.def(
      "main",
      []() {
        const std::string prog = binding::program_name("dedor_view_runtime");
        return binding::run_main([prog](const std::vector<std::string>& args) { return dv::main(args, prog); });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
  binding::add_version(m);
}
