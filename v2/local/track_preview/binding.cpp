/*
 * Exposes the preview server and the video frame reader to Python through pybind11. Arguments are
 * converted to the exact C++ types here, and results go back as bytes, a dict, an image array or
 * None. publish_lazy, frame_at and the server's close may take long, so they run with the GIL
 * released and other Python threads go on meanwhile. An exception that the frame producer stores
 * in fatal crosses that section as a value and is thrown once the GIL is held again.
 */
#include <optional>

#include <opencv2/core.hpp>

#include "common/binding.h"
#include "track_preview/track_preview.h"

namespace tp = zorvela::track_preview;
namespace binding = zorvela::binding;
namespace py = pybind11;

PYBIND11_MODULE(track_preview, m) {
  m.doc() = "Loopback-only on-demand preview of a tracking job's frames";

  py::class_<tp::TrackPreview>(
      m, "TrackPreview", "The loopback-only preview server of one tracking job: serves its latest frame on demand.")
      .def(py::init([](py::object max_fps, py::object max_edge) {
             // float() and int() of the arguments, as the callers may pass any number.
             double fps = py::float_(max_fps).cast<double>();
             // int() cuts toward zero, so 999.9 becomes 999. A NaN raises here, whereas a NaN
             // max_fps passes float() and is clamped to 15.0 by the constructor.
             std::int64_t edge = py::int_(max_edge).cast<std::int64_t>();
             return std::make_unique<tp::TrackPreview>(fps, edge);
           }),
           py::arg("max_fps") = 8.0, py::arg("max_edge") = 960)
      .def_property_readonly("max_fps", &tp::TrackPreview::max_fps)
      .def_property_readonly("max_edge", &tp::TrackPreview::max_edge)
      .def_property_readonly("token", &tp::TrackPreview::token)
      .def_property_readonly("viewers", &tp::TrackPreview::viewers)
      .def_property_readonly("sequence", &tp::TrackPreview::sequence)
      .def_property_readonly(
          "jpeg",
          [](const tp::TrackPreview& self) -> py::object {
            // The shared pointer keeps this JPEG alive while it is copied into bytes, even if a
            // publish replaces the current frame meanwhile.
            auto jpeg = self.jpeg();
            if (!jpeg) return py::none();
            return py::bytes(*jpeg);
          },
          "The current encoded frame as the bytes of a JPEG file, or None before the first.")
      .def_property_readonly("last_pull", &tp::TrackPreview::last_pull,
                             "Steady-clock seconds of the latest single-frame request (0.0 before any).")
      .def_property_readonly("last_encoded", &tp::TrackPreview::last_encoded,
                             "Steady-clock seconds of the latest publish attempt that passed the rate gate (0.0 "
                             "before any).")
      .def_property_readonly("closed", &tp::TrackPreview::closed, "True once close() ran.")
      .def(
          "start",
          [](tp::TrackPreview& self) {
            auto urls = self.start();
            py::dict out;
            out["mjpeg_url"] = urls.mjpeg_url;
            out["frame_url"] = urls.frame_url;
            return out;
          },
          "Starts serving on 127.0.0.1 on a port the system picks. Returns a dict with the addresses of its MJPEG "
          "stream and of its single frame.")
      .def(
          "publish_lazy",
          [](tp::TrackPreview& self, py::function make_frame) {
            // Carries a Python exception past publish_lazy, whose own catch would turn it into a
            // plain false.
            std::optional<py::error_already_set> fatal;
            bool shown;
            {
              // Scaling and encoding run without the GIL. The inner scope must end before the code
              // below it, which throws a Python exception or returns to Python and needs the GIL
              // again.
              py::gil_scoped_release release;
              shown = self.publish_lazy([&] { return binding::call_frame_maker(make_frame, fatal); });
            }
            if (fatal) throw *fatal;
            return shown;
          },
          py::arg("make_frame"),
          "Offers a frame producer: make_frame() returns an 8-bit BGR image (H x W x 3) or None and is called only "
          "when a viewer wants a frame. Returns True when a new frame was encoded and became the current one.")
      .def("close", &tp::TrackPreview::close, py::call_guard<py::gil_scoped_release>(),
           "Stops the server. Returns None.");

  py::class_<tp::SourceFrameSampler>(m, "SourceFrameSampler",
                                     "Compatibility preview for immutable packages without frame callbacks.")
      .def(py::init<std::string>(), py::arg("video_path"))
      .def_property_readonly("video_path", &tp::SourceFrameSampler::video_path)
      .def(
          "frame_at",
          [](tp::SourceFrameSampler& self, std::int64_t frame_index) -> py::object {
            cv::Mat frame;
            bool ok;
            {
              // Opening, seeking and decoding touch no Python object. The frame becomes an array
              // only after this scope has taken the GIL back.
              py::gil_scoped_release release;
              ok = self.frame_at(frame_index, frame);
            }
            if (!ok) return py::none();
            return binding::to_array(frame);
          },
          py::arg("frame_index"),
          "The source video's frame frame_index (a negative index reads the first) as an image array, or None when it "
          "cannot be read.")
      .def("close", &tp::SourceFrameSampler::close, "Closes the video. Returns None.");
  binding::add_version(m);
}
