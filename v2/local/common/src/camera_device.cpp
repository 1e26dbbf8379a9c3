#include "common/camera_device.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/pyvalue.h"

namespace zorvela::camera {

namespace {

class OpenCvCamera final : public CameraDevice {
 public:
  OpenCvCamera(int index, int api) : capture_(index, api) {}
  bool is_opened() const override { return capture_.isOpened(); }
  bool read(cv::Mat& frame) override { return capture_.read(frame); }
  double get(int property) const override { return capture_.get(property); }
  bool set(int property, double value) override { return capture_.set(property, value); }
  std::string backend_name() const override {
    try {
      return capture_.getBackendName();
    } catch (const cv::Exception&) {
      return "";
    }
  }
  void release() override { capture_.release(); }

 private:
  mutable cv::VideoCapture capture_;
};

void log_event(const std::string& log_path, const char* what, int index) {
  if (log_path.empty()) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream(log_path, std::ios::app) << what << ' ' << index << '\n';
}

struct RigEntry {
  std::string clip;
  std::optional<double> reported_fps;
  bool paced = true;
  bool never_open = false;
  bool no_frames = false;
  long long fail_reads = 0;
};

// A clip played like a camera: at its own rate unless unpaced, reporting the
// rate the rig gives it, and following the entry's scripted faults.
class RigCamera final : public CameraDevice {
 public:
  RigCamera(int index, const RigEntry& entry, std::string log_path)
      : index_(index), reported_fps_(entry.reported_fps), paced_(entry.paced), no_frames_(entry.no_frames),
        fail_reads_(entry.fail_reads), log_path_(std::move(log_path)) {
    log_event(log_path_, "open", index_);
    if (!entry.never_open) capture_.open(entry.clip);
  }
  ~RigCamera() override { RigCamera::release(); }
  bool is_opened() const override { return capture_.isOpened(); }
  bool read(cv::Mat& frame) override {
    if (!capture_.isOpened() || no_frames_) return false;
    if (fail_reads_ > 0) {
      --fail_reads_;
      return false;
    }
    if (paced_) {
      const double rate = capture_.get(cv::CAP_PROP_FPS);
      const auto period = std::chrono::duration<double>(rate > 0 && std::isfinite(rate) ? 1.0 / rate : 1.0 / 30.0);
      const auto now = std::chrono::steady_clock::now();
      if (next_ > now) std::this_thread::sleep_until(next_);
      next_ = std::max(now, next_) + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    }
    return capture_.read(frame) && !frame.empty();
  }
  double get(int property) const override {
    if (property == cv::CAP_PROP_FPS && reported_fps_) return *reported_fps_;
    return capture_.get(property);
  }
  bool set(int, double) override { return false; }
  std::string backend_name() const override { return "RIG"; }
  void release() override {
    capture_.release();
    if (!released_) log_event(log_path_, "release", index_);
    released_ = true;
  }

 private:
  int index_;
  mutable cv::VideoCapture capture_;
  std::optional<double> reported_fps_;
  bool paced_;
  bool no_frames_;
  long long fail_reads_;
  std::string log_path_;
  bool released_ = false;
  std::chrono::steady_clock::time_point next_{};
};

std::optional<json::Value> load_rig() {
  const char* rig_path = std::getenv(kRigVariable);
  if (!rig_path || !*rig_path) return std::nullopt;
  return json::loads(fs::read_file(rig_path));
}

std::string text_member(const json::Value& object, const char* key) {
  const json::Value& v = json::member(object, key);
  return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace

std::unique_ptr<CameraDevice> open_camera_device(int index, int api_preference) {
  if (auto rig = load_rig()) {
    const json::Value& entry = json::member(json::member(*rig, "cameras"), std::to_string(index));
    if (entry.is_object()) {
      RigEntry e;
      e.clip = text_member(entry, "clip");
      e.reported_fps = py::to_float(json::member(entry, "fps"));
      e.paced = !entry.contains("paced") || py::truthy(entry["paced"]);
      e.never_open = py::truthy(json::member(entry, "never_open"));
      e.no_frames = py::truthy(json::member(entry, "no_frames"));
      e.fail_reads = py::to_int(json::member(entry, "fail_reads")).value_or(0);
      return std::make_unique<RigCamera>(index, e, text_member(*rig, "log"));
    }
  }
  return std::make_unique<OpenCvCamera>(index, api_preference);
}

std::optional<std::string> rig_sysfs_root() {
  auto rig = load_rig();
  if (!rig) return std::nullopt;
  std::string root = text_member(*rig, "sysfs_root");
  if (root.empty()) return std::nullopt;
  return root;
}

}  // namespace zorvela::camera
