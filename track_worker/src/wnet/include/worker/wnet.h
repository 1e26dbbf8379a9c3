#pragma once
// The LAN worker service: HTTPS on the context's listen address with the
// worker's own certificate, paired desktop clients, job transfer, and the job
// loop that runs queued jobs one at a time.
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/config.h"
#include "worker/job_store.h"
#include "worker/reply.h"
#include "worker/runner.h"
#include "worker/runtime.h"

namespace zorvela::worker {

struct WnetServiceState {
  std::shared_ptr<const WorkerContext> context;
  std::shared_ptr<JobStore> store;
  AsyncMutex secret_lock;
  std::string connection_secret;  // guarded by secret_lock
  AsyncMutex attempts_lock;
  std::deque<std::chrono::steady_clock::time_point> pairing_attempts;  // guarded by attempts_lock
  FreeSpaceProbe free_space = volume_free_bytes;
  std::function<std::chrono::steady_clock::time_point()> monotonic = std::chrono::steady_clock::now;
};

// One request as the router sees it.
struct WnetRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case; the first value of each
  std::string body;
  bool body_too_long = false;
};

// Answers one request (routing, body reader, handlers).
Task<HttpReply> handle_wnet_request(std::shared_ptr<WnetServiceState> state, WnetRequest request);

// Routes and handler pieces, for tests.
bool task_has_client_path(const json::Value& task);

// The LAN job loop: sweep at most once a minute, then the oldest queued job.
Task<void> run_job_scheduler(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store);

// Serves until the process ends; throws WorkerError when it cannot start.
Task<void> run_wnet_server(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store);

}  // namespace zorvela::worker
