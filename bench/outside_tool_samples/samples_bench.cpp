// Generating and checking all thirteen sample outputs, as a ratio to writing
// the same files' bytes with plain file writes in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "outside_tool_samples/samples.h"
#include "testing/support.h"

namespace {

namespace ots = zorvela::outside_tool_samples;
namespace sfs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SamplesAgainstPlainWrites(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  // The bytes of every file one full generation writes, relative to its folder.
  std::vector<std::pair<sfs::path, std::string>> files;
  for (const auto& [tool, g] : ots::generators()) ots::generate_outside_tool_samples(tool, dir / "first" / tool);
  for (const auto& e : sfs::recursive_directory_iterator(dir / "first"))
    if (e.is_regular_file())
      files.emplace_back(sfs::relative(e.path(), dir / "first"), zorvela::testing::read_text(e.path()));
  double generated = 0, plain = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& [tool, g] : ots::generators())
      benchmark::DoNotOptimize(ots::generate_outside_tool_samples(tool, dir / "gen" / tool));
    generated += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (const auto& [rel, bytes] : files) {
      const sfs::path target = dir / "plain" / rel;
      sfs::create_directories(target.parent_path());
      std::ofstream(target, std::ios::binary | std::ios::trunc)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    plain += seconds_since(t0);
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["ratio_to_plain_writes"] = generated / plain;
}
BENCHMARK(BM_SamplesAgainstPlainWrites)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
