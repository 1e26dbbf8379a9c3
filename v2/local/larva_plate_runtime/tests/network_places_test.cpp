// The network places a plate run's frames take their networks' turns by.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "larva_plate_runtime/network_places.h"

namespace zorvela::larva_plate {
namespace {

// While every place is held, frames asking in any order get a freed place
// earliest first; a frame asking again (its second network) waits behind an
// earlier ask of the same frame, not ahead of it.
TEST(PlateNetworkPlaces, AFreedPlaceGoesToTheEarliestFrameWaiting) {
  NetworkPlaces places(2);
  std::optional<NetworkPlaces::Held> first, second;
  first.emplace(places, 0);
  second.emplace(places, 1);
  EXPECT_EQ(first->index(), 0);
  EXPECT_EQ(second->index(), 1);
  std::mutex lock;
  std::vector<long long> order;
  std::vector<int> indices;
  std::vector<std::thread> askers;
  const std::vector<long long> asking{7, 5, 9, 6, 5};
  for (std::size_t k = 0; k < asking.size(); ++k) {
    askers.emplace_back([&, frame = asking[k]] {
      const NetworkPlaces::Held held(places, frame);
      std::lock_guard guard(lock);
      order.push_back(frame);
      indices.push_back(held.index());
    });
    // One at a time, so that the two asks of frame 5 come in a known order.
    while (places.waiting() < k + 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  first.reset();  // one place goes round the waiting frames, one after another
  for (auto& t : askers) t.join();
  EXPECT_EQ(order, (std::vector<long long>{5, 5, 6, 7, 9}));
  EXPECT_EQ(indices, (std::vector<int>(5, 0)));
  EXPECT_EQ(places.waiting(), 0u);
}

// Many workers over many frames: never more holders than places, no place
// held twice at once, and every frame gets its turn.
TEST(PlateNetworkPlaces, NoMoreHoldersThanPlaces) {
  for (const int count : {1, 3, 8}) {
    NetworkPlaces places(count);
    std::atomic<int> holders{0}, most{0}, turns{0};
    std::array<std::atomic<int>, 8> held{};
    std::atomic<long long> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 12; ++w)
      workers.emplace_back([&] {
        for (long long frame = next++; frame < 600; frame = next++) {
          const NetworkPlaces::Held place(places, frame);
          const int now = ++holders;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          EXPECT_GE(place.index(), 0);
          EXPECT_LT(place.index(), count);
          EXPECT_EQ(held[static_cast<std::size_t>(place.index())]++, 0);
          std::this_thread::yield();
          --held[static_cast<std::size_t>(place.index())];
          --holders;
          ++turns;
        }
      });
    for (auto& t : workers) t.join();
    EXPECT_LE(most.load(), count) << count;
    EXPECT_EQ(turns.load(), 600) << count;
  }
}

}  // namespace
}  // namespace zorvela::larva_plate
