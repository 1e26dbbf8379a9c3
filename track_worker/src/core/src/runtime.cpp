/*
 * Owns two thread pools, one for coroutines and one for blocking calls, and allows one runtime at
 * a time in the process. The constructor publishes it through g_current and the destructor
 * withdraws it.
 */
#include "worker/runtime.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace zorvela::worker {

namespace {
Runtime* g_current = nullptr;

std::size_t task_threads() {
  if (const char* v = std::getenv("ZORVELA_WORKER_THREADS")) {
    try {
      long n = std::stol(v);
      // "4" gives 4 threads, while "0", "2000" or "abc" fall through to the hardware count.
      if (n > 0 && n <= 1024) return static_cast<std::size_t>(n);
    } catch (const std::exception&) {
    }
  }
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown.
  return n ? n : 1;
}
}  // namespace

Runtime::Runtime() {
  if (g_current) throw std::runtime_error("an asynchronous runtime already exists in this process");
  tasks_ = std::make_unique<asio::thread_pool>(task_threads());
  blocking_ = std::make_unique<asio::thread_pool>(8);
  g_current = this;
}

Runtime::~Runtime() {
  // Both pools are stopped before either is joined, so join does not wait for queued work. The
  // pointer is cleared last, once no pool thread can still ask for it.
  stop();
  tasks_->join();
  blocking_->join();
  g_current = nullptr;
}

void Runtime::stop() {
  tasks_->stop();
  blocking_->stop();
}

Runtime& Runtime::ensure() {
  if (g_current) return *g_current;
  static Runtime made;
  return made;
}

Runtime& Runtime::current() {
  if (!g_current) throw std::logic_error("no asynchronous runtime in this process");
  return *g_current;
}

}  // namespace zorvela::worker
