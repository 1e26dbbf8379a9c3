#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "arena_check/arena_check.h"

namespace ac = zorvela::arena_check;

// Per sampled frame: the motion boxes of a 640x480 frame with one moving blob.
static void BM_MotionBoxes(benchmark::State& state) {
  cv::Mat bg(480, 640, CV_8UC1);
  cv::randu(bg, 90, 110);
  cv::Mat frame;
  cv::cvtColor(bg, frame, cv::COLOR_GRAY2BGR);
  cv::ellipse(frame, cv::Point(300, 200), cv::Size(20, 8), 0, 0, 360, cv::Scalar::all(20), cv::FILLED);
  for (auto _ : state) benchmark::DoNotOptimize(ac::motion_boxes(frame, bg));
}
BENCHMARK(BM_MotionBoxes);

static void BM_PersistentEdges(benchmark::State& state) {
  cv::Mat bg(1080, 1920, CV_8UC1);
  cv::randu(bg, 0, 255);
  for (auto _ : state) benchmark::DoNotOptimize(ac::persistent_horizontal_edges(bg));
}
BENCHMARK(BM_PersistentEdges);
