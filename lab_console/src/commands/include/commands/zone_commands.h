#pragma once
// Zone lists of a project, a group and a video (read and write), and the
// project's calibration.

namespace zorvela::commands {

class CommandTable;
void register_zone_commands(CommandTable& table);

}  // namespace zorvela::commands
