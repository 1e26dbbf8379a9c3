// predict on a 1280x720 frame (global pass, 8 tiles, verifier) against a bare
// OpenCV DNN forward pass of the same detector over the same batch of 9 views.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <time.h>

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/layer.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../python_threshold_tracker.h"
#include "base/atomic_file.h"
#include "base/process.h"
#include "common/onnx_first_layer.h"
#include "common/onnx_session.h"
#include "detection_core/detector.h"
#include "detection_core/profiles.h"
#include "detection_core/runtime.h"
#include "real_footage.h"
#include "testing/support.h"

namespace dc = zorvela::detection_core;

namespace {

const std::string& model_dir() {
  static const auto dir = [] {
    auto d = std::make_unique<zorvela::testing::TempDir>();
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
  // The same frame over and over: every view runs each time, as on a changing frame.
  ::setenv("ZORVELA_DETECTOR_VIEW_REUSE", "0", 1);
  dc::ZorvelaFishDetector detector(model_dir() + "/detector.onnx", o);
  ::unsetenv("ZORVELA_DETECTOR_VIEW_REUSE");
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

// The shipped ZFD2R1 profile beside the classic threshold tracker's two steps
// (grey + adaptiveThreshold, findContours + an area filter; one thread), on
// the same frames in one run, frame by frame in turn: real 2304 x 2304 guppy
// frames and a synthetic 1280 x 720 frame.
namespace {

namespace rf = zorvela::real_footage;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The ZFD2R1 profile's settings, with another detector file when one is given.
// full_pass_interval and view_change_tolerance: unset, the detector's
// defaults (every view of every frame).
std::unique_ptr<dc::Detector> zfd2r1_with(const std::string& model, int fish, double& conf,
                                          std::optional<int> full_pass_interval = 1,
                                          std::optional<double> view_change_tolerance = std::nullopt,
                                          const std::string& verifier = {}) {
  zorvela::json::Value config = dc::profile_config(std::string(dc::ZFD2R1_ID), std::nullopt, fish);
  config["device"] = "cpu";
  if (full_pass_interval) config["full_pass_interval"] = *full_pass_interval;
  if (view_change_tolerance) config["view_change_tolerance"] = *view_change_tolerance;
  if (!model.empty()) {
    config["model_path"] = model;
    config["expected_model_sha256"] = nullptr;
    config["expected_model_bytes"] = nullptr;
  }
  if (!verifier.empty()) {
    config["verifier_model_path"] = verifier;
    config["expected_verifier_sha256"] = nullptr;
    config["expected_verifier_bytes"] = nullptr;
  }
  conf = config.at("confidence_threshold").get<double>();
  return dc::load_detection_core(config);
}

std::unique_ptr<dc::Detector> shipped_zfd2r1(int fish, double& conf) { return zfd2r1_with("", fish, conf); }

// ZORVELA_LIGHT_DETECTOR=<file>: a candidate detector with the shipped one's
// contract, run at the ZFD2R1 profile's settings beside the shipped file in
// the same run ("light_..." figures); unset, only the shipped file runs.
std::string light_detector() {
  const char* path = std::getenv("ZORVELA_LIGHT_DETECTOR");
  return path && *path ? std::string(path) : std::string();
}

// ZORVELA_LIGHT_VERIFIER=<file>: the candidate's fishness verifier instead of
// the shipped one (with ZORVELA_LIGHT_DETECTOR naming the shipped detector,
// the verifiers alone differ).
std::string light_verifier() {
  const char* path = std::getenv("ZORVELA_LIGHT_VERIFIER");
  return path && *path ? std::string(path) : std::string();
}

// Adds the detector's per-stage times of one frame (its "..._ms" entries).
void add_stages(std::map<std::string, double>& stages, const zorvela::json::Value& profile) {
  for (auto it = profile.begin(); it != profile.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() > 3 && key.compare(key.size() - 3, 3, "_ms") == 0) stages[key] += it.value().get<double>();
  }
}

// One pass of a detector over the frames: ms per frame, results and stage times.
struct DetectorPass {
  double ms = 0;
  // Processor time of the whole process per frame: the pool's threads too.
  double cpu_ms = 0;
  std::vector<dc::Result> results;
  std::map<std::string, double> stages;
  double views = 0, views_unchanged = 0;  // run, and taken from the frame before
  double crops = 0;                       // asked of the fishness verifier
  // The detector's own wall by stage, summed over the frames: up to the
  // views' pass, the pass, and after it (fusion and the verifier's rest).
  double before_views_ms = 0, views_ms = 0, after_views_ms = 0;
};

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

double profile_count(const zorvela::json::Value& profile, const char* key) {
  return profile.contains(key) ? profile[key].get<double>() : 0.0;
}

// The detectors and the threshold baseline (one thread) frame by frame in
// turn, so that each sees the same load on a machine whose load changes
// within a run: ms per frame of each, and the baseline's blobs.
struct PairedPass {
  std::vector<DetectorPass> detectors;
  double threshold_ms = 0;
  std::vector<std::vector<std::array<double, 2>>> found;
};

PairedPass paired_pass(const std::vector<dc::Detector*>& detectors, const std::vector<cv::Mat>& frames, double conf,
                       const rf::ThresholdSettings& settings) {
  PairedPass pass;
  pass.detectors.resize(detectors.size());
  cv::Mat grey, mask;
  double threshold_total = 0;
  std::vector<double> totals(detectors.size(), 0.0), cpu(detectors.size(), 0.0);
  const int threads = cv::getNumThreads();
  for (const auto& f : frames) {
    for (std::size_t d = 0; d < detectors.size(); ++d) {
      const double cpu_start = process_cpu_ms();
      auto start = Clock::now();
      pass.detectors[d].results.push_back(detectors[d]->predict({f}, conf).at(0));
      totals[d] += ms_since(start);
      cpu[d] += process_cpu_ms() - cpu_start;
      add_stages(pass.detectors[d].stages, detectors[d]->last_profile());
      pass.detectors[d].views += profile_count(detectors[d]->last_view_counts(), "detector_views_run");
      pass.detectors[d].views_unchanged += profile_count(detectors[d]->last_view_counts(), "detector_views_unchanged");
      pass.detectors[d].crops += profile_count(detectors[d]->last_profile(), "fishness_verifier_candidates");
      if (const auto* z = dynamic_cast<const dc::ZorvelaFishDetector*>(detectors[d])) {
        pass.detectors[d].before_views_ms += z->last_walls().before_views_ms;
        pass.detectors[d].views_ms += z->last_walls().views_ms;
        pass.detectors[d].after_views_ms += z->last_walls().after_views_ms;
      }
    }
    cv::setNumThreads(1);
    auto start = Clock::now();
    pass.found.push_back(rf::threshold_blobs(f, settings, grey, mask));
    threshold_total += ms_since(start);
    cv::setNumThreads(threads);
  }
  const double n = static_cast<double>(frames.size());
  for (std::size_t d = 0; d < detectors.size(); ++d) {
    pass.detectors[d].ms = totals[d] / n;
    pass.detectors[d].cpu_ms = cpu[d] / n;
  }
  pass.threshold_ms = threshold_total / n;
  return pass;
}

// The frames' boxes as text, every value exact (hex floats): two runs whose
// texts are the same found the same boxes to the bit.
std::string boxes_text(const std::vector<dc::Result>& results) {
  std::string text;
  char line[256];
  for (std::size_t i = 0; i < results.size(); ++i) {
    const dc::Boxes& b = results[i].boxes;
    text += "frame " + std::to_string(i) + " boxes " + std::to_string(b.xywh.size()) + "\n";
    for (std::size_t j = 0; j < b.xywh.size(); ++j) {
      const float fishness = j < b.fishness.size() ? b.fishness[j] : std::numeric_limits<float>::quiet_NaN();
      std::snprintf(line, sizeof line, "%a %a %a %a %a %a ", b.xywh[j][0], b.xywh[j][1], b.xywh[j][2], b.xywh[j][3],
                    j < b.conf.size() ? b.conf[j] : 0.0f, fishness);
      text += line;
      text += (j < b.sources.size() ? b.sources[j] : std::string()) + "\n";
    }
  }
  return text;
}

// ZORVELA_BENCH_BOX_FILE=<file>: the shipped detector's boxes of the first
// round are written there (boxes_text), so that two builds' detections can
// be compared byte for byte.
constexpr const char* kBoxFileVariable = "ZORVELA_BENCH_BOX_FILE";

// A machine's load moves both sides from run to run, so the paired passes go
// in rounds (ZORVELA_BENCH_ROUNDS, 5 unless set) after the warm-up; each
// time and ratio is the median over the rounds (a ratio: of the rounds' own
// ratios), its spread beside it under "_min" and "_max". The first round
// also pays for the detector's first copies of the frame it compares the
// next one with (see ViewMemory), which later rounds mostly skip.
int guppies_rounds() { return zorvela::testing::bench_rounds(5); }

struct RoundFigures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double low() const { return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end()); }
  double high() const { return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()); }
};

