#pragma once
// The capture feed manager: the camera stream records of the running program
// and every long-lived child that it holds (capture feeds under their stream
// id, tracking jobs under "video_tracking:<video id>"), each member behind a
// lock of its own.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "capture_feeds/poison.h"

namespace zorvela::feeds {

inline constexpr std::string_view kTrackingKeyPrefix = "video_tracking:";
std::string tracking_process_key(const std::string& video_id);

inline constexpr std::string_view kRegistryUnavailable = "Tracking process registry is unavailable";
inline constexpr std::string_view kLaunchLockUnavailable = "Video tracking launch lock is unavailable";

// The output relays of one tracking child. Its pipes reach end of file only
// once the child has gone and the relays have read every line; the log files
// are complete when all of them have finished.
class RelayDrain {
 public:
  explicit RelayDrain(int relays) : open_(relays) {}
  void finish_one();
  // false when the relays are still reading after the timeout (a grandchild
  // that kept the pipe open).
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int open_;
};

class CaptureFeedManager {
 public:
  explicit CaptureFeedManager(std::filesystem::path app_data) : app_data_(std::move(app_data)) {}
  CaptureFeedManager(const CaptureFeedManager&) = delete;
  CaptureFeedManager& operator=(const CaptureFeedManager&) = delete;
  ~CaptureFeedManager();

  const std::filesystem::path& app_data() const { return app_data_; }
  // <app data>/tracking
  std::filesystem::path tracking_dir() const { return app_data_ / "tracking"; }

  // Stream records in their JSON form, keyed by stream id (ordered by id,
  // which keeps the snapshot's view steady).
  PoisonMutex streams_lock;
  std::map<std::string, json::Value> streams;
  // Under the same lock: the scenario and detector of each stream's live
  // tracking, which the replay of its finished recordings is checked against.
  std::map<std::string, json::Value> tracking_scenarios;

  PoisonMutex processes_lock;
  std::unordered_map<std::string, proc::Child> processes;
  // The relays of the registered tracking children, under the same key and lock.
  std::unordered_map<std::string, std::shared_ptr<RelayDrain>> relays;

  PoisonMutex recording_registration_lock;
  PoisonMutex launch_lock;
  // Held across one capture feed start, from the registry check to the
  // registration, so two starts of one stream cannot both spawn a feed.
  PoisonMutex stream_start_lock;

  // Copies of the stream records.
  std::vector<json::Value> list_streams();
  // The names of the registered children; empty when the registry lock is unusable.
  std::set<std::string> registered_names();

  // The close request: takes every tracking job out of the registry and ends
  // its process tree without waiting; prints "Stopping process: <key>".
  void stop_registered_tracking_processes(std::ostream& out);

 private:
  std::filesystem::path app_data_;
};

}  // namespace zorvela::feeds
