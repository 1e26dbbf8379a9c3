#include "onnx_executor_pool.h"

#include <omp.h>

namespace zorvela::onnx::detail {

Pool::Pool(int helpers, bool spin) : spin_(spin), wakes_(static_cast<std::size_t>(helpers)) {
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this, i] { loop(i + 1); });
}

Pool::~Pool() {
  stop_.store(true);
  for (auto& w : wakes_) {
    w.word.fetch_add(1, std::memory_order_release);
    w.word.notify_one();
  }
  for (auto& t : threads_) t.join();
}

void Pool::run(int lanes, const std::function<void(int)>& job) {
  job_ = &job;
  error_ = nullptr;
  pending_.store(lanes - 1, std::memory_order_relaxed);
  for (int i = 1; i < lanes; ++i) {
    auto& word = wakes_[static_cast<std::size_t>(i - 1)].word;
    word.fetch_add(1, std::memory_order_release);
    word.notify_one();
  }
  std::exception_ptr mine;
  try {
    job(0);
  } catch (...) {
    mine = std::current_exception();
  }
  poll_while([&] { return pending_.load(std::memory_order_acquire) != 0; });
  for (int v = pending_.load(std::memory_order_acquire); v != 0; v = pending_.load(std::memory_order_acquire))
    pending_.wait(v, std::memory_order_acquire);
  job_ = nullptr;
  if (mine) std::rethrow_exception(mine);
  if (error_) std::rethrow_exception(error_);
}

void Pool::loop(int lane) {
  omp_set_num_threads(1);
  auto& word = wakes_[static_cast<std::size_t>(lane - 1)].word;
  std::uint32_t seen = 0;
  for (;;) {
    poll_while([&] { return word.load(std::memory_order_acquire) == seen; });
    for (std::uint32_t v = word.load(std::memory_order_acquire); v == seen; v = word.load(std::memory_order_acquire))
      word.wait(v, std::memory_order_acquire);
    seen = word.load(std::memory_order_acquire);
    if (stop_.load()) return;
    try {
      (*job_)(lane);
    } catch (...) {
      std::lock_guard lock(error_mutex_);
      if (!error_) error_ = std::current_exception();
    }
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
  }
}

}  // namespace zorvela::onnx::detail
