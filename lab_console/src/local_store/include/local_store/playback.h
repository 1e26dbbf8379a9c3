#pragma once
// Browser-playable copies of videos: where they live, the decision whether a
// copy is needed, and the conversion that makes one.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "local_store/store.h"

namespace zorvela::store {

std::filesystem::path application_proxy_folder(const std::string& project_id, const std::string& group_id);
std::filesystem::path application_proxy_path(const std::string& project_id, const std::string& group_id,
                                             const std::string& video_id, const std::string& extension);
std::filesystem::path project_proxy_path(const std::filesystem::path& project_folder, const std::string& group_id,
                                         const std::string& video_id);
bool is_inside_application_data(const std::filesystem::path& path);

// Removes the three proxy files of a video; failures are ignored.
void remove_video_proxies(const std::filesystem::path& project_folder, const std::string& project_id,
                          const std::string& group_id, const std::string& video_id);

// Rewrites the playback fields of a video's metadata file (left alone when missing).
void update_video_playback(const std::filesystem::path& project_folder, const std::string& group_id,
                           const std::string& video_id, const std::string& status,
                           const std::optional<std::string>& proxy_path, const std::optional<std::string>& error);

struct PlaybackPreparation {
  std::optional<std::string> playback_path;
  std::string status;  // "native", "ready", "preparing", "toolchain_missing"
};

// Decides afresh from the files on disk whether the video plays as it is,
// has a copy, or needs one (then a conversion starts in the background).
PlaybackPreparation prepare_video_playback(const LocalStore& store, const std::string& project_id,
                                           const std::string& group_id, const std::string& video_id,
                                           const std::string& source_path);

// Waits until no conversion is running (tests, orderly shut-down).
void wait_for_playback_conversions();

inline constexpr const char* kDefaultPlaybackReason = "This video needs converting before it can be played.";

}  // namespace zorvela::store
