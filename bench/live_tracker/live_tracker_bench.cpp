// initialize_tracker with the shipped networks against loading the same
// classifier and detector directly, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "detection_core/config.h"
#include "detection_core/detector.h"
#include "detection_core/profiles.h"
#include "live_tracker/live_tracker.h"
#include "pose_class_runtime/pose_class_runtime.h"
#include "testing/support.h"

namespace lt = zorvela::live_tracker;
namespace dc = zorvela::detection_core;
namespace stdfs = std::filesystem;

namespace {

const char* kTask = R"({"ramka": "0:0:640:480", "experiment_scenario_id": "legacy_custom"})";

double direct_load_seconds() {
  const auto start = std::chrono::steady_clock::now();
  auto classifier = zorvela::pose_class_runtime::load_pose_classifier(stdfs::path(dc::module_dir()) / "fishmodels" /
                                                                      "zorvela_fish_LR_74000.keras");
  auto config = dc::resolve_detector_config(zorvela::json::loads(kTask), dc::module_dir(), true);
  auto detector = dc::load_detection_core(config);
  benchmark::DoNotOptimize(classifier);
  benchmark::DoNotOptimize(detector);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double initialize_seconds() {
  zorvela::testing::TempDir dir;
  const auto old = stdfs::current_path();
  stdfs::current_path(dir.path());
  zorvela::testing::write_text(dir / "task.json", kTask);
  lt::load_state(true);
  std::ostringstream sink;
  auto* saved = std::cout.rdbuf(sink.rdbuf());
  const auto start = std::chrono::steady_clock::now();
  const bool ok = lt::initialize_tracker(dir / "task.json", "p", "g", "s");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout.rdbuf(saved);
  stdfs::current_path(old);
  if (!ok) throw std::runtime_error("initialize_tracker failed:\n" + sink.str());
  return s;
}

void BM_InitializeTracker(benchmark::State& state) {
  double init = 0, direct = 0;
  for (auto _ : state) {
    state.PauseTiming();
    direct = direct_load_seconds();
    state.ResumeTiming();
    init = initialize_seconds();
  }
  state.counters["initialize_s"] = init;
  state.counters["direct_load_s"] = direct;
  state.counters["ratio_to_direct"] = init / direct;
}
BENCHMARK(BM_InitializeTracker)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
