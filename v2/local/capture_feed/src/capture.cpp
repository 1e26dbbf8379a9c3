/*
 * Runs the capture thread, which reads frames, publishes the newest one and feeds the recorder.
 * Each good frame gets its id and times under _frame_lock, then goes to the recorder and the frame
 * log under _writer_lock; the two locks are held one after the other, so a slow disk does not hold
 * up readers of the newest frame. Repeated read failures lead into the reconnect, and a recording
 * fault stops the recording while capture goes on. An exception that leaves the loop is kept as
 * the capture failure.
 */
#include "capture_feed/capture.h"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <iostream>

#include "base/time.h"
#include "recording_health/recording_health.h"

namespace zorvela::capture_feed {

// For intervals only: this clock does not jump when the system time is changed, and its values are
// no calendar time.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One JSON object per line. frame counts recorded images and capture_frame all published ones, so
// after a pause of 40 frames the first rises by 1 and the second by 41.
std::string frame_timestamp_line(long long frame, long long capture_frame, double captured_at_unix,
                                 double captured_monotonic) {
  json::Value line = json::Value::object();
  line["frame"] = frame;
  line["capture_frame"] = capture_frame;
  line["captured_at_unix_ms"] = static_cast<std::int64_t>(std::trunc(captured_at_unix * 1000.0));
  line["captured_at_monotonic_seconds"] = captured_monotonic;
  return json::dumps(line, json::compact()) + "\n";
}

// Rows come first: a 640x480 colour image gives "(480, 640, 3)", a grey one "(480, 640)".
std::string frame_shape_text(const cv::Mat& frame) {
  std::string s = "(" + std::to_string(frame.rows) + ", " + std::to_string(frame.cols);
  if (frame.channels() > 1) s += ", " + std::to_string(frame.channels());
  return s + ")";
}

namespace {

// Step 5 of a frame: the recorder and the log line, under _writer_lock. The
// error text of a recording fault, or empty.
std::string record_frame(CaptureState& state, const cv::Mat& frame, long long capture_id, double frame_time,
                         double captured_monotonic) {
  // Held from the test to the log line, so a stop on another thread cannot take the recorder away
  // in between.
  std::lock_guard lock(state._writer_lock);
  if (!state._recording || state._recording_paused || !state._writer || !state._writer->isOpened()) return "";
  // With a limit of 150 frames the flush comes when 149 are in the segment, just before the write
  // that fills it.
  try {
    // A frame that ends a segment has the log's earlier lines on disk first:
    // a kill after the segment is closed then leaves at most this one frame
    // without its line, not every line since the last flush.
    if (state._frame_timestamps_handle &&
        state._writer->segment_frame_count + 1 >= state._writer->segment_frame_limit &&
        std::fflush(state._frame_timestamps_handle) != 0)
      throw std::runtime_error(std::string("frame log flush failed: ") + std::strerror(errno));
    // The image is written before the count and the log line, so a failed write leaves no line for
    // a frame the video lacks.
    state._writer->write(frame);
    ++state._recorded_frame_count;
    if (state._frame_timestamps_handle) {
      const std::string line =
          frame_timestamp_line(state._recorded_frame_count, capture_id, frame_time, captured_monotonic);
      if (std::fwrite(line.data(), 1, line.size(), state._frame_timestamps_handle) != line.size())
        throw std::runtime_error(std::string("frame log write failed: ") + std::strerror(errno));
      if (state._recorded_frame_count % 30 == 0 && std::fflush(state._frame_timestamps_handle) != 0)
        throw std::runtime_error(std::string("frame log flush failed: ") + std::strerror(errno));
    }
  } catch (const std::runtime_error& e) {
    // DiskSpaceLowError, file errors and the recorder's own runtime errors.
    return e.what();
  }
  return "";
}

void run_loop(CaptureState& state, const ReconnectClock& clock) {
  long long consecutive_errors = 0;
  while (!state._stop_event.is_set() && state._streaming) {
    cv::Mat frame;  // a new image per read: a published frame is never written again
    const bool ret = state._cap && state._cap->read(frame);
    double captured_monotonic = monotonic_seconds();
    if (!ret || frame.empty()) {
      ++consecutive_errors;
      ++state._capture_read_errors;
      // Prints for failures 1, 10, 20 and 30, not for each one.
      if (consecutive_errors == 1 || consecutive_errors % 10 == 0)
        std::cout << "[CAPTURE] Frame read failed (" << consecutive_errors << " consecutive)" << std::endl;
      // The 29 failures before this point each sleep 20 ms, so a short dropout gets at least 0.58
      // s before the device is reopened.
      if (consecutive_errors >= 30) {
        std::cout << "[CAPTURE] Camera stopped responding; entering reconnect loop" << std::endl;
        auto back = _reconnect_capture_device(state, clock);
        if (!back) return;
        frame = std::move(*back);
        // The earlier reading belongs to the failed read and may be many seconds old by now.
        captured_monotonic = monotonic_seconds();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
    }
    consecutive_errors = 0;
    long long capture_id;
    double frame_time;
    {
      // Id, image and both times change in one hold, so a reader taking the lock gets values of
      // the same frame. The Mat assignment shares the pixels and copies none.
      std::lock_guard lock(state._frame_lock);
      capture_id = ++state._frame_count;
      state._current_frame_raw = frame;
      frame_time = state._last_frame_time = time::unix_seconds();
      state._last_capture_monotonic = captured_monotonic;
    }
    const std::string recording_error = record_frame(state, frame, capture_id, frame_time, captured_monotonic);
    if (!recording_error.empty()) {
      // The fault is stored before the stop runs, so it is already there for the stop to read.
      // record_frame has released _writer_lock by now.
      state.set_recording_fault(recording_error);
      std::cout << "[RECORDING] Safe stop requested: " << recording_error << std::endl;
      try {
        if (state.stop_recording) state.stop_recording(state._active_status_file);
      } catch (const std::exception& e) {
        std::cout << "[RECORDING] Could not finalize after recording fault: " << e.what() << std::endl;
      }
    }
    if (capture_id == 1) std::cout << "[CAPTURE] First production frame: " << frame_shape_text(frame) << std::endl;
  }
}

}  // namespace

// Also ends here: errors record_frame does not turn into text, such as cv::Exception, which is no
// std::runtime_error.
void capture_frames(CaptureState& state, const ReconnectClock& clock) {
  try {
    run_loop(state, clock);
  } catch (const std::exception& e) {
    // The process lives on without new frames; say so instead of "connected".
    std::cerr << "Exception in thread " << kCaptureThreadName << ": " << e.what() << std::endl;
    state.set_capture_failure(e.what());
  }
}

// Call from one thread at a time, as the test and the set of the flag are separate steps. The
// state must outlive the thread, which holds a reference to it.
void start_capture_worker(CaptureState& state, ReconnectClock clock) {
  if (state.capture_thread_alive) return;
  // A finished thread stays joinable, and assigning over a joinable std::thread ends the process.
  if (state._capture_thread.joinable()) state._capture_thread.join();
  // Set before the thread exists; set afterwards, it could overwrite the false of a thread that
  // ended at once.
  state.capture_thread_alive = true;
  state._capture_thread = std::thread([&state, clock = std::move(clock)] {
    // Linux keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), std::string(kCaptureThreadName).substr(0, 15).c_str());
    capture_frames(state, clock);
    state.capture_thread_alive = false;
  });
}

}  // namespace zorvela::capture_feed
