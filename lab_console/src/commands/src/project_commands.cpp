#include "commands/project_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "local_store/groups.h"
#include "local_store/projects.h"
#include "local_store/records_store.h"
#include "local_store/store.h"
#include "records/codec.h"
#include "records/store_records.h"

namespace zorvela::commands {

namespace {

using Text = std::string;
using OptText = std::optional<std::string>;

// Every command opens the store afresh; the store keeps no handle between calls.
store::LocalStore open_store() { return store::open_local_store(store::LocalStore{}); }

json::Value projects_json(const std::vector<store::ProjectRow>& rows) {
  json::Value out = json::Value::array();
  for (const auto& r : rows) out.push_back(store::project_row_json(r));
  return out;
}

json::Value groups_json(const std::vector<store::GroupRow>& rows) {
  json::Value out = json::Value::array();
  for (const auto& r : rows) out.push_back(store::group_row_json(r));
  return out;
}

json::Value zones_json(const std::vector<records::Zone>& zones) {
  json::Value out = json::Value::array();
  for (const auto& z : zones) out.push_back(records::to_tree(z));
  return out;
}

// ---- Projects ----

json::Value list_projects(Call&) { return projects_json(store::list_projects(open_store())); }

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
  u.external_tool_config_json = a.optional<Text>("externalToolConfigJson");
  u.assay_sessions_json = a.optional<Text>("assaySessionsJson");
  u.assay_session_records_json = a.optional<Text>("assaySessionRecordsJson");
  store::update_project_metadata(open_store(), project_id, u);
  return nullptr;
}

json::Value delete_agent_qa_project(Call& call) {
  call.args.required<Text>("projectId");
  call.args.required<Text>("requiredNamePrefix");
  throw CommandError("Agent QA cleanup is available only in development builds.");
}

// ---- Cloud binding ----

json::Value get_project_cloud_binding(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto binding = store::read_cloud_binding(open_store(), project_id);
  if (!binding) return nullptr;
  return store::cloud_binding_to_json(*binding);
}

json::Value save_project_cloud_binding(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto b = call.args.required<records::ProjectCloudBindingRecord>("binding");
  store::ProjectCloudBindingRecord record{b.cloudProjectId, b.cloudVersion, b.lastSyncedAt,
                                          b.sourceVideoPolicy, b.shareMode, b.workspaceId};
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
  return store::read_api_token(st, *store::api_token_entry());
}

json::Value clear_api_token(Call&) {
  store::LocalStore st = open_store();
  store::clear_api_token(st, *store::api_token_entry());
  return nullptr;
}

// ---- Groups ----

json::Value list_groups(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  return groups_json(store::list_groups(open_store(), project_id));
}

json::Value create_group(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto name = call.args.required<Text>("name");
  auto color = call.args.required<Text>("color");
  return store::group_row_json(store::create_group(open_store(), project_id, name, color));
}

json::Value rename_group(Call& call) {
  auto group_id = call.args.required<Text>("groupId");
  auto name = call.args.required<Text>("name");
  store::rename_group(open_store(), group_id, name);
  return nullptr;
}

json::Value set_group_role(Call& call) {
  auto group_id = call.args.required<Text>("groupId");
  auto role = call.args.required<Text>("groupRole");
  store::set_group_role(open_store(), group_id, role);
  return nullptr;
}

json::Value reorder_groups(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto ids = call.args.required<std::vector<Text>>("orderedIds");
  store::reorder_groups(open_store(), project_id, ids);
  return nullptr;
}

json::Value set_group_tracking_settings(Call& call) {
  auto group_id = call.args.required<Text>("groupId");
  auto count = call.args.required<std::int64_t>("expectedAnimalCount");
  auto mode = call.args.required<Text>("trackingSubjectMode");
  store::set_group_tracking_settings(open_store(), group_id, count, mode);
  return nullptr;
}

json::Value get_group_zones(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto group_id = call.args.required<Text>("groupId");
  return zones_json(store::read_group_zones(open_store(), project_id, group_id));
}

// ---- Subjects ----

json::Value create_subject(Call& call) {
  const Args& a = call.args;
  store::SubjectInput in;
  in.project_id = a.required<Text>("projectId");
  in.group_id = a.required<Text>("groupId");
  in.subject_code = a.required<Text>("subjectCode");
  in.species = a.optional<Text>("species");
  in.strain = a.optional<Text>("strain");
  in.age_days = a.optional<std::int64_t>("ageDays");
  in.weight_g = a.optional<double>("weightG");
  in.sex = a.optional<Text>("sex");
  in.treatment = a.optional<Text>("treatment");
  in.notes = a.optional<Text>("notes");
  return store::insert_subject(open_store(), in);
}

json::Value list_subjects(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto group_id = call.args.optional<Text>("groupId");
  return store::list_subjects(open_store(), project_id, group_id);
}

// ---- Protocols ----

store::ProtocolInput protocol_fields(const Args& a, store::ProtocolInput in) {
  in.duration_minutes = a.optional<std::int64_t>("durationMinutes");
  in.temperature_c = a.optional<double>("temperatureC");
  in.light_intensity = a.optional<Text>("lightIntensity");
  in.water_conditions = a.optional<Text>("waterConditions");
  in.description = a.optional<Text>("description");
  return in;
}

json::Value create_protocol(Call& call) {
  store::ProtocolInput in;
  in.name = call.args.required<Text>("name");
  in.test_type = call.args.required<Text>("testType");
  in = protocol_fields(call.args, std::move(in));
  return store::insert_protocol(open_store(), in);
}

json::Value list_protocols(Call&) { return store::list_protocols(open_store()); }

json::Value get_protocol(Call& call) {
  auto id = call.args.required<Text>("protocolId");
  return store::get_protocol(open_store(), id);
}

json::Value update_protocol_phases(Call& call) {
  auto id = call.args.required<Text>("protocolId");
  auto phases = call.args.required<Text>("phasesJson");
  store::update_protocol_phases(open_store(), id, phases);
  return nullptr;
}

json::Value update_protocol(Call& call) {
  auto id = call.args.required<Text>("id");
  store::ProtocolInput in;
  in.name = call.args.required<Text>("name");
  in.test_type = call.args.required<Text>("testType");
  in = protocol_fields(call.args, std::move(in));
  return store::update_protocol(open_store(), id, in);
}

json::Value delete_protocol(Call& call) {
  auto id = call.args.required<Text>("id");
  store::delete_protocol(open_store(), id);
  return nullptr;
}

// ---- Calibration, project zones, takes ----

json::Value get_calibration(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto cal = store::get_calibration(open_store(), project_id);
  return cal ? records::to_tree(*cal) : json::Value(nullptr);
}

json::Value get_project_zones(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  return zones_json(store::read_project_zones(open_store(), project_id));
}

json::Value list_multiview_takes(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto group_id = call.args.optional<Text>("groupId");
  return store::list_multiview_takes(open_store(), project_id, group_id);
}

json::Value delete_multiview_take(Call& call) {
  auto take_id = call.args.required<Text>("takeId");
  store::delete_multiview_take(open_store(), take_id);
  return nullptr;
}

}  // namespace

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
  table.set_handler("local_list_groups", list_groups);
  table.set_handler("local_create_group", create_group);
  table.set_handler("local_rename_group", rename_group);
  table.set_handler("local_set_group_role", set_group_role);
  table.set_handler("local_reorder_groups", reorder_groups);
  table.set_handler("local_set_group_tracking_settings", set_group_tracking_settings);
  table.set_handler("local_get_group_zones", get_group_zones);
  table.set_handler("local_create_subject", create_subject);
  table.set_handler("local_list_subjects", list_subjects);
  table.set_handler("local_create_protocol", create_protocol);
  table.set_handler("local_list_protocols", list_protocols);
  table.set_handler("local_get_protocol", get_protocol);
  table.set_handler("local_update_protocol_phases", update_protocol_phases);
  table.set_handler("local_update_protocol", update_protocol);
  table.set_handler("local_delete_protocol", delete_protocol);
  table.set_handler("local_get_calibration", get_calibration);
  table.set_handler("local_get_project_zones", get_project_zones);
  table.set_handler("local_list_multiview_takes", list_multiview_takes);
  table.set_handler("local_delete_multiview_take", delete_multiview_take);
}

}  // namespace zorvela::commands
