// The view detection pass on both views of a generated 1280x720 side/top
// pair (scale 0.5), frame pairs per second as a ratio to decode-only frame
// pairs per second of the same two clips in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <limits>

#include <opencv2/videoio.hpp>

#include "base/process.h"
#include "dedor_view_runtime/view_detector.h"
#include "testing/support.h"

namespace dv = zorvela::dedor_view_runtime;

namespace {

// Measures two stages of two-view tracking against plain decoding of the same generated clips. The
// first benchmark runs one detector per view on each decoded pair; the second leaves the images
// out, turns the generator's truth into detections and times the tracker's assignment step. In
// both, an iteration starts with a decode-only pass and then restarts the clock for the measured
// pass, so the two rates come from the same iteration. A failed generator run skips the benchmark
// before its loop starts.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DetectPairsToDecodeRatio(benchmark::State& state) {
  // Declared first, so it is destroyed last, after the locals below that use files in it.
  zorvela::testing::TempDir dir;
  zorvela::proc::SpawnOptions gen;
  constexpr int kFrames = 120;
  gen.argv = {ZORVELA_TEST_PYTHON,
              ZORVELA_TEST_SOURCE_DIR "/tools/testing/two_view_scene.py",
              dir.str(),
              "--rig",
              "render",
              "--width",
              "1280",
              "--height",
              "720",
              "--frames",
              std::to_string(kFrames),
              "--fish",
              "4",
              "--no-flash"};
  if (zorvela::proc::run(gen).exit_code != 0) {
    state.SkipWithError("scene generator failed");
    return;
  }
  const std::string side = (dir / "twoview.side.avi").string(), top = (dir / "twoview.top.avi").string();
  // The backgrounds and detectors are made before the loop, so their cost is in neither rate.
  const dv::RobustFishViewDetector side_det(dv::build_background(side), "side", 4);
  const dv::RobustFishViewDetector top_det(dv::build_background(top), "top", 4);
  double decode_pairs = 0, detect_pairs = 0, detections = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      // Opening the clips is timed here and in the detection pass alike, which keeps the two
      // comparable. Reading stops when either clip ends, so only complete pairs count.
      cv::VideoCapture a(side, cv::CAP_FFMPEG), b(top, cv::CAP_FFMPEG);
      cv::Mat fa, fb;
      int n = 0;
      while (a.read(fa) && b.read(fb)) ++n;
      decode_pairs = n / seconds_since(t0);
    }
    t0 = std::chrono::steady_clock::now();
    // Fresh captures start again at the first frame. This pass decodes as well as detects: with 2
    // ms of decoding and 6 ms of detection per pair, detect_to_decode comes to 2 / 8 = 0.25.
    cv::VideoCapture a(side, cv::CAP_FFMPEG), b(top, cv::CAP_FFMPEG);
    cv::Mat fa, fb;
    int n = 0;
    detections = 0;
    while (a.read(fa) && b.read(fb)) {
      detections += static_cast<double>(side_det.detect(fa, n).size() + top_det.detect(fb, n).size());
      ++n;
    }
    detect_pairs = n / seconds_since(t0);
  }
  state.counters["decode_pairs_per_s"] = decode_pairs;
  state.counters["detect_pairs_per_s"] = detect_pairs;
  state.counters["detect_to_decode"] = detect_pairs / decode_pairs;
  state.counters["detections_per_pair"] = detections / kFrames;
}
BENCHMARK(BM_DetectPairsToDecodeRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// Frames' assignments on the generator's projected truth as detections (two
// fish by enumeration, three by the exact joint assignment, six view by view),
// frames per second as a ratio to decode-only frame pairs of the same clips.
#include "base/json.h"
#include "dedor_view_runtime/joint_tracker.h"

namespace {

void BM_AssignmentsToDecodeRatio(benchmark::State& state) {
  const int fish = static_cast<int>(state.range(0));
  zorvela::testing::TempDir dir;
  zorvela::proc::SpawnOptions gen;
  constexpr int kFrames = 120;
  gen.argv = {ZORVELA_TEST_PYTHON,
              ZORVELA_TEST_SOURCE_DIR "/tools/testing/two_view_scene.py",
              dir.str(),
              "--rig",
              "render",
              "--frames",
              std::to_string(kFrames),
              "--fish",
              std::to_string(fish),
              "--no-flash",
              "--noise",
              "0"};
  if (zorvela::proc::run(gen).exit_code != 0) {
    state.SkipWithError("scene generator failed");
    return;
  }
  const auto truth = zorvela::json::load_file((dir / "twoview.truth.json").string());
  // The command above passes no --width or --height, so 640x480 rests on the generator's defaults;
  // the tracker options below repeat the same size.
  auto rig = std::make_shared<dv::UnitySyntheticRig>(
      dv::UnitySyntheticRig::from_scenario((dir / "twoview.scenario.json").string(), {640, 480}, {640, 480}));
  // Reads the box as two corners, left, top, right, bottom. A box of 100, 50, 160, 70 gives width
  // 60, height 20, area 60 * 20 * 0.5 = 600 and long axis 60.
  auto detection = [](const zorvela::json::Value& v, const char* view) {
    dv::ViewDetection d;
    d.center_x = v["centre"][0].get<double>();
    d.center_y = v["centre"][1].get<double>();
    d.width = v["box"][2].get<double>() - v["box"][0].get<double>();
    d.height = v["box"][3].get<double>() - v["box"][1].get<double>();
    d.area = d.width * d.height * 0.5;
    d.long_axis = std::max(d.width, d.height);
    d.score = 1.0;
    d.view = view;
    return d;
  };
  std::vector<std::vector<dv::ViewDetection>> sides, tops;
  for (const auto& t : truth["truth"]) {
    std::vector<dv::ViewDetection> s, p;
    for (const auto& f : t["fish"]) {
      // A fish hidden in one view is left out of that view's list only, so the lists can differ in
      // length and their indices then no longer match.
      if (f["views"]["side"]["visible"].get<bool>()) s.push_back(detection(f["views"]["side"], "side"));
      if (f["views"]["top"]["visible"].get<bool>()) p.push_back(detection(f["views"]["top"], "top"));
    }
    sides.push_back(std::move(s));
    tops.push_back(std::move(p));
  }
  dv::JointTrackerOptions o;
  o.expected_animals = fish;
  o.side_size = o.top_size = {640, 480};
  o.synthetic_rig = rig;
  // Makes the check against exact_joint_assignment_max_animals in the loop hold for three fish,
  // whatever the default limit is.
  if (fish == 3) o.exact_joint_assignment_max_animals = 3;
  dv::JointTwoViewIdentityTracker tracker(o);
  // The seed is 0, 1, ... up to fish - 1 and serves both views. Both lists were filled in the
  // truth's fish order, so when every fish is visible in both, index k means the same fish in
  // each.
  dv::Option seed;
  for (int k = 0; k < fish; ++k) seed.push_back(k);
  double decode_pairs = 0, assign_fps = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      cv::VideoCapture a((dir / "twoview.side.avi").string(), cv::CAP_FFMPEG),
          b((dir / "twoview.top.avi").string(), cv::CAP_FFMPEG);
      cv::Mat fa, fb;
      int n = 0;
      while (a.read(fa) && b.read(fb)) ++n;
      decode_pairs = n / seconds_since(t0);
    }
    t0 = std::chrono::steady_clock::now();
    int frames = 0;
    // Starts at 1 because each step is seeded from frame f - 1; 120 truth frames give at most 119
    // steps. Only the seeding frame must show every fish, while frame f may hold fewer detections.
    for (std::size_t f = 1; f < sides.size(); ++f) {
      if (sides[f - 1].size() != static_cast<std::size_t>(fish) || tops[f - 1].size() != static_cast<std::size_t>(fish))
        continue;
      // Seeding again from the truth at every step keeps a wrong assignment from carrying over
      // into the next one. This call is inside the timed part.
      tracker.initialise_forced(static_cast<std::int64_t>(f) - 1, sides[f - 1], tops[f - 1], seed, seed);
      const auto frame = static_cast<std::int64_t>(f);
      if (fish <= 2) {
        double best = std::numeric_limits<double>::infinity();
        dv::AssignmentOptions so_seq(static_cast<std::int64_t>(sides[f].size()), fish);
        dv::Option so, to;
        while (so_seq.next(so)) {
          // Built anew for each side option, since the inner loop runs the sequence to its end;
          // every side option thus meets every top option.
          dv::AssignmentOptions to_seq(static_cast<std::int64_t>(tops[f].size()), fish);
          while (to_seq.next(to)) best = std::min(best, tracker.joint_cost(frame, sides[f], tops[f], so, to));
        }
        benchmark::DoNotOptimize(best);
      } else if (fish <= tracker.exact_joint_assignment_max_animals) {
        benchmark::DoNotOptimize(tracker.volumetric_assignments(frame, sides[f], tops[f]));
      } else {
        benchmark::DoNotOptimize(tracker.scalable_assignments(frame, sides[f], tops[f]));
      }
      ++frames;
    }
    // Counts only the steps that ran, so skipped frames do not raise the rate.
    assign_fps = frames / seconds_since(t0);
  }
  state.counters["decode_pairs_per_s"] = decode_pairs;
  state.counters["assign_frames_per_s"] = assign_fps;
  state.counters["assign_to_decode"] = assign_fps / decode_pairs;
}
BENCHMARK(BM_AssignmentsToDecodeRatio)->Arg(2)->Arg(3)->Arg(6)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
