#pragma once
// Projects and their manifests, the cloud binding, the installation profile,
// the audit trail and the stored API token.
namespace zorvela::commands {

class CommandTable;

void register_project_commands(CommandTable& table);

}  // namespace zorvela::commands
