#pragma once
// Project tracking batches of the runtime supervisor and its snapshot.
namespace zorvela::commands {

class CommandTable;
void register_tracking_batch_commands(CommandTable& table);

}  // namespace zorvela::commands
