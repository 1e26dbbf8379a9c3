#pragma once
// Rows of the project store as the project commands return them, the cloud
// binding of a project, and the two lookups the open and take commands run.
#include <cstdint>
#include <optional>
#include <string>

#include "records/codec.h"

struct sqlite3;

namespace zorvela::records {

struct ProjectRecord {
  std::string id;
  std::string name;
  std::string path;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> description;
  std::optional<std::string> hypothesis;
  std::optional<std::string> protocol_id;
  std::optional<std::string> ethics_approval;
  std::optional<std::string> principal_investigator;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
};

struct MultiviewTakeRecord {
  std::string take_id;
  std::string project_id;
  std::string group_id;
  std::string payload_json;
  std::string created_at;
  std::string updated_at;
};

struct ProjectCloudBindingRecord {
  std::string cloudProjectId;
  std::int64_t cloudVersion = 0;
  std::string lastSyncedAt;
  std::string sourceVideoPolicy;
  std::string shareMode;
  std::optional<std::string> workspaceId;
};

template <>
struct RecordTraits<ProjectRecord> {
  using P = ProjectRecord;
  static constexpr std::string_view name = "ProjectRecord";
  static constexpr auto fields = std::make_tuple(
      field("id", &P::id), field("name", &P::name), field("path", &P::path), field("created_at", &P::created_at),
      field("updated_at", &P::updated_at), field("description", &P::description), field("hypothesis", &P::hypothesis),
      field("protocol_id", &P::protocol_id), field("ethics_approval", &P::ethics_approval),
      field("principal_investigator", &P::principal_investigator), field("start_date", &P::start_date),
      field("end_date", &P::end_date));
};

template <>
struct RecordTraits<MultiviewTakeRecord> {
  using M = MultiviewTakeRecord;
  static constexpr std::string_view name = "MultiviewTakeRecord";
  static constexpr auto fields =
      std::make_tuple(field("take_id", &M::take_id), field("project_id", &M::project_id),
                      field("group_id", &M::group_id), field("payload_json", &M::payload_json),
                      field("created_at", &M::created_at), field("updated_at", &M::updated_at));
};

template <>
struct RecordTraits<ProjectCloudBindingRecord> {
  using B = ProjectCloudBindingRecord;
  static constexpr std::string_view name = "ProjectCloudBindingRecord";
  static constexpr auto fields =
      std::make_tuple(field("cloudProjectId", &B::cloudProjectId), field("cloudVersion", &B::cloudVersion),
                      field("lastSyncedAt", &B::lastSyncedAt), field("sourceVideoPolicy", &B::sourceVideoPolicy),
                      field("shareMode", &B::shareMode), field("workspaceId", &B::workspaceId));
};

// "SELECT id, name, path, created_at, updated_at FROM projects WHERE id = ?1":
// the record with its seven metadata fields absent, or none. A database
// failure throws std::runtime_error with SQLite's text.
std::optional<ProjectRecord> project_row_by_id(sqlite3* db, const std::string& project_id);
// "SELECT created_at FROM multiview_takes WHERE take_id = ?1".
std::optional<std::string> read_take_created_at(sqlite3* db, const std::string& take_id);

}  // namespace zorvela::records
