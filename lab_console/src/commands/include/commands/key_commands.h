#pragma once
// Assistant provider keys and paired LAN workers' credentials, kept in the
// desktop's credential store; no command hands a stored key back.
#include "commands/dispatch.h"

namespace zorvela::commands {

void register_key_commands(CommandTable& table);

}  // namespace zorvela::commands
