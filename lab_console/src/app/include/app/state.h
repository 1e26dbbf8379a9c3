#pragma once
// The four application-wide state objects, created once at start-up in this
// order and reached by every command, listener and hook until the process
// exits. The project store's is a placeholder until the store lands.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture_feeds/manager.h"
#include "runtime_supervisor/supervisor.h"
#include "streaming/local_stream.h"

namespace zorvela::app {

// The local stream and its frame relay.
using StreamManager = streaming::StreamManager;

// Placeholder until the project store lands: both paths absent, no database opened.
struct LocalStore {
  std::mutex lock;
  std::optional<std::string> data_dir;
  std::optional<std::string> db_path;
};

// The capture feed manager and the runtime supervisor, both over the
// application-data folder.
using CaptureFeedManager = feeds::CaptureFeedManager;
using RuntimeSupervisor = supervisor::RuntimeSupervisor;

struct AppState {
  // Built in the start-up order; never replaced while the process runs.
  AppState();
  std::unique_ptr<StreamManager> streams;
  std::unique_ptr<LocalStore> store;
  std::unique_ptr<CaptureFeedManager> feeds;
  std::unique_ptr<RuntimeSupervisor> supervisor;
};

}  // namespace zorvela::app
