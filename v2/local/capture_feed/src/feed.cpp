/*
 * Runs a camera stream from start-up to clean-up. After recovering unfinished recordings and
 * opening the camera, run_stream starts a capture worker and a preview server, then repeats passes
 * of a loop. A pass reads the control file, carries out a command, takes the newest raw frame from
 * the shared state, tracks and draws on it, publishes a JPEG for viewers and refreshes the status
 * file. Frame data is shared under _frame_lock, recorder data under _writer_lock and tracker
 * errors under _tracker_state_lock. A failing command or tracker leaves the loop by exception, and
 * clean-up still follows.
 */
#include "capture_feed/feed.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/time.h"
#include "capture_feed/camera.h"
#include "capture_feed/capture.h"
#include "capture_feed/commands.h"
#include "capture_feed/preview.h"
#include "capture_feed/recording.h"
#include "capture_feed/shutdown.h"
#include "capture_feed/status.h"
#include "common/pyrepr.h"
#include "recording_health/recording_health.h"
#include "recording_health/video_io.h"

namespace zorvela::capture_feed {

namespace stdfs = std::filesystem;

namespace {

const char* py_bool(bool b) { return b ? "True" : "False"; }
std::string py_float(double v) { return json::python_float_repr(v); }

// Zero and negative times return at once; the frame pacing relies on this when a pass has overrun
// its interval.
void sleep_seconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::string absolute_text(const stdfs::path& p) {
  return p.is_absolute() ? p.string() : (stdfs::current_path() / p).string();
}

// Does not throw: a path that cannot be examined counts as absent.
bool path_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

// An absent figure becomes JSON null, so its key stays in the document.
json::Value optional_number(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(); }
json::Value optional_int(const std::optional<long long>& v) { return v ? json::Value(*v) : json::Value(); }

json::Value error_document(const std::string& message) {
  json::Value doc = json::Value::object();
  doc["status"] = "error";
  doc["error"] = message;
  return doc;
}

// Python's literal text of a JSON value (dict, list, str, True, None...).
std::string literal(const json::Value& v) { return pyrepr::repr(pyrepr::from_json(v)); }

// A string is returned without quotes, other values as Python would print them: "stop" gives stop,
// and the number 5 gives 5.
std::string text_of(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return literal(v);
}

// A zone whose values are present but not numbers cannot be placed on the frame.
void check_zone(const json::Value& command) {
  const json::Value& zone = json::member(command, "zone");
  // A zone that Python would treat as false, such as null or an empty object, passes as no zone at
  // all.
  if (!py::truthy(zone)) return;
  if (!zone.is_object()) throw std::invalid_argument("zone is not an object: " + literal(zone));
  for (const char* key : {"x", "y", "width", "height"}) {
    // A missing key is accepted; only values that are present are checked.
    if (!zone.contains(key)) continue;
    const json::Value& v = zone[key];
    // Booleans pass because Python counts them as numbers.
    if (!v.is_number() && !v.is_boolean())
      throw std::invalid_argument(std::string("zone ") + key + " is not a number: " + literal(v));
    if (v.is_number() && !std::isfinite(v.get<double>()))
      throw std::invalid_argument(std::string("zone ") + key + " is not a finite number");
  }
}

// Holds what must survive from one pass to the next. It keeps references to the arguments, feed
// and state, so it must not outlive them.
struct Loop {
  FeedArgs& args;
  Feed& feed;
  CaptureState& state;
  stdfs::path control_file, status_file, output_dir;
  // Seconds per pass: a STREAM_FPS of 25 would give 0.04. The lower bound of 1 keeps the division
  // defined.
  double frame_interval = 1.0 / std::max(STREAM_FPS, 1);
  // Zero makes the first heartbeat due at once.
  double last_status_update = 0;
  // Frame ids count up from 0, so -1 matches no real frame.
  long long last_processed_capture_id = -1;
  // Here -1 means that there is no earlier tracked frame to measure a gap from. It returns to -1
  // when tracking starts or is paused.
  long long last_tracking_capture_id = -1;

  // Read after a command has run, so the acknowledgement carries the resulting state and not the
  // one the command met. The three recording fields come from one locked moment and agree with
  // each other.
  CommandFlags flags() {
    CommandFlags f;
    {
      std::lock_guard lock(state._writer_lock);
      f.recording = state._recording;
      f.recording_paused = state._recording_paused;
      f.recorded_frames = state._recorded_frame_count;
    }
    f.tracking = state._tracking;
    f.tracking_paused = state._tracking_paused;
    f.tracker_initializing = state._tracker_initializing;
    return f;
  }
  bool recording() {
    std::lock_guard lock(state._writer_lock);
    return state._recording;
  }
  bool recording_paused() {
    std::lock_guard lock(state._writer_lock);
    return state._recording_paused;
  }

