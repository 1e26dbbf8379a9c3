#pragma once
// The track files of the runtime's track folder: read, write, delete and the
// promotion of a tracking variant.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvela::commands {

class CommandTable;
void register_track_file_commands(CommandTable& table);

// Ids that name track files and job folders: 1 to 128 bytes of ASCII
// letters, digits, "-", "_" and ".", and not dots alone.
bool is_track_file_id(std::string_view id);

inline constexpr std::size_t kMaxTrackArtifactBytes = 33554432;
// The most frames one read of a run of a track answers.
inline constexpr std::int64_t kMaxTrackRunFrames = 3600;

// The base video of a tracking variant "<base>__tracker__<name>"; none when
// the id is no variant (no marker, or nothing before or after the last one).
std::optional<std::string> tracking_variant_base(const std::string& video_id);

// The number the page shows for a track file: ten per line of its text; 0
// when it is missing or not UTF-8 text.
std::uint64_t track_file_frames(const std::filesystem::path& track_file);

// The trajectories CSV of a track file written to target (a temporary
// sibling, then renamed), a run of frames at a time; `fps` 0 leaves the time
// column empty, `pixels_per_cm` above 0 adds the cm columns. The identity
// corrections of the track's ledger are applied as the review shows them:
// each moved tracklet's rows under the identity it is shown as. Returns the
// number of rows below the header, and in `corrections` (when given) the
// number of corrections that moved rows. Throws track_reader::TrackReadError,
// store::StoreError, and what reading the ledger throws.
std::uint64_t write_trajectory_csv(const std::string& track_file, const std::filesystem::path& target, double fps,
                                   double pixels_per_cm, std::uint64_t* corrections = nullptr);

}  // namespace zorvela::commands
