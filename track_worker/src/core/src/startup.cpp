/*
 * Runs the worker process from signal setup to exit code. The main thread prepares runtime,
 * logging and configuration, starts one coroutine and blocks until it ends; the coroutine prepares
 * the context, loads the job store and runs the service for the configured mode. Exit code 101
 * means setup failed, 1 that the coroutine threw, and 0 that it finished.
 */
#include "worker/startup.h"

#include <cstdio>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "worker/context.h"
#include "worker/error.h"
#include "worker/job_processes.h"
#include "worker/logging.h"

namespace zorvela::worker {

Task<void> worker_async_main(Config config, WorkerServices services) {
  WorkerContext prepared;
  co_await run_blocking([&] { prepared = prepare_worker_context(std::move(config)); });
  auto context = std::make_shared<const WorkerContext>(std::move(prepared));
  std::shared_ptr<JobStore> store = co_await load_job_store(context->data_root);
  const WorkerService& service = context->mode == WorkerMode::Wnet ? services.wnet : services.wcloud;
  // A service left empty by the caller is reported as an error here, since calling an empty one
  // would not say which mode was asked for.
  if (!service)
    throw error_from_message(std::string(worker_mode_text(context->mode)) + " service is not available in this build");
  co_await service(std::move(context), std::move(store));
}

int worker_process_main(int argc, char** argv, const WorkerServices& services) {
  // Before any thread exists, so that every thread leaves the two signals to it.
  install_termination_handler();
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  }
  try {
    install_logging();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  }
  // A usage error or a help request ends the process inside.
  Config config = parse_worker_config(argc, argv);

  std::promise<std::exception_ptr> done;
  auto finished = done.get_future();
  // Receives a null pointer on success, or else the exception, which the promise carries to the
  // main thread.
  asio::co_spawn(runtime->tasks(), worker_async_main(std::move(config), services),
                 [&done](std::exception_ptr error) { done.set_value(error); });
  std::exception_ptr error = finished.get();
  // Joins the pool threads while done is still alive. Left to scope exit, done would be destroyed
  // first, being declared after runtime.
  runtime.reset();
  if (!error) return 0;
  std::string report;
  try {
    std::rethrow_exception(error);
  } catch (const WorkerError& e) {
    // WorkerError has its own handler so that its causes are printed too.
    report = report_text(e);
  } catch (const std::exception& e) {
    report = e.what();
  }
  std::string line = "Error: " + report + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace zorvela::worker
