#include "worker/wcloud.h"

#include "worker/cloud.h"

namespace zorvela::worker {

Task<void> cloud_worker_loop(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store) {
  co_await cloud_worker_loop(std::move(context), std::move(store), CloudSettings{});
}

}  // namespace zorvela::worker
