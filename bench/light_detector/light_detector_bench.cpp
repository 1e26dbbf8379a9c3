// Candidate light fish detectors in the runtime the product runs them in.
//
// ZORVELA_LIGHT_DESIGNS=<folder>: every .onnx file there (written by
//   tools/models/light_designs.py, random weights) timed over one batch of 50
//   views of 512 x 512, the views of a real 2304 x 2304 frame (the whole
//   frame and 49 tiles), with the slowest layers from OpenCV's own profile.
// ZORVELA_LIGHT_DETECTOR=<file>: a trained candidate at the ZFD2R1 profile's
//   settings (tiles, verifier, thresholds), beside the shipped ZFD2R1, on the
//   held-out renderer's frames and on the real guppy frames, with the time per
//   real frame beside the adaptive-threshold baseline of bench_detection_core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/process.h"
#include "detection_core/detector.h"
#include "detection_core/profiles.h"
#include "real_footage.h"
#include "testing/support.h"

namespace dc = zorvela::detection_core;
namespace rf = zorvela::real_footage;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times one forward pass of the whole batch per iteration and adds up OpenCV's per-layer times
// across iterations, to print the slowest layers at the end.
void time_design(benchmark::State& state, const std::string& path) {
  const int views = 50;
  cv::dnn::Net net = cv::dnn::readNetFromONNX(path);
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  // Batch, channels, height, width: the 50 views go through the network in a single call.
  int dims[4] = {views, 3, 512, 512};
  cv::Mat batch(4, dims, CV_32F);
  cv::randu(batch, 0.0, 1.0);
  // The outputs are fetched by name, so a design has to provide all three under these names.
  const std::vector<std::string> names = {"heatmap", "offset", "size"};
  std::vector<cv::Mat> outs;
  net.setInput(batch, "images");
  net.forward(outs, names);  // warm-up allocates the blobs
  std::map<std::string, double> layers;
  const std::vector<std::string> layer_names = net.getLayerNames();
  for (auto _ : state) {
    net.setInput(batch, "images");
    net.forward(outs, names);
    // The profile describes the latest forward pass only, so it is read and added up within each
    // iteration.
    std::vector<double> ticks;
    net.getPerfProfile(ticks);
    for (std::size_t i = 0; i < ticks.size() && i < layer_names.size(); ++i) {
      // Ticks to milliseconds: 2,000,000 ticks at 1e9 ticks per second are 2 ms.
      layers[layer_names[i]] += ticks[i] * 1000.0 / cv::getTickFrequency();
    }
  }
  // The time goes first in the pair so that sorting orders by it; sorting through reverse
  // iterators puts the largest first. Dividing by the iterations gives milliseconds per batch.
  std::vector<std::pair<double, std::string>> slowest;
  for (const auto& [name, ms] : layers) slowest.emplace_back(ms / static_cast<double>(state.iterations()), name);
  std::sort(slowest.rbegin(), slowest.rend());
  std::printf("%s: slowest layers\n", stdfs::path(path).filename().c_str());
  for (std::size_t i = 0; i < slowest.size() && i < 5; ++i) {
    std::printf("  %7.2f ms %s\n", slowest[i].first, slowest[i].second.c_str());
  }
  state.counters["views"] = views;
  state.SetLabel("ms per batch of 50 views of 512x512");
}

// truth holds boxes as left, top, right, bottom, the form heldout_case converts detections to.
// Frames marked distractor are scored for false detections only, and their truth is not read.
struct HeldOutFrame {
  cv::Mat image;
  std::vector<dc::Box> truth;
  bool distractor = false;
};

