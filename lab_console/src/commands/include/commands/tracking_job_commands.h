#pragma once
// The tracking job, track file and batch commands, over the capture feed
// manager and the runtime supervisor of the application state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvela::commands {

class CommandTable;

void register_tracking_job_commands(CommandTable& table);

// The base video of a tracking variant "<base>__tracker__<name>"; none when
// the id is no variant (no marker, or nothing before or after the last one).
std::optional<std::string> tracking_variant_base(const std::string& video_id);

// The number the page shows for a track file: ten per line of its text; 0
// when it is missing or not UTF-8 text.
std::uint64_t track_file_frames(const std::filesystem::path& track_file);

}  // namespace zorvela::commands
