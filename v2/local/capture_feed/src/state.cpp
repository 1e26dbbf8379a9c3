#include "capture_feed/state.h"

namespace zorvela::capture_feed {

void StopEvent::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

bool StopEvent::wait(double seconds) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::duration<double>(seconds > 0 ? seconds : 0.0), [this] { return set_.load(); });
  return set_.load();
}

std::string CaptureState::connection_state() {
  std::lock_guard lock(camera_health_mutex);
  return _camera_connection_state;
}

std::vector<json::Value> CaptureState::capture_gaps() {
  std::lock_guard lock(camera_health_mutex);
  return _capture_gaps;
}

}  // namespace zorvela::capture_feed
