/*
 * Holds the locking and teardown behind the state that the capture's threads share. The connection
 * state, recording fault, capture failure and gaps are guarded by camera_health_mutex and returned
 * as copies, so callers keep no reference into guarded data.
 */
#include "capture_feed/state.h"

#include "capture_feed/recording.h"
#include "common/loopback_http.h"
#include "recording_health/recording_health.h"

namespace zorvela::capture_feed {

// Setting the flag under the mutex keeps a waiter from missing the notification between its check
// and its sleep.
void StopEvent::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

// Returns true at once if the event is already set, and false when the time runs out. Zero or a
// negative time only polls.
bool StopEvent::wait(double seconds) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::duration<double>(seconds > 0 ? seconds : 0.0), [this] { return set_.load(); });
  return set_.load();
}

std::string CaptureState::connection_state() {
  std::lock_guard lock(camera_health_mutex);
  return _camera_connection_state;
}

CaptureState::CaptureState() {
  // A replaceable default that captures this, so it is valid only for this object at this address.
  stop_recording = [this](const std::string& status_file) { capture_feed::stop_recording(*this, status_file); };
}

// The thread is joined before the timestamp file is closed, since it writes there. Unlike cleanup,
// this join has no time limit.
CaptureState::~CaptureState() {
  _streaming = false;
  _stop_event.set();
  if (_mjpeg_server) _mjpeg_server->shutdown();
  if (_capture_thread.joinable()) _capture_thread.join();
  if (_frame_timestamps_handle) std::fclose(_frame_timestamps_handle);
}

void CaptureState::set_connection_state(const std::string& value) {
  std::lock_guard lock(camera_health_mutex);
  _camera_connection_state = value;
}

std::optional<std::string> CaptureState::recording_fault() {
  std::lock_guard lock(camera_health_mutex);
  return _recording_fault;
}

void CaptureState::set_recording_fault(std::optional<std::string> fault) {
  std::lock_guard lock(camera_health_mutex);
  _recording_fault = std::move(fault);
}

std::optional<std::string> CaptureState::capture_failure() {
  std::lock_guard lock(camera_health_mutex);
  return capture_failure_;
}

void CaptureState::set_capture_failure(const std::string& error) {
  std::lock_guard lock(camera_health_mutex);
  capture_failure_ = error;
  _camera_connection_state = "failed";
}

std::vector<json::Value> CaptureState::capture_gaps() {
  std::lock_guard lock(camera_health_mutex);
  return _capture_gaps;
}

}  // namespace zorvela::capture_feed
