#include "commands/dispatch.h"

#include <exception>
#include <memory>

namespace zorvela::commands {

// The page parses replies with a strict JSON reader: a reading that is not a
// finite number goes out as null rather than as a NaN or Infinity token.
json::WriteOptions reply_form() {
  json::WriteOptions o = json::compact(false);
  o.non_finite = json::NonFinite::Null;
  return o;
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::string not_available_text(std::string_view command) {
  return "Command " + std::string(command) + " is not available yet in this build";
}

Reply run_command(const CommandEntry& entry, const std::string& command, const std::optional<json::Value>& payload,
                  AppHandle* app) {
  Reply reply;
  if (!entry.handler) {
    reply.error = not_available_text(command);
    return reply;
  }
  try {
    Call call{command, Args(command, payload), app};
    json::Value result = entry.handler(call);
    reply.json = call.answer_text ? std::move(*call.answer_text) : json::dumps(result, reply_form());
    reply.ok = true;
  } catch (const ArgError& e) {
    reply.error = e.what();
  } catch (const CommandError& e) {
    reply.error = e.what();
  } catch (const std::exception& e) {
    // A fault inside a command body must still answer the call.
    reply.error = e.what();
  }
  return reply;
}

bool Dispatcher::invoke_dispatch(Invoke& invoke) const {
  const CommandEntry* entry = table_.find(invoke.command);
  if (!entry) return false;
  if (entry->mode == Mode::Sync || !async_) {
    auto resolver = std::move(invoke.resolver);
    resolver(run_command(*entry, invoke.command, invoke.payload, invoke.app));
    return true;
  }
  // The whole invoke moves into the task; the dispatcher keeps no handle to it.
  auto moved = std::make_shared<Invoke>(std::move(invoke));
  async_([entry, moved] {
    auto resolver = std::move(moved->resolver);
    resolver(run_command(*entry, moved->command, moved->payload, moved->app));
  });
  return true;
}

void Dispatcher::dispatch_or_reject(Invoke invoke) const {
  if (invoke_dispatch(invoke)) return;
  Reply reply;
  reply.error = not_found_text(invoke.command);
  if (invoke.resolver) invoke.resolver(std::move(reply));
}

}  // namespace zorvela::commands
