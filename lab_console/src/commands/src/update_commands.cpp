/*
 * Runs a portable or desktop update for the page, letting at most one proceed at a time. Both
 * handlers go through apply_update, which claims the shared state under g_lock, runs the update
 * without the lock, then records Staged on success or Idle on failure.
 */
#include "commands/update_commands.h"

#include <mutex>

#include "command_support.h"

namespace zorvela::commands {

namespace {

// One update at a time, and none once one is staged: a second call would
// stage again, start a second helper and schedule a second exit.
enum class UpdateState { Idle, Running, Staged };

std::mutex g_lock;
UpdateState g_state = UpdateState::Idle;
std::optional<UpdateOverrides> g_overrides;

const char* kRunningText = "Another update is already being downloaded and staged.";
const char* kStagedText = "An update is already staged; Zorvela Dariza is restarting to apply it.";

using Apply = json::Value (*)(const json::Value&, const update::UpdateContext&, const update::UpdateSettings&);

json::Value apply_update(Call& call, Apply apply) {
  update::UpdateContext context;
  update::UpdateSettings settings;
  {
    // The lock covers only the claim and the copy of the settings, so a second call during a long
    // update is refused at once instead of waiting.
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_state == UpdateState::Running) throw CommandError(kRunningText);
    if (g_state == UpdateState::Staged) throw CommandError(kStagedText);
    g_state = UpdateState::Running;
    if (g_overrides) {
      settings = g_overrides->settings;
      context.executable = g_overrides->executable;
      context.launch_helper = g_overrides->launch_helper;
    } else {
      settings = update::default_update_settings();
    }
  }
  AppHandle* app = call.app;
  // Captures the app pointer by value rather than the call, so the callback does not depend on the
  // Call object; without an app it does nothing.
  context.schedule_exit = [app] {
    if (app) app->schedule_exit();
  };
  json::Value result;
  try {
    // The payload is read inside the try, so a request that throws here also returns the state to
    // Idle and a later attempt can run.
    result = apply(call.args.object_payload("request"), context, settings);
  } catch (...) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_state = UpdateState::Idle;
    throw;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  g_state = UpdateState::Staged;
  return result;
}

json::Value apply_portable_update(Call& call) { return apply_update(call, &update::local_apply_portable_update); }
json::Value apply_desktop_update(Call& call) { return apply_update(call, &update::local_apply_desktop_update); }

}  // namespace

void set_update_overrides_for_testing(std::optional<UpdateOverrides> overrides) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_overrides = std::move(overrides);
  // The only way back from Staged, which lets one test follow another in the same process.
  g_state = UpdateState::Idle;
}

void register_update_commands(CommandTable& table) {
  table.set_handler("local_apply_portable_update", apply_portable_update);
  table.set_handler("local_apply_desktop_update", apply_desktop_update);
}

}  // namespace zorvela::commands
