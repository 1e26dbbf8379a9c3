// One "agent.status" through the desktop's launch line of the agent entry,
// against a bare interpreter start (python3 -c pass) in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/process.h"
#include "testing/support.h"

namespace zt = zorvela::testing;

namespace {

// Gives the fastest wall time in seconds from spawning the process to having its result, so
// interpreter start, imports and exit are all inside it.
double best_start(const std::vector<std::string>& argv, int rounds) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    zorvela::proc::SpawnOptions o;
    o.argv = argv;
    // Both command lines get the same two variables, which leaves argv as the one difference
    // between the bare start and the agent start.
    o.env["PYTHONPATH"] = zt::runtime_local_dir();
    o.env["PYTHONIOENCODING"] = "utf-8";
    const auto begin = std::chrono::steady_clock::now();
    const auto r = zorvela::proc::run(o, std::chrono::minutes(1));
    // The time is taken before the exit code is looked at, so printing an error does not count
    // towards it.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (r.exit_code != 0) std::fprintf(stderr, "start failed: %s\n", r.err.c_str());
    best = std::min(best, s);
  }
  return best;
}

void BM_AgentStatusAgainstBareInterpreter(benchmark::State& state) {
  zt::TempDir dir;
  const auto request = dir / "req.json";
  zt::write_text(request, R"({"command": "agent.status"})");
  const std::string python = zt::python_executable();
  double bare = 0, agent = 0;
  for (auto _ : state) {
    bare = best_start({python, "-c", "pass"}, 10);
    // Python puts what follows the -c program into sys.argv, which is how main() can see
    // --command-file. Raising SystemExit with main()'s result turns it into the process's exit
    // status, the value best_start checks.
    agent = best_start({python, "-c", "import agent_entry as zorvela_entry; raise SystemExit(zorvela_entry.main())",
                        "--command-file", request.string()},
                       10);
  }
  state.counters["bare_ms"] = bare * 1e3;
  state.counters["agent_ms"] = agent * 1e3;
  state.counters["ratio"] = bare > 0 ? agent / bare : 0;
  std::printf("agent_entry agent.status: bare interpreter %.1f ms, launch line %.1f ms, ratio %.2f\n", bare * 1e3,
              agent * 1e3, bare > 0 ? agent / bare : 0.0);
}
// One iteration is enough, as it already holds ten starts of each kind.
BENCHMARK(BM_AgentStatusAgainstBareInterpreter)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
