#pragma once
#include <algorithm>
#include <thread>

namespace zorvela {

// The machine's hardware thread count, at least 1. The C++ library reads it
// from sysfs on every call, which per-frame callers paid each time; it does
// not change while a program runs, so it is read once.
inline int hardware_threads() {
  static const int count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return count;
}

}  // namespace zorvela
