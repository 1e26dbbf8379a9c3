#pragma once
// The video tracking jobs: start, restart, stop, status and the job list,
// over the runtime supervisor and the capture feed manager.
namespace zorvela::commands {

class CommandTable;
void register_tracking_job_commands(CommandTable& table);

}  // namespace zorvela::commands
