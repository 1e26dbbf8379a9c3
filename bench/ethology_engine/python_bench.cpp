// The engine's frame features and both episode builders called from Python
// (from_python.py) over four generated fish of 100,000 frames, beside the
// NumPy version of the same computation timed in the same interpreter run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "generated_track.h"
#include "testing/support.h"

namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {

constexpr int kFish = 4;
// Must not exceed kFrames: the generated track of 108000 points is cut down to this size, whereas
// growing it would append default points without the optional values read below.
constexpr std::size_t kFramesPerFish = 100000;

// Rows of 21 doubles, in the column order from_python.py reads.
void write_fish(const std::filesystem::path& path, std::uint64_t seed) {
  auto points = bench_track::generated_track(seed);
  points.resize(kFramesPerFish);
  std::vector<double> rows;
  // Each row has 11 single values followed by 5 centre-line x and 5 centre-line y values, which
  // makes 21.
  rows.reserve(points.size() * 21);
  for (const auto& p : points) {
    for (double v : {static_cast<double>(p.frame), p.time_sec, p.x, p.y, *p.x_zone, *p.y_zone, *p.head_x, *p.head_y,
                     *p.tail_tip_x, *p.tail_tip_y, *p.native_pose_confidence})
      rows.push_back(v);
    rows.insert(rows.end(), p.tail_points_x.begin(), p.tail_points_x.end());
    rows.insert(rows.end(), p.tail_points_y.begin(), p.tail_points_y.end());
  }
  // The file is the bare array in the machine's own byte order, with no header: 100000 rows of 21
  // eight-byte doubles are 16,800,000 bytes. The stream closes on return, so the data is complete
  // before Python starts.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(double)));
}

void BM_FromPythonRatioAgainstNumpy(benchmark::State& state) {
  zt::TempDir dir;
  zorvela::proc::SpawnOptions o;
  // The script path comes first and the data files are appended in fish order, so this line must
  // precede the loop.
  o.argv = {ZORVELA_TEST_PYTHON, std::string(ZORVELA_TEST_SOURCE_DIR) + "/bench/ethology_engine/from_python.py"};
  for (int fish = 0; fish < kFish; ++fish) {
    const auto path = dir / ("fish" + std::to_string(fish) + ".f64");
    write_fish(path, 2026 + static_cast<std::uint64_t>(fish));
    o.argv.push_back(path.string());
  }
  // Lets the interpreter import modules from the local directory, while the next setting keeps it
  // from writing bytecode files there.
  o.env["PYTHONPATH"] = ZORVELA_TEST_LOCAL_DIR;
  o.env["PYTHONDONTWRITEBYTECODE"] = "1";
  json::Value out;
  // The library's own time for this loop includes starting Python and reading the files; the
  // reported figures come instead from the timings the script returns.
  for (auto _ : state) {
    const auto run = zorvela::proc::run(o, std::chrono::minutes(10));
    if (run.exit_code != 0) {
      state.SkipWithError(("from_python.py failed: " + run.err).c_str());
      return;
    }
    out = json::loads(run.out);
  }
  const double ours = out["ours_s"].get<double>(), numpy = out["numpy_s"].get<double>();
  const double points = out["points_s"].get<double>();
  // Both checks must hold: the boundaries agree with NumPy, and the input forms agree with each
  // other.
  const bool same = out["same_boundaries"].get<bool>() && out["same_across_forms"].get<bool>();
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["numpy_ms"] = numpy * 1e3;
  state.counters["ratio"] = out["ratio"].get<double>();
  state.counters["points_ratio"] = out["points_ratio"].get<double>();
  state.counters["same"] = same ? 1 : 0;
  std::printf(
      "ethology_engine from Python, %d fish x %zu frames: arrays %.1f ms, TrackPoint lists %.1f ms, numpy %.1f ms; "
      "ratio %.2fx (lists %.2fx), %lld episodes, results %s\n",
      kFish, kFramesPerFish, ours * 1e3, points * 1e3, numpy * 1e3, out["ratio"].get<double>(),
      out["points_ratio"].get<double>(), static_cast<long long>(out["episodes"].get<std::int64_t>()),
      same ? "equal" : "DIFFER");
}
// One iteration, so the script runs once and the counters describe that run.
BENCHMARK(BM_FromPythonRatioAgainstNumpy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
