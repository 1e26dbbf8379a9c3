/*
 * Runs one camera tracking session as a process: it parses the arguments, sets up the tracker,
 * opens the camera and then loops over frames until a stop command, a signal, an error or the end
 * of the camera's frames. Each pass reads the control file, grabs and processes a frame, saves an
 * overlay image if asked, writes the status file and removes the control file it has handled. File
 * stamps tie the reading and the removal of a control file together. The way the loop ends decides
 * whether the track is published.
 */
#include <sys/stat.h>

#include <chrono>
#include <iostream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "common/argparse.h"
#include "common/camera_device.h"
#include "live_tracker/live_tracker.h"
#include "sidepair_functions/track_storage.h"
#include "track_measure/track_measure.h"

namespace zorvela::live_tracker {

namespace stdfs = std::filesystem;

namespace {

// A steady clock does not jump when the system time is changed. Its zero point is arbitrary, so
// only differences between two readings mean anything.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The path text as the status reports it: repeated separators and "." parts dropped.
std::string normalised_path_text(const std::string& text) {
  // Works on the text alone, without touching the disk: "a//./b/" becomes "a/b", "/" stays "/",
  // and ".." parts are kept because only "." and empty parts are dropped.
  if (text.empty()) return ".";
  std::string out = text[0] == '/' ? "/" : "";
  std::size_t start = 0;
  bool first = true;
  // The condition includes the end position: after a trailing slash one last empty part is read,
  // skipped, and the loop ends.
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") {
      if (!first) out += "/";
      out += part;
      first = false;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out.empty() ? "." : out;
}

std::string text_of(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::dumps(v); }

// A missing key reads as null, so comparing the action with a command name simply fails and the
// pass goes on without a command.
json::Value member(const json::Value& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? json::Value() : *it;
}

// The local pointer keeps this snapshot of the configuration alive while the iterator is in use.
json::Value config_member(const char* key, const char* fallback) {
  auto config = state().yolo_detector_config();
  auto it = config->find(key);
  return it == config->end() ? json::Value(fallback) : *it;
}

// Flushes the storages in both cases, but publishes only after an ordinary end. The handler sits
// inside the loop so that a storage that fails does not keep the others from being finished.
void finalise(bool session_completed) {
  for (const auto& [key, storage] : state().trackStorages) {
    try {
      storage->flush();
      if (session_completed) {
        if (auto published = storage->publish()) std::cout << "[TRACKER] Track published: " << *published << std::endl;
      } else {
        std::cout << "[TRACKER] Session ended with an error; incomplete track left unpublished at "
                  << storage->full_path_track << std::endl;
      }
    } catch (const std::exception& e) {
      std::cout << "Failed to finalize camera track: " << e.what() << std::endl;
    }
  }
}

// Device, inode, size and modification time in nanoseconds together identify one written version
// of a file. Replacing the file by a rename shows up in the inode even when size and time agree.
// No stamp means that stat failed, for example because the file is absent.
std::optional<ControlStamp> stamp_of(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ControlStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}
}  // namespace

// Takes a stamp on both sides of the read and accepts the content only if they agree. In the other
// cases the result carries no stamp, which also stops remove_control_if_unchanged() from deleting
// a file that was not taken in.
ControlRead read_control_once(const stdfs::path& path) {
  ControlRead c;
  auto before = stamp_of(path);
  if (!before) return c;
  json::Value doc = read_control_file(path);
  auto after = stamp_of(path);
  if (!after || !(*after == *before)) return c;  // written meanwhile: read it next pass
  if (doc.is_object()) {
    c.doc = std::move(doc);
  } else {
    // Looking up "action" in anything else fails, in the words of the
    // interpreter the controllers write for.
    const char* kind = doc.is_array()            ? "list"
                       : doc.is_string()         ? "str"
                       : doc.is_boolean()        ? "bool"
                       : doc.is_number_integer() ? "int"
                       : doc.is_number_float()   ? "float"
                                                 : "NoneType";
    c.lookup_error = std::string("'") + kind + "' object has no attribute 'get'";
  }
  c.stamp = after;
  return c;
}

void remove_control_if_unchanged(const stdfs::path& path, const ControlRead& c) {
  if (!c.stamp) return;
  auto now = stamp_of(path);
  // Processing a frame takes time, and a controller may write its next command meanwhile. A
  // different stamp shows this, and the file then stays for the next pass.
  if (now && *now == *c.stamp) {
    std::error_code ec;
    // The error_code form does not throw, so a file that has already vanished does not end the
    // session.
    stdfs::remove(path, ec);
  }
}

// Returns 0 for an ordinary end or a stop by signal, and 1 for a failed setup, a camera that does
// not open or an exception in the loop. Setup comes before the camera is opened, so a bad task
// file is reported without touching the device.
int run_tracking(const WorkerArgs& args) {
  LiveState& s = state();
  if (!s.OPENCV_AVAILABLE) {
    std::cout << "ERROR: OpenCV is not installed" << std::endl;
    return 1;
  }
  // The signal handler only raises the stop flag; a stop asked for while the
  // models load or the camera opens ends the run there, before any status,
  // as the handler's exit would: the run's start must not clear it.
  const bool ready = initialize_tracker(args.task_file, args.project_id, args.group_id, args.stream_id);
  if (args.after_set_up && ready) args.after_set_up();
  // Tested before the setup result, so a signal during a setup that also failed still gives 0.
  if (stop_signal_received()) return 0;
  if (!ready) return 1;
  if (args.control_file.has_parent_path()) stdfs::create_directories(args.control_file.parent_path());

  auto cap = camera::open_camera_device(static_cast<int>(args.camera_index), cv::CAP_ANY);
  if (stop_signal_received()) {
    cap->release();
    return 0;
  }
  if (!cap->is_opened()) {
    write_status_file(
        args.status_file,
        json::Value{{"status", "error"}, {"error", "Camera " + std::to_string(args.camera_index) + " not available"}});
    return 1;
  }
  // The camera's answer is filtered first, because a rate of 0 or NaN would spoil the timing
  // below.
  const double fps = normalize_capture_fps(cap->get(cv::CAP_PROP_FPS));
  const auto width = static_cast<std::int64_t>(std::trunc(cap->get(cv::CAP_PROP_FRAME_WIDTH)));
  const auto height = static_cast<std::int64_t>(std::trunc(cap->get(cv::CAP_PROP_FRAME_HEIGHT)));

  s._tracking = true;
  // Takes over a signal that arrived after the last check instead of setting false, which would
  // lose it.
  s._stop_event = stop_signal_received();
  s._frame_number = 0;
  s.cnt = 0;
  s.prev_frame.reset();
  s._capture_fps = fps;
  // Replaces the filter from setup, which was built before the camera's rate was known.
  s.measurement_integrity = std::make_shared<track_measure::MeasurementIntegrityFilter>(fps);
  // Zero means not started. The first captured frame sets the real start, so the time spent on
  // loading and opening does not count.
  s._tracking_started_at = 0.0;
  bool session_completed = false;
  std::optional<std::string> last_overlay_frame_path, last_overlay_frame_error;
  std::int64_t last_overlay_frame_id = 0;

  write_status_file(args.status_file, json::Value{{"status", "tracking"},
                                                  {"camera_index", args.camera_index},
                                                  {"fps", fps},
                                                  {"time_source", "monotonic_elapsed"},
                                                  {"width", width},
                                                  {"height", height}});
  std::cout << "Tracking started: Camera " << args.camera_index << ", " << width << "x" << height << " @ "
            << json::python_float_repr(fps) << " FPS" << std::endl;

  // Computes elapsed seconds and the achieved frame rate, both rounded to three decimals. With 31
  // frames after 3.0 seconds the rate is 31 / 3.0 = 10.333. On the first frame elapsed is 0, so
  // the nominal rate is used to avoid a division by zero.
  auto timing = [&](double clock) {
    const double elapsed = tracking_elapsed_seconds(clock, s._tracking_started_at, s._frame_number, fps);
    const double effective = elapsed > 0 ? static_cast<double>(s._frame_number) / elapsed : fps;
    return std::pair{round_half_even(elapsed, 3), round_half_even(effective, 3)};
  };

  int result = 0;
  try {
    cv::Mat frame;
    while (!s._stop_event) {
      const ControlRead control = read_control_once(args.control_file);
      // Content that is not an object ends the whole session: the handler below writes an error
      // status and the track stays unpublished.
      if (control.lookup_error) throw std::runtime_error(*control.lookup_error);
      const json::Value action = member(control.doc, "action");
      // Leaves before another frame is read. The code after the loop treats this as a completed
      // session.
      if (action == json::Value("stop")) break;
      std::optional<std::string> target;
      if (action == json::Value("capture_overlay_frame")) {
        json::Value value = member(control.doc, "output_path");
        // Three spellings of the key are accepted, and the first one with a usable value wins. If
        // none has one, only an error text is noted and tracking continues.
        if (!py::truthy(value)) value = member(control.doc, "outputPath");
        if (!py::truthy(value)) value = member(control.doc, "path");
        if (!py::truthy(value)) last_overlay_frame_error = "capture_overlay_frame requires output_path";
        else target = normalised_path_text(text_of(value));
      }
      // A failed read is the camera's ordinary end and leads to the "stopped" status, not to an
      // error.
      if (!cap->read(frame) || stop_signal_received()) break;
      const double captured_at = monotonic_seconds();
      if (s._tracking_started_at <= 0) s._tracking_started_at = captured_at;
      ++s._frame_number;
      const json::Value overlay_switch = member(control.doc, "enable_overlay");
      // A capture request turns the overlay on for its own frame, even if the control document
      // does not ask for it.
      const bool enable_overlay = py::truthy(overlay_switch) || target.has_value();
      cv::Mat& processed = process_frame(frame, s._frame_number, enable_overlay, nullptr, captured_at);
      // A stop signal ends the run where it came: the frame it interrupted
      // gets no overlay, no status and keeps its control file.
      if (stop_signal_received()) break;
      if (target) {
        // Has its own handler so that a bad path or a full disk costs only this image. The message
        // goes into the status and stays there until a later capture succeeds; the path and id of
        // the last good image are kept meanwhile.
        try {
          const stdfs::path path(*target);
          if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
          if (!cv::imwrite(*target, processed, {cv::IMWRITE_JPEG_QUALITY, 90}))
            throw std::runtime_error("failed to write overlay frame: " + *target);
          last_overlay_frame_path = *target;
          last_overlay_frame_id = s._frame_number;
          last_overlay_frame_error.reset();
        } catch (const std::exception& e) {
          last_overlay_frame_error = e.what();
        }
      }
      // Checked again because writing the image takes time during which a signal can arrive.
      if (stop_signal_received()) break;
      const auto [elapsed, effective] = timing(captured_at);
      json::Value status = json::Value::object();
      status["status"] = "tracking";
      status["frames"] = s._frame_number;
      status["fps"] = fps;
      status["elapsed_sec"] = elapsed;
      status["effective_fps"] = effective;
      status["time_source"] = "monotonic_elapsed";
      status["detector_processing_device"] = detector_processing_device();
      status["detector_processing_device_label"] = detector_processing_device_label();
      status["detector_runtime_backend"] = config_member("runtime_backend", "cpu");
      status["detector_runtime_device_name"] = config_member("runtime_device_name", "CPU");
      status["fish_found"] = s._tracking_fish_found;
      status["fish_scoring_true"] = s.fish_scoring_true;
      status["fish_scoring_fail"] = s.fish_scoring_fail;
      // Accuracy, name and type are reported only while a fish is found, so readers must expect
      // these keys to be absent.
      if (s._tracking_fish_found) {
        status["last_accuracy"] = s._tracking_last_accuracy;
        status["last_name"] = s._tracking_last_name;
        status["detection_type"] = s._tracking_detection_type;
      }
      if (last_overlay_frame_path) {
        status["overlay_frame_path"] = *last_overlay_frame_path;
        status["overlay_frame_id"] = last_overlay_frame_id;
      }
      if (last_overlay_frame_error) status["overlay_frame_error"] = *last_overlay_frame_error;
      write_status_file(args.status_file, status);
      // Comes after the status write, so the outcome of a capture is already reported when its
      // control file disappears.
      remove_control_if_unchanged(args.control_file, control);
    }
    s._tracking = false;
    // A stop command or the camera's last frame is an ordinary end. An
    // interrupt is not: the track stays unpublished and the status file keeps
    // the last frame's document.
    if (!stop_signal_received()) {
      session_completed = true;
      // Uses the time now, not that of the last frame, so the final figures include the processing
      // after it.
      const auto [elapsed, effective] = timing(monotonic_seconds());
      write_status_file(args.status_file, json::Value{{"status", "stopped"},
                                                      {"frames", s._frame_number},
                                                      {"fps", fps},
                                                      {"elapsed_sec", elapsed},
                                                      {"effective_fps", effective},
                                                      {"time_source", "monotonic_elapsed"}});
    }
  } catch (const std::exception& e) {
    write_status_file(args.status_file, json::Value{{"status", "error"}, {"error", e.what()}});
    std::cout << "Error: " << e.what() << std::endl;
    std::cerr << "Traceback: " << e.what() << std::endl;
    result = 1;
  }
  // Reached from the ordinary end, a signal and an error alike. session_completed is still false
  // in the signal case, and likewise when the loop itself throws.
  finalise(session_completed);
  cap->release();
  return result;
}

int worker_main(const std::vector<std::string>& argv, const std::string& prog) {
  namespace ap = argparse;
  ap::ArgumentParser parser(prog, "Camera tracking worker");
  parser.add_argument(
      ap::Argument::option({"--camera-index"}).typed(ap::Type::Int).required_option().with_help("Camera index"));
  parser.add_argument(ap::Argument::option({"--stream-id"}).required_option().with_help("Stream ID"));
  parser.add_argument(ap::Argument::option({"--project-id"}).required_option().with_help("Project ID"));
  parser.add_argument(ap::Argument::option({"--group-id"}).required_option().with_help("Group ID"));
  parser.add_argument(ap::Argument::option({"--task-file"}).required_option().with_help("Task file path"));
  parser.add_argument(ap::Argument::option({"--control-file"}).required_option().with_help("Control file path"));
  parser.add_argument(ap::Argument::option({"--status-file"}).required_option().with_help("Status file path"));
  ap::Namespace ns;
  // A returned value means that the parser has already dealt with the command line, and the
  // process ends with that status. Otherwise the required options are all in ns.
  if (auto status = parser.parse_or_exit(argv, ns)) return *status;
  WorkerArgs args;
  args.camera_index = ns.integer("camera_index");
  args.stream_id = ns.str("stream_id");
  args.project_id = ns.str("project_id");
  args.group_id = ns.str("group_id");
  args.task_file = ns.str("task_file");
  args.control_file = ns.str("control_file");
  args.status_file = ns.str("status_file");
  // The worker is its own process: SIGINT and SIGTERM end its run, leaving the track unpublished.
  install_signal_handlers();
  return run_tracking(args);
}

}  // namespace zorvela::live_tracker
