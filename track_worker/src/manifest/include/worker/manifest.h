#pragma once
// What a cloud worker can verifiably reproduce: the runtime inventory's one
// report condensed into the record the heartbeat and every job result carry.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "worker/config.h"

namespace zorvela::worker {

inline constexpr std::string_view kWorkerVersion = "0.1.0";
inline constexpr std::string_view kProductDetectorId = "zorvela-fish-detector-zfd2r1";

struct RuntimeManifestRecord {
  std::string worker_version{kWorkerVersion};
  std::optional<std::string> runtime_version;
  std::vector<std::string> detector_ids;
  std::optional<std::string> detector_id;
  std::optional<std::string> detector_sha256;
  std::optional<std::string> verifier_sha256;
  std::optional<std::string> pose_model_sha256;
  std::optional<std::string> python_version;
  std::optional<std::string> runtime_device;
  std::optional<std::string> compute_provider;
  std::optional<std::string> runtime_fingerprint;
  std::optional<std::string> worker_compute_mode;
  std::optional<std::string> gpu_name;
  std::optional<std::string> detail;
  bool operator==(const RuntimeManifestRecord&) const = default;
};
using WorkerRuntimeManifest = RuntimeManifestRecord;

// The record a failed probe leaves: no detector, the failure as detail.
RuntimeManifestRecord failed_runtime_manifest(std::string detail, std::optional<std::string> gpu_name);

// The report found in the probe's captured standard output, condensed.
// Throws WorkerError ("the runtime manifest probe produced no report",
// "unreadable runtime manifest: ...").
RuntimeManifestRecord parse_runtime_manifest(std::string_view output, ComputeMode mode,
                                             std::optional<std::string> gpu_name);

// The 14 keys in their fixed order; absent values as null.
json::Value runtime_manifest_json(const RuntimeManifestRecord& record);

struct ProbeLimits {
  std::chrono::milliseconds deadline{std::chrono::seconds(180)};
  std::chrono::milliseconds gpu_query{std::chrono::seconds(15)};
  std::string gpu_program = "nvidia-smi";
};

// First non-blank line of the GPU query, trimmed; none when the tool is
// missing, fails, prints nothing or outlives its limit.
std::optional<std::string> query_gpu_name(const ProbeLimits& limits = {});

// Runs the inventory script of the runtime root once and reads its report.
// Never throws: a failure gives the failure record and one error event.
RuntimeManifestRecord probe_runtime_manifest(const WorkerContext& context, const ProbeLimits& limits = {});
inline RuntimeManifestRecord verify_scientific_runtime(const WorkerContext& context) {
  return probe_runtime_manifest(context);
}

}  // namespace zorvela::worker
