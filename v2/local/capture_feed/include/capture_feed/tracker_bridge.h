#pragma once
// Live tracking inside the capture process. The live tracker is linked, but
// its state is created only on the first start, on the set-up thread, so a
// process that only previews and records never loads the detector. A start
// returns at once; the set-up thread loads the models and reports the outcome
// in the status file, and a stop during set-up cancels it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "capture_feed/state.h"

namespace zorvela::capture_feed {

inline constexpr const char* kDefaultKeras1 = "zorvela_fish_LR_74000.keras";
inline constexpr const char* kTrackerInitThreadPrefix = "zorvela-tracker-init-";

// What the capture process needs of a live tracker.
class LiveTrackerHandle {
 public:
  virtual ~LiveTrackerHandle() = default;
  virtual bool tracker_available() const = 0;
  virtual bool initialize_tracker(const std::string& task_file, const std::string& project_id,
                                  const std::string& group_id, const std::string& stream_id) = 0;
  // Publishes every track storage in order: per storage the published path,
  // none, or raises for that storage (then `publish_error` names it).
  struct Publication {
    std::optional<std::string> path;
    std::optional<std::string> error;
  };
  virtual std::vector<Publication> publish_tracks() = 0;
  virtual json::Value detector_config() const = 0;
  // One frame tracked in place (the tracker draws its overlay into it).
  virtual void process_frame(cv::Mat& frame, long long frame_num) {}
  struct FishState {
    bool found = false;
    std::string name;
    double accuracy = 0.0;
    std::string detection_type = "none";
    long long scoring_true = 0, scoring_fail = 0;
  };
  virtual FishState fish_state() const { return {}; }
};

// Raised by a binder when the live tracker or a library it needs cannot load.
struct TrackerUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
using TrackerBinder = std::function<std::shared_ptr<LiveTrackerHandle>()>;
// The linked live tracker; its process state is made by the first call.
TrackerBinder linked_live_tracker();

struct TrackerArgs {
  long long camera_index = 0;
  std::string stream_id, project_id, group_id;
  std::string detector_device = "auto";
};

// The bridge's own state, beside the process state.
struct TrackerBridge {
  TrackerBinder binder = linked_live_tracker();
  std::shared_ptr<LiveTrackerHandle> live_tracker;  // guarded by handle_mutex
  bool TRACKER_AVAILABLE = false;
  std::optional<std::string> _tracking_error_code;     // _tracker_state_lock
  std::optional<std::string> _tracking_error_message;  // _tracker_state_lock
  std::thread init_thread;
  // True from an accepted start until its set-up thread has written its outcome.
  std::atomic<bool> init_running{false};
  mutable std::mutex handle_mutex;
  std::shared_ptr<LiveTrackerHandle> handle() const;
  ~TrackerBridge();
};

bool lazy_load_tracker(TrackerBridge& bridge);

// False when tracking runs or is being set up (then nothing happens).
bool start_tracker_async(CaptureState& state, TrackerBridge& bridge, const TrackerArgs& args,
                         const std::string& output_dir, const std::string& status_file, const std::string& mjpeg_url,
                         const std::string& frame_url, const std::string& ramka,
                         const json::Value& scenario_task_fields);

// The body of the set-up thread.
void initialize_tracker_worker(CaptureState& state, TrackerBridge& bridge, const TrackerArgs& args,
                               const std::string& output_dir, const std::string& status_file,
                               const std::string& mjpeg_url, const std::string& frame_url, const std::string& ramka,
                               const json::Value& scenario_task_fields);

// The one-line task text: keras1, keras2, ramka, detector_device, then the
// scenario fields (a present key keeps its place).
std::string tracker_task_text(const std::string& ramka, const std::string& detector_device,
                              const json::Value& scenario_task_fields);

// The set-up thread is a daemon: the end of the capture process does not wait
// for it. Returns exit_status when no set-up runs; otherwise ends the process
// at once with it, after any status write in progress.
int exit_without_waiting_for_setup(const TrackerBridge& bridge, int exit_status);

// Publishes the live tracks; nothing before the tracker is bound.
void finalize_tracking(TrackerBridge& bridge);

json::Value detector_processing_device_status(const TrackerBridge& bridge);

json::Value build_live_tracking_lag_metrics(long long source_capture_id, long long latest_capture_id,
                                            double source_capture_monotonic, double completed_monotonic,
                                            double source_capture_unix_seconds, double completed_unix_seconds,
                                            long long processed_frames, long long skipped_frames);

}  // namespace zorvela::capture_feed
