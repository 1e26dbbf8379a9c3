#pragma once
// The scenario registry as the page sees it: the catalog with the installed
// packages, a package's report plug-in files, and package removal.
namespace zorvela::commands {

class CommandTable;

void register_scenario_commands(CommandTable& table);

}  // namespace zorvela::commands
