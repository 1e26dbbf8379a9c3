// The executor's pool: every run's shared work is done once whichever lanes
// come; a run that may leave lanes out returns without the helpers still
// asleep, and none of them later touches a run that has returned; a run that
// needs every lane has each lane's job once; errors come back to the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../src/onnx_executor_pool.h"

namespace {

using zorvela::onnx::detail::Pool;

struct Case {
  const char* name;
  int helpers, lanes;
  bool every_lane, spin;
  int items;           // shared among the lanes that come
  bool pause_between;  // helpers asleep when the next run starts
};

}  // namespace

TEST(OnnxExecutorPool, SharedWorkDoneOnceAndNoLaneTouchesARunAfterItReturned) {
  const std::vector<Case> cases = {
      {"all lanes, awake helpers", 6, 7, true, true, 200, false},
      {"all lanes, sleeping helpers", 6, 7, true, false, 3, true},
      {"lanes may be left out, awake helpers", 6, 7, false, true, 200, false},
      {"lanes may be left out, sleeping helpers", 6, 7, false, false, 3, true},
      {"fewer lanes than helpers", 6, 3, false, false, 50, false},
      {"one item, many lanes", 4, 5, false, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(c.helpers, c.spin);
    std::atomic<bool> active{false};
    std::atomic<int> stale{0}, next{0};
    std::vector<std::atomic<int>> done(static_cast<std::size_t>(c.items));
    std::vector<std::atomic<int>> lane_runs(static_cast<std::size_t>(c.lanes));
    // One job for every run, so that a late call reaches live state and is counted.
    const std::function<void(int)> job = [&](int lane) {
      if (!active.load()) stale.fetch_add(1);
      lane_runs[static_cast<std::size_t>(lane)].fetch_add(1);
      for (int i = next++; i < c.items; i = next++) done[static_cast<std::size_t>(i)].fetch_add(1);
    };
    constexpr int kRuns = 60;
    int left_out = 0;
    for (int run = 0; run < kRuns; ++run) {
      next = 0;
      for (auto& d : done) d = 0;
      for (auto& l : lane_runs) l = 0;
      active = true;
      pool.run(c.lanes, job, c.every_lane);
      active = false;
      for (int i = 0; i < c.items; ++i) ASSERT_EQ(done[static_cast<std::size_t>(i)].load(), 1) << "item " << i;
      for (int l = 0; l < c.lanes; ++l) {
        const int n = lane_runs[static_cast<std::size_t>(l)].load();
        ASSERT_LE(n, 1) << "lane " << l << " twice in run " << run;
        if (c.every_lane) {
          ASSERT_EQ(n, 1) << "lane " << l << " missing from run " << run;
        }
        left_out += n == 0;
      }
      ASSERT_EQ(lane_runs[0].load(), 1);  // the caller's own lane always runs
      if (c.pause_between) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Helpers left out of a run stay out of it after it returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stale.load(), 0);
    // A sleeping helper needs far longer to wake than the caller needs for
    // three items: a run that may leave lanes out does not wait for them all.
    if (!c.every_lane && c.pause_between) {
      EXPECT_GT(left_out, 0);
    }
  }
}

TEST(OnnxExecutorPool, AHelpersErrorReachesTheCallerAndThePoolRunsOn) {
  for (const bool every_lane : {true, false}) {
    SCOPED_TRACE(every_lane ? "every lane" : "lanes may be left out");
    Pool pool(3, false);
    std::atomic<int> started{0};
    // Each lane waits until all four are in, so the throwing helper is among them.
    const std::function<void(int)> job = [&](int lane) {
      started.fetch_add(1);
      while (started.load() < 4) std::this_thread::yield();
      if (lane == 2) throw std::runtime_error("lane 2 failed");
    };
    try {
      pool.run(4, job, every_lane);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "lane 2 failed");
    }
    std::atomic<int> ran{0};
    const std::function<void(int)> fine = [&](int) { ran.fetch_add(1); };
    pool.run(4, fine, every_lane);
    EXPECT_GE(ran.load(), 1);
    EXPECT_LE(ran.load(), 4);
  }
}
