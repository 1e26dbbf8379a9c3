#pragma once
// Several cameras and streams from one stand-alone process: each camera index
// is opened once and read by one capture thread, every stream draws its own
// zones and caption on its own copy of the frames and serves its newest JPEG
// on a loopback port of its own. A command file in the state folder drives
// it; one status file per stream reports it.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "common/camera_device.h"

namespace zorvela::loopback_http {
class Server;
}

namespace zorvela::capture_manager {

// Whether the imaging library is there; tests clear it to see the refusal.
extern std::atomic<bool> OPENCV_AVAILABLE;

struct Zone {
  json::Value x, y, width, height;  // as the command gave them
  std::string name;
  // The five fields as a Python caller gave them (see StreamConfig::given).
  std::shared_ptr<const void> given;
  json::Value to_dict() const;
};

struct StreamConfig {
  std::string stream_id;
  int camera_index = 0;
  json::Value group_id;
  json::Value group_name;
  std::shared_ptr<const std::vector<Zone>> zones = std::make_shared<const std::vector<Zone>>();
  int http_port = 0;
  std::atomic<bool> recording{false};
  std::atomic<bool> tracking{false};
  // The fields as a Python caller gave them, which its reads get back; the
  // typed fields above are what the stream runs on. Empty for a stream made
  // from a command.
  std::shared_ptr<const void> given;
  std::shared_ptr<const std::vector<Zone>> zone_list() const;
  void set_zones(std::vector<Zone> zones);

 private:
  mutable std::mutex zones_mutex_;
};

// A zone list from a command's array; raises for an element that is not an
// object, lacks a field or names one Zone does not have.
std::vector<Zone> zones_from(const json::Value& list);

// One of a camera's or processor's threads as a caller sees it: its name and whether it
// still runs (the threads themselves are detached or the server's own).
struct ThreadMark {
  explicit ThreadMark(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::atomic<bool> alive{true};
};

class CameraState : public std::enable_shared_from_this<CameraState> {
 public:
  explicit CameraState(int camera_index);
  ~CameraState();
  bool start();
  std::optional<cv::Mat> get_frame();
  void add_consumer(const std::string& stream_id);
  void remove_consumer(const std::string& stream_id);
  bool has_consumers() const;
  void stop();

  const int camera_index;
  double fps = 30.0;
  int width = 0, height = 0;
  std::atomic<long long> frame_count{0};
  std::optional<std::string> error;
  std::vector<std::string> consumers;
  // Guards the stored frame; timed so that a holder outside may give up waiting.
  const std::shared_ptr<std::timed_mutex> frame_lock = std::make_shared<std::timed_mutex>();
  bool running() const { return running_.load(); }
  // The stored frame itself (no copy), or null before the first; read
  // without the lock, as a field is, so a holder of frame_lock may read it.
  std::shared_ptr<const cv::Mat> current_frame() const { return current_frame_.load(); }
  // Set by start and kept after stop; null before.
  std::shared_ptr<ThreadMark> capture_thread() const { return capture_thread_; }

 private:
  void _capture_loop();
  std::string tag() const;
  std::unique_ptr<camera::CameraDevice> cap_;
  std::atomic<std::shared_ptr<const cv::Mat>> current_frame_;
  std::atomic<bool> running_{false};
  std::shared_ptr<ThreadMark> capture_thread_;
};

class StreamProcessor : public std::enable_shared_from_this<StreamProcessor> {
 public:
  StreamProcessor(std::shared_ptr<StreamConfig> config, std::shared_ptr<CameraState> camera);
  ~StreamProcessor();
  bool start();
  void stop();
  cv::Mat _process_frame(const cv::Mat& frame) const;
  // The newest encoded JPEG, or null.
  std::shared_ptr<const std::string> current_frame() const;
  // Set from start until stop; the processing loop runs while it is.
  bool running() const { return running_.load(); }

  std::shared_ptr<StreamConfig> config;
  std::shared_ptr<CameraState> camera;
  std::atomic<long long> frame_count{0};
  // The per-stream token of frame_url; "/frame" answers only with it.
  const std::string token;
  // Guards current_frame; timed so that a holder outside may give up waiting.
  const std::shared_ptr<std::timed_mutex> frame_lock = std::make_shared<std::timed_mutex>();
  // Set by start and kept after stop; null before.
  std::shared_ptr<ThreadMark> process_thread() const;
  std::shared_ptr<ThreadMark> http_thread() const;
  // The frame endpoint's server from start to stop; null otherwise.
  std::shared_ptr<loopback_http::Server> http_server() const;

 private:
  bool _start_http_server();
  void _process_loop();
  std::string tag() const;
  std::shared_ptr<const std::string> current_frame_;
  std::atomic<bool> running_{false};
  std::atomic<bool> loop_alive_{false};
  // Guards the three handles below, read from other threads.
  mutable std::mutex handles_lock_;
  std::shared_ptr<loopback_http::Server> http_server_;
  std::shared_ptr<ThreadMark> process_thread_, http_thread_;
};

class CaptureManager {
 public:
  // Creates the state folder (owner only) and starts the command thread.
  explicit CaptureManager(std::string state_dir);
  ~CaptureManager();
  bool add_stream(const json::Value& config);
  void remove_stream(const std::string& stream_id);
  void update_stream(const std::string& stream_id, const json::Value& updates);
  // Runs until stop() (or a recorded signal, when `signal_seen` says so).
  void _status_loop(const std::function<bool()>& signal_seen = {});
  void stop();
  // One pass of the command file; the command thread runs it every 0.1 s.
  void take_command_file();

  const std::string state_dir;
  std::atomic<bool> running{true};

 private:
  void _process_command(const json::Value& command);
  void _write_stream_status(const std::string& stream_id);
  void remove_locked(const std::string& stream_id);
  void _command_loop();
  std::mutex lock_;
  std::map<int, std::shared_ptr<CameraState>> cameras_;
  std::vector<std::pair<std::string, std::shared_ptr<StreamProcessor>>> streams_;
  std::thread command_thread_;
  StreamProcessor* find(const std::string& stream_id);
};

// The command line (--state-dir); the process's exit status.
int manager_main(const std::vector<std::string>& argv, const std::string& prog);

}  // namespace zorvela::capture_manager
