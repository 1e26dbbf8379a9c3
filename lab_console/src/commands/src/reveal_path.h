#pragma once
// Showing a file or folder selected in the user's file manager.
#include "base/json.h"
#include "commands/dispatch.h"

namespace zorvela::commands {

// `path` must exist (links followed). The file manager of the session bus is
// asked to show it; without one, its folder is opened with xdg-open. The path
// is always handed over as one argument, never inside a command text.
json::Value reveal_path(Call& call);

}  // namespace zorvela::commands
