#pragma once
// Runs one task on the runtime and waits for it from a plain thread (tests,
// tools); the task's exception comes back here.
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "worker/runtime.h"

namespace zorvela::worker {

template <class T>
T run_task_sync(Task<T> task) {
  std::promise<std::exception_ptr> done;
  auto finished = done.get_future();
  std::optional<T> result;
  asio::co_spawn(
      Runtime::current().tasks(), [&]() -> Task<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { done.set_value(e); });
  if (auto e = finished.get()) std::rethrow_exception(e);
  return std::move(*result);
}

inline void run_task_sync(Task<void> task) {
  std::promise<std::exception_ptr> done;
  auto finished = done.get_future();
  asio::co_spawn(Runtime::current().tasks(), std::move(task), [&](std::exception_ptr e) { done.set_value(e); });
  if (auto e = finished.get()) std::rethrow_exception(e);
}

}  // namespace zorvela::worker