  void start_recording_command(const json::Value& control) {
    const json::Value& start_at = json::member(control, "start_at_unix_ms");
    std::optional<long long> scheduled;
    if (start_at.is_number()) {
      const double ms = start_at.get<double>();
      if (!std::isfinite(ms)) throw std::invalid_argument("start_at_unix_ms is not a finite number");
      // The wait is held between 0 and 5 seconds. A start 2 s ahead waits 2 s, one already past
      // starts at once, and one 60 s ahead starts after 5 s. The loop does nothing else during
      // this wait.
      const double wait = std::max(0.0, std::min(5.0, ms / 1000.0 - time::unix_seconds()));
      sleep_seconds(wait);
      // Whole numbers are kept exactly; a fractional time loses its fraction, so 1500.9 becomes
      // 1500.
      scheduled = start_at.is_number_integer() ? start_at.get<long long>() : static_cast<long long>(std::trunc(ms));
    }
    stdfs::create_directories(args.recordings_dir);
    RecordingStart start;
    // The time in the name is read after the wait, so it is the second in which the recording
    // starts, not the one in which the command arrived.
    start.output_path = recording_path_for(args.recordings_dir, args.stream_id,
                                           static_cast<long long>(std::floor(time::unix_seconds())));
    start.fps = state._camera_fps;
    start.width = state._camera_width;
    start.height = state._camera_height;
    start.capture_batch_id = json::member(control, "capture_batch_id");
    start.capture_topology = json::member(control, "capture_topology");
    start.scheduled_start_unix_ms = scheduled;
    start.stream_id = args.stream_id;
    start.camera_label = args.camera_label;
    start.device_id = args.device_id;
    // A recording that cannot be opened or started ends the loop through its
    // error exit. A recorder made but not started goes first: the clean-up
    // would otherwise finalise it and put its own failure in place of the cause.
    try {
      start_recording(state, start);
    } catch (...) {
      // Declared outside the locked block so that the recorder is destroyed after _writer_lock is
      // released.
      std::unique_ptr<recording_health::SegmentedVideoRecorder> dropped;
      {
        std::lock_guard lock(state._writer_lock);
        // If _recording is set, the recording did start, and its writer stays in place for the
        // clean-up to finalise.
        if (!state._recording) {
          dropped = std::move(state._writer);
          state._recording_path.reset();
        }
      }
      throw;
    }
  }

  void start_tracking_command(const json::Value& control) {
    std::cout << "[STREAM DEBUG] Processing start_tracking command..." << std::endl;
    // Checked before anything is reset, so a bad zone throws while the figures of the previous
    // tracking session are still whole.
    check_zone(control);
    feed.live = LiveFigures{};
    // The skipped count and the last tracked id start afresh together with the live figures.
    // Otherwise the frames between two sessions would count as skipped by the new one.
    state._tracking_skipped_capture_frames = 0;
    last_tracking_capture_id = -1;
    const PixelZone zone = tracking_zone_pixels(control, state._camera_width, state._camera_height);
    std::cout << zone.log_line << std::endl;
    choose_detector_device(control, args.detector_device);
    TrackerArgs targs;
    targs.camera_index = args.camera_index;
    targs.stream_id = args.stream_id;
    targs.project_id = args.project_id;
    targs.group_id = args.group_id;
    targs.detector_device = args.detector_device;
    start_tracker_async(state, feed.bridge, targs, output_dir.string(), status_file.string(), feed.mjpeg_url,
                        feed.frame_url, zone.ramka, scenario_fields(control));
  }

  // True when the loop is to end (the stop action).
  bool handle_command(const json::Value& control) {
    if (!control.is_object()) throw std::invalid_argument("command is not an object: " + literal(control));
    if (!has_action(control)) return false;
    const json::Value& action_value = control["action"];
    const std::string action = text_of(action_value);
    std::cout << "[STREAM] Received action: " << action << ", tracking=" << py_bool(state._tracking)
              << ", recording=" << py_bool(recording()) << std::endl;
    std::cout << "[STREAM DEBUG] Control file path: " << absolute_text(control_file) << std::endl;
    std::cout << "[STREAM DEBUG] Control file exists: " << py_bool(path_exists(control_file)) << std::endl;
    std::cout << "[STREAM DEBUG] Full control data: " << literal(control) << std::endl;
    {
      // Emptied before the action runs, so the next pass does not read the same command again. A
      // failure here is only logged, and the action still goes ahead.
      std::ofstream out(control_file, std::ios::binary | std::ios::trunc);
      out << "{}";
      // Closing flushes the text, so the test that follows also catches a write that fails only at
      // that point.
      out.close();
      if (out) std::cout << "[STREAM DEBUG] Control file cleared" << std::endl;
      else
        std::cout << "[STREAM DEBUG] Failed to clear control file: [Errno " << errno << "] " << std::strerror(errno)
                  << ": '" << control_file.string() << "'" << std::endl;
    }
    // Stop returns before the acknowledgement below, so it is not recorded as the last command;
    // the loop's end writes its own status instead.
    if (action == "stop") {
      std::cout << "[STREAM] Received stop command" << std::endl;
      return true;
    }
    // A failing action ends the loop through its one error exit.
    const bool tracking_on = state._tracking || state._tracker_initializing;
    // An action that does not fit the present state matches no branch, yet is still acknowledged.
    // A second start_recording during a recording changes nothing, and the reply shows that
    // recording is on.
    if (action == "start_recording" && !recording()) {
      start_recording_command(control);
    } else if (action == "stop_recording" && recording()) {
      state.stop_recording(status_file.string());
    } else if (action == "pause_recording" && recording()) {
      pause_recording(state);
    } else if (action == "resume_recording" && recording() && recording_paused()) {
      resume_recording(state);
    } else if (action == "pause_tracking" && tracking_on) {
      state._tracking_paused = true;
      // Frames that pass during a pause are not skipped frames. If 100 was tracked last and
      // tracking resumed at 400, keeping the old id would add 299 to the count.
      last_tracking_capture_id = -1;
      std::cout << "[STREAM] Tracking paused" << std::endl;
    } else if (action == "resume_tracking" && tracking_on && state._tracking_paused) {
      state._tracking_paused = false;
      std::cout << "[STREAM] Tracking resumed" << std::endl;
    } else if (action == "start_tracking" && !state._tracking && !state._tracker_initializing) {
      start_tracking_command(control);
    } else if (action == "stop_tracking" && tracking_on) {
      // This branch also serves a set-up still under way, so the cancel flag is raised before
      // tracking is turned off and the bridge is finalised.
      state._tracker_start_cancelled = true;
      state._tracking = false;
      state._tracking_paused = false;
      {
        // Clears an earlier failure; otherwise the heartbeat, finding tracking off, would go on
        // reporting that error after a requested stop.
        std::lock_guard lock(state._tracker_state_lock);
        feed.bridge._tracking_error_code.reset();
        feed.bridge._tracking_error_message.reset();
      }
      finalize_tracking(feed.bridge);
      std::cout << "[STREAM] Tracking disabled" << std::endl;
    }
    // Kept on the feed as well, because each heartbeat repeats the last command; a reader that
    // missed the acknowledgement can still find it.
    feed.last_command_id = command_id_text(control);
    feed.last_command_action = action;
    merge_status_file(status_file.string(), acknowledgement(feed.last_command_id, action, flags()));
    return false;
  }

