#pragma once
// Track files of the runtime's track folder, and the control of video
// tracking jobs and project tracking batches.
#include <cstddef>
#include <string_view>

namespace zorvela::commands {

class CommandTable;
void register_tracking_commands(CommandTable& table);

// Ids that name track files and job folders: 1 to 128 bytes of ASCII
// letters, digits, "-", "_" and ".", and not dots alone.
bool is_track_file_id(std::string_view id);

inline constexpr std::size_t kMaxTrackArtifactBytes = 33554432;

}  // namespace zorvela::commands
