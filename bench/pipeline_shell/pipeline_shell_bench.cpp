// The command line's own cost: main() for validate-output on a sample, as a
// ratio to calling the output check directly in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include "outside_tool_check/check.h"
#include "outside_tool_samples/samples.h"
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

}  // namespace
