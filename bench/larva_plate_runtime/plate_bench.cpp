// The background preparation against the same seeks and reads alone, the
// two guarded decoders over 96 wells against plain labelling of the same crops,
// inference and head propagation against their bare calls, and the whole run
// against decoding, each measured in one run.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/process.h"
#include "common/onnx_session.h"
#include "larva_plate_runtime/background.h"
#include "larva_plate_runtime/flow.h"
#include "larva_plate_runtime/guards.h"
#include "larva_plate_runtime/inference.h"
#include "larva_plate_runtime/network_input.h"
#include "larva_plate_runtime/run.h"
#include "testing/support.h"

namespace {

using namespace zorvela;
using namespace zorvela::larva_plate;

template <class F>
double seconds(F&& f, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

// Counter prepare_over_reads: the whole preparation in units of its frame reads.
void BM_PrepareBackgroundsVsReads(benchmark::State& state) {
  const testing::TempDir dir;
  const std::string path = (dir / "plate.avi").string();
  {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(960, 640));
    cv::Mat frame(640, 960, CV_8UC3);
    for (int i = 0; i < 750; ++i) {
      frame.setTo(cv::Scalar(170, 170, 170));
      cv::circle(frame, {100 + i % 700, 300}, 5, cv::Scalar(40, 40, 40), cv::FILLED);
      writer.write(frame);
    }
  }
  auto reader = open_video(path);
  const FrameTransform t = frame_transform(960, 640);
  std::vector<Box> boxes;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 6; ++c) boxes.push_back({c * 160, r * 160, c * 160 + 150, r * 160 + 150});
  Backgrounds b;
  for (auto _ : state) b = prepare_backgrounds(*reader, 750, 25.0, t, boxes, 24);
  // The same seeks and reads, in the same order, and nothing else.
  std::vector<std::int64_t> order;
  for (const auto anchor : b.anchors)
    for (const auto index : background_sample_indices(anchor, 750, 25.0)) order.push_back(index);
  for (const auto index : b.sample_indices) order.push_back(index);
  const double reads = seconds(
      [&] {
        for (const auto i : order) benchmark::DoNotOptimize(read_padded_gray(*reader, i, t).data);
      },
      1);
  const double whole = seconds([&] { b = prepare_backgrounds(*reader, 750, 25.0, t, boxes, 24); }, 1);
  state.counters["reads_s"] = reads;
  state.counters["prepare_s"] = whole;
  state.counters["prepare_over_reads"] = reads > 0 ? whole / reads : 0.0;
}
BENCHMARK(BM_PrepareBackgroundsVsReads)->Unit(benchmark::kSecond)->Iterations(1);

// Counter guards_over_labelling: both guarded decoders per well in units of
// connectedComponentsWithStats on the same 96 crops.
void BM_GuardedDecodersVsLabelling(benchmark::State& state) {
  ProbabilityPlanes map;
  for (int c = 0; c < 4; ++c) map.emplace_back(640, 960, CV_32F, cv::Scalar(0.01));
  cv::Mat background(640, 960, CV_8U, cv::Scalar(190)), current = background.clone();
  cv::RNG rng(9);
  std::vector<std::array<double, 4>> boxes;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 12; ++c) {
      const int x0 = c * 80, y0 = r * 80;
      boxes.push_back({double(x0), double(y0), double(x0 + 80), double(y0 + 80)});
      const cv::Point centre(x0 + rng.uniform(25, 55), y0 + rng.uniform(25, 55));
      cv::ellipse(map[0], centre, {rng.uniform(8, 16), 3}, rng.uniform(0.0, 180.0), 0, 360, cv::Scalar(0.9),
                  cv::FILLED);
      cv::ellipse(current, centre, {12, 3}, 0, 0, 360, cv::Scalar(120), cv::FILLED);
      cv::circle(map[1], centre, 2, cv::Scalar(0.8), cv::FILLED);
    }
  auto guards = [&] {
    for (const auto& box : boxes) {
      benchmark::DoNotOptimize(ring_guarded_decode(map, box, current, background).size());
      benchmark::DoNotOptimize(flash_guarded_decode(map, box, current, background).size());
    }
  };
  auto labelling = [&] {
    for (const auto& box : boxes) {
      const cv::Rect roi(static_cast<int>(box[0]), static_cast<int>(box[1]), 80, 80);
      cv::Mat mask = map[0](roi) >= 0.5f, labels, stats, centroids;
      benchmark::DoNotOptimize(cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8));
    }
  };
  for (auto _ : state) guards();
  const double base = seconds(labelling, 20);
  const double guarded = seconds(guards, 5);
  state.counters["labelling_ms"] = base * 1e3;
  state.counters["guards_ms"] = guarded * 1e3;
  state.counters["guards_over_labelling"] = base > 0 ? guarded / base : 0.0;
}
BENCHMARK(BM_GuardedDecodersVsLabelling)->Unit(benchmark::kMillisecond);

