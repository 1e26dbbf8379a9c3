// The behaviour analysers on generated groups, each beside a straightforward
// NumPy/SciPy reference of its heavy step, run by Debian's python3 in the
// same run and timing only its own computation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "analyzers/autoencoder_analysis.h"
#include "analyzers/hdbscan.h"
#include "analyzers/manifold_analysis.h"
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
  return v ? std::max(1, std::atoi(v)) : fallback;
}

std::vector<std::string> group(const zt::TempDir& dir, const std::string& name, int n, int period, int frames) {
  return fx::write_group(dir.path(), name, n, [&](int i) {
    fx::TrackSpec s;
    s.n_frames = frames;
    s.speed = fx::burst_speed(40, 220, period, 6, i * 7);
    s.seed = static_cast<std::uint64_t>(period * 100 + i);
    return s;
  });
}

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
  const int frames = 30 * 60 * minutes(10);
  const auto a = group(dir, "a", 10, 60, frames), b = group(dir, "b", 10, 12, frames);
  for (auto _ : state) {
    const auto load_start = std::chrono::steady_clock::now();
    an::load_group(a);
    an::load_group(b);
    state.counters["load_s"] = seconds_since(load_start);
    const auto start = std::chrono::steady_clock::now();
    const json::Value out = an::AutoencoderAnalysis().analyze(a, b, json::Value::object(), std::nullopt);
    const double ours = seconds_since(start);
    const auto n = out["raw"]["n_windows_total"].get<std::int64_t>();
    const json::Value ref = reference("vae_reference.py", {std::to_string(n), "8", "60", "64"});
    state.counters["windows"] = static_cast<double>(n);
    state.counters["module_s"] = ours;
    state.counters["numpy_s"] = ref["seconds"].get<double>();
    state.counters["numpy_to_module_ratio"] = ref["seconds"].get<double>() / ours;
  }
}
BENCHMARK(BM_AutoencoderToNumpyRatio)->Iterations(1)->Unit(benchmark::kSecond);

// Standardised window features of both groups, as the manifold analyser builds them.
std::vector<double> standardised_windows(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<an::WindowVector> all;
  for (const auto* files : {&a, &b})
    for (const auto& k : an::load_group(*files).first) {
      auto w = an::extract_all_windows(k, 60, 15);
      all.insert(all.end(), w.begin(), w.end());
    }
  const std::size_t n = all.size(), d = an::kFeatureCount;
  std::vector<double> x(n * d);
  for (std::size_t f = 0; f < d; ++f) {
    double s = 0, q = 0;
    for (const auto& w : all) s += w[f];
    const double mu = s / static_cast<double>(n);
    for (const auto& w : all) q += (w[f] - mu) * (w[f] - mu);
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
    const std::vector<double> xs(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(m * an::kFeatureCount));
    const std::vector<double> es(emb.begin(), emb.begin() + static_cast<std::ptrdiff_t>(m * 2));
    start = std::chrono::steady_clock::now();
    an::umap::nearest_neighbors(xs, D, 15);
    const double knn_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const auto core = an::hdbscan::core_distances(es, 2, 5);
    const auto mst = an::hdbscan::mutual_reachability_mst(es, 2, core);
    const double mst_s = seconds_since(start);
    double total = 0;
    for (const auto& e : mst) total += e.weight;
    json::Value doc = json::Value::object();
    doc["k"] = 15;
    doc["min_samples"] = 5;
    doc["x"] = json::Value::array();
    doc["emb"] = json::Value::array();
    for (std::size_t i = 0; i < m; ++i) {
      doc["x"].push_back(std::vector<double>(xs.begin() + static_cast<std::ptrdiff_t>(i * D), xs.begin() + static_cast<std::ptrdiff_t>((i + 1) * D)));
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
    state.counters["mst_total_equal"] = std::abs(total - ref["mst_total"].get<double>()) < 1e-6 * total ? 1 : 0;
  }
}
BENCHMARK(BM_ManifoldStagesToReferenceRatios)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
