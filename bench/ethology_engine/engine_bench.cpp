// Frame features and both episode builders over a generated one-hour track at
// 30 frames per second, beside a straightforward NumPy version of the same
// computation (frame_features_reference.py, timed by itself) in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "base/json.h"
#include "base/process.h"
#include "ethology_engine/analysis.h"
#include "generated_track.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {

using bench_track::generated_track;

// The function-local static builds the track on the first call and returns the same object by
// reference afterwards, so the engine benchmarks and the NumPy reference read identical samples
// and generation happens once per process.
const std::vector<eth::TrackPoint>& track() {
  static const auto points = generated_track(2026);
  return points;
}

// Cuts each episode down to a [startFrame, endFrame, label] triple and keeps the list order. The
// result can then be compared with the reference's JSON by plain equality, so a shifted frame, a
// changed label or a different order counts as a difference.
json::Value boundaries(const std::vector<json::Value>& episodes) {
  json::Value out = json::Value::array();
  for (const auto& e : episodes) out.push_back(json::Value::array({e["startFrame"], e["endFrame"], e["label"]}));
  return out;
}

// The defaults double as the failure result: a reference that did not run reports 0 seconds and no
// match.
struct Reference {
  double seconds = 0;
  bool same = false;
};

// Runs the NumPy reference once on the same samples.
const Reference& reference() {
  // The lambda runs once per process and its result is kept, failure included, so both benchmarks
  // that ask for the reference share one Python run and one comparison.
  static const Reference ref = [] {
    Reference r;
    const auto& pts = track();
    json::Value cols = json::Value::object();
    for (const char* k : {"frame", "time", "x", "y", "x_zone", "y_zone", "head_x", "head_y", "tail_x", "tail_y",
                          "tail_points_x", "tail_points_y", "confidence"})
      cols[k] = json::Value::array();
    for (const auto& p : pts) {
      cols["frame"].push_back(p.frame);
      cols["time"].push_back(p.time_sec);
      cols["x"].push_back(p.x);
      cols["y"].push_back(p.y);
      // The optional fields are dereferenced without a check, which holds because generated_track
      // sets each of them on every point. A track from another source would need a test for empty
      // values first.
      cols["x_zone"].push_back(*p.x_zone);
      cols["y_zone"].push_back(*p.y_zone);
      cols["head_x"].push_back(*p.head_x);
      cols["head_y"].push_back(*p.head_y);
      cols["tail_x"].push_back(*p.tail_tip_x);
      cols["tail_y"].push_back(*p.tail_tip_y);
      cols["tail_points_x"].push_back(p.tail_points_x);
      cols["tail_points_y"].push_back(p.tail_points_y);
      cols["confidence"].push_back(*p.native_pose_confidence);
    }
    zt::TempDir dir;
    const auto input = dir / "columns.json";
    zt::write_text(input, json::dumps(cols, json::compact()));
    zorvela::proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PYTHON,
              std::string(ZORVELA_TEST_SOURCE_DIR) + "/bench/ethology_engine/frame_features_reference.py",
              input.string()};
    const auto run = zorvela::proc::run(o, std::chrono::minutes(5));
    // Returning here keeps the default values, so the benchmarks still finish but show a ratio of
    // 0 and "DIFFER"; the script's error text goes to stderr.
    if (run.exit_code != 0) {
      std::fprintf(stderr, "reference failed: %s\n", run.err.c_str());
      return r;
    }
    const auto out = json::loads(run.out);
    r.seconds = out["seconds"].get<double>();
    // This engine run is only for comparing results and is not timed; the seconds above come from
    // the script's own measurement.
    auto [features, thresholds] = eth::build_frame_features(pts);
    r.same = boundaries(eth::build_episodes(features)) == out["motion"] &&
             boundaries(eth::build_zone_episodes(features)) == out["zone"];
    return r;
  }();
  return ref;
}

void BM_FeaturesAndEpisodes(benchmark::State& state) {
  const auto& pts = track();
  std::size_t episodes = 0;
  for (auto _ : state) {
    auto [features, thresholds] = eth::build_frame_features(pts);
    auto motion = eth::build_episodes(features);
    auto zone = eth::build_zone_episodes(features);
    episodes = motion.size() + zone.size();
    benchmark::DoNotOptimize(motion.data());
  }
  // Fetched after the timing loop, so that a first call, which starts Python, stays out of the
  // measured time.
  const Reference& ref = reference();
  state.counters["episodes"] = static_cast<double>(episodes);
  state.counters["numpy_s"] = ref.seconds;
  state.counters["same_boundaries"] = ref.same ? 1 : 0;
}
BENCHMARK(BM_FeaturesAndEpisodes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The ratio in one line, with our time measured the same way as the reference's.
void BM_RatioAgainstNumpy(benchmark::State& state) {
  const auto& pts = track();
  const Reference& ref = reference();
  // A start value far above any expected run, so the first round replaces it.
  double best = 1e9;
  for (auto _ : state) {
    // The benchmark is registered with a single iteration, so the repeats are made here and the
    // fastest of the five rounds is kept.
    for (int round = 0; round < 5; ++round) {
      const auto begin = std::chrono::steady_clock::now();
      auto [features, thresholds] = eth::build_frame_features(pts);
      auto motion = eth::build_episodes(features);
      auto zone = eth::build_zone_episodes(features);
      benchmark::DoNotOptimize(zone.data());
      // The clock is read while the vectors are still alive, so freeing them is not part of this
      // figure, whereas the loop in BM_FeaturesAndEpisodes does include it.
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
  }
  state.counters["ours_ms"] = best * 1e3;
  state.counters["numpy_ms"] = ref.seconds * 1e3;
  // With 0.5 s for NumPy and a best round of 0.01 s the ratio is 50; values above 1 mean the
  // engine is faster.
  state.counters["ratio"] = best > 0 ? ref.seconds / best : 0;
  state.counters["same_boundaries"] = ref.same ? 1 : 0;
  std::printf("ethology_engine features+episodes: ours %.1f ms, numpy %.1f ms, ratio %.1fx, boundaries %s\n",
              best * 1e3, ref.seconds * 1e3, best > 0 ? ref.seconds / best : 0.0, ref.same ? "equal" : "DIFFER");
}
// A fixed iteration count stops the library from calling the function again to calibrate, which
// would print the summary line more than once.
BENCHMARK(BM_RatioAgainstNumpy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

using bench_track::generated_track;

void BM_FrameFeaturesOnly(benchmark::State& state) {
  const auto& pts = track();
  // The returned pair is a temporary that lives to the end of the full expression, so the data
  // pointer is still valid when DoNotOptimize receives it.
  for (auto _ : state) benchmark::DoNotOptimize(eth::build_frame_features(pts).first.data());
}
BENCHMARK(BM_FrameFeaturesOnly)->Unit(benchmark::kMillisecond);

void BM_EpisodesOnly(benchmark::State& state) {
  // Features are built once outside the loop, so the measured time covers the two episode builders
  // alone.
  auto [features, thresholds] = eth::build_frame_features(track());
  for (auto _ : state) {
    auto motion = eth::build_episodes(features);
    auto zone = eth::build_zone_episodes(features);
    benchmark::DoNotOptimize(zone.data());
  }
}
BENCHMARK(BM_EpisodesOnly)->Unit(benchmark::kMillisecond);

}  // namespace
