// The profiler's per-frame cost (eight stage reports and one frame close) and
// the cost of one summary over a run of a given length.
#include <benchmark/benchmark.h>

#include "tracker_timing/tracker_timing.h"

namespace tt = zorvela::tracker_timing;

static constexpr const char* kStages[] = {"video_decode", "frame_preprocess", "detect_region",  "pose_classifier",
                                          "track_record", "trajectory_tail",  "overlay_render", "preview_encode"};

static void BM_StagesAndFinishFrame(benchmark::State& state) {
  tt::TrackerTimingProfiler profiler(1 << 30);  // no summary inside the loop
  for (auto _ : state) {
    const double started = tt::monotonic_seconds();
    for (const char* s : kStages) profiler.add(s, 0.001);
    auto summary = profiler.finish_frame(started);
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_StagesAndFinishFrame);

static void BM_SummaryAfterFrames(benchmark::State& state) {
  tt::TrackerTimingProfiler profiler(1 << 30);
  for (int64_t i = 0; i < state.range(0); ++i) {
    const double started = tt::monotonic_seconds();
    for (const char* s : kStages) profiler.add(s, 0.001);
    profiler.finish_frame(started);
  }
  for (auto _ : state) benchmark::DoNotOptimize(profiler.summary());
}
BENCHMARK(BM_SummaryAfterFrames)->Arg(150)->Arg(18000)->Arg(108000);
