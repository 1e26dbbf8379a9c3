// predict on a 1280x720 frame (global pass, 8 tiles, verifier) against a bare
// OpenCV DNN forward pass of the same detector over the same batch of 9 views.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "base/atomic_file.h"
#include "base/process.h"
#include "detection_core/detector.h"
#include "testing/support.h"

namespace dc = zorvela::detection_core;

namespace {

const std::string& model_dir() {
  static zorvela::testing::TempDir* dir = [] {
    auto* d = new zorvela::testing::TempDir();
    zorvela::proc::SpawnOptions gen;
    gen.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/tools/models/tiny_detection_models.py", d->str()};
    if (zorvela::proc::run(gen).exit_code != 0) throw std::runtime_error("model generator failed");
    return d;
  }();
  static const std::string path = dir->str();
  return path;
}

cv::Mat frame_1280x720() {
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(200, 200, 200));
  for (auto [x, y, r] : {std::tuple{300, 200, 16}, {900, 500, 16}, {1200, 650, 6}}) {
    cv::circle(frame, {x, y}, r, cv::Scalar(20, 20, 20), cv::FILLED);
  }
  return frame;
}

double bare_forward_ms(int iterations) {
  auto bytes = zorvela::fs::read_file(model_dir() + "/detector.onnx");
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  int dims[4] = {9, 3, 512, 512};
  cv::Mat batch(4, dims, CV_32F, cv::Scalar(0.5));
  std::vector<cv::Mat> outs;
  std::vector<std::string> names = {"heatmap", "offset", "size"};
  net.setInput(batch, "images");
  net.forward(outs, names);  // warm-up
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    net.setInput(batch, "images");
    net.forward(outs, names);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / iterations;
}

void BM_BareForwardBatch9(benchmark::State& state) {
  auto bytes = zorvela::fs::read_file(model_dir() + "/detector.onnx");
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  int dims[4] = {9, 3, 512, 512};
  cv::Mat batch(4, dims, CV_32F, cv::Scalar(0.5));
  std::vector<cv::Mat> outs;
  std::vector<std::string> names = {"heatmap", "offset", "size"};
  for (auto _ : state) {
    net.setInput(batch, "images");
    net.forward(outs, names);
  }
  state.SetLabel("ms per forward of 9 views");
}
BENCHMARK(BM_BareForwardBatch9)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PredictTiled1280x720(benchmark::State& state) {
  dc::FishDetectorOptions o;
  o.device = "cpu";
  o.inference_mode = "global_plus_tiles";
  o.proposal_limit = 16;
  o.nms_iou = 0.65;
  o.verifier_model_path = model_dir() + "/verifier.onnx";
  o.fishness_threshold = 0.3;
  o.verifier_policy = "all";
  dc::ZorvelaFishDetector detector(model_dir() + "/detector.onnx", o);
  cv::Mat frame = frame_1280x720();
  std::vector<cv::Mat> frames{frame};
  detector.predict(frames, 0.15);  // warm-up builds the networks
  double total_ms = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(detector.predict(frames, 0.15));
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  const double per_frame = total_ms / static_cast<double>(state.iterations());
  const double bare = bare_forward_ms(5);
  state.counters["predict_ms"] = per_frame;
  state.counters["bare_forward_ms"] = bare;
  state.counters["ratio_to_bare_forward"] = per_frame / bare;
  state.SetLabel("ms per frame");
}
BENCHMARK(BM_PredictTiled1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
