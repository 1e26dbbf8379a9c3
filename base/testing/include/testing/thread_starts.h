#pragma once
// Counts every thread the test process starts, with the object file its
// start routine lives in: the video and network libraries start theirs from
// their own code, a std::thread from the C++ runtime's. It replaces
// pthread_create for the whole binary, so include it in one file of a test
// program only.

#include <dlfcn.h>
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

}  // namespace zorvela::testing::thread_starts

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  Dl_info info{};
  std::string origin = ::dladdr(reinterpret_cast<void*>(start), &info) && info.dli_fname ? info.dli_fname : "unknown";
  {
    namespace ts = zorvela::testing::thread_starts;
    std::lock_guard<std::mutex> lock(ts::origins_mutex());
    ts::origins().push_back(std::move(origin));
  }
  return real(thread, attr, start, arg);
}
