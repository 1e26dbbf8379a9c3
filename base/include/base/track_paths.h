#pragma once
// The track file's home: where the track files of a project's videos live,
// for every program and module that writes or reads them, and their one
// publisher. The folder <root>/tracks/<project id>/ holds
// <stem>.track, where the stem is the video id, optionally followed by
// "__zone__" and the zone key and by "__tracker__" and the variant, and
// beside it the job's <video id>.analysis.json and <video id>.detections.csv.
// The root is the runtime root (the desktop) or the modules' v2 root. Ids are
// joined as given: callers check them before they become path parts.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/large_files.h"

namespace zorvela::track_reader {
class WrittenIndex;
}

namespace zorvela::track_paths {

inline constexpr std::string_view kTracksFolder = "tracks";
inline constexpr std::string_view kTrackExtension = ".track";
inline constexpr std::string_view kAnalysisManifestSuffix = ".analysis.json";
inline constexpr std::string_view kDetectionsSuffix = ".detections.csv";

// <root>/tracks
std::filesystem::path tracks_root(const std::filesystem::path& root);
// <root>/tracks/<project id>
std::filesystem::path project_folder(const std::filesystem::path& root, std::string_view project_id);
// <root>/tracks/<project id>/<stem>.track
std::filesystem::path track_file(const std::filesystem::path& root, std::string_view project_id, std::string_view stem);
// "<project id>/<stem>.track", the text a track document records as its own
// place under the tracks folder (always "/", whatever the platform).
std::string relative_track_text(std::string_view project_id, std::string_view stem);
// The same under a tracks folder given itself (a tracker's own working folder).
std::filesystem::path track_file_in(const std::filesystem::path& tracks_folder, std::string_view project_id,
                                    std::string_view stem);
// The same names in a project's track folder given itself.
std::filesystem::path track_file_at(const std::filesystem::path& project_folder, std::string_view stem);
std::filesystem::path analysis_manifest_at(const std::filesystem::path& project_folder, std::string_view video_id);
std::filesystem::path detections_file_at(const std::filesystem::path& project_folder, std::string_view video_id);
// <root>/tracks/<project id>/<video id>.analysis.json
std::filesystem::path analysis_manifest(const std::filesystem::path& root, std::string_view project_id,
                                        std::string_view video_id);
// <root>/tracks/<project id>/<video id>.detections.csv
std::filesystem::path detections_file(const std::filesystem::path& root, std::string_view project_id,
                                      std::string_view video_id);

// ---- Publishing ----
// A track file is written under a temporary sibling name and appears under its
// final name only complete: its bytes reach the disk first, then one rename.
// A long track's frame index is then written beside it (track_reader.h), and
// the identity corrections of the track it replaced are set aside
// (identity_corrections.h) unless it is the same track rewritten (the same
// "createdAt"); when they cannot be, std::runtime_error says so with the new
// track in place.
inline constexpr std::string_view kPartialSuffix = ".partial";
// <final>.partial, the working file of a writer that appends rows as it goes.
std::filesystem::path partial_path(const std::filesystem::path& final_path);
// Publishes a finished working file: synced (unless the writer has just done
// so), then renamed over the final path. Throws std::runtime_error ("Cannot
// sync <partial>: ..." or "Cannot publish <final>: ..."); the final file is
// then left as it was.
void publish_partial(const std::filesystem::path& partial, const std::filesystem::path& final_path,
                     bool already_synced = false);
// What a link at the final path gets: by default the file it points to is
// replaced and the link stays, as a write in place would leave it; with
// Replace the link itself is, as a rename onto the path does.
enum class LinkAtTarget { WriteThrough, Replace };
// A whole track document: its folder made, the text written to a uniquely
// named ".partial" sibling, synced and renamed over the final path. On failure
// the sibling is removed and the final file left as it was
// (fs::AtomicWriteError).
void write_track_file(const std::filesystem::path& final_path, std::string_view text);
// The same for a document produced in pieces.
// `while_flushing`, when given, runs while the written text is flushed to disk
// (fs::atomic_write_pieces).
// `index`, when given, is the index its producer made while writing: stored
// beside the track once it is in place instead of one built by reading it.
void write_track_file_pieces(const std::filesystem::path& final_path,
                             const std::function<void(const fs::AtomicPieceSink&)>& produce,
                             const std::function<void()>& while_flushing = nullptr,
                             track_reader::WrittenIndex* index = nullptr,
                             LinkAtTarget link = LinkAtTarget::WriteThrough);

}  // namespace zorvela::track_paths
