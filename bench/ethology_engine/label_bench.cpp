// Supervised label detection on a generated one-hour track with a label model
// fitted on another one, beside a straightforward NumPy version of the label
// fitting and the detection (label_reference.py, timed by itself) on the same
// episode-window samples.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "base/json.h"
#include "base/process.h"
#include "ethology_engine/analysis.h"
#include "ethology_engine/labels.h"
#include "ethology_engine/motif_samples.h"
#include "generated_track.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {

// Detection takes both the samples and the analysis they were derived from, so the two are kept
// together.
struct Built {
  std::vector<json::Value> samples;
  json::Value analysis;
};

Built built_track(std::uint64_t seed, const std::string& id) {
  const auto points = bench_track::generated_track(seed);
  Built b;
  // The analysis has to come first, because the samples are derived from it; both are given the
  // same track name.
  b.analysis = eth::summarize_points(id + ".track", points, 100000);
  b.samples = eth::model_samples_from_analysis(b.analysis, id + ".track", id, 3);
  return b;
}

// Labels that operators would give the episodes of the training track.
std::vector<json::Value> records_for(const json::Value& analysis, const std::string& id) {
  json::Value items = json::Value::array();
  for (const json::Value& e : analysis["motionEpisodes"]) {
    const std::string state = e["label"].get<std::string>();
    // Each motion state is renamed to a label of its own: a "cruise" episode from 2.0 to 3.5 s
    // becomes a "glide" record over the same span. A state outside the three named ones falls
    // through to "explore".
    const char* label = state == "burst_swim" ? "dart"
                        : state == "cruise"   ? "glide"
                        : state == "pause"    ? "rest"
                                              : "explore";
    items.push_back(
        json::Value::object({{"trackId", id}, {"label", label}, {"startSec", e["startSec"]}, {"endSec", e["endSec"]}}));
  }
  return eth::request_label_records(json::Value::object({{"labelRecords", items}}));
}

