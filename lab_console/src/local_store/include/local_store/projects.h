#pragma once
// Project folders: creation, opening with the version gate, project.json,
// the project manifest and the installation profile.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "local_store/store.h"
#include "records/project.h"

namespace zorvela::store {

inline constexpr const char* kProjectKind = "zorvela-fish-project";

// Free values written by the store: keys sorted at every depth.
std::string compact_sorted(const json::Value& value);

struct ProjectRow {
  std::string id, name, path, created_at, updated_at;
  std::optional<std::string> description, hypothesis, protocol_id, ethics_approval, principal_investigator, start_date,
      end_date;
};
json::Value project_row_json(const ProjectRow& row);

ProjectRow create_project_folder(const LocalStore& store, const std::string& name,
                                 const std::optional<std::string>& scenario_id);
ProjectRow open_project_folder(const LocalStore& store, const std::string& path);
std::vector<ProjectRow> list_projects(const LocalStore& store);

records::ProjectMeta read_project_json(const std::filesystem::path& project_folder);
void serialize_project_meta(const std::filesystem::path& project_folder, const records::ProjectMeta& meta);
void write_project_manifest(const std::filesystem::path& project_folder, const std::string& id, const std::string& name,
                            const std::string& created_at, const std::string& updated_at);
void set_manifest_profile_ref(const std::filesystem::path& project_folder, const std::string& profile_id,
                              const std::string& relative_path);
std::string installation_profile_path();

struct VersionTriple {
  unsigned long long major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};
VersionTriple parse_version_triple(const std::string& text, const std::string& label);
// Checks a manifest's text; throws StoreError with the gate's message.
void check_project_version_gate(const std::string& manifest_text);

struct ProjectMetadataUpdate {
  std::optional<std::string> name{}, description{}, hypothesis{}, protocol_id{}, ethics_approval{},
      principal_investigator{}, start_date{}, end_date{}, tracker_profile_id{};
  std::optional<std::int64_t> default_expected_animal_count{};
  std::optional<std::string> default_tracking_subject_mode{};
  std::optional<std::string> external_tool_config_json{}, assay_sessions_json{}, assay_session_records_json{};
};
void update_project_metadata(const LocalStore& store, const std::string& project_id,
                             const ProjectMetadataUpdate& update);
json::Value get_project_metadata(const LocalStore& store, const std::string& project_id);

// The project's folder, or StoreError("project not found").
std::filesystem::path require_project_folder(const LocalStore& store, const std::string& project_id);

std::vector<records::Zone> read_project_zones(const LocalStore& store, const std::string& project_id);
void set_project_zones(const LocalStore& store, const std::string& project_id, std::vector<records::Zone> zones);
std::optional<records::CalibrationData> get_calibration(const LocalStore& store, const std::string& project_id);
void set_calibration(const LocalStore& store, const std::string& project_id,
                     const records::CalibrationData& calibration);
void delete_calibration(const LocalStore& store, const std::string& project_id);

void save_installation_profile(const LocalStore& store, const std::string& project_id, const std::string& profile_json);
std::optional<std::string> get_installation_profile(const LocalStore& store, const std::string& project_id);
void clear_installation_profile(const LocalStore& store, const std::string& project_id);

std::int64_t clamp_animal_count(std::int64_t count);
std::string subject_mode_for_count(std::int64_t count);

}  // namespace zorvela::store
