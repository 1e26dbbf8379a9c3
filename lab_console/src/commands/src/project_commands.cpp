/*
 * Serves the commands on projects: their folders and metadata, cloud binding, installation
 * profile, audit trail and API token. Arguments are decoded before the store is opened, so a
 * malformed call never reaches it. The work itself is done by the store functions; the code here
 * maps argument names to their parameters and their results to JSON. Absent bindings and profiles
 * are answered with JSON null, which is also the answer of commands that only change something.
 */
#include "commands/project_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "command_support.h"
#include "local_store/projects.h"
#include "local_store/records_store.h"
#include "records/codec.h"
#include "records/store_records.h"

namespace zorvela::commands {

namespace {

// ---- Projects ----

json::Value list_projects(Call&) { return json_array(store::list_projects(open_store()), store::project_row_json); }

// Answers with the row of the new project in the same form that list_projects and open_project
// use, so a caller can treat all three alike.
json::Value create_project(Call& call) {
  auto name = call.args.required<Text>("name");
  auto scenario = call.args.required<Text>("scenarioId");
  return store::project_row_json(store::create_project_folder(open_store(), name, scenario));
}

json::Value open_project(Call& call) {
  auto path = call.args.required<Text>("path");
  return store::project_row_json(store::open_project_folder(open_store(), path));
}

json::Value get_project_metadata(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  return store::get_project_metadata(open_store(), project_id);
}

json::Value update_project_metadata(Call& call) {
  const Args& a = call.args;
  auto project_id = a.required<Text>("projectId");
  store::ProjectMetadataUpdate u;
  // Each field is optional on its own: one that is left out arrives at the store as an empty
  // optional, which differs from an empty string. Only projectId must be present.
  u.name = a.optional<Text>("name");
  u.description = a.optional<Text>("description");
  u.hypothesis = a.optional<Text>("hypothesis");
  u.protocol_id = a.optional<Text>("protocolId");
  u.ethics_approval = a.optional<Text>("ethicsApproval");
  u.principal_investigator = a.optional<Text>("principalInvestigator");
  u.start_date = a.optional<Text>("startDate");
  u.end_date = a.optional<Text>("endDate");
  u.tracker_profile_id = a.optional<Text>("trackerProfileId");
  u.default_expected_animal_count = a.optional<std::int64_t>("defaultExpectedAnimalCount");
  u.default_tracking_subject_mode = a.optional<Text>("defaultTrackingSubjectMode");
  // The three JSON fields are handed over as plain text; nothing here parses them or looks at
  // their structure.
  u.external_tool_config_json = a.optional<Text>("externalToolConfigJson");
  u.assay_sessions_json = a.optional<Text>("assaySessionsJson");
  u.assay_session_records_json = a.optional<Text>("assaySessionRecordsJson");
  store::update_project_metadata(open_store(), project_id, u);
  return nullptr;
}

// Never deletes anything: it always throws and never opens the store. The two arguments are still
// decoded, with their values dropped, so a call that lacks one fails with the argument error and
// not with the text below.
json::Value delete_agent_qa_project(Call& call) {
  call.args.required<Text>("projectId");
  call.args.required<Text>("requiredNamePrefix");
  throw CommandError("Agent QA cleanup is available only in development builds.");
}

// ---- Cloud binding ----

json::Value get_project_cloud_binding(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  // An empty result means the project has no binding. It is answered with null and must be tested
  // before the dereference below.
  auto binding = store::read_cloud_binding(open_store(), project_id);
  if (!binding) return nullptr;
  return store::cloud_binding_to_json(*binding);
}

json::Value save_project_cloud_binding(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  // Two types share this name: the records one is decoded from the call, the store one is what
  // gets saved.
  auto b = call.args.required<records::ProjectCloudBindingRecord>("binding");
  // Filled by position, not by name. The order here must match the member order of the store type;
  // swapping two members of the same type there would still compile and mix up their values.
  store::ProjectCloudBindingRecord record{b.cloudProjectId,    b.cloudVersion, b.lastSyncedAt,
                                          b.sourceVideoPolicy, b.shareMode,    b.workspaceId};
  // The answer is built from what the store returns after saving, not from the record that was
  // sent in.
  return store::cloud_binding_to_json(store::save_cloud_binding(open_store(), project_id, record));
}

// ---- Installation profile ----

json::Value save_installation_profile(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto profile = call.args.required<Text>("profileJson");
  store::save_installation_profile(open_store(), project_id, profile);
  return nullptr;
}

json::Value get_installation_profile(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto text = store::get_installation_profile(open_store(), project_id);
  // The profile goes back as one JSON string, the way save_installation_profile received it, and
  // is not expanded into an object. Both branches are wrapped in json::Value because the
  // conditional needs a common type.
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value clear_installation_profile(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  store::clear_installation_profile(open_store(), project_id);
  return nullptr;
}

// ---- Audit trail ----

json::Value create_audit_log(Call& call) {
  auto entity_type = call.args.required<Text>("entityType");
  auto entity_id = call.args.required<Text>("entityId");
  auto action = call.args.required<Text>("action");
  // The only optional part of an entry: an action may be logged without a description of its
  // changes.
  auto changes = call.args.optional<Text>("changes");
  store::create_audit_entry(open_store(), entity_type, entity_id, action, changes);
  return nullptr;
}

json::Value get_audit_trail(Call& call) {
  auto entity_type = call.args.required<Text>("entityType");
  auto entity_id = call.args.required<Text>("entityId");
  return store::list_audit_trail(open_store(), entity_type, entity_id);
}

// ---- API token ----

json::Value get_api_token(Call&) {
  store::LocalStore st = open_store();
  // Reading takes both the store and the credential entry, the same pair that clear_api_token
  // works on. The entry is obtained for this one call and not kept.
  return store::read_api_token(st, *store::api_token_entry());
}

json::Value clear_api_token(Call&) {
  store::LocalStore st = open_store();
  store::clear_api_token(st, *store::api_token_entry());
  return nullptr;
}

}  // namespace

// Ties each public command name to its handler. The strings are the interface to callers; a
// handler without a line here cannot be reached, since all of them are local to this file.
void register_project_commands(CommandTable& table) {
  table.set_handler("local_list_projects", list_projects);
  table.set_handler("local_create_project", create_project);
  table.set_handler("local_open_project", open_project);
  table.set_handler("local_get_project_metadata", get_project_metadata);
  table.set_handler("local_update_project_metadata", update_project_metadata);
  table.set_handler("local_delete_agent_qa_project", delete_agent_qa_project);
  table.set_handler("local_get_project_cloud_binding", get_project_cloud_binding);
  table.set_handler("local_save_project_cloud_binding", save_project_cloud_binding);
  table.set_handler("local_save_installation_profile", save_installation_profile);
  table.set_handler("local_get_installation_profile", get_installation_profile);
  table.set_handler("local_clear_installation_profile", clear_installation_profile);
  table.set_handler("local_create_audit_log", create_audit_log);
  table.set_handler("local_get_audit_trail", get_audit_trail);
  table.set_handler("local_get_api_token", get_api_token);
  table.set_handler("local_clear_api_token", clear_api_token);
}

}  // namespace zorvela::commands
