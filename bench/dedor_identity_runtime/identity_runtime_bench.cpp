// The identity run's frames per second with the shipped identity network on a
// generated six-fish 1280 x 720 clip, as a ratio to decoding the same clip in
// the same run, and the live preview tracker's identity switches on that clip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <opencv2/videoio.hpp>

#include "base/process.h"
#include "dedor_identity_runtime/runtime.h"
#include "real_footage.h"
#include "testing/support.h"

namespace di = zorvela::dedor_identity;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

// Sets the length of the generated clip and also serves as the divisor for per-frame averages. The
// program compares the identity run with plain decoding, follows the preview tracker against the
// scene's known fish, and compares building a background with reading the clip. The clip is
// generated on first use and then shared by the benchmarks. Memory is measured in child copies of
// the same program, which a static initialiser recognises by two environment variables, does one
// step for, and ends before any benchmark starts.
constexpr int kFrames = 90;

// Owns the temporary folder with the video, its truth file and a small model folder; the paths are
// valid as long as the object lives.
struct Clip {
  zorvela::testing::TempDir dir;
  std::string video, fish;
  Value truth;
  Clip() {
    zorvela::proc::SpawnOptions gen;
    gen.argv = {ZORVELA_TEST_PYTHON,
                ZORVELA_TEST_SOURCE_DIR "/tools/testing/school_scene.py",
                dir.str(),
                "--fish",
                "6",
                "--frames",
                std::to_string(kFrames),
                "--width",
                "1280",
                "--height",
                "720"};
    // Throwing leaves the static in clip() unbuilt, so a later call would try the generator again.
    if (zorvela::proc::run(gen).exit_code != 0) throw std::runtime_error("scene generator failed");
    video = (dir / "school.mp4").string();
    truth = zorvela::json::load_file((dir / "school.truth.json").string());
    fish = (dir / "fish").string();
    stdfs::create_directories(dir / "fish" / "detectors");
    // Copied under detectors, the subfolder where preview_switches opens the model, while the run
    // gets the parent folder as its fish_root.
    stdfs::copy_file(ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx",
                     dir / "fish" / "detectors" / "zorvela-rodiza-v19-adult-shoal-side.onnx");
  }
  // Builds a request whose arena is the whole picture, stated both in ramka and in the confirmed
  // record, with a source size that matches the generated 1280 by 720 clip.
  Value task() const {
    Value record = {{"schema", "zorvela-arena-validation-v2"},
                    {"status", "confirmed"},
                    {"confirmed_by", "agent"},
                    {"method", "agent_sparse_whole_video_preflight"},
                    {"confirmed_at", "bench"},
                    {"source_geometry", {{"width_px", 1280}, {"height_px", 720}}},
                    {"arena_rect_percent", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}}};
    return {{"video_path", video},
            {"expected_animal_count", 6},
            {"ramka", "0:0:100:100"},
            {"tracking_arena_validation_json", record}};
  }
};

// A function-local static is built at the first call, so the generator runs once, and not at all
// when no selected benchmark needs it.
const Clip& clip() {
  static Clip c;
  return c;
}