void BM_RealGuppiesAgainstThreshold(benchmark::State& state) {
  if (!rf::guppies_present()) {
    state.SkipWithError(("no real footage in " + rf::guppies_folder()).c_str());
    return;
  }
  const rf::Clip clip = rf::load_guppies(10);
  double conf = 0;
  auto detector = shipped_zfd2r1(clip.fish, conf);
  detector->predict({clip.frames.back()}, conf);  // warm-up, on a frame unlike the first
  const std::string light_file = light_detector();
  std::unique_ptr<dc::Detector> light;
  if (!light_file.empty()) {
    light = zfd2r1_with(light_file, clip.fish, conf, 1, std::nullopt, light_verifier());
    light->predict({clip.frames.back()}, conf);
  }
  // The shipped file again with its tiles from one run over the frame
  // ("shared_..." figures), where its graph allows that form.
  ::setenv("ZORVELA_DETECTOR_SHARED_TILES", "1", 1);
  double shared_conf = 0;
  std::unique_ptr<dc::Detector> shared = shipped_zfd2r1(clip.fish, shared_conf);
  ::unsetenv("ZORVELA_DETECTOR_SHARED_TILES");
  if (const auto* z = dynamic_cast<const dc::ZorvelaFishDetector*>(shared.get()); !z || !z->shares_tiles())
    shared.reset();
  if (shared) shared->predict({clip.frames.back()}, conf);
  // The shipped file again with each view running the network's first
  // layer on its own input ("own_first_layer_..." figures), where the
  // shipped detector shares it: the same boxes, the time it saves.
  std::unique_ptr<dc::Detector> own;
  if (const auto* z = dynamic_cast<const dc::ZorvelaFishDetector*>(detector.get()); z && z->first_layer_in_place()) {
    ::setenv("ZORVELA_DETECTOR_FIRST_LAYER_IN_PLACE", "0", 1);
    double own_conf = 0;
    own = shipped_zfd2r1(clip.fish, own_conf);
    ::unsetenv("ZORVELA_DETECTOR_FIRST_LAYER_IN_PLACE");
    own->predict({clip.frames.back()}, conf);
  }
  rf::ThresholdSettings settings;
  const int rounds_wanted = guppies_rounds();
  std::map<std::string, RoundFigures> rounds;
  std::map<std::string, double> stages, light_stages, shared_stages;
  double views = 0, views_unchanged = 0, crops = 0, light_crops = 0;
  double walls[3] = {0, 0, 0};  // the shipped detector's wall before, in and after its views' pass
  rf::Score net, blobs, light_net, shared_net;
  std::string first_boxes;
  bool same_boxes = true;
  std::vector<dc::Detector*> detectors{detector.get()};
  if (light) detectors.push_back(light.get());
  if (shared) detectors.push_back(shared.get());
  const std::size_t shared_at = detectors.size() - 1;
  if (own) detectors.push_back(own.get());
  const std::size_t own_at = detectors.size() - 1;
  bool same_as_own = true;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min_start"] = load[0];
  // The plain Python OpenCV threshold tracker on the same frames (lossless
  // images, read before its timing starts), once a round after the pass.
  const zorvela::testing::TempDir python_frames;
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04zu.png", i);
    cv::imwrite((python_frames / name).string(), clip.frames[i]);
  }
  rf::Score python_blobs;
  for (auto _ : state) {
    for (int round = 0; round < rounds_wanted; ++round) {
      PairedPass pass = paired_pass(detectors, clip.frames, conf, settings);
      const auto python = zorvela::bench::run_python_threshold_tracker(
          python_frames.str(), settings.block, settings.offset, settings.min_area, settings.max_area, true);
      if (!python || python->blobs.size() != clip.frames.size()) {
        state.SkipWithError("threshold_tracker.py failed");
        return;
      }
      const double python_ms = 1000.0 / python->fps;
      rounds["python_threshold_ms"].add(python_ms);
      rounds["threshold_to_python"].add(python_ms / pass.threshold_ms);
      rounds["detector_to_python"].add(pass.detectors[0].ms / python_ms);
      if (round == 0)
        for (std::size_t i = 0; i < clip.frames.size(); ++i)
          rf::add(python_blobs, clip.positions[i], python->blobs[i], clip.fish);
      const DetectorPass& shipped = pass.detectors[0];
      rounds["detector_ms"].add(shipped.ms);
      // Processor time over wall: how many of the threads the frame kept busy.
      rounds["detector_cpu_ms"].add(shipped.cpu_ms);
      rounds["detector_busy_threads"].add(shipped.cpu_ms / shipped.ms);
      rounds["threshold_ms"].add(pass.threshold_ms);
      rounds["detector_to_threshold"].add(shipped.ms / pass.threshold_ms);
      for (const auto& [stage, ms] : shipped.stages) stages[stage] += ms;
      views += shipped.views;
      views_unchanged += shipped.views_unchanged;
      walls[0] += shipped.before_views_ms;
      walls[1] += shipped.views_ms;
      walls[2] += shipped.after_views_ms;
      crops += shipped.crops;
      // Every round finds the same boxes to the bit; the first round's are scored.
      const std::string boxes = boxes_text(shipped.results);
      if (round == 0) first_boxes = boxes;
      same_boxes = same_boxes && boxes == first_boxes;
      if (light) {
        const DetectorPass& candidate = pass.detectors[1];
        rounds["light_ms"].add(candidate.ms);
        rounds["light_to_threshold"].add(candidate.ms / pass.threshold_ms);
        rounds["light_to_detector"].add(candidate.ms / shipped.ms);
        for (const auto& [stage, ms] : candidate.stages) light_stages[stage] += ms;
        light_crops += candidate.crops;
      }
      if (shared) {
        const DetectorPass& one_run = pass.detectors[shared_at];
        rounds["shared_ms"].add(one_run.ms);
        rounds["shared_to_threshold"].add(one_run.ms / pass.threshold_ms);
        rounds["shared_to_detector"].add(one_run.ms / shipped.ms);
        for (const auto& [stage, ms] : one_run.stages) shared_stages[stage] += ms;
      }
      if (own) {
        const DetectorPass& own_pass = pass.detectors[own_at];
        rounds["own_first_layer_ms"].add(own_pass.ms);
        rounds["detector_to_own_first_layer"].add(shipped.ms / own_pass.ms);
        same_as_own = same_as_own && boxes_text(own_pass.results) == boxes;
      }
      if (round > 0) continue;
      for (std::size_t i = 0; i < clip.frames.size(); ++i) {
        if (shared)
          rf::add(shared_net, clip.positions[i], rf::box_centres(pass.detectors[shared_at].results[i].boxes.xywh),
                  clip.fish);
        rf::add(net, clip.positions[i], rf::box_centres(shipped.results[i].boxes.xywh), clip.fish);
        rf::add(blobs, clip.positions[i], pass.found[i], clip.fish);
        if (light)
          rf::add(light_net, clip.positions[i], rf::box_centres(pass.detectors[1].results[i].boxes.xywh), clip.fish);
      }
    }
  }
  if (const char* out = std::getenv(kBoxFileVariable); out && *out) zorvela::fs::atomic_write(out, first_boxes);
  const double frames = static_cast<double>(clip.frames.size());
  const double frame_rounds = frames * rounds_wanted;
  state.counters["frames"] = frames;
  state.counters["rounds"] = rounds_wanted;
  for (const auto& [name, figures] : rounds) {
    state.counters[name] = figures.median();
    state.counters[name + "_min"] = figures.low();
    state.counters[name + "_max"] = figures.high();
  }
  state.counters["detector_recall"] = net.recall();
  state.counters["detector_precision"] = net.precision();
  state.counters["threshold_recall"] = blobs.recall();
  state.counters["threshold_precision"] = blobs.precision();
  state.counters["python_recall"] = python_blobs.recall();
  state.counters["python_precision"] = python_blobs.precision();
  state.counters["same_boxes_every_round"] = same_boxes ? 1 : 0;
  if (own) state.counters["same_boxes_as_own_first_layer"] = same_as_own ? 1 : 0;
  for (const auto& [stage, ms] : stages) state.counters[stage] = ms / frame_rounds;
  // Real footage's noise leaves no view byte for byte as it was.
  state.counters["views_run"] = views / frame_rounds;
  state.counters["views_unchanged"] = views_unchanged / frame_rounds;
  state.counters["verifier_crops"] = crops / frame_rounds;
  state.counters["wall_before_views_ms"] = walls[0] / frame_rounds;
  state.counters["wall_views_ms"] = walls[1] / frame_rounds;
  state.counters["wall_after_views_ms"] = walls[2] / frame_rounds;
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  if (light) {
    state.counters["light_recall"] = light_net.recall();
    state.counters["light_precision"] = light_net.precision();
    for (const auto& [stage, ms] : light_stages) state.counters["light_" + stage] = ms / frame_rounds;
    state.counters["light_verifier_crops"] = light_crops / frame_rounds;
  }
  if (shared) {
    state.counters["shared_recall"] = shared_net.recall();
    state.counters["shared_precision"] = shared_net.precision();
    for (const auto& [stage, ms] : shared_stages) state.counters["shared_" + stage] = ms / frame_rounds;
  }
  const std::string verifier_file = light_verifier();
  state.SetLabel("ms per 2304x2304 frame, median of " + std::to_string(rounds_wanted) + " rounds, " +
                 zorvela::onnx::detail::u8_instruction_set() +
                 (light ? ", light: " + std::filesystem::path(light_file).filename().string() +
                              (verifier_file.empty() ? std::string()
                                                     : " + " + std::filesystem::path(verifier_file).filename().string())
                        : std::string()));
}
BENCHMARK(BM_RealGuppiesAgainstThreshold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole frame's shrink for its view (2304 x 2304 to 512 x 512, area
// cells) through the detector's area shrink and through cv::resize on one
// thread, alternated round by round (median of each); the bytes compared.
void BM_AreaShrinkAgainstOpenCv(benchmark::State& state) {
  cv::Mat frame(2304, 2304, CV_8UC3);
  cv::RNG(3).fill(frame, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(frame, frame, cv::Size(5, 5), 1.5);
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  cv::Mat ours, theirs;
  std::vector<double> own_ms, opencv_ms;
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      auto start = Clock::now();
      dc::area_shrink(frame, ours, 512, 512);
      own_ms.push_back(ms_since(start));
      start = Clock::now();
      cv::resize(frame, theirs, cv::Size(512, 512), 0, 0, cv::INTER_AREA);
      opencv_ms.push_back(ms_since(start));
    }
  }
  cv::setNumThreads(threads);
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["ms_area_shrink_median"] = median(own_ms);
  state.counters["ms_cv_resize_median"] = median(opencv_ms);
  state.counters["area_shrink_to_cv_resize"] = median(own_ms) / median(opencv_ms);
  state.counters["same_bytes"] = cv::norm(ours, theirs, cv::NORM_INF) == 0 ? 1 : 0;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}
