#pragma once
// The worker program's entry: runtime, logging, settings, context, job store
// (with interrupted jobs requeued), then the mode's service.
#include <functional>
#include <memory>

#include "worker/config.h"
#include "worker/job_store.h"
#include "worker/runtime.h"

namespace zorvela::worker {

// The process exit status: 0 service ended, 1 start-up or service error
// ("Error: " and the report on standard error), 2 usage error, 101 when the
// runtime or the logging cannot be set up.
// The mode's service with the shared context and store; returns when it ends.
using WorkerService = std::function<Task<void>(std::shared_ptr<const WorkerContext>, std::shared_ptr<JobStore>)>;
struct WorkerServices {
  WorkerService wnet;    // empty: not in this build
  WorkerService wcloud;  // empty: not in this build
};

int worker_process_main(int argc, char** argv, const WorkerServices& services);

// Throws WorkerError.
Task<void> worker_async_main(Config config, WorkerServices services);

}  // namespace zorvela::worker
