// initialize_tracker with the shipped networks against loading the same
// classifier and detector directly, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "base/job_folder.h"
#include "common/onnx_session.h"
#include "detection_core/config.h"
#include "detection_core/detector.h"
#include "detection_core/profiles.h"
#include "live_tracker/live_tracker.h"
#include "live_tracker/state.h"
#include "pose_class_runtime/pose_class_runtime.h"
#include "testing/support.h"

namespace lt = zorvela::live_tracker;
namespace dc = zorvela::detection_core;
namespace stdfs = std::filesystem;

namespace {

const char* kTask = R"({"ramka": "0:0:640:480", "experiment_scenario_id": "legacy_custom"})";

double direct_load_seconds() {
  const auto start = std::chrono::steady_clock::now();
  auto classifier = zorvela::pose_class_runtime::load_pose_classifier(stdfs::path(dc::module_dir()) / "fishmodels" /
                                                                      "zorvela_fish_LR_74000.keras");
  auto config = dc::resolve_detector_config(zorvela::json::loads(kTask), dc::module_dir(), true);
  auto detector = dc::load_detection_core(config);
  benchmark::DoNotOptimize(classifier);
  benchmark::DoNotOptimize(detector);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double initialize_seconds() {
  zorvela::testing::TempDir dir;
  const auto old = stdfs::current_path();
  stdfs::current_path(dir.path());
  zorvela::testing::write_text(dir / zorvela::job_folder::kTaskFile, kTask);
  lt::load_state(true);
  std::ostringstream sink;
  auto* saved = std::cout.rdbuf(sink.rdbuf());
  const auto start = std::chrono::steady_clock::now();
  const bool ok = lt::initialize_tracker(dir / zorvela::job_folder::kTaskFile, "p", "g", "s");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout.rdbuf(saved);
  stdfs::current_path(old);
  if (!ok) throw std::runtime_error("initialize_tracker failed:\n" + sink.str());
  return s;
}

void BM_InitializeTracker(benchmark::State& state) {
  double init = 0, direct = 0;
  for (auto _ : state) {
    state.PauseTiming();
    direct = direct_load_seconds();
    state.ResumeTiming();
    init = initialize_seconds();
  }
  state.counters["initialize_s"] = init;
  state.counters["direct_load_s"] = direct;
  state.counters["ratio_to_direct"] = init / direct;
}
BENCHMARK(BM_InitializeTracker)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// process_frame with the shipped networks on a 1280x720 clip, against decoding
// the same file alone, in the same run.
#include <algorithm>
#include <map>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "../python_threshold_tracker.h"
#include "common/stats.h"

namespace {

// Where the executor's run writes each frame's outcome, box and pixel digests
// when set, to compare the outcomes of two builds.
const char* kTrackFileVariable = "ZORVELA_BENCH_TRACK_FILE";

std::size_t pixel_digest(const cv::Mat& m) {
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(c.data), c.total() * c.elemSize()));
}

double pyrepr_float(const zorvela::pyrepr::Value& v) { return zorvela::pyrepr::to_float(v).value_or(-1e9); }

const std::string& swim_clip() {
  static const zorvela::testing::TempDir dir;
  static const std::string path = [] {
    const std::string p = (dir / "swim.mp4").string();
    cv::VideoWriter w(p, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, {1280, 720});
    for (int i = 0; i < 60; ++i) {
      cv::Mat f(720, 1280, CV_8UC3, cv::Scalar(196, 196, 190));
      const double t = i / 60.0 * 2 * M_PI;
      cv::Point p(static_cast<int>(640 + 200 * std::cos(t)), static_cast<int>(360 + 150 * std::sin(2 * t)));
      cv::ellipse(f, p, cv::Size(22, 9), 0, 0, 360, cv::Scalar(35, 35, 40), -1);
      std::vector<cv::Point> fin{{p.x - 18, p.y}, {p.x - 36, p.y - 9}, {p.x - 36, p.y + 9}};
      cv::fillPoly(f, std::vector<std::vector<cv::Point>>{fin}, cv::Scalar(35, 35, 40));
      w.write(f);
    }
    return p;
  }();
  return path;
}

double decode_fps() {
  cv::VideoCapture cap(swim_clip());
  cv::Mat f;
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  while (cap.read(f)) ++n;
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The plain threshold tracker: adaptive threshold and the largest contour.
double threshold_baseline_fps() {
  cv::VideoCapture cap(swim_clip());
  cv::Mat f, gray, binary;
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  while (cap.read(f)) {
    cv::cvtColor(f, gray, cv::COLOR_BGR2GRAY);
    cv::adaptiveThreshold(gray, binary, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, 31, 10);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(binary, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    double best = 0;
    for (const auto& c : contours) best = std::max(best, cv::contourArea(c));
    benchmark::DoNotOptimize(best);
    ++n;
  }
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// threshold_tracker.py over the same clip with the baseline's settings (its
// own one-thread rate), and against the swimming fish: the frames with a blob
// within half a body length of it, and the blobs that are.
struct PythonSide {
  double fps = -1, recall = 0, precision = 0;
};

PythonSide python_threshold_side() {
  PythonSide side;
  const auto run = zorvela::bench::run_python_threshold_tracker(swim_clip(), 31, 10, 0, 1e12);
  if (!run) return side;
  int frames_found = 0, blobs = 0, on_fish = 0;
  for (std::size_t i = 0; i < run->blobs.size(); ++i) {
    const double t = static_cast<double>(i) / 60.0 * 2 * M_PI;
    const double fx = static_cast<int>(640 + 200 * std::cos(t)), fy = static_cast<int>(360 + 150 * std::sin(2 * t));
    bool found = false;
    for (const auto& b : run->blobs[i]) {
      ++blobs;
      if (std::hypot(b[0] - fx, b[1] - fy) <= 22) {
        ++on_fish;
        found = true;
      }
    }
    frames_found += found ? 1 : 0;
  }
  side.fps = run->fps;
  side.recall = run->blobs.empty() ? 0 : static_cast<double>(frames_found) / run->blobs.size();
  side.precision = blobs ? static_cast<double>(on_fish) / blobs : 0;
  return side;
}

// The detector's own time in its last call, milliseconds: its preparation,
// inference and decoding as it reports them.
double detector_ms(const lt::LiveState& s) {
  if (!s.yoloinframe) return 0;
  double ms = 0;
  const auto& profile = s.yoloinframe->last_profile();
  for (auto it = profile.begin(); it != profile.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() > 3 && key.compare(key.size() - 3, 3, "_ms") == 0 && it.value().is_number())
      ms += it.value().get<double>();
  }
  return ms;
}

// Network views the detector ran in its last call.
double detector_views(const lt::LiveState& s) {
  if (!s.yoloinframe) return 0;
  const auto& profile = s.yoloinframe->last_profile();
  auto it = profile.find("detector_views");
  return it != profile.end() && it->is_number() ? it->get<double>() : 0;
}

// Where a frame's time goes, per frame on average (its decoding included),
// the views the detector ran a frame, and the frames' positions against the
// clip's own: recall over the frames with the fish well inside the arena
// (found within 25 px), precision over the found frames among those and the
// frames with the fish well outside it. The median and the slowest
// process_frame call (decoding left out) show a frame that waits for
// something the others do not, such as a first run.
struct FrameSplit {
  double frame_ms = 0, detector_ms = 0, views = 0, recall = 0, precision = 0;
  double median_call_ms = 0, slowest_call_ms = 0;
};

// Where swim_clip draws the fish's body in frame n (from 1).
cv::Point2d swim_position(int n) {
  const double t = (n - 1) / 60.0 * 2 * M_PI;
  return {static_cast<double>(static_cast<int>(640 + 200 * std::cos(t))),
          static_cast<double>(static_cast<int>(360 + 150 * std::sin(2 * t)))};
}

// process_frame over the clip in a fresh run, frames per second; opencv: the
// run's sessions are built on OpenCV's DNN module instead of the executor.
// every_view: every view of every frame through the network (else views
// whose pixels did not change since the detector's last frame are taken from
// it, as a user's run goes); track: each frame's outcome and box, appended.
double process_frame_fps(bool opencv, FrameSplit* split = nullptr, bool every_view = false,
                         std::string* track = nullptr) {
  zorvela::testing::TempDir scratch;
  const auto old = stdfs::current_path();
  stdfs::current_path(scratch.path());
  if (opencv) ::setenv(zorvela::onnx::kExecutorVariable, zorvela::onnx::kOpenCvExecutor, 1);
  if (every_view) ::setenv("ZORVELA_DETECTOR_VIEW_REUSE", "0", 1);
  try {
    initialize_seconds();
  } catch (...) {
    ::unsetenv(zorvela::onnx::kExecutorVariable);
    ::unsetenv("ZORVELA_DETECTOR_VIEW_REUSE");
    stdfs::current_path(old);
    throw;
  }
  ::unsetenv(zorvela::onnx::kExecutorVariable);
  ::unsetenv("ZORVELA_DETECTOR_VIEW_REUSE");
  cv::VideoCapture cap(swim_clip());
  cv::Mat f;
  int n = 0;
  std::ostringstream sink;
  auto* saved = std::cout.rdbuf(sink.rdbuf());
  double detector = 0, views = 0;
  int inside = 0, hits = 0, found = 0, right = 0;
  std::vector<double> calls;
  calls.reserve(64);
  const auto start = std::chrono::steady_clock::now();
  while (cap.read(f)) {
    const auto call = std::chrono::steady_clock::now();
    lt::process_frame(f, ++n, true);
    calls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - call).count());
    const auto& st = lt::state();
    detector += detector_ms(st);
    views += detector_views(st);
    // The arena is x < 640, y < 480; the frames where the fish crosses its edge are not scored.
    const cv::Point2d truth = swim_position(n);
    const bool in = truth.x < 600 && truth.y<450, out = truth.x> 700 || truth.y > 520;
    if (n > 1 && (in || out)) {
      const auto px = pyrepr_float(st.prev_v_x_frame), py = pyrepr_float(st.prev_v_y_frame);
      const bool near = std::hypot(px - truth.x, py - truth.y) <= 25;
      if (in) ++inside;
      if (st._tracking_fish_found) {
        ++found;
        if (in && near) ++right, ++hits;
      }
    }
    if (track) {
      const auto& s = lt::state();
      *track += s._tracking_detection_type + " " + std::to_string(s.x_prev) + " " + std::to_string(s.y_prev) + " " +
                std::to_string(s.w_prev) + " " + std::to_string(s.h_prev) + "\n";
      // Digests of the returned and the kept frame, for comparing builds
      // (slow: only when the outcomes are written out).
      if (std::getenv(kTrackFileVariable) && s.prev_frame)
        *track +=
            "pixels " + std::to_string(pixel_digest(f)) + " " + std::to_string(pixel_digest(*s.prev_frame)) + "\n";
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout.rdbuf(saved);
  stdfs::current_path(old);
  if (split && n > 0)
    *split = {seconds * 1000 / n,
              detector / n,
              views / n,
              inside ? static_cast<double>(hits) / inside : 0.0,
              found ? static_cast<double>(right) / found : 0.0,
              zorvela::stats::median(calls),
              *std::max_element(calls.begin(), calls.end())};
  return n / seconds;
}

// The live tracker on the executor and on OpenCV's DNN module, each against
// the threshold baseline. A machine's load moves every side's rate from run
// to run, so after an untimed warm-up run of each the sides take turns,
// round by round, in the same process; each counter is the median over the
// rounds (a ratio: of the rounds' own ratios), with its spread beside it
// under "_min" and "_max". ZORVELA_BENCH_ROUNDS rounds, 5 unless set.
int bench_rounds() { return zorvela::testing::bench_rounds(5); }

struct Spread {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() const { return zorvela::stats::median(values); }
  double low() const { return *std::min_element(values.begin(), values.end()); }
  double high() const { return *std::max_element(values.begin(), values.end()); }
};

void BM_ProcessFrame(benchmark::State& state) {
  const int rounds_wanted = bench_rounds();
  bool same_track = true;
  std::map<std::string, Spread> rounds;
  // Recall and precision: the worst round's.
  double recall = 1, precision = 1, every_view_recall = 1, every_view_precision = 1;
  double python_recall = 1, python_precision = 1;
  for (auto _ : state) {
    state.PauseTiming();
    decode_fps();
    threshold_baseline_fps();
    python_threshold_side();
    process_frame_fps(false);
    process_frame_fps(false, nullptr, true);
    process_frame_fps(true);
    std::string first_track;
    for (int round = 0; round < rounds_wanted; ++round) {
      const double baseline = threshold_baseline_fps();
      FrameSplit split, every_split;
      std::string track, every_view_track;
      const double engine = process_frame_fps(false, &split, false, &track);
      const double every_view = process_frame_fps(false, &every_split, true, &every_view_track);
      const double on_opencv = process_frame_fps(true);
      const double decode = decode_fps();
      const PythonSide python = python_threshold_side();
      if (python.fps <= 0) {
        state.SkipWithError("threshold_tracker.py failed");
        return;
      }
      python_recall = std::min(python_recall, python.recall);
      python_precision = std::min(python_precision, python.precision);
      // Every round's outcomes alike, with every view or without.
      same_track = same_track && !track.empty() && track == every_view_track && (round == 0 || track == first_track);
      if (round == 0) first_track = track;
      if (const char* out = std::getenv(kTrackFileVariable)) {
        std::ofstream file(out, std::ios::app);
        file << track;
      }
      const std::pair<const char*, double> values[] = {
          // The executor's run: a frame's time (the clip's decoding
          // included) and the detector's share of it.
          {"frame_ms", split.frame_ms},
          {"detector_ms", split.detector_ms},
          {"rest_of_frame_ms", split.frame_ms - split.detector_ms},
          {"median_call_ms", split.median_call_ms},
          {"slowest_call_ms", split.slowest_call_ms},
          {"process_frame_fps", engine},
          {"decode_fps", decode},
          {"ratio_to_decode", engine / decode},
          {"threshold_baseline_fps", baseline},
          // The plain Python OpenCV threshold tracker, one thread.
          {"python_threshold_fps", python.fps},
          {"threshold_to_python", baseline / python.fps},
          {"ratio_to_python", engine / python.fps},
          {"ratio_to_threshold", engine / baseline},
          {"opencv_process_frame_fps", on_opencv},
          {"opencv_ratio_to_threshold", on_opencv / baseline},
          {"executor_to_opencv", engine / on_opencv},
          {"every_view_fps", every_view},
          {"every_view_ratio_to_threshold", every_view / baseline},
          {"ratio_to_every_view", engine / every_view},
          {"views_per_frame", split.views},
          {"every_view_views_per_frame", every_split.views},
      };
      for (const auto& [name, value] : values) rounds[name].add(value);
      recall = std::min(recall, split.recall);
      precision = std::min(precision, split.precision);
      every_view_recall = std::min(every_view_recall, every_split.recall);
      every_view_precision = std::min(every_view_precision, every_split.precision);
    }
    state.ResumeTiming();
  }
  for (const auto& [name, spread] : rounds) {
    state.counters[name] = spread.median();
    state.counters[name + "_min"] = spread.low();
    state.counters[name + "_max"] = spread.high();
  }
  state.counters["rounds"] = rounds_wanted;
  state.counters["same_track"] = same_track ? 1 : 0;
  state.counters["recall"] = recall;
  state.counters["precision"] = precision;
  state.counters["python_recall"] = python_recall;
  state.counters["python_precision"] = python_precision;
  state.counters["every_view_recall"] = every_view_recall;
  state.counters["every_view_precision"] = every_view_precision;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}
BENCHMARK(BM_ProcessFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// The worker's own effective_fps on an unpaced rig camera, against
// process_frame alone on the same frames already decoded.
#include "common/camera_device.h"

namespace {

void BM_WorkerEffectiveFps(benchmark::State& state) {
  double worker = 0, engine = 0;
  for (auto _ : state) {
    zorvela::testing::TempDir dir;
    const auto old = stdfs::current_path();
    stdfs::current_path(dir.path());
    zorvela::testing::write_text(dir / zorvela::job_folder::kTaskFile, kTask);
    zorvela::testing::write_text(dir / "rig.json",
                                 R"({"cameras": {"0": {"clip": ")" + swim_clip() + R"(", "paced": false}}})");
    ::setenv(zorvela::camera::kRigVariable, (dir / "rig.json").c_str(), 1);
    lt::load_state(true);
    lt::WorkerArgs args;
    args.camera_index = 0;
    args.stream_id = "s";
    args.project_id = "p";
    args.group_id = "g";
    args.task_file = dir / zorvela::job_folder::kTaskFile;
    args.control_file = dir / zorvela::job_folder::kControlFile;
    args.status_file = dir / zorvela::job_folder::kStatusFile;
    std::ostringstream sink;
    auto* saved = std::cout.rdbuf(sink.rdbuf());
    const int rc = lt::run_tracking(args);
    const auto status = zorvela::json::loads(zorvela::testing::read_text(dir / zorvela::job_folder::kStatusFile));
    worker = status.value("effective_fps", 0.0);

    std::vector<cv::Mat> frames;
    cv::VideoCapture cap(swim_clip());
    for (cv::Mat f; cap.read(f);) frames.push_back(f.clone());
    lt::load_state(true);
    lt::initialize_tracker(dir / zorvela::job_folder::kTaskFile, "p", "g", "s2");
    const auto start = std::chrono::steady_clock::now();
    std::int64_t n = 0;
    for (auto& f : frames) lt::process_frame(f, ++n, false);
    engine = static_cast<double>(n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout.rdbuf(saved);
    ::unsetenv(zorvela::camera::kRigVariable);
    stdfs::current_path(old);
    if (rc != 0) throw std::runtime_error("the worker failed:\n" + sink.str());
  }
  state.counters["worker_effective_fps"] = worker;
  state.counters["process_frame_fps"] = engine;
  state.counters["ratio_to_process_frame"] = worker / engine;
}
BENCHMARK(BM_WorkerEffectiveFps)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
