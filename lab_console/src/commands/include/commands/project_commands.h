#pragma once
// The project records commands: projects and their manifests, groups,
// subjects, protocols, the audit trail, the cloud binding, the installation
// profile, calibration and zone reads and multi-view takes.
namespace zorvela::commands {

class CommandTable;

void register_project_commands(CommandTable& table);

}  // namespace zorvela::commands
