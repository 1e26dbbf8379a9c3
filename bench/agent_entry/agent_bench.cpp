// "behavior.analyze_track" through the agent dispatcher against summarize_track
// called directly, on the same generated one-hour track file in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "agent_entry/agent.h"
#include "base/json.h"
#include "ethology_engine/analysis.h"
#include "generated_track.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {

struct TrackFile {
  zt::TempDir dir;
  std::string path;
  TrackFile() {
    json::Value rows = json::Value::array();
    // x_zone and y_zone are dereferenced without a test, so the generator has to fill both for
    // each point it returns.
    for (const auto& p : bench_track::generated_track(2027))
      rows.push_back({{"num", p.frame},
                      {"time", p.time_sec},
                      {"x", p.x},
                      {"y", p.y},
                      {"x_zone", *p.x_zone},
                      {"y_zone", *p.y_zone}});
    path = (dir / "hour.json").string();
    zt::write_text(path, json::dumps(rows, json::compact()));
  }
};

// The local static is built on the first call and then shared, so the track is generated and
// written once per process. The benchmark makes that first call before its loop, which keeps the
// file's creation out of the timings.
const TrackFile& track_file() {
  static const TrackFile file;
  return file;
}

// Returns the shortest of the timed calls in seconds, because other load on the machine can only
// lengthen a call. The start value of 1e9 gives way to the first real time, but it is what comes
// back if rounds is 0.
double best_of(int rounds, const auto& fn) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  return best;
}

void BM_AgentAnalyzeTrackAgainstDirect(benchmark::State& state) {
  const std::string& path = track_file().path;
  const json::Value request = {{"command", "behavior.analyze_track"}, {"trackFile", path}};
  double direct = 0, agent = 0;
  // direct and agent are overwritten, not summed, so the counters below describe the last pass;
  // Iterations(1) makes that the only one.
  for (auto _ : state) {
    // Interleaved, so both see the same cache and machine load.
    direct = best_of(5, [&] { benchmark::DoNotOptimize(eth::summarize_track(path, 200)); });
    agent = best_of(5, [&] { benchmark::DoNotOptimize(eth::run_agent_command(request)); });
  }
  state.counters["direct_ms"] = direct * 1e3;
  state.counters["agent_ms"] = agent * 1e3;
  // A ratio of 1 means the dispatcher adds nothing: 0.050 s direct and 0.055 s through the agent
  // give 1.1. The test for zero avoids a division by zero.
  state.counters["ratio"] = direct > 0 ? agent / direct : 0;
  std::printf("ethology_engine agent analyze_track: direct %.1f ms, through run_agent_command %.1f ms, ratio %.3f\n",
              direct * 1e3, agent * 1e3, direct > 0 ? agent / direct : 0.0);
}
BENCHMARK(BM_AgentAnalyzeTrackAgainstDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
