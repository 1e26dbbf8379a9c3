// The pickled-object .npy reader (the identity import's NumPy reader, with
// its depth and copy budgets) on valid object arrays NumPy itself saved, as a
// ratio to NumPy's own np.load(allow_pickle=True) of the same file in the same
// run, with the machine's load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/npy_file.h"
#include "testing/support.h"

namespace {

namespace sfs = std::filesystem;
namespace zt = zorvela::testing;

struct Files {
  zt::TempDir dir;
  // A trajectories dictionary in a one-element object array (one hour at
  // 30 fps of 10 fish), and 100,000 small rows of mixed values.
  sfs::path dict = dir / "trajectories.npy", rows = dir / "rows.npy";
  Files() {
    const auto r = zt::run_python(R"PY(
import sys, numpy as np
d = sys.argv[1]
t = (np.arange(30 * 3600 * 10 * 2, dtype=np.float64) * 0.37 % 640).reshape(30 * 3600, 10, 2)
np.save(d + "/trajectories.npy", np.array({"trajectories": t, "frames_per_second": 30.0}, dtype=object))
rows = np.empty(100000, dtype=object)
for i in range(rows.size):
    rows[i] = [i, float(i) * 0.5, "fish_%d" % (i % 10), None]
np.save(d + "/rows.npy", rows)
)PY",
                                  {dir.str()});
    if (r.exit_code != 0) throw std::runtime_error("cannot write the object arrays: " + r.err);
  }
};

Files& files() {
  static Files f;
  return f;
}

// NumPy's mean seconds per load of the file, in its own process.
double numpy_seconds(const sfs::path& file, int loads) {
  const auto r = zt::run_python(R"PY(
import sys, time, numpy as np
n = int(sys.argv[2])
np.load(sys.argv[1], allow_pickle=True)
t0 = time.perf_counter()
for _ in range(n):
    np.load(sys.argv[1], allow_pickle=True)
print((time.perf_counter() - t0) / n)
)PY",
                                {file.string(), std::to_string(loads)});
  if (r.exit_code != 0) throw std::runtime_error("NumPy could not load " + file.string() + ": " + r.err);
  return std::stod(r.out);
}

void measure(benchmark::State& state, const sfs::path& file) {
  constexpr int kLoads = 5;
  const double numpy = numpy_seconds(file, kLoads);
  double ours = 0;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kLoads; ++i) benchmark::DoNotOptimize(zorvela::npy_file::load(file));
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kLoads;
    ++n;
  }
  state.counters["ours_ms"] = 1000 * ours / n;
  state.counters["numpy_ms"] = 1000 * numpy;
  state.counters["ratio_to_numpy"] = ours / n / numpy;
  state.counters["file_mib"] = static_cast<double>(sfs::file_size(file)) / (1 << 20);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}

void BM_PickledTrajectoriesAgainstNumPy(benchmark::State& state) { measure(state, files().dict); }
void BM_PickledRowsAgainstNumPy(benchmark::State& state) { measure(state, files().rows); }
BENCHMARK(BM_PickledTrajectoriesAgainstNumPy)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PickledRowsAgainstNumPy)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
