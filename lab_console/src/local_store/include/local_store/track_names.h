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

// One listing of a track folder. Once the listing has ended it is released
// and stays ended.
struct TrackFolderListing {
  std::optional<std::filesystem::directory_iterator> entries;
};
// An ended listing when the folder cannot be listed.
TrackFolderListing open_track_folder(const std::filesystem::path& folder);
// The next entry named <stem>.track whose stem's video part is `video_id`
// (bytes compared as they are); none at the end.
std::optional<std::filesystem::path> next_video_track_file(TrackFolderListing& listing, const std::string& video_id);

// <runtime root>/tracks/<project id>/*.track whose stem's base is the video id,
// in enumeration order; empty when the folder is missing or unreadable.
std::vector<std::filesystem::path> list_video_track_files(const std::filesystem::path& runtime_root,
                                                          const std::string& project_id, const std::string& video_id);

}  // namespace zorvela::store
