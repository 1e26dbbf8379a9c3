/*
 * Serves three runtime commands by reading their arguments, passing them to supervisor functions
 * and returning the answer through value_or_fail. Nothing is kept here between calls.
 * register_tracking_batch_commands ties the handlers to their command names.
 */
#include "commands/tracking_batch_commands.h"

#include <cstdint>

#include "command_support.h"
#include "runtime_supervisor/supervisor.h"

namespace zorvela::commands {

namespace {

json::Value start_tracking_batch(Call& call) {
  auto& sup = supervisor_of(call);
  auto plan = call.args.required<Text>("planJson");
  return value_or_fail(supervisor::start_tracking_batch(sup, plan));
}

json::Value cancel_tracking_batch(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  // The argument is read before this check, while the other two handlers look up the supervisor
  // first, so the order decides which failure is met first.
  if (!call.app || !call.app->state().supervisor) throw CommandError(std::string(supervisor::kStateUnavailable));
  return value_or_fail(supervisor::cancel_tracking_batch(*call.app->state().supervisor, project_id));
}

json::Value runtime_snapshot(Call& call) {
  auto& sup = supervisor_of(call);
  auto project_id = call.args.optional<Text>("projectId");
  auto since = call.args.optional<std::uint64_t>("sinceRevision");
  return value_or_fail(supervisor::build_runtime_snapshot(sup, project_id, since));
}

}  // namespace

void register_tracking_batch_commands(CommandTable& table) {
  table.set_handler("local_runtime_start_tracking_batch", start_tracking_batch);
  table.set_handler("local_runtime_cancel_tracking_batch", cancel_tracking_batch);
  table.set_handler("local_runtime_snapshot", runtime_snapshot);
}

}  // namespace zorvela::commands
