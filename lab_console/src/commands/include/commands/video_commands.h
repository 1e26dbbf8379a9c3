#pragma once
// Videos of a group: listing, detail, registration and import (one or many),
// playback retry, track listing, removal, and the review, tracking, session
// and record fields of one video.

namespace zorvela::commands {

class CommandTable;
void register_video_commands(CommandTable& table);

}  // namespace zorvela::commands