BENCHMARK(BM_AreaShrinkAgainstOpenCv)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The settings a caller that wants fewer views sets (the detector's defaults
// run every view of every frame).
constexpr int kPlannedInterval = 8;
constexpr double kPlannedTolerance = 3.0;

// The shipped profile on a run of consecutive real frames ("planned": all views every full_pass_interval frames,
// between them only the tiles where fish were, and views changed by noise alone keep their peaks), beside all views of
// every frame with only the views changed by noise alone kept ("kept") and beside every view of every frame
// ("every_view"), and the threshold baseline, frame by frame in turn.
void BM_RealGuppiesConsecutive(benchmark::State& state) {
  if (!rf::guppies_present()) {
    state.SkipWithError(("no real footage in " + rf::guppies_folder()).c_str());
    return;
  }
  const int frames = static_cast<int>(state.range(0));
  double conf = 0;
  struct Run {
    const char* name;
    std::unique_ptr<dc::Detector> detector;
    double ms = 0, views = 0;
    rf::Score score;
  };
  Run runs[] = {{"planned", zfd2r1_with("", 8, conf, kPlannedInterval, kPlannedTolerance), 0, 0, {}},
                {"kept", zfd2r1_with("", 8, conf, 1, kPlannedTolerance), 0, 0, {}},
                {"every_view", zfd2r1_with("", 8, conf, 1, 0.0), 0, 0, {}}};
  rf::ThresholdSettings settings;
  double threshold_ms = 0;
  rf::Score blob_score;
  int n = 0;
  for (auto _ : state) {
    rf::Clip clip = rf::load_guppies(1, frames);
    cv::Mat grey, mask;
    const int threads = cv::getNumThreads();
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      const cv::Mat& f = clip.frames[i];
      for (auto& r : runs) {
        const auto start = Clock::now();
        const auto found = r.detector->predict({f}, conf);
        r.ms += ms_since(start);
        r.views += profile_count(r.detector->last_view_counts(), "detector_views_run");
        rf::add(r.score, clip.positions[i], rf::box_centres(found[0].boxes.xywh), clip.fish);
      }
      cv::setNumThreads(1);
      const auto start = Clock::now();
      const auto blobs = rf::threshold_blobs(f, settings, grey, mask);
      threshold_ms += ms_since(start);
      cv::setNumThreads(threads);
      rf::add(blob_score, clip.positions[i], blobs, clip.fish);
      ++n;
    }
  }
  const double count = std::max(1, n);
  state.counters["frames"] = n;
  state.counters["full_pass_interval"] = static_cast<double>(kPlannedInterval);
  state.counters["threshold_ms"] = threshold_ms / count;
  state.counters["threshold_recall"] = blob_score.recall();
  state.counters["threshold_precision"] = blob_score.precision();
  const double every_ms = runs[2].ms;
  for (const auto& r : runs) {
    const std::string name = r.name;
    state.counters[name + "_ms"] = r.ms / count;
    state.counters[name + "_to_threshold"] = r.ms / threshold_ms;
    state.counters[name + "_to_every_view"] = r.ms / every_ms;
    state.counters[name + "_views"] = r.views / count;
    state.counters[name + "_recall"] = r.score.recall();
    state.counters[name + "_precision"] = r.score.precision();
  }
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  state.SetLabel("ms per consecutive 2304x2304 frame");
}
BENCHMARK(BM_RealGuppiesConsecutive)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Dark fish-like bodies with tails on a lit tank with noise, 1280 x 720.
cv::Mat synthetic_tank_1280x720() {
  cv::Mat frame(720, 1280, CV_8UC3);
  for (int y = 0; y < frame.rows; ++y) {
    const auto v = static_cast<unsigned char>(190 + 25.0 * y / frame.rows);
    frame.row(y).setTo(cv::Scalar(v, v, v - 5));
  }
  cv::RNG rng(7);
  for (int i = 0; i < 8; ++i) {
    const cv::Point c(rng.uniform(80, 1200), rng.uniform(80, 640));
    const double angle = rng.uniform(0.0, 180.0);
    const int len = rng.uniform(18, 40);
    cv::ellipse(frame, c, cv::Size(len, len / 3), angle, 0, 360, cv::Scalar(40, 45, 50), cv::FILLED);
    const double a = angle * CV_PI / 180.0;
    const cv::Point tail(c.x - static_cast<int>(1.6 * len * std::cos(a)),
                         c.y - static_cast<int>(1.6 * len * std::sin(a)));
    cv::line(frame, c, tail, cv::Scalar(70, 75, 80), std::max(2, len / 6));
  }
  cv::Mat noise(frame.size(), CV_8UC3);
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(4));
  cv::add(frame, noise, frame);
  return frame;
}

