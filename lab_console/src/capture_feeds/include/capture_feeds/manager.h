#pragma once
// The capture feed manager: the camera stream records of the running program
// and their capture feed processes (under their stream id), each member behind
// a lock of its own. Tracking jobs of recorded videos are the runtime
// supervisor's (runtime_supervisor/job_registry.h).
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/job_folder.h"
#include "base/json.h"
#include "base/process.h"
#include "capture_feeds/poison.h"

namespace zorvela::feeds {

// The sentence of an unusable process registry, the feeds' and the tracking jobs' alike.
inline constexpr std::string_view kRegistryUnavailable = "Tracking process registry is unavailable";

class CaptureFeedManager {
 public:
  explicit CaptureFeedManager(std::filesystem::path app_data) : app_data_(std::move(app_data)) {}
  CaptureFeedManager(const CaptureFeedManager&) = delete;
  CaptureFeedManager& operator=(const CaptureFeedManager&) = delete;
  ~CaptureFeedManager();

  const std::filesystem::path& app_data() const { return app_data_; }
  // <app data>/tracking: a stream's live tracking keeps its status there.
  std::filesystem::path tracking_dir() const { return job_folder::tracking_jobs_folder(app_data_); }

  // Stream records in their JSON form, keyed by stream id (ordered by id,
  // which keeps the snapshot's view steady).
  PoisonMutex streams_lock;
  std::map<std::string, json::Value> streams;
  // Under the same lock: the scenario and detector of each stream's live
  // tracking, which the replay of its finished recordings is checked against.
  std::map<std::string, json::Value> tracking_scenarios;

  // The capture feed processes, keyed by stream id.
  PoisonMutex processes_lock;
  std::unordered_map<std::string, proc::Child> processes;

  PoisonMutex recording_registration_lock;

  // Copies of the stream records.
  std::vector<json::Value> list_streams();
  // The names of the registered children; empty when the registry lock is unusable.
  std::set<std::string> registered_names();

 private:
  std::filesystem::path app_data_;
};

}  // namespace zorvela::feeds