  // Runs the tracker on one frame and refreshes the live figures. Without a tracker it returns
  // early, leaving the display image and the figures as they were.
  void tracking_step(cv::Mat& frame, cv::Mat& display, long long capture_id, double capture_monotonic,
                     double capture_unix_seconds) {
    auto tracker = feed.bridge.handle();
    if (!tracker) return;
    // Counts the ids between two tracked frames: after 10, frame 14 adds 3, for 11, 12 and 13.
    // Consecutive frames add nothing, and neither does the first frame of a session.
    if (last_tracking_capture_id >= 0 && capture_id > last_tracking_capture_id + 1)
      state._tracking_skipped_capture_frames += capture_id - last_tracking_capture_id - 1;
    const auto started = std::chrono::steady_clock::now();
    // A tracker that raises ends the feed through its error path; the
    // clean-up still finalises the recording and publishes the tracks.
    tracker->process_frame(frame, capture_id);
    // Assigning a cv::Mat shares its pixels and copies none. What the tracker drew on frame
    // therefore shows in the preview, and the overlay drawn later goes into the same image.
    display = frame;
    // The steady clock gives the inference time; the two readings after it are compared with the
    // frame's own monotonic and wall-clock capture times.
    const auto completed = std::chrono::steady_clock::now();
    const double completed_monotonic = monotonic_seconds();
    const double completed_unix = time::unix_seconds();
    feed.live.last_inference_ms = std::chrono::duration<double>(completed - started).count() * 1000.0;
    ++feed.live.processed_frames;
    long long latest;
    {
      std::lock_guard lock(state._frame_lock);
      // Read after the tracker has finished, so frames that arrived during its work count towards
      // the lag.
      latest = state._frame_count;
    }
    const json::Value lag = build_live_tracking_lag_metrics(
        capture_id, latest, capture_monotonic, completed_monotonic, capture_unix_seconds, completed_unix,
        feed.live.processed_frames, state._tracking_skipped_capture_frames);
    feed.live.live_lag_ms = lag["tracking_live_lag_ms"].get<double>();
    feed.live.live_lag_frames = lag["tracking_live_lag_frames"].get<long long>();
    const json::Value& coverage = lag["tracking_live_coverage_percent"];
    // Coverage may be null in the metrics; it is then kept as an empty optional and reported as
    // null again in the heartbeat.
    feed.live.live_coverage_percent = coverage.is_null() ? std::nullopt : std::optional<double>(coverage.get<double>());
    feed.live.last_processed_capture_frame = lag["tracking_last_processed_capture_frame"].get<long long>();
    feed.live.source_captured_at_unix_ms = lag["tracking_source_captured_at_unix_ms"].get<long long>();
    feed.live.result_published_at_unix_ms = lag["tracking_result_published_at_unix_ms"].get<long long>();
    last_tracking_capture_id = capture_id;
  }

  // Tracks if asked to, draws the overlay, then publishes a preview image. The tracking flag is
  // read once at the start, so a change during the frame cannot make it half tracked.
  void frame_step(cv::Mat& frame, long long capture_id, double capture_monotonic, double capture_unix_seconds) {
    cv::Mat display = frame.clone();
    const bool tracking = state._tracking && !state._tracking_paused;
    LiveTrackerHandle::FishState fish;
    if (tracking) {
      tracking_step(frame, display, capture_id, capture_monotonic, capture_unix_seconds);
      // The handle is fetched again and tested, since the tracker may have gone since the step
      // above; fish then keeps its default values.
      if (auto tracker = feed.bridge.handle()) fish = tracker->fish_state();
    }
    long long frame_count;
    {
      std::lock_guard lock(state._frame_lock);
      frame_count = state._frame_count;
    }
    // _tracking is read again here, so the bar is left out if tracking was turned off while this
    // frame was being processed.
    draw_overlay(display, state._camera_width, tracking && state._tracking, fish, capture_id,
                 recording() && !recording_paused(), frame_count);
    // The second question is asked only when there is a viewer, and without one no time is spent
    // on encoding.
    if (preview_viewer_active(state) && preview_frame_due(state)) {
      std::vector<unsigned char> buffer;
      if (cv::imencode(".jpg", display, buffer, {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY})) {
        // The JPEG is encoded and copied before the lock is taken, so the capture worker is not
        // held up by it. A new string is put in place each time instead of changing the old one.
        auto bytes = std::make_shared<const std::string>(buffer.begin(), buffer.end());
        std::lock_guard lock(state._frame_lock);
        state._current_frame = std::move(bytes);
        // This is the newest frame count at publication, which may be ahead of the capture_id
        // drawn in the image.
        state._current_frame_id = state._frame_count;
      }
    }
  }