void BM_Synthetic1280x720AgainstThreshold(benchmark::State& state) {
  const cv::Mat frame = synthetic_tank_1280x720();
  double conf = 0;
  // One frame ten times: every view runs each time, as on a changing frame.
  ::setenv("ZORVELA_DETECTOR_VIEW_REUSE", "0", 1);
  auto detector = shipped_zfd2r1(8, conf);
  detector->predict({frame}, conf);  // warm-up
  const std::string light_file = light_detector();
  std::unique_ptr<dc::Detector> light;
  if (!light_file.empty()) {
    light = zfd2r1_with(light_file, 8, conf);
    light->predict({frame}, conf);
  }
  ::unsetenv("ZORVELA_DETECTOR_VIEW_REUSE");
  rf::ThresholdSettings settings;
  const std::vector<cv::Mat> frames(10, frame);
  double threshold_ms = 0;
  DetectorPass shipped, candidate;
  std::vector<dc::Detector*> detectors{detector.get()};
  if (light) detectors.push_back(light.get());
  for (auto _ : state) {
    PairedPass pass = paired_pass(detectors, frames, conf, settings);
    shipped = std::move(pass.detectors[0]);
    if (light) candidate = std::move(pass.detectors[1]);
    threshold_ms = pass.threshold_ms;
  }
  state.counters["detector_ms"] = shipped.ms;
  state.counters["threshold_ms"] = threshold_ms;
  state.counters["detector_to_threshold"] = shipped.ms / threshold_ms;
  for (const auto& [stage, ms] : shipped.stages) state.counters[stage] = ms / frames.size();
  if (light) {
    state.counters["light_ms"] = candidate.ms;
    state.counters["light_to_threshold"] = candidate.ms / threshold_ms;
    state.counters["light_to_detector"] = candidate.ms / shipped.ms;
    for (const auto& [stage, ms] : candidate.stages) state.counters["light_" + stage] = ms / frames.size();
  }
  state.SetLabel("ms per 1280x720 frame");
}
BENCHMARK(BM_Synthetic1280x720AgainstThreshold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Where the shipped networks' time goes as the runtime runs them: a frame's
// 50 views of 512 x 512 (global view + 49 tiles of a 2304 x 2304 frame) in
// batches of the given size, per layer kind from OpenCV's own profile, with
// the session's faster layers and with OpenCV's own in the same run.
namespace {

struct LayerTimes {
  double total_ms = 0;
  std::map<std::string, double> by_kind;
};

// While alive, "Resize" builds OpenCV's own layer (the factory keeps a stack per type).
struct OpenCvOwnResize {
  OpenCvOwnResize() {
    cv::dnn::LayerFactory::registerLayer(
        "Resize", [](cv::dnn::LayerParams& p) -> cv::Ptr<cv::dnn::Layer> { return cv::dnn::ResizeLayer::create(p); });
  }
  ~OpenCvOwnResize() { cv::dnn::LayerFactory::unregisterLayer("Resize"); }
};

LayerTimes time_layers(const std::string& model, int views, int batch, int size, bool opencvs_own, int repeats) {
  zorvela::onnx::register_fast_layers();
  cv::dnn::Net net;
  {
    std::optional<OpenCvOwnResize> own;
    if (opencvs_own) own.emplace();
    net = cv::dnn::readNetFromONNX(model);
  }
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  int dims[4] = {batch, 3, size, size};
  cv::Mat input(4, dims, CV_32F);
  cv::randu(input, 0.0, 1.0);
  std::vector<cv::Mat> outs;
  const auto names = net.getUnconnectedOutLayersNames();
  net.setInput(input);
  net.forward(outs, names);  // warm-up allocates
  std::vector<cv::Ptr<cv::dnn::Layer>> layers;
  for (const auto& name : net.getLayerNames()) layers.push_back(net.getLayer(name));
  LayerTimes t;
  const double tick_ms = 1000.0 / cv::getTickFrequency();
  const int runs = (views + batch - 1) / batch;
  auto start = Clock::now();
  for (int r = 0; r < repeats; ++r) {
    for (int b = 0; b < runs; ++b) {
      net.setInput(input);
      net.forward(outs, names);
      std::vector<double> timings;
      net.getPerfProfile(timings);
      for (std::size_t i = 0; i < timings.size() && i < layers.size(); ++i)
        t.by_kind[layers[i]->type] += timings[i] * tick_ms / repeats;
    }
  }
  t.total_ms = ms_since(start) / repeats;
  return t;
}

void layer_case(benchmark::State& state, const char* file, int size, int views) {
  const std::string model = std::string(ZORVELA_TEST_LOCAL_DIR) + "/detectors/" + file;
  if (!std::filesystem::is_regular_file(model)) {
    state.SkipWithError(("no shipped model at " + model).c_str());
    return;
  }
  const int batch = static_cast<int>(state.range(0));
  // The decoder rewrite of tools/models, timed beside the file as shipped.
  const zorvela::testing::TempDir dir;
  const std::string folded = (dir / file).string();
  zorvela::proc::SpawnOptions fold;
  fold.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/tools/models/fold_upsample_concat.py", model, folded};
  const bool have_folded = zorvela::proc::run(fold).exit_code == 0;
  LayerTimes fast, own, rewritten;
  for (auto _ : state) {
    own = time_layers(model, views, batch, size, true, 2);
    fast = time_layers(model, views, batch, size, false, 2);
    if (have_folded) rewritten = time_layers(folded, views, batch, size, false, 2);
  }
  if (have_folded) {
    state.counters["ms_folded_decoder"] = rewritten.total_ms;
    state.counters["folded_to_session"] = rewritten.total_ms / fast.total_ms;
  }
  state.counters["threads"] = cv::getNumThreads();
  state.counters["ms_opencv_layers"] = own.total_ms;
  state.counters["ms_session_layers"] = fast.total_ms;
  state.counters["session_to_opencv"] = fast.total_ms / own.total_ms;
  for (const auto& [kind, ms] : fast.by_kind)
    if (ms >= 0.05 * views / 50.0) state.counters["ms_" + kind] = ms;
  for (const auto& [kind, ms] : own.by_kind)
    if (ms >= 0.05 * views / 50.0) state.counters["opencv_ms_" + kind] = ms;
  state.SetLabel(std::to_string(views) + " views of " + std::to_string(size) + "^2 in batches of " +
                 std::to_string(batch));
}

void BM_ShippedZfd2r1Layers(benchmark::State& state) { layer_case(state, dc::ZFD2R1_MODEL_FILE, 512, 50); }
BENCHMARK(BM_ShippedZfd2r1Layers)
    ->Arg(50)
    ->Arg(25)
    ->Arg(10)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
void BM_ShippedZfd1Layers(benchmark::State& state) { layer_case(state, dc::ZFD1_MODEL_FILE, 512, 50); }
BENCHMARK(BM_ShippedZfd1Layers)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The verifier sees one 224 x 224 crop per candidate (about a dozen per frame).
void BM_ShippedVerifierLayers(benchmark::State& state) { layer_case(state, dc::ZFD2_VERIFIER_FILE, 224, 12); }
BENCHMARK(BM_ShippedVerifierLayers)->Arg(12)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// One 512 x 512 view (a 224 x 224 crop for the verifier) on one thread: the
// session's executor against OpenCV's DNN module on the same file and input,
// alternated round by round in this run (best round of each).
namespace {

void one_thread_view(benchmark::State& state, const std::string& model, int size) {
  if (!std::filesystem::is_regular_file(model)) {
    state.SkipWithError(("no shipped model at " + model).c_str());
    return;
  }
  zorvela::onnx::SessionOptions options;
  options.intra_op_num_threads = 1;
  auto session = zorvela::onnx::InferenceSession::from_file(model, options, {});
  zorvela::onnx::register_fast_layers();  // OpenCV as the session ran it before the executor
  cv::dnn::Net net = cv::dnn::readNetFromONNX(model);
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  int dims[4] = {1, 3, size, size};
  cv::Mat input(4, dims, CV_32F);
  cv::randu(input, 0.0, 1.0);
  const auto names = net.getUnconnectedOutLayersNames();
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  std::vector<cv::Mat> outs;
  net.setInput(input);
  net.forward(outs, names);
  session->run("images", input);
  double executor_ms = 1e30, opencv_ms = 1e30;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto start = Clock::now();
      for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(session->run("images", input));
      executor_ms = std::min(executor_ms, ms_since(start) / 4);
      start = Clock::now();
      for (int i = 0; i < 4; ++i) {
        net.setInput(input);
        net.forward(outs, names);
      }
      opencv_ms = std::min(opencv_ms, ms_since(start) / 4);
    }
  }
  cv::setNumThreads(threads);
  state.counters["executor_ms_per_view"] = executor_ms;
  state.counters["opencv_ms_per_view"] = opencv_ms;
  state.counters["executor_to_opencv"] = executor_ms / opencv_ms;
  double load[1];
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  state.SetLabel(session->executor() + " against OpenCV " + CV_VERSION + ", one thread, " + std::to_string(size) +
                 "^2, " + zorvela::onnx::detail::u8_instruction_set());
}

std::string shipped(const char* file) { return std::string(ZORVELA_TEST_LOCAL_DIR) + "/detectors/" + file; }

void BM_Zfd2r1ViewOneThread(benchmark::State& state) { one_thread_view(state, shipped(dc::ZFD2R1_MODEL_FILE), 512); }
BENCHMARK(BM_Zfd2r1ViewOneThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// A light student design (transposed convolutions up, sums, depthwise
// blocks, an exponential head; 59.9 million multiply-adds a view against
// ZFD2R1's 612), untrained: its time, not its answers.
void BM_LightStudentViewOneThread(benchmark::State& state) {
  one_thread_view(state, ZORVELA_TEST_SOURCE_DIR "/v2/local/common/tests/data/light_fine8_untrained.onnx", 512);
}
BENCHMARK(BM_LightStudentViewOneThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_VerifierCropOneThread(benchmark::State& state) { one_thread_view(state, shipped(dc::ZFD2_VERIFIER_FILE), 224); }

// The light student's one and three views on all the session's threads (teams
// that share each view's rows) against one view on one thread, alternated
// round by round (best round of each).
void BM_LightStudentFewViewsOverThreads(benchmark::State& state) {
  const std::string model = ZORVELA_TEST_SOURCE_DIR "/v2/local/common/tests/data/light_fine8_untrained.onnx";
  zorvela::onnx::SessionOptions options;
  const int threads = dc::configure_cpu_throughput(options);
  auto session = zorvela::onnx::InferenceSession::from_file(model, options, {});
  std::map<std::string, double> best;
  const auto time = [&](const std::string& what, int views, int on) {
    int dims[4] = {views, 3, 512, 512};
    cv::Mat batch(4, dims, CV_32F);
    cv::randu(batch, 0.0, 1.0);
    session->run_items_side_by_side("images", batch, on);  // builds the programs
    auto start = Clock::now();
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(session->run_items_side_by_side("images", batch, on));
    const double ms = ms_since(start) / 5;
    if (!best.count(what) || ms < best[what]) best[what] = ms;
  };
  for (auto _ : state)
    for (int round = 0; round < 5; ++round) {
      time("ms_one_view_one_thread", 1, 1);
      time("ms_one_view_all_threads", 1, threads);
      time("ms_three_views_all_threads", 3, threads);
    }
  for (const auto& [what, ms] : best) state.counters[what] = ms;
  state.counters["threads"] = threads;
  double load[1];
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  state.SetLabel(session->executor() + ", 512^2 views");
}
BENCHMARK(BM_LightStudentFewViewsOverThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shipped ZFD2R1 file and the candidate of ZORVELA_LIGHT_DETECTOR, one
// 512 x 512 view each on one thread of the executor, alternated round by
// round (best round of each): the network's own cost, without the tiling.
// Unset, the shipped file runs alone.
void BM_CandidateAgainstShippedViewOneThread(benchmark::State& state) {
  const std::string model = shipped(dc::ZFD2R1_MODEL_FILE);
  if (!std::filesystem::is_regular_file(model)) {
    state.SkipWithError(("no shipped model at " + model).c_str());
    return;
  }
  zorvela::onnx::SessionOptions options;
  options.intra_op_num_threads = 1;
  std::vector<std::shared_ptr<zorvela::onnx::InferenceSession>> sessions{
      zorvela::onnx::InferenceSession::from_file(model, options, {})};
  const std::string light = light_detector();
  if (!light.empty()) sessions.push_back(zorvela::onnx::InferenceSession::from_file(light, options, {}));
  int dims[4] = {1, 3, 512, 512};
  cv::Mat input(4, dims, CV_32F);
  cv::randu(input, 0.0, 1.0);
  std::vector<double> best(sessions.size(), 1e30);
  for (auto& s : sessions) s->run("images", input);
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      for (std::size_t k = 0; k < sessions.size(); ++k) {
        const auto start = Clock::now();
        for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(sessions[k]->run("images", input));
        best[k] = std::min(best[k], ms_since(start) / 4);
      }
    }
  }
  state.counters["shipped_ms_per_view"] = best[0];
  if (sessions.size() > 1) {
    state.counters["light_ms_per_view"] = best[1];
    state.counters["light_to_shipped"] = best[1] / best[0];
  }
  double load[1];
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  state.SetLabel(sessions[0]->executor() + ", one thread" + (light.empty() ? "" : ", candidate " + light));
}
BENCHMARK(BM_CandidateAgainstShippedViewOneThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifierCropOneThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// One frame's 50 views of 512 x 512 through the shipped ZFD2R1 session on one
// thread, on half the session's threads and on all of them, alternated round
// by round in this run (best round of each): how well the views spread.
namespace {

// A shipped detector file (its path in `model`) on a session with the
// detector's thread count, or null (the benchmark skipped) where it is not
// installed.
std::shared_ptr<zorvela::onnx::InferenceSession> shipped_detectors_session(benchmark::State& state,
                                                                           const std::string& file, int& threads,
                                                                           std::string& model) {
  model = std::string(ZORVELA_TEST_LOCAL_DIR) + "/detectors/" + file;
  if (!std::filesystem::is_regular_file(model)) {
    state.SkipWithError(("no shipped model at " + model).c_str());
    return nullptr;
  }
  zorvela::onnx::SessionOptions options;
  threads = dc::configure_cpu_throughput(options);
  return zorvela::onnx::InferenceSession::from_file(model, options, {});
}

std::shared_ptr<zorvela::onnx::InferenceSession> shipped_zfd2r1_session(benchmark::State& state, int& threads) {
  std::string model;
  return shipped_detectors_session(state, dc::ZFD2R1_MODEL_FILE, threads, model);
}

void BM_ShippedSessionFrameOverThreads(benchmark::State& state) {
  int threads = 0;
  auto session = shipped_zfd2r1_session(state, threads);
  if (!session) return;
  int dims[4] = {50, 3, 512, 512};
  cv::Mat batch(4, dims, CV_32F);
  cv::randu(batch, 0.0, 1.0);
  const std::vector<int> thread_counts = {1, threads / 2, threads};
  std::map<int, double> best;
  for (int t : thread_counts) session->run_items_side_by_side("images", batch, t);  // builds the programs
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      for (int t : thread_counts) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(session->run_items_side_by_side("images", batch, t));
        const double ms = ms_since(start);
        if (!best.count(t) || ms < best[t]) best[t] = ms;
      }
    }
  }
  for (const auto& [t, ms] : best) state.counters["ms_threads_" + std::to_string(t)] = ms;
  state.counters["all_threads_to_one"] = best[threads] / best[1];
  state.counters["speedup_per_thread"] = best[1] / best[threads] / threads;
  state.SetLabel(session->executor() + ", ms per 50 views");
}
BENCHMARK(BM_ShippedSessionFrameOverThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One and three 512 x 512 views (a live frame has three) through the shipped
// ZFD2R1 session on one thread, on one thread each and on all threads,
// alternated round by round (best round of each): what the teams that share
// a view's rows give.
void BM_ShippedSessionFewViewsOverThreads(benchmark::State& state) {
  int threads = 0;
  auto session = shipped_zfd2r1_session(state, threads);
  if (!session) return;
  std::map<std::pair<int, int>, double> best;
  std::map<int, cv::Mat> batches;
  for (int views : {1, 3}) {
    int dims[4] = {views, 3, 512, 512};
    batches[views].create(4, dims, CV_32F);
    cv::randu(batches[views], 0.0, 1.0);
    for (int t : {1, views, threads})
      session->run_items_side_by_side("images", batches[views], t);  // builds the programs
  }
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      for (int views : {1, 3}) {
        for (int t : {1, views, threads}) {
          auto start = Clock::now();
          benchmark::DoNotOptimize(session->run_items_side_by_side("images", batches[views], t));
          const double ms = ms_since(start);
          auto [it, fresh] = best.try_emplace({views, t}, ms);
          if (!fresh) it->second = std::min(it->second, ms);
        }
      }
    }
  }
  for (int views : {1, 3}) {
    const std::string v = std::to_string(views);
    state.counters["ms_views_" + v + "_one_thread"] = best[{views, 1}];
    state.counters["ms_views_" + v + "_thread_each"] = best[{views, views}];
    state.counters["ms_views_" + v + "_all_threads"] = best[{views, threads}];
    state.counters["views_" + v + "_all_to_thread_each"] = best[{views, threads}] / best[{views, views}];
  }
  state.SetLabel(session->executor() + ", " + std::to_string(threads) + " threads");
}
BENCHMARK(BM_ShippedSessionFewViewsOverThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 512 x 512 view of bytes through the shipped 8-bit ZFD2R1 session on
// teams of 1, 2, 3, 5 and 8 threads (the team one view left after whole
// rounds gets), alternated round by round (median of each): how a view's
// network scales over a team.
void BM_ShippedByteViewOnTeams(benchmark::State& state) {
  int threads = 0;
  auto session = shipped_zfd2r1_session(state, threads);
  if (!session) return;
  constexpr int kSide = 512;
  cv::Mat view(kSide, kSide, CV_8UC3);
  cv::randu(view, 0, 256);
  const zorvela::onnx::InferenceSession::ByteItemFill fill = [&](int, std::uint8_t* out) {
    std::memcpy(out, view.data, view.total() * view.elemSize());
  };
  const std::vector<int> teams = {1, 2, 3, 5, 8};
  std::map<int, std::vector<double>> times;
  for (int t : teams)
    session->run_filled_byte_items("images", {1, 3, kSide, kSide}, fill, t, {});  // builds the programs
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      for (int t : teams) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(session->run_filled_byte_items("images", {1, 3, kSide, kSide}, fill, t, {}));
        times[t].push_back(ms_since(start));
      }
    }
  }
  for (auto& [t, v] : times) {
    std::sort(v.begin(), v.end());
    state.counters["ms_team_" + std::to_string(t) + "_median"] = v[v.size() / 2];
  }
  state.counters["team_8_to_one"] = times[8][times[8].size() / 2] / times[1][times[1].size() / 2];
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  state.SetLabel(session->executor());
}
BENCHMARK(BM_ShippedByteViewOnTeams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A frame's views in whole rounds (45 on 15 threads) and with the five left
// over (50), and five views alone on one thread each against on teams of
// three, alternated round by round (median of each): what the views left
// after whole rounds cost.
void BM_ShippedSessionLeftoverViews(benchmark::State& state) {
  int threads = 0;
  auto session = shipped_zfd2r1_session(state, threads);
  if (!session) return;
  const int left = 50 % threads, whole = 50 - left;
  int dims[4] = {50, 3, 512, 512};
  cv::Mat batch(4, dims, CV_32F);
  cv::randu(batch, 0.0, 1.0);
  struct Run {
    const char* name;
    int views, threads;
  };
  const std::vector<Run> runs = {{"whole_rounds", whole, threads},
                                 {"frame", 50, threads},
                                 {"left_thread_each", left, left},
                                 {"left_all_threads", left, threads}};
  std::map<std::string, std::vector<double>> times;
  const auto items = [&](int views) {
    int d[4] = {views, 3, 512, 512};
    return cv::Mat(4, d, CV_32F, batch.ptr<float>());
  };
  for (const Run& r : runs)
    session->run_items_side_by_side("images", items(r.views), r.threads);  // builds the programs
  for (auto _ : state) {
    for (int round = 0; round < 8; ++round) {
      for (const Run& r : runs) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(session->run_items_side_by_side("images", items(r.views), r.threads));
        times[r.name].push_back(ms_since(start));
      }
    }
  }
  for (auto& [name, v] : times) {
    std::sort(v.begin(), v.end());
    state.counters["ms_" + name + "_median"] = v[v.size() / 2];
  }
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  state.SetLabel(session->executor() + ", " + std::to_string(threads) + " threads");
}
BENCHMARK(BM_ShippedSessionLeftoverViews)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::shared_ptr<zorvela::onnx::InferenceSession> shipped_verifier_session(benchmark::State& state, int& threads,
                                                                          std::string& model) {
  return shipped_detectors_session(state, dc::ZFD2_VERIFIER_FILE, threads, model);
}

