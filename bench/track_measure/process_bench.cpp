// One filter step per frame, as the trackers call it.
#include <benchmark/benchmark.h>

#include <cmath>

#include "track_measure/track_measure.h"

namespace ms = zorvela::track_measure;

// Each benchmark keeps one filter across all its iterations and moves the timestamp on by 1/30 s
// per call, in step with the 30.0 given to the constructor, so anything the filter remembers
// carries over between frames.
static void BM_ProcessDetectedFrame(benchmark::State& state) {
  ms::MeasurementIntegrityFilter filter(30.0);
  double t = 0.0;
  int i = 0;
  for (auto _ : state) {
    const double x = 320.0 + 100.0 * std::sin(i * 0.05), y = 240.0 + 60.0 * std::cos(i * 0.07);
    auto m = filter.process(x, y, true, t, 0.9);
    benchmark::DoNotOptimize(m);
    t += 1.0 / 30.0;
    ++i;
  }
}
BENCHMARK(BM_ProcessDetectedFrame);

static void BM_ProcessAndTrackFields(benchmark::State& state) {
  ms::MeasurementIntegrityFilter filter(30.0);
  double t = 0.0;
  int i = 0;
  for (auto _ : state) {
    // Every tenth call, from i = 0 on, passes false as the third argument, and x cycles through
    // 320 to 326.
    auto fields = filter.process(320.0 + (i % 7), 240.0, (i % 10) != 0, t, 0.9).as_track_fields();
    benchmark::DoNotOptimize(fields);
    t += 1.0 / 30.0;
    ++i;
  }
}
BENCHMARK(BM_ProcessAndTrackFields);
