#include <filesystem>

#include "base/pyvalue.h"
#include "common/binding.h"
#include "video_track_driver/driver.h"
#include "video_track_driver/outside_lanes.h"
#include "video_track_driver/progress.h"
#include "video_track_driver/school_link.h"
#include "video_track_driver/status_file.h"

namespace vtd = zorvela::video_track_driver;
namespace binding = zorvela::binding;
namespace py = pybind11;

namespace {


std::optional<double> optional_number(const py::object& v) {
  if (v.is_none()) return std::nullopt;
  return py::float_(v).cast<double>();
}

// The driver's own file: the launcher script beside the compiled module,
// whether or not it exists.
std::filesystem::path driver_file() {
  py::object module = py::module_::import("video_track_driver");
  std::filesystem::path so = py::str(module.attr("__file__")).cast<std::string>();
  return so.parent_path() / "video_track_driver.py";
}


// The outside larva-tool bridge's extension module, by plain name or under
// the package prefix; loading it lets its probe ask this interpreter.
void bind_larva_tool_module() {
  py::gil_scoped_acquire gil;
  try {
    py::module_::import("freeswim_bridge");
    return;
  } catch (const py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw std::runtime_error(e.what());
  }
  try {
    py::module_::import("v2.local.freeswim_bridge");
  } catch (const py::error_already_set& e) {
    throw std::runtime_error(std::string("The outside larva-tool bridge cannot be loaded: ") + e.what());
  }
}

}  // namespace

PYBIND11_MODULE(video_track_driver, m) {
  m.doc() = "The tracking job script: one tracking job per process";

  vtd::set_larva_tool_binder(&bind_larva_tool_module);

  m.def("main", [] {
    vtd::DriverRuntime runtime;
    runtime.driver_file = driver_file();
    runtime.interpreter = py::str(py::module_::import("sys").attr("executable")).cast<std::string>();
    return binding::run_main([runtime](const std::vector<std::string>& args) { return vtd::run_driver(args, runtime); });
  });

  m.def(
      "write_status",
      [](py::object status_file, py::object data, bool merge) {
        auto path = binding::path_text(status_file);
        auto value = binding::from_python(data);
        py::gil_scoped_release release;
        vtd::write_status(path, value, merge);
      },
      py::arg("status_file"), py::arg("data"), py::arg("merge") = false);
  m.def("tracker_published_track", [](py::object status_file) { return vtd::tracker_published_track(binding::path_text(status_file)); },
        py::arg("status_file"));
  m.def("utc_now_iso", &vtd::utc_now_iso);
  m.def(
      "tracking_progress_payload",
      [](double frame_count, double total_frames) {
        return binding::to_python(vtd::tracking_progress_payload(frame_count, total_frames));
      },
      py::arg("frame_count"), py::arg("total_frames"));
  m.def("parse_last_number", [](const std::string& text) { return vtd::parse_last_number(text); }, py::arg("text"));
  m.def(
      "external_compatibility_execution_authorized",
      [](py::object task_data) { return vtd::external_compatibility_execution_authorized(binding::from_python(task_data)); },
      py::arg("task_data"));
  m.def(
      "resolve_tracker_runtime_layout",
      [](py::object runtime_file) {
        std::filesystem::path file = runtime_file.is_none() ? driver_file() : std::filesystem::path(binding::path_text(runtime_file));
        auto [v2_root, fish_root] = vtd::resolve_tracker_runtime_layout(file);
        return py::make_tuple(binding::path_object(v2_root), binding::path_object(fish_root));
      },
      py::arg("runtime_file") = py::none());

  m.def(
      "resolve_tracking_fps",
      [](py::object task_data, double fallback) {
        auto task = binding::from_python(task_data);
        std::pair<double, std::string> fps;
        {
          py::gil_scoped_release release;
          fps = vtd::resolve_tracking_fps(task, fallback);
        }
        return py::make_tuple(fps.first, fps.second);
      },
      py::arg("task_data"), py::arg("fallback") = 30.0);
  m.def(
      "run_native_school_tracking_link",
      [](py::object task_data, py::object status_file, py::object v2_root) {
        auto task = binding::from_python(task_data);
        std::filesystem::path status = binding::path_text(status_file), root = binding::path_text(v2_root);
        zorvela::json::Value result;
        {
          py::gil_scoped_release release;
          result = vtd::run_native_school_tracking_link(task, status, root);
        }
        return binding::to_python(result);
      },
      py::arg("task_data"), py::arg("status_file"), py::arg("v2_root"));
  m.def(
      "write_native_school_analysis_manifest",
      [](py::object task_data, py::object analysis_manifest_path, py::object school_tracking) {
        auto task = binding::from_python(task_data);
        auto tracking = binding::from_python(school_tracking);
        std::optional<std::filesystem::path> manifest;
        if (!analysis_manifest_path.is_none()) manifest = binding::path_text(analysis_manifest_path);
        py::gil_scoped_release release;
        vtd::write_native_school_analysis_manifest(task, manifest, tracking);
      },
      py::arg("task_data"), py::arg("analysis_manifest_path"), py::arg("school_tracking"));

  py::class_<vtd::TrackingProgressMeter>(m, "TrackingProgressMeter")
      .def(py::init([](py::object started_at, py::object window_seconds) {
             auto window = zorvela::py::to_float(binding::from_python(window_seconds));
             if (!window) throw py::value_error("could not convert window_seconds to float");
             return std::make_unique<vtd::TrackingProgressMeter>(optional_number(started_at), *window);
           }),
           py::arg("started_at") = py::none(), py::arg("window_seconds") = 12.0)
      .def("set_source_fps", [](vtd::TrackingProgressMeter& self, py::object fps) { self.set_source_fps(optional_number(fps)); },
           py::arg("source_fps"))
      .def(
          "observe",
          [](vtd::TrackingProgressMeter& self, double frame_count, double total_frames, py::object now) {
            return binding::to_python(self.observe(frame_count, total_frames, optional_number(now)));
          },
          py::arg("frame_count"), py::arg("total_frames"), py::arg("now") = py::none())
      .def_property_readonly("started_at", &vtd::TrackingProgressMeter::started_at)
      .def_property_readonly("window_seconds", &vtd::TrackingProgressMeter::window_seconds)
      .def_property_readonly("first_frame_at", &vtd::TrackingProgressMeter::first_frame_at)
      .def_property_readonly("last_frame", &vtd::TrackingProgressMeter::last_frame)
      .def_property_readonly("source_fps", &vtd::TrackingProgressMeter::source_fps);

  binding::add_version(m);
}
