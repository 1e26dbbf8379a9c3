/*
 * Declares the reading and editing of one video's record, with VideoDetail as the value that the
 * loading, playback and retry calls hand back. Each operation on a stored video takes the store
 * handle together with the project and group ids, so no call depends on an object kept from an
 * earlier one. The setters return nothing, so a caller who wants the resulting state has to load
 * the detail again. Some calls take `id_text`, the argument form that split_video_id separates
 * into a video id and an optional zone key, while others take `video_id`.
 */
#pragma once
// Edits of a video's record and the detail view of one video.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "local_store/store.h"
#include "records/project.h"

namespace zorvela::store {

// Zones come in three separate lists, so a reader can still tell a video's own zones from those of
// its group and project. An absent optional differs from an empty string, and that difference has
// to survive when the struct is copied or converted.
struct VideoDetail {
  std::string id, project_id, group_id, filename, path;
  std::optional<std::string> playback_path, playback_error, playback_status;
  std::string status;
  std::vector<records::Zone> zones, project_zones, group_zones;
  std::optional<std::string> phase_segments_json, assay_template_id, assay_session_record_id, session_date;
  std::optional<std::int64_t> trial_number;
  std::optional<std::string> review_status, review_notes, review_annotations_json;
  std::optional<std::int64_t> expected_animal_count;
  std::optional<std::string> tracking_subject_mode;
};
json::Value video_detail_json(const VideoDetail& detail);

// A plain video id, or a track stem reduced to its video id (and zone key).
struct VideoIdParts {
  std::string video_id;
  std::optional<std::string> zone_key;
};
VideoIdParts split_video_id(const std::string& id_text);

VideoDetail load_video_detail(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                              const std::string& id_text);

// The detail with the playback state decided afresh.
VideoDetail get_video_detail(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                             const std::string& id_text);
// Removes the video's copies, clears its playback state and decides again.
VideoDetail retry_video_playback(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                                 const std::string& id_text);

// The list is taken by value, so a caller that is done with its zones can move them in.
void save_video_zones(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                      const std::string& id_text, std::vector<records::Zone> zones);
void set_video_review(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                      const std::string& video_id, const std::optional<std::string>& status,
                      const std::optional<std::string>& notes);
void set_video_review_annotations(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                                  const std::string& video_id, const std::optional<std::string>& annotations);
void set_video_assay_template(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                              const std::string& video_id, const std::optional<std::string>& template_id);
void set_video_assay_session_record(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                                    const std::string& video_id, const std::optional<std::string>& record_id);
// The segments are a plain string, so unlike the annotations above this call has no absent value
// to pass.
void set_video_phase_segments(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                              const std::string& video_id, const std::string& phase_segments_json);
// Only the count is passed; there is no mode parameter as there is in set_group_tracking_settings.
void set_video_tracking_settings(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                                 const std::string& id_text, std::int64_t expected_animal_count);
void update_video_session(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                          const std::string& video_id, const std::optional<std::string>& session_date,
                          const std::optional<std::int64_t>& trial_number);

}  // namespace zorvela::store
