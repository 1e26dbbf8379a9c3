#pragma once
// The four application-wide state objects, created once at start-up in this
// order and reached by every command, listener and hook until the process
// exits. The first three are placeholders: the frame relay, the project store
// and the capture-feed manager replace them with their real types.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace zorvela::app {

// Placeholder until the local frame relay lands: one lock-guarded slot.
struct StreamManager {
  std::mutex lock;
  bool relay_running = false;
};

// Placeholder until the project store lands: both paths absent, no database opened.
struct LocalStore {
  std::mutex lock;
  std::optional<std::string> data_dir;
  std::optional<std::string> db_path;
};

// Placeholder until the capture-feed manager lands: its tables start empty.
struct CaptureFeedManager {
  std::mutex streams_lock;
  std::mutex processes_lock;
  // Tracking process registry: "video_tracking:<video id>" and its child, in start order.
  std::vector<std::pair<std::string, proc::Child>> tracking_processes;
};

// Placeholder until the runtime supervisor lands: holds the fresh state
// record that start-up stamps (compact JSON text of RuntimeSupervisorData).
struct RuntimeSupervisor {
  std::mutex lock;
  std::string state_json;
};

// The fresh supervisor record: schema, revision 0, updatedAt now, nothing else.
std::string fresh_supervisor_state_json();

struct AppState {
  // Built in the start-up order; never replaced while the process runs.
  AppState();
  std::unique_ptr<StreamManager> streams;
  std::unique_ptr<LocalStore> store;
  std::unique_ptr<CaptureFeedManager> feeds;
  std::unique_ptr<RuntimeSupervisor> supervisor;
};

}  // namespace zorvela::app
