#include <filesystem>

#include "common/binding.h"
#include "dedor_view_runtime/review.h"
#include "dedor_view_runtime/run.h"

namespace dv = zorvela::dedor_view_runtime;
namespace binding = zorvela::binding;
namespace py = pybind11;

PYBIND11_MODULE(dedor_view_runtime, m) {
  m.doc() = "Track a small shoal jointly in a synchronised side/top video pair";
  binding::register_py_errors();
  m.attr("RUNTIME_ID") = dv::RUNTIME_ID;
  m.attr("ARTIFACT_SCHEMA") = dv::ARTIFACT_SCHEMA;

  m.def("run_multiview_school_tracking",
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
        py::arg("center_confidence") = 0.2);

  m.def("_load_colour_identity_profiles",
        [](py::object scenario_path, std::int64_t expected_animals) {
          return binding::to_python(
              dv::load_colour_identity_profiles(binding::optional_fspath(scenario_path), expected_animals));
        },
        py::arg("scenario_path"), py::arg("expected_animals"));

  // argparse names the program after sys.argv[0]; read it before handing over.
  m.def("main", []() {
    py::list argv = py::module_::import("sys").attr("argv");
    std::string prog = argv.size() > 0 ? py::str(argv[0]).cast<std::string>() : std::string("dedor_view_runtime");
    prog = std::filesystem::path(prog).filename().string();
    return binding::run_main([prog](const std::vector<std::string>& args) { return dv::main(args, prog); });
  });
  binding::add_version(m);
}
