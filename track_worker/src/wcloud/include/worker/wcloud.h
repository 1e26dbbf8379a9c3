#pragma once
// Cloud mode's entry: the loop with the service's own periods and limits.
#include <memory>
#include <utility>

#include "worker/config.h"
#include "worker/job_store.h"
#include "worker/runtime.h"

namespace zorvela::worker {

Task<void> cloud_worker_loop(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store);

}  // namespace zorvela::worker
