// The network places a plate run's frames take their networks' turns by.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "larva_plate_runtime/inference.h"
#include "larva_plate_runtime/network_places.h"
#include "larva_plate_runtime/well_parts.h"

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

// The parts cover the wells in order, each well once, and every part runs
// once a frame however many frames go by; of the parts that fail, the
// lowest one's failure is thrown, after every part has run.
TEST(PlateWellParts, EveryPartOnceAFrameAndTheLowestFailureThrown) {
  for (const std::size_t wells : {std::size_t{1}, std::size_t{3}, std::size_t{24}}) {
    WellParts parts(wells);
    EXPECT_EQ(parts.count(), static_cast<int>(std::min<std::size_t>(wells, 4))) << wells;
    EXPECT_EQ(parts.first_of(0), 0u);
    EXPECT_EQ(parts.end_of(parts.count() - 1), wells);
    for (int p = 0; p + 1 < parts.count(); ++p) {
      EXPECT_EQ(parts.end_of(p), parts.first_of(p + 1));
      EXPECT_LT(parts.first_of(p), parts.end_of(p)) << wells << " " << p;
    }
    for (int frame = 0; frame < 200; ++frame) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(parts.count()));
      parts.across([&](int part) { runs[static_cast<std::size_t>(part)]++; });
      for (int p = 0; p < parts.count(); ++p) ASSERT_EQ(runs[static_cast<std::size_t>(p)], 1) << wells << " " << frame;
    }
  }
  WellParts parts(24);
  std::vector<std::atomic<int>> runs(4);
  try {
    parts.across([&](int part) {
      runs[static_cast<std::size_t>(part)]++;
      if (part == 3) throw std::runtime_error("part 3");
      if (part == 1) throw std::runtime_error("part 1");
    });
    FAIL() << "no failure thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "part 1");
  }
  for (int p = 0; p < 4; ++p) EXPECT_EQ(runs[static_cast<std::size_t>(p)], 1);
  // The parts go on after a failed frame.
  std::atomic<int> after{0};
  parts.across([&](int) { after++; });
  EXPECT_EQ(after, 4);
}

// The other parts run beside the first, not after it: the first waits for
// them to be done.
TEST(PlateWellParts, TheOtherPartsRunBesideTheFirst) {
  WellParts parts(24);
  std::mutex mutex;
  std::condition_variable changed;
  int others = 0;
  bool met = false;
  parts.across([&](int part) {
    std::unique_lock lock(mutex);
    if (part != 0) {
      ++others;
      changed.notify_all();
      return;
    }
    met = changed.wait_for(lock, std::chrono::seconds(20), [&] { return others == 3; });
  });
  EXPECT_TRUE(met);
}

// The outputs' sets of a run: a set whose outputs a frame still holds, or
// that another thread has taken, is never handed out again (its frame's
// values would be written over while they are decoded); one let go is, so
// threads that take turns make no more sets than they hold at once.
TEST(PlateNetworkOutputs, ASetIsWrittenAgainOnlyOnceNobodyHoldsIt) {
  NetworkOutputs outputs;
  const int shape[] = {1, 4, 8, 8};
  // A run writing into the set it was handed: its caller holds what it returns.
  const auto run = [&](float value) {
    std::vector<cv::Mat>* set = outputs.take();
    if (set->empty()) set->emplace_back(4, shape, CV_32F);
    (*set)[0].setTo(value);
    std::vector<cv::Mat> held = *set;
    outputs.give_back(set);
    return held;
  };
  std::vector<cv::Mat> first = run(1.f);
  const std::vector<cv::Mat> second = run(2.f);
  EXPECT_NE(first[0].data, second[0].data);
  EXPECT_EQ(first[0].ptr<float>()[0], 1.f);
  const uchar* freed = first[0].data;
  first.clear();
  EXPECT_EQ(run(3.f)[0].data, freed);
  EXPECT_EQ(outputs.sets(), 2u);
  EXPECT_EQ(second[0].ptr<float>()[0], 2.f);
  // Taken and not yet given back: not handed out, even with nothing held.
  std::vector<cv::Mat>* taken = outputs.take();
  EXPECT_NE(outputs.take(), taken);

  // Threads each holding one frame's outputs at a time make one set each at most.
  NetworkOutputs shared;
  std::vector<std::thread> threads;
  std::atomic<bool> overwritten{false};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int frame = 0; frame < 200; ++frame) {
        std::vector<cv::Mat>* set = shared.take();
        if (set->empty()) set->emplace_back(4, shape, CV_32F);
        const float mine = static_cast<float>(t * 1000 + frame);
        (*set)[0].setTo(mine);
        const std::vector<cv::Mat> held = *set;
        shared.give_back(set);
        std::this_thread::yield();
        if (held[0].ptr<float>()[255] != mine) overwritten = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overwritten.load());
  EXPECT_LE(shared.sets(), 4u);
}

}  // namespace
}  // namespace zorvela::larva_plate
