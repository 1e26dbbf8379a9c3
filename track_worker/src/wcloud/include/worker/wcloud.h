#pragma once
// Cloud mode: verifies the scientific runtime once, before any contact with
// the cloud service. The claim loop itself is not in this build yet, so the
// service ends with its "not available" error after the verification.
#include <memory>

#include "worker/job_store.h"
#include "worker/manifest.h"
#include "worker/runtime.h"

namespace zorvela::worker {

Task<void> cloud_worker_loop(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store);

}  // namespace zorvela::worker
