// The recorder's write path against a bare OpenCV writer on the same 1280x720
// frames, and the stream-copy join of ten segments against the re-encode of
// the same segments. Ratios are printed as counters of the recorder's runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "recording_health/recording_health.h"
#include "testing/support.h"

namespace rh = zorvela::recording_health;
namespace stdfs = std::filesystem;

namespace {

// Sends the same 90 generated frames through a bare OpenCV writer and through the segmented
// recorder, and times the recorder's release with ffmpeg reachable and not. The frames are drawn
// once and shared, and the fps clocks start after they are fetched, so drawing never enters an fps
// counter. Each run writes into its own temporary folder.
constexpr int kFrames = 90;

const std::vector<cv::Mat>& frames_1280x720() {
  static const std::vector<cv::Mat> frames = [] {
    std::vector<cv::Mat> out;
    for (int i = 0; i < kFrames; ++i) {
      cv::Mat f(720, 1280, CV_8UC3, cv::Scalar(180, 170, 160));
      // The shape moves 10 pixels and turns 15 degrees per frame. At i = 89 its centre is at x =
      // 1090, so it stays inside the picture.
      cv::ellipse(f, {200 + 10 * i, 360}, {60, 20}, 15.0 * i, 0, 360, cv::Scalar(30, 30, 30), cv::FILLED);
      // The sub-rectangle is a view, so the noise lands in the frame itself and gives the encoder
      // a band that differs from frame to frame.
      cv::randn(f(cv::Rect(0, 0, 1280, 80)), cv::Scalar::all(128), cv::Scalar::all(20));
      out.push_back(f);
    }
    return out;
  }();
  return frames;
}

double bare_writer_fps() {
  zorvela::testing::TempDir dir;
  const auto& frames = frames_1280x720();
  auto start = std::chrono::steady_clock::now();
  cv::VideoWriter w((dir / "bare.mp4").string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, {1280, 720});
  for (const auto& f : frames) w.write(f);
  // Released before the clock is read, so finishing the file counts towards the bare figure.
  w.release();
  return frames.size() / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BareOpencvWriter(benchmark::State& state) {
  double fps = 0;
  for (auto _ : state) fps = bare_writer_fps();
  state.counters["fps"] = fps;
}
BENCHMARK(BM_BareOpencvWriter)->Unit(benchmark::kMillisecond)->Iterations(3);

// Segments of 1 s at 30 fps, so the 90 frames rotate three times.
void BM_RecorderWrite(benchmark::State& state) {
  const auto& frames = frames_1280x720();
  double fps = 0, bare = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Measured again in each iteration with the timer paused, close in time to the recorder run it
    // is compared with.
    bare = bare_writer_fps();
    zorvela::testing::TempDir dir;
    rh::RecorderOptions o;
    o.cv2_module = rh::opencv_video_facility();
    o.output_path = dir / "rec.mp4";
    o.fps = 30.0;
    o.width = 1280;
    o.height = 720;
    o.segment_seconds = 1.0;
    o.min_free_bytes = 0;
    rh::SegmentedVideoRecorder r(std::move(o));
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    r.start();
    for (const auto& f : frames) r.write(f);
    // The clock stops before release, so fps covers start and the writes, not the joining of
    // segments.
    fps = frames.size() / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    r.release();
    state.ResumeTiming();
  }
  state.counters["fps"] = fps;
  state.counters["bare_fps"] = bare;
  state.counters["ratio_to_bare"] = fps / bare;
}
BENCHMARK(BM_RecorderWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// Ten finished 1 s segments in a staging folder, joined by release.
double finalise_seconds(bool with_ffmpeg) {
  // empty_bin stays empty and serves as the whole PATH when ffmpeg has to be out of reach.
  zorvela::testing::TempDir dir, empty_bin;
  rh::RecorderOptions o;
  o.cv2_module = rh::opencv_video_facility();
  o.output_path = dir / "rec.mp4";
  o.fps = 30.0;
  o.width = 1280;
  o.height = 720;
  o.segment_seconds = 1.0;
  o.min_free_bytes = 0;
  rh::SegmentedVideoRecorder r(std::move(o));
  const auto& frames = frames_1280x720();
  // 300 frames at 30 fps make ten segments of 1 s; the index wraps, so i = 90 uses frame 0 again.
  for (int i = 0; i < 300; ++i) r.write(frames[i % frames.size()]);
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  if (!with_ffmpeg) ::setenv("PATH", empty_bin.str().c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  r.release();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::setenv("PATH", saved.c_str(), 1);
  return s;
}

void BM_FinaliseTenSegments(benchmark::State& state) {
  double copy = 0, reencode = 0;
  for (auto _ : state) {
    copy = finalise_seconds(true);
    reencode = finalise_seconds(false);
  }
  state.counters["ffmpeg_copy_s"] = copy;
  state.counters["opencv_reencode_s"] = reencode;
  // Below 1 means the copy is faster: 0.5 s against 5 s gives 0.1.
  state.counters["copy_to_reencode"] = copy / reencode;
}
BENCHMARK(BM_FinaliseTenSegments)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
