// Crops classified per second at the classifier's input size (items_per_second).
#include <benchmark/benchmark.h>

#include "keras_fixture.h"
#include "pose_class_runtime/pose_class_runtime.h"
#include "testing/support.h"

namespace {

using namespace zorvela;

// Measures two things: one classifier call on a single crop, and the loading of the classifier
// from its archive. Each benchmark writes a fixture archive into its own temporary folder before
// its loop, so only the call or the load is timed.
void BM_ClassifyCrop(benchmark::State& state) {
  const testing::TempDir dir;
  const auto path = dir / "zorvela_fish_LR_74000.keras";
  testing::make_classifier_fixture().write_archive(path, false);
  auto classifier = pose_class_runtime::load_pose_classifier(path);
  const auto crop = testing::make_crop();
  // A batch of one: 1 x 180 x 180 x 3 = 97,200 values are described by this shape.
  const std::vector<std::int64_t> shape{1, 180, 180, 3};
  for (auto _ : state) {
    const auto& scores = (*classifier)(crop.data(), shape, false);
    benchmark::DoNotOptimize(scores.data.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyCrop)->Unit(benchmark::kMicrosecond);

void BM_LoadClassifier(benchmark::State& state) {
  const testing::TempDir dir;
  const auto path = dir / "zorvela_fish_LR_74000.keras";
  // The argument is 0 or 1 and becomes the flag that picks the kind of archive written.
  testing::make_classifier_fixture().write_archive(path, state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(pose_class_runtime::load_pose_classifier(path));
}
// 0: current archive; 1: historical archive (repaired on every load).
BENCHMARK(BM_LoadClassifier)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