// A real frame's verifier crops (about 8 of 224 x 224, as bytes) through the
// shipped verifier session on one thread each and on all the detector's
// threads, alternated round by round (median and best round of each): what
// the threads left over when there are fewer crops than threads give.
void BM_ShippedVerifierCropsOverThreads(benchmark::State& state) {
  int threads = 0;
  std::string model;
  auto session = shipped_verifier_session(state, threads, model);
  if (!session) return;
  const int crops = static_cast<int>(state.range(0)), s = 224;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(crops) * s * s * 3);
  cv::Mat(1, static_cast<int>(pixels.size()), CV_8U, pixels.data())
      .forEach<std::uint8_t>(
          [](std::uint8_t& v, const int* at) { v = static_cast<std::uint8_t>((at[1] * 2654435761u) >> 24); });
  const zorvela::onnx::InferenceSession::ByteItemFill fill = [&](int i, std::uint8_t* out) {
    std::memcpy(out, pixels.data() + static_cast<std::size_t>(i) * s * s * 3, static_cast<std::size_t>(s) * s * 3);
  };
  const std::vector<int> counts = {crops, threads};
  std::map<int, std::vector<double>> times;
  for (int t : counts) session->run_filled_byte_items("images", {crops, 3, s, s}, fill, t);  // builds the programs
  for (auto _ : state) {
    for (int round = 0; round < 20; ++round) {
      for (int t : counts) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(session->run_filled_byte_items("images", {crops, 3, s, s}, fill, t));
        times[t].push_back(ms_since(start));
      }
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["ms_thread_each_median"] = median(times[crops]);
  state.counters["ms_all_threads_median"] = median(times[threads]);
  state.counters["ms_thread_each_best"] = *std::min_element(times[crops].begin(), times[crops].end());
  state.counters["ms_all_threads_best"] = *std::min_element(times[threads].begin(), times[threads].end());
  state.counters["all_to_thread_each_median"] = median(times[threads]) / median(times[crops]);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  state.SetLabel(session->executor() + ", " + std::to_string(threads) + " threads");
}
BENCHMARK(BM_ShippedVerifierCropsOverThreads)
    ->Arg(4)
    ->Arg(7)
    ->Arg(8)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One and three views through the shipped ZFD2R1 file and the candidate of
