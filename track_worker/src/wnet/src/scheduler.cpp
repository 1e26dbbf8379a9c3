#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "worker/error.h"
#include "worker/logging.h"
#include "worker/store.h"
#include "worker/wnet.h"

namespace zorvela::worker {

namespace {

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// One job: running mark, the run with its progress applied, the outcome recorded.
Task<void> run_one(const LocalJob& queued, std::shared_ptr<const WorkerContext> context,
                   std::shared_ptr<JobStore> store) {
  // A failed save of the running mark is dropped and the job is not run; its
  // "running" stays in memory until a restart puts it back in the queue.
  std::optional<LocalJob> started;
  try {
    started = co_await update_job(store, queued.id, start_if_queued);
  } catch (const WorkerError&) {
    co_return;
  }
  if (!started || started->status != kRunning) co_return;
  // Every path out of here is the job's end: reports still waiting are dropped.
  JobProgress progress = job_progress(co_await asio::this_coro::executor, store, started->id);
  struct Ended {
    std::function<void()> stop;
    ~Ended() { stop(); }
  } ended{progress.stop};
  std::optional<std::string> failure;
  std::optional<TrackingOutcome> outcome;
  try {
    outcome = co_await run_tracking_job(queued, context, store, progress.sink);
  } catch (const WorkerError& e) {
    failure = full_text(e);
  }
  JobChange end;
  if (outcome) {
    end = [&outcome](LocalJob& j) {
      if (j.status != kRunning) return;
      j.status = std::string(kSucceeded);
      j.progress_percent = 100.0;
      j.error.reset();
      j.processed_frames = outcome->processed_frames;
      j.compute_ms = outcome->compute_ms;
      j.detector_id = outcome->detector_id;
      j.runtime_device = outcome->runtime_device;
      j.diagnostics = outcome->diagnostics;
      j.artifacts = outcome->artifacts;
    };
  } else {
    end = [&failure](LocalJob& j) {
      if (j.status != kRunning) return;
      j.status = std::string(kFailed);
      j.error = *failure;
    };
  }
  // A failed save is dropped: the change stays in memory and reaches the
  // disk with the next save that succeeds.
  std::optional<LocalJob> done;
  try {
    done = co_await update_job(store, started->id, end);
  } catch (const WorkerError&) {
    co_return;
  }
  if (outcome && done && done->status == kSucceeded) {
    try {
      co_await credit_client_frames(store, done->client_id, outcome->processed_frames);
    } catch (const WorkerError&) {
    }
  }
}

}  // namespace

JobProgress job_progress(asio::any_io_executor executor, std::shared_ptr<JobStore> store, std::string job_id) {
  // One report at a time, in the order sent; the runner never waits for them.
  auto order = std::make_shared<AsyncMutex>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  JobProgress out;
  out.sink = [executor, store, job_id, order, ended](const TrackingProgress& p) {
    asio::co_spawn(
        executor,
        [store, job_id, p, order, ended]() -> Task<void> {
          auto g = co_await order->lock();
          co_await record_job_progress(store, job_id, p.progress_percent, p.frames, ended.get());
        },
        asio::detached);
  };
  out.stop = [ended] { ended->store(true); };
  return out;
}

Task<void> run_job_scheduler(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store) {
  std::optional<std::chrono::steady_clock::time_point> last_sweep;
  while (true) {
    const auto now = store->monotonic();
    if (!last_sweep || now - *last_sweep >= std::chrono::seconds(60)) {
      try {
        co_await sweep_worker_storage(store);
      } catch (const WorkerError& e) {
        log_event(LogLevel::Warn, "wnet::jobs", "worker storage sweep failed", {{"error", short_text(e)}});
      }
      // The next one is due a minute after this one ended.
      last_sweep = store->monotonic();
    }
    std::optional<LocalJob> next;
    try {
      next = co_await next_queued_job(store);
    } catch (const std::exception&) {
    }
    if (next) {
      co_await run_one(*next, context, store);
      continue;
    }
    co_await pause(std::chrono::milliseconds(500));
  }
}

}  // namespace zorvela::worker
