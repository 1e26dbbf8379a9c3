#pragma once
// Camera streams: the listing with live status, start, rename, and the live
// tracking and recording commands that wait for the feed's confirmation.
#include "commands/dispatch.h"

namespace zorvela::commands {

void register_stream_commands(CommandTable& table);

}  // namespace zorvela::commands
