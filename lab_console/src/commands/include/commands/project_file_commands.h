#pragma once
// Files inside a project folder, named by paths relative to it: list, read,
// write and resolve, each refusing a path that leaves the project.
#include "commands/dispatch.h"

namespace zorvela::commands {

void register_project_file_commands(CommandTable& table);

}  // namespace zorvela::commands
