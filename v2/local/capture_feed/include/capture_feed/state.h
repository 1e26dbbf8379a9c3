#pragma once
// The capture process's shared state: created once, before any thread runs.
// Each group of values names the lock that guards it; the camera's health
// values are written by the capture thread alone and read one at a time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <cstdio>
#include <functional>
#include <thread>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "common/camera_device.h"

namespace zorvela::recording_health {
class SegmentedVideoRecorder;
}
namespace zorvela::loopback_http {
class Server;
}

namespace zorvela::capture_feed {

inline constexpr int STREAM_WIDTH = 640;
inline constexpr int STREAM_HEIGHT = 480;
inline constexpr int STREAM_FPS = 15;
inline constexpr int JPEG_QUALITY = 60;
inline constexpr const char* MJPEG_BOUNDARY = "frame";
inline constexpr double PREVIEW_VIEWER_TIMEOUT_SEC = 2.0;

// Set once by the signal path; waits on it end at once when it is set.
class StopEvent {
 public:
  void set();
  bool is_set() const { return set_.load(); }
  // True when the event is set before `seconds` have passed.
  bool wait(double seconds);

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

struct CaptureState {
  // ---- locks ----
  std::mutex _frame_lock;
  std::recursive_mutex _writer_lock;
  std::mutex _preview_lock;
  std::mutex _tracker_state_lock;
  std::recursive_mutex _status_lock;
  StopEvent _stop_event;
  std::atomic<bool> _streaming{false};

  // ---- camera (the stream loop at start, then the capture thread) ----
  std::unique_ptr<camera::CameraDevice> _cap;
  int _camera_index = 0;
  std::string _camera_device_id;
  int _requested_capture_width = STREAM_WIDTH;
  int _requested_capture_height = STREAM_HEIGHT;
  double _requested_capture_fps = STREAM_FPS;
  std::atomic<int> _camera_width{STREAM_WIDTH};
  std::atomic<int> _camera_height{STREAM_HEIGHT};
  std::atomic<double> _camera_fps{static_cast<double>(STREAM_FPS)};

  // ---- camera health ----
  std::mutex camera_health_mutex;  // each read or append of the gap list is whole
  std::string _camera_connection_state = "connected";
  std::atomic<long long> _camera_disconnect_count{0};
  std::atomic<long long> _camera_reconnect_attempts{0};
  std::optional<double> _capture_gap_started_at;
  std::vector<json::Value> _capture_gaps;

  // ---- newest frame (_frame_lock) ----
  long long _frame_count = 0;
  // The published preview JPEG, replaced whole, never changed in place.
  std::shared_ptr<const std::string> _current_frame;
  long long _current_frame_id = 0;
  cv::Mat _current_frame_raw;
  double _last_frame_time = 0;
  double _last_capture_monotonic = 0.0;

  // ---- preview server ----
  std::unique_ptr<loopback_http::Server> _mjpeg_server;
  // A cleared server whose stop may still run on its own thread.
  std::unique_ptr<loopback_http::Server> _stopped_mjpeg_server;
  int _mjpeg_port = 0;
  std::string _preview_token;  // carried in mjpeg_url and frame_url
  std::atomic<long long> _http_request_count{0};
  // _preview_lock
  int _preview_stream_clients = 0;
  double _preview_last_pull_at = 0.0;
  double _preview_last_encoded_at = 0.0;

  // ---- capture thread ----
  std::thread _capture_thread;
  std::atomic<bool> capture_thread_alive{false};
  std::atomic<long long> _capture_read_errors{0};
  std::string _active_status_file;

  // ---- recording (_writer_lock) ----
  bool _recording = false;
  bool _recording_paused = false;
  std::unique_ptr<recording_health::SegmentedVideoRecorder> _writer;
  std::FILE* _frame_timestamps_handle = nullptr;
  long long _recorded_frame_count = 0;
  std::optional<std::string> _recording_path;
  std::optional<double> _recording_started_at;
  std::optional<double> _recording_started_monotonic;
  double _recording_paused_total = 0.0;
  std::optional<double> _recording_pause_started;
  json::Value _recording_batch_id;  // null: none
  json::Value _recording_topology;
  std::optional<long long> _recording_scheduled_start_unix_ms;
  std::optional<std::string> _recording_stream_id;
  std::optional<std::string> _recording_camera_label;
  std::optional<std::string> _recording_device_id;
  std::optional<std::string> _frame_timestamps_path;
  std::optional<std::string> _last_recording_saved_path;
  std::optional<std::string> _last_recording_saved_name;
  // Settings, fixed from the command line before any recording.
  double _recording_segment_seconds = 10.0;
  long long _recording_min_free_bytes = 536870912;
  std::optional<std::string> _recording_ffmpeg_path;
  // Test seam: the recorder's free-space query.
  std::function<std::int64_t(const std::string& folder)> _recording_free_space_probe;
  // One stop at a time: two never rename one video or write one manifest twice.
  std::mutex _stop_recording_mutex;

  // ---- live tracking, as the recording stop reads it ----
  std::atomic<bool> _tracking{false};
  std::atomic<bool> _tracker_initializing{false};
  std::atomic<bool> _tracking_paused{false};
  std::atomic<bool> _tracker_start_cancelled{false};
  std::atomic<long long> _tracking_skipped_capture_frames{0};
  // Tracking as it stood when a signal cleared the flags, so the recording
  // the clean-up finalises still asks for its tracked replay.
  std::atomic<bool> _tracking_requested_at_signal{false};
  // _tracker_state_lock: the start's zone in pixels and in percent of the frame.
  std::string _tracking_zone = "0:0:100:100";
  std::string _tracking_zone_percent = "0:0:100:100";
  // The recording stop, called by the capture thread after a recording fault
  // (without _writer_lock held).
  std::function<void(const std::string& status_file)> stop_recording;

  std::string connection_state();
  void set_connection_state(const std::string& value);
  std::vector<json::Value> capture_gaps();
  std::optional<std::string> recording_fault();
  void set_recording_fault(std::optional<std::string> fault);
  // Why the capture thread ended on an error, when it did.
  std::optional<std::string> capture_failure();
  void set_capture_failure(const std::string& error);

  CaptureState();
  ~CaptureState();
  CaptureState(const CaptureState&) = delete;
  CaptureState& operator=(const CaptureState&) = delete;

 private:
  std::optional<std::string> _recording_fault;
  std::optional<std::string> capture_failure_;
};

}  // namespace zorvela::capture_feed
