// Motif model training on ten generated one-hour tracks, timed as sample
// building and the rest, beside a straightforward NumPy version of the steps
// after the track analysis (motif_reference.py, timed by itself) on the same
// episode lists.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/json.h"
#include "base/process.h"
#include "ethology_engine/analysis.h"
#include "ethology_engine/motif_model.h"
#include "ethology_engine/motif_samples.h"
#include "generated_track.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {

constexpr int kTracks = 10;

// Index t refers to the same track in tracks, files and ids, so the three must grow together. The
// file names are only names here: nothing is written under them, and the points are passed in
// memory.
struct Input {
  std::vector<std::vector<eth::TrackPoint>> tracks;
  std::vector<std::string> files, ids;
  json::Value request;
};

const Input& input() {
  // Generated once and then shared read-only, so the time spent making ten tracks stays out of the
  // sample building as long as input() is called before the clock starts.
  static const Input in = [] {
    Input r;
    json::Value metadata = json::Value::object();
    for (int t = 0; t < kTracks; ++t) {
      r.tracks.push_back(bench_track::generated_track(100 + t));
      r.ids.push_back("fish" + std::to_string(t));
      r.files.push_back("fish" + std::to_string(t) + ".track");
      metadata[r.ids.back()] =
          json::Value::object({{"tankId", "T" + std::to_string(t)}, {"subjectId", "S" + std::to_string(t)}});
    }
    r.request = json::Value::object({{"trackFiles", json::Value(r.files)},
                                     {"trackIds", json::Value(r.ids)},
                                     {"trackMetadataById", metadata},
                                     {"modelId", "bench"}});
    return r;
  }();
  return in;
}

// Does the analysis and sampling for each track in index order, which is the order training
// expects to match the files and ids it is given alongside.
std::vector<eth::TrackSamples> build_samples() {
  const Input& in = input();
  std::vector<eth::TrackSamples> built;
  for (int t = 0; t < kTracks; ++t) {
    json::Value analysis = eth::summarize_points(in.files[t], in.tracks[t], 100000);
    auto samples = eth::model_samples_from_analysis(analysis, in.files[t], in.ids[t], 3);
    // The analysis is moved only now because the samples on the line before were still derived
    // from it.
    built.push_back({std::move(samples), std::move(analysis)});
  }
  return built;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_TrainBehaviorModel(benchmark::State& state) {
  // This call also makes sure that the tracks exist before the first timed build.
  const Input& in = input();
  double building = 1e9, rest = 1e9;
  json::Value model;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto built = build_samples();
    building = std::min(building, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    // The samples are moved into the training call and cannot be used again, which is why each
    // iteration builds a new set. Building and training are timed apart, so the ratio can leave
    // the track analysis out.
    json::Value result = eth::train_behavior_model_on(in.request, in.files, in.ids, std::move(built));
    rest = std::min(rest, seconds_since(t0));
    model = std::move(result["model"]);
  }

  // The reference on the same episode lists.
  const auto built = build_samples();
  json::Value tracks = json::Value::array();
  // The unit joins the tank and subject of the request's metadata, for example "T0::S0" for track
  // 0, so each track is a unit of its own on both sides.
  for (int t = 0; t < kTracks; ++t)
    tracks.push_back(json::Value::object({{"trackId", in.ids[t]},
                                          {"unit", "T" + std::to_string(t) + "::S" + std::to_string(t)},
                                          {"episodes", built[t].analysis["motionEpisodes"]}}));
  zt::TempDir dir;
  zt::write_text(dir / "episodes.json", json::dumps(tracks, json::compact()));
  zorvela::proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, std::string(ZORVELA_TEST_SOURCE_DIR) + "/bench/ethology_engine/motif_reference.py",
            (dir / "episodes.json").string()};
  const auto run = zorvela::proc::run(o, std::chrono::minutes(10));
  if (run.exit_code != 0) {
    state.SkipWithError(("reference failed: " + run.err).c_str());
    return;
  }
  const auto ref = json::loads(run.out);
  const double numpy = ref["seconds"].get<double>();
  // The counts are compared first so that the loop, which indexes both lists by the same position,
  // does not run past the shorter one.
  bool same = ref["prototypes"].size() == model["prototypes"].size();
  for (std::size_t i = 0; same && i < model["prototypes"].size(); ++i) {
    const auto& ours = model["prototypes"][i];
    const auto& theirs = ref["prototypes"][i];
    // Each reference prototype is an array holding the support count, the state sequence and the
    // centre, in that order. Prototypes are matched by position, so the same set in another order
    // counts as different.
    same = ours["supportSamples"] == theirs[0] && ours["stateSequence"] == theirs[1];
    // Support and sequence must be equal, while the 17 centre coordinates may each differ by up to
    // 2e-6: 0.500001 against 0.500002 passes, 0.50001 against 0.50002 does not. The first mismatch
    // ends both loops.
    for (std::size_t d = 0; same && d < 17; ++d)
      same = std::fabs(ours["centerNormalized"][d].get<double>() - theirs[2][d].get<double>()) <= 2e-6;
  }
  state.counters["samples"] = model["training"]["allSampleCount"].get<double>();
  state.counters["building_s"] = building;
  state.counters["rest_s"] = rest;
  state.counters["numpy_rest_s"] = numpy;
  // Compares only the steps after sample building. If training takes 0.2 s and NumPy 1.0 s, the
  // ratio is 5, however long the building took.
  state.counters["ratio"] = numpy / rest;
  state.counters["same_prototypes"] = same ? 1 : 0;
  std::printf(
      "ethology_engine motif training: samples %lld, building %.1f ms, rest %.1f ms, numpy rest %.1f ms, "
      "ratio %.1fx, prototypes %s\n",
      static_cast<long long>(model["training"]["allSampleCount"].get<std::int64_t>()), building * 1e3, rest * 1e3,
      numpy * 1e3, numpy / rest, same ? "equal" : "DIFFER");
}
BENCHMARK(BM_TrainBehaviorModel)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
