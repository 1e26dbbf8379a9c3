#pragma once
// Videos: import by copy, registration in place, the metadata file, listing,
// record edits and removal.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "local_store/store.h"
#include "records/project.h"

namespace zorvela::store {

struct VideoRow {
  std::string id, project_id, group_id, filename, path, status, created_at, updated_at;
  std::optional<std::uint64_t> file_size_bytes;
  std::optional<std::string> phase_segments_json, assay_template_id, assay_session_record_id, review_status,
      review_notes, review_annotations_json, subject_id;
  std::optional<std::int64_t> trial_number;
  std::optional<std::string> session_date;
};
json::Value video_row_json(const VideoRow& row);

extern const std::vector<std::string> kVideoContainers;
std::string file_extension_lowercase(const std::filesystem::path& path);

VideoRow insert_video(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                      const std::filesystem::path& source);
// Any existing path: neither the kind of file nor its extension is checked.
VideoRow register_video_file(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                             const std::filesystem::path& path);
std::vector<VideoRow> query_videos(const LocalStore& store, const std::string& project_id, const std::string& group_id);
const VideoRow* find_video_by_filename(const std::vector<VideoRow>& rows, const std::string& filename);
bool files_identical(const std::filesystem::path& a, const std::filesystem::path& b);

struct VideoMetaUpdate {
  std::optional<std::string> created_at{}, assay_template_id{}, assay_session_record_id{}, review_status{},
      review_notes{};
};
void save_video_meta(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                     const std::string& video_id, const std::string& filename, const std::string& status,
                     std::vector<records::Zone> zones, const VideoMetaUpdate& update = {});
// The record of a metadata file; throws StoreError with the file or reader text.
records::VideoMeta read_video_meta(const std::filesystem::path& path);

struct VideoImportItem {
  std::string source_path, filename, status;
  std::optional<VideoRow> video;
  std::optional<std::string> error;
};
struct VideoImportReport {
  int imported = 0, already_present = 0, failed = 0;
  std::vector<VideoImportItem> items;
};
json::Value video_import_report_json(const VideoImportReport& report);
// Imports one path after another; on_imported runs for each resulting row (playback preparation).
VideoImportReport import_videos(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                                const std::vector<std::string>& sources,
                                const std::function<void(const VideoRow&)>& on_imported = {});

// Track entries of a group: each video's row with the track stem as id and a display name.
std::vector<VideoRow> list_tracks(const LocalStore& store, const std::filesystem::path& runtime_root,
                                  const std::string& project_id, const std::string& group_id);

struct VideoRemovalSummary {
  std::string video_id, filename;
  std::size_t track_count = 0;
};
json::Value video_removal_json(const VideoRemovalSummary& summary);
VideoRemovalSummary preview_video_removal(const LocalStore& store, const std::filesystem::path& runtime_root,
                                          const std::string& project_id, const std::string& group_id,
                                          const std::string& video_id);
VideoRemovalSummary delete_video(const LocalStore& store, const std::filesystem::path& runtime_root,
                                 const std::string& project_id, const std::string& group_id,
                                 const std::string& video_id);

}  // namespace zorvela::store
