#pragma once
// The process groups of running tracking jobs, so that a worker ended by
// SIGTERM or SIGINT takes its jobs' whole trees with it, and a start after a
// hard kill can end a job process that outlived its worker.
#include <sys/types.h>

#include <string>

namespace zorvela::worker {

void register_job_group(pid_t group);
void unregister_job_group(pid_t group);
// SIGKILL to every registered group.
void end_job_groups();

// Blocks SIGTERM and SIGINT in this thread (and the threads it starts later)
// and starts a thread that, on either, ends the job groups and then ends the
// process as the signal would. Call before any other thread exists.
void install_termination_handler();

// Ends (with its process group) every process whose command line names this
// task file; true when one was found.
bool end_processes_running_task(const std::string& task_file);

}  // namespace zorvela::worker
