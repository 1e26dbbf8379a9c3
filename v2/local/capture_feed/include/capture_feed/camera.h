#pragma once
// Opening this process's camera, applying the requested format, and finding
// the same physical camera again after an outage without touching the cameras
// of other streams.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "capture_feed/state.h"
#include "common/camera_device.h"

namespace zorvela::capture_feed {

// Through the camera interface, on V4L2 (this system's Linux back end).
std::unique_ptr<camera::CameraDevice> open_camera(int index);

// Buffer size 1, then the requested width, height and rate; results ignored.
void _configure_capture_device(camera::CameraDevice& capture, const CaptureState& state);

// The clocks and the waits of a reconnection, replaceable by tests.
struct ReconnectClock {
  std::function<double()> wall_seconds;
  // Waits on the stop event; true when it was set.
  std::function<bool(double seconds)> wait;
  std::string system;  // "": the running system
};
ReconnectClock default_reconnect_clock(CaptureState& state);

// The backoff after each failed attempt: 0.25, then x1.7, capped at 5.0.
double next_backoff(double backoff);

// Runs on the capture thread. The reconnected camera's first frame, or none
// when the process was told to stop first.
std::optional<cv::Mat> _reconnect_capture_device(CaptureState& state, const ReconnectClock& clock);

}  // namespace zorvela::capture_feed
