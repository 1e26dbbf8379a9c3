#pragma once
// The job store's operations: job creation (replay per client key, quota),
// queries, the guarded transitions, revocation, removal, the job view, and
// the verified segment files they rely on. Every operation takes the store's
// lock itself and hands out copies.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "worker/job_store.h"
#include "worker/records.h"
#include "worker/runtime.h"

namespace zorvela::worker {

// Status words.
inline constexpr std::string_view kAwaitingSegments = "awaiting_segments";
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
bool is_active_status(std::string_view status);
bool is_terminal_status(std::string_view status);

inline constexpr std::uint64_t kClientSourceQuota = 17179869184ull;  // 16 GiB of distinct active sources
inline constexpr std::string_view kRevokedMessage = "The client connection was revoked by a laboratory administrator.";
// A task nested deeper than this (its own level counted) would leave a state
// file that the start-up could not read back.
inline constexpr int kMaxStoredTaskDepth = 123;

// ---- Verified segment files ----
// data root / "sources" / first 32 hex of sha256(client id) / source digest / "NNNNNN-<digest>.part".
// Digests must be 64 hexadecimal digits (either case). Throw WorkerError.
std::string job_source_dir(const std::string& data_root, const LocalJob& job);
std::string segment_file_path(const std::string& data_root, const std::string& client_id,
                              const std::string& source_sha256, std::uint32_t index, const std::string& segment_sha256);
// The index when the segment's file is a regular file (not a link) of the
// segment's size; none otherwise.
std::optional<std::uint32_t> segment_file_present(const std::string& data_root, const std::string& client_id,
                                                  const std::string& source_sha256, const SegmentDescriptor& segment);
// Stores bytes at path when they hash to the expected digest; an identical
// file is left as it is, a different one is replaced by the verified bytes.
// Throws WorkerError.
void store_verified_file_now(const std::string& path, std::string_view bytes, const std::string& expected_sha256);
Task<void> store_verified_file(std::string path, std::string bytes, std::string expected_sha256);

// ---- Operations ----
Task<LocalJob> create_job(std::shared_ptr<JobStore> store, std::string client_id, JobManifest manifest);
Task<std::optional<LocalJob>> get_job(std::shared_ptr<JobStore> store, std::string job_id);
Task<PersistedState> snapshot_state(std::shared_ptr<JobStore> store);
Task<bool> client_is_owner(std::shared_ptr<JobStore> store, std::string client_id);
using JobChange = std::function<void(LocalJob&)>;
Task<std::optional<LocalJob>> update_job(std::shared_ptr<JobStore> store, std::string job_id, JobChange change);
Task<std::optional<LocalJob>> next_queued_job(std::shared_ptr<JobStore> store);
Task<std::optional<LocalJob>> record_job_progress(std::shared_ptr<JobStore> store, std::string job_id, double percent,
                                                  std::uint64_t frames, const std::atomic<bool>* ended = nullptr);
Task<void> credit_client_frames(std::shared_ptr<JobStore> store, std::string client_id, std::uint64_t frames);
Task<bool> finish_or_clear_job(std::shared_ptr<JobStore> store, std::string job_id);
Task<bool> clear_job_by_idempotency_key(std::shared_ptr<JobStore> store, std::string key);
Task<bool> revoke_client(std::shared_ptr<JobStore> store, std::string client_id);

// Throws "segment is absent from the worker job manifest" (or the path's digest error).
std::string find_manifest_segment(const std::string& data_root, const LocalJob& job, std::uint32_t index);
std::string artifact_path(const std::string& data_root, const std::string& job_id, const std::string& name);
json::Value job_status_json(const LocalJob& job);

// The guarded changes of the state machine, for update_job.
void mark_segment_received(LocalJob& job, std::uint32_t index);  // unguarded
void commit_if_awaiting(LocalJob& job);
void start_if_queued(LocalJob& job);
void cancel_if_active(LocalJob& job);

// ---- Storage sweep ----
inline constexpr Stamp kTerminalJobExpiryMs = 86400000;
inline constexpr Stamp kAwaitingJobExpiryMs = 21600000;
inline constexpr Stamp kSourceFolderExpiryMs = 86400000;
// Throws WorkerError (a failed save, a listing error).
Task<void> sweep_worker_storage(std::shared_ptr<JobStore> store);

}  // namespace zorvela::worker
