#pragma once
// Work shared out over a few threads of the caller's own, for long passes
// that split into independent parts.
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace zorvela {

// work(lane) for lanes 0 .. count - 1, lane 0 on the calling thread; the
// first failure (by lane) is thrown once all have ended.
template <class Work>
void side_by_side_lanes(std::size_t count, Work& work) {
  std::vector<std::exception_ptr> failures(count);
  std::vector<std::thread> helpers;
  helpers.reserve(count);
  for (std::size_t lane = 1; lane < count; ++lane) {
    try {
      helpers.emplace_back([&, lane] {
        try {
          work(lane);
        } catch (...) {
          failures[lane] = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: this one does the lane.
      try {
        work(lane);
      } catch (...) {
        failures[lane] = std::current_exception();
      }
    }
  }
  try {
    work(0);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (auto& t : helpers) t.join();
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
}

}  // namespace zorvela
