#pragma once
// Track files of a video, found by their names in the runtime's track folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvela::store {

struct TrackStem {
  std::string base;
  std::optional<std::string> zone_key;
  std::optional<std::string> variant;
};

TrackStem parse_track_stem(const std::string& stem);
std::string sanitize_zone_key(const std::string& text);
bool zone_key_matches(const std::string& zone_key, const std::string& zone_id);

// <runtime root>/tracks/<project id>/*.track whose stem's base is the video id,
// in enumeration order; empty when the folder is missing or unreadable.
std::vector<std::filesystem::path> list_video_track_files(const std::filesystem::path& runtime_root,
                                                          const std::string& project_id, const std::string& video_id);

}  // namespace zorvela::store
