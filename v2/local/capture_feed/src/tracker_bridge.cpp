/*
 * Connects the capture to the live tracker in the same process: loads it on demand, sets it up on
 * a background thread, and reports its state as JSON. start_tracker_async claims the start, writes
 * "initializing" and launches initialize_tracker_worker, which loads the handle, writes a task
 * file and records the outcome. handle_mutex guards the handle, and handle() gives out a shared
 * copy that keeps the tracker alive while in use. The worker refers to both the state and the
 * bridge; ~TrackerBridge joins it, so the state must be destroyed after the bridge.
 */
#include "capture_feed/tracker_bridge.h"

#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "base/rounding.h"
#include "base/status_merge.h"
#include "capture_feed/recording.h"
#include "capture_feed/status.h"
#include "live_tracker/live_tracker.h"
#include "sidepair_functions/track_storage.h"

namespace zorvela::capture_feed {

namespace {

// Adapts the linked tracker to the handle interface. It keeps a reference to the tracker's state
// and no copy, so each getter reports the values of the moment.
class LinkedLiveTracker final : public LiveTrackerHandle {
 public:
  LinkedLiveTracker() : state_(live_tracker::state()) {}
  bool tracker_available() const override { return state_.TRACKER_AVAILABLE; }
  bool initialize_tracker(const std::string& task_file, const std::string& project_id, const std::string& group_id,
                          const std::string& stream_id) override {
    return live_tracker::initialize_tracker(task_file, project_id, group_id, stream_id);
  }
  std::vector<Publication> publish_tracks() override {
    std::vector<Publication> out;
    for (const auto& [key, storage] : state_.trackStorages) {
      Publication p;
      // Each storage has its own try, so one failed track does not keep the others from being
      // published. An empty storage pointer gives an entry with neither path nor error, which
      // finalize_tracking passes over.
      try {
        if (storage) p.path = storage->publish();
      } catch (const std::exception& e) {
        p.error = e.what();
      }
      out.push_back(std::move(p));
    }
    return out;
  }
  json::Value detector_config() const override {
    // With no configuration yet the result is an empty object, which
    // detector_processing_device_status reports as null devices.
    auto config = state_.yolo_detector_config();
    return config ? *config : json::Value::object();
  }
  void process_frame(cv::Mat& frame, long long frame_num) override {
    live_tracker::process_frame(frame, frame_num, true);
  }
  FishState fish_state() const override {
    FishState f;
    f.found = state_._tracking_fish_found;
    f.name = state_._tracking_last_name;
    f.accuracy = state_._tracking_last_accuracy;
    f.detection_type = state_._tracking_detection_type;
    f.scoring_true = state_.fish_scoring_true;
    f.scoring_fail = state_.fish_scoring_fail;
    return f;
  }

