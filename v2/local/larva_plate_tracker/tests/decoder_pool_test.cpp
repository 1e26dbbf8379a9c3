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

// Until the process is gone or only its exit is left: a killed worker is
// dead before the pool meets it.
void wait_dead(pid_t pid) {
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    if (!stat || name_end == std::string::npos || name_end + 2 >= line.size() || line[name_end + 2] == 'Z' ||
        line[name_end + 2] == 'X')
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<Record> joined(std::vector<std::vector<Record>> parts) {
  std::vector<Record> out;
  for (auto& part : parts)
    for (auto& r : part) out.push_back(std::move(r));
  return out;
}

// A round submitted and collected later gives what map gives, on processes
// and threads alike; a map between the two halves (a frame's second pass
// with the next frame's first pass submitted) is a round of its own that
// goes ahead, its rows laid out beside the submitted ones; a worker lost
// between the two halves, or during such a map, breaks the pool at the map,
// the collect or the next round; a round left running ends with the pool;
// and a new pool decodes the frame.
TEST(PlateTrackerDecoderPool, ASubmittedRoundIsCollectedAsMapGivesIt) {
  const auto [logits, inputs] = batch(5);
  cv::Mat probabilities = logits.clone();
  larva_pose::to_pose_probabilities(probabilities);
  const auto alone = decode_candidates(logits, inputs, nullptr);
  // Per round, the chunks ([begin, end) of the batch, as logits) of a map
  // made while the round is submitted; none: no map.
  const std::vector<std::vector<std::pair<int, int>>> maps_ahead = {
      {}, {{0, 5}}, {{1, 2}, {2, 5}}, {{4, 5}}, {{0, 1}, {0, 5}, {3, 4}},
  };
  for (auto make : {make_process_pool, make_thread_pool}) {
    auto pool = make(2);
    for (std::size_t round = 0; round < maps_ahead.size(); ++round) {
      ASSERT_TRUE(submit_batch_probabilities(probabilities, inputs, *pool)) << round;
      std::vector<Chunk> chunks;
      for (const auto& [b, e] : maps_ahead[round]) chunks.push_back({rows(logits, b, e), rows(inputs, b, e)});
      if (!chunks.empty()) {
        const auto parts = pool->map(chunks);
        ASSERT_EQ(parts.size(), chunks.size()) << round;
        for (std::size_t k = 0; k < parts.size(); ++k) {
          const auto [b, e] = maps_ahead[round][k];
          ASSERT_EQ(parts[k].size(), static_cast<std::size_t>(e - b)) << round << " " << k;
          for (int i = b; i < e; ++i)
            EXPECT_TRUE(
                larva_pose::equal(parts[k][static_cast<std::size_t>(i - b)], alone[static_cast<std::size_t>(i)]))
                << round << " " << k << " " << i;
        }
      }
      const std::vector<Record> collected = joined(pool->collect());
      ASSERT_EQ(collected.size(), alone.size()) << round;
      for (std::size_t i = 0; i < alone.size(); ++i)
        EXPECT_TRUE(larva_pose::equal(collected[i], alone[i])) << round << " " << i;
      // A map between rounds is a round of its own.
      const auto mapped = decode_candidates(logits, inputs, pool.get());
      for (std::size_t i = 0; i < alone.size(); ++i)
        EXPECT_TRUE(larva_pose::equal(mapped[i], alone[i])) << round << " " << i;
    }
    const int no_rows[4] = {0, 5, 192, 192}, no_input_rows[4] = {0, 3, 192, 192};
    EXPECT_FALSE(submit_batch_probabilities(cv::Mat(4, no_rows, CV_32F), cv::Mat(4, no_input_rows, CV_32F), *pool));
    pool->shutdown();
  }
  // Two rounds out at once (a frame's and the next frame's, with the frame's
  // second pass mapped between) are collected in the order submitted, a
  // round submitted behind the second too (the rounds' rows take turns in
  // the workers' memory); a process pool takes no third round.
  for (const bool processes : {true, false}) {
    SCOPED_TRACE(processes ? "processes" : "threads");
    auto pool = processes ? make_process_pool(2) : make_thread_pool(2);
    EXPECT_THROW(pool->collect(), std::logic_error);
    const auto expect_rows = [&](const std::vector<Record>& got, int begin, int end) {
      ASSERT_EQ(got.size(), static_cast<std::size_t>(end - begin));
      for (int i = begin; i < end; ++i)
        EXPECT_TRUE(larva_pose::equal(got[static_cast<std::size_t>(i - begin)], alone[static_cast<std::size_t>(i)]))
            << i;
    };
    ASSERT_TRUE(submit_batch_probabilities(probabilities, inputs, *pool));
    for (int turn = 0; turn < 3; ++turn) {
      SCOPED_TRACE(turn);
      pool->submit({{rows(logits, 1, 4), rows(inputs, 1, 4)}});
      if (processes) {
        EXPECT_THROW(pool->submit({{rows(logits, 0, 1), rows(inputs, 0, 1)}}), std::logic_error);
      }
      expect_rows(joined(pool->map({{rows(logits, 4, 5), rows(inputs, 4, 5)}})), 4, 5);
      expect_rows(joined(pool->collect()), turn == 0 ? 0 : 1, turn == 0 ? 5 : 4);
    }
    expect_rows(joined(pool->collect()), 1, 4);
    EXPECT_THROW(pool->collect(), std::logic_error);
    pool->shutdown();
  }
  const struct {
    const char* name;
    bool map_ahead;   // the worker dies during a map with the round submitted
    bool two_rounds;  // the next frame's round is out behind it
  } losses[] = {{"between the halves", false, false},
                {"during a map ahead", true, false},
                {"with the next round behind", false, true}};
  for (const auto& loss : losses) {
    SCOPED_TRACE(loss.name);
    auto pool = make_process_pool(2);
    submit_batch_probabilities(probabilities, inputs, *pool);
    if (loss.two_rounds) pool->submit({{rows(logits, 1, 4), rows(inputs, 1, 4)}});
    const auto children = proc::descendants(::getpid());
    ASSERT_EQ(children.size(), 2u);
    ::kill(children.front(), SIGKILL);
    wait_dead(children.front());
    if (loss.map_ahead) {
      EXPECT_THROW(decode_candidates(logits, inputs, pool.get()), BrokenPool);
      EXPECT_THROW(pool->collect(), BrokenPool);
    } else {
      // The round goes on without the caller, so it may be whole before the
      // loss: then the loss shows on the next round, whose first jobs start
      // on every worker.
      bool broke = false;
      try {
        EXPECT_EQ(joined(pool->collect()).size(), alone.size());
        if (loss.two_rounds) {
          EXPECT_EQ(joined(pool->collect()).size(), 3u);
        }
      } catch (const BrokenPool&) {
        broke = true;
      }
      if (!broke) {
        EXPECT_THROW(submit_batch_probabilities(probabilities, inputs, *pool), BrokenPool);
      }
    }
    EXPECT_THROW(pool->submit({{rows(logits, 0, 1), rows(inputs, 0, 1)}}), BrokenPool);
    pool->shutdown();
    auto fresh = make_process_pool(2);
    const auto again = decode_candidates(probabilities, inputs, fresh.get(), true);
    ASSERT_EQ(again.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_TRUE(larva_pose::equal(again[i], alone[i])) << i;
    fresh->shutdown();
  }
  // A round still running when the pool is shut down or dropped ends with its workers.
  for (const bool drop : {false, true}) {
    auto left = make_process_pool(2);
    ASSERT_TRUE(submit_batch_probabilities(probabilities, inputs, *left)) << drop;
    if (drop) left.reset();
    else left->shutdown();
    EXPECT_TRUE(proc::descendants(::getpid()).empty()) << drop;
  }
  // A frame's decode as the run makes it: the next frame's first pass
  // submitted, then this frame's second pass mapped, with a worker lost in
  // between. The frame is decoded again on a new pool, where the next
  // frame's round is submitted afresh; the broken pool's goes with it.
  int tries = 0;
  const auto decode = [&](DecoderExecutor* e) {
    submit_batch_probabilities(probabilities, inputs, *e);
    if (tries++ == 0) {
      const auto children = proc::descendants(::getpid());
      EXPECT_EQ(children.size(), 2u);
      ::kill(children.front(), SIGKILL);
      wait_dead(children.front());
    }
    return decode_candidates(logits, inputs, e);
  };
  Recovered r = decode_with_pool_recovery(decode, make_process_pool(2), 2, 0);
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(r.mode, "process_pool_restarted");
  EXPECT_EQ(r.restarts, 1);
  EXPECT_EQ(r.reason, std::optional<std::string>("decoder_process_pool_restarted_after_worker_loss"));
  ASSERT_EQ(r.results.size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_TRUE(larva_pose::equal(r.results[i], alone[i])) << i;
  const std::vector<Record> next = joined(r.executor->collect());
  ASSERT_EQ(next.size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_TRUE(larva_pose::equal(next[i], alone[i])) << i;
  r.executor->shutdown();
}

// A plate's worth of rows in one round, each row its own job: the rows are
// written on several threads while the first ones are already handed out,
// and every row reaches its worker whole, in rounds submitted back to back
// and in maps between them.
TEST(PlateTrackerDecoderPool, APlatesRowsWrittenSideBySideDecodeAsAlone) {
  const auto [logits, inputs] = batch(24);
  cv::Mat probabilities = logits.clone();
  larva_pose::to_pose_probabilities(probabilities);
  const auto alone = decode_candidates(logits, inputs, nullptr);
  auto pool = make_process_pool(2);
  std::vector<Chunk> single;
  for (int i = 0; i < 24; ++i) single.push_back({rows(probabilities, i, i + 1), rows(inputs, i, i + 1), true});
  for (int round = 0; round < 3; ++round) {
    pool->submit(single);
    if (round > 0) {
      const auto mapped = joined(pool->map(single));
      ASSERT_EQ(mapped.size(), alone.size()) << round;
      for (std::size_t i = 0; i < alone.size(); ++i)
        EXPECT_TRUE(larva_pose::equal(mapped[i], alone[i])) << round << " " << i;
    }
    const auto collected = joined(pool->collect());
    ASSERT_EQ(collected.size(), alone.size()) << round;
    for (std::size_t i = 0; i < alone.size(); ++i)
      EXPECT_TRUE(larva_pose::equal(collected[i], alone[i])) << round << " " << i;
  }
  // The rows are written after submit returns: the caller may drop its
  // arrays at once (the memory then handed out again and filled).
  {
    std::vector<Chunk> dropped;
    {
      const cv::Mat p = probabilities.clone(), in = inputs.clone();
      for (int i = 0; i < 24; ++i) dropped.push_back({rows(p, i, i + 1), rows(in, i, i + 1), true});
      pool->submit(dropped);
    }
    dropped.clear();
    std::vector<cv::Mat> filler;
    for (int k = 0; k < 4; ++k) filler.emplace_back(probabilities.dims, probabilities.size.p, CV_32F, cv::Scalar(0.5));
    const auto collected = joined(pool->collect());
    ASSERT_EQ(collected.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i)
      EXPECT_TRUE(larva_pose::equal(collected[i], alone[i])) << "dropped " << i;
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
