#pragma once
// Experiment protocols: create, list, read, update (with their phases), delete.
namespace zorvela::commands {

class CommandTable;
void register_protocol_commands(CommandTable& table);

}  // namespace zorvela::commands
