#pragma once
// The worker's asynchronous runtime: a pool for tasks (one thread per logical
// processor unless ZORVELA_WORKER_THREADS says otherwise), a separate pool for
// blocking file work, and the one asynchronous lock type.
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvela::worker {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  Runtime();
  ~Runtime();
  asio::thread_pool& tasks() { return *tasks_; }
  asio::thread_pool& blocking() { return *blocking_; }
  void stop();
  // The runtime of this process (set while one exists).
  static Runtime& current();
  // The current runtime, or one made for the rest of the process (tests, tools).
  static Runtime& ensure();

 private:
  std::unique_ptr<asio::thread_pool> tasks_;
  std::unique_ptr<asio::thread_pool> blocking_;
};

// Runs fn (no result; results travel through its captures) on the blocking
// pool; the awaiting task resumes on its own executor, with fn's exception
// rethrown. Not a coroutine itself, so no frame holds fn across the hop.
template <class F>
Task<void> run_blocking(F fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [fn = std::move(fn)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        asio::post(Runtime::current().blocking(), [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
          std::exception_ptr error;
          try {
            fn();
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
        });
      },
      asio::use_awaitable);
}

// A lock held across suspension points by one task at a time; waiters are
// served in arrival order and resume on their own executors.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(mu_);
          if (!locked_) {
            locked_ = true;
            l.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          waiters_.push_back(std::make_unique<Waiter<decltype(handler)>>(std::move(handler)));
        },
        asio::use_awaitable);
    co_return Guard(this);
  }

  // For code that runs before any task can hold the lock.
  bool try_lock_now() {
    std::lock_guard l(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    std::unique_lock l(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    l.unlock();
    next->resume();
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void resume() = 0;
  };
  template <class H>
  struct Waiter final : WaiterBase {
    explicit Waiter(H&& h) : handler(std::move(h)) {}
    void resume() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    H handler;
  };
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::unique_ptr<WaiterBase>> waiters_;
};

}  // namespace zorvela::worker
