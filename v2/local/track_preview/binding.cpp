#include <optional>

#include <opencv2/core.hpp>

#include "common/binding.h"
#include "track_preview/track_preview.h"

namespace tp = zorvela::track_preview;
namespace binding = zorvela::binding;
namespace py = pybind11;

PYBIND11_MODULE(track_preview, m) {
  m.doc() = "Loopback-only on-demand preview of a tracking job's frames";

  py::class_<tp::TrackPreview>(m, "TrackPreview")
      .def(py::init([](py::object max_fps, py::object max_edge) {
             // float() and int() of the arguments, as the callers may pass any number.
             double fps = py::float_(max_fps).cast<double>();
             std::int64_t edge = py::int_(max_edge).cast<std::int64_t>();
             return std::make_unique<tp::TrackPreview>(fps, edge);
           }),
           py::arg("max_fps") = 8.0, py::arg("max_edge") = 960)
      .def_property_readonly("max_fps", &tp::TrackPreview::max_fps)
      .def_property_readonly("max_edge", &tp::TrackPreview::max_edge)
      .def_property_readonly("token", &tp::TrackPreview::token)
      .def_property_readonly("viewers", &tp::TrackPreview::viewers)
      .def_property_readonly("sequence", &tp::TrackPreview::sequence)
      .def("start",
           [](tp::TrackPreview& self) {
             auto urls = self.start();
             py::dict out;
             out["mjpeg_url"] = urls.mjpeg_url;
             out["frame_url"] = urls.frame_url;
             return out;
           })
      .def("publish_lazy",
           [](tp::TrackPreview& self, py::function make_frame) {
             std::optional<py::error_already_set> fatal;
             bool shown;
             {
               py::gil_scoped_release release;
               shown = self.publish_lazy([&] { return binding::call_frame_maker(make_frame, fatal); });
             }
             if (fatal) throw *fatal;
             return shown;
           },
           py::arg("make_frame"))
      .def("close", &tp::TrackPreview::close, py::call_guard<py::gil_scoped_release>());

  py::class_<tp::SourceFrameSampler>(m, "SourceFrameSampler",
                                     "Compatibility preview for immutable packages without frame callbacks.")
      .def(py::init<std::string>(), py::arg("video_path"))
      .def_property_readonly("video_path", &tp::SourceFrameSampler::video_path)
      .def("frame_at",
           [](tp::SourceFrameSampler& self, std::int64_t frame_index) -> py::object {
             cv::Mat frame;
             bool ok;
             {
               py::gil_scoped_release release;
               ok = self.frame_at(frame_index, frame);
             }
             if (!ok) return py::none();
             return binding::to_array(frame);
           },
           py::arg("frame_index"))
      .def("close", &tp::SourceFrameSampler::close);
  binding::add_version(m);
}
