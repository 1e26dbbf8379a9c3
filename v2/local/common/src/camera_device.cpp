/*
 * Opens cameras by index, either as real devices through OpenCV or, when an environment variable
 * names a rig file, as video clips that behave like cameras with scripted faults. The rig is read
 * again on each open, and an index it does not describe falls through to the real device. Rig
 * cameras share one process-wide record of outages: a read that reaches its unplug point writes to
 * it, and later reads and opens consult it. This is how an unplugged camera stays away across
 * handles and can return under another index.
 */
#include "common/camera_device.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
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
    // OpenCV raises an exception when the name is asked of a capture that is not open; the caller
    // gets an empty name instead.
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

// Appends one line such as "open 0". The mutex keeps lines from different threads apart, and the
// stream closes at the end of the statement, so the line is written out before the lock is
// released. An empty path turns logging off.
void log_event(const std::string& log_path, const char* what, int index) {
  if (log_path.empty()) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream(log_path, std::ios::app) << what << ' ' << index << '\n';
}

struct RigEntry {
  std::string rig_path;
  std::string clip;
  std::optional<double> reported_fps;
  bool paced = true;
  bool loop = false;
  bool never_open = false;
  bool no_frames = false;
  long long fail_reads = 0;
  std::optional<long long> unplug_after_reads;
  double unplug_seconds = -1;  // < 0: gone for good
  std::optional<int> return_index;
};

// The scripted outages of rig cameras, per rig file and index, for the life of
// the process: a camera that unplugs stays away for its seconds and may come
// back at another index.
struct Outage {
  std::chrono::steady_clock::time_point at;
  double seconds = -1;
  std::optional<int> return_index;
  // A negative duration never ends. With 2.5 seconds, the outage is over from 2.5 seconds after
  // the recorded moment onwards.
  bool over(std::chrono::steady_clock::time_point now) const {
    return seconds >= 0 && now >= at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(seconds));
  }
};
// Guards the map below for both reads and opens. It is not recursive, and open_camera_device holds
// it while building a RigCamera, so the constructor must not lock it.
std::mutex outage_mutex;
std::map<std::pair<std::string, int>, Outage>& outages() {
  static std::map<std::pair<std::string, int>, Outage> m;
  return m;
}

// A clip played like a camera: at its own rate unless unpaced, reporting the
// rate the rig gives it, and following the entry's scripted faults.
class RigCamera final : public CameraDevice {
 public:
  // index is the number the caller opened and the one that is logged, while entry_index names the
  // rig entry and keys its outage. They differ when a camera comes back elsewhere: entry 0
  // returning at 2 has index 2 and entry_index 0.
  RigCamera(int index, int entry_index, RigEntry entry, std::string log_path, bool returned)
      : index_(index),
        entry_index_(entry_index),
        entry_(std::move(entry)),
        fail_reads_(entry_.fail_reads),
        log_path_(std::move(log_path)),
        returned_(returned) {
    log_event(log_path_, "open", index_);
    if (!entry_.never_open) capture_.open(entry_.clip);
  }
  ~RigCamera() override { RigCamera::release(); }
  bool is_opened() const override { return capture_.isOpened(); }
  bool read(cv::Mat& frame) override {
    if (!capture_.isOpened() || entry_.no_frames) return false;
    // Scripted failures are used up first and do not count as good reads, so they do not bring the
    // unplug point closer.
    if (fail_reads_ > 0) {
      --fail_reads_;
      return false;
    }
    // A camera that has come back skips this block, so each entry unplugs at most once. The lock
    // ends with the block, before the pacing sleep, and so does not hold up other cameras.
    if (entry_.unplug_after_reads && !returned_) {
      std::lock_guard lock(outage_mutex);
      const auto key = std::make_pair(entry_.rig_path, entry_index_);
      // A handle of the camera from before its outage never reads again.
      if (outages().count(key)) return false;
      // With unplug_after_reads at 3, three reads succeed and the fourth records the outage and
      // fails. The count belongs to this handle, so a new handle starts again from zero.
      if (good_reads_ >= *entry_.unplug_after_reads) {
        outages()[key] = {std::chrono::steady_clock::now(), entry_.unplug_seconds, entry_.return_index};
        return false;
      }
    }
    if (entry_.paced) {
      const double rate = capture_.get(cv::CAP_PROP_FPS);
      // A clip rate that is zero, negative or not finite falls back to 30 frames a second, which
      // avoids a division by zero or an endless wait.
      const auto period = std::chrono::duration<double>(rate > 0 && std::isfinite(rate) ? 1.0 / rate : 1.0 / 30.0);
      const auto now = std::chrono::steady_clock::now();
      if (next_ > now) std::this_thread::sleep_until(next_);
      // Counting from the later of the two times stops a slow reader from getting a burst of
      // overdue frames. At 25 fps the period is 40 ms: a read at 200 ms that was due at 130 ms
      // sets the next one to 240 ms, not 170 ms.
      next_ = std::max(now, next_) + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    }
    bool ok = capture_.read(frame) && !frame.empty();
    // Rewinds and tries just once, so a clip that yields no frame even from its start ends in a
    // failed read and not an endless loop.
    if (!ok && entry_.loop) {
      capture_.set(cv::CAP_PROP_POS_FRAMES, 0);
      ok = capture_.read(frame) && !frame.empty();
    }
    if (ok) ++good_reads_;
    return ok;
  }
  double get(int property) const override {
    if (property == cv::CAP_PROP_FPS && entry_.reported_fps) return *entry_.reported_fps;
    return capture_.get(property);
  }
  // Every setting is refused, so a caller cannot change the clip's position or rate through the
  // device.
  bool set(int, double) override { return false; }
  std::string backend_name() const override { return "RIG"; }
  void release() override {
    capture_.release();
    // release can be called by the user and again by the destructor; the flag keeps the log to one
    // release line per handle.
    if (!released_) log_event(log_path_, "release", index_);
    released_ = true;
  }

