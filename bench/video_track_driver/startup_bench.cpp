// From start to the tracker's first frame, in seconds: the whole job script
// (intake, status writes, the accelerator lease, launch and the survival
// check) beside the stand-in tracker started on its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <string>

#define ZORVELA_TEST_CURRENT_SOURCE_DIR ZORVELA_TEST_SOURCE_DIR "/v2/local/video_track_driver"
#include "../../v2/local/video_track_driver/tests/scratch_runtime.h"
#include "base/job_folder.h"

namespace {

using zorvela::video_track_driver::testing_support::ScratchRuntime;
namespace proc = zorvela::proc;
using Clock = std::chrono::steady_clock;

// Reads the child's output until a line holds `marker`; the time it took.
// With `stamped`, the time is the tracker's own clock reading at its first
// frame (the driver's echo of that line comes after its survival check).
double seconds_until(proc::SpawnOptions options, const std::string& marker, bool stamped = false) {
  options.stdout_mode = proc::Stream::Pipe;
  options.merge_stderr = true;
  auto start = Clock::now();
  auto child = proc::spawn(options);
  std::string seen;
  char buf[4096];
  double took = -1;
  for (;;) {
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (took < 0 && seen.find(marker) != std::string::npos)
      took = std::chrono::duration<double>(Clock::now() - start).count();
  }
  child.wait();
  if (stamped) {
    auto at = seen.find(marker);
    if (at == std::string::npos) return -1;
    double stamp = std::stod(seen.substr(at + marker.size()));
    return stamp - std::chrono::duration<double>(start.time_since_epoch()).count();
  }
  return took;
}

zorvela::json::Value task() {
  return zorvela::json::loads(
      R"({"video_ident": "bench", "project_ident": "bench", "standin": {"frames": 2, "stamp": true}})");
}

void BM_DriverStartToFirstFrame(benchmark::State& state) {
  ScratchRuntime rt;
  auto job = rt.job("job", task());
  for (auto _ : state) {
    double s = seconds_until(rt.options({std::string(zorvela::job_folder::kTaskFile), "server"}, job),
                             "[TRACKER] start frame 1\n");
    if (s < 0) state.SkipWithError("no first frame");
    state.SetIterationTime(s);
  }
}

// The same run, up to the moment the tracker itself starts its first frame.
void BM_DriverStartToTrackerFirstFrame(benchmark::State& state) {
  ScratchRuntime rt;
  auto job = rt.job("job", task());
  for (auto _ : state) {
    double s = seconds_until(rt.options({std::string(zorvela::job_folder::kTaskFile), "server"}, job),
                             "first frame at ", true);
    if (s < 0) state.SkipWithError("no first frame");
    state.SetIterationTime(s);
  }
}

void BM_TrackerAloneStartToFirstFrame(benchmark::State& state) {
  ScratchRuntime rt;
  auto job = rt.job("job", task());
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, "-u", (rt.fish() / "sidepair_tracker.py").string(),
            (job / zorvela::job_folder::kTaskFile).string(), "server"};
  o.cwd = rt.v2_root().string();
  for (auto _ : state) {
    double s = seconds_until(o, "first frame at ", true);
    if (s < 0) state.SkipWithError("no first frame");
    state.SetIterationTime(s);
  }
}

BENCHMARK(BM_DriverStartToFirstFrame)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(5);
BENCHMARK(BM_DriverStartToTrackerFirstFrame)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(5);
BENCHMARK(BM_TrackerAloneStartToFirstFrame)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(5);

}  // namespace
