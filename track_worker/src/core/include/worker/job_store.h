#pragma once
// The worker's job store: the data root and the persisted state behind one
// asynchronous lock. Every reader and writer of the state takes the lock.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "worker/records.h"
#include "worker/runtime.h"

namespace zorvela::worker {

// Milliseconds since the Unix epoch; 0 before it.
Stamp now_ms();

struct JobStore {
  std::string data_root;
  AsyncMutex lock;
  PersistedState state;                   // guarded by lock
  std::function<Stamp()> clock = now_ms;  // every stamp the store writes; tests set their own
  // The monotonic clock of the loops that use the store (the job loop's sweep timing); tests set their own.
  std::function<std::chrono::steady_clock::time_point()> monotonic = std::chrono::steady_clock::now;
};

inline constexpr std::string_view kRequeueMessage =
    "Worker restarted while this job was running; the job was returned to the queue.";

struct OpenedState {
  PersistedState state;
  bool requeued = false;  // at least one job went back to the queue
};
// The file step of the store's opening: "jobs" created, "state.json" read
// (missing: empty), running jobs returned to the queue with the given time.
// Throws WorkerError.
OpenedState read_state_for_start(const std::string& data_root, Stamp now);

// Opens the store and saves once, under the lock, when a job was requeued.
Task<std::shared_ptr<JobStore>> load_job_store(std::string data_root);

}  // namespace zorvela::worker
