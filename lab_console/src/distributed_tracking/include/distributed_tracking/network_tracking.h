#pragma once
// Tracking on other machines: LAN workers paired through their connection
// code (pinned certificate, bearer token in the credential store), link
// measurement, job submission in verified segments, verified track import,
// and the same transfers to and from a cloud tracking service.
//
// Every failure is one sentence, thrown as TrackingError.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/https.h"
#include "base/json.h"
#include "base/url.h"
#include "records/network.h"

namespace zorvela::dtrack {

struct TrackingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- Worker connection ----

// What the user typed as a worker address, as an https base URL.
url::ParsedUrl normalize_worker_address(std::string_view address);
// A relative reference resolved against a base URL ("v1/status" replaces the
// base's last path segment, "/v1/clients" the whole path).
std::string resolve_reference(const url::ParsedUrl& base, std::string_view reference);
// A client that completes TLS only with a server whose leaf certificate has
// this SHA-256 (case and surrounding white space ignored).
https::Client pinned_worker_client(std::string_view fingerprint, std::chrono::seconds timeout);
inline constexpr const char* kIdentityChanged = "worker identity changed; pairing is required again";
// Sends through a pinned client; a refused certificate names the identity change.
https::Response send_pinned(const https::Client& client, const https::Request& request);

struct WorkerRequest {
  https::Client client;
  https::Request request;
  https::Response send() const { return send_pinned(client, request); }
};
// An authenticated request to a paired worker (120 s): stored token and pin,
// "Authorization" and "x-zorvela-client-id".
WorkerRequest wnet_client(std::string_view method, const std::string& worker_id, std::string_view base_url,
                          std::string_view client_instance_id, std::string_view path);

// 1-128 bytes of ASCII letters, digits, ".", "-", "_", and neither "." nor "..";
// else "<label> contains unsafe characters".
void require_safe_name(std::string_view label, std::string_view value);

// The same values with every object's keys in ascending byte order.
json::Value with_sorted_keys(const json::Value& value);

// ---- Pairing and measurement ----

struct WnetPairRequest {
  std::string baseUrl, clientInstanceId, clientName, pairingPhrase;
};
// {workerInstanceId, clientInstanceId, baseUrl, certificateSha256, isOwner}.
json::Value pair_wnet_worker(const WnetPairRequest& request);

// The 1 MiB link probe: byte i is (31 i + 17) mod 251.
std::string probe_payload();
// {roundTripMs, uploadMbps, probeBytes, runningJobs, queuedJobs, isOwner}.
json::Value measure_wnet_worker(const std::string& worker_id, std::string_view base_url,
                                std::string_view client_instance_id);
// The reply's figures from a measured interval and the probe's byte count.
json::Value link_measurement_json(std::chrono::nanoseconds elapsed, std::uint64_t probe_bytes,
                                  const json::Value& status, const json::Value& probe);

// ---- Source transfer ----

struct TrackingTransferProgress {
  std::string jobId;
  std::uint64_t transferredBytes = 0, totalBytes = 0, completedSegments = 0, segmentCount = 0;
  double progressPercent = 0;
};
inline constexpr const char* kTransferEvent = "zorvela://distributed-tracking-transfer";
// Receives each progress payload as JSON text; its failures are ignored.
using ProgressSink = std::function<void(const std::string& payload_json)>;
std::string transfer_progress_json(const TrackingTransferProgress& progress);
void emit_transfer_progress(const ProgressSink& sink, const TrackingTransferProgress& progress);

struct TransferOptions {
  // The pause after a failed segment attempt (1, 2, 4, 8, 8 s).
  std::function<void(std::chrono::seconds)> wait;
  std::chrono::seconds timeout{180};
};

struct SubmitArgs {
  std::string workerId, baseUrl, clientInstanceId, manifestJson, videoPath;
  records::PreparedTrackingSource expected;
};
// The worker's reply to the commit.
json::Value submit_wnet_job(const SubmitArgs& args, const ProgressSink& progress, const TransferOptions& options = {});

// ---- Track import ----

inline constexpr std::uint64_t kImportLimit = 536870912;  // 512 MiB

struct ImportArgs {
  std::string workerId, baseUrl, clientInstanceId, jobId, artifactName, expectedSha256;
  std::uint64_t expectedBytes = 0;
  std::string projectId, videoId;
};
// The destination path of the imported track.
std::string import_wnet_artifact(const ImportArgs& args);

// <runtime root>/tracks/<project>/<video>.track
std::string imported_track_path(std::string_view project_id, std::string_view video_id);
// Moves the partial file over the destination so that the destination is
// always one complete track.
void replace_with_backup(const std::string& partial, const std::string& destination);

// ---- Cloud tracking service ----

struct CloudSettings {
  std::string service_url;  // the configured service; apiBase must share its origin
  std::string trust_pem;    // empty: the built-in roots
  CloudSettings();
};
url::ParsedUrl parse_tracking_service_url(std::string_view text);

struct CloudUploadArgs {
  std::string apiBase, accessToken, jobId, videoPath;
  records::PreparedTrackingSource expected;
  std::optional<std::vector<std::uint32_t>> missing;
};
records::PreparedTrackingSource upload_cloud_source(const CloudUploadArgs& args, const CloudSettings& settings,
                                                    const ProgressSink& progress, const TransferOptions& options = {});

struct CloudImportArgs {
  std::string apiBase, accessToken, jobId, artifactName, expectedSha256;
  std::uint64_t expectedBytes = 0;
  std::string projectId, videoId;
};
std::string import_cloud_artifact(const CloudImportArgs& args, const CloudSettings& settings);

}  // namespace zorvela::dtrack
