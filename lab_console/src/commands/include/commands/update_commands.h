#pragma once
// Applying a signed release that the page found: verify, download, stage,
// hand over to the apply helper and let the shell end the program.
#include <filesystem>
#include <functional>
#include <optional>

#include "portable_update/download_update.h"

namespace zorvela::commands {

class CommandTable;

// Test-only: what the update commands use in place of the build's settings,
// the running executable and the real helper launch. Setting (or clearing)
// it also forgets an update staged earlier in this process.
struct UpdateOverrides {
  update::UpdateSettings settings;
  std::filesystem::path executable;
  std::function<void(const update::PortableApplyPlan&)> launch_helper;
};
void set_update_overrides_for_testing(std::optional<UpdateOverrides> overrides);

void register_update_commands(CommandTable& table);

}  // namespace zorvela::commands
