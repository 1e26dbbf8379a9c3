#include "worker/wcloud.h"

#include "worker/error.h"

namespace zorvela::worker {

Task<void> cloud_worker_loop(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store) {
  (void)store;
  // The probe waits on a child process; keep it off the task threads.
  auto manifest = std::make_shared<RuntimeManifestRecord>();
  co_await run_blocking([&context, manifest] { *manifest = verify_scientific_runtime(*context); });
  throw error_from_message("wcloud service is not available in this build");
}

}  // namespace zorvela::worker
