#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "arena_check/arena_check.h"
#include "base/process.h"
#include "testing/support.h"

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

// The whole audit of a two-minute clip as the window's arena check runs it
// (every tenth frame), against one plain read of the same clip in the same
// run, with the machine's load: the audit's ratio should stay near one read.
static void BM_AuditOfATwoMinuteClip(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  const auto clip = (dir.path() / "clip.mp4").string();
  zorvela::proc::SpawnOptions make;
  make.argv = {"ffmpeg",    "-hide_banner", "-loglevel",
               "error",     "-y",           "-f",
               "lavfi",     "-i",           "testsrc2=size=640x360:rate=30:duration=120",
               "-c:v",      "libx264",      "-preset",
               "ultrafast", "-pix_fmt",     "yuv420p",
               clip};
  if (zorvela::proc::run(make, std::chrono::minutes(5)).exit_code != 0) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  {
    cv::VideoCapture capture(clip, cv::CAP_FFMPEG);
    cv::Mat frame;
    while (capture.read(frame)) {
    }
  }
  const double read_s = std::chrono::duration<double>(Clock::now() - t0).count();
  double audit_s = 0;
  for (auto _ : state) {
    const auto a0 = Clock::now();
    benchmark::DoNotOptimize(ac::audit_video_arena(clip, {0, 0, 100, 100}, 1, 10));
    audit_s = std::chrono::duration<double>(Clock::now() - a0).count();
  }
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("arena audit of 3600 frames: %.2f s, one read %.2f s: %.2fx read, load %.2f\n", audit_s, read_s,
              audit_s / read_s, load);
  state.counters["audit_over_read"] = audit_s / read_s;
}
BENCHMARK(BM_AuditOfATwoMinuteClip)->Iterations(1)->Unit(benchmark::kSecond);
