#pragma once
// The tracking jobs of recorded videos that this program runs: each job's
// child under "video_tracking:<video id>" with the relays of its output, the
// lock of the registry and the lock held across one start. The runtime
// supervisor owns the one registry; every start, stop and status reads it.
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/process.h"
#include "capture_feeds/child_output.h"
#include "capture_feeds/poison.h"

namespace zorvela::supervisor {

inline constexpr std::string_view kTrackingKeyPrefix = "video_tracking:";
std::string tracking_process_key(const std::string& video_id);

inline constexpr std::string_view kLaunchLockUnavailable = "Video tracking launch lock is unavailable";

class JobRegistry {
 public:
  explicit JobRegistry(std::filesystem::path app_data) : app_data_(std::move(app_data)) {}
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  const std::filesystem::path& app_data() const { return app_data_; }
  // <app data>/tracking
  std::filesystem::path tracking_dir() const;

  feeds::PoisonMutex processes_lock;
  std::unordered_map<std::string, proc::Child> processes;
  // The relays of the registered children, under the same key and lock.
  std::unordered_map<std::string, std::shared_ptr<feeds::RelayDrain>> relays;
  // One start at a time, from the registry check to the registration.
  feeds::PoisonMutex launch_lock;

  // The keys of the registered children; empty when the registry lock is unusable.
  std::set<std::string> registered_names();

  // The close request: takes every job out of the registry and ends its
  // process tree without waiting; prints "Stopping process: <key>".
  void stop_all(std::ostream& out);

 private:
  std::filesystem::path app_data_;
};

}  // namespace zorvela::supervisor
