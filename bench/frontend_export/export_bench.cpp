// The trajectories export of a long track (14 animals, 100,000 frames): its
// time against one read of the same track file in the same run, in the page's
// own code under Node. Prints the machine load beside it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "base/json.h"
#include "base/process.h"

namespace {

void BM_TrajectoryExportAgainstOneRead(benchmark::State& state) {
  double read_ms = 0, export_ms = 0;
  zorvela::json::Value last;
  for (auto _ : state) {
    zorvela::proc::SpawnOptions o;
    o.argv = {ZORVELA_BENCH_NODE, "--max-old-space-size=4096", ZORVELA_TEST_SOURCE_DIR "/bench/frontend_export/export_bench.mjs",
              ZORVELA_TEST_SOURCE_DIR};
    auto r = zorvela::proc::run(o, std::chrono::minutes(10));
    if (r.exit_code != 0) {
      state.SkipWithError(("node failed: " + r.err).c_str());
      return;
    }
    last = zorvela::json::loads(r.out);
    read_ms += last["read_ms"].get<double>();
    export_ms += last["export_ms"].get<double>();
  }
  state.counters["read_ms"] = read_ms / state.iterations();
  state.counters["export_ms"] = export_ms / state.iterations();
  state.counters["export_to_read"] = export_ms / std::max(1e-9, read_ms);
  state.counters["rows"] = last["rows"].get<double>();
  state.counters["csv_mb"] = last["csv_bytes"].get<double>() / 1e6;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  std::ifstream avg("/proc/loadavg");
  std::string text;
  std::getline(avg, text);
  std::cerr << "load: " << text << "\n";
}
BENCHMARK(BM_TrajectoryExportAgainstOneRead)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