// ZORVELA_LIGHT_DETECTOR on all the session's threads (teams sharing each
// view's rows), the two alternated round by round (best round of each): what
// a live frame's few views cost with either network; the candidate on one
// thread as well. Unset, the shipped file runs alone.
void BM_CandidateFewViewsOverThreads(benchmark::State& state) {
  int threads = 0;
  auto shipped_session = shipped_zfd2r1_session(state, threads);
  if (!shipped_session) return;
  std::vector<std::pair<std::string, std::shared_ptr<zorvela::onnx::InferenceSession>>> sessions{
      {"shipped", shipped_session}};
  if (const std::string light = light_detector(); !light.empty()) {
    zorvela::onnx::SessionOptions options;
    dc::configure_cpu_throughput(options);
    sessions.emplace_back("light", zorvela::onnx::InferenceSession::from_file(light, options, {}));
  }
  std::map<std::string, double> best;
  std::map<int, cv::Mat> batches;
  for (int views : {1, 3}) {
    int dims[4] = {views, 3, 512, 512};
    batches[views].create(4, dims, CV_32F);
    cv::randu(batches[views], 0.0, 1.0);
    for (auto& [name, session] : sessions)
      session->run_items_side_by_side("images", batches[views], threads);  // builds the programs
    if (sessions.size() > 1) sessions.back().second->run_items_side_by_side("images", batches[views], 1);
  }
  for (auto _ : state)
    for (int round = 0; round < 10; ++round)
      for (int views : {1, 3})
        for (auto& [name, session] : sessions) {
          auto start = Clock::now();
          benchmark::DoNotOptimize(session->run_items_side_by_side("images", batches[views], threads));
          const double ms = ms_since(start);
          const std::string key = name + "_ms_views_" + std::to_string(views);
          if (!best.count(key) || ms < best[key]) best[key] = ms;
          // The candidate on one thread too: what its teams gain.
          if (name != "light") continue;
          start = Clock::now();
          benchmark::DoNotOptimize(session->run_items_side_by_side("images", batches[views], 1));
          const double one = ms_since(start);
          const std::string one_key = "light_one_thread_ms_views_" + std::to_string(views);
          if (!best.count(one_key) || one < best[one_key]) best[one_key] = one;
        }
  for (const auto& [what, ms] : best) state.counters[what] = ms;
  if (sessions.size() > 1)
    for (int views : {1, 3}) {
      const std::string v = std::to_string(views);
      state.counters["light_to_shipped_views_" + v] = best["light_ms_views_" + v] / best["shipped_ms_views_" + v];
      state.counters["light_all_threads_to_one_views_" + v] =
          best["light_ms_views_" + v] / best["light_one_thread_ms_views_" + v];
    }
  double load[1];
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  state.SetLabel(std::to_string(threads) + " threads");
}
BENCHMARK(BM_CandidateFewViewsOverThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// One 512 x 512 ZFD2R1 view on each of N threads at once, every thread with a
// session of its own on one thread, against one such thread alone, alternated
// round by round (best round of each): how much a view slows down when many
// run side by side (shared cache and memory bandwidth, other load).
namespace {

void BM_Zfd2r1ConcurrentViews(benchmark::State& state) {
  const std::string model = std::string(ZORVELA_TEST_LOCAL_DIR) + "/detectors/" + dc::ZFD2R1_MODEL_FILE;
  if (!std::filesystem::is_regular_file(model)) {
    state.SkipWithError(("no shipped model at " + model).c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  constexpr int kViews = 6;
  zorvela::onnx::SessionOptions options;
  options.intra_op_num_threads = 1;
  options.add_session_config_entry("session.intra_op.allow_spinning", "0");
  std::vector<std::shared_ptr<zorvela::onnx::InferenceSession>> sessions;
  for (int t = 0; t < n; ++t) sessions.push_back(zorvela::onnx::InferenceSession::from_file(model, options, {}));
  int dims[4] = {1, 3, 512, 512};
  cv::Mat input(4, dims, CV_32F);
  cv::randu(input, 0.0, 1.0);
  // The first run builds the session's program for the view.
  const auto first_start = Clock::now();
  for (auto& s : sessions) s->run("images", input);
  const double first_run_ms = ms_since(first_start) / n;
  // Wall and CPU ms per view of `threads` threads side by side, each running
  // kViews views: CPU time that grows with the threads is cache and memory,
  // wall time alone that grows is other programs taking the cores.
  const auto thread_cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  const auto side_by_side = [&](int threads) {
    std::vector<double> wall(static_cast<std::size_t>(threads)), cpu(wall.size());
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        for (int i = 0; i < kViews; ++i)
          benchmark::DoNotOptimize(sessions[static_cast<std::size_t>(t)]->run("images", input));
        wall[static_cast<std::size_t>(t)] = ms_since(start) / kViews;
        cpu[static_cast<std::size_t>(t)] = (thread_cpu_ms() - cpu_start) / kViews;
      });
    for (auto& th : pool) th.join();
    double w = 0, c = 0;
    for (int t = 0; t < threads; ++t) w += wall[static_cast<std::size_t>(t)], c += cpu[static_cast<std::size_t>(t)];
    return std::pair{w / threads, c / threads};
  };
  std::pair<double, double> alone{1e30, 1e30}, together{1e30, 1e30};
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const auto a = side_by_side(1), b = side_by_side(n);
      alone = {std::min(alone.first, a.first), std::min(alone.second, a.second)};
      together = {std::min(together.first, b.first), std::min(together.second, b.second)};
    }
  }
  state.counters["ms_per_view_alone"] = alone.first;
  state.counters["ms_per_view_side_by_side"] = together.first;
  state.counters["side_by_side_to_alone"] = together.first / alone.first;
  state.counters["cpu_ms_per_view_alone"] = alone.second;
  state.counters["cpu_ms_per_view_side_by_side"] = together.second;
  state.counters["cpu_side_by_side_to_alone"] = together.second / alone.second;
  state.counters["first_run_ms"] = first_run_ms;
  state.SetLabel(std::to_string(n) + " threads, one view each at a time");
}
BENCHMARK(BM_Zfd2r1ConcurrentViews)
    ->Arg(4)
    ->Arg(8)
    ->Arg(15)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// A frame's verifier crops (7 to 9 on the real guppies) through the shipped
