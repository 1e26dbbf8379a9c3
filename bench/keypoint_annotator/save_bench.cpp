/*
 * Times a merge save of one changed annotation into a file of 5,000, next to a plain parse and
 * rewrite of that file. Both benchmarks share one fixture, built on first use and before the timed
 * loops, which writes the samples and annotations, registers the data set and prepares the
 * request. The baseline writes to a separate path, so it leaves the stored annotations as they
 * are.
 */
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "base/json.h"
#include "keypoint_annotator/keypoint_annotator.h"
#include "keypoint_catalogue/keypoint_catalogue.h"
#include "testing/support.h"

namespace ka = zorvela::keypoint_annotator;
namespace kc = zorvela::keypoint_catalogue;
namespace json = zorvela::json;
namespace fs = std::filesystem;

// A registered data set of 5,000 samples with 5,000 stored annotations; the
// merge save is read against base's own read and write of that file.
namespace {

constexpr int kCount = 5000;

struct Fixture {
  zorvela::testing::TempDir tmp;
  fs::path annotations;
  json::Value request;
  Fixture() {
    fs::path dir = tmp / "pose" / "set";
    json::Value samples = json::Value::array();
    json::Value stored = json::Value::object();
    for (int i = 0; i < kCount; ++i) {
      std::string id = "g__v.mp4__f" + std::to_string(100000 + i) + "__01";
      // Starting at 100000 keeps each number six digits long, 100000 to 104999, so the ids sort in
      // frame order as text.
      samples.push_back({{"sample_id", id},
                         {"group", "g"},
                         {"filename", "v.mp4"},
                         {"frame_num", i},
                         {"crop_image", "images/g/" + id + ".jpg"},
                         {"crop_width", 180},
                         {"crop_height", 180}});
      json::Value line = json::Value::array();
      // The five points run from x = 20 to 20 + 30 * 4 = 140, so the line's ends match the head
      // and tail_tip stored with it.
      for (int k = 0; k < 5; ++k) line.push_back({{"x", 20.0 + 30 * k}, {"y", 90.5}});
      stored[id] = {{"status", "ok"},
                    {"head", {{"x", 20.0}, {"y", 90.5}}},
                    {"tail_tip", {{"x", 140.0}, {"y", 90.5}}},
                    {"centerline", line},
                    {"updatedAt", "2026-12-19T10:00:00+00:00"}};
    }
    fs::create_directories(dir);
    kc::write_json((dir / "samples.json").string(), samples);
    annotations = dir / "annotations" / "fish-pose-annotations.json";
    ka::write_json(annotations.string(), json::Value{{"schema", ka::POSE_ANNOTATIONS_SCHEMA}, {"annotations", stored}});
    kc::RegisterRequest r;
    r.dataset_dir = dir.string();
    r.registry_path = kc::default_registry_path(tmp.str());
    kc::register_dataset(r);
    // The project path is the same folder the registry path was derived from. The one annotation
    // sent is for i = 7 (100000 + 7), an id already stored, so the merge meets an existing entry.
    request = {{"projectPath", tmp.str()},
               {"includeBundledRegistry", false},
               {"mode", "merge"},
               {"backup", false},
               {"annotations", {{"g__v.mp4__f100007__01", {{"status", "bad"}}}}}};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

static void BM_MergeSave5000(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ka::write_pose_annotations(f.request));
}
BENCHMARK(BM_MergeSave5000)->Unit(benchmark::kMillisecond);

// Baseline: read and write the same annotations file with base's JSON.
static void BM_JsonReadWrite5000(benchmark::State& state) {
  auto& f = fixture();
  std::string copy = f.annotations.string() + ".baseline";
  for (auto _ : state) {
    // Parsing is inside the loop, so the baseline pays for the read as well as the write.
    json::Value v = json::loads(zorvela::fs::read_file(f.annotations.string()));
    zorvela::fs::atomic_write(copy, json::dumps(v, json::indented(2, false)) + "\n");
  }
}
BENCHMARK(BM_JsonReadWrite5000)->Unit(benchmark::kMillisecond);
