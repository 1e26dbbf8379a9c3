#pragma once
// Work shared out over a few threads of the caller's own, for long passes
// that split into independent parts.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cpu_count.h"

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

// each(k) for k in 0 .. n - 1, strided over at most `most` lanes; the
// failure of the lowest k is thrown once all have ended, as a pass over
// them in turn would throw it.
template <class Each>
void each_side_by_side(std::size_t n, std::size_t most, Each&& each) {
  const std::size_t lanes =
      std::max<std::size_t>(1, std::min<std::size_t>({n, most, static_cast<std::size_t>(hardware_threads())}));
  std::vector<std::exception_ptr> failures(n);
  auto lane = [&](std::size_t first) {
    for (std::size_t k = first; k < n; k += lanes) {
      try {
        each(k);
      } catch (...) {
        failures[k] = std::current_exception();
      }
    }
  };
  if (lanes > 1) side_by_side_lanes(lanes, lane);
  else lane(0);
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
}

// work(top, bottom) over bands of a picture's rows side by side, at least 32
// rows a band and at most one band a processor, for passes in which every
// row is its own.
template <class Work>
void in_row_bands(int rows, Work&& work) {
  const int bands = std::clamp(rows / 32, 1, hardware_threads());
  auto band = [&](std::size_t b) {
    const int top = static_cast<int>(static_cast<long long>(rows) * static_cast<long long>(b) / bands);
    const int bottom = static_cast<int>(static_cast<long long>(rows) * static_cast<long long>(b + 1) / bands);
    work(top, bottom);
  };
  side_by_side_lanes(static_cast<std::size_t>(bands), band);
}

}  // namespace zorvela
