#pragma once
// The outside larva-tool lane of a tracking job: tool check, arena crop, run
// configuration, the tool as a child process with its output relayed and a
// stop honoured, the import into the video's track file, and the run records.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "freeswim_bridge/arena.h"

namespace zorvela::freeswim_bridge {

// A missing video or configuration file (FileNotFoundError for Python callers).
class NotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Every other failure of the lane (RuntimeError for Python callers).
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The run values the records are built from.
struct RunValues {
  json::Value task_data;
  std::optional<std::filesystem::path> analysis_manifest_path;
  std::string started_at, video_id, project_id, run_token;
  std::filesystem::path track_file, status_file, source_video, input_video, config_path;
  std::optional<std::string> configured_output_root;
  std::optional<ArenaRect> arena_rect_px;
  json::Value probe = json::Value::object();
  json::Value crop_summary = nullptr;
  std::filesystem::path runtime_config_path;
  json::Value runtime_config = json::Value::object();
  std::string effective_output_root_dir;
  std::optional<double> detected_video_fps;
  std::vector<std::string> command;
};

void _record_completed_run(const RunValues& run, std::int64_t frames, const json::Value& completed_status,
                           const json::Value& import_summary);
void _record_failed_run(const RunValues& run, int return_code);
void _record_cancelled_run(const RunValues& run);

// The result mapping {"engine", "track_file", "frames_processed", "status", "import_summary"}.
json::Value run_zebrazoom_tracking(const json::Value& task_data, const std::filesystem::path& status_file,
                                   const std::filesystem::path& control_file, const std::filesystem::path& v2_root,
                                   const std::optional<std::filesystem::path>& analysis_manifest_path = std::nullopt);

}  // namespace zorvela::freeswim_bridge
