#pragma once
// Cloud mode: the request layer to the cloud tracking service, the
// heartbeat, lease renewal, one claimed job from download to completion, and
// the loop that claims jobs one at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/https.h"
#include "base/json.h"
#include "worker/claim.h"
#include "worker/error.h"
#include "worker/job_store.h"
#include "worker/load.h"
#include "worker/manifest.h"
#include "worker/runner.h"
#include "worker/runtime.h"

namespace zorvela::worker {

inline constexpr std::uint64_t kCloudMaxVideoBytes = 4294967296ull;
inline constexpr std::string_view kRevokedStop =
    "cloud worker authorization was revoked; stopping instead of retrying indefinitely";

// What tests change; the defaults are the service's own figures.
struct CloudSettings {
  // Virtual seconds per real second for every period, wait and lease limit.
  double time_scale = 1.0;
  std::int64_t request_timeout_ms = 120000;  // real time, per request
  std::string trust_pem;                     // empty: the built-in roots
  GpuQuery gpu;
  ProbeLimits probe;
  RunOptions run;
  // Tests: the runtime record instead of running the probe.
  std::optional<RuntimeManifestRecord> manifest;
  // Tests: each wait of the loop ("backoff" or "idle") in seconds.
  std::function<void(std::string_view, double)> on_wait;
};

// Virtual time of cloud mode.
class CloudClock {
 public:
  explicit CloudClock(double scale = 1.0) : scale_(scale), start_(std::chrono::steady_clock::now()) {}
  double now_seconds() const;
  std::chrono::nanoseconds real(double seconds) const;
  // Sleeps the virtual time, waking early when stop is set.
  Task<void> sleep(double seconds, const std::atomic<bool>* stop = nullptr) const;

 private:
  double scale_;
  std::chrono::steady_clock::time_point start_;
};

struct CloudApiClient {
  std::string base_url;  // trailing "/" removed
  std::string worker_id;
  std::string worker_token;
  std::shared_ptr<const https::Client> http;  // copies share it
  std::shared_ptr<const CloudClock> clock;
};

CloudApiClient make_cloud_client(const WorkerContext& context, const CloudSettings& settings = {});

// An unsent request: base URL, one "/", the path without leading "/"; the
// bearer token and the worker id header set.
https::Request cloud_request(const CloudApiClient& client, std::string method, std::string_view path);
// Sends on the blocking pool; a transport failure is a WorkerError whose
// transport() names its kind.
Task<https::Response> send_cloud(const CloudApiClient& client, https::Request request);
// "cloud API <code> <reason>: <body>" for a status outside 200..299, else
// the body as exactly one JSON value.
json::Value read_cloud_json(const https::Response& response);
// True when the failure is worth retrying.
bool classify_cloud_error(const WorkerError& error);

// ---- Heartbeat ----
struct HeartbeatInput {
  std::optional<std::string> active_job_id;
  std::string instance_id;
  std::uint64_t queued_jobs = 0;
  float cpu_percent = 0;
  double ram_percent = 0;
  std::optional<GpuSample> gpu;
};
json::Value heartbeat_body(const HeartbeatInput& input, const RuntimeManifestRecord& manifest);

// Shared between the loop and its tasks.
struct ActiveJob {
  std::mutex mu;
  std::optional<std::string> id;
  std::optional<std::string> get() {
    std::lock_guard l(mu);
    return id;
  }
  void set(std::optional<std::string> v) {
    std::lock_guard l(mu);
    id = std::move(v);
  }
};

Task<void> send_cloud_heartbeat(CloudApiClient client, std::shared_ptr<const WorkerContext> context,
                                std::shared_ptr<JobStore> store, std::shared_ptr<ActiveJob> active,
                                std::shared_ptr<std::atomic<bool>> revoked,
                                std::shared_ptr<const RuntimeManifestRecord> manifest,
                                std::shared_ptr<std::atomic<bool>> stop, GpuQuery gpu = {});

// ---- Lease renewal ----
struct JobProgress {
  std::string status = "leased";
  json::Value diagnostics = json::Value::object();
  std::uint64_t processed_frames = 0;
  double progress_percent = 0;
};

struct CloudJobShared {
  std::mutex mu;
  JobProgress progress;  // guarded by mu, held only for copies
  std::atomic<std::uint64_t> processed_segments{0};
  std::atomic<bool> lease_lost{false};
  std::atomic<bool> stop_renewal{false};
  JobProgress copy() {
    std::lock_guard l(mu);
    return progress;
  }
};

// Halves away from zero, then 0..100; NaN gives 0.
std::uint64_t progress_percent_value(double percent);
json::Value progress_body(const std::string& lease_token, const JobProgress& progress, std::uint64_t segments);

Task<void> renew_cloud_lease(CloudApiClient client, std::string job_id, std::string lease_token,
                             std::shared_ptr<CloudJobShared> shared);

// ---- One job ----
// One source segment with the job's lease, verified against its descriptor;
// reading stops once the reply outgrows the declared length.
Task<std::string> download_segment(const CloudApiClient& client, const CloudClaimJob& claim,
                                   const SegmentDescriptor& segment);
json::Value completion_body(const CloudClaimJob& claim, const TrackingOutcome& outcome,
                            const RuntimeManifestRecord& manifest);
Task<void> run_cloud_job(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store,
                         CloudApiClient client, CloudClaimJob claim, std::shared_ptr<CloudJobShared> shared,
                         std::shared_ptr<const RuntimeManifestRecord> manifest, RunOptions run = {});

// ---- The loop ----
struct CloudClaimResponse {
  std::optional<CloudClaimJob> job;
  std::uint64_t poll_after_seconds = 5;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
};
// Throws WorkerError for a reply that is not a valid claim reply.
CloudClaimResponse parse_cloud_claim_response(std::string_view body);
double claim_backoff_seconds(std::uint32_t failures);
double idle_wait_seconds(std::uint64_t poll_after_seconds);
json::Value failure_report_body(const std::string& lease_token, const WorkerError& error,
                                const std::string& instance_id);

// Never returns normally: ends with the revoked or rejected error.
Task<void> cloud_worker_loop(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store,
                             CloudSettings settings);

}  // namespace zorvela::worker
