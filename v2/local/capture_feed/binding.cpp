#include <cerrno>
#include <filesystem>
#include <system_error>

#include "capture_feed/camera.h"
#include "capture_feed/capture.h"
#include "capture_feed/commands.h"
#include "capture_feed/feed.h"
#include "capture_feed/preview.h"
#include "capture_feed/recording.h"
#include "capture_feed/shutdown.h"
#include "capture_feed/state.h"
#include "capture_feed/status.h"
#include "capture_feed/tracker_bridge.h"
#include "common/binding.h"
#include "common/camera_device.h"
#include "common/module_init.h"
#include "live_tracker/live_tracker.h"
#include "recording_health/recording_health.h"

namespace py = pybind11;
namespace cf = zorvela::capture_feed;
using zorvela::binding::from_python;
using zorvela::binding::json_document_from_python;
using zorvela::binding::path_text;
using zorvela::binding::to_python;

ZORVELA_MODULE_PASSING_ERRORS(capture_feed, m) {
  m.doc() = "One camera stream: preview, recording and live tracking for the desktop";
  // The sibling modules' own objects: the recorder, its error and the
  // recovery scan are recording_health's, the inventory capture_devices'.
  zorvela::binding::bind_services(m, {{"capture_devices", {"discover_cameras"}},
                                      {"recording_health",
                                       {"DEFAULT_MIN_FREE_BYTES", "DEFAULT_SEGMENT_SECONDS", "DiskSpaceLowError",
                                        "SegmentedVideoRecorder", "recover_incomplete_recordings"}}});
  // argparse names the program after sys.argv[0]; read it before handing over.
  // Like sys.exit(run_stream(args)): main never returns, a normal end too
  // leaves through SystemExit with the exit status.
  m.def(
      "main",
      []() {
        const std::string prog = zorvela::binding::program_name("capture_feed");
        const int status = zorvela::binding::run_main(
            [prog](const std::vector<std::string>& args) { return cf::feed_main(args, prog); });
        PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
        throw py::error_already_set();
      },
      "Runs the module's command line with sys.argv and ends with its exit status (SystemExit), as sys.exit does.");
  m.def(
      "read_control_file",
      [](py::object control_file) {
        const std::string path = path_text(control_file);
        zorvela::json::Value command;
        {
          py::gil_scoped_release release;
          command = cf::read_control_file(path);
        }
        return to_python(command);
      },
      py::arg("control_file"),
      "The next queued command of the commands folder beside control_file (deleted as it is read), else the control "
      "file's content, else {}.");
  m.def(
      "write_status_file",
      [](py::object status_file, py::object status) {
        const std::string path = path_text(status_file);
        const auto value = json_document_from_python(status);
        py::gil_scoped_release release;
        cf::write_status_file(path, value);
      },
      py::arg("status_file"), py::arg("status"),
      "Replaces the stream status file with status; a failed write is printed, not raised.");
  m.def(
      "merge_status_file",
      [](py::object status_file, py::object updates) {
        const std::string path = path_text(status_file);
        const auto value = json_document_from_python(updates);
        py::gil_scoped_release release;
        cf::merge_status_file(path, value);
      },
      py::arg("status_file"), py::arg("updates"),
      "Sets the keys of updates in the stream status file, the others kept in place.");
  m.def(
      "build_live_tracking_lag_metrics",
      [](py::object source_capture_id, double source_capture_monotonic, double source_capture_unix_seconds,
         py::object latest_capture_id, double completed_monotonic, double completed_unix_seconds,
         py::object processed_frames, py::object skipped_frames) {
        // Ids and counts go through int(): a real number is cut toward zero, no number fails.
        auto integer = [](const py::object& v) { return py::int_(v).cast<long long>(); };
        return to_python(cf::build_live_tracking_lag_metrics(
            integer(source_capture_id), integer(latest_capture_id), source_capture_monotonic, completed_monotonic,
            source_capture_unix_seconds, completed_unix_seconds, integer(processed_frames), integer(skipped_frames)));
      },
      py::kw_only(), py::arg("source_capture_id"), py::arg("source_capture_monotonic"),
      py::arg("source_capture_unix_seconds"), py::arg("latest_capture_id"), py::arg("completed_monotonic"),
      py::arg("completed_unix_seconds"), py::arg("processed_frames"), py::arg("skipped_frames"),
      "The live-tracking lag keys of one tracked frame.");
  m.def(
      "start_recording",
      [](py::object output_path, double fps, int width, int height, py::object capture_batch_id,
         py::object capture_topology, std::optional<long long> scheduled_start_unix_ms,
         std::optional<std::string> stream_id, std::optional<std::string> camera_label,
         std::optional<std::string> device_id) {
        cf::RecordingStart start;
        start.output_path = path_text(output_path);
        start.fps = fps;
        start.width = width;
        start.height = height;
        start.capture_batch_id = from_python(capture_batch_id);
        start.capture_topology = from_python(capture_topology);
        start.scheduled_start_unix_ms = scheduled_start_unix_ms;
        start.stream_id = std::move(stream_id);
        start.camera_label = std::move(camera_label);
        start.device_id = std::move(device_id);
        py::gil_scoped_release release;
        cf::with_process_state([&](cf::CaptureState& state) { cf::start_recording(state, start); });
      },
      py::arg("output_path"), py::arg("fps"), py::arg("width"), py::arg("height"),
      py::arg("capture_batch_id") = py::none(), py::arg("capture_topology") = py::none(),
      py::arg("scheduled_start_unix_ms") = py::none(), py::arg("stream_id") = py::none(),
      py::arg("camera_label") = py::none(), py::arg("device_id") = py::none(),
      "Starts the process's one recording (ignored while a recorder exists), with its frame-timestamp log beside it.");
  m.def(
      "pause_recording",
      [] {
        py::gil_scoped_release release;
        cf::with_process_state([](cf::CaptureState& state) { cf::pause_recording(state); });
      },
      "Pauses the running recording: frames are no longer written, the log is flushed.");
  m.def(
      "resume_recording",
      [] {
        py::gil_scoped_release release;
        cf::with_process_state([](cf::CaptureState& state) { cf::resume_recording(state); });
      },
      "Resumes a paused recording; the pause counts towards the paused total.");
  m.def(
      "stop_recording",
      [](py::object status_file) {
        const std::string path = status_file.is_none() ? std::string() : path_text(status_file);
        py::gil_scoped_release release;
        cf::with_process_state([&](cf::CaptureState& state) { cf::stop_recording(state, path); });
      },
      py::arg("status_file"),
      "Finalises the recording: the video under its final name, its log and capture manifest, and the saved path in "
      "the status file when one is given.");
  // The feed's own operations: on the running stream's feed, else the process's own.
  auto on_feed = [](const std::function<void(cf::Feed&)>& fn) {
    py::gil_scoped_release release;
    cf::with_process_feed(fn);
  };
  m.def(
      "lazy_load_tracker",
      [on_feed] {
        bool loaded = false;
        on_feed([&](cf::Feed& f) { loaded = cf::lazy_load_tracker(f.bridge); });
        return loaded;
      },
      "Binds the live tracker on first use; True when it is usable.");
  m.def(
      "signal_handler",
      [on_feed](int sig, py::object /*frame*/) {
        on_feed([&](cf::Feed& f) { cf::handle_signal(f.state, f.bridge, sig); });
        PyErr_SetObject(PyExc_SystemExit, py::int_(0).ptr());
        throw py::error_already_set();
      },
      py::arg("sig"), py::arg("frame"), "Stops streaming, recording and tracking, cleans up and exits with 0.");
  m.def(
      "cleanup", [on_feed] { on_feed([](cf::Feed& f) { cf::cleanup(f.state, f.bridge); }); },
      "Ends recording and tracking and releases the preview server, capture thread, recorder and camera.");
  m.def(
      "preview_viewer_active",
      [on_feed] {
        bool active = false;
        on_feed([&](cf::Feed& f) { active = cf::preview_viewer_active(f.state); });
        return active;
      },
      "True while a stream is open or a single frame was asked for in the last 2 seconds.");
  m.def(
      "preview_frame_due",
      [on_feed] {
        bool due = false;
        on_feed([&](cf::Feed& f) { due = cf::preview_frame_due(f.state); });
        return due;
      },
      "True when a preview frame may be encoded now (at most STREAM_FPS a second); a grant counts.");
  m.def(
      "detector_processing_device_status",
      [on_feed] {
        zorvela::json::Value status;
        on_feed([&](cf::Feed& f) { status = cf::detector_processing_device_status(f.bridge); });
        return to_python(status);
      },
      "The detector device fields of the status file.");
  m.def(
      "finalize_tracking", [on_feed] { on_feed([](cf::Feed& f) { cf::finalize_tracking(f.bridge); }); },
      "Publishes the live run's tracks under their final names.");
  m.def(
      "start_mjpeg_server",
      [on_feed](int port) {
        int bound = 0;
        try {
          on_feed([&](cf::Feed& f) { bound = cf::start_mjpeg_server(f.state, port); });
        } catch (const std::system_error& e) {
          // A socket that cannot be bound raises OSError(errno, text), as the socket module does.
          if (e.code().category() != std::generic_category() && e.code().category() != std::system_category()) throw;
          errno = e.code().value();
          PyErr_SetFromErrno(PyExc_OSError);
          throw py::error_already_set();
        }
        return bound;
      },
      py::arg("port") = 0, "Starts the loopback preview server; returns the bound port.");
  m.def("_answer_preview_request", [](int fd, const std::string& head) {
    py::gil_scoped_release release;
    const auto feed = cf::held_process_feed();
    cf::answer_handed_over(feed->state, fd, head);
  });
  zorvela::binding::add_handed_over_http_handler(
      m, "MJPEGHandler", "One connection of the loopback preview: \"/health\", \"/stream\" and \"/frame\".",
      m.attr("_answer_preview_request"));
  // What open_camera gives: the camera handle as OpenCV's capture is asked.
  py::class_<zorvela::camera::CameraDevice>(m, "_CameraCapture")
      .def("isOpened", &zorvela::camera::CameraDevice::is_opened)
      .def("read",
           [](zorvela::camera::CameraDevice& d) {
             cv::Mat frame;
             bool ok;
             {
               py::gil_scoped_release release;
               ok = d.read(frame);
             }
             if (!ok || frame.empty()) return py::make_tuple(false, py::none());
             return py::make_tuple(true, zorvela::binding::to_array(frame));
           })
      .def("get", &zorvela::camera::CameraDevice::get, py::arg("propId"))
      .def("set", &zorvela::camera::CameraDevice::set, py::arg("propId"), py::arg("value"))
      .def("getBackendName", &zorvela::camera::CameraDevice::backend_name)
      .def("release", &zorvela::camera::CameraDevice::release);
  m.def(
      "open_camera",
      [](int index) {
        std::unique_ptr<zorvela::camera::CameraDevice> device;
        {
          py::gil_scoped_release release;
          device = cf::open_camera(index);
        }
        return device;
      },
      py::arg("index"), "A new capture on the camera at index, opened or not (isOpened() tells).");
  m.def(
      "capture_frames",
      [on_feed] { on_feed([](cf::Feed& f) { cf::capture_frames(f.state, cf::default_reconnect_clock(f.state)); }); },
      "The capture thread's body: reads the camera while streaming, reconnecting when it stops answering.");
  m.def(
      "start_capture_worker",
      [on_feed] {
        on_feed([](cf::Feed& f) { cf::start_capture_worker(f.state, cf::default_reconnect_clock(f.state)); });
      },
      "Starts the capture thread unless one runs.");
  m.def(
      "start_tracker_async",
      [](py::object args, py::object output_dir, py::object status_file, const std::string& mjpeg_url,
         const std::string& frame_url, const std::string& ramka, py::object scenario_task_fields) {
        cf::TrackerArgs a;
        a.camera_index = args.attr("camera_index").cast<long long>();
        a.stream_id = py::str(args.attr("stream_id")).cast<std::string>();
        a.project_id = py::str(args.attr("project_id")).cast<std::string>();
        a.group_id = py::str(args.attr("group_id")).cast<std::string>();
        a.detector_device = py::str(args.attr("detector_device")).cast<std::string>();
        const std::string out = path_text(output_dir), status = path_text(status_file);
        const auto fields = from_python(scenario_task_fields);
        bool started = false;
        py::gil_scoped_release release;
        cf::with_process_feed([&](cf::Feed& f) {
          started = cf::start_tracker_async(f.state, f.bridge, a, out, status, mjpeg_url, frame_url, ramka, fields);
        });
        return started;
      },
      py::arg("args"), py::arg("output_dir"), py::arg("status_file"), py::arg("mjpeg_url"), py::arg("frame_url"),
      py::arg("ramka"), py::arg("scenario_task_fields"),
      "Starts loading the live tracker on its own thread; False while tracking runs or is being set up.");
  m.def(
      "run_stream",
      [](py::object args) {
        cf::FeedArgs a;
        auto text = [&](const char* name) { return py::str(args.attr(name)).cast<std::string>(); };
        a.camera_index = args.attr("camera_index").cast<long long>();
        a.stream_id = text("stream_id");
        a.control_file = text("control_file");
        a.status_file = text("status_file");
        a.output_dir = text("output_dir");
        a.recordings_dir = text("recordings_dir");
        a.project_id = text("project_id");
        a.group_id = text("group_id");
        a.camera_label = text("camera_label");
        a.device_id = text("device_id");
        a.capture_width = args.attr("capture_width").cast<long long>();
        a.capture_height = args.attr("capture_height").cast<long long>();
        a.capture_fps = args.attr("capture_fps").cast<double>();
        a.recording_segment_seconds = args.attr("recording_segment_seconds").cast<double>();
        a.min_free_disk_bytes = args.attr("min_free_disk_bytes").cast<long long>();
        a.ffmpeg_path = text("ffmpeg_path");
        a.detector_device = text("detector_device");
        // These become file names, as on the command line.
        if (auto unsafe = cf::unsafe_feed_name(a))
          throw py::value_error(unsafe->first.substr(2) + " is not a plain name: " + unsafe->second);
        py::gil_scoped_release release;
        return cf::run_stream_shown(a);
      },
      py::arg("args"), "The stream's whole life after the command line; 0 after an orderly end, 1 on a failure.");
  m.attr("STREAM_WIDTH") = cf::STREAM_WIDTH;
  m.attr("STREAM_HEIGHT") = cf::STREAM_HEIGHT;
  m.attr("STREAM_FPS") = cf::STREAM_FPS;
  m.attr("JPEG_QUALITY") = cf::JPEG_QUALITY;
  m.attr("MJPEG_BOUNDARY") = cf::MJPEG_BOUNDARY;
  m.attr("PREVIEW_VIEWER_TIMEOUT_SEC") = cf::PREVIEW_VIEWER_TIMEOUT_SEC;
  // The image library is linked in, so it is always there.
  m.attr("OPENCV_AVAILABLE") = true;
  // The run's own values change while main runs (it lets go of the GIL), so
  // they are read from the running feed at each look.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    if (name == "TRACKER_AVAILABLE" || name == "live_tracker" || name == "mjpeg_port") {
      const cf::FeedSurface s = cf::feed_surface();
      if (name == "TRACKER_AVAILABLE") return py::bool_(s.tracker_available);
      if (name == "mjpeg_port") return py::int_(s.mjpeg_port);
      // The bound tracker is the linked live tracker, whose module shares its state.
      return s.tracker_bound ? py::object(py::module_::import("live_tracker")) : py::object(py::none());
    }
    throw py::attribute_error("module 'capture_feed' has no attribute '" + name + "'");
  });
  zorvela::binding::add_version(m);
  // The process's stop signals are the feed's from the moment it loads; a run
  // started by main() takes them natively, so they also reach a run that
  // released the interpreter. The live tracker loaded here keeps its hands off.
  if (zorvela::live_tracker::on_main_thread()) {
    zorvela::live_tracker::leave_signals_to_host();
    py::module_ signal = py::module_::import("signal");
    for (const char* name : {"SIGINT", "SIGTERM", "SIGBREAK"})
      if (py::hasattr(signal, name)) signal.attr("signal")(signal.attr(name), m.attr("signal_handler"));
  }
}
