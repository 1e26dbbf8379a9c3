#include "common/camera_device.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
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

// A clip played like a camera: at its own rate unless unpaced, reporting the
// rate the rig gives it.
class RigCamera final : public CameraDevice {
 public:
  RigCamera(const std::string& clip, std::optional<double> reported_fps, bool paced)
      : capture_(clip), reported_fps_(reported_fps), paced_(paced) {}
  bool is_opened() const override { return capture_.isOpened(); }
  bool read(cv::Mat& frame) override {
    if (!capture_.isOpened()) return false;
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
  void release() override { capture_.release(); }

 private:
  mutable cv::VideoCapture capture_;
  std::optional<double> reported_fps_;
  bool paced_;
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace

std::unique_ptr<CameraDevice> open_camera_device(int index, int api_preference) {
  if (const char* rig_path = std::getenv(kRigVariable); rig_path && *rig_path) {
    const json::Value rig = json::loads(fs::read_file(rig_path));
    auto cameras = rig.find("cameras");
    if (cameras != rig.end() && cameras->is_object()) {
      auto entry = cameras->find(std::to_string(index));
      if (entry != cameras->end() && entry->is_object()) {
        auto clip = entry->find("clip");
        auto fps = entry->find("fps");
        auto paced = entry->find("paced");
        return std::make_unique<RigCamera>(clip != entry->end() && clip->is_string() ? clip->get<std::string>() : "",
                                           fps != entry->end() ? py::to_float(*fps) : std::nullopt,
                                           paced == entry->end() || py::truthy(*paced));
      }
    }
  }
  return std::make_unique<OpenCvCamera>(index, api_preference);
}

}  // namespace zorvela::camera
