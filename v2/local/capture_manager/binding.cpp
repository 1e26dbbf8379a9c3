#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "capture_manager/capture_manager.h"
#include "common/binding.h"
#include "common/loopback_http.h"

namespace py = pybind11;
namespace cm = zorvela::capture_manager;
using zorvela::binding::from_python;
using zorvela::binding::to_python;

namespace {

py::dict zone_dict(const cm::Zone& z) { return to_python(z.to_dict()).cast<py::dict>(); }

}  // namespace

PYBIND11_MODULE(capture_manager, m) {
  m.doc() = "Several cameras and streams from one stand-alone process";
  m.def(
      "main",
      []() {
        const std::string prog = zorvela::binding::program_name("capture_manager");
        return zorvela::binding::run_main([prog](const std::vector<std::string>& args) {
          return zorvela::capture_manager::manager_main(args, prog);
        });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
  m.attr("OPENCV_AVAILABLE") = cm::OPENCV_AVAILABLE.load();

  // Loading the module starts nothing: the classes run only when built.
  py::class_<cm::Zone>(m, "Zone", "A rectangle of interest in a camera frame, its values as given.")
      .def(py::init([](py::object x, py::object y, py::object width, py::object height, std::string name) {
             return cm::Zone{from_python(x), from_python(y), from_python(width), from_python(height), std::move(name)};
           }),
           py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"), py::arg("name") = std::string())
      .def_property_readonly("x", [](const cm::Zone& z) { return to_python(z.x); })
      .def_property_readonly("y", [](const cm::Zone& z) { return to_python(z.y); })
      .def_property_readonly("width", [](const cm::Zone& z) { return to_python(z.width); })
      .def_property_readonly("height", [](const cm::Zone& z) { return to_python(z.height); })
      .def_readonly("name", &cm::Zone::name)
      .def("to_dict", &zone_dict, "The zone as a dict: x, y, width, height, name.")
      .def(
          "__eq__",
          [](const cm::Zone& a, py::object b) -> py::object {
            if (!py::isinstance<cm::Zone>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(zone_dict(a).equal(zone_dict(b.cast<const cm::Zone&>())));
          },
          py::is_operator());

  py::class_<cm::StreamConfig, std::shared_ptr<cm::StreamConfig>>(m, "StreamConfig", "The configuration of one stream.")
      .def(py::init([](std::string stream_id, int camera_index, py::object group_id, py::object group_name,
                       std::vector<cm::Zone> zones, int http_port, bool recording, bool tracking) {
             auto c = std::make_shared<cm::StreamConfig>();
             c->stream_id = std::move(stream_id);
             c->camera_index = camera_index;
             c->group_id = from_python(group_id);
             c->group_name = from_python(group_name);
             c->set_zones(std::move(zones));
             c->http_port = http_port;
             c->recording = recording;
             c->tracking = tracking;
             return c;
           }),
           py::arg("stream_id"), py::arg("camera_index"), py::arg("group_id"), py::arg("group_name"), py::arg("zones"),
           py::arg("http_port"), py::arg("recording") = false, py::arg("tracking") = false)
      .def_readonly("stream_id", &cm::StreamConfig::stream_id)
      .def_readonly("camera_index", &cm::StreamConfig::camera_index)
      .def_property_readonly("group_id", [](const cm::StreamConfig& c) { return to_python(c.group_id); })
      .def_property_readonly("group_name", [](const cm::StreamConfig& c) { return to_python(c.group_name); })
      .def_property_readonly("zones", [](const cm::StreamConfig& c) { return *c.zone_list(); })
      .def_readonly("http_port", &cm::StreamConfig::http_port)
      .def_property_readonly("recording", [](const cm::StreamConfig& c) { return c.recording.load(); })
      .def_property_readonly("tracking", [](const cm::StreamConfig& c) { return c.tracking.load(); })
      .def(
          "to_dict",
          [](const cm::StreamConfig& c) {
            py::dict d;
            d["stream_id"] = c.stream_id;
            d["camera_index"] = c.camera_index;
            d["group_id"] = to_python(c.group_id);
            d["group_name"] = to_python(c.group_name);
            py::list zones;
            for (const auto& z : *c.zone_list()) zones.append(zone_dict(z));
            d["zones"] = zones;
            d["http_port"] = c.http_port;
            d["recording"] = c.recording.load();
            d["tracking"] = c.tracking.load();
            return d;
          },
          "The configuration as a dict, its fields in order.");

  py::class_<cm::CameraState, std::shared_ptr<cm::CameraState>>(m, "CameraState",
                                                                "One physical camera shared by its streams.")
      .def(py::init<int>(), py::arg("camera_index"))
      .def("start", &cm::CameraState::start, py::call_guard<py::gil_scoped_release>(),
           "Opens the camera and starts reading its frames; True when it opened.")
      .def(
          "get_frame",
          [](cm::CameraState& c) -> py::object {
            auto frame = c.get_frame();
            if (!frame) return py::none();
            return zorvela::binding::to_array(*frame);
          },
          "The camera's newest frame as an array, or None before the first one.")
      .def("add_consumer", &cm::CameraState::add_consumer, py::arg("stream_id"),
           "Counts the stream among the camera's consumers.")
      .def("remove_consumer", &cm::CameraState::remove_consumer, py::arg("stream_id"),
           "Takes the stream off the camera's consumers.")
      .def("has_consumers", &cm::CameraState::has_consumers, "True while any stream still uses the camera.")
      .def("stop", &cm::CameraState::stop, py::call_guard<py::gil_scoped_release>(),
           "Stops reading and releases the camera.")
      .def_readonly("camera_index", &cm::CameraState::camera_index)
      .def_property_readonly("error", [](const cm::CameraState& c) { return c.error; });

  // The processor's own lock, as threading's Lock is taken.
  py::class_<std::timed_mutex, std::shared_ptr<std::timed_mutex>>(m, "_FrameLock")
      .def(
          "acquire",
          [](std::timed_mutex& mu, bool blocking, double timeout) {
            if (!blocking) return mu.try_lock();
            py::gil_scoped_release release;
            if (timeout < 0) {
              mu.lock();
              return true;
            }
            return mu.try_lock_for(std::chrono::duration<double>(timeout));
          },
          py::arg("blocking") = true, py::arg("timeout") = -1.0)
      .def("release", [](std::timed_mutex& mu) { mu.unlock(); })
      .def("__enter__",
           [](std::timed_mutex& mu) {
             py::gil_scoped_release release;
             mu.lock();
             return true;
           })
      .def("__exit__", [](std::timed_mutex& mu, py::args) {
        mu.unlock();
        return false;
      });
  py::class_<cm::ThreadMark, std::shared_ptr<cm::ThreadMark>>(m, "_ThreadHandle")
      .def_readonly("name", &cm::ThreadMark::name)
      .def_property_readonly("daemon", [](const cm::ThreadMark&) { return true; })
      .def("is_alive", [](const cm::ThreadMark& t) { return t.alive.load(); })
      .def(
          "join",
          [](const cm::ThreadMark& t, std::optional<double> timeout) {
            py::gil_scoped_release release;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout.value_or(0));
            while (t.alive && (!timeout || std::chrono::steady_clock::now() < deadline))
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          },
          py::arg("timeout") = py::none());
  py::class_<zorvela::loopback_http::Server, std::shared_ptr<zorvela::loopback_http::Server>>(m, "_FrameServer")
      .def_property_readonly(
          "server_address",
          [](const zorvela::loopback_http::Server& s) { return py::make_tuple("127.0.0.1", s.port()); })
      .def("shutdown", &zorvela::loopback_http::Server::shutdown, py::call_guard<py::gil_scoped_release>());

  py::class_<cm::StreamProcessor, std::shared_ptr<cm::StreamProcessor>>(
      m, "StreamProcessor", "One stream: its camera's frames with its zones, served on its loopback port.")
      .def(py::init<std::shared_ptr<cm::StreamConfig>, std::shared_ptr<cm::CameraState>>(), py::arg("config"),
           py::arg("camera_state"))
      .def("start", &cm::StreamProcessor::start, py::call_guard<py::gil_scoped_release>(),
           "Starts serving the stream on its loopback port; True when it started.")
      .def("stop", &cm::StreamProcessor::stop, py::call_guard<py::gil_scoped_release>(), "Stops serving the stream.")
      .def_readonly("config", &cm::StreamProcessor::config)
      .def_readonly("camera", &cm::StreamProcessor::camera)
      .def_property_readonly(
          "current_frame",
          [](const cm::StreamProcessor& p) -> py::object {
            auto jpeg = p.current_frame();
            if (!jpeg) return py::none();
            return py::bytes(*jpeg);
          },
          "The newest encoded JPEG of the stream, or None before the first.")
      .def_property_readonly(
          "frame_count", [](const cm::StreamProcessor& p) { return p.frame_count.load(); },
          "JPEG frames stored since the processor was made.")
      .def_property_readonly("running", &cm::StreamProcessor::running)
      .def_readonly("frame_lock", &cm::StreamProcessor::frame_lock, "The lock that guards current_frame.")
      .def_property_readonly("process_thread", &cm::StreamProcessor::process_thread,
                             "The processing thread from start on, or None.")
      .def_property_readonly("http_server", &cm::StreamProcessor::http_server,
                             "The frame endpoint's server from start to stop, or None.")
      .def_property_readonly("http_thread", &cm::StreamProcessor::http_thread,
                             "The thread serving the frame endpoint from start on, or None.");

  py::class_<cm::CaptureManager>(m, "CaptureManager", "The cameras and streams of one state folder.")
      .def(py::init<std::string>(), py::arg("state_dir"), py::call_guard<py::gil_scoped_release>())
      .def(
          "add_stream",
          [](cm::CaptureManager& c, py::object config_dict) {
            const auto config = from_python(config_dict);
            py::gil_scoped_release release;
            return c.add_stream(config);
          },
          py::arg("config_dict"), "Adds and starts a stream from its configuration; True when it started.")
      .def("remove_stream", &cm::CaptureManager::remove_stream, py::arg("stream_id"),
           py::call_guard<py::gil_scoped_release>(),
           "Stops and forgets the stream; its camera goes with its last stream.")
      .def(
          "update_stream",
          [](cm::CaptureManager& c, const std::string& stream_id, py::object updates) {
            const auto u = from_python(updates);
            py::gil_scoped_release release;
            c.update_stream(stream_id, u);
          },
          py::arg("stream_id"), py::arg("updates"), "Changes the given fields of a stream's configuration.")
      .def("stop", &cm::CaptureManager::stop, py::call_guard<py::gil_scoped_release>(),
           "Stops every stream and camera and the command loop.")
      .def_readonly("state_dir", &cm::CaptureManager::state_dir)
      .def_property_readonly("running", [](const cm::CaptureManager& c) { return c.running.load(); });
  zorvela::binding::add_version(m);
}