// Counter propagate_over_flow: head propagation for 96 wells in units of its
// two bare calcOpticalFlowPyrLK calls on the same points.
void BM_PropagateVsBareFlow(benchmark::State& state) {
  cv::Mat previous(640, 960, CV_8UC1);
  cv::RNG rng(5);
  rng.fill(previous, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(previous, previous, {0, 0}, 2.0);
  cv::Mat current;
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2, 0, 1, 1);
  cv::warpAffine(previous, current, shift, previous.size());
  std::vector<Box> boxes;
  std::vector<Head> heads;
  std::vector<cv::Point2f> points;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 12; ++c) {
      boxes.push_back({c * 80, r * 80, c * 80 + 80, r * 80 + 80});
      heads.push_back(std::array<double, 2>{c * 80 + 40.0, r * 80 + 40.0});
      points.emplace_back(c * 80 + 40.0f, r * 80 + 40.0f);
    }
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.03);
  auto bare = [&] {
    std::vector<cv::Point2f> forward, back;
    std::vector<std::uint8_t> s1, s2;
    std::vector<float> e;
    cv::calcOpticalFlowPyrLK(previous, current, points, forward, s1, e, {15, 15}, 2, criteria, 0, 1e-4);
    cv::calcOpticalFlowPyrLK(current, previous, forward, back, s2, e, {15, 15}, 2, criteria, 0, 1e-4);
    benchmark::DoNotOptimize(back.data());
  };
  auto guarded = [&] { benchmark::DoNotOptimize(propagate(previous, current, heads, boxes).flowed.size()); };
  for (auto _ : state) guarded();
  const double base = seconds(bare, 50);
  const double full = seconds(guarded, 50);
  state.counters["bare_flow_ms"] = base * 1e3;
  state.counters["propagate_ms"] = full * 1e3;
  state.counters["propagate_over_flow"] = base > 0 ? full / base : 0.0;
}
BENCHMARK(BM_PropagateVsBareFlow)->Unit(benchmark::kMillisecond);

// Counter infer_over_network: a whole frame's inference (input planes, one
// network run, logistic, guarded decodes, head projection) in units of the
// bare run of the shipped plate network on the same input.
void BM_InferVsBareNetwork(benchmark::State& state) {
  const int wells = static_cast<int>(state.range(0));
  const std::string model = std::string(ZORVELA_TEST_LOCAL_DIR) + "/detectors/zorvela-fry-plate-pose-v57.onnx";
  onnx::SessionOptions options;
  options.intra_op_num_threads = 4;
  auto session = onnx::InferenceSession::from_file(model, options, {});
  const int columns = wells == 96 ? 12 : 6, rows = wells / columns, size = wells == 96 ? 80 : 150;
  cv::Mat background(640, 960, CV_8U, cv::Scalar(190)), current = background.clone(),
                                                        arena(640, 960, CV_8U, cv::Scalar(0));
  std::vector<Box> boxes;
  cv::RNG rng(3);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const int x0 = c * size, y0 = r * size;
      boxes.push_back({x0, y0, x0 + size, y0 + size});
      arena(cv::Rect(x0, y0, size, size)).setTo(255);
      cv::ellipse(current, {x0 + size / 2, y0 + size / 2}, {12, 3}, rng.uniform(0.0, 180.0), 0, 360, cv::Scalar(110),
                  cv::FILLED);
    }
  const cv::Mat input = make_input(current, background, arena);
  const std::string name = session->get_inputs().at(0).name;
  auto bare = [&] { benchmark::DoNotOptimize(session->run(name, input).size()); };
  auto full = [&] { benchmark::DoNotOptimize(infer(*session, name, current, background, arena, boxes, 0.0).size()); };
  for (auto _ : state) full();
  const double base = seconds(bare, 5);
  const double whole = seconds(full, 5);
  state.counters["network_ms"] = base * 1e3;
  state.counters["infer_ms"] = whole * 1e3;
  state.counters["infer_over_network"] = base > 0 ? whole / base : 0.0;
}
BENCHMARK(BM_InferVsBareNetwork)->Arg(24)->Arg(96)->Unit(benchmark::kMillisecond)->Iterations(3);

