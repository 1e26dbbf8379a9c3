#pragma once
// Picking a JSON file, picking videos and saving an export through the
// shell's native file dialogs.
#include <cstddef>

namespace zorvela::commands {

class CommandTable;

inline constexpr std::size_t kMaxPickedJsonBytes = 2097152;
inline constexpr std::size_t kMaxSavedTextBytes = 33554432;

void register_dialog_commands(CommandTable& table);

}  // namespace zorvela::commands