  void heartbeat_if_due() {
    const double now = time::unix_seconds();
    // At most one heartbeat per half second: after one at 100.0, a pass at 100.3 writes nothing
    // and one at 100.5 does.
    if (now - last_status_update < 0.5) return;
    last_status_update = now;
    write_status_file(status_file.string(), heartbeat_document(args, feed, now));
  }

  // One pass; true when the loop is to end.
  bool pass() {
    const double loop_start = time::unix_seconds();
    // Commands come before the frame, so they are obeyed even while the camera delivers nothing.
    const json::Value control = read_control_file(control_file.string());
    const bool had_action = control.is_object() && has_action(control);
    if (handle_command(control)) return true;
    long long capture_id;
    double capture_monotonic, capture_unix;
    cv::Mat frame;
    {
      // The id, both times and the image are taken under one lock so that they describe the same
      // frame. The clone lets the rest of the pass draw on it without touching the shared raw
      // frame.
      std::lock_guard lock(state._frame_lock);
      capture_id = state._frame_count;
      capture_monotonic = state._last_capture_monotonic;
      capture_unix = state._last_frame_time;
      if (!state._current_frame_raw.empty()) frame = state._current_frame_raw.clone();
    }
    // Nothing new to process: no frame has arrived yet, or this one was handled in an earlier
    // pass. The short sleep keeps the polling from using a full core.
    if (frame.empty() || capture_id == last_processed_capture_id) {
      // Idle passes report too, so an outage's reconnection shows.
      heartbeat_if_due();
      sleep_seconds(0.005);
      return false;
    }
    last_processed_capture_id = capture_id;
    frame_step(frame, capture_id, capture_monotonic, capture_unix);
    heartbeat_if_due();
    if (had_action && path_exists(control_file)) {
      std::error_code ignored;
      stdfs::remove(control_file, ignored);
    }
    // Sleeps for what is left of the interval: with 0.04 s per pass and 0.03 s of work, 0.01 s
    // remains. After 0.05 s of work the value is negative and the next pass starts at once.
    sleep_seconds(frame_interval - (time::unix_seconds() - loop_start));
    return false;
  }
};

// A feed without a signal source reports 0, which means no signal.
int signal_seen(Feed& feed) { return feed.pending_signal ? feed.pending_signal() : 0; }

}  // namespace

// Finds an unused name by counting up: stream cam1 at second 1000 gives recording_cam1_1000.mp4,
// then recording_cam1_1000_2.mp4 if that is taken. The name is only looked up here; no file is
// created.
std::string recording_path_for(const std::string& folder, const std::string& stream_id, long long seconds) {
  const std::string base = "recording_" + stream_id + "_" + std::to_string(seconds);
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? base + ".mp4" : base + "_" + std::to_string(n) + ".mp4";
    const stdfs::path p = stdfs::path(folder) / name;
    // The side files count as well, so a new video is not paired with frame or capture records
    // left by an earlier one of the same name.
    if (!path_exists(p) && !path_exists(p.string() + ".frames.jsonl") && !path_exists(p.string() + ".capture.json"))
      return p.string();
  }
}

// Draws directly on the given image. OpenCV colours are in blue, green, red order, so a found fish
// shows green, a search yellow and the recording mark red.
void draw_overlay(cv::Mat& frame, int camera_width, bool tracking_bar, const LiveTrackerHandle::FishState& fish,
                  long long capture_id, bool recording_unpaused, long long frame_count) {
  const int font = cv::FONT_HERSHEY_SIMPLEX;
  if (tracking_bar) {
    cv::rectangle(frame, {0, 0}, {camera_width, 35}, {40, 40, 40}, -1);
    const cv::Scalar colour = fish.found ? cv::Scalar(0, 255, 0) : cv::Scalar(0, 255, 255);
    cv::circle(frame, {15, 18}, 8, colour, -1);
    const std::string text =
        fish.found ? fmt::format("TRACKING: {} ({:.1f}%) [{}]", fish.name, fish.accuracy, fish.detection_type)
                   : "TRACKING: Searching for fish... (frame " + std::to_string(capture_id) + ")";
    cv::putText(frame, text, {30, 23}, font, 0.5, colour, 1, cv::LINE_AA);
  }
  // The marks at the right and bottom are placed by the image's real size, not by camera_width.
  const int w = frame.cols, h = frame.rows;
  if (recording_unpaused) {
    cv::circle(frame, {w - 20, 20}, 8, {0, 0, 255}, -1);
    cv::putText(frame, "REC", {w - 55, 25}, font, 0.5, {0, 0, 255}, 1, cv::LINE_AA);
  }
  // The dot is white for frame counts 0 to 14 and grey for 15 to 29, then starts over. It follows
  // captured frames, so it stops changing when capture stalls.
  const cv::Scalar beat = frame_count % 30 < 15 ? cv::Scalar(255, 255, 255) : cv::Scalar(100, 100, 100);
  cv::circle(frame, {w - 20, h - 20}, 5, beat, -1);
}