// Counter speedup: one frame's plate network call on one thread over the
// same call on the run's 8 network threads, so the share-out's waits and
// wakes show against the work itself; idle threads sleeping (0) or polling
// a while first (1, as the plate run's session has them). The _cpu_ms
// counters: the process's processor time a call.
void BM_PlateNetworkEightThreadsVsOne(benchmark::State& state) {
  const std::string model = std::string(ZORVELA_TEST_LOCAL_DIR) + "/detectors/zorvela-fry-plate-pose-v57.onnx";
  const bool spinning = state.range(0) != 0;
  const auto session_of = [&](int threads) {
    onnx::SessionOptions options;
    options.intra_op_num_threads = threads;
    if (!spinning) options.add_session_config_entry("session.intra_op.allow_spinning", "0");
    return onnx::InferenceSession::from_file(model, options, {onnx::kCpuProvider});
  };
  const auto eight = session_of(8), one = session_of(1);
  const int dims[] = {1, 4, 640, 960};
  cv::Mat input(4, dims, CV_32F);
  cv::RNG(5).fill(input, cv::RNG::UNIFORM, 0.0, 1.0);
  const std::string name = eight->get_inputs().at(0).name;
  auto on_eight = [&] { benchmark::DoNotOptimize(eight->run(name, input).size()); };
  auto on_one = [&] { benchmark::DoNotOptimize(one->run(name, input).size()); };
  for (auto _ : state) on_eight();
  const auto cpu_s = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  constexpr int kRounds = 40;
  double cpu = cpu_s();
  const double base = seconds(on_one, kRounds);
  const double base_cpu = (cpu_s() - cpu) / kRounds;
  cpu = cpu_s();
  const double spread = seconds(on_eight, kRounds);
  const double spread_cpu = (cpu_s() - cpu) / kRounds;
  state.counters["one_thread_ms"] = base * 1e3;
  state.counters["one_thread_cpu_ms"] = base_cpu * 1e3;
  state.counters["eight_threads_ms"] = spread * 1e3;
  state.counters["eight_threads_cpu_ms"] = spread_cpu * 1e3;
  state.counters["speedup"] = spread > 0 ? base / spread : 0.0;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}
BENCHMARK(BM_PlateNetworkEightThreadsVsOne)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

