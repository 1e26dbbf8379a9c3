#pragma once
// Groups of a project, their order, role and tracking settings, and the
// subjects (animals) of a group.
namespace zorvela::commands {

class CommandTable;
void register_group_commands(CommandTable& table);

}  // namespace zorvela::commands
