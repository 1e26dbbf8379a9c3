#pragma once
// The LAN worker service: HTTPS on the context's listen address with the
// worker's own certificate, paired desktop clients, job transfer, and the job
// loop that runs queued jobs one at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "worker/config.h"
#include "worker/job_store.h"
#include "worker/reply.h"
#include "worker/runner.h"
#include "worker/runtime.h"

namespace zorvela::worker {

// Connection-level limits of the HTTP/1.1 service; the router keeps no
// time-out of its own. Overridden by ZORVELA_WNET_RECEIVE_DEADLINE_MS,
// ZORVELA_WNET_HEAD_DEADLINE_MS and ZORVELA_WNET_DRAIN_DEADLINE_MS (whole
// milliseconds above 0).
struct WnetConnectionLimits {
  // For a request's head and body to arrive, and for the next request.
  std::chrono::milliseconds receive_deadline{120000};
  // For a head to arrive whole once its first bytes have: a head is at most
  // 64 KB, so a client trickling it a byte a second only holds a connection.
  std::chrono::milliseconds head_deadline{10000};
  // What follows the refusal of a declared oversize body is read and dropped
  // for this long, or up to drain_bytes, so the client gets to see the
  // refusal; then the connection closes.
  std::chrono::milliseconds drain_deadline{5000};
  std::uint64_t drain_bytes = 2 * kRequestBodyLimit;
  // Connections held at once; 0 takes it from the process's descriptor
  // limit. ZORVELA_WNET_MAX_CONNECTIONS overrides it.
  std::size_t max_connections = 0;
  // Streams an HTTP/2 connection may have open before any of its requests
  // authenticated; together they hold at most one body's worth, as one
  // HTTP/1.1 connection does.
  std::size_t unauthenticated_streams = 8;
  // Bytes that the bodies of requests on connections that never
  // authenticated may hold together, over every connection and protocol.
  // ZORVELA_WNET_UNAUTHENTICATED_BODY_BYTES overrides it.
  std::uint64_t unauthenticated_body_bytes = 4 * static_cast<std::uint64_t>(kRequestBodyLimit);
};
WnetConnectionLimits wnet_connection_limits_from_environment();

// The connections the service holds, for the cap: at the cap, or when the
// process runs out of descriptors, the oldest idle connection that never
// authenticated is closed first, then the oldest one that never
// authenticated. Authenticated connections are never closed for room.
class WnetConnections {
 public:
  struct Entry {
    int fd = -1;
    std::atomic<bool> busy{false};  // a request is being read or answered
    std::shared_ptr<std::atomic<bool>> authenticated = std::make_shared<std::atomic<bool>>(false);
  };
  explicit WnetConnections(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}
  // Registers a freshly accepted connection, making room first; null when
  // every held connection authenticated (the newcomer is then refused).
  std::shared_ptr<Entry> admit(int fd);
  // Forgets a connection; its owner calls this before closing the socket.
  void leave(const std::shared_ptr<Entry>& entry);
  // Closes one connection for room; false when none may go.
  bool drop_one();
  std::size_t size() const;
  std::size_t cap() const { return cap_; }

 private:
  bool drop_one_locked();
  mutable std::mutex mutex_;
  std::size_t cap_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Entry>> open_;  // by age
};

// A shared allowance of bytes; taken in parts, given back by the holder.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t cap) : cap_(cap) {}
  bool take(std::uint64_t n) {
    std::uint64_t now = used_.load();
    do {
      if (n > cap_ || now > cap_ - n) return false;
    } while (!used_.compare_exchange_weak(now, now + n));
    return true;
  }
  void give(std::uint64_t n) { used_.fetch_sub(n); }
  std::uint64_t used() const { return used_.load(); }

 private:
  const std::uint64_t cap_;
  std::atomic<std::uint64_t> used_{0};
};

// What one request holds of a budget, given back when it goes.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  BodyCharge(BodyCharge&& o) noexcept : budget_(std::move(o.budget_)), held_(std::exchange(o.held_, 0)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  ~BodyCharge() { release(); }
  bool take(std::uint64_t n) {
    if (!budget_ || !budget_->take(n)) return false;
    held_ += n;
    return true;
  }
  void release() {
    if (budget_ && held_) budget_->give(held_);
    held_ = 0;
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::uint64_t held_ = 0;
};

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
  std::shared_ptr<WnetConnections> connections;        // set by the server before it accepts
  std::shared_ptr<BodyBudget> unauthenticated_bodies;  // set by the server before it accepts
  // Held while a large JSON body from a connection that never authenticated
  // is read: its tree costs many times its bytes, so one at a time.
  std::shared_ptr<std::atomic<bool>> stranger_reading = std::make_shared<std::atomic<bool>>(false);
};

// One request as the router sees it.
struct WnetRequest {
  std::string method;                          // "GET", "HEAD", ...
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case; the first value of each
  std::string body;
  bool body_too_long = false;
  // The connection's mark, set once one of its requests authenticates.
  std::shared_ptr<std::atomic<bool>> authenticated;
};

// Answers one request (routing, body reader, handlers).
Task<HttpReply> handle_wnet_request(std::shared_ptr<WnetServiceState> state, WnetRequest request);

// Whether the request's client credentials hold (marking its connection
// authenticated), so that its body need not come out of the strangers' budget.
Task<bool> credentials_accepted(std::shared_ptr<WnetServiceState> state, const WnetRequest& request);

// The answer to a stranger's body while strangers already hold what they may.
HttpReply refuse_busy_receiving();

// Routes and handler pieces, for tests.
bool task_has_client_path(const json::Value& task);

// A running job's progress reports, applied to its record in order on the
// executor; after stop() those not yet applied are dropped.
struct JobProgress {
  ProgressSink sink;
  std::function<void()> stop;
};
JobProgress job_progress(asio::any_io_executor executor, std::shared_ptr<JobStore> store, std::string job_id);

// The LAN job loop: sweep at most once a minute, then the oldest queued job.
Task<void> run_job_scheduler(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store);

// Serves until the process ends; throws WorkerError when it cannot start.
Task<void> run_wnet_server(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store);

}  // namespace zorvela::worker
