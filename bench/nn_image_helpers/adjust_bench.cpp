#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "nn_image_helpers/nn_image_helpers.h"

namespace nh = zorvela::nn_image_helpers;

// Once per frame in the trackers: the start positions (contrast only) and the neutral ones.
static void BM_AdjustStartPositions(benchmark::State& state) {
  cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar::all(120));
  for (auto _ : state) benchmark::DoNotOptimize(nh::BrightnessContrast_controller(frame, 255, 130));
}
BENCHMARK(BM_AdjustStartPositions);

static void BM_AdjustNeutral(benchmark::State& state) {
  cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar::all(120));
  for (auto _ : state) benchmark::DoNotOptimize(nh::BrightnessContrast_controller(frame));
}
BENCHMARK(BM_AdjustNeutral);
