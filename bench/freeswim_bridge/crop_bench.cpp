// The arena crop of a 1280x720 video (status merges included) beside a bare
// OpenCV read-crop-write loop over the same frames and rectangle.
#include <benchmark/benchmark.h>

#include <opencv2/videoio.hpp>

#include "base/job_folder.h"
#include "freeswim_bridge/arena.h"
#include "testing/support.h"

namespace fb = zorvela::freeswim_bridge;

namespace {

// Renders one 300-frame clip of random noise and times two ways to cut the same rectangle out of
// it, a plain OpenCV loop and the bridge's arena crop. Both benchmarks take the clip from one
// shared object built on first use, so they read the same file and its rendering stays out of the
// loops they time. The folder must be declared before the video path, which is built from it.
struct Source {
  zorvela::testing::TempDir dir;
  std::filesystem::path video = dir / "clip.mp4";
  fb::ArenaRect rect{128, 72, 768, 432};
  Source() {
    cv::VideoWriter out(video.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, cv::Size(1280, 720));
    cv::Mat frame(720, 1280, CV_8UC3);
    for (int i = 0; i < 300; ++i) {
      cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
      out.write(frame);
    }
  }
};

Source& source() {
  static Source s;
  return s;
}

void BM_BareReadCropWrite(benchmark::State& state) {
  auto& s = source();
  for (auto _ : state) {
    cv::VideoCapture cap(s.video.string());
    cv::VideoWriter out((s.dir / "bare.mp4").string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0,
                        cv::Size(static_cast<int>(s.rect.width), static_cast<int>(s.rect.height)));
    cv::Mat frame;
    // The crop is a view into the decoded frame, not a copy, so the rectangle must lie inside it:
    // 128 + 768 = 896 of 1280 across and 72 + 432 = 504 of 720 down.
    const cv::Rect roi(static_cast<int>(s.rect.x), static_cast<int>(s.rect.y), static_cast<int>(s.rect.width),
                       static_cast<int>(s.rect.height));
    while (cap.read(frame)) out.write(frame(roi));
  }
}
BENCHMARK(BM_BareReadCropWrite)->Unit(benchmark::kMillisecond);

void BM_PrepareArenaCropVideo(benchmark::State& state) {
  auto& s = source();
  for (auto _ : state) {
    auto result = fb::_prepare_arena_crop_video(s.video, s.dir.path(), "clip", "T", s.rect,
                                                s.dir / zorvela::job_folder::kStatusFile);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PrepareArenaCropVideo)->Unit(benchmark::kMillisecond);

}  // namespace
