#pragma once
// One job becomes one run of the tracking job script: the source rebuilt from
// its segments and verified, the task file written, the script started in its
// own process group and followed once a second, the results published with
// their sizes and digests.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "worker/config.h"
#include "worker/job_store.h"
#include "worker/records.h"
#include "worker/runtime.h"

namespace zorvela::worker {

struct TrackingRunPaths {
  std::string job_folder, source_folder, source_file, task_file, status_file, analysis_manifest, logs_folder,
      result_folder, track_output_folder;
  std::string project_ident;
  std::string video_ident = "result";
};

struct TrackingProgress {
  std::string status;
  std::uint64_t frames = 0;
  std::optional<std::uint64_t> total_frames;
  double progress_percent = 0;
  json::Value tracker_timing = json::Value::object();
};

struct TrackingOutcome {
  std::vector<ArtifactDescriptor> artifacts;
  std::uint64_t processed_frames = 0;
  std::uint64_t compute_ms = 0;
  std::optional<std::string> detector_id;
  std::optional<std::string> runtime_device;
  json::Value diagnostics = json::Value::object();
};

// Progress reports go out through this; it must not wait (the caller hands
// each report on to its own task).
using ProgressSink = std::function<void(const TrackingProgress&)>;
// Free bytes of the volume holding a path; none when the query fails.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::string&)>;
std::optional<std::uint64_t> volume_free_bytes(const std::string& path);

inline constexpr std::uint64_t kArtifactLimit = 536870912;  // 512 MiB
inline constexpr std::uint64_t kSpareSpace = 536870912;

std::string sanitize_ident_part(std::string_view text);
std::string source_file_extension(std::string_view file_name);
TrackingRunPaths tracking_run_paths(const std::string& data_root, const LocalJob& job, const WorkerContext& context);
// 2 x source + 512 MiB, saturating.
std::uint64_t required_free_bytes(std::uint64_t source_bytes);

// The source file rebuilt from the job's segments and checked against the
// manifest's size and digest; a cancel is seen before each segment and MiB.
Task<void> reassemble_source(const LocalJob& job, std::shared_ptr<JobStore> store, const TrackingRunPaths& paths);

// The task file's object: the client's task with the runner's members set.
// Members that would switch on outside tools or name files for them are
// dropped: a remote client never decides those on this computer.
json::Value tracking_task(const LocalJob& job, const WorkerContext& context, const TrackingRunPaths& paths);
void write_tracking_task(const TrackingRunPaths& paths, const json::Value& task);

// How a child ended: "exit code: N" (hex with "0x" when the top bit is set)
// or "terminated by signal N". raw is a returncode-style status (-signal).
std::string exit_status_text(int raw);
std::string exit_code_text(std::uint32_t code);

// The status file as a value; an empty object when missing or malformed.
json::Value read_status_json_now(const std::string& path);
TrackingProgress progress_from_status(const json::Value& status, const std::optional<std::uint64_t>& frame_count);

struct RunOptions {
  FreeSpaceProbe free_space = volume_free_bytes;
  std::chrono::milliseconds poll_interval{1000};
};

// The whole run. Throws WorkerError; the job record is never written here.
Task<TrackingOutcome> run_tracking_job(LocalJob job, std::shared_ptr<const WorkerContext> context,
                                       std::shared_ptr<JobStore> store, ProgressSink progress, RunOptions options = {});

}  // namespace zorvela::worker
