// Frame-by-frame assignment (merge, costs, global solve, reacquisition,
// updates) of ten identities on the oracle detections of a generated clip,
// as a ratio to decode-only frames per second of the same clip, with the
// identity switches of that assignment against the clip's truth.
#include <benchmark/benchmark.h>

#include <chrono>

#include <opencv2/videoio.hpp>

#include "group_tracker/detections.h"
#include "group_tracker/linking.h"
#include "scene_support.h"
#include "testing/support.h"

namespace gt = zorvela::group_tracker;
namespace sc = zorvela::group_tracker::scene;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Frames per second of decoding the clip alone, the baseline of both cases.
double decode_only_fps(const std::string& video) {
  const auto t0 = std::chrono::steady_clock::now();
  cv::VideoCapture capture(video);
  cv::Mat frame;
  int decoded = 0;
  while (capture.read(frame)) ++decoded;
  return decoded / seconds_since(t0);
}

void BM_AssignmentToDecodeRatio(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  const auto scene = sc::make_scene(dir.path(), "school10",
                                    {"--fish", "10", "--frames", "300", "--width", "1280", "--height", "720", "--noise",
                                     "1.0", "--miss-rate", "0.02"});
  const auto detections = gt::load_detections(scene.detections);
  gt::SchoolTrackingConfig config;
  config.expected_animal_count = 10;
  double decode_fps = 0, assign_fps = 0;
  sc::Linked linked;
  for (auto _ : state) {
    decode_fps = decode_only_fps(scene.video);
    // Repeat the linking so the timing is not one short burst.
    constexpr int kRounds = 20;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
      linked = sc::link_frame_by_frame(detections, config);
      benchmark::DoNotOptimize(linked);
    }
    assign_fps = kRounds * 300.0 / seconds_since(t0);
  }
  const auto score = gt::score_identities(sc::read_truth(scene.truth), sc::track_points(linked.tracks), 20.0);
  state.counters["decode_fps"] = decode_fps;
  state.counters["assignment_fps"] = assign_fps;
  state.counters["assignment_to_decode"] = assign_fps / decode_fps;
  state.counters["identity_switches"] = static_cast<double>(score.switches);
  state.counters["fragments"] = static_cast<double>(score.fragments);
  state.counters["coverage"] = score.coverage;
  state.counters["identities"] = static_cast<double>(linked.tracks.size());
}
BENCHMARK(BM_AssignmentToDecodeRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

namespace {

// A greedy nearest-neighbour frame-to-frame linker, the baseline: each
// identity in turn takes the nearest free detection within 120 px.
std::vector<gt::ScoredPoint> greedy_links(const std::vector<gt::Detection>& detections, std::int64_t expected) {
  struct Id {
    std::string name;
    double x, y;
  };
  std::vector<Id> ids;
  std::vector<gt::ScoredPoint> out;
  for (std::size_t i = 0; i < detections.size();) {
    std::size_t j = i;
    while (j < detections.size() && detections[j].frame == detections[i].frame) ++j;
    std::vector<char> used(j - i, 0);
    for (auto& id : ids) {
      double best = 120.0;
      std::size_t pick = j;
      for (std::size_t k = i; k < j; ++k)
        if (!used[k - i] && gt::distance({id.x, id.y}, {detections[k].x, detections[k].y}) <= best) {
          best = gt::distance({id.x, id.y}, {detections[k].x, detections[k].y});
          pick = k;
        }
      if (pick == j) continue;
      used[pick - i] = 1;
      id.x = detections[pick].x;
      id.y = detections[pick].y;
      out.push_back({detections[pick].frame, id.name, id.x, id.y});
    }
    for (std::size_t k = i; k < j; ++k)
      if (!used[k - i] && static_cast<std::int64_t>(ids.size()) < expected) {
        ids.push_back({"g" + std::to_string(ids.size()), detections[k].x, detections[k].y});
        out.push_back({detections[k].frame, ids.back().name, detections[k].x, detections[k].y});
      }
    i = j;
  }
  return out;
}

// The linking stage (linking, anti-swap, gaps, QC, the audit) on a six-fish
// 1280x720 clip against decode-only speed, and identity switches of this
// tracker with and without its appearance term beside the greedy linker.
void BM_LinkingToDecodeRatio(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  const auto scene = sc::make_scene(dir.path(), "school6",
                                    {"--fish", "6", "--frames", "300", "--width", "1280", "--height", "720", "--noise",
                                     "1.0", "--miss-rate", "0.02"});
  const auto detections = gt::load_detections(scene.detections);
  const auto truth = sc::read_truth(scene.truth);
  gt::SchoolTrackingConfig config;
  config.expected_animal_count = 6;
  double decode_fps = 0, link_fps = 0;
  gt::Value doc;
  for (auto _ : state) {
    decode_fps = decode_only_fps(scene.video);
    constexpr int kRounds = 10;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) doc = gt::link_school_detections_to_tracks(detections, "P1", "V6", {}, config);
    link_fps = kRounds * 300.0 / seconds_since(t0);
  }
  auto plain = config;
  plain.appearance_weight = 0.0;
  const auto without = gt::link_school_detections_to_tracks(detections, "P1", "V6", {}, plain);
  state.counters["decode_fps"] = decode_fps;
  state.counters["linking_fps"] = link_fps;
  state.counters["linking_to_decode"] = link_fps / decode_fps;
  state.counters["switches"] =
      static_cast<double>(gt::score_identities(truth, gt::valid_track_points(doc), 20.0).switches);
  state.counters["switches_no_appearance"] =
      static_cast<double>(gt::score_identities(truth, gt::valid_track_points(without), 20.0).switches);
  state.counters["switches_greedy"] =
      static_cast<double>(gt::score_identities(truth, greedy_links(detections, 6), 20.0).switches);
}
BENCHMARK(BM_LinkingToDecodeRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
