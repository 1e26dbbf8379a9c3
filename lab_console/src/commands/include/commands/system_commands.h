#pragma once
// Cameras, the computer's load and the zone overlay read off the page's thread.
#include "commands/dispatch.h"

namespace zorvela::commands {

void register_system_commands(CommandTable& table);

}  // namespace zorvela::commands
