#pragma once
// One agent command (a behaviour analysis request) run by the agent entry
// module in a short-lived process; its reply envelope is the answer.
#include "commands/dispatch.h"

namespace zorvela::commands {

void register_agent_commands(CommandTable& table);

}  // namespace zorvela::commands
