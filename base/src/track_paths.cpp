/*
 * Builds the names under which a project's tracks, manifests and detections are stored, and puts
 * finished track files in place. The path helpers are string and path composition that never
 * touches the disk, and the root-based ones delegate to the folder-based ones, so each layout rule
 * sits in one place. The three writers share one sequence: read the old track's creation mark,
 * replace the file, then settle the identity corrections and the index. That order matters because
 * the mark can't be read once the old file is gone.
 */
#include "base/track_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/identity_corrections.h"
#include "base/process.h"
#include "base/track_reader.h"

namespace zorvela::track_paths {

namespace {

// The suffix is appended, not swapped in as an extension, so a stem with a dot survives whole:
// "cam.1" keeps its ".1" before the suffix.
std::filesystem::path named(const std::filesystem::path& folder, std::string_view stem, std::string_view suffix) {
  std::string name(stem);
  name += suffix;
  return folder / name;
}

}  // namespace

std::filesystem::path tracks_root(const std::filesystem::path& root) { return root / kTracksFolder; }

std::filesystem::path project_folder(const std::filesystem::path& root, std::string_view project_id) {
  return tracks_root(root) / project_id;
}

std::filesystem::path track_file_at(const std::filesystem::path& project_folder, std::string_view stem) {
  return named(project_folder, stem, kTrackExtension);
}

std::filesystem::path analysis_manifest_at(const std::filesystem::path& project_folder, std::string_view video_id) {
  return named(project_folder, video_id, kAnalysisManifestSuffix);
}

std::filesystem::path detections_file_at(const std::filesystem::path& project_folder, std::string_view video_id) {
  return named(project_folder, video_id, kDetectionsSuffix);
}

std::filesystem::path track_file_in(const std::filesystem::path& tracks_folder, std::string_view project_id,
                                    std::string_view stem) {
  return track_file_at(tracks_folder / project_id, stem);
}

// Joins with a literal "/" and no root, so the text doesn't depend on where the tracks folder
// lies.
std::string relative_track_text(std::string_view project_id, std::string_view stem) {
  std::string text;
  text.reserve(project_id.size() + 1 + stem.size() + kTrackExtension.size());
  text.append(project_id).append("/").append(stem).append(kTrackExtension);
  return text;
}

std::filesystem::path track_file(const std::filesystem::path& root, std::string_view project_id,
                                 std::string_view stem) {
  return track_file_in(tracks_root(root), project_id, stem);
}

std::filesystem::path analysis_manifest(const std::filesystem::path& root, std::string_view project_id,
                                        std::string_view video_id) {
  return analysis_manifest_at(project_folder(root, project_id), video_id);
}

std::filesystem::path detections_file(const std::filesystem::path& root, std::string_view project_id,
                                      std::string_view video_id) {
  return detections_file_at(project_folder(root, project_id), video_id);
}

std::filesystem::path partial_path(const std::filesystem::path& final_path) {
  std::filesystem::path p = final_path;
  // += extends the file name itself, where /= would add a folder level; the partial therefore
  // stays in the final file's folder.
  p += kPartialSuffix;
  return p;
}

namespace {

// The "createdAt" of the track about to be replaced, read only when
// identity corrections lie beside it.
std::optional<std::string> replaced_track(const std::filesystem::path& final_path) {
  std::error_code ec;
  // An error while looking counts as no ledger, since exists() then returns false instead of
  // throwing.
  if (!std::filesystem::exists(identity_corrections::ledger_path(final_path), ec)) return std::nullopt;
  return identity_corrections::track_created_at(final_path);
}

// A track just put in place of another: the earlier one's identity
// corrections name its tracklets, not this one's, so they are set aside.
// The same track rewritten (its "createdAt" unchanged, as when its rows are
// enriched) keeps its tracklets and so its corrections.
void after_publish(const std::filesystem::path& final_path, const std::optional<std::string>& replaced,
                   track_reader::WrittenIndex* written = nullptr) {
  // Both ways of indexing are noexcept, so a failed index never turns a finished publication into
  // an error.
  const auto index = [&] {
    if (written) written->publish(final_path);
    else track_reader::index_published_track(final_path);
  };
  try {
    // Without an earlier mark nothing proves that the track is the same one, so that case also
    // takes the set-aside path, even if no ledger was found.
    if (!replaced || identity_corrections::track_created_at(final_path) != replaced)
      identity_corrections::set_aside_ledger(final_path);
  } catch (const std::runtime_error& e) {
    // The new file is already in place, so it's indexed before the error goes out; the message
    // tells the caller that the publication itself happened.
    index();
    throw std::runtime_error(final_path.string() + " is published, but " + e.what());
  }
  index();
}

}  // namespace

// A failed sync or rename throws before the final path changes. An exception from the ledger step
// comes after the rename, when the partial no longer exists under its old name.
void publish_partial(const std::filesystem::path& partial, const std::filesystem::path& final_path,
                     bool already_synced) {
  if (!already_synced) {
    const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    // errno is saved here because the close() below may overwrite it.
    const int error = fd < 0 ? errno : (::fsync(fd) != 0 ? errno : 0);
    if (fd >= 0) ::close(fd);
    if (error) throw std::runtime_error("Cannot sync " + partial.string() + ": " + std::strerror(error));
  }
  const auto replaced = replaced_track(final_path);
  std::error_code ec;
  std::filesystem::rename(partial, final_path, ec);
  if (ec) throw std::runtime_error("Cannot publish " + final_path.string() + ": " + ec.message());
  after_publish(final_path, replaced);
}

namespace {

fs::AtomicWriteOptions track_write_options(const std::filesystem::path& final_path,
                                           LinkAtTarget link = LinkAtTarget::WriteThrough) {
  // A bare file name has an empty parent path, which names no folder to create.
  if (final_path.has_parent_path()) std::filesystem::create_directories(final_path.parent_path());
  // Unique, so two writers of one track never share a working file.
  return {.temp_name = final_path.filename().string() + "." + uuid4() + std::string(kPartialSuffix),
          .fsync = true,
          .replace_link = link == LinkAtTarget::Replace};
}

}  // namespace

void write_track_file(const std::filesystem::path& final_path, std::string_view text) {
  const auto replaced = replaced_track(final_path);
  fs::atomic_write(final_path.string(), text, track_write_options(final_path));
  after_publish(final_path, replaced);
}

// A non-null index must describe exactly the text that produce emits: its publish() compares sizes
// and falls back to ordinary indexing on a mismatch. Publishing moves its contents out, so use one
// per written track.
void write_track_file_pieces(const std::filesystem::path& final_path,
                             const std::function<void(const fs::AtomicPieceSink&)>& produce,
                             const std::function<void()>& while_flushing, track_reader::WrittenIndex* index,
                             LinkAtTarget link) {
  const auto replaced = replaced_track(final_path);
  fs::atomic_write_pieces(final_path.string(), produce, track_write_options(final_path, link), while_flushing);
  after_publish(final_path, replaced, index);
}

}  // namespace zorvela::track_paths
