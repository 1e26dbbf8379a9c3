#pragma once
// A frame's wells in parts, followed side by side.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvela::larva_plate {

// The wells of a frame in up to four parts: the run's thread takes the
// first, and side threads the others as they wake. On a busy machine a side
// thread may wake a few milliseconds late, every frame; the run's thread
// then takes the parts still untaken itself, and waits only for those
// under way, rather than for every side thread to get a processor.
class WellParts {
 public:
  explicit WellParts(std::size_t wells)
      : wells_(wells), parts_(static_cast<int>(std::clamp<std::size_t>(wells, 1, 4))) {
    for (int part = 1; part < parts_; ++part) sides_.emplace_back([this] { serve(); });
  }
  ~WellParts() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& side : sides_) side.join();
  }
  WellParts(const WellParts&) = delete;
  WellParts& operator=(const WellParts&) = delete;

  int count() const { return parts_; }
  std::size_t first_of(int part) const {
    return wells_ * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts_);
  }
  std::size_t end_of(int part) const { return first_of(part + 1); }
  // job(part) for every part, the first on this thread; the failure of the
  // lowest part is the one thrown, as if the parts had run one after
  // another.
  void across(const std::function<void(int)>& job) {
    failures_.assign(static_cast<std::size_t>(parts_), nullptr);
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      next_ = 1;
    }
    if (parts_ > 1) work_.notify_all();
    run(0);
    std::unique_lock lock(mutex_);
    while (next_ < parts_) {
      const int part = next_++;
      lock.unlock();
      run(part);
      lock.lock();
    }
    done_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
    lock.unlock();
    for (const auto& failure : failures_)
      if (failure) std::rethrow_exception(failure);
  }

 private:
  void run(int part) {
    try {
      (*job_)(part);
    } catch (...) {
      failures_[static_cast<std::size_t>(part)] = std::current_exception();
    }
  }

  // A side thread: any part not yet taken, until the run's end.
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || (job_ && next_ < parts_); });
      if (stopping_) return;
      const int part = next_++;
      ++running_;
      lock.unlock();
      run(part);
      lock.lock();
      if (--running_ == 0) done_.notify_one();
    }
  }

  const std::size_t wells_;
  const int parts_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  const std::function<void(int)>* job_ = nullptr;
  int next_ = 0, running_ = 0;
  bool stopping_ = false;
  std::vector<std::exception_ptr> failures_;
  std::vector<std::thread> sides_;
};

}  // namespace zorvela::larva_plate
