#pragma once
// The pipeline demo project and one outside tool's sample output.
#include "commands/dispatch.h"

namespace zorvela::commands {

void register_pipeline_demo_commands(CommandTable& table);

}  // namespace zorvela::commands
