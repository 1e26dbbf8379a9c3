#include "base/track_paths.h"

#include <string>

namespace zorvela::track_paths {

namespace {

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

}  // namespace zorvela::track_paths
