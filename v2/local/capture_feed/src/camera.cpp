/*
 * Gets the camera back after its frames stop. The reconnect marks the start of the gap, releases
 * the old device, then tries one candidate after another with growing waits until one delivers a
 * frame or the stream ends. Each attempt asks the device inventory anew, because a replugged
 * camera can return under another index. The new device replaces state._cap on the calling thread,
 * while the connection state and the gap list change under camera_health_mutex.
 */
#include "capture_feed/camera.h"

#include <cmath>
#include <iostream>

#include <opencv2/videoio.hpp>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/time.h"
#include "capture_devices/capture_devices.h"

namespace zorvela::capture_feed {

namespace cd = capture_devices;

std::unique_ptr<camera::CameraDevice> open_camera(int index) { return camera::open_camera_device(index, cv::CAP_V4L2); }

// Must run before the first read, so that the frame which proves the device already has the
// requested size and rate. The buffer of one frame keeps old images from queuing up.
void _configure_capture_device(camera::CameraDevice& capture, const CaptureState& state) {
  capture.set(cv::CAP_PROP_BUFFERSIZE, 1);
  capture.set(cv::CAP_PROP_FRAME_WIDTH, state._requested_capture_width);
  capture.set(cv::CAP_PROP_FRAME_HEIGHT, state._requested_capture_height);
  capture.set(cv::CAP_PROP_FPS, state._requested_capture_fps);
}

ReconnectClock default_reconnect_clock(CaptureState& state) {
  ReconnectClock c;
  c.wall_seconds = [] { return time::unix_seconds(); };
  c.wait = [&state](double seconds) { return state._stop_event.wait(seconds); };
  return c;
}

// The waits run 0.25, 0.425, 0.7225 s and so on; the seventh would be about 6.03 s and is held at
// 5.
double next_backoff(double backoff) { return std::min(5.0, backoff * 1.7); }

namespace {

std::int64_t millis(double seconds) { return static_cast<std::int64_t>(std::trunc(seconds * 1000.0)); }

struct Candidate {
  int index;
  // True only when an inventory row carried the saved device id; falling back to the configured
  // index leaves it false.
  bool identity_match = false;
};

// Where to look this attempt. Rows with hardware paths answer without opening
// anything; only label-only inventories fall back to probing the indexes.
Candidate find_candidate(const CaptureState& state, const std::string& system) {
  Candidate c{state._camera_index};
  if (state._camera_device_id.empty()) return c;
  try {
    const auto lookup = cd::find_by_device_id(system, state._camera_device_id);
    // A searchable inventory settles the matter even without a hit: the configured index is then
    // tried, with no match claimed.
    if (lookup.searchable) {
      if (lookup.index) c = {*lookup.index, true};
      return c;
    }
    for (const auto& record : cd::discover_cameras_on(system, 8, std::nullopt, std::nullopt)) {
      if (json::member(record, "device_id") != json::Value(state._camera_device_id)) continue;
      int index = state._camera_index;
      if (record.contains("index")) {
        auto as_int = py::to_int(record["index"]);
        if (!as_int) throw std::runtime_error("invalid literal for int(): " + record["index"].dump());
        index = static_cast<int>(*as_int);
      }
      return {index, true};
    }
  } catch (const std::exception& e) {
    std::cout << "[CAPTURE] Device inventory failed during reconnect: " << e.what() << std::endl;
    return {state._camera_index};
  }
  return c;
}

}  // namespace

// Returns the frame that proved the new device, so the caller can use it as its next image. An
// empty result means the stream is ending, not that the camera was given up.
std::optional<cv::Mat> _reconnect_capture_device(CaptureState& state, const ReconnectClock& clock) {
  const std::string system = clock.system.empty() ? cd::platform_system() : clock.system;
  {
    std::lock_guard lock(state.camera_health_mutex);
    state._camera_connection_state = "reconnecting";
    if (!state._capture_gap_started_at) state._capture_gap_started_at = clock.wall_seconds();
  }
  ++state._camera_disconnect_count;
  // The old handle goes first, as it could keep the device busy when the same index is opened
  // again.
  if (state._cap) {
    try {
      state._cap->release();
    } catch (...) {
    }
  }
  double backoff = 0.25;
  while (!state._stop_event.is_set() && state._streaming) {
    ++state._camera_reconnect_attempts;
    const Candidate c = find_candidate(state, system);
    std::unique_ptr<camera::CameraDevice> candidate;
    try {
      candidate = open_camera(c.index);
      if (candidate->is_opened()) {
        _configure_capture_device(*candidate, state);
        cv::Mat frame;
        // Opening is not proof enough: a device that opens but gives no image is released and
        // tried again after the wait.
        if (candidate->read(frame) && !frame.empty()) {
          state._cap = std::move(candidate);
          {
            std::lock_guard lock(state.camera_health_mutex);
            state._camera_connection_state = "connected";
            if (state._capture_gap_started_at) {
              const double started = *state._capture_gap_started_at;
              // A gap from 100.25 to 103.75 is stored as 100250 and 103750 ms with a duration of
              // 3.5 s.
              const double ended = clock.wall_seconds();
              json::Value gap = json::Value::object();
              gap["started_at_unix_ms"] = millis(started);
              gap["ended_at_unix_ms"] = millis(ended);
              gap["duration_seconds"] = round_half_even(ended - started, 6);
              gap["reconnected_index"] = c.index;
              gap["matched_stable_identity"] = c.identity_match;
              state._capture_gaps.push_back(std::move(gap));
            }
            state._capture_gap_started_at.reset();
          }
          std::cout << "[CAPTURE] Camera reconnected on index " << c.index
                    << " (stable identity match=" << (c.identity_match ? "True" : "False") << ")" << std::endl;
          return frame;
        }
      }
      try {
        candidate->release();
      } catch (...) {
      }
    } catch (const std::exception& e) {
      std::cout << "[CAPTURE] Reconnect attempt failed: " << e.what() << std::endl;
      candidate.reset();
    }
    if (clock.wait(backoff)) break;
    backoff = next_backoff(backoff);
  }
  return std::nullopt;
}

}  // namespace zorvela::capture_feed
