#pragma once
// The executor's thread pool, and the share-out of a plain step's tasks over it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvela::onnx::detail {

// About a tenth of a millisecond of polling where spinning is allowed: enough
// for the next run of a tight loop, too short to hold a core another program
// waits for. Without: a few microseconds, for work that is all but there.
template <class Busy>
void poll_while(bool spin, Busy busy) {
  const int polls = spin ? 4000 : 256;
  for (int k = 0; k < polls && busy(); ++k) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
}

// Waits until word differs from seen (polling first, then sleeping on it) and
// returns its new value.
inline std::uint32_t await_change(const std::atomic<std::uint32_t>& word, std::uint32_t seen, bool spin) {
  poll_while(spin, [&] { return word.load(std::memory_order_acquire) == seen; });
  for (std::uint32_t v = word.load(std::memory_order_acquire); v == seen; v = word.load(std::memory_order_acquire))
    word.wait(v, std::memory_order_acquire);
  return word.load(std::memory_order_acquire);
}

// Helper threads the executor owns. Each runs its share of a run's items with
// one OpenMP thread (or a small team), so no primitive waits long at a team
// barrier for a thread the scheduler has put aside on a busy machine. With
// spinning allowed an idle helper (and the caller waiting for the helpers)
// polls for a short while before it sleeps, as ONNX Runtime's pool threads do;
// without, they poll only a few microseconds. Each helper sleeps on a word of
// its own that the caller bumps: a run wakes only the helpers it uses, and
// all of them at once. (Woken through one mutex, they had to take it in turn,
// and on a busy machine each one's wait for a core came after the last's.)
class Pool {
 public:
  Pool(int helpers, bool spin);
  ~Pool();
  int helpers() const { return static_cast<int>(threads_.size()); }

  // job(lane) on the caller (lane 0) and on helpers 1 .. lanes - 1; returns
  // once all are done, with the first error. Unless every_lane, a job that
  // takes its work from a shared count is done once the caller's job is and
  // the helpers that started one have finished theirs: a helper the
  // scheduler has not yet woken by then is left out of the run, instead of
  // the caller sleeping until it wakes to find nothing left.
  void run(int lanes, const std::function<void(int)>& job, bool every_lane = true);

 private:
  template <class Busy>
  void poll_while(Busy busy) const {
    detail::poll_while(spin_, busy);
  }

  void loop(int lane);
  // A line each, so that a helper polling its word shares it with no other.
  struct alignas(64) Wake {
    std::atomic<std::uint32_t> word{0};
  };
  const bool spin_;
  std::vector<Wake> wakes_;
  // A run's generation, its lanes, whether it is closed to helpers not yet
  // in it, and how many are: a helper joins by raising the count while the
  // run is open, so the caller that closes it knows whom to wait for.
  static constexpr int kJoinedBits = 16;
  static constexpr std::uint64_t kJoined = (std::uint64_t{1} << kJoinedBits) - 1, kClosed = kJoined + 1;
  static constexpr int kLanesShift = kJoinedBits + 1, kGenerationShift = 32;
  static int gate_lanes(std::uint64_t g) { return static_cast<int>(g >> kLanesShift & 0x7fff); }
  const std::function<void(int)>* job_ = nullptr;
  std::uint64_t generation_ = 0;  // the caller's
  alignas(64) std::atomic<std::uint64_t> gate_{0};
  alignas(64) std::atomic<int> finished_{0};  // helpers through this run's job
  std::mutex error_mutex_;
  std::exception_ptr error_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;  // last: they start once the rest is in place
};

// A range of tasks [begin, end) of a plain step, without a std::function's allocation.
struct TaskRange {
  void (*call)(const void* self, int begin, int end);
  const void* self;
  void operator()(int begin, int end) const { call(self, begin, end); }
};
template <class F>
TaskRange task_range(const F& f) {
  return {[](const void* self, int begin, int end) { (*static_cast<const F*>(self))(begin, end); }, &f};
}

// A lane that runs an item and the pool's lanes that help it with the
// item's plain steps, when there are fewer items than threads: the leader
// publishes each step's tasks, whoever is awake takes the next chunk, and
// the leader goes on once every chunk is done (a helper still asleep holds
// nothing up). Helpers serve until the leader closes the crew.
class Crew {
 public:
  Crew(int helpers, bool spin) : helpers_(helpers), spin_(spin) {}
  int helpers() const { return helpers_; }
  void share(int count, TaskRange tasks);  // the leader, for one step
  void serve();                            // a helper, until close
  void close();                            // the leader, once its item is through

 private:
  // Generation, next task and task count in one word, so that a helper
  // late for a step can never take a task of the next one.
  static constexpr int kCountBits = 20, kNextBits = 20;
  static constexpr std::uint64_t kMask = (std::uint64_t{1} << kCountBits) - 1;
  static std::uint64_t pack(std::uint64_t gen, std::uint64_t next, std::uint64_t count) {
    return gen << (kCountBits + kNextBits) | next << kCountBits | count;
  }
  int chunk(int count) const { return std::max(1, count / ((helpers_ + 1) * 4)); }
  // Takes and runs chunks of generation gen until none is left.
  void work(std::uint64_t gen);
  template <class Busy>
  void poll_while(Busy busy) const {
    detail::poll_while(spin_, busy);
  }

  const int helpers_;
  const bool spin_;
  TaskRange tasks_{};
  std::uint64_t gen_ = 0;  // the leader's
  alignas(64) std::atomic<std::uint64_t> state_{0};
  alignas(64) std::atomic<int> done_{0};
  alignas(64) std::atomic<std::uint32_t> wake_{0};
  std::atomic<bool> closed_{false};
  std::mutex error_mutex_;
  std::exception_ptr error_;
};

// Shares a plain step's tasks out: over the pool's helpers when one lane runs
// the whole batch, over its crew when a lane has one, otherwise (each lane
// runs items of its own) on the lane alone.
struct Spread {
  Pool* pool = nullptr;
  int lanes = 1;
  Crew* crew = nullptr;
  void operator()(int count, TaskRange tasks) const {
    if (crew != nullptr) {
      crew->share(count, tasks);
      return;
    }
    const int use = std::min(lanes, count);
    if (pool == nullptr || use <= 1) {
      if (count > 0) tasks(0, count);
      return;
    }
    struct Share {
      TaskRange tasks;
      int count, chunk;
      std::atomic<int> next{0};
    } share{tasks, count, std::max(1, count / (use * 4))};
    const std::function<void(int)> job = [&share](int) {
      for (int b = share.next.fetch_add(share.chunk); b < share.count; b = share.next.fetch_add(share.chunk))
        share.tasks(b, std::min(share.count, b + share.chunk));
    };
    pool->run(use, job, /*every_lane=*/false);
  }
};

}  // namespace zorvela::onnx::detail