// The capture is opened before the clock starts, so only the reads are timed.
double decode_fps() {
  cv::VideoCapture cap(clip().video);
  cv::Mat frame;
  const auto t0 = std::chrono::steady_clock::now();
  int n = 0;
  while (cap.read(frame)) ++n;
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Identity switches of the preview tracker: a fish whose nearest track (within
// 30 px) changes from one frame to the next, counted over visible fish.
struct Parts {
  double background_s = 0, detect_ms = 0, encode_ms = 0;
};

// Runs detector, encoder and tracker by hand on each frame and adds up their times in parts. The
// truth then gives each visible fish its nearest track, and a change of that track's id counts as
// a switch.
int preview_switches(Parts& parts) {
  const auto& c = clip();
  cv::VideoCapture cap(c.video);
  const di::ArenaRect rect{0, 0, 1280, 720};
  auto t0 = std::chrono::steady_clock::now();
  const cv::Mat bg = di::build_background(cap, rect, kFrames);
  parts.background_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const di::BackgroundBodyDetector detector(bg, 6);
  di::RodiZaOnnxEncoder enc(c.fish + "/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx");
  di::LivePreviewIdentityTracker tracker(rect, 6);
  // Building the background has moved the read position, so the capture goes back to the start;
  // otherwise frames and truth entries would not line up.
  cap.set(cv::CAP_PROP_POS_FRAMES, 0);
  std::map<std::string, std::int64_t> last;
  int switches = 0;
  cv::Mat frame;
  for (const auto& t : c.truth["truth"]) {
    if (!cap.read(frame)) break;
    auto t1 = std::chrono::steady_clock::now();
    const auto cands = detector.detect(frame);
    auto t2 = std::chrono::steady_clock::now();
    const cv::Mat emb = enc.encode(cands);
    auto t3 = std::chrono::steady_clock::now();
    // Each frame adds its share of a 90-frame mean, so the sum is already milliseconds per frame;
    // a clip that ends early would give a lower figure.
    parts.detect_ms += std::chrono::duration<double, std::milli>(t2 - t1).count() / kFrames;
    parts.encode_ms += std::chrono::duration<double, std::milli>(t3 - t2).count() / kFrames;
    const auto assigned = tracker.update(cands, emb, {0, 0});
    for (const auto& e : t["fish"]) {
      if (!e["visible"].get<bool>()) continue;
      // Starts at the distance limit, so a track exactly 30 px away is not accepted.
      double best = 30.0;
      std::int64_t id = -1;
      for (const auto& [cand, track] : assigned) {
        const double d = std::hypot(cand->center_x - e["x"].get<double>(), cand->center_y - e["y"].get<double>());
        if (d < best) best = d, id = track->track_id;
      }
      // A fish with no track nearby keeps its last id. The sequence 4, none, 4, none, 7 therefore
      // counts one switch, at the 7.
      if (id < 0) continue;
      const std::string who = e["identity"];
      // The first id of a fish is never a switch, since there is nothing to compare it with.
      if (last.count(who) && last[who] != id) ++switches;
      last[who] = id;
    }
  }
  return switches;
}

void BM_IdentityRunVsDecode1280x720SixFish(benchmark::State& state) {
  const auto& c = clip();
  const Value task = c.task();
  double run_fps = 0, decode = 0;
  for (auto _ : state) {
    // Decoding is timed right before the run, so both sides of the ratio see a similar machine
    // load.
    decode = decode_fps();
    di::RunRequest req;
    req.task_data = task;
    req.fish_root = c.fish;
    req.detections_path = (c.dir / "out.detections.csv").string();
    const Value res = di::run_native_school_identity_video(req);
    // The rate is the one the run reports about itself, not a time taken around the call.
    run_fps = res["effective_fps"].get<double>();
  }
  state.counters["run_fps"] = run_fps;
  state.counters["decode_fps"] = decode;
  state.counters["ratio_to_decode"] = run_fps / decode;
  Parts parts;
  // This pass comes after the timed loop and fills parts, so the three counters below must be set
  // after it.
  state.counters["preview_identity_switches"] = preview_switches(parts);
  state.counters["background_s"] = parts.background_s;
  state.counters["detect_ms_per_frame"] = parts.detect_ms;
  state.counters["encode_ms_per_frame"] = parts.encode_ms;
  state.SetLabel("run fps incl. background and encoder set-up");
}
BENCHMARK(BM_IdentityRunVsDecode1280x720SixFish)->Iterations(1)->Unit(benchmark::kSecond);

// Returns the number behind the first line that starts with key, so a line "VmRSS: 2048 kB" gives
// 2048. The key includes the colon, and a missing line gives 0.
double status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) {
      std::istringstream v(line.substr(std::string(key).size()));
      double kib = 0;
      v >> kib;
      return kib;
    }
  return 0.0;
}

