// The offset estimate of a two-stream take (two 5000-frame 640x480 MJPG clips
// with a flash) as a ratio to decode-only reading of the same clips in the
// same run: the estimate decodes every frame, converts it to grey, takes the
// ROI mean and then correlates two 5000-sample series directly.
#include <benchmark/benchmark.h>

#include <chrono>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "camera_alignment/camera_alignment.h"
#include "testing/support.h"

namespace ca = zorvela::camera_alignment;
namespace json = zorvela::json;

namespace {

constexpr int kFrames = 5000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void write_clip(const std::string& path, int flash) {
  cv::VideoWriter w(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, {640, 480});
  cv::Mat base(480, 640, CV_8UC3);
  cv::randu(base, 40, 90);
  cv::Mat frame;
  for (int f = 0; f < kFrames; ++f) {
    base.copyTo(frame);
    // A body moving across the tank, so the frames are not all alike.
    cv::circle(frame, {50 + (f * 3) % 540, 240 + (f % 50)}, 12, cv::Scalar::all(200), cv::FILLED);
    if (f >= flash && f < flash + 4) frame(cv::Rect(10, 10, 50, 40)).setTo(cv::Scalar::all(250));
    w.write(frame);
  }
}

double decode_only_seconds(const std::vector<std::string>& videos) {
  const auto t0 = std::chrono::steady_clock::now();
  cv::Mat frame;
  for (const auto& v : videos) {
    cv::VideoCapture capture(v, cv::CAP_FFMPEG);
    while (capture.read(frame)) benchmark::DoNotOptimize(frame.data);
  }
  return seconds_since(t0);
}

void BM_OffsetsToDecodeRatio(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  const std::string a = (dir / "a.avi").string(), b = (dir / "b.avi").string();
  write_clip(a, 1200);
  write_clip(b, 1203);
  const json::Value roi = {{"x", 1.5}, {"y", 2}, {"width", 8}, {"height", 8}};
  const json::Value take = {{"masterCameraId", "a"},
                            {"sync", {{"flashRoiByCameraId", {{"a", roi}, {"b", roi}}}}},
                            {"streams", {{{"cameraId", "a"}, {"path", a}}, {{"cameraId", "b"}, {"path", b}}}}};
  double decode = 0, estimate = 0;
  json::Value report;
  for (auto _ : state) {
    decode = decode_only_seconds({a, b});
    const auto t0 = std::chrono::steady_clock::now();
    report = ca::estimate_offsets_from_take_dict(take);
    estimate = seconds_since(t0);
  }
  state.counters["decode_s"] = decode;
  state.counters["estimate_s"] = estimate;
  state.counters["estimate_to_decode"] = estimate / decode;
  state.counters["offset_b_ms"] = report["streamTimeOffsetsMs"]["b"].get<double>();
  // The correlation alone, on two series of the take's length.
  std::vector<double> x(kFrames), y(kFrames);
  for (int i = 0; i < kFrames; ++i) x[i] = y[(i + 3) % kFrames] = (i % 97) * 0.5;
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(ca::lag_frames_ref_vs_sig(x, y));
  state.counters["correlation_s"] = seconds_since(t0);
}
BENCHMARK(BM_OffsetsToDecodeRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
