#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvela::video {

// Raises the stop flag (and whatever `under` sets beside it) under the lock,
// wakes every waiter, then joins: a thread woken before the flag is set
// would sleep on and never be joined.
template <class Under>
void stop_and_join(std::mutex& mutex, std::condition_variable& changed, bool& stopping,
                   std::vector<std::thread>& threads, Under under) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    under();
  }
  changed.notify_all();
  for (auto& t : threads) t.join();
}

inline void stop_and_join(std::mutex& mutex, std::condition_variable& changed, bool& stopping,
                          std::vector<std::thread>& threads) {
  stop_and_join(mutex, changed, stopping, threads, [] {});
}

}  // namespace zorvela::video