// Each side runs in a fresh copy of this program, so that the peak resident
// memory it adds is its own: ZORVELA_BACKGROUND_STEP=read|build <video>
// prints "<seconds> <peak MiB added>" and ends the process before main.
const bool background_step_ran = [] {
  const char* step = std::getenv("ZORVELA_BACKGROUND_STEP");
  const char* video = std::getenv("ZORVELA_BACKGROUND_VIDEO");
  // In a normal start the variables are not set, so the program goes on to main and the
  // benchmarks.
  if (!step || !video) return false;
  // Taken before the video is opened, so the decoder's own buffers count as added memory for both
  // steps.
  const double before = status_kib("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  cv::VideoCapture cap(video);
  cv::Mat frame;
  if (std::string(step) == "read") {
    while (cap.read(frame)) benchmark::DoNotOptimize(frame.data);
  } else {
    const int width = int(cap.get(cv::CAP_PROP_FRAME_WIDTH)), height = int(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
    frame = di::build_background(cap, {0, 0, width, height}, std::int64_t(cap.get(cv::CAP_PROP_FRAME_COUNT)));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The peak so far minus the starting size, in MiB: 163840 KiB against 61440 KiB gives 100. The
  // parent reads these two numbers back in this order.
  std::printf("%.6f %.3f\n", seconds, (status_kib("VmHWM:") - before) / 1024.0);
  // _Exit does not promise to flush stdio buffers, so without this the parent could find an empty
  // pipe.
  std::fflush(stdout);
  // Ends the child without main and without static destructors, so it neither runs benchmarks nor
  // starts children of its own.
  std::_Exit(0);
}();

std::pair<double, double> background_step(const std::string& step, const std::string& video) {
  zorvela::proc::SpawnOptions o;
  // The link is resolved here in the parent, which gives the path of the program now running.
  o.argv = {stdfs::read_symlink("/proc/self/exe").string()};
  o.env = {{"ZORVELA_BACKGROUND_STEP", step}, {"ZORVELA_BACKGROUND_VIDEO", video}};
  const auto r = zorvela::proc::run(o);
  std::istringstream out(r.out);
  double seconds = 0, mib = 0;
  // A bad exit code or output that is not two numbers both throw, so a failed child never enters
  // the ratios as zeros.
  if (r.exit_code != 0 || !(out >> seconds >> mib)) throw std::runtime_error("background step failed: " + r.err);
  return {seconds, mib};
}

// The arena background's build beside one sequential read of the same clip:
// time and peak memory of each and their ratios, on the real guppies (2304 x
// 2304, 200 frames) and on the generated clip.
void background_vs_read(benchmark::State& state, const std::string& video) {
  // Each pair holds seconds first and added MiB second.
  std::pair<double, double> read, build;
  for (auto _ : state) {
    read = background_step("read", video);
    build = background_step("build", video);
  }
  cv::VideoCapture cap(video);
  // Three bytes per pixel for a decoded BGR frame: 1280 by 720 gives about 2.64 MiB, 2304 by 2304
  // about 15.19 MiB.
  const double frame_mib = 3.0 * cap.get(cv::CAP_PROP_FRAME_WIDTH) * cap.get(cv::CAP_PROP_FRAME_HEIGHT) / 1048576.0;
  state.counters["read_s"] = read.first;
  state.counters["build_s"] = build.first;
  state.counters["build_to_read_time"] = build.first / read.first;
  state.counters["read_peak_mib"] = read.second;
  state.counters["build_peak_mib"] = build.second;
  // The read's memory is raised to at least 1 MiB, so a tiny or zero value cannot blow up the
  // ratio.
  state.counters["build_to_read_memory"] = build.second / std::max(1.0, read.second);
  state.counters["build_peak_in_frames"] = build.second / frame_mib;
}

void BM_BackgroundVsSequentialReadRealGuppies(benchmark::State& state) {
  const stdfs::path clip = stdfs::path(zorvela::real_footage::guppies_folder()) / "guppies-8.mp4";
  // The footage is optional: without it the benchmark is marked as skipped and no child is
  // started.
  if (!zorvela::real_footage::guppies_present()) {
    state.SkipWithError(("no real footage at " + clip.string()).c_str());
    return;
  }
  background_vs_read(state, clip.string());
}
BENCHMARK(BM_BackgroundVsSequentialReadRealGuppies)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BackgroundVsSequentialRead1280x720(benchmark::State& state) { background_vs_read(state, clip().video); }
BENCHMARK(BM_BackgroundVsSequentialRead1280x720)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