// verifier session on the detector's thread count, each crop written by the
// thread that scores it, against one crop on a session of one thread,
// alternated round by round (median and best of many rounds). With the crops
// side by side on threads of their own the ratio would be 1: what is above
// is helpers that start late, crops that share a thread, and cores that run
// slower when all are busy.
namespace {

void BM_VerifierCropsOverThreads(benchmark::State& state) {
  int threads = 0;
  std::string model;
  auto session = shipped_verifier_session(state, threads, model);
  if (!session) return;
  const int crops = static_cast<int>(state.range(0));
  constexpr int kSide = 224;
  const std::size_t item = 3 * kSide * kSide;
  std::vector<float> source(item * static_cast<std::size_t>(crops));
  cv::Mat wrapped(1, static_cast<int>(source.size()), CV_32F, source.data());
  cv::randu(wrapped, 0.0, 1.0);
  const zorvela::onnx::InferenceSession::ItemFill fill = [&](int i, float* out) {
    std::copy_n(source.data() + item * static_cast<std::size_t>(i), item, out);
  };
  const std::vector<int> shape{crops, 3, kSide, kSide};
  zorvela::onnx::SessionOptions alone_options;
  alone_options.intra_op_num_threads = 1;
  auto alone = zorvela::onnx::InferenceSession::from_file(model, alone_options, {});
  const std::vector<int> one{1, 3, kSide, kSide};
  session->run_filled_items("images", shape, fill, threads);  // builds the programs
  alone->run_filled_items("images", one, fill, 1);
  std::vector<double> rounds, alone_rounds;
  for (auto _ : state) {
    for (int round = 0; round < 60; ++round) {
      // A frame's views run in between: the helpers have slept a while.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto start = Clock::now();
      benchmark::DoNotOptimize(session->run_filled_items("images", shape, fill, threads));
      rounds.push_back(ms_since(start));
      start = Clock::now();
      benchmark::DoNotOptimize(alone->run_filled_items("images", one, fill, 1));
      alone_rounds.push_back(ms_since(start));
    }
  }
  std::sort(rounds.begin(), rounds.end());
  std::sort(alone_rounds.begin(), alone_rounds.end());
  const double median = rounds[rounds.size() / 2], alone_median = alone_rounds[alone_rounds.size() / 2];
  state.counters["ms_best"] = rounds.front();
  state.counters["ms_median"] = median;
  state.counters["one_crop_ms_median"] = alone_median;
  state.counters["crops_to_one_crop"] = median / alone_median;
  state.counters["threads"] = threads;
  state.SetLabel(session->executor() + ", " + std::to_string(crops) + " crops of 224^2");
}
BENCHMARK(BM_VerifierCropsOverThreads)
    ->Arg(7)
    ->Arg(8)
    ->Arg(9)
    ->Arg(12)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// The shipped ZFD2R1's first layer on one 512 x 512 tile of a 2304 x 2304
// frame, run by the executor's own kernel on the frame's pixels in place,
// against a whole view past that layer on one thread (best of five rounds):
// what the layer costs beside the rest of the network.
namespace {

void BM_Zfd2r1FirstLayerOneThread(benchmark::State& state) {
  const std::string model = std::string(ZORVELA_TEST_LOCAL_DIR) + "/detectors/" + dc::ZFD2R1_MODEL_FILE;
  if (!std::filesystem::is_regular_file(model)) {
    state.SkipWithError(("no shipped model at " + model).c_str());
    return;
  }
  zorvela::onnx::SessionOptions options;
  options.intra_op_num_threads = 1;
  auto session = zorvela::onnx::InferenceSession::from_file(model, options, {});
  const auto layer = session->first_layer();
  if (!layer) {
    state.SkipWithError("no first layer of the executor's own on this machine");
    return;
  }
  cv::Mat frame(2304, 2304, CV_8UC3);
  cv::RNG(5).fill(frame, cv::RNG::UNIFORM, 0, 256);
  const int side = zorvela::onnx::U8Stem::out_size(512);
  const std::size_t step = static_cast<std::size_t>(side) * static_cast<std::size_t>(layer->oc);
  std::vector<std::uint8_t> out(step * static_cast<std::size_t>(side));
  const cv::Mat tile = frame(cv::Rect(358, 716, 512, 512));
  const auto fill = [&](int, std::uint8_t* o) {
    layer->run(tile.data, tile.step[0], 512, 512, o, step, 0, side, 0, side);
  };
  const std::vector<int> shape{1, layer->oc, side, side};
  session->run_filled_past_first_layer("images", shape, fill, 1);
  double layer_ms = 1e30, view_ms = 1e30;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto start = Clock::now();
      for (int i = 0; i < 8; ++i) fill(0, out.data());
      layer_ms = std::min(layer_ms, ms_since(start) / 8);
      start = Clock::now();
      for (int i = 0; i < 4; ++i)
        benchmark::DoNotOptimize(session->run_filled_past_first_layer("images", shape, fill, 1));
      view_ms = std::min(view_ms, ms_since(start) / 4);
    }
  }
  state.counters["first_layer_ms"] = layer_ms;
  state.counters["view_ms"] = view_ms;
  state.counters["first_layer_share"] = layer_ms / view_ms;
  double load[1];
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  state.SetLabel("one tile on one thread, " + zorvela::onnx::detail::u8_instruction_set());
}
BENCHMARK(BM_Zfd2r1FirstLayerOneThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The shipped detector on real 2304 x 2304 frames with its tiles sharing the
// frame's first layer (its default where the layer sums with AVX2's pairs of
// byte products) and with each tile running the whole layer itself,
// alternated frame by frame (ten rounds over four frames): the fastest and
// the median frame of each, the ratio of the fastest (a frame's own work
// shows there; the machine's load spreads the medians) and the processor
// time each takes.
namespace {

void BM_RealGuppiesSharedFirstLayer(benchmark::State& state) {
  if (!rf::guppies_present()) {
    state.SkipWithError(("no real footage in " + rf::guppies_folder()).c_str());
    return;
  }
  const rf::Clip clip = rf::load_guppies(50);
  double conf = 0;
  ::setenv("ZORVELA_DETECTOR_SHARED_FIRST_LAYER", "1", 1);
  auto shared = shipped_zfd2r1(clip.fish, conf);
  const auto* z = dynamic_cast<const dc::ZorvelaFishDetector*>(shared.get());
  if (!z || !z->first_layer_shared()) {
    ::unsetenv("ZORVELA_DETECTOR_SHARED_FIRST_LAYER");
    state.SkipWithError("the shipped detector's tiles cannot share the first layer on this machine");
    return;
  }
  ::setenv("ZORVELA_DETECTOR_SHARED_FIRST_LAYER", "0", 1);
  double own_conf = 0;
  auto own = shipped_zfd2r1(clip.fish, own_conf);
  ::unsetenv("ZORVELA_DETECTOR_SHARED_FIRST_LAYER");
  for (auto* d : {shared.get(), own.get()}) d->predict({clip.frames.back()}, conf);
  const std::size_t frames = std::min<std::size_t>(4, clip.frames.size());
  RoundFigures shared_ms, own_ms, shared_cpu, own_cpu;
  // The process's processor time: the work a frame takes on all threads,
  // less moved by other programs than its wall time.
  const auto cpu_ms = process_cpu_ms;
  bool same = true;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min_start"] = load[0];
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      for (std::size_t i = 0; i < frames; ++i) {
        auto start = Clock::now();
        double cpu = cpu_ms();
        const auto a = shared->predict({clip.frames[i]}, conf);
        shared_ms.add(ms_since(start));
        shared_cpu.add(cpu_ms() - cpu);
        start = Clock::now();
        cpu = cpu_ms();
        const auto b = own->predict({clip.frames[i]}, conf);
        own_ms.add(ms_since(start));
        own_cpu.add(cpu_ms() - cpu);
        same = same && boxes_text(a) == boxes_text(b);
      }
    }
  }
  state.counters["shared_ms_fastest"] = shared_ms.low();
  state.counters["own_ms_fastest"] = own_ms.low();
  state.counters["shared_ms_median"] = shared_ms.median();
  state.counters["own_ms_median"] = own_ms.median();
  state.counters["shared_to_own_fastest"] = shared_ms.low() / own_ms.low();
  state.counters["shared_to_own_median"] = shared_ms.median() / own_ms.median();
  state.counters["shared_cpu_ms_median"] = shared_cpu.median();
  state.counters["own_cpu_ms_median"] = own_cpu.median();
  state.counters["shared_to_own_cpu_median"] = shared_cpu.median() / own_cpu.median();
  state.counters["same_boxes"] = same ? 1 : 0;
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  state.SetLabel("ms per 2304x2304 frame");
}
BENCHMARK(BM_RealGuppiesSharedFirstLayer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
