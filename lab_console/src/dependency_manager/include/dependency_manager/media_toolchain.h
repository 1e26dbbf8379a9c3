#pragma once
// FFmpeg and ffprobe: lookup, status, installation, codec probe and the proxy encoder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::runtime {

struct FfmpegStatus {
  bool ffmpeg_available = false;
  bool ffprobe_available = false;
  std::string source = "missing";
  std::optional<std::string> ffmpeg_version;
  std::optional<std::string> ffmpeg_path;
  bool can_auto_install = true;
};

struct VideoCodecs {
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
};

struct ProxyEncoderProfile {
  std::string encoder;
  std::string container;
  std::vector<std::string> video_args;
  std::string audio_codec;
};

const std::vector<ProxyEncoderProfile>& proxy_encoder_profiles();
std::string ffmpeg_install_hint();

// The folder of the running executable, where a bundled copy lives.
std::filesystem::path application_folder();
std::optional<std::filesystem::path> find_tool_binary(const std::filesystem::path& app_folder, const std::string& tool);
// The lookup result, else the bare tool name found on PATH.
std::string tool_program(const std::filesystem::path& app_folder, const std::string& tool);
std::optional<std::string> tool_version(const std::string& program);

FfmpegStatus ffmpeg_status(const std::filesystem::path& app_folder);
json::Value serialize_ffmpeg_status(const FfmpegStatus& status);
json::Value local_media_toolchain_status();
// Installs FFmpeg through the system's package manager where this process may;
// the new status, or throws the failure sentence.
json::Value local_install_media_toolchain(const std::filesystem::path& app_folder = application_folder());
// The same, given whether this process may run the package manager.
json::Value install_media_toolchain(const std::filesystem::path& app_folder, bool may_install);

std::optional<VideoCodecs> probe_video_ffprobe(const std::filesystem::path& app_folder,
                                               const std::filesystem::path& video);
std::string video_extension(const std::filesystem::path& path);
bool is_player_container(const std::filesystem::path& path);
bool is_player_codec(const std::string& codec);
std::optional<std::string> playback_issue(const std::filesystem::path& app_folder, const std::filesystem::path& video);

// The first offered profile that also encodes a test frame; uncached.
std::optional<ProxyEncoderProfile> choose_proxy_encoder(const std::string& ffmpeg_program);
// Chosen once per process.
std::optional<ProxyEncoderProfile> proxy_encoder(const std::filesystem::path& app_folder);

}  // namespace zorvela::runtime
