#pragma once
// The LAN worker service: HTTPS on the context's listen address with the
// worker's own certificate, paired desktop clients, job transfer, and the job
// loop that runs queued jobs one at a time.
#include <chrono>
#include <cstdint>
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

// Connection-level limits of the HTTP/1.1 service; the router keeps no
// time-out of its own. Overridden by ZORVELA_WNET_RECEIVE_DEADLINE_MS and
// ZORVELA_WNET_DRAIN_DEADLINE_MS (whole milliseconds above 0).
struct WnetConnectionLimits {
  // For a request's head and body to arrive, and for the next request.
  std::chrono::milliseconds receive_deadline{120000};
  // What follows the refusal of a declared oversize body is read and dropped
  // for this long, or up to drain_bytes, so the client gets to see the
  // refusal; then the connection closes.
  std::chrono::milliseconds drain_deadline{5000};
  std::uint64_t drain_bytes = 2 * kRequestBodyLimit;
};
WnetConnectionLimits wnet_connection_limits_from_environment();

struct WnetServiceState {
  std::shared_ptr<const WorkerContext> context;
  std::shared_ptr<JobStore> store;
  AsyncMutex secret_lock;
  std::string connection_secret;  // guarded by secret_lock
  AsyncMutex attempts_lock;
  std::deque<std::chrono::steady_clock::time_point> pairing_attempts;  // guarded by attempts_lock
  FreeSpaceProbe free_space = volume_free_bytes;
  std::function<std::chrono::steady_clock::time_point()> monotonic = std::chrono::steady_clock::now;
  WnetConnectionLimits limits;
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
