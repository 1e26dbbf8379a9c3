// What one progress report of a scenario package costs through the job
// script (argument conversion, the progress meter, the status merge), as a
// ratio to one bare merge of a record of the same shape into a status file,
// measured in the same run. The fixture package reports 1,000 times.
#include <benchmark/benchmark.h>

#include <chrono>

#define ZORVELA_TEST_CURRENT_SOURCE_DIR ZORVELA_TEST_SOURCE_DIR "/v2/local/video_track_driver"
#include "../../v2/local/video_track_driver/tests/scenario_package.h"
#include "base/atomic_file.h"
#include "base/job_folder.h"
#include "video_track_driver/progress.h"
#include "video_track_driver/status_file.h"

namespace {

namespace vtd = zorvela::video_track_driver;
namespace json = zorvela::json;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;

// Seconds per bare shared merge of a progress-like record.
double bare_merge_seconds(const std::string& status_file) {
  json::Value record = json::Value::object();
  record["status"] = "running";
  record["video_id"] = "vid1";
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    json::Value r = record;
    r.update(vtd::tracking_progress_payload(i + 1, kCalls));
    r["phase"] = "tracking";
    r["scenario_package_id"] = "pkg.fixture";
    r["scenario_package_version"] = "1.0.0";
    r["message"] = "Running the signed scenario tracking method...";
    vtd::write_status(status_file, r, true);
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / kCalls;
}

void BM_ScenarioProgressCallVsBareMerge(benchmark::State& state) {
  vtd::testing_support::ScenarioJobs jobs;
  const auto root = jobs.install("1.0.0");
  double lane_total = 0, bare_total = 0;
  int runs = 0;
  for (auto _ : state) {
    auto job = jobs.job("bench" + std::to_string(runs), root, "track_many",
                        R"({"fixture_progress_calls": )" + std::to_string(kCalls) + "}");
    auto r = jobs.run(job);
    auto status = json::loads(zorvela::fs::read_file((job / zorvela::job_folder::kStatusFile).string()));
    if (r.exit_code != 0 || status["status"] != "completed") {
      state.SkipWithError("the scenario run failed");
      break;
    }
    const double lane = status["scenario_runtime"]["progress_seconds"].get<double>() / kCalls;
    // The bare merge writes into the finished job's own status file.
    const double bare = bare_merge_seconds((job / zorvela::job_folder::kStatusFile).string());
    lane_total += lane;
    bare_total += bare;
    ++runs;
    state.SetIterationTime(lane * kCalls);
  }
  if (runs == 0) return;
  state.counters["lane_us_per_call"] = lane_total / runs * 1e6;
  state.counters["bare_merge_us"] = bare_total / runs * 1e6;
  state.counters["ratio"] = lane_total / bare_total;
}
BENCHMARK(BM_ScenarioProgressCallVsBareMerge)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
