// The command line's own cost: main() for validate-output on a sample, as a
// ratio to calling the output check directly in the same run; and main() for
// behavior-sequence-report on a one-hour track, as a ratio to handing the
// same request to the agent dispatcher directly.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>

#include "agent_entry/agent.h"
#include "base/json.h"
#include "outside_tool_check/check.h"
#include "outside_tool_samples/samples.h"
#include "pipeline_shell/analysis.h"
#include "pipeline_shell/shell.h"
#include "testing/support.h"

namespace {

namespace sfs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ValidateOutputAgainstDirectCheck(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  const auto sample = zorvela::outside_tool_samples::generate_outside_tool_samples("sleap", dir / "sample");
  const std::string path = sample.at("import_path").get<std::string>();
  const std::vector<std::string> args = {"validate-output", "--capability", "keypoint_pose", "--import-path", path};
  double shell = 0, direct = 0;
  std::ostringstream sink;
  auto* saved = std::cout.rdbuf(sink.rdbuf());
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(zorvela::pipeline_shell::main(args));
    shell += seconds_since(t0);
    sink.str({});
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(zorvela::outside_tool_check::validate_external_tool_output("sleap", path));
    direct += seconds_since(t0);
  }
  std::cout.rdbuf(saved);
  state.counters["ratio_to_direct_check"] = shell / direct;
}
BENCHMARK(BM_ValidateOutputAgainstDirectCheck)->Unit(benchmark::kMillisecond)->Iterations(200);

// One hour at 30 frames per second: rest, cruise and dart bouts in turn.
std::string write_hour_track(const sfs::path& path) {
  namespace json = zorvela::json;
  json::Value rows = json::Value::array();
  double x = 0;
  for (int frame = 1; frame <= 108000; ++frame) {
    const int phase = (frame / 90) % 3;
    x += phase == 0 ? 0.0 : phase == 1 ? 2.0 : 10.0;
    rows.push_back({{"num", frame}, {"time", (frame - 1) / 30.0}, {"x", std::fmod(x, 600.0)}, {"y", 50.0 + frame % 7}});
  }
  zorvela::testing::write_text(path, json::dumps(rows, json::compact()));
  return path.string();
}

void BM_SequenceReportAgainstDirectAgent(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  const std::string track = write_hour_track(dir / "hour.track");
  const std::vector<std::string> args = {"behavior-sequence-report", "--track", track};
  const auto request = zorvela::pipeline_shell::behavior_request(zorvela::pipeline_shell::build_parser().parse(args));
  double shell = 0, direct = 0;
  std::ostringstream sink;
  auto* saved = std::cout.rdbuf(sink.rdbuf());
  for (auto _ : state) {
    // Interleaved, so both see the same cache and machine load.
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(zorvela::pipeline_shell::main(args));
    shell += seconds_since(t0);
    sink.str({});
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(zorvela::ethology::run_agent_command(request));
    direct += seconds_since(t0);
  }
  std::cout.rdbuf(saved);
  state.counters["ratio_to_direct_agent"] = shell / direct;
}
BENCHMARK(BM_SequenceReportAgainstDirectAgent)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
