/*
 * Hands work to long-lived helper threads at two levels: Pool runs one job per lane, and Crew
 * splits a single step into chunks taken by its leader and whichever helpers are serving. Both
 * publish plain fields first and then one packed atomic word, and a thread must win a
 * compare-exchange on that word before it may read those fields. Exceptions are held until the
 * work is counted done, then rethrown on the calling thread. Each run or share must return before
 * the next begins on the same object.
 */
#include "onnx_executor_pool.h"

#include <omp.h>

#include <utility>

namespace zorvela::onnx::detail {

Pool::Pool(int helpers, bool spin) : spin_(spin), wakes_(static_cast<std::size_t>(helpers)) {
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this, i] { loop(i + 1); });
}

Pool::~Pool() {
  // Set before the bumps: a helper woken first would see no stop, sleep again and leave join
  // hanging.
  stop_.store(true);
  for (auto& w : wakes_) {
    w.word.fetch_add(1, std::memory_order_release);
    w.word.notify_one();
  }
  for (auto& t : threads_) t.join();
}

void Pool::run(int lanes, const std::function<void(int)>& job, bool every_lane) {
  job_ = &job;
  error_ = nullptr;
  finished_.store(0, std::memory_order_relaxed);
  generation_ = (generation_ + 1) & 0xffffffff;
  const int helpers = std::min(lanes - 1, static_cast<int>(wakes_.size()));
  // The join count and closed bit start at zero. With lanes = 3 and enough helpers the lanes field
  // holds 3, so lanes 1 and 2 may join.
  gate_.store(generation_ << kGenerationShift | static_cast<std::uint64_t>(helpers + 1) << kLanesShift,
              std::memory_order_release);
  for (int i = 1; i <= helpers; ++i) {
    auto& word = wakes_[static_cast<std::size_t>(i - 1)].word;
    word.fetch_add(1, std::memory_order_release);
    word.notify_one();
  }
  // Held back, because helpers may still be using the caller's job.
  std::exception_ptr mine;
  try {
    job(0);
  } catch (...) {
    mine = std::current_exception();
  }
  int joined = helpers;
  if (!every_lane) {
    std::uint64_t g = gate_.load(std::memory_order_acquire);
    // On success g is the word before closing, so its low bits count the joiners: if 2 of 3 woken
    // helpers joined, only 2 are waited for.
    while (!gate_.compare_exchange_weak(g, g | kClosed, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    joined = static_cast<int>(g & kJoined);
  }
  poll_while([&] { return finished_.load(std::memory_order_acquire) < joined; });
  for (int v = finished_.load(std::memory_order_acquire); v < joined; v = finished_.load(std::memory_order_acquire))
    finished_.wait(v, std::memory_order_acquire);
  job_ = nullptr;
  if (mine) std::rethrow_exception(mine);
  if (error_) std::rethrow_exception(error_);
}

void Pool::loop(int lane) {
  omp_set_num_threads(1);
  auto& word = wakes_[static_cast<std::size_t>(lane - 1)].word;
  std::uint32_t seen = 0;
  std::uint64_t last = ~std::uint64_t{0};  // the generation last joined: once a run
  for (;;) {
    seen = detail::await_change(word, seen, spin_);
    if (stop_.load()) return;
    std::uint64_t g = gate_.load(std::memory_order_acquire);
    bool joined = false;
    // A helper waking late from run 1 may join run 2 directly; run 2's own bump then wakes it
    // again, and last stops a second join.
    while (!(g & kClosed) && lane < gate_lanes(g) && g >> kGenerationShift != last) {
      if (gate_.compare_exchange_weak(g, g + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        joined = true;
        break;
      }
    }
    if (!joined) continue;  // a run closed before this helper woke: nothing of it is touched
    last = g >> kGenerationShift;
    try {
      (*job_)(lane);
    } catch (...) {
      std::lock_guard lock(error_mutex_);
      if (!error_) error_ = std::current_exception();
    }
    finished_.fetch_add(1, std::memory_order_acq_rel);
    finished_.notify_one();
  }
}

void Crew::work(std::uint64_t gen) {
  for (std::uint64_t s = state_.load(std::memory_order_acquire);;) {
    const std::uint64_t next = s >> kCountBits & kMask, count = s & kMask;
    if (s >> (kCountBits + kNextBits) != gen || next >= count) return;
    // For 100 tasks and 3 helpers a chunk is 100 / 16 = 6, and the last one is [96, 100).
    const std::uint64_t end =
        std::min<std::uint64_t>(count, next + static_cast<std::uint64_t>(chunk(static_cast<int>(count))));
    if (!state_.compare_exchange_weak(s, pack(gen, end, count), std::memory_order_acq_rel, std::memory_order_acquire))
      continue;
    // Taken: the leader waits for this chunk, so tasks_ stays this step's.
    try {
      tasks_(static_cast<int>(next), static_cast<int>(end));
    } catch (...) {
      // Counted done all the same: the leader rethrows it once the step is through.
      std::lock_guard lock(error_mutex_);
      if (!error_) error_ = std::current_exception();
    }
    const int n = static_cast<int>(end - next);
    if (done_.fetch_add(n, std::memory_order_acq_rel) + n == static_cast<int>(count)) done_.notify_one();
    s = state_.load(std::memory_order_acquire);
  }
}

void Crew::share(int count, TaskRange tasks) {
  if (helpers_ == 0 || count <= 1 || static_cast<std::uint64_t>(count) > kMask) {
    if (count > 0) tasks(0, count);
    return;
  }
  tasks_ = tasks;
  // Reset before state_ is published, or a quick helper's count would be lost and the leader would
  // wait forever.
  done_.store(0, std::memory_order_relaxed);
  gen_ = (gen_ + 1) & ((std::uint64_t{1} << (64 - kCountBits - kNextBits)) - 1);
  state_.store(pack(gen_, 0, static_cast<std::uint64_t>(count)), std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
  work(gen_);
  poll_while([&] { return done_.load(std::memory_order_acquire) != count; });
  for (int v = done_.load(std::memory_order_acquire); v != count; v = done_.load(std::memory_order_acquire))
    done_.wait(v, std::memory_order_acquire);
  std::lock_guard lock(error_mutex_);
  // The exchange clears the error so that the next step does not rethrow it.
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void Crew::serve() {
  std::uint32_t seen = 0;
  for (;;) {
    seen = detail::await_change(wake_, seen, spin_);
    if (closed_.load(std::memory_order_acquire)) return;
    // Bumps missed while busy collapse into one wake, so the generation comes from the current
    // state; a finished step yields no chunk.
    work(state_.load(std::memory_order_acquire) >> (kCountBits + kNextBits));
  }
}

void Crew::close() {
  closed_.store(true, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
}

}  // namespace zorvela::onnx::detail
