#pragma once
// The smaller record families: subjects, protocols, multi-view takes, the
// audit trail, the cloud binding in the project manifest, and the API token.
// Replies are JSON values with their members in reply order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "credentials/credential_store.h"
#include "local_store/store.h"

namespace zorvela::store {

struct SubjectInput {
  std::string project_id, group_id, subject_code;
  std::optional<std::string> species{}, strain{};
  std::optional<std::int64_t> age_days{};
  std::optional<double> weight_g{};
  std::optional<std::string> sex{}, treatment{}, notes{};
};
json::Value insert_subject(const LocalStore& store, const SubjectInput& input);
json::Value list_subjects(const LocalStore& store, const std::string& project_id,
                          const std::optional<std::string>& group_id);

struct ProtocolInput {
  std::string name, test_type;
  std::optional<std::int64_t> duration_minutes{};
  std::optional<double> temperature_c{};
  std::optional<std::string> light_intensity{}, water_conditions{}, description{};
};
json::Value insert_protocol(const LocalStore& store, const ProtocolInput& input);
json::Value list_protocols(const LocalStore& store);
json::Value get_protocol(const LocalStore& store, const std::string& protocol_id);
json::Value update_protocol(const LocalStore& store, const std::string& id, const ProtocolInput& input);
void update_protocol_phases(const LocalStore& store, const std::string& protocol_id, const std::string& phases_json);
void delete_protocol(const LocalStore& store, const std::string& id);

json::Value save_multiview_take(const LocalStore& store, const std::string& project_id, const std::string& take_json);
json::Value list_multiview_takes(const LocalStore& store, const std::string& project_id,
                                 const std::optional<std::string>& group_id);
void delete_multiview_take(const LocalStore& store, const std::string& take_id);

void create_audit_entry(const LocalStore& store, const std::string& entity_type, const std::string& entity_id,
                        const std::string& action, const std::optional<std::string>& changes);
json::Value list_audit_trail(const LocalStore& store, const std::string& entity_type, const std::string& entity_id);

struct ProjectCloudBindingRecord {
  std::string cloud_project_id;
  std::int64_t cloud_version = 0;
  std::string last_synced_at, source_video_policy, share_mode;
  std::optional<std::string> workspace_id{};
};
// Reads the record from a JSON value (unknown members skipped); throws StoreError with the reader's text.
ProjectCloudBindingRecord cloud_binding_from_json(const json::Value& value);
json::Value cloud_binding_to_json(const ProjectCloudBindingRecord& record);
ProjectCloudBindingRecord validate_cloud_binding(ProjectCloudBindingRecord record);
std::optional<ProjectCloudBindingRecord> read_cloud_binding(const LocalStore& store, const std::string& project_id);
ProjectCloudBindingRecord save_cloud_binding(const LocalStore& store, const std::string& project_id,
                                             const ProjectCloudBindingRecord& record);

// The API token lives in the desktop's credential store; the settings table
// is only read for a token an older release left there, and cleared.
using credentials::CredentialStore;
std::unique_ptr<CredentialStore> api_token_entry();
std::string read_api_token(const LocalStore& store, CredentialStore& credentials);
void store_api_token(const LocalStore& store, CredentialStore& credentials, const std::string& token);
void clear_api_token(const LocalStore& store, CredentialStore& credentials);

// The project manifest's layout: two-space indentation, keys in byte order.
std::string manifest_text(const json::Value& document);

}  // namespace zorvela::store