 private:
  live_tracker::LiveState& state_;
};

// A missing key becomes null, so the reported document still carries its own key for it.
json::Value member_or_null(const json::Value& object, const char* key) {
  return object.contains(key) ? object[key] : json::Value();
}

// Linux allows 15 characters and a terminator, and pthread_setname_np refuses a longer name
// instead of cutting it.
void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace

// Returns a factory, so the tracker's state is not touched until lazy_load_tracker calls it.
TrackerBinder linked_live_tracker() {
  return [] { return std::make_shared<LinkedLiveTracker>(); };
}

std::shared_ptr<LiveTrackerHandle> TrackerBridge::handle() const {
  std::lock_guard lock(handle_mutex);
  return live_tracker;
}

// Waits as long as a running set-up takes. exit_without_waiting_for_setup is the way to leave
// without that wait.
TrackerBridge::~TrackerBridge() {
  if (init_thread.joinable()) init_thread.join();
}

// Once a handle is held, its availability is returned from memory, even if it is false. After
// TrackerUnavailable the handle is empty, so the next call tries again. Other exceptions go up to
// the caller; the worker turns them into an error status.
bool lazy_load_tracker(TrackerBridge& bridge) {
  {
    std::lock_guard lock(bridge.handle_mutex);
    if (bridge.live_tracker) return bridge.TRACKER_AVAILABLE;
  }
  std::cout << "[TRACKER] Loading detector and classifier runtime..." << std::endl;
  std::cout << "[TRACKER] This may take 15-30 seconds on first run..." << std::endl;
  try {
    // Bound without holding handle_mutex, so a slow load does not block threads that call
    // handle(). Handle and availability are then stored together under the lock.
    auto handle = bridge.binder();
    if (!handle) throw TrackerUnavailable("no live tracker");
    const bool available = handle->tracker_available();
    {
      std::lock_guard lock(bridge.handle_mutex);
      bridge.live_tracker = std::move(handle);
      bridge.TRACKER_AVAILABLE = available;
    }
    std::cout << "[TRACKER] Zoza tracker loaded successfully!" << std::endl;
    std::cout << "[TRACKER] TRACKER_AVAILABLE = " << (available ? "True" : "False") << std::endl;
    return available;
  } catch (const TrackerUnavailable& e) {
    std::cout << "[TRACKER] ERROR: Zoza tracker not available: " << e.what() << std::endl;
    std::lock_guard lock(bridge.handle_mutex);
    bridge.TRACKER_AVAILABLE = false;
    bridge.live_tracker.reset();
    return false;
  }
}

// Scenario fields are copied last and win over the defaults: a scenario with "detector_device":
// "cpu" replaces the device passed in. Scenario fields that are not an object are ignored.
std::string tracker_task_text(const std::string& ramka, const std::string& detector_device,
                              const json::Value& scenario_task_fields) {
  json::Value task = json::Value::object();
  task["keras1"] = kDefaultKeras1;
  task["keras2"] = "";
  task["ramka"] = ramka;
  task["detector_device"] = detector_device;
  if (scenario_task_fields.is_object())
    for (const auto& [key, value] : scenario_task_fields.items()) task[key] = value;
  return json::dumps(task, json::python_default());
}

// Returns false, with nothing changed, when tracking is on or a set-up is under way. True means
// only that the set-up was launched; its outcome comes later through the flags and the status
// file.
bool start_tracker_async(CaptureState& state, TrackerBridge& bridge, const TrackerArgs& args,
                         const std::string& output_dir, const std::string& status_file, const std::string& mjpeg_url,
                         const std::string& frame_url, const std::string& ramka,
                         const json::Value& scenario_task_fields) {
  {
    std::lock_guard lock(state._tracker_state_lock);
    // Test and claim share one lock, so of two simultaneous starts only one gets through.
    if (state._tracking || state._tracker_initializing) return false;
    state._tracker_initializing = true;
    // Cleared for this start, so that a cancellation meant for an earlier one does not end it.
    state._tracker_start_cancelled = false;
    state._tracking_paused = false;
    state._tracking_zone = ramka;
    state._tracking_zone_percent = zone_percent_text(ramka, state._camera_width, state._camera_height);
    bridge._tracking_error_code.reset();
    bridge._tracking_error_message.reset();
  }
  long long frames;
  {
    // Taken after the tracker lock has been released, so the two locks are not nested here.
    std::lock_guard lock(state._frame_lock);
    frames = state._frame_count;
  }
  json::Value status = json::Value::object();
  status["status"] = "streaming";
  status["tracking"] = false;
  status["tracking_status"] = "initializing";
  status["tracking_message"] = "Loading detector and tracker models. Capture remains active.";
  status["tracking_zone"] = ramka;
  status["camera_index"] = args.camera_index;
  status["frames"] = frames;
  status["mjpeg_url"] = mjpeg_url;
  status["frame_url"] = frame_url;
  // Must come before the thread starts; written later, "initializing" could land on top of the
  // worker's final outcome.
  write_status_file(status_file, status);
  // The previous set-up has decided its outcome (the flags say so); reap it.
  if (bridge.init_thread.joinable()) bridge.init_thread.join();
  // Raised before the thread exists, so exit_without_waiting_for_setup cannot overlook a set-up
  // that has just been launched.
  bridge.init_running = true;
  // The arguments are captured by copy, because the set-up may outlast the caller's strings; state
  // and bridge are captured by reference and must outlive the thread.
  bridge.init_thread =
      std::thread([&state, &bridge, args, output_dir, status_file, mjpeg_url, frame_url, ramka, scenario_task_fields] {
        set_thread_name(kTrackerInitThreadPrefix + args.stream_id);
        initialize_tracker_worker(state, bridge, args, output_dir, status_file, mjpeg_url, frame_url, ramka,
                                  scenario_task_fields);
        bridge.init_running = false;
      });
  return true;
}

// Ends as idle when cancelled, active or paused when initialized, and error when initialization
// reports failure or throws. Both the normal path and the catch lower _tracker_initializing; left
// raised, it would make start_tracker_async refuse later starts.
void initialize_tracker_worker(CaptureState& state, TrackerBridge& bridge, const TrackerArgs& args,
                               const std::string& output_dir, const std::string& status_file,
                               const std::string& mjpeg_url, const std::string& frame_url, const std::string& ramka,
                               const json::Value& scenario_task_fields) {
  // Counts at the time of the call, so the final status carries the frames captured during the
  // set-up too.
  auto frames_now = [&] {
    std::lock_guard lock(state._frame_lock);
    return state._frame_count;
  };
  try {
    if (!lazy_load_tracker(bridge)) throw std::runtime_error("Required tracker models are unavailable");
    const std::string task_file =
        (std::filesystem::path(output_dir) / ("tracker_task_" + args.stream_id + ".json")).string();
    {
      // Cleared so that a stale value from an earlier call is not reported. Streams need not set
      // errno on failure, hence the fallback to EIO.
      errno = 0;
      std::ofstream out(task_file, std::ios::binary | std::ios::trunc);
      const std::string text = tracker_task_text(ramka, args.detector_device, scenario_task_fields);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.flush();
      if (!out) {
        // The error as the file system gave it, in the interpreter's OSError form.
        const int code = errno ? errno : EIO;
        // On Linux a full disk gives code 28, and stream s1 reads: [Errno 28] No space left on
        // device: '/out/tracker_task_s1.json'.
        throw std::runtime_error("[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": '" + task_file +
                                 "'");
      }
    }
    std::cout << "[TRACKER] Initializing stream " << args.stream_id << " in arena " << ramka << std::endl;
    // Runs without the tracker lock, since loading can take long and a cancel must be able to get
    // in meanwhile.
    const bool initialized =
        bridge.handle()->initialize_tracker(task_file, args.project_id, args.group_id, args.stream_id);
    bool cancelled;
    {
      std::lock_guard lock(state._tracker_state_lock);
      // A cancel or stop does not interrupt the loading; it is looked at here and keeps _tracking
      // down even if the models are ready. Both flags change under one lock, so no other start can
      // slip in between "initializing" and "tracking".
      cancelled = state._tracker_start_cancelled || state._stop_event.is_set();
      state._tracking = initialized && !cancelled;
      state._tracker_initializing = false;
    }
    std::string tracking_status, message;
    std::optional<std::string> code;
    if (cancelled) {
      tracking_status = "idle";
      message = "Tracker start cancelled";
    } else if (initialized) {
      message = "Tracking active - searching for fish";
      // A pause may have been requested while the models were loading.
      tracking_status = state._tracking_paused ? "paused" : "active";
    } else {
      message = "Failed to initialize tracker models";
      tracking_status = "error";
      code = "runtime_initialization_failed";
    }
    {
      std::lock_guard lock(state._tracker_state_lock);
      bridge._tracking_error_code = code;
      // The message is kept as an error only along with a code, so "Tracking active" or a
      // cancellation does not show up as one.
      bridge._tracking_error_message = code ? std::optional<std::string>(message) : std::nullopt;
    }
    const bool tracking = state._tracking;
    json::Value status = json::Value::object();
    status["status"] = "streaming";
    status["tracking"] = tracking;
    status["tracking_paused"] = tracking ? state._tracking_paused.load() : false;
    status["tracking_status"] = tracking_status;
    status["tracking_message"] = message;
    status["tracking_error_code"] = code ? json::Value(*code) : json::Value();
    status["camera_index"] = args.camera_index;
    status["frames"] = frames_now();
    status["mjpeg_url"] = mjpeg_url;
    status["frame_url"] = frame_url;
    write_status_file(status_file, status);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    {
      std::lock_guard lock(state._tracker_state_lock);
      state._tracking = false;
      state._tracker_initializing = false;
      bridge._tracking_error_code = "runtime_initialization_failed";
      bridge._tracking_error_message = message;
    }
    std::cout << "[TRACKER] Initialization failed: " << message << std::endl;
    json::Value status = json::Value::object();
    status["status"] = "streaming";
    status["tracking"] = false;
    status["tracking_status"] = "error";
    status["tracking_message"] = message;
    status["tracking_error_code"] = "runtime_initialization_failed";
    status["camera_index"] = args.camera_index;
    status["frames"] = frames_now();
    status["mjpeg_url"] = mjpeg_url;
    status["frame_url"] = frame_url;
    write_status_file(status_file, status);
  }
}

// Returns the status unchanged when no set-up is running; otherwise it ends the process here and
// does not return.
int exit_without_waiting_for_setup(const TrackerBridge& bridge, int exit_status) {
  if (!bridge.init_running) return exit_status;
  // A set-up that ends later cannot write "streaming" over the final status
  // of a feed that has gone: the status lock stays held until the exit.
  status::merge_lock().lock();
  // std::_Exit runs no destructors, which avoids the join in ~TrackerBridge, but it need not flush
  // buffers either. Output still held by C++ or C streams is therefore written out by hand first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(exit_status);
}

// Publishes only through a tracker that is already loaded; it does not load one for this.
void finalize_tracking(TrackerBridge& bridge) {
  auto handle = bridge.handle();
  if (!handle) return;
  for (const auto& p : handle->publish_tracks()) {
    if (p.error) std::cout << "[TRACKER] Failed to publish track: " << *p.error << std::endl;
    else if (p.path) std::cout << "[TRACKER] Track published: " << *p.path << std::endl;
  }
}

// Without a tracker or a named backend, only the device and its label are returned, both null. The
// other four keys are then absent, so merging the result leaves their stored values as they are.
json::Value detector_processing_device_status(const TrackerBridge& bridge) {
  json::Value nulls = json::Value::object();
  nulls["detector_processing_device"] = nullptr;
  nulls["detector_processing_device_label"] = nullptr;
  auto handle = bridge.handle();
  if (!handle) return nulls;
  json::Value config = handle->detector_config();
  if (!config.is_object()) config = json::Value::object();
  const json::Value backend = member_or_null(config, "runtime_backend");
  if (backend.is_null() || (backend.is_string() && backend.get<std::string>().empty())) return nulls;
  // Only the exact name "cuda" counts as GPU. Other backends, including a value that is not a
  // string, are reported as CPU.
  const bool cuda = backend.is_string() && backend.get<std::string>() == "cuda";
  json::Value out = json::Value::object();
  out["detector_processing_device"] = cuda ? "gpu" : "cpu";
  out["detector_processing_device_label"] = cuda ? "GPU (CUDA)" : "CPU";
  out["detector_runtime_device_name"] = config.contains("runtime_device_name") ? config["runtime_device_name"] : "CPU";
  out["detector_requested_device"] = member_or_null(config, "device");
  out["tracking_compute_mode"] = member_or_null(config, "compute_mode");
  out["detector_cpu_intra_op_threads"] = member_or_null(config, "cpu_intra_op_threads");
  return out;
}

// Lag comes from the monotonic pair, which wall clock changes do not affect; the unix pair
// supplies only the two timestamps. With source frame 100 and latest 103, captured at 5.00 s and
// completed at 5.12 s, the lag is 120 ms and 3 frames. 90 processed and 30 skipped frames give a
// coverage of 75.0 percent. Negative differences and counts become 0.
json::Value build_live_tracking_lag_metrics(long long source_capture_id, long long latest_capture_id,
                                            double source_capture_monotonic, double completed_monotonic,
                                            double source_capture_unix_seconds, double completed_unix_seconds,
                                            long long processed_frames, long long skipped_frames) {
  const double lag_ms = std::max(0.0, completed_monotonic - source_capture_monotonic) * 1000.0;
  const long long lag_frames = std::max(0LL, latest_capture_id - source_capture_id);
  const long long completed = std::max(0LL, processed_frames);
  const long long skipped = std::max(0LL, skipped_frames);
  const long long denominator = completed + skipped;
  json::Value m = json::Value::object();
  m["tracking_live_lag_ms"] = round_half_even(lag_ms, 1);
  m["tracking_live_lag_frames"] = lag_frames;
  m["tracking_processed_frames"] = completed;
  // Before a frame has been processed or skipped, the coverage is null, which tells "not known
  // yet" from 0 percent and avoids dividing by zero.
  m["tracking_live_coverage_percent"] =
      denominator > 0 ? json::Value(round_half_even(static_cast<double>(completed) / denominator * 100.0, 1))
                      : json::Value();
  m["tracking_last_processed_capture_frame"] = source_capture_id;
  // Cut to whole milliseconds, not rounded: 1766131200.1239 s becomes 1766131200123.
  m["tracking_source_captured_at_unix_ms"] =
      static_cast<std::int64_t>(std::trunc(source_capture_unix_seconds * 1000.0));
  m["tracking_result_published_at_unix_ms"] = static_cast<std::int64_t>(std::trunc(completed_unix_seconds * 1000.0));
  return m;
}

}  // namespace zorvela::capture_feed
