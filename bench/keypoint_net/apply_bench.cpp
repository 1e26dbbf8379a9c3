/*
 * Times applying a pose template to a one-hour track file of ten identities, against parsing that
 * document and writing it back. The track text is generated once and shared, and each benchmark
 * writes it to its own temporary folder before the timed loop. Both timed loops start from the
 * file on disk.
 */
#include <benchmark/benchmark.h>

#include <cmath>

#include "base/atomic_file.h"
#include "base/json.h"
#include "keypoint_net/keypoint_net.h"
#include "testing/support.h"

namespace kn = zorvela::keypoint_net;
namespace zt = zorvela::testing;
namespace json = zorvela::json;

namespace {

// One hour at 30 frames per second for each of ten identities.
const std::string& hour_of_ten_fish() {
  static const std::string text = [] {
    json::Value identities = json::Value::array();
    for (int id = 0; id < 10; ++id) {
      json::Value rows = json::Value::array();
      for (int f = 1; f <= 108000; ++f) {
        // Frame numbers start at 1 and time at 0: f = 1 gives 0 s, f = 31 gives 1 s.
        const double t = (f - 1) / 30.0;
        rows.push_back({{"num", f},
                        {"time", t},
                        {"x", 320.0 + 200.0 * std::cos(t / (5.0 + id))},
                        {"y", 240.0 + 150.0 * std::sin(t / (7.0 + id))},
                        {"w", 30.5},
                        {"h", 11.0}});
      }
      // Moving the rows avoids a deep copy of 108,000 objects for each identity; rows is made anew
      // on the next pass.
      identities.push_back({{"identityId", id}, {"track_data", std::move(rows)}});
    }
    // The top-level track_data repeats the rows of identity 0, so the document carries 11 *
    // 108,000 = 1,188,000 rows rather than 1,080,000.
    json::Value doc = {{"format", "zorvela-track-v1-multi"},
                       {"identities", identities},
                       {"primaryIdentityId", 0},
                       {"track_data", identities[0]["track_data"]}};
    return json::dumps(doc);
  }();
  return text;
}

const json::Value kModel = json::loads(R"({"modelId": "bench", "template": {"bodyLengthCropPxMedian": 40.0,
  "centerlinePointCountMedian": 5}, "qc": {"usableForCenterline": true}})");

}  // namespace

static void BM_ApplyTemplateToTrackFile(benchmark::State& state) {
  zt::TempDir dir;
  zt::write_text(dir / "t.track", hour_of_ten_fish());
  kn::ApplyFileRequest r;
  r.track_path = (dir / "t.track").string();
  r.model = kModel;
  r.output_track_path = (dir / "t.fish-pose.json").string();
  r.output_summary_path = (dir / "t.fish-pose-summary.json").string();
  for (auto _ : state) benchmark::DoNotOptimize(kn::apply_pose_template_to_track_file(r));
}
BENCHMARK(BM_ApplyTemplateToTrackFile)->Unit(benchmark::kMillisecond)->Iterations(1);

// Baseline: reading the same document and writing it back in the same layout.
static void BM_JsonReadAndWrite(benchmark::State& state) {
  zt::TempDir dir;
  zt::write_text(dir / "t.track", hour_of_ten_fish());
  for (auto _ : state) {
    // The parsed document is destroyed at the end of each pass, so freeing it is part of the
    // baseline's time.
    json::Value doc = json::loads(zorvela::fs::read_file((dir / "t.track").string()));
    zorvela::fs::atomic_write((dir / "copy.json").string(), json::dumps(doc, json::indented(2, false)));
  }
}
BENCHMARK(BM_JsonReadAndWrite)->Unit(benchmark::kMillisecond)->Iterations(1);