// Lets the Python renderer fill dir, then loads each frame listed in its manifest into memory. A
// nonzero exit throws with the renderer's error output, so no scores come from a partial set.
std::vector<HeldOutFrame> render_heldout(const zorvela::testing::TempDir& dir, int fish_frames, int distractor_frames) {
  zorvela::proc::SpawnOptions opts;
  opts.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/tools/models/heldout.py", dir.str(),
               std::to_string(fish_frames), std::to_string(distractor_frames)};
  auto run = zorvela::proc::run(opts, std::chrono::seconds(240), "");
  if (run.exit_code != 0) throw std::runtime_error("held-out renderer failed: " + run.err);
  const auto manifest = zorvela::json::loads(zorvela::fs::read_file(dir.str() + "/manifest.json"));
  std::vector<HeldOutFrame> frames;
  for (const auto& f : manifest.at("frames")) {
    HeldOutFrame frame;
    const std::string bytes = zorvela::fs::read_file(dir.str() + "/" + f.at("file").get<std::string>());
    // The file is raw pixels without a header, three bytes each, and the copy runs over the whole
    // file: its size must be height x width x 3, or 921,600 bytes for 640 x 480.
    frame.image = cv::Mat(f.at("height").get<int>(), f.at("width").get<int>(), CV_8UC3);
    std::copy(bytes.begin(), bytes.end(), frame.image.ptr<char>());
    for (const auto& b : f.at("boxes")) frame.truth.push_back({b[0], b[1], b[2], b[3]});
    frame.distractor = f.at("distractor").get<bool>();
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The ZFD2R1 profile's settings, with another detector file when one is given.
std::unique_ptr<dc::Detector> zfd2r1_with(const std::string& model, int fish, double& conf) {
  zorvela::json::Value config = dc::profile_config(std::string(dc::ZFD2R1_ID), std::nullopt, fish);
  config["device"] = "cpu";
  if (!model.empty()) {
    config["model_path"] = model;
    // The expected digest and size belong to the profile's own model, so they are cleared together
    // with the change of path.
    config["expected_model_sha256"] = nullptr;
    config["expected_model_bytes"] = nullptr;
  }
  // Passed back so that callers predict with the profile's own threshold, whichever model is
  // loaded.
  conf = config.at("confidence_threshold").get<double>();
  return dc::load_detection_core(config);
}

// Held-out scoring as models_tests scores it: greedy in the detector's order,
// an overlap of at least 0.5, false detections counted in fish-free frames.
void heldout_case(benchmark::State& state, const std::string& model) {
  zorvela::testing::TempDir dir;
  // Rendering and model loading happen before the loop and stay out of its time.
  const auto frames = render_heldout(dir, 160, 100);
  double conf = 0;
  auto detector = zfd2r1_with(model, 1, conf);
  int truths = 0, hits = 0, detections = 0, empty_frames = 0, empty_detections = 0;
  for (auto _ : state) {
    for (const auto& frame : frames) {
      const auto result = detector->predict({frame.image}, conf).at(0);
      // Fish-free frames feed only the false detection rate. Their detections are left out of
      // precision, which therefore describes the frames with fish alone.
      if (frame.distractor) {
        empty_frames += 1;
        empty_detections += static_cast<int>(result.boxes.xywh.size());
        continue;
      }
      // Each true fish can be matched once per frame. A second detection on the same fish adds to
      // detections but not to hits, and so lowers precision.
      std::vector<bool> used(frame.truth.size(), false);
      truths += static_cast<int>(frame.truth.size());
      detections += static_cast<int>(result.boxes.xywh.size());
      for (const auto& d : result.boxes.xywh) {
        // Detections come as centre and size: {100, 50, 40, 20} becomes the corners {80, 40, 120,
        // 60}.
        const dc::Box box = {d[0] - d[2] / 2.0, d[1] - d[3] / 2.0, d[0] + d[2] / 2.0, d[1] + d[3] / 2.0};
        int best = -1;
        // Starting at 0.5 makes one variable both the lowest overlap accepted and the best so far.
        // With >=, an overlap of exactly 0.5 counts, and of two equal ones the later wins.
        double best_iou = 0.5;
        for (std::size_t i = 0; i < frame.truth.size(); ++i) {
          const double v = dc::iou(box, frame.truth[i]);
          if (!used[i] && v >= best_iou) best_iou = v, best = static_cast<int>(i);
        }
        if (best >= 0) used[static_cast<std::size_t>(best)] = true, hits += 1;
      }
    }
  }
  // With 160 fish, 155 detections and 150 hits, recall is 150 / 160 = 0.94 and precision 150 / 155
  // = 0.97. Without detections precision is 1, so it must be read beside recall.
  state.counters["recall"] = truths ? static_cast<double>(hits) / truths : 0.0;
  state.counters["precision"] = detections ? static_cast<double>(hits) / detections : 1.0;
  state.counters["false_per_100_fish_free"] = empty_frames ? 100.0 * empty_detections / empty_frames : 0.0;
  state.SetLabel(model.empty() ? "shipped zfd2r1" : stdfs::path(model).filename().string());
}

// Runs the detector over all frames first, then scores its boxes, then times the threshold
// baseline on the same frames. Scoring lies between the two clocks and counts towards neither.
void real_case(benchmark::State& state, const std::string& model) {
  if (!rf::guppies_present()) {
    state.SkipWithError(("no real footage in " + rf::guppies_folder()).c_str());
    return;
  }
  const rf::Clip clip = rf::load_guppies(10);
  double conf = 0;
  auto detector = zfd2r1_with(model, clip.fish, conf);
  detector->predict({clip.frames.back()}, conf);  // warm-up, on a frame unlike the first
  rf::ThresholdSettings settings;
  rf::Score score;
  double detector_ms = 0, threshold_ms = 0, inference_ms = 0;
  for (auto _ : state) {
    // The score starts afresh in each iteration and the two frame times are overwritten, so they
    // describe the last one; inference_ms keeps adding up, which is why it is divided by frames
    // times iterations below.
    score = {};
    auto start = Clock::now();
    std::vector<dc::Result> results;
    for (const auto& f : clip.frames) {
      results.push_back(detector->predict({f}, conf).at(0));
      // Read right after predict, since the next call has its own profile. A profile without the
      // inference time adds nothing.
      const auto& profile = detector->last_profile();
      if (profile.contains("detector_inference_ms")) inference_ms += profile["detector_inference_ms"].get<double>();
    }
    detector_ms = ms_since(start) / static_cast<double>(clip.frames.size());
    for (std::size_t i = 0; i < clip.frames.size(); ++i)
      rf::add(score, clip.positions[i], rf::box_centres(results[i].boxes.xywh), clip.fish);
    // The baseline runs on one OpenCV thread. The earlier count is put back afterwards, or later
    // detector runs in this process would be held to one thread too.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    cv::Mat grey, mask;
    start = Clock::now();
    for (const auto& f : clip.frames) benchmark::DoNotOptimize(rf::threshold_blobs(f, settings, grey, mask));
    threshold_ms = ms_since(start) / static_cast<double>(clip.frames.size());
    cv::setNumThreads(threads);
  }
  state.counters["recall"] = score.recall();
  state.counters["precision"] = score.precision();
  state.counters["recall_beside_another_fish"] = score.close_recall();
  state.counters["detector_ms"] = detector_ms;
  state.counters["inference_ms"] = inference_ms / static_cast<double>(clip.frames.size() * state.iterations());
  state.counters["threshold_ms"] = threshold_ms;
  state.counters["detector_to_threshold"] = detector_ms / threshold_ms;
  state.SetLabel(model.empty() ? "shipped zfd2r1" : stdfs::path(model).filename().string());
}

// The initializer runs before main, so the benchmarks exist by the time the library looks for
// them. Both variables must therefore be set before the program starts.
const bool registered = [] {
  if (const char* folder = std::getenv("ZORVELA_LIGHT_DESIGNS")) {
    std::vector<std::string> files;
    for (const auto& e : stdfs::directory_iterator(folder)) {
      if (e.path().extension() == ".onnx") files.push_back(e.path().string());
    }
    // Directory order is unspecified; sorting keeps the benchmarks in the same order from run to
    // run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      benchmark::RegisterBenchmark(("Design/" + stdfs::path(f).stem().string()).c_str(), time_design, f)
          ->Iterations(9)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  if (const char* model = std::getenv("ZORVELA_LIGHT_DETECTOR")) {
    // The default-constructed string stands for the shipped model: zfd2r1_with then leaves the
    // profile's model path alone, and the tag and label follow the same test.
    for (const std::string& m : {std::string(model), std::string()}) {
      const std::string tag = m.empty() ? "shipped" : "candidate";
      benchmark::RegisterBenchmark(("HeldOut/" + tag).c_str(), heldout_case, m)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("RealGuppies/" + tag).c_str(), real_case, m)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();

// Says what to set when neither is.
void BM_Usage(benchmark::State& state) {
  for (auto _ : state) {
  }
  // With either variable set this benchmark ends quietly after its empty loop.
  if (!std::getenv("ZORVELA_LIGHT_DESIGNS") && !std::getenv("ZORVELA_LIGHT_DETECTOR")) {
    state.SkipWithError("set ZORVELA_LIGHT_DESIGNS (a folder of designs) or ZORVELA_LIGHT_DETECTOR (a trained file)");
  }
}
BENCHMARK(BM_Usage)->Iterations(1);

}  // namespace
