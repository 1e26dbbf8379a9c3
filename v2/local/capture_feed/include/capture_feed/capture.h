#pragma once
// The capture thread: reads every frame the camera gives, publishes the newest
// before anything else, then hands it to a running recording with its line in
// the frame-timestamp log, so neither preview nor tracking ever waits on the
// recorder and a recording fault never stops publication.
#include <string>

#include <opencv2/core/mat.hpp>

#include "capture_feed/camera.h"
#include "capture_feed/state.h"

namespace zorvela::capture_feed {

inline constexpr const char* kCaptureThreadName = "zorvela-camera-capture";

// One line of the ".frames.jsonl" log, newline included.
std::string frame_timestamp_line(long long frame, long long capture_frame, double captured_at_unix,
                                 double captured_monotonic);

// "(720, 1280, 3)", or "(720, 1280)" for one channel.
std::string frame_shape_text(const cv::Mat& frame);

// The thread body; ends on stop, when a reconnection gives up, or on an error
// it cannot handle (then reported on stderr and in the state).
void capture_frames(CaptureState& state, const ReconnectClock& clock);

// Starts the thread unless one is alive.
void start_capture_worker(CaptureState& state, ReconnectClock clock);

double monotonic_seconds();

}  // namespace zorvela::capture_feed