// The fitting steps of the training on one track's samples: attachment,
// statistics and prototypes, as a model document.
json::Value fit_model(const std::vector<json::Value>& samples, const std::vector<json::Value>& records) {
  // The steps depend on each other: labels are attached first, the statistics are computed over
  // the labelled samples, and the prototypes need both. The 0.5 must equal the "minOverlap" sent
  // to the reference, or the two sides could label different windows.
  auto train = eth::attach_supervised_labels(samples, records, 0.5);
  const auto keys = eth::model_feature_keys();
  const json::Value stats = eth::feature_stats(train, keys);
  auto prototypes = eth::supervised_label_prototypes(train, stats, keys);
  json::Value model = json::Value::object();
  model["manifestVersion"] = eth::SUPERVISED_LABEL_MODEL_VERSION;
  model["modelId"] = "bench";
  // The window count repeats the 3 used when the samples were built, and the keys are those the
  // statistics and prototypes were computed with, so the model document describes its own
  // training.
  model["training"] = json::Value::object({{"windowEpisodeCount", 3}, {"featureKeys", json::Value(keys)}});
  model["featureStats"] = stats;
  model["labelPrototypes"] = json::Value(prototypes);
  return model;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Passes on just the track id, the time span and the feature vector, so the reference starts from
// finished samples and the track analysis is outside its work.
json::Value reference_rows(const std::vector<json::Value>& samples) {
  json::Value rows = json::Value::array();
  for (const json::Value& s : samples)
    rows.push_back(json::Value::object({{"trackId", s["trackId"]},
                                        {"startSec", s["startSec"]},
                                        {"endSec", s["endSec"]},
                                        {"features", s["featureVector"]}}));
  return rows;
}

// Fits a label model on one track and detects labels on another, timing the two steps separately,
// then has the Python script do the same work on the same samples. A third timing covers detection
// from raw points and is printed for information; it takes no part in the ratio.
void BM_DetectSupervisedLabels(benchmark::State& state) {
  // Static, so the tracks and records are prepared once even if the function is entered again.
  // Seeds 7 and 8 differ, so detection runs on a track the model was not fitted on.
  static const Built train = built_track(7, "train");
  static const Built probe = built_track(8, "probe");
  static const auto records = records_for(train.analysis, "train");
  double fitting = 1e9, detecting = 1e9, whole = 1e9;
  json::Value doc;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Fitted again in each iteration so that it can be timed; the detection calls below use this
    // iteration's model.
    const json::Value model = fit_model(train.samples, records);
    fitting = std::min(fitting, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    // The probe samples were built beforehand, so this figure is detection alone. The 0.2 is
    // repeated as "minScore" in the reference's input and has to change together with it.
    doc = eth::detect_supervised_labels_in_samples(probe.samples, probe.analysis, "probe.track", "probe", model, 0.2);
    detecting = std::min(detecting, seconds_since(t0));
    // The whole detection, with the track's analysis from its samples.
    const auto points = bench_track::generated_track(8);
    // The clock starts after the points have been generated, so this figure covers analysis,
    // sample building and detection but not the making of the track.
    const auto t1 = std::chrono::steady_clock::now();
    const json::Value analysis = eth::summarize_points("probe.track", points, 100000);
    const auto samples = eth::model_samples_from_analysis(analysis, "probe.track", "probe", 3);
    benchmark::DoNotOptimize(
        eth::detect_supervised_labels_in_samples(samples, analysis, "probe.track", "probe", model, 0.2));
    whole = std::min(whole, seconds_since(t1));
  }

  // The reference's input is written after the loop, so neither the JSON nor the Python process
  // affects the measured times.
  json::Value input = json::Value::object();
  input["keys"] = json::Value(eth::model_feature_keys());
  input["train"] = reference_rows(train.samples);
  input["detect"] = reference_rows(probe.samples);
  json::Value recs = json::Value::array();
  for (const json::Value& r : records) recs.push_back(r);
  input["records"] = recs;
  input["minOverlap"] = 0.5;
  input["minScore"] = 0.2;
  zt::TempDir dir;
  zt::write_text(dir / "samples.json", json::dumps(input, json::compact()));
  zorvela::proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, std::string(ZORVELA_TEST_SOURCE_DIR) + "/bench/ethology_engine/label_reference.py",
            (dir / "samples.json").string()};
  const auto run = zorvela::proc::run(o, std::chrono::minutes(10));
  if (run.exit_code != 0) {
    state.SkipWithError(("reference failed: " + run.err).c_str());
    return;
  }
  const auto ref = json::loads(run.out);
  const double numpy = ref["seconds"].get<double>();
  json::Value labels = json::Value::array(), starts = json::Value::array();
  // Labels and start times go into two parallel arrays in detection order, the shape the reference
  // returns.
  for (const json::Value& d : doc["detections"]) labels.push_back(d["label"]), starts.push_back(d["startSec"]);
  // Equality is exact here, with no tolerance on the start times, and a missing or extra detection
  // also counts as a difference.
  const bool same = labels == ref["labels"] && starts == ref["starts"];
  // Adds the two minima, which may come from different iterations. With 2 ms fitting and 3 ms
  // detecting the sum is 5 ms, and 100 ms for NumPy gives a ratio of 20.
  const double ours = fitting + detecting;
  state.counters["train_samples"] = static_cast<double>(train.samples.size());
  state.counters["detections"] = doc["detectionCount"].get<double>();
  state.counters["ours_s"] = ours;
  state.counters["numpy_s"] = numpy;
  state.counters["ratio"] = numpy / ours;
  state.counters["same_labels"] = same ? 1 : 0;
  std::printf(
      "ethology_engine label detection: train windows %zu, probe windows %zu, detections %lld; "
      "fitting %.2f ms + detecting %.2f ms = %.2f ms, numpy %.2f ms, ratio %.1fx, labels %s; "
      "whole detection with the track analysis %.1f ms\n",
      train.samples.size(), probe.samples.size(), static_cast<long long>(doc["detectionCount"].get<std::int64_t>()),
      fitting * 1e3, detecting * 1e3, ours * 1e3, numpy * 1e3, numpy / ours, same ? "equal" : "DIFFER", whole * 1e3);
}
// Three iterations feed the minima; the fixed count also keeps the summary to one printed line per
// run.
BENCHMARK(BM_DetectSupervisedLabels)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