// Counter speedup: the older lane's network call as its run makes it (the
// 24 wells of a frame in one batch, on the session's min(12, processors)
// threads) against the same call on one thread.
void BM_CropNetworkBatchOnTheRunsThreadsVsOne(benchmark::State& state) {
  const std::string model = std::string(ZORVELA_TEST_LOCAL_DIR) + "/detectors/zorvela-fry-plate-pose-v17.onnx";
  const int run_threads = static_cast<int>(std::min(12u, std::max(1u, std::thread::hardware_concurrency())));
  const auto session_of = [&](int threads) {
    onnx::SessionOptions options;
    options.log_severity_level = 3;
    options.intra_op_num_threads = threads;
    options.add_session_config_entry("session.intra_op.allow_spinning", "0");
    return onnx::InferenceSession::from_file(model, options, {onnx::kCpuProvider});
  };
  const auto run_session = session_of(run_threads), one = session_of(1);
  const int dims[] = {24, 3, 192, 192};
  cv::Mat input(4, dims, CV_32F);
  cv::RNG(5).fill(input, cv::RNG::UNIFORM, 0.0, 1.0);
  const std::string name = run_session->get_inputs().at(0).name;
  auto on_run = [&] { benchmark::DoNotOptimize(run_session->run(name, input).size()); };
  auto on_one = [&] { benchmark::DoNotOptimize(one->run(name, input).size()); };
  for (auto _ : state) on_run();
  const double base = seconds(on_one, 10);
  const double spread = seconds(on_run, 10);
  state.counters["threads"] = run_threads;
  state.counters["one_thread_ms"] = base * 1e3;
  state.counters["run_threads_ms"] = spread * 1e3;
  state.counters["speedup"] = spread > 0 ? base / spread : 0.0;
  double load[1];
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}
BENCHMARK(BM_CropNetworkBatchOnTheRunsThreadsVsOne)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

namespace {

using namespace zorvela;
using namespace zorvela::larva_plate;

// This process's processor seconds, every thread's.
double process_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Counter run_over_decode: frames per second of the whole plate run (the
// shipped network, backgrounds, motion guard, track files, manifests) as a
// fraction of the frames per second of only decoding the same clip;
// cpu_run_over_decode: the processor seconds decoding took over the run's
// (on a shared machine the times follow the run's share of the cores).
void BM_PlateRunVsDecode(benchmark::State& state) {
  const int wells = static_cast<int>(state.range(0));
  const testing::TempDir dir;
  const std::string video = (dir / "plate.avi").string();
  proc::SpawnOptions o;
  o.argv = {testing::python_executable(),
            std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/plate_clip.py",
            video,
            "--rows",
            wells == 96 ? "8" : "4",
            "--cols",
            wells == 96 ? "12" : "6",
            "--frames",
            "150",
            "--fps",
            "25",
            "--seed",
            "41"};
  const auto made = proc::run(o, std::chrono::seconds(600));
  if (made.exit_code != 0) {
    state.SkipWithError(made.err.c_str());
    return;
  }
  const json::Value truth = json::loads(fs::read_file((dir / "plate.truth.json").string()));
  RunRequest rq;
  rq.task = json::Value{{"video_path", video},
                        {"tracking_arenas_json", truth.at("arenas")},
                        {"project_ident", "bench"},
                        {"detector_device", "cpu"},
                        {"fry_pose_v57_cpu_threads", 4}};
  rq.v2_root = (dir / "v2").string();
  rq.fish_root = ZORVELA_TEST_LOCAL_DIR;
  double run_fps = 0.0, run_cpu_s = 0.0;
  for (auto _ : state) {
    const double before = process_cpu_s();
    run_fps = run_fry_plate_v57_tracking(rq).at("frames_per_second").get<double>();
    run_cpu_s = process_cpu_s() - before;
  }
  const auto start = std::chrono::steady_clock::now();
  const double decode_before = process_cpu_s();
  cv::VideoCapture capture(video);
  cv::Mat frame;
  int frames = 0;
  while (capture.read(frame)) ++frames;
  const double decode_cpu_s = process_cpu_s() - decode_before;
  const double decode_fps = frames / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["run_fps"] = run_fps;
  state.counters["decode_fps"] = decode_fps;
  state.counters["run_over_decode"] = decode_fps > 0 ? run_fps / decode_fps : 0.0;
  state.counters["run_cpu_s"] = run_cpu_s;
  state.counters["decode_cpu_s"] = decode_cpu_s;
  state.counters["cpu_run_over_decode"] = run_cpu_s > 0 ? decode_cpu_s / run_cpu_s : 0.0;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}
BENCHMARK(BM_PlateRunVsDecode)->Arg(24)->Arg(96)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
