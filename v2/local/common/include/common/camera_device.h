#pragma once
// Every camera open goes through here. The path to a real camera is OpenCV's
// capture on an index and back end; the test switch ZORVELA_TEST_CAMERA_RIG
// names a JSON rig file that puts a generated clip behind an index instead,
// so camera users run their whole road on machines without a camera.
//
// Rig file: {"cameras": {"<index>": {"clip": "<video file>", "fps": <reported
// rate, default the clip's>, "paced": <true: frames come at the clip's rate>,
// "label": "<text>", "never_open": <true: the index never opens>,
// "no_frames": <true: opens but never gives a frame>, "fail_reads": <the first
// N reads fail>, "loop": <true: the clip starts over at its end>,
// "unplug_after_reads": <after N frames the camera goes away>,
// "unplug_seconds": <and comes back after S seconds; absent: never>,
// "return_index": <coming back at this index instead>}}, "sysfs_root": "<fake video4linux class folder>", "log":
// "<file that gets one line 'open <index>' / 'release <index>' per event>"}.
// It is read at every open and inventory call; indexes it does not list take
// the camera path.
#include <memory>
#include <optional>
#include <string>

namespace cv {
class Mat;
}

namespace zorvela::camera {

inline constexpr const char* kRigVariable = "ZORVELA_TEST_CAMERA_RIG";

class CameraDevice {
 public:
  virtual ~CameraDevice() = default;
  virtual bool is_opened() const = 0;
  // False, frame untouched, when no frame comes.
  virtual bool read(cv::Mat& frame) = 0;
  // OpenCV property ids (CAP_PROP_FPS, CAP_PROP_FRAME_WIDTH, ...).
  virtual double get(int property) const = 0;
  virtual bool set(int property, double value) = 0;
  virtual std::string backend_name() const = 0;
  virtual void release() = 0;
};

// Never null; a device that could not be opened reports is_opened() false.
std::unique_ptr<CameraDevice> open_camera_device(int index, int api_preference);

// The rig's video4linux class folder, when a rig is switched on and names one.
std::optional<std::string> rig_sysfs_root();

}  // namespace zorvela::camera
