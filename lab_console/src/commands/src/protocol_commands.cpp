/*
 * Creates, lists, reads, changes and deletes protocols in the local store. Creating and updating
 * share one helper for the optional fields, so both accept the same set. Phases are not among
 * those fields: they are set through a command of their own. Arguments are decoded before the
 * store is opened.
 */
#include "commands/protocol_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "command_support.h"
#include "local_store/records_store.h"

namespace zorvela::commands {

namespace {

// Takes the input by value and gives it back with the five optional fields set; name and test_type
// pass through untouched. A field missing from the call ends up empty, whatever it held before.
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
  // Phases travel as JSON text and are not parsed here.
  auto phases = call.args.required<Text>("phasesJson");
  store::update_protocol_phases(open_store(), id, phases);
  return nullptr;
}

json::Value update_protocol(Call& call) {
  // The argument is called "id" here and in delete_protocol, but "protocolId" in get_protocol and
  // update_protocol_phases.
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

}  // namespace

void register_protocol_commands(CommandTable& table) {
  table.set_handler("local_create_protocol", create_protocol);
  table.set_handler("local_list_protocols", list_protocols);
  table.set_handler("local_get_protocol", get_protocol);
  table.set_handler("local_update_protocol_phases", update_protocol_phases);
  table.set_handler("local_update_protocol", update_protocol);
  table.set_handler("local_delete_protocol", delete_protocol);
}

}  // namespace zorvela::commands