// Builds the periodic status. Shared values are first copied out under their own locks, one lock
// at a time, and the document is then put together mostly from these copies. Which keys appear
// depends on the recording and tracking state, so readers must allow for absent ones.
json::Value heartbeat_document(const FeedArgs& args, Feed& feed, double now) {
  CaptureState& state = feed.state;
  long long frames;
  {
    std::lock_guard lock(state._frame_lock);
    frames = state._frame_count;
  }
  bool recording, paused;
  long long recorded;
  std::optional<std::string> recording_path;
  std::optional<double> started_monotonic, pause_started;
  double paused_total;
  std::optional<long long> file_size;
  std::optional<std::string> saved_path, saved_name;
  {
    std::lock_guard lock(state._writer_lock);
    recording = state._recording;
    paused = state._recording_paused;
    recorded = state._recorded_frame_count;
    recording_path = state._recording_path;
    started_monotonic = state._recording_started_monotonic;
    pause_started = state._recording_pause_started;
    paused_total = state._recording_paused_total;
    saved_path = state._last_recording_saved_path;
    saved_name = state._last_recording_saved_name;
    // The writer is asked while the lock is held, because another holder of the lock may take it
    // away. If the question fails, file_size stays empty and the size key is left out.
    if (recording && state._writer) {
      try {
        file_size = state._writer->bytes_written();
      } catch (const std::exception&) {
      }
    }
  }
  const bool tracking = state._tracking, initializing = state._tracker_initializing;
  const bool tracking_paused = state._tracking_paused;
  // The lower bound avoids dividing by zero just after the start. The rate is an average over the
  // whole run: 300 frames in 10 s give 30.0, whatever the rate is at the moment.
  const double elapsed = std::max(now - feed.start_time, 0.001);
  json::Value d = json::Value::object();
  d["status"] = "streaming";
  // False during a pause even though a recording is open; recording_paused tells that case from no
  // recording.
  d["recording"] = recording && !paused;
  d["recording_paused"] = paused;
  d["tracking"] = tracking;
  d["tracking_paused"] = tracking_paused;
  d["camera_index"] = args.camera_index;
  d["camera_label"] = args.camera_label;
  d["device_id"] = args.device_id;
  d["frames"] = frames;
  d["fps"] = round_half_even(static_cast<double>(frames) / elapsed, 1);
  append_camera_health(d, state);
  d["recorded_frames"] = recorded;
  d["tracking_last_inference_ms"] =
      feed.live.last_inference_ms ? json::Value(round_half_even(*feed.live.last_inference_ms, 1)) : json::Value();
  const json::Value device = detector_processing_device_status(feed.bridge);
  // These keys are merged into the document, so one with the same name as a key set above replaces
  // it.
  for (auto it = device.begin(); it != device.end(); ++it) d[it.key()] = it.value();
  d["tracking_skipped_capture_frames"] = state._tracking_skipped_capture_frames.load();
  d["tracking_processed_frames"] = feed.live.processed_frames;
  d["tracking_live_lag_ms"] = optional_number(feed.live.live_lag_ms);
  d["tracking_live_lag_frames"] = feed.live.live_lag_frames;
  d["tracking_live_coverage_percent"] = optional_number(feed.live.live_coverage_percent);
  d["tracking_last_processed_capture_frame"] = optional_int(feed.live.last_processed_capture_frame);
  d["tracking_source_captured_at_unix_ms"] = optional_int(feed.live.source_captured_at_unix_ms);
  d["tracking_result_published_at_unix_ms"] = optional_int(feed.live.result_published_at_unix_ms);
  // Live results count as a preview when a recording runs beside them, and the recorded frames are
  // then reported as the backlog. With 450 recorded frames the backlog is 450; without a recording
  // it is 0.
  const bool replay = (tracking || initializing) && recording;
  d["tracking_authority"] = replay ? "authoritative_replay_pending" : "preview_only";
  d["tracking_backlog_frames"] = replay ? recorded : 0LL;
  const auto fault = state.recording_fault();
  d["recording_fault"] = fault ? json::Value(*fault) : json::Value();
  d["recovered_recordings"] = feed.recovered_recordings;
  d["width"] = state._camera_width.load();
  d["height"] = state._camera_height.load();
  d["mjpeg_url"] = feed.mjpeg_url;
  d["frame_url"] = feed.frame_url;
  d["pid"] = static_cast<long long>(::getpid());
  d["heartbeat"] = now;
  d["last_command_id"] = feed.last_command_id ? json::Value(*feed.last_command_id) : json::Value();
  d["last_command_action"] = feed.last_command_action ? json::Value(*feed.last_command_action) : json::Value();
  if (recording) {
    d["recording_file"] = recording_path ? json::Value(*recording_path) : json::Value();
    // Bytes divided by 1048576: a file of 5242880 bytes is reported as 5.0.
    if (file_size) d["recording_file_size_mb"] = round_half_even(static_cast<double>(*file_size) / 1048576.0, 2);
    if (started_monotonic) {
      // A pause still open is not yet in paused_total and is taken off separately. Started at 100,
      // now 160, with 10 s of past pauses and one open since 155, the duration is 60 - 10 - 5 = 45
      // s.
      const double pause_now = pause_started ? std::max(0.0, monotonic_seconds() - *pause_started) : 0.0;
      d["recording_duration_seconds"] =
          round_half_even(std::max(0.0, monotonic_seconds() - *started_monotonic - paused_total - pause_now), 2);
    }
  } else if (saved_path && !saved_path->empty()) {
    d["recording_file_path"] = *saved_path;
    d["recording_file_name"] = saved_name ? json::Value(*saved_name) : json::Value();
  }
  std::optional<std::string> error_code, error_message;
  {
    std::lock_guard lock(state._tracker_state_lock);
    error_code = feed.bridge._tracking_error_code;
    error_message = feed.bridge._tracking_error_message;
  }
  // The order of these branches decides what is shown: set-up hides a pause, a pause hides a
  // missing tracker, and a stored error appears only when tracking is neither on nor being set up.
  if (initializing) {
    d["tracking_status"] = "initializing";
    d["tracking_message"] = "Loading detector and tracker models. Capture remains active.";
  } else if (tracking && tracking_paused) {
    d["tracking_status"] = "paused";
    d["tracking_message"] = "Tracking paused";
  } else if (tracking && !(feed.bridge.handle() && feed.bridge.TRACKER_AVAILABLE)) {
    // Tracking asked for without a usable live tracker: only the overlay runs.
    d["tracking_status"] = "simple";
    d["tracking_message"] = "Simple overlay mode";
  } else if (tracking) {
    auto tracker = feed.bridge.handle();
    // The tracker may have gone since the branch was chosen; the default state then stands in for
    // it.
    const auto fish = tracker ? tracker->fish_state() : LiveTrackerHandle::FishState{};
    d["tracking_status"] = "active";
    d["tracking_fish_found"] = fish.found;
    d["tracking_fish_scoring_true"] = fish.scoring_true;
    d["tracking_fish_scoring_fail"] = fish.scoring_fail;
    if (fish.found) {
      d["tracking_fish_name"] = fish.name;
      d["tracking_fish_accuracy"] = round_half_even(fish.accuracy, 1);
      d["tracking_detection_type"] = fish.detection_type;
      d["tracking_message"] = "Zoza detected: " + fish.name;
    } else {
      d["tracking_message"] = "Searching for fish...";
    }
  } else if (error_code) {
    // A failed set-up shows even when its error had no text.
    d["tracking_status"] = "error";
    d["tracking_message"] = error_message ? json::Value(*error_message) : json::Value();
    d["tracking_error_code"] = *error_code;
  }
  return d;
}

