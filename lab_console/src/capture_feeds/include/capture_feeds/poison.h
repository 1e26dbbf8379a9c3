#pragma once
// A lock that stays unusable for the rest of the run once a thread left it
// by a failure (an exception passing through the guard).
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace zorvela::feeds {

class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), exceptions_(other.exceptions_) { other.owner_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;
  };

  // Nothing when the lock is poisoned.
  std::optional<Guard> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }
  // Nothing when the lock is held elsewhere or poisoned.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    if (poisoned_) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }
  bool poisoned() const { return poisoned_; }
  void poison() { poisoned_ = true; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace zorvela::feeds
