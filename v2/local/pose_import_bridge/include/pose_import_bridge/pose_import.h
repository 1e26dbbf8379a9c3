#pragma once
// Pose frame records of an outside tool's result become the video's legacy
// track rows; the import run writes them and records the import.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "pose_import_bridge/csv_parsers.h"

namespace zorvela::pose_import_bridge {

inline constexpr double FALLBACK_FPS = 30.0;

// (rank number, lower-cased name): head points first, tail points last.
std::pair<std::int64_t, std::string> _rank_point_name(const std::string& name);
std::optional<std::string> _pick_head_label(const std::vector<std::string>& point_names);
std::optional<std::string> _pick_tail_label(const std::vector<std::string>& point_names);

struct TrackRows {
  json::Value rows;     // list of 24-key rows
  json::Value summary;  // 8-key import summary
};
// std::runtime_error "Imported pose file did not yield any usable frame rows." when no row is made.
TrackRows _build_pose_track_rows(const json::Value& frames, const std::string& tool_id,
                                 const std::string& import_format, double fps);

// The first parser of the tool's list that accepts the file; std::runtime_error
// "Unsupported pose import format for ..." when none does.
PoseParse _parse_imported_pose_frames(const std::filesystem::path& path, const std::string& tool_id);
// The video's frame rate, FALLBACK_FPS when it cannot tell. Never fails.
double _probe_video_fps(const std::filesystem::path& video_path);

// Python's f"{value:.4f}": half to even on the exact double, "nan", "inf", "-inf".
std::string fixed4(double value);

struct PoseImportArgs {
  json::Value task_data;
  std::filesystem::path status_file;
  std::filesystem::path control_file;  // accepted, never read
  std::filesystem::path v2_root;
  std::optional<std::filesystem::path> analysis_manifest_path;
};
// The tool id of the import.
std::string run_external_pose_import(const PoseImportArgs& args);

// What an outside-result import run (pose, identity) takes in before it
// parses: the selected tool, the video, the ids, the tool's settings, the
// result file and the track file it will write.
struct ImportIntake {
  std::string tool_id;
  std::filesystem::path video_path;
  std::string video_ident;
  std::string project_ident;
  json::Value settings;
  std::filesystem::path source_path;
  std::filesystem::path track_path;
};
using ResultResolver = std::filesystem::path (*)(const std::filesystem::path& video_path, const std::string& tool_id,
                                                 const json::Value& settings);
// Checks the task ("No supported <kind> import lane is selected.", the video
// path, the ids as path components), finds the result with `resolve` and
// writes the "running" status naming it.
ImportIntake take_import(const json::Value& task, const std::optional<std::string>& tool, const std::string& kind,
                         ResultResolver resolve, const std::filesystem::path& v2_root,
                         const std::filesystem::path& status_file);

}  // namespace zorvela::pose_import_bridge
