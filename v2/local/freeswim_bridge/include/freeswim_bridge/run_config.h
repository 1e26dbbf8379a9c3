#pragma once
// File descriptions, the per-run copy of the tool's configuration, where a
// video's results lie, and the newest result file there.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::freeswim_bridge {

// {"path", "size_bytes", "modified_at"}; a missing file is a file-system error.
json::Value _file_metadata(const std::filesystem::path& path);

// The name without its last extension (a leading or trailing only dot is none).
std::string video_stem(const std::filesystem::path& path);

std::filesystem::path _build_output_prefix(const std::filesystem::path& video_path,
                                           const std::optional<std::string>& output_root_dir);

struct PreparedRun {
  std::filesystem::path runtime_config_path;
  json::Value config;
  std::string effective_output_root_dir;
  std::optional<double> detected_video_fps;
};

PreparedRun _prepare_runtime_config(const std::filesystem::path& source_config_path,
                                    const std::filesystem::path& video_path, const std::filesystem::path& track_dir,
                                    const std::string& video_id, const std::string& run_token,
                                    const std::optional<std::string>& output_root_dir);

// Wildcard matches of one pattern ("*", "?" and bracket sets anywhere in it,
// backslash literal, case-sensitive), in name order.
std::vector<std::filesystem::path> glob_paths(const std::string& pattern);

// The newest of the files matching prefix + "*" + suffix over the suffixes in
// order (ties keep the earlier suffix), or nullopt.
std::optional<std::filesystem::path> _latest_matching_file(const std::filesystem::path& prefix,
                                                           const std::vector<std::string>& suffixes);

struct VideoInfo {
  double fps;
  std::int64_t width, height, frame_count;
};
std::optional<double> _read_video_fps(const std::filesystem::path& video_path);
std::optional<VideoInfo> _read_video_info(const std::filesystem::path& video_path);

}  // namespace zorvela::freeswim_bridge
