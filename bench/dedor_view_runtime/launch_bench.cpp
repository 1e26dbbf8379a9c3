// The whole two-view road through the interpreter's launch line on the
// generated 1280x720 pair of two fish: interpreter start, both backgrounds,
// the frame loop and the document. Printed beside decode-only of both clips
// in the same run: the whole run's time as a multiple of decode-only, and
// the frame loop's pairs per second (as the document reports them) as a
// ratio to decode-only pairs per second; with the tracks' stereo error
// against the generator's truth and their identity switches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"
#include "truth_comparison.h"

namespace {

namespace json = zorvela::json;
namespace zt = zorvela::testing;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? std::nan("") : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void BM_LaunchLineToDecode(benchmark::State& state) {
  constexpr int kFrames = 120;
  zt::TempDir dir;
  zorvela::proc::SpawnOptions gen;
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
              "2",
              "--dark",
              "--no-flash"};
  if (zorvela::proc::run(gen).exit_code != 0) {
    state.SkipWithError("scene generator failed");
    return;
  }
  const std::string side = (dir / "twoview.side.avi").string(), top = (dir / "twoview.top.avi").string();
  const std::string output = (dir / "doc.json").string();
  const std::vector<std::string> args{"--side",
                                      side,
                                      "--top",
                                      top,
                                      "--output",
                                      output,
                                      "--unity-scenario-json",
                                      (dir / "twoview.scenario.json").string(),
                                      "--expected-animals",
                                      "2"};
  // Rounds alternate decode-only and the launch line, so both see the same
  // load; the medians of the rounds are compared.
  constexpr int kRounds = 3;
  std::vector<double> decode_s, whole_s, loop_pairs_per_s;
  json::Value doc;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      {
        cv::VideoCapture a(side, cv::CAP_FFMPEG), b(top, cv::CAP_FFMPEG);
        cv::Mat fa, fb;
        while (a.read(fa) && b.read(fb)) {
        }
      }
      decode_s.push_back(seconds_since(t0));
      t0 = std::chrono::steady_clock::now();
      const auto r = zt::run_module("dedor_view_runtime", args);
      whole_s.push_back(seconds_since(t0));
      if (r.exit_code != 0) {
        state.SkipWithError(("launch line failed: " + r.err).c_str());
        return;
      }
      doc = json::load_file(output);
      loop_pairs_per_s.push_back(doc["effective_fps_two_views"].get<double>());
    }
  }
  const double decode = median(decode_s), whole = median(whole_s), loop = median(loop_pairs_per_s);
  const auto judged = zorvela::dedor_view_runtime::testing::compare_with_truth(
      doc, json::load_file((dir / "twoview.truth.json").string()));
  state.counters["decode_both_s"] = decode;
  state.counters["whole_run_s"] = whole;
  state.counters["whole_to_decode"] = whole / decode;  // goal: at most 3
  state.counters["loop_pairs_per_s"] = loop;
  state.counters["loop_to_decode"] = loop / (kFrames / decode);  // goal: at least 0.5
  state.counters["median_3d_error_mm"] = median(judged.stereo_errors_mm);
  state.counters["identity_switches"] = static_cast<double>(judged.score.switches);
}
BENCHMARK(BM_LaunchLineToDecode)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
