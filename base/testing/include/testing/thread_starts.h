#pragma once
// Counts every thread the test process starts, with the object file its
// start routine lives in: the video and network libraries start theirs from
// their own code, a std::thread from the C++ runtime's. It replaces
// pthread_create for the whole binary, so include it in one file of a test
// program only. A test can also make the next thread starts of its own
// thread fail, as when the system has no threads left.

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace zorvela::testing::thread_starts {

inline std::mutex& origins_mutex() {
  static std::mutex m;
  return m;
}

inline std::vector<std::string>& origins() {
  static std::vector<std::string> list;
  return list;
}

// How many threads have started so far: a mark to count from.
inline std::size_t mark() {
  std::lock_guard<std::mutex> lock(origins_mutex());
  return origins().size();
}

// The origins of the threads started since `mark`.
inline std::vector<std::string> since(std::size_t from) {
  std::lock_guard<std::mutex> lock(origins_mutex());
  return {origins().begin() + static_cast<std::ptrdiff_t>(from), origins().end()};
}

// Starts still to refuse on this thread (with EAGAIN).
inline int& refusals_left() {
  thread_local int left = 0;
  return left;
}

// The next `count` thread starts asked for by the calling thread fail.
inline void refuse_next(int count) { refusals_left() = count; }

}  // namespace zorvela::testing::thread_starts

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  Dl_info info{};
  std::string origin = ::dladdr(reinterpret_cast<void*>(start), &info) && info.dli_fname ? info.dli_fname : "unknown";
  namespace ts = zorvela::testing::thread_starts;
  if (ts::refusals_left() > 0) {
    --ts::refusals_left();
    return EAGAIN;
  }
  {
    std::lock_guard<std::mutex> lock(ts::origins_mutex());
    ts::origins().push_back(std::move(origin));
  }
  return real(thread, attr, start, arg);
}
