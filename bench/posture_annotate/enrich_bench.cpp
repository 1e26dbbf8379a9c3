#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "posture_annotate/enrich.h"
#include "testing/support.h"

namespace pa = zorvela::posture_annotate;
namespace zt = zorvela::testing;

namespace {

// One hour at 30 frames per second, as the two-sided tracker's storage writes it.
const std::string& hour_of_legacy_rows() {
  static const std::string text = [] {
    std::string out;
    for (int f = 1; f <= 108000; ++f) {
      const double t = (f - 1) / 30.0;
      out += "\"{'num': " + std::to_string(f) + ", 'time': " + std::to_string(t) +
             ", 'x': " + std::to_string(320.0 + 200.0 * std::cos(t / 7.0)) +
             ", 'y': " + std::to_string(240.0 + 150.0 * std::sin(t / 5.0)) +
             ", 'area': 412.0, 'w': 31.5, 'h': 12.25, 'detection': 'blob', 'qc_status': 'ok', "
             "'tail_points_x': '1.0,2.0,3.0', 'tail_points_y': '4.0,5.0,6.0'}\", ";
      if (f % 100 == 0) out += "\n";
    }
    return out;
  }();
  return text;
}

}  // namespace

// The whole file step: read, enrich, write back through a temporary sibling.
static void BM_EnrichTrackFile(benchmark::State& state) {
  zt::TempDir dir;
  const auto path = dir / "hour.track";
  for (auto _ : state) {
    state.PauseTiming();
    zt::write_text(path, hour_of_legacy_rows());
    state.ResumeTiming();
    benchmark::DoNotOptimize(pa::enrich_track_file(path.string()));
  }
}
BENCHMARK(BM_EnrichTrackFile)->Unit(benchmark::kMillisecond);

// Baseline: reading the same file and writing its rows as text, no enrichment.
static void BM_LoadAndSerialize(benchmark::State& state) {
  zt::TempDir dir;
  const auto path = dir / "hour.track";
  zt::write_text(path, hour_of_legacy_rows());
  for (auto _ : state) {
    auto read = pa::load_track_rows(path.string());
    benchmark::DoNotOptimize(pa::serialize_legacy_rows(read.rows));
  }
}
BENCHMARK(BM_LoadAndSerialize)->Unit(benchmark::kMillisecond);
