/*
 * Opens one camera, reads it on a detached thread and keeps just the newest frame for its readers.
 * start proves the device with a test read before it launches the loop; stop clears the running
 * flag and waits for the loop to end before it releases the device. Each stored frame is a
 * separate image behind an atomic shared pointer, so a reader may hold an old one while the loop
 * goes on.
 */
#include <pthread.h>

#include <chrono>
#include <iostream>

#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "capture_manager/capture_manager.h"

namespace zorvela::capture_manager {

std::atomic<bool> OPENCV_AVAILABLE{true};

namespace {

// Rows come first and a single channel is left out: a 640x480 colour frame gives (480, 640, 3), a
// grey one (480, 640).
std::string shape_text(const cv::Mat& m) {
  std::string s = "(" + std::to_string(m.rows) + ", " + std::to_string(m.cols);
  if (m.channels() > 1) s += ", " + std::to_string(m.channels());
  return s + ")";
}

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace

CameraState::CameraState(int index) : camera_index(index) {}

CameraState::~CameraState() = default;

// The closing bracket is left to the callers, which begin their text with it.
std::string CameraState::tag() const { return "[Camera " + std::to_string(camera_index); }

bool CameraState::start() {
  if (!OPENCV_AVAILABLE) {
    error = "OpenCV not available";
    return false;
  }
  try {
    std::cout << tag() << "] Opening camera..." << std::endl;
    cap_ = camera::open_camera_device(camera_index, cv::CAP_ANY);
    if (!cap_->is_opened()) {
      error = "Cannot open camera " + std::to_string(camera_index);
      std::cout << tag() << "] ERROR: " << *error << std::endl;
      return false;
    }
    // Asks the device to queue one frame, so that reads return recent images and not a backlog.
    cap_->set(cv::CAP_PROP_BUFFERSIZE, 1);
    const double reported = cap_->get(cv::CAP_PROP_FPS);
    fps = reported == 0.0 ? 30.0 : reported;
    width = static_cast<int>(cap_->get(cv::CAP_PROP_FRAME_WIDTH));
    height = static_cast<int>(cap_->get(cv::CAP_PROP_FRAME_HEIGHT));
    std::cout << tag() << "] Opened: " << width << "x" << height << " @ " << json::python_float_repr(fps) << " FPS"
              << std::endl;
    // A device can open and still deliver nothing, so one frame is read before any thread exists.
    cv::Mat test;
    if (!cap_->read(test) || test.empty()) {
      error = "Cannot read from camera " + std::to_string(camera_index);
      std::cout << tag() << "] ERROR: " << *error << std::endl;
      cap_->release();
      return false;
    }
    std::cout << tag() << "] Test frame OK: " << shape_text(test) << std::endl;
    // Must be set before the thread starts, because the loop tests it first and would otherwise
    // end at once.
    running_ = true;
    auto mark = std::make_shared<ThreadMark>("Camera-" + std::to_string(camera_index));
    // The thread keeps its camera alive; nobody joins it (stop waits on its mark).
    std::thread([self = shared_from_this(), mark] {
      // Linux limits thread names to 15 characters and rejects longer ones, so Camera-123456789 is
      // cut to Camera-12345678.
      pthread_setname_np(pthread_self(), mark->name.substr(0, 15).c_str());
      self->_capture_loop();
      // Set after the loop has returned, which tells stop that the thread no longer uses the
      // device.
      mark->alive = false;
    }).detach();
    capture_thread_ = mark;
    std::cout << tag() << "] Capture thread started" << std::endl;
    return true;
  } catch (const std::exception& e) {
    running_ = false;
    error = "Camera " + std::to_string(camera_index) + " start error: " + e.what();
    std::cout << tag() << "] ERROR: " << *error << std::endl;
    // The pointer is still null if opening the device was what threw.
    if (cap_) cap_->release();
    return false;
  }
}

void CameraState::_capture_loop() {
  std::cout << tag() << "] Capture loop started" << std::endl;
  while (running_) {
    try {
      cv::Mat frame;  // a new image per read: a stored frame is never written again
      if (!cap_->read(frame) || frame.empty()) {
        std::cout << tag() << "] Failed to read frame" << std::endl;
        // A failed read is retried every 0.1 s until stop; it does not end the loop.
        sleep_seconds(0.1);
        continue;
      }
      {
        // Holding the lock keeps the frame and its count in step for anyone who also takes it.
        std::lock_guard lock(*frame_lock);
        current_frame_.store(std::make_shared<const cv::Mat>(frame));
        ++frame_count;
      }
      // The pause comes on top of the read time, so the loop stores at most about 30 frames a
      // second, whatever fps says.
      sleep_seconds(0.033);
    } catch (const std::exception& e) {
      std::cout << tag() << "] Capture error: " << e.what() << std::endl;
      sleep_seconds(0.1);
    }
  }
  std::cout << tag() << "] Capture loop stopped" << std::endl;
}

std::optional<cv::Mat> CameraState::get_frame() {
  std::lock_guard lock(*frame_lock);
  const auto frame = current_frame_.load();
  if (!frame) return std::nullopt;
  // The copy is the caller's to draw on, while other readers still share the stored image.
  return frame->clone();
}

void CameraState::add_consumer(const std::string& stream_id) {
  // A repeated id is ignored, so one remove_consumer is enough however often it was added.
  for (const auto& c : consumers)
    if (c == stream_id) return;
  consumers.push_back(stream_id);
  std::cout << tag() << "] Added consumer: " << stream_id << " (total: " << consumers.size() << ")" << std::endl;
}

void CameraState::remove_consumer(const std::string& stream_id) {
  for (auto it = consumers.begin(); it != consumers.end(); ++it) {
    if (*it != stream_id) continue;
    consumers.erase(it);
    std::cout << tag() << "] Removed consumer: " << stream_id << " (remaining: " << consumers.size() << ")"
              << std::endl;
    // erase invalidated the iterator, so the loop must not go on.
    return;
  }
}

bool CameraState::has_consumers() const { return !consumers.empty(); }

void CameraState::stop() {
  std::cout << tag() << "] Stopping..." << std::endl;
  running_ = false;
  // A read that hangs would never see the flag, so the wait ends after two seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (capture_thread_ && capture_thread_->alive && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A device under a read that did not end is left to the process exit.
  if (cap_ && !(capture_thread_ && capture_thread_->alive)) {
    cap_->release();
    // With the pointer cleared, a second stop finds no device to release.
    cap_.reset();
  } else if (cap_) {
    (void)cap_.release();
  }
  std::cout << tag() << "] Stopped" << std::endl;
}

}  // namespace zorvela::capture_manager
