/*
 * Maps three JSON records to plain structs and back. For each struct a RecordTraits specialisation
 * pairs every JSON key with a member pointer, and the codec works from that list instead of code
 * written per record. Text enters through the parse, deserialize and read functions, which fill a
 * struct or throw, and leaves through the serialize functions, which return the text. A new member
 * needs two edits, one in the struct and one in its fields tuple: with the second forgotten the
 * code still compiles, but no key is tied to the member.
 */
#pragma once
// The record files of a project folder: project.json, group.json and one
// file per video. All are compact; readers take them straight from text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec.h"
#include "records/zones.h"

namespace zorvela::records {

// Only id, name and the two default_ members are plain values; the rest are optional and must be
// tested before use.
struct ProjectMeta {
  std::string id;
  std::string name;
  std::optional<CalibrationData> calibration;
  std::optional<std::string> created_at;
  // Two empty states exist, no value and a present list without zones, so has_value() alone does
  // not tell whether there is a zone to work with.
  std::optional<std::vector<Zone>> zones;
  std::optional<std::string> description;
  std::optional<std::string> hypothesis;
  std::optional<std::string> protocol_id;
  std::optional<std::string> ethics_approval;
  std::optional<std::string> principal_investigator;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> funding_source;
  std::optional<std::vector<std::string>> collaborators;
  std::optional<std::string> tracker_profile_id;
  std::int64_t default_expected_animal_count = 1;
  std::string default_tracking_subject_mode = "single_animal";
  // Members ending in _json hold JSON as text, not as a tree. As a JSON string, {"a":1} becomes
  // "{\"a\":1}", and its content has to be parsed in a second step.
  std::optional<std::string> external_tool_config_json;
  std::optional<std::string> assay_sessions_json;
  std::optional<std::string> assay_session_records_json;
};

struct GroupMeta {
  std::string id;
  std::string name;
  std::string color;
  std::string group_role = "unspecified";
  std::int64_t expected_animal_count = 1;
  std::string tracking_subject_mode = "single_animal";
  std::optional<std::vector<Zone>> zones;
};

struct VideoMeta {
  std::string id;
  std::string filename;
  std::string status;
  std::vector<Zone> zones;  // required; null refused
  std::optional<std::string> created_at;
  std::optional<std::string> phase_segments_json;
  std::optional<std::string> assay_template_id;
  std::optional<std::string> assay_session_record_id;
  std::optional<std::string> review_status;
  std::optional<std::string> review_notes;
  std::optional<std::string> review_annotations_json;
  std::optional<std::string> playback_status;
  std::optional<std::string> playback_path;
  std::optional<std::string> playback_created_at;
  std::optional<std::string> playback_error;
  // No value differs from an explicit 1: a video can leave its count open, which GroupMeta with
  // its plain integer cannot.
  std::optional<std::int64_t> expected_animal_count;
  std::optional<std::string> tracking_subject_mode;
};

template <>
struct RecordTraits<ProjectMeta> {
  using P = ProjectMeta;
  static constexpr std::string_view name = "ProjectMeta";
  // kDefault tags exactly the two members that have an initial value in ProjectMeta; keep tag and
  // initial value together when either changes.
  static constexpr auto fields = std::make_tuple(
      field("id", &P::id), field("name", &P::name), field("calibration", &P::calibration),
      field("created_at", &P::created_at), field("zones", &P::zones), field("description", &P::description),
      field("hypothesis", &P::hypothesis), field("protocol_id", &P::protocol_id),
      field("ethics_approval", &P::ethics_approval), field("principal_investigator", &P::principal_investigator),
      field("start_date", &P::start_date), field("end_date", &P::end_date), field("funding_source", &P::funding_source),
      field("collaborators", &P::collaborators), field("tracker_profile_id", &P::tracker_profile_id),
      field("default_expected_animal_count", &P::default_expected_animal_count, kDefault),
      field("default_tracking_subject_mode", &P::default_tracking_subject_mode, kDefault),
      field("external_tool_config_json", &P::external_tool_config_json),
      field("assay_sessions_json", &P::assay_sessions_json),
      field("assay_session_records_json", &P::assay_session_records_json));
};

template <>
struct RecordTraits<GroupMeta> {
  using G = GroupMeta;
  static constexpr std::string_view name = "GroupMeta";
  static constexpr auto fields =
      std::make_tuple(field("id", &G::id), field("name", &G::name), field("color", &G::color),
                      field("group_role", &G::group_role, kDefault),
                      field("expected_animal_count", &G::expected_animal_count, kDefault),
                      field("tracking_subject_mode", &G::tracking_subject_mode, kDefault), field("zones", &G::zones));
};

template <>
struct RecordTraits<VideoMeta> {
  using V = VideoMeta;
  static constexpr std::string_view name = "VideoMeta";
  static constexpr auto fields = std::make_tuple(
      field("id", &V::id), field("filename", &V::filename), field("status", &V::status), field("zones", &V::zones),
      field("created_at", &V::created_at), field("phase_segments_json", &V::phase_segments_json),
      field("assay_template_id", &V::assay_template_id), field("assay_session_record_id", &V::assay_session_record_id),
      field("review_status", &V::review_status), field("review_notes", &V::review_notes),
      field("review_annotations_json", &V::review_annotations_json), field("playback_status", &V::playback_status),
      field("playback_path", &V::playback_path), field("playback_created_at", &V::playback_created_at),
      field("playback_error", &V::playback_error), field("expected_animal_count", &V::expected_animal_count),
      field("tracking_subject_mode", &V::tracking_subject_mode));
};

// Writers: compact text, every key, absent values as null.
std::string serialize_project_meta(const ProjectMeta& project);
std::string serialize_group_meta(const GroupMeta& group);
// Parsing a video file and serializing the result can give a different text, because
// parse_video_meta_json adds grids to older plate-well zones.
std::string serialize_video_meta(const VideoMeta& video);

// Readers of whole texts: one record, then only white space. Failures are
// DecodeError with the reader's text and position.
ProjectMeta parse_project_meta_json(std::string_view text);
ProjectMeta deserialize_project_meta(Source& source);
GroupMeta parse_group_meta_json(std::string_view text);
// Video records also get the grids of older plate-well zones.
VideoMeta parse_video_meta_json(std::string_view text);

// File readers: the file error ("<system text> (os error N)") as a
// std::runtime_error, or the reader's DecodeError.
GroupMeta read_group_json(const std::string& group_folder);
// Takes the path of the file itself, not of a folder as read_group_json does: with one file per
// video, a folder alone would not say which is meant.
VideoMeta deserialize_video_meta(const std::string& path);
// A whole file as UTF-8 text, with the errors above.
std::string read_text_file(const std::string& path);

}  // namespace zorvela::records
