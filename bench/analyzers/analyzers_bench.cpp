// The behaviour analysers on generated groups, each beside a straightforward
// NumPy/SciPy reference of its heavy step, run by Debian's python3 in the
// same run and timing only its own computation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "analyzers/autoencoder_analysis.h"
#include "analyzers/gaussian_hmm.h"
#include "analyzers/hdbscan.h"
#include "analyzers/manifold_analysis.h"
#include "analyzers/motif_analysis.h"
#include "analyzers/spectral_analysis.h"
#include "analyzers/umap.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"
#include "track_fixture.h"

namespace an = zorvela::analyzers;
namespace fx = zorvela::analyzers::fixture;
namespace json = zorvela::json;
namespace proc = zorvela::proc;
namespace zt = zorvela::testing;

namespace {

// ZORVELA_BENCH_MINUTES shortens the tracks for a quick look.
int minutes(int fallback) {
  const char* v = std::getenv("ZORVELA_BENCH_MINUTES");
  // atoi yields 0 for text that is not a number, and max lifts that to 1, so "abc", "0" and "-5"
  // all give one-minute tracks. The fallback applies only when the variable is unset.
  return v ? std::max(1, std::atoi(v)) : fallback;
}

// Writes n tracks that share a period but differ in seed and in the last burst_speed argument, and
// returns what write_group hands back, the file list that load_group and the analysers take.
std::vector<std::string> group(const zt::TempDir& dir, const std::string& name, int n, int period, int frames) {
  return fx::write_group(dir.path(), name, n, [&](int i) {
    fx::TrackPlan s;
    s.n_frames = frames;
    s.speed = fx::burst_speed(40, 220, period, 6, i * 7);
    // Groups with different periods get separate seed ranges as long as n is at most 100: period
    // 60 uses 6000 to 6009 for ten tracks, period 12 uses 1200 to 1209.
    s.seed = static_cast<std::uint64_t>(period * 100 + i);
    return s;
  });
}

// Runs a script from bench/analyzers and parses its whole standard output as JSON, so the script
// must print one document and nothing else there. A nonzero exit throws with the script's standard
// error in the message, which ends the benchmark instead of reporting ratios without a reference.
json::Value reference(const std::string& script, const std::vector<std::string>& args) {
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, std::string(ZORVELA_TEST_SOURCE_DIR) + "/bench/analyzers/" + script};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = proc::run(o, std::chrono::minutes(60));
  if (r.exit_code != 0) throw std::runtime_error(script + " failed: " + r.err);
  return json::loads(r.out);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AutoencoderToNumpyRatio(benchmark::State& state) {
  zt::TempDir dir;
  // 30 frames a second for the chosen minutes: the default of 10 gives 18000 frames per track.
  const int frames = 30 * 60 * minutes(10);
  const auto a = group(dir, "a", 10, 60, frames), b = group(dir, "b", 10, 12, frames);
  for (auto _ : state) {
    const auto load_start = std::chrono::steady_clock::now();
    // These loads are made only to time them, and their results are dropped. analyze() gets the
    // file paths instead, and its clock starts afresh, so module_s does not contain load_s.
    an::load_group(a);
    an::load_group(b);
    state.counters["load_s"] = seconds_since(load_start);
    const auto start = std::chrono::steady_clock::now();
    const json::Value out = an::AutoencoderAnalysis().analyze(a, b, json::Value::object(), std::nullopt);
    const double ours = seconds_since(start);
    // The reference receives the number of windows, not their data, so the analysis has to run
    // first to tell how many there are.
    const auto n = out["raw"]["n_windows_total"].get<std::int64_t>();
    const json::Value ref = reference("vae_reference.py", {std::to_string(n), "8", "60", "64"});
    state.counters["windows"] = static_cast<double>(n);
    state.counters["module_s"] = ours;
    state.counters["numpy_s"] = ref["seconds"].get<double>();
    // Reference time over module time, so above 1 the module is faster: 20 s against 5 s gives 4.
    // The other ratios in these benchmarks read the same way.
    state.counters["numpy_to_module_ratio"] = ref["seconds"].get<double>() / ours;
  }
}
BENCHMARK(BM_AutoencoderToNumpyRatio)->Iterations(1)->Unit(benchmark::kSecond);

// Standardised window features of both groups, as the manifold analyser builds them.
std::vector<double> standardised_windows(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<an::WindowVector> all;
  // Windows of a come before those of b, and the order is kept in the result; the subset taken
  // later from the front therefore starts with group a.
  for (const auto* files : {&a, &b})
    for (const auto& k : an::load_group(*files).first) {
      auto w = an::extract_all_windows(k, 60, 15);
      all.insert(all.end(), w.begin(), w.end());
    }
  const std::size_t n = all.size(), d = an::kFeatureCount;
  // Row-major: feature f of window j sits at j * d + f, the layout the stages below are given
  // along with the dimension.
  std::vector<double> x(n * d);
  for (std::size_t f = 0; f < d; ++f) {
    double s = 0, q = 0;
    for (const auto& w : all) s += w[f];
    const double mu = s / static_cast<double>(n);
    for (const auto& w : all) q += (w[f] - mu) * (w[f] - mu);
    // The small term keeps a feature that is the same in all windows from dividing by zero; its
    // column becomes 0. For the values 1 and 3, mu is 2 and sd about 1, which gives roughly -1 and
    // 1.
    const double sd = std::sqrt(q / static_cast<double>(n)) + 1e-8;
    for (std::size_t j = 0; j < n; ++j) x[j * d + f] = (all[j][f] - mu) / sd;
  }
  return x;
}

void BM_ManifoldStagesToReferenceRatios(benchmark::State& state) {
  zt::TempDir dir;
  const int frames = 30 * 60 * minutes(60);
  const auto a = group(dir, "a", 10, 90, frames), b = group(dir, "b", 10, 15, frames);
  const int D = static_cast<int>(an::kFeatureCount);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The complete analysis is timed first; after it the stages are run again one by one on
    // windows rebuilt from the same files, so their times are separate measurements and not parts
    // of analyze_s.
    const json::Value out = an::ManifoldAnalysis().analyze(a, b, json::Value::object(), std::nullopt);
    state.counters["analyze_s"] = seconds_since(start);
    state.counters["clusters"] = out["raw"]["n_clusters"].get<double>();
    const std::vector<double> x = standardised_windows(a, b);
    const std::size_t n = x.size() / an::kFeatureCount;
    state.counters["windows"] = static_cast<double>(n);
    an::umap::Options o;
    start = std::chrono::steady_clock::now();
    const auto emb = an::umap::fit_transform(x, D, o);
    state.counters["umap_s"] = seconds_since(start);
    start = std::chrono::steady_clock::now();
    an::hdbscan::fit_predict(emb, 2, 30, 5);
    state.counters["hdbscan_s"] = seconds_since(start);

    // The 5,000-window subset for the two graph steps beside their references.
    const std::size_t m = std::min<std::size_t>(5000, n);
    // Both cuts take the first m rows, so row i of xs and row i of es are the same window. With
    // fewer than 5000 windows m is n and the whole set is used.
    const std::vector<double> xs(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(m * an::kFeatureCount));
    const std::vector<double> es(emb.begin(), emb.begin() + static_cast<std::ptrdiff_t>(m * 2));
    start = std::chrono::steady_clock::now();
    an::umap::nearest_neighbors(xs, D, 15);
    const double knn_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    // The tree is built from the core distances, so both calls belong to the timed step.
    const auto core = an::hdbscan::core_distances(es, 2, 5);
    const auto mst = an::hdbscan::mutual_reachability_mst(es, 2, core);
    const double mst_s = seconds_since(start);
    // Equal distances can lead to different minimum spanning trees, but their total weight is the
    // same, so the totals are compared and not the edges.
    double total = 0;
    for (const auto& e : mst) total += e.weight;
    json::Value doc = json::Value::object();
    // k and min_samples repeat the 15 and 5 passed to nearest_neighbors and core_distances above.
    // They have to change together, or the reference does different work.
    doc["k"] = 15;
    doc["min_samples"] = 5;
    doc["x"] = json::Value::array();
    doc["emb"] = json::Value::array();
    for (std::size_t i = 0; i < m; ++i) {
      doc["x"].push_back(std::vector<double>(xs.begin() + static_cast<std::ptrdiff_t>(i * D),
                                             xs.begin() + static_cast<std::ptrdiff_t>((i + 1) * D)));
      doc["emb"].push_back({es[i * 2], es[i * 2 + 1]});
    }
    zt::write_text(dir / "subset.json", json::dumps(doc));
    const json::Value ref = reference("manifold_reference.py", {(dir / "subset.json").string()});
    state.counters["knn_s"] = knn_s;
    state.counters["sklearn_knn_s"] = ref["knn_s"].get<double>();
    state.counters["knn_ratio"] = ref["knn_s"].get<double>() / knn_s;
    state.counters["mst_s"] = mst_s;
    state.counters["scipy_mst_s"] = ref["mst_s"].get<double>();
    state.counters["mst_ratio"] = ref["mst_s"].get<double>() / mst_s;
    // The tolerance grows with the total: at 2000 the two sums may differ by less than 0.002. The
    // counter is 1 for a match and 0 otherwise.
    state.counters["mst_total_equal"] = std::abs(total - ref["mst_total"].get<double>()) < 1e-6 * total ? 1 : 0;
  }
}
BENCHMARK(BM_ManifoldStagesToReferenceRatios)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SequenceStepsToReferenceRatios(benchmark::State& state) {
  zt::TempDir dir;
  const int ten = 30 * 60 * minutes(10), hour = 30 * 60 * minutes(60);
  const auto tracks = group(dir, "h", 20, 45, ten);
  const auto long_track = group(dir, "l", 1, 45, hour);
  const auto kines = an::load_group(tracks).first;
  const auto long_kine = an::load_group(long_track).first.at(0);
  // The signals as the analysers see them.
  auto zscore = [](std::vector<double> v) {
    // v is taken by value, so scaling it leaves the loaded track untouched. The 1e-8 below turns a
    // constant signal into zeros instead of a division by zero.
    double s = 0, q = 0;
    for (double x : v) s += x;
    const double mu = s / static_cast<double>(v.size());
    for (double x : v) q += (x - mu) * (x - mu);
    const double sd = std::sqrt(q / static_cast<double>(v.size())) + 1e-8;
    for (double& x : v) x = (x - mu) / sd;
    return v;
  };
  const std::vector<double> mp_series = zscore(kines[0].speed);
  // The length of the first track is used for all 20, which holds only because group() gives each
  // the same number of frames.
  const auto len = static_cast<Eigen::Index>(kines[0].speed.size());
  Eigen::MatrixXd x(len * 20, 2);
  std::vector<std::int64_t> lengths;
  json::Value flat = json::Value::array();
  for (int t = 0; t < 20; ++t) {
    const auto sp = zscore(kines[static_cast<std::size_t>(t)].speed),
               an_ = zscore(kines[static_cast<std::size_t>(t)].angular);
    for (Eigen::Index i = 0; i < len; ++i) {
      // Tracks are stacked one below the other, speed in column 0 and angular in column 1. With a
      // len of 18000, frame 5 of track 2 is row 36005.
      x(t * len + i, 0) = sp[static_cast<std::size_t>(i)];
      x(t * len + i, 1) = an_[static_cast<std::size_t>(i)];
      // flat receives the same numbers in the order track, frame, column, which is what the shape
      // {20, len, 2} in the document describes.
      flat.push_back(sp[static_cast<std::size_t>(i)]);
      flat.push_back(an_[static_cast<std::size_t>(i)]);
    }
    // x has no marks between tracks, so fit() needs these row counts to know where one ends and
    // the next begins.
    lengths.push_back(len);
  }
  // The wavelet input is a copy of the hour track's speed with its mean taken off, but unlike
  // zscore it is not divided by the deviation.
  std::vector<double> cwt_series = long_kine.speed;
  double mean = 0;
  for (double v : cwt_series) mean += v;
  mean /= static_cast<double>(cwt_series.size());
  for (double& v : cwt_series) v -= mean;
  constexpr int kIters = 5;
  json::Value doc = json::Value::object();
  doc["mp_series"] = mp_series;
  doc["m"] = 60;
  doc["hmm_x"] = std::move(flat);
  doc["hmm_shape"] = {20, len, 2};
  doc["k"] = 4;
  // The model below is built with the same kIters, and k and m likewise match its 4 states and the
  // 60 of matrix_profile.
  doc["iters"] = kIters;
  doc["cwt_series"] = cwt_series;
  zt::write_text(dir / "sequence.json", json::dumps(doc));
  const std::vector<double> scales{4, 8, 16, 32, 64};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    an::matrix_profile(mp_series, 60);
    const double mp_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    an::GaussianHmm model(4, "full", kIters, 42, -std::numeric_limits<double>::infinity());
    model.fit(x, lengths);
    const double hmm_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const auto power = an::cwt_power(cwt_series, scales);
    const double cwt_s = seconds_since(start);
    // The script starts after the three module steps have been timed, so the two sides do not
    // compete for the processor.
    const json::Value ref = reference("sequence_reference.py", {(dir / "sequence.json").string()});
    state.counters["mp_s"] = mp_s;
    state.counters["numpy_mp_s"] = ref["mp_s"].get<double>();
    state.counters["mp_ratio"] = ref["mp_s"].get<double>() / mp_s;
    state.counters["hmm_s"] = hmm_s;
    state.counters["numpy_hmm_s"] = ref["hmm_s"].get<double>();
    state.counters["hmm_ratio"] = ref["hmm_s"].get<double>() / hmm_s;
    state.counters["cwt_s"] = cwt_s;
    state.counters["scipy_cwt_s"] = ref["cwt_s"].get<double>();
    state.counters["cwt_ratio"] = ref["cwt_s"].get<double>() / cwt_s;
    double worst = 0;
    // Keeps the largest relative deviation, measured against the module's own value: 2.0 beside a
    // reference of 2.002 counts as 0.001.
    for (std::size_t i = 0; i < power.size(); ++i)
      worst = std::max(worst, std::fabs(power[i] - ref["cwt_power"][i].get<double>()) / std::fabs(power[i]));
    state.counters["cwt_power_rel_diff"] = worst;
  }
}
BENCHMARK(BM_SequenceStepsToReferenceRatios)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
