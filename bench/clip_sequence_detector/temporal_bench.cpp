// Per-frame costs of the temporal detector: the fusion step, the decoding of
// one network answer, and a whole frame on a generated model.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/process.h"
#include "clip_sequence_detector/clip_sequence_detector.h"
#include "clip_sequence_detector/frames.h"
#include "common/onnx_session.h"
#include "testing/support.h"

namespace csd = zorvela::clip_sequence_detector;

namespace {

// Measures the temporal detector at three depths, each with inputs prepared before the timed loop.
// The fusion step gets drawn frames with a ready-made candidate, decoding gets made-up network
// outputs, and the last benchmark runs predict with a model that a Python script generates. Frames
// show a bright ellipse moving over a fixed noise background. Eight of them are reused in a
// circle, while the fusion or detector object lives through the whole loop and so carries its
// state from one iteration to the next.
cv::Mat frame_at(int t) {
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(frame, cv::RNG::UNIFORM, 30, 55);
  cv::ellipse(frame, cv::Point(200 + 9 * (t % 100), 300 + 2 * (t % 100)), cv::Size(30, 18), 0, 0, 360,
              cv::Scalar::all(230), -1);
  return frame;
}

void BM_FusionStep(benchmark::State& state) {
  csd::TemporalFishFusion fusion;
  std::vector<cv::Mat> frames;
  for (int t = 0; t < 8; ++t) frames.push_back(frame_at(t));
  int t = 0;
  for (auto _ : state) {
    // Follows the ellipse drawn by frame_at: t = 3 gives 227 in both. At t = 8 the target jumps
    // back from 263 to 200.
    const double x = 200 + 9 * (t % 8);
    auto d =
        fusion.step(frames[static_cast<std::size_t>(t % 8)], {csd::FishCandidate{{x, 300}, {60, 36}, 0.8, "neural"}});
    benchmark::DoNotOptimize(d);
    ++t;
  }
}
BENCHMARK(BM_FusionStep)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const int dims1[4] = {1, 1, 88, 176};
  const int dims2[4] = {1, 2, 88, 176};
  cv::Mat heat(4, dims1, CV_32F);
  // Random scores spread over the whole grid, so decoding meets many different values instead of
  // one clear peak.
  cv::randu(heat, -8.0, 8.0);
  cv::Mat offset(4, dims2, CV_32F, cv::Scalar(0.5));
  cv::Mat size(4, dims2, CV_32F, cv::Scalar(5.0));
  const std::vector<cv::Mat> outputs{heat, offset, size};
  // The numbers fit a 720 by 1280 frame scaled to height 352: the width becomes about 626, and 39
  // on each side fills it up to 704, four times the 176 grid columns.
  const csd::Geometry g{352.0 / 720, 39, 0, 626, 352};
  for (auto _ : state) benchmark::DoNotOptimize(csd::decode_candidates(outputs, g, 720, 1280, 12));
}
BENCHMARK(BM_Decode);

void BM_PredictFrame(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  zorvela::proc::SpawnOptions gen;
  gen.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/tools/models/tiny_temporal_models.py", dir.str()};
  if (zorvela::proc::run(gen).exit_code != 0) {
    // Returning before the loop is needed here, since without the generated file there is no
    // session to build.
    state.SkipWithError("model generator failed");
    return;
  }
  auto session = zorvela::onnx::InferenceSession::from_file((dir / "temporal.onnx").string(), {}, {});
  csd::ZezivoDuridazeRoziDetector detector(session, std::nullopt);
  std::vector<cv::Mat> frames;
  for (int t = 0; t < 8; ++t) frames.push_back(frame_at(t));
  int t = 0;
  for (auto _ : state) benchmark::DoNotOptimize(detector.predict({frames[static_cast<std::size_t>(t++ % 8)]}));
}
BENCHMARK(BM_PredictFrame)->Unit(benchmark::kMillisecond);

}  // namespace
