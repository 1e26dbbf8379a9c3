// The decoder pool's recovery walk on stub pools, the values that cross the
// worker pipes, and real worker processes against the calling thread.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "base/process.h"
#include "larva_plate_tracker/decoder_pool.h"
#include "larva_pose_runtime/decoder.h"

namespace zorvela {
namespace {

using namespace larva_plate_tracker;
using larva_pose::Record;

struct StubPool : DecoderPool {
  StubPool(bool thread, int* shutdowns) : thread(thread), shutdowns(shutdowns) {}
  int max_workers() const override { return 2; }
  bool is_thread_pool() const override { return thread; }
  void shutdown() override { ++*shutdowns; }
  std::vector<std::vector<Record>> map(const std::vector<Chunk>&) override { return {}; }
  bool thread;
  int* shutdowns;
};

TEST(PlateTrackerDecoderPool, RecoveryWalk) {
  int shutdowns = 0, made_process = 0, made_thread = 0;
  PoolMakers makers;
  makers.process = [&](int workers) {
    EXPECT_EQ(workers, 3);
    ++made_process;
    return std::make_unique<StubPool>(false, &shutdowns);
  };
  makers.thread = [&](int) {
    ++made_thread;
    return std::make_unique<StubPool>(true, &shutdowns);
  };
  // Broken on the calls listed; every call returns one result otherwise.
  int call = 0;
  std::vector<int> broken;
  auto decode = [&](DecoderExecutor*) {
    const int n = call++;
    if (std::find(broken.begin(), broken.end(), n) != broken.end()) throw BrokenPool("worker lost");
    return std::vector<Record>{Record{{"found", true}}};
  };
  Recovered r = decode_with_pool_recovery(decode, nullptr, 3, 0, 2, makers);
  EXPECT_EQ(r.mode, "sequential");
  EXPECT_EQ(r.executor, nullptr);

  const struct {
    std::vector<int> broken;  // calls of this frame that fail
    std::string mode;
    std::int64_t restarts;
    std::optional<std::string> reason;
    bool thread;
  } frames[] = {
      {{}, "process_pool", 0, std::nullopt, false},
      {{0}, "process_pool_restarted", 1, "decoder_process_pool_restarted_after_worker_loss", false},
      {{}, "process_pool_restarted", 1, std::nullopt, false},
      {{0, 1}, "thread_pool_fallback", 2, "decoder_process_pool_repeated_failure_thread_recovery", true},
      {{}, "thread_pool_fallback", 2, std::nullopt, true},
  };
  std::unique_ptr<DecoderPool> executor = std::make_unique<StubPool>(false, &shutdowns);
  std::int64_t restarts = 0;
  for (const auto& f : frames) {
    call = 0;
    broken = f.broken;
    Recovered out = decode_with_pool_recovery(decode, std::move(executor), 3, restarts, 2, makers);
    EXPECT_EQ(out.results.size(), 1u);
    EXPECT_EQ(out.mode, f.mode);
    EXPECT_EQ(out.restarts, f.restarts);
    EXPECT_EQ(out.reason, f.reason);
    ASSERT_NE(out.executor, nullptr);
    EXPECT_EQ(out.executor->is_thread_pool(), f.thread);
    executor = std::move(out.executor);
    restarts = out.restarts;
  }
  EXPECT_EQ(made_process, 2);  // the budget: two rebuilds per run
  EXPECT_EQ(made_thread, 1);
  EXPECT_EQ(shutdowns, 3);  // each broken pool, once
}

TEST(PlateTrackerDecoderPool, ValuesCrossThePipesWhole) {
  cv::Mat mask = cv::Mat::zeros(4, 5, CV_8U), points = (cv::Mat_<float>(3, 2) << 1.5f, 2, 3, 4, 5, 6);
  mask.at<std::uint8_t>(2, 3) = 255;
  const int sizes[] = {2, 3, 4, 4};
  cv::Mat probabilities(4, sizes, CV_32F);
  cv::randu(probabilities, 0, 1);
  const std::vector<Record> records{
      Record{{"found", true},
             {"mask", mask},
             {"keypoints_xy", points},
             {"confidence", 0.125},
             {"pose", Record{{"pose_class", "left_bend"}, {"bend_degrees", -0.0}}},
             {"terminal_widths", larva_pose::List{1.0, std::int64_t{2}, larva_pose::None{}}},
             {"probabilities", probabilities},
             {"note", std::string("é\0x", 4)}},
      Record{{"found", false}}, Record{}};
  const auto back = decode_records(encode_records(records));
  ASSERT_EQ(back.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_TRUE(larva_pose::equal(back[i], records[i])) << i;
  const Chunk chunk{probabilities, probabilities(cv::Range(0, 1), cv::Range::all())};
  const Chunk again = decode_chunk(encode_chunk(chunk));
  EXPECT_EQ(again.logits.size[0], 2);
  EXPECT_EQ(cv::norm(again.logits, chunk.logits, cv::NORM_INF), 0.0);
  EXPECT_EQ(again.inputs.size[0], 1);
  EXPECT_THROW(decode_records(encode_records(records).substr(0, 40)), std::runtime_error);
}

// Wells with a straight larva of different lengths.
std::pair<cv::Mat, cv::Mat> batch(int wells) {
  const int in[] = {wells, 3, 192, 192}, out[] = {wells, 5, 192, 192};
  cv::Mat inputs(4, in, CV_32F, cv::Scalar(0)), logits(4, out, CV_32F, cv::Scalar(-8));
  auto plane = [](cv::Mat& m, int w, int c) {
    return cv::Mat(192, 192, CV_32F, m.ptr<float>() + (static_cast<std::size_t>(w) * m.size[1] + c) * 192 * 192);
  };
  for (int w = 0; w < wells; ++w) {
    const int length = 20 + (w * 9) % 40;
    const cv::Point head(60 + length, 90 + w), tail(60, 90 + w);
    cv::line(plane(logits, w, 0), tail, head, cv::Scalar(6), 5);
    cv::line(plane(logits, w, 1), tail, head, cv::Scalar(6), 1);
    cv::circle(plane(logits, w, 2), head, 3, cv::Scalar(6), cv::FILLED);
    cv::circle(plane(logits, w, 4), tail, 3, cv::Scalar(6), cv::FILLED);
    plane(inputs, w, 0).setTo(0.7);
    cv::line(plane(inputs, w, 0), tail, head, cv::Scalar(0.2), 5);
    cv::line(plane(inputs, w, 2), tail, head, cv::Scalar(0.9), 5);
  }
  return {logits, inputs};
}

// Rows already through the decoder's logistic decode as their logits do, in
// this thread and on workers of either kind (the chunks say which they are).
TEST(PlateTrackerDecoderPool, RowsOfProbabilitiesDecodeAsTheirLogits) {
  const auto [logits, inputs] = batch(5);
  cv::Mat probabilities = logits.clone();
  larva_pose::to_pose_probabilities(probabilities);
  const auto alone = decode_candidates(logits, inputs, nullptr);
  const auto from_probabilities = decode_candidates(probabilities, inputs, nullptr, true);
  ASSERT_EQ(from_probabilities.size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_TRUE(larva_pose::equal(from_probabilities[i], alone[i])) << i;
  for (auto make : {make_process_pool, make_thread_pool}) {
    auto pool = make(2);
    // Logits and probabilities in one round: each chunk decoded by its own kind.
    std::vector<Chunk> mixed;
    for (int i = 0; i < 5; ++i) {
      std::vector<cv::Range> r(4, cv::Range::all());
      r[0] = cv::Range(i, i + 1);
      mixed.push_back({i % 2 ? probabilities(r) : logits(r), inputs(r), i % 2 == 1});
    }
    const auto parts = pool->map(mixed);
    ASSERT_EQ(parts.size(), 5u);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      ASSERT_EQ(parts[i].size(), 1u);
      EXPECT_TRUE(larva_pose::equal(parts[i][0], alone[i])) << i;
    }
    pool->shutdown();
  }
  // The kind crosses the pipe with the chunk.
  const Chunk row{logits, inputs, true};
  EXPECT_TRUE(decode_chunk(encode_chunk(row)).probabilities);
  EXPECT_FALSE(decode_chunk(encode_chunk({logits, inputs})).probabilities);
}

TEST(PlateTrackerDecoderPool, ProcessesThreadsAndTheCallingThreadAgree) {
  const auto [logits, inputs] = batch(5);
  const auto alone = decode_candidates(logits, inputs, nullptr);
  for (auto make : {make_process_pool, make_thread_pool}) {
    auto pool = make(2);
    const auto pooled = decode_candidates(logits, inputs, pool.get());
    ASSERT_EQ(pooled.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_TRUE(larva_pose::equal(pooled[i], alone[i])) << i;
    // More chunks than workers: rounds, the last one short, replies in order.
    std::vector<Chunk> single;
    for (int i = 0; i < 5; ++i) {
      std::vector<cv::Range> l(4, cv::Range::all()), n(4, cv::Range::all());
      l[0] = n[0] = cv::Range(i, i + 1);
      single.push_back({logits(l), inputs(n)});
    }
    const auto parts = pool->map(single);
    ASSERT_EQ(parts.size(), 5u);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      ASSERT_EQ(parts[i].size(), 1u);
      EXPECT_TRUE(larva_pose::equal(parts[i][0], alone[i])) << i;
    }
    pool->shutdown();
  }
  // A worker killed between frames breaks the pool on its next use.
  auto pool = make_process_pool(2);
  decode_candidates(logits, inputs, pool.get());
  const auto children = proc::descendants(::getpid());
  ASSERT_FALSE(children.empty());
  ::kill(children.front(), SIGKILL);
  EXPECT_THROW(decode_candidates(logits, inputs, pool.get()), BrokenPool);
  EXPECT_THROW(decode_candidates(logits, inputs, pool.get()), BrokenPool);
  pool->shutdown();
}

// Rows [begin, end) of a batch, as the decoder cuts them.
cv::Mat rows(const cv::Mat& m, int begin, int end) {
  std::vector<cv::Range> r(static_cast<std::size_t>(m.dims), cv::Range::all());
  r[0] = cv::Range(begin, end);
  return m(r);
}

TEST(PlateTrackerDecoderPool, RoundsOfEverySizeThroughTheWorkersMemory) {
  const auto [logits, inputs] = batch(7);
  const auto alone = decode_candidates(logits, inputs, nullptr);
  // Each case is one map on the same pool: the memory grows, is reused by
  // smaller chunks and grows again; chunks are [begin, end) of the batch.
  const std::vector<std::vector<std::pair<int, int>>> maps = {
      {{0, 1}},
      {{0, 7}, {3, 4}},
      {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}},
      {{6, 7}, {0, 6}, {6, 7}},
      {{2, 7}, {0, 2}, {1, 7}},
  };
  auto pool = make_process_pool(2);
  for (std::size_t m = 0; m < maps.size(); ++m) {
    std::vector<Chunk> chunks;
    for (const auto& [b, e] : maps[m]) chunks.push_back({rows(logits, b, e), rows(inputs, b, e)});
    const auto parts = pool->map(chunks);
    ASSERT_EQ(parts.size(), chunks.size()) << m;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const auto [b, e] = maps[m][k];
      ASSERT_EQ(parts[k].size(), static_cast<std::size_t>(e - b)) << m << " " << k;
      for (int i = b; i < e; ++i)
        EXPECT_TRUE(larva_pose::equal(parts[k][static_cast<std::size_t>(i - b)], alone[static_cast<std::size_t>(i)]))
            << m << " " << k << " " << i;
    }
  }
  pool->shutdown();
}

TEST(PlateTrackerDecoderPool, AWorkerLostMidRoundBreaksThePoolAndANewOneDecodes) {
  const auto [logits, inputs] = batch(3);
  const auto alone = decode_candidates(logits, inputs, nullptr);
  // Logits with too few channels end the worker that gets them, while the
  // other worker of the round, and the round after, have good chunks.
  const cv::Mat bad =
      rows(logits, 0, 1)(std::vector<cv::Range>{cv::Range::all(), cv::Range(0, 2), cv::Range::all(), cv::Range::all()})
          .clone();
  const struct {
    int bad_at;  // index of the damaged chunk among four
  } cases[] = {{0}, {1}, {3}};
  for (const auto& c : cases) {
    auto pool = make_process_pool(2);
    std::vector<Chunk> chunks;
    for (int k = 0; k < 4; ++k)
      chunks.push_back(k == c.bad_at ? Chunk{bad, rows(inputs, 0, 1)} : Chunk{rows(logits, 0, 3), rows(inputs, 0, 3)});
    EXPECT_THROW(pool->map(chunks), BrokenPool) << c.bad_at;
    EXPECT_THROW(decode_candidates(logits, inputs, pool.get()), BrokenPool) << c.bad_at;
    pool->shutdown();
    auto fresh = make_process_pool(2);
    const auto again = decode_candidates(logits, inputs, fresh.get());
    ASSERT_EQ(again.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i)
      EXPECT_TRUE(larva_pose::equal(again[i], alone[i])) << c.bad_at << " " << i;
    fresh->shutdown();
  }
}

std::vector<Record> joined(std::vector<std::vector<Record>> parts) {
  std::vector<Record> out;
  for (auto& part : parts)
    for (auto& r : part) out.push_back(std::move(r));
  return out;
}

// A plate's worth of rows in one round, each row its own job, in rounds
// back to back: every row reaches its worker whole.
TEST(PlateTrackerDecoderPool, APlatesRowsOneAJobDecodeAsAlone) {
  const auto [logits, inputs] = batch(24);
  cv::Mat probabilities = logits.clone();
  larva_pose::to_pose_probabilities(probabilities);
  const auto alone = decode_candidates(logits, inputs, nullptr);
  auto pool = make_process_pool(2);
  std::vector<Chunk> single;
  for (int i = 0; i < 24; ++i) single.push_back({rows(probabilities, i, i + 1), rows(inputs, i, i + 1), true});
  for (int round = 0; round < 3; ++round) {
    const auto mapped = joined(pool->map(single));
    ASSERT_EQ(mapped.size(), alone.size()) << round;
    for (std::size_t i = 0; i < alone.size(); ++i)
      EXPECT_TRUE(larva_pose::equal(mapped[i], alone[i])) << round << " " << i;
  }
  pool->shutdown();
}

TEST(PlateTrackerDecoderPool, AWorkerStartedWithoutItsMemoryStops) {
  proc::SpawnOptions o;
  o.argv = {decoder_worker_path()};
  o.stdin_mode = proc::Stream::Pipe;
  const auto r = proc::run(o, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 2);
}

// A run starts its workers again after a loss and on every pool: they load
// the pose decoder's libraries, not the run's networks, video and files.
TEST(PlateTrackerDecoderPool, AWorkerLoadsOnlyTheDecodersLibraries) {
  proc::SpawnOptions o;
  o.argv = {"ldd", decoder_worker_path()};
  const auto r = proc::run(o, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("libzorvela_larva_pose_runtime.so"), std::string::npos) << r.out;
  for (const char* heavy : {"libzorvela_common.so", "libopencv_dnn", "libopencv_videoio", "libavcodec", "libhdf5",
                            "libdnnl", "libzorvela_larva_plate_tracker.so"})
    EXPECT_EQ(r.out.find(heavy), std::string::npos) << heavy << " in\n" << r.out;
}

}  // namespace
}  // namespace zorvela
