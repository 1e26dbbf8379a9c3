#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "track_preview/track_preview.h"

namespace tp = zorvela::track_preview;

// Publishing while nobody watches: one clock reading and one lock, no frame made.
static void BM_PublishUnwatched(benchmark::State& state) {
  tp::TrackPreview preview;
  auto frame = std::make_shared<const cv::Mat>(1080, 1920, CV_8UC3, cv::Scalar::all(80));
  for (auto _ : state) benchmark::DoNotOptimize(preview.publish_lazy([&] { return frame; }));
}
BENCHMARK(BM_PublishUnwatched);
