// The older plate lane's well batch against the bare crops it is made of, the
// quantile background against the same seeks and reads alone, and whole runs
// against decoding the same clip's frames, each measured in one run.
#include <chrono>
#include <set>

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/process.h"
#include "detection_core/profiles.h"
#include "larva_plate_tracker/background.h"
#include "larva_plate_tracker/run.h"
#include "larva_plate_tracker/wells.h"
#include "testing/support.h"

namespace {

using namespace zorvela;
using namespace zorvela::larva_plate_tracker;

// Mean wall time of one call in seconds, so results taken with different round counts compare
// directly. rounds must be at least 1, because the total is divided by it.
template <class F>
double seconds(F&& f, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

// Arena rectangles are in percent of the frame.
std::vector<Well> grid(int rows, int cols, int width, int height) {
  json::Value arenas = json::Value::array();
  // The cells tile the whole frame. With 4 rows and 6 columns a cell is 16.67 by 25 percent, so r
  // = 1, c = 2 starts at x = 33.33, y = 25 and is labelled row 2, column 3, the labels counting
  // from 1.
  const double w = 100.0 / cols, h = 100.0 / rows;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      arenas.push_back(json::Value{{"rect", {{"x", c * w}, {"y", r * h}, {"width", w}, {"height", h}}},
                                   {"grid", {{"row", r + 1}, {"column", c + 1}}}});
  return parse_wells(json::Value{{"tracking_arenas_json", arenas}}, width, height);
}

// Counter inputs_over_crops: the batch in units of the two bare crops per well it starts from.
void BM_MakeInputsVsCrops(benchmark::State& state) {
  const int wells_count = static_cast<int>(state.range(0));
  // Any argument other than 24 gives the 8 x 12 plate. Both layouts share one frame size: a cell
  // is 320 x 270 pixels with 24 wells and 160 x 135 with 96.
  const auto wells = wells_count == 24 ? grid(4, 6, 1920, 1080) : grid(8, 12, 1920, 1080);
  cv::Mat background(1080, 1920, CV_8U), current;
  // The upper bound is exclusive, so the noise runs from 150 to 209 and the discs of value 40
  // drawn below are at least 110 darker than what they cover.
  cv::randu(background, 150, 210);
  // A deep copy is needed: plain assignment of a cv::Mat shares pixels, and the discs would then
  // be drawn into the background too.
  current = background.clone();
  for (const auto& w : wells) cv::circle(current, {int(w.center_x), int(w.center_y)}, 6, cv::Scalar(40), cv::FILLED);
  cv::Mat batch;
  // Frame after frame into one buffer, as a run does.
  for (auto _ : state) {
    make_inputs(current, background, wells, batch);
    benchmark::DoNotOptimize(batch.data);
  }
  const int rounds = 20;
  // The counters rest on these two timings of 20 rounds each, not on the benchmark loop above.
  const double crops = seconds(
      [&] {
        for (const auto& w : wells) {
          benchmark::DoNotOptimize(crop(current, w).data);
          benchmark::DoNotOptimize(crop(background, w).data);
        }
      },
      rounds);
  const double inputs = seconds(
      [&] {
        make_inputs(current, background, wells, batch);
        benchmark::DoNotOptimize(batch.data);
      },
      rounds);
  state.counters["crops_ms"] = crops * 1e3;
  state.counters["inputs_ms"] = inputs * 1e3;
  // A cost ratio, so lower is better: 3 ms of inputs over 2 ms of crops gives 1.5.
  state.counters["inputs_over_crops"] = crops > 0 ? inputs / crops : 0.0;
}
BENCHMARK(BM_MakeInputsVsCrops)->Arg(24)->Arg(96)->Unit(benchmark::kMillisecond);

// Lets sample_background and the bare read loop share one cv::VideoCapture, so both sides of the
// ratio go through the same decoder.
class Capture : public larva_plate::VideoReader {
 public:
  explicit Capture(const std::string& path) : c_(path) {}
  bool seek(std::int64_t i) override { return c_.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(i)); }
  bool read(cv::Mat& bgr) override { return c_.read(bgr); }
  double frame_count() const override { return c_.get(cv::CAP_PROP_FRAME_COUNT); }
  double fps() const override { return c_.get(cv::CAP_PROP_FPS); }
  double width() const override { return c_.get(cv::CAP_PROP_FRAME_WIDTH); }
  double height() const override { return c_.get(cv::CAP_PROP_FRAME_HEIGHT); }

 private:
  mutable cv::VideoCapture c_;
};

// Counter background_over_reads: 41 samples of a 1920 x 1080 clip in units of their seeks and reads.
void BM_SampleBackgroundVsReads(benchmark::State& state) {
  const testing::TempDir dir;
  const std::string path = (dir / "plate.avi").string();
  const int frames = 300;
  {
    // The writer's block must close before the clip is opened for reading, since the file is
    // completed when the writer is destroyed. Motion JPEG codes each frame on its own, so a seek
    // needs no earlier frames decoded.
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(1920, 1080));
    cv::Mat frame(1080, 1920, CV_8UC3);
    for (int i = 0; i < frames; ++i) {
      frame.setTo(cv::Scalar(175, 175, 175));
      // The centre goes from x = 200 to 1695, inside the frame throughout. At 5 pixels a frame a
      // disc of radius 6 covers a given pixel in at most 3 of the 300 frames.
      cv::circle(frame, {200 + i * 5, 500}, 6, cv::Scalar(40, 40, 40), cv::FILLED);
      writer.write(frame);
    }
  }
  Capture capture(path);
  const auto indices = global_indices(frames);
  cv::Mat background;
  for (auto _ : state) benchmark::DoNotOptimize((background = sample_background(capture, indices)).data);
  cv::Mat bgr;
  // The same seeks (none between consecutive samples) and reads.
  const double reads = seconds(
      [&] {
        // Starting at -1 forces a seek for the first index, even when it is 0. Indices 10, 11, 20
        // cost two seeks, to 10 and 20; the set sorts them and drops duplicates.
        std::int64_t next = -1;
        for (const auto i : std::set<std::int64_t>(indices.begin(), indices.end())) {
          if (i != next) capture.seek(i);
          next = i + 1;
          benchmark::DoNotOptimize(capture.read(bgr));
        }
      },
      1);
  const double whole = seconds([&] { background = sample_background(capture, indices); }, 1);
  state.counters["reads_s"] = reads;
  state.counters["background_s"] = whole;
  state.counters["background_over_reads"] = reads > 0 ? whole / reads : 0.0;
}
BENCHMARK(BM_SampleBackgroundVsReads)->Unit(benchmark::kSecond)->Iterations(1);

