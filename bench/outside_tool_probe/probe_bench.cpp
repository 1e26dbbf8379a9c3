// One module probe of a tool in a sidecar environment, as a ratio to starting
// the same interpreter with `-c pass` in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/process.h"
#include "outside_tool_probe/probe.h"
#include "testing/support.h"

namespace {

namespace otp = zorvela::outside_tool_probe;

// Builds a throwaway virtual environment holding one empty package, so the probe has a module to
// find without a real tool being installed. The environment lives inside dir, so python is a
// usable path only as long as this object exists.
struct Sidecar {
  zorvela::testing::TempDir dir;
  std::string python;
  Sidecar() {
    zorvela::proc::SpawnOptions venv;
    venv.argv = {zorvela::testing::python_executable(), "-m", "venv", "--without-pip", (dir / "env").string()};
    zorvela::proc::run(venv);
    python = (dir / "env" / "bin" / "python").string();
    std::filesystem::path site;
    // The folder under lib carries the interpreter's version in its name, so it is found by
    // listing rather than spelled out.
    for (const auto& e : std::filesystem::directory_iterator(dir / "env" / "lib")) site = e.path() / "site-packages";
    std::filesystem::create_directories(site / "faketool");
    zorvela::testing::write_text(site / "faketool" / "__init__.py", "");
    // This metadata lets Python's importlib.metadata report faketool as installed at version 1.0,
    // though pip never ran.
    std::filesystem::create_directories(site / "faketool-1.0.dist-info");
    zorvela::testing::write_text(site / "faketool-1.0.dist-info" / "METADATA",
                                 "Metadata-Version: 2.1\nName: faketool\nVersion: 1.0\n");
  }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ModuleProbeAgainstBareStart(benchmark::State& state) {
  // Static, so repeated runs share one environment, and building it stays out of both sums.
  static Sidecar s;
  double bare = 0, probe = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    zorvela::proc::SpawnOptions o;
    o.argv = {s.python, "-c", "pass"};
    benchmark::DoNotOptimize(zorvela::proc::run(o).exit_code);
    bare += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(otp::_probe_python_module("faketool", "faketool", s.python));
    probe += seconds_since(t0);
  }
  // Total over total: 0.5 s of bare starts and 0.75 s of probes give 1.5. The time the library
  // prints per iteration covers both halves.
  state.counters["ratio_to_bare_start"] = probe / bare;
}
BENCHMARK(BM_ModuleProbeAgainstBareStart)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