// Returns 0 after a stop command, a stop event or a signal, and 1 when the camera, the preview
// server or the loop fails. Such failures are also written to the status file, where the
// controlling side can read them.
int run_stream(FeedArgs& args, Feed& feed) {
  CaptureState& state = feed.state;
  const std::string rule(60, '=');
  std::cout << "\n"
            << rule << "\n  CAPTURE FEED PROCESS\n  Camera: " << args.camera_index
            << "\n  Stream ID: " << args.stream_id << "\n  PID: " << ::getpid() << "\n"
            << rule << "\n"
            << std::endl;
  const stdfs::path control_file(args.control_file), status_file(args.status_file), output_dir(args.output_dir),
      recordings_dir(args.recordings_dir);
  state._active_status_file = status_file.string();
  stdfs::create_directories(output_dir);
  stdfs::create_directories(recordings_dir);
  // Out-of-range settings are raised to a limit, not refused: a segment of 0.2 s becomes 1 s, and
  // a negative disk reserve becomes 0.
  state._recording_segment_seconds = std::max(1.0, args.recording_segment_seconds);
  state._recording_min_free_bytes = std::max(0LL, args.min_free_disk_bytes);
  if (!args.ffmpeg_path.empty()) state._recording_ffmpeg_path = args.ffmpeg_path;
  else state._recording_ffmpeg_path.reset();
  state._camera_index = static_cast<int>(args.camera_index);
  state._camera_device_id = args.device_id;

  // A stop signal during start-up is acted on at once: the shutdown and its
  // clean-up run, and the process ends with 0.
  auto stopped_by_signal = [&]() {
    const int sig = signal_seen(feed);
    if (!sig) return false;
    handle_signal(state, feed.bridge, sig);
    cleanup(state, feed.bridge);
    return true;
  };
  // Waits in slices of at most 20 ms so that a signal cuts the wait short. It only returns early;
  // the caller must then ask stopped_by_signal to act on it.
  auto wait_unless_signalled = [&](double seconds) {
    const double until = monotonic_seconds() + seconds;
    while (monotonic_seconds() < until) {
      if (signal_seen(feed)) return;
      sleep_seconds(std::min(0.02, std::max(0.0, until - monotonic_seconds())));
    }
  };

  std::vector<recording_health::RecoveredRecording> recovered;
  // Recovery runs before this run opens a recording of its own. A failed scan is logged and the
  // feed starts with an empty list, since capture does not depend on it.
  try {
    recording_health::RecoveryOptions options;
    options.cv2_module = recording_health::opencv_video_facility();
    if (state._recording_ffmpeg_path) options.ffmpeg_path = *state._recording_ffmpeg_path;
    recovered = recording_health::recover_incomplete_recordings(recordings_dir, options);
  } catch (const std::exception& e) {
    recovered.clear();
    std::cout << "[RECOVERY] Recording recovery scan failed: " << e.what() << "\n";
  }
  feed.recovered_recordings = json::Value::array();
  for (const auto& r : recovered) {
    json::Value entry = json::Value::object();
    entry["path"] = r.output_path.string();
    entry["segments"] = r.recovered_segments;
    entry["discarded_active_segment"] = r.discarded_active_segment;
    entry["status"] = r.status;
    std::cout << "[RECOVERY] " << literal(entry) << "\n";
    feed.recovered_recordings.push_back(entry);
  }
  // Each recovered file that is really there replaces the one before it, so the last in the list
  // is what heartbeats show until a new recording is saved.
  for (const auto& entry : feed.recovered_recordings) {
    const std::string path = entry["path"].get<std::string>();
    std::error_code ec;
    if (entry["status"] == "recovered" && !path.empty() && stdfs::is_regular_file(path, ec)) {
      std::lock_guard lock(state._writer_lock);
      state._last_recording_saved_path = path;
      state._last_recording_saved_name = stdfs::path(path).filename().string();
    }
  }
  std::cout << "[INIT DEBUG] Control file path: " << absolute_text(control_file) << std::endl;
  std::cout << "[INIT DEBUG] Status file path: " << absolute_text(status_file) << std::endl;
  std::cout << "[INIT DEBUG] Output dir: " << absolute_text(output_dir) << std::endl;
  std::cout << "[INIT DEBUG] Control file exists: " << py_bool(path_exists(control_file)) << std::endl;
  if (path_exists(control_file)) {
    // A stale control file that cannot go would be read as a fresh command.
    stdfs::remove(control_file);
    std::cout << "[INIT DEBUG] Removed old control file\n";
  }
  if (stopped_by_signal()) return 0;

  std::cout << "[CAMERA] Initializing camera " << args.camera_index << "...\n";
  constexpr int max_retries = 3;
  for (int attempt = 0; attempt < max_retries; ++attempt) {
    state._cap = open_camera(static_cast<int>(args.camera_index));
    // Opening a camera can take a while, so a signal that arrived meanwhile is handled before the
    // result is looked at.
    if (stopped_by_signal()) return 0;
    if (state._cap && state._cap->is_opened()) break;
    std::cout << "[CAMERA] Attempt " << attempt + 1 << "/" << max_retries << " failed, retrying...\n";
    wait_unless_signalled(feed.open_retry_wait);
    if (stopped_by_signal()) return 0;
  }
  if (!state._cap || !state._cap->is_opened()) {
    const std::string error_msg = "Camera " + std::to_string(args.camera_index) + " not available after " +
                                  std::to_string(max_retries) + " attempts";
    std::cout << "ERROR: " << error_msg << "\n";
    write_status_file(status_file.string(), error_document(error_msg));
    return 1;
  }
  // A width or height of 0 means not given and takes the default; anything below the minimum is
  // raised. A requested width of 100 becomes 320.
  const int requested_width =
      static_cast<int>(std::max<long long>(320, args.capture_width ? args.capture_width : STREAM_WIDTH));
  const int requested_height =
      static_cast<int>(std::max<long long>(240, args.capture_height ? args.capture_height : STREAM_HEIGHT));
  const double requested_fps = std::max(1.0, args.capture_fps != 0.0 ? args.capture_fps : double(STREAM_FPS));
  state._requested_capture_width = requested_width;
  state._requested_capture_height = requested_height;
  state._requested_capture_fps = requested_fps;
  _configure_capture_device(*state._cap, state);
  const double reported_fps = state._cap->get(cv::CAP_PROP_FPS);
  // A driver may report 0 or a value that is not finite; the requested rate is then used, so
  // recordings still get a usable one.
  state._camera_fps = std::isfinite(reported_fps) && reported_fps > 0 ? reported_fps : requested_fps;
  state._camera_width = static_cast<int>(state._cap->get(cv::CAP_PROP_FRAME_WIDTH));
  state._camera_height = static_cast<int>(state._cap->get(cv::CAP_PROP_FRAME_HEIGHT));
  std::cout << "[CAMERA] Requested:  " << requested_width << "x" << requested_height << " @ " << py_float(requested_fps)
            << " FPS\n";
  std::cout << "[CAMERA] Actual:     " << state._camera_width << "x" << state._camera_height << " @ "
            << py_float(state._camera_fps) << " FPS\n";
  // A real frame is read before streaming is announced: a device can open and still deliver
  // nothing, and its reported size may differ from what it sends.
  cv::Mat test_frame;
  if (!state._cap->read(test_frame) || test_frame.empty()) {
    const std::string error_msg = "Camera " + std::to_string(args.camera_index) + " opened but cannot read frames";
    std::cout << "ERROR: " << error_msg << "\n";
    write_status_file(status_file.string(), error_document(error_msg));
    state._cap->release();
    return 1;
  }
  if (test_frame.cols != state._camera_width || test_frame.rows != state._camera_height) {
    std::cout << "[CAMERA] Driver properties did not match the delivered frame; using " << test_frame.cols << "x"
              << test_frame.rows << " for recording\n";
    // The delivered size wins, because recordings and tracking zones are laid out from these two
    // values.
    state._camera_width = test_frame.cols;
    state._camera_height = test_frame.rows;
  }
  std::cout << "[CAMERA] Test frame OK: " << frame_shape_text(test_frame) << "\n";
  if (stopped_by_signal()) return 0;

  // ---- streaming ----
  state._streaming = true;
  // The start time is set and the frame count zeroed before the worker starts, so the average rate
  // covers the same span as the frames it counts.
  feed.start_time = time::unix_seconds();
  {
    std::lock_guard lock(state._frame_lock);
    state._frame_count = 0;
  }
  start_capture_worker(state, default_reconnect_clock(state));
  try {
    feed.mjpeg_port = start_mjpeg_server(state);
  } catch (const std::exception& e) {
    std::cout << "ERROR: Failed to start MJPEG server: " << e.what() << std::endl;
    write_status_file(status_file.string(), error_document(std::string("Failed to start MJPEG server: ") + e.what()));
    return 1;
  }
  std::cout << "MJPEG server started on port " << feed.mjpeg_port << std::endl;
  if (stopped_by_signal()) return 0;
  // The addresses are asked for only after the server has started.
  feed.mjpeg_url = mjpeg_url(state);
  feed.frame_url = frame_url(state);
  cv::Mat first_frame;
  // Allows the worker 3 seconds to deliver a first frame. Missing it is logged only; the loop then
  // waits for frames in its idle passes.
  const double deadline = monotonic_seconds() + 3.0;
  while (first_frame.empty() && monotonic_seconds() < deadline) {
    {
      std::lock_guard lock(state._frame_lock);
      if (!state._current_frame_raw.empty()) first_frame = state._current_frame_raw.clone();
    }
    if (first_frame.empty()) sleep_seconds(0.02);
    if (stopped_by_signal()) return 0;
  }
  // Publishes a first image before the loop runs, so an early preview request can already find
  // one.
  if (!first_frame.empty()) {
    std::vector<unsigned char> buffer;
    if (cv::imencode(".jpg", first_frame, buffer, {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY})) {
      auto bytes = std::make_shared<const std::string>(buffer.begin(), buffer.end());
      // Taken before bytes is moved into the state, after which the pointer is empty.
      const std::size_t size = bytes->size();
      {
        std::lock_guard lock(state._frame_lock);
        state._current_frame = std::move(bytes);
        state._current_frame_id = state._frame_count;
      }
      std::cout << "[CAMERA] First frame encoded: " << size << " bytes" << std::endl;
    } else {
      std::cout << "[CAMERA] First frame encoding failed" << std::endl;
    }
  } else {
    std::cout << "[CAMERA] First frame read failed" << std::endl;
  }
  json::Value streaming = json::Value::object();
  streaming["status"] = "streaming";
  streaming["camera_index"] = args.camera_index;
  streaming["camera_label"] = args.camera_label;
  streaming["device_id"] = args.device_id;
  // This first document gives the camera's nominal rate; in later heartbeats the same key holds
  // the measured average.
  streaming["fps"] = state._camera_fps.load();
  streaming["width"] = state._camera_width.load();
  streaming["height"] = state._camera_height.load();
  streaming["mjpeg_url"] = feed.mjpeg_url;
  streaming["frame_url"] = feed.frame_url;
  streaming["pid"] = static_cast<long long>(::getpid());
  write_status_file(status_file.string(), streaming);
  std::cout << "\n[STREAM] Started: Camera " << args.camera_index << ", " << state._camera_width << "x"
            << state._camera_height << " @ " << py_float(state._camera_fps) << " FPS\n"
            << "[STREAM] MJPEG: " << feed.mjpeg_url << "\n[STREAM] Frame: " << feed.frame_url
            << "\n[STREAM] Entering main loop...\n"
            << std::endl;

  Loop loop{args, feed, state, control_file, status_file, output_dir};
  int result = 0;
  bool signalled = false;
  try {
    while (!state._stop_event.is_set()) {
      // Checked between passes, so a signal is acted on once the current pass, including its
      // sleep, has finished.
      if (const int sig = signal_seen(feed)) {
        handle_signal(state, feed.bridge, sig);
        signalled = true;
        break;
      }
      if (loop.pass()) break;
    }
    // After a signal the stopped status is not written here, as handle_signal has already taken
    // the shutdown over.
    if (!signalled) {
      long long frames;
      {
        std::lock_guard lock(state._frame_lock);
        frames = state._frame_count;
      }
      std::cout << "\n[STREAM] Stopping... (processed " << frames << " frames)" << std::endl;
      state._streaming = false;
      json::Value stopped = json::Value::object();
      stopped["status"] = "stopped";
      stopped["frames"] = frames;
      write_status_file(status_file.string(), stopped);
    }
  } catch (const std::exception& e) {
    std::cout << "\n[STREAM] ERROR: " << e.what() << std::endl;
    std::cerr << "Traceback: " << e.what() << std::endl;
    write_status_file(status_file.string(), error_document(e.what()));
    result = 1;
  }
  // Runs after a normal stop, a signal or an error alike, and after the last status above has been
  // written.
  cleanup(state, feed.bridge);
  if (result == 0 && !signalled) std::cout << "[STREAM] Exiting normally" << std::endl;
  return result;
}

}  // namespace zorvela::capture_feed
