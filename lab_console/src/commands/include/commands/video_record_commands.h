#pragma once
// The video import, removal and review-settings commands of a group.
namespace zorvela::commands {

class CommandTable;

void register_video_record_commands(CommandTable& table);

}  // namespace zorvela::commands
