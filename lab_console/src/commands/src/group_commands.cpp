/*
 * Answers the group and subject commands by passing their arguments on to the local store. A
 * handler first decodes what it needs from the call and only then opens the store, so a call with
 * a missing or mistyped argument fails before the store is touched. Nothing is kept here between
 * calls. Handlers that only change something answer with JSON null, the others with what the store
 * gave back.
 */
#include "commands/group_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_support.h"
#include "local_store/groups.h"
#include "local_store/records_store.h"

namespace zorvela::commands {

namespace {

// ---- Groups ----

json::Value list_groups(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  return json_array(store::list_groups(open_store(), project_id), store::group_row_json);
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
  // The position in the array is the new order. The list reaches the store exactly as sent, so
  // missing, unknown or repeated ids are for the store to deal with.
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

// ---- Subjects ----

json::Value create_subject(Call& call) {
  const Args& a = call.args;
  store::SubjectInput in;
  in.project_id = a.required<Text>("projectId");
  in.group_id = a.required<Text>("groupId");
  in.subject_code = a.required<Text>("subjectCode");
  // From here on a field may be left out: optional yields no value instead of failing the call, as
  // required does for the three fields above.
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
  // Without a groupId the store gets an empty optional, not an empty string, so "no group given"
  // stays distinct from a group id.
  auto group_id = call.args.optional<Text>("groupId");
  return store::list_subjects(open_store(), project_id, group_id);
}

}  // namespace

// Callers reach a handler by its string, so the functions may be renamed freely but the strings
// may not.
void register_group_commands(CommandTable& table) {
  table.set_handler("local_list_groups", list_groups);
  table.set_handler("local_create_group", create_group);
  table.set_handler("local_rename_group", rename_group);
  table.set_handler("local_set_group_role", set_group_role);
  table.set_handler("local_reorder_groups", reorder_groups);
  table.set_handler("local_set_group_tracking_settings", set_group_tracking_settings);
  table.set_handler("local_create_subject", create_subject);
  table.set_handler("local_list_subjects", list_subjects);
}

}  // namespace zorvela::commands
