// Group pattern aggregation over six generated one-hour tracks, beside a
// straightforward NumPy version of the steps after the track analysis
// (group_reference.py, timed by itself) on the same episode lists.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "ethology_engine/group_patterns.h"
#include "ethology_engine/motif_model.h"
#include "ethology_engine/motif_samples.h"
#include "generated_track.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {

// The group split below is written as t < 3, so changing this count alone makes the two groups
// unequal.
constexpr int kGroupTracks = 6;

// The generated track as the JSON rows a recording export holds.
void write_rows(const std::string& path, const std::vector<eth::TrackPoint>& points) {
  // Only frame number, time, position and zones are exported; head, tail, centre line and
  // confidence are left out, so the analysis of these files works from less than the in-memory
  // track holds. A missing zone would be written as 0.
  json::Value rows = json::Value::array();
  for (const auto& p : points)
    rows.push_back(json::Value::object({{"num", p.frame},
                                        {"time", p.time_sec},
                                        {"x", p.x},
                                        {"y", p.y},
                                        {"x_zone", p.x_zone.value_or(0.0)},
                                        {"y_zone", p.y_zone.value_or(0.0)}}));
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before anything reads it.
  std::ofstream(path) << json::dumps(rows, json::compact());
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Writes the tracks to disk, trains a model on them, times the aggregation with that model, and
// then hands the same episodes, statistics and prototypes to the Python script to compare rates.
// The temporary directory must outlive all of these steps, since the track files and the script's
// input lie in it.
void BM_AggregateGroupPatterns(benchmark::State& state) {
  zt::TempDir dir;
  std::vector<std::string> files, ids;
  json::Value metadata = json::Value::object();
  for (int t = 0; t < kGroupTracks; ++t) {
    ids.push_back("fish" + std::to_string(t));
    files.push_back((dir / (ids.back() + ".json")).string());
    // Seeds 200 to 205 give each track its own motion while keeping runs repeatable.
    write_rows(files.back(), bench_track::generated_track(200 + t));
    const bool control = t < 3;
    metadata[ids.back()] = json::Value::object({{"tankId", "T" + std::to_string(t)},
                                                {"subjectId", "S" + std::to_string(t)},
                                                {"groupId", control ? "control" : "treated"},
                                                {"groupName", control ? "Control" : "Treated"},
                                                {"groupRole", control ? "control" : "experimental"}});
  }
  // One request serves two calls: it first describes the training, then gains the project path,
  // the model and includeTracks for the aggregation.
  json::Value request = json::Value::object({{"trackFiles", json::Value(files)},
                                             {"trackIds", json::Value(ids)},
                                             {"trackMetadataById", metadata},
                                             {"clusterCount", 6},
                                             {"saveModel", false}});
  // Training happens before the loop, so its cost is in none of the reported times.
  const json::Value model = eth::train_behavior_model(request)["model"];
  request["projectPath"] = dir.str();
  request["model"] = model;
  request["includeTracks"] = true;

  // Reading and analysing the track files is timed apart, as the sample
  // building the aggregation repeats; the reference starts after it.
  double ours = 1e9, building = 1e9;
  json::Value report;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The window of 3 must agree with the "window" value passed to the reference, or the two sides
    // would work on different samples.
    for (int t = 0; t < kGroupTracks; ++t)
      benchmark::DoNotOptimize(eth::build_model_samples_for_track(files[t], ids[t], 3));
    building = std::min(building, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    json::Value result = eth::aggregate_behavior_model_group_patterns(request);
    ours = std::min(ours, seconds_since(t0));
    report = std::move(result["report"]);
  }
  // The remainder is the difference of two separate minima, which may come from different
  // iterations. The floor of one microsecond keeps it positive when noise makes building look as
  // slow as the whole, so the ratio below stays finite. For example, 0.9 s whole and 0.7 s
  // building leave 0.2 s, and 1.0 s for NumPy then gives a ratio of 5.
  const double rest = std::max(ours - building, 1e-6);

  // The reference on the same episode lists.
  json::Value tracks = json::Value::array();
  for (int t = 0; t < kGroupTracks; ++t) {
    // Only the analysis half of the returned pair is used here: the reference gets the duration
    // and the motion episodes and does its own work from there.
    auto built = eth::build_model_samples_for_track(files[t], ids[t], 3);
    tracks.push_back(json::Value::object({{"trackId", ids[t]},
                                          {"group", t < 3 ? "control" : "treated"},
                                          {"durationSec", built.second["durationSec"]},
                                          {"episodes", built.second["motionEpisodes"]}}));
  }
  // Feature keys, statistics and prototypes are taken from the trained model, so both sides score
  // against the same prototypes and a difference in rates cannot come from a separate training.
  const json::Value input = json::Value::object({{"featureKeys", json::Value(eth::feature_keys_from_model(model))},
                                                 {"featureStats", model["featureStats"]},
                                                 {"prototypes", model["prototypes"]},
                                                 {"window", 3},
                                                 {"minScore", 0.25},
                                                 {"tracks", tracks}});
  zt::write_text(dir / "input.json", json::dumps(input, json::compact()));
  zorvela::proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, std::string(ZORVELA_TEST_SOURCE_DIR) + "/bench/ethology_engine/group_reference.py",
            (dir / "input.json").string()};
  const auto run = zorvela::proc::run(o, std::chrono::minutes(10));
  if (run.exit_code != 0) {
    // Marks the benchmark as failed and leaves before the counters are set, so no ratio is
    // reported without a reference.
    state.SkipWithError(("reference failed: " + run.err).c_str());
    return;
  }
  const auto ref = json::loads(run.out);
  const double numpy = ref["seconds"].get<double>();
  // The track count is tested first because the loops below only visit tracks present in the
  // report; with an empty report they would find nothing to compare.
  bool same = report["tracks"].size() == static_cast<std::size_t>(kGroupTracks);
  for (const auto& t : report["tracks"])
    for (const auto& r : t["patternRates"]) {
      // Rates are matched by track id and prototype id rather than by position, so the two sides
      // may list them in different orders. A difference of up to 1e-6 per minute counts as equal.
      const auto& theirs = ref["rates"][t["trackId"].get<std::string>()][r["prototypeId"].get<std::string>()];
      same = same && std::fabs(theirs.get<double>() - r["ratePerMin"].get<double>()) <= 1e-6;
    }
  state.counters["ours_s"] = ours;
  state.counters["building_s"] = building;
  state.counters["rest_s"] = rest;
  state.counters["numpy_rest_s"] = numpy;
  state.counters["ratio"] = numpy / rest;
  state.counters["same_rates"] = same ? 1 : 0;
  std::printf(
      "ethology_engine group patterns: %d tracks, whole %.1f ms, sample building %.1f ms, rest %.1f ms, "
      "numpy rest %.1f ms, ratio %.1fx, rates %s\n",
      kGroupTracks, ours * 1e3, building * 1e3, rest * 1e3, numpy * 1e3, numpy / rest, same ? "equal" : "DIFFER");
}
// Two passes, of which the faster building and the faster whole are kept.
BENCHMARK(BM_AggregateGroupPatterns)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
