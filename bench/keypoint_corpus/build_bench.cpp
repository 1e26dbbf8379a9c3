/*
 * Times building a pose data set from one short video and its track, against seeking to and
 * decoding the same frames with OpenCV alone. Each benchmark makes its own input folder before its
 * timed loop.
 */
#include <benchmark/benchmark.h>

#include <opencv2/videoio.hpp>

#include "../../v2/local/keypoint_corpus/tests/corpus_fixture.h"
#include "keypoint_corpus/corpus.h"

namespace kc = zorvela::keypoint_corpus;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace fx = corpus_fixture;

namespace {

struct Input {
  zt::TempDir dir;
  Input() {
    fx::write_video(dir / "v.avi");
    fx::write_track(dir / "v.track", false);
    zt::write_text(dir / "summary.json",
                   json::dumps(json::Value{
                       {"rows", json::Value::array({json::Value{{"source", (dir / "v.avi").string()},
                                                                {"trackPath", (dir / "v.track").string()}}})}}));
  }
};

}  // namespace

// A build of 60 samples: every frame of the video is a sample.
static void BM_BuildSixtySamples(benchmark::State& state) {
  Input in;
  kc::BuildOptions o;
  o.summary_path = (in.dir / "summary.json").string();
  o.output_dir = (in.dir / "set").string();
  o.samples_per_video = fx::kFrames;
  // With no warm-up frames skipped, the whole video stays available; otherwise fewer than kFrames
  // frames would be left to sample.
  o.warmup_frames = 0;
  for (auto _ : state) benchmark::DoNotOptimize(kc::build_fish_pose_dataset(o));
  state.counters["samples"] = fx::kFrames;
}
BENCHMARK(BM_BuildSixtySamples)->Unit(benchmark::kMillisecond);

// Baseline: seeking to and decoding the same 60 frames with OpenCV alone.
static void BM_SeekAndDecodeSixtyFrames(benchmark::State& state) {
  Input in;
  cv::Mat frame;
  for (auto _ : state) {
    cv::VideoCapture capture((in.dir / "v.avi").string());
    for (int f = 1; f <= fx::kFrames; ++f) {
      // f counts from 1 but the position property counts from 0, so f = 1 seeks to 0 and the last
      // pass to kFrames - 1.
      capture.set(cv::CAP_PROP_POS_FRAMES, f - 1);
      capture.read(frame);
    }
    benchmark::DoNotOptimize(frame.data);
  }
}
BENCHMARK(BM_SeekAndDecodeSixtyFrames)->Unit(benchmark::kMillisecond);