 private:
  int index_;
  int entry_index_;
  RigEntry entry_;
  // Must stay declared after entry_, because members are initialized in declaration order and the
  // constructor reads its starting value from entry_.
  long long fail_reads_;
  long long good_reads_ = 0;
  std::string log_path_;
  bool returned_;
  bool released_ = false;
  mutable cv::VideoCapture capture_;
  std::chrono::steady_clock::time_point next_{};
};

// An unset and an empty variable both mean that there is no rig.
std::optional<json::Value> load_rig() {
  const char* rig_path = std::getenv(kRigVariable);
  if (!rig_path || !*rig_path) return std::nullopt;
  return json::loads(fs::read_file(rig_path));
}

std::string text_member(const json::Value& object, const char* key) {
  const json::Value& v = json::member(object, key);
  return v.is_string() ? v.get<std::string>() : "";
}

RigEntry rig_entry(const std::string& rig_path, const json::Value& entry) {
  RigEntry e;
  e.rig_path = rig_path;
  e.clip = text_member(entry, "clip");
  e.reported_fps = py::to_float(json::member(entry, "fps"));
  // Pacing is on unless the rig turns it off, unlike the other switches, which are off when
  // absent.
  e.paced = !entry.contains("paced") || py::truthy(entry["paced"]);
  e.loop = py::truthy(json::member(entry, "loop"));
  e.never_open = py::truthy(json::member(entry, "never_open"));
  e.no_frames = py::truthy(json::member(entry, "no_frames"));
  e.fail_reads = py::to_int(json::member(entry, "fail_reads")).value_or(0);
  e.unplug_after_reads = py::to_int(json::member(entry, "unplug_after_reads"));
  e.unplug_seconds = py::to_float(json::member(entry, "unplug_seconds")).value_or(-1);
  if (auto r = py::to_int(json::member(entry, "return_index"))) e.return_index = static_cast<int>(*r);
  return e;
}

}  // namespace

std::unique_ptr<CameraDevice> open_camera_device(int index, int api_preference) {
  if (auto rig = load_rig()) {
    const std::string rig_path = std::getenv(kRigVariable);
    const std::string log = text_member(*rig, "log");
    const json::Value& cameras = json::member(*rig, "cameras");
    std::lock_guard lock(outage_mutex);
    // A camera back from its outage answers where it came back.
    if (cameras.is_object()) {
      for (auto it = cameras.begin(); it != cameras.end(); ++it) {
        // Keys that do not parse as a number, and entries that are not objects, are passed over.
        const auto entry_index = py::parse_int(it.key());
        if (!entry_index || !it->is_object()) continue;
        const int at = static_cast<int>(*entry_index);
        auto found = outages().find({rig_path, at});
        if (found == outages().end() || !found->second.over(std::chrono::steady_clock::now())) continue;
        // Without a return_index the camera comes back where it was. Entry 0 with return_index 2
        // answers an open of 2 once its outage is over, ahead of any entry the rig has for 2
        // itself.
        if (found->second.return_index.value_or(at) == index) {
          return std::make_unique<RigCamera>(index, at, rig_entry(rig_path, *it), log, true);
        }
      }
    }
    const json::Value& entry = json::member(cameras, std::to_string(index));
    if (entry.is_object()) {
      RigEntry e = rig_entry(rig_path, entry);
      // Away, or moved to another index: the old index does not open.
      if (outages().count({rig_path, index})) e.never_open = true;
      return std::make_unique<RigCamera>(index, index, std::move(e), log, false);
    }
  }
  return std::make_unique<OpenCvCamera>(index, api_preference);
}

// Yields nothing both when there is no rig and when the rig gives no root as a non-empty string.
std::optional<std::string> rig_sysfs_root() {
  auto rig = load_rig();
  if (!rig) return std::nullopt;
  std::string root = text_member(*rig, "sysfs_root");
  if (root.empty()) return std::nullopt;
  return root;
}

}  // namespace zorvela::camera
