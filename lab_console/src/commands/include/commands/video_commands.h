#pragma once
// Videos of a group: listing, detail, registration and import, playback
// retry, track listing, and the session and record fields of one video.

namespace zorvela::commands {

class CommandTable;
void register_video_commands(CommandTable& table);

}  // namespace zorvela::commands
