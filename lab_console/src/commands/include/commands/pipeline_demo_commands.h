#pragma once
// The pipeline demo project and the outside tools' sample outputs and checks.
#include "commands/dispatch.h"

namespace zorvela::commands {

void register_pipeline_demo_commands(CommandTable& table);

}  // namespace zorvela::commands