// A rendered plate clip of rows x cols wells, 30 frames at 1 fps.
std::string plate_clip(const testing::TempDir& dir, int rows, int cols) {
  const std::string path = (dir / "plate.avi").string();
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON,
            std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/plate_clip.py",
            path,
            "--rows",
            std::to_string(rows),
            "--cols",
            std::to_string(cols),
            "--frames",
            "30",
            "--fps",
            "1",
            "--seed",
            "4"};
  if (proc::run(o).exit_code != 0) throw std::runtime_error("the plate clip was not rendered");
  return path;
}

// Counter run_over_decode: the run's frames per second in units of decoding
// the clip's frames alone; args: wells (24 or 96), mode (0 fast, 1 reviewed),
// workers.
void BM_RunVsDecode(benchmark::State& state) {
  const testing::TempDir dir;
  const int wells = static_cast<int>(state.range(0));
  // Rendering has to come first, as it also puts the truth file read next into dir.
  const std::string clip = wells == 24 ? plate_clip(dir, 4, 6) : plate_clip(dir, 8, 12);
  const json::Value truth = json::load_file((dir / "plate.truth.json").string());
  larva_plate::RunRequest rq;
  // The wells come from the clip's own truth file. Args {24, 1, 4} therefore mean 24 wells,
  // reviewed_full and 4 workers.
  rq.task = json::Value{{"video_path", clip},
                        {"tracking_arenas_json", truth.at("arenas")},
                        {"project_ident", "bench"},
                        {"detector_device", "cpu"},
                        {"fry_pose_decoder_mode", state.range(1) ? "reviewed_full" : "fast"},
                        {"fry_pose_decoder_workers", state.range(2)}};
  rq.fish_root = ZORVELA_TEST_LOCAL_DIR;
  rq.integrity = detection_core::product_model_integrity().fry_plate_pose_v17;
  double run_fps = 0.0;
  int round = 0;
  for (auto _ : state) {
    // A new output root for each iteration keeps a run from meeting the files of the one before.
    rq.v2_root = (dir / ("v2-" + std::to_string(round++))).string();
    // The speed is the one the run reports, not the loop's time, and the last iteration's value is
    // kept.
    run_fps = run_v17(rq).at("frames_per_second").get<double>();
  }
  const double decode = seconds(
      [&] {
        // Reading goes to the end of the clip, so each round opens it again, and the decode time
        // includes that opening.
        auto capture = open_capture(clip);
        cv::Mat frame;
        while (capture->read(frame)) benchmark::DoNotOptimize(frame.data);
      },
      3);
  // The 30 must match the frame count passed in plate_clip. A decode of 0.5 s gives 60 frames per
  // second, and a run at 15 then scores 0.25; here higher is better.
  const double decode_fps = 30.0 / decode;
  state.counters["run_fps"] = run_fps;
  state.counters["decode_fps"] = decode_fps;
  state.counters["run_over_decode"] = decode_fps > 0 ? run_fps / decode_fps : 0.0;
}
BENCHMARK(BM_RunVsDecode)
    ->Args({24, 0, 1})
    ->Args({24, 1, 1})
    ->Args({24, 1, 4})
    ->Args({96, 0, 1})
    ->Args({96, 1, 1})
    ->Args({96, 1, 4})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
