/*
 * Compares two groups of tracks by the kinds of behaviour their windows fall into. run
 * standardises the window features, embeds them in two dimensions, clusters the embedding and
 * turns the labels of each track into cluster fractions, which are then compared between the
 * groups. analyze and analyze_seeded differ only in the picker that chooses which points go back
 * for plotting, so their seed affects neither the clusters nor the statistics. A picker set
 * through set_sample_picker is shared by all instances and is used by analyze, not by
 * analyze_seeded.
 */
#include "analyzers/manifold_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "analyzers/hdbscan.h"
#include "analyzers/umap.h"
#include "base/rounding.h"

namespace zorvela::analyzers {

namespace {

// This library stands in for the two packages the analyser names.
const ProvidedModules provided{"umap", "hdbscan"};

}  // namespace

Descriptors ManifoldAnalysis::descriptors() const {
  Descriptors d;
  d.id = "umap_hdbscan";
  d.name = "UMAP + HDBSCAN Embedding";
  d.description =
      "Projects behavioral windows onto a 2D manifold (UMAP) and finds density-based clusters (HDBSCAN). No K "
      "required \u2014 topology of the behavioral space is discovered automatically. Comparable to VAME/B-SOiD.";
  d.method_type = "embedding";
  d.required_packages = {"umap-learn", "hdbscan"};
  d.citation = "McInnes et al., 2018 \u2014 UMAP: Uniform Manifold Approximation and Projection";
  d.estimated_time = "30 s \u2013 3 min";
  return d;
}

// run repeats these values as its fallbacks for absent parameters, so a change here has to be made
// there too.
Value ManifoldAnalysis::default_params() const {
  Value p = Value::object();
  p["window_sec"] = 2.0;
  p["step_sec"] = 0.5;
  p["n_neighbors"] = 15;
  p["min_dist"] = 0.1;
  p["min_cluster_size"] = 30;
  p["min_samples"] = 5;
  return p;
}

bool ManifoldAnalysis::is_available() const {
  if (!module_provided("umap")) return false;
  return module_provided("hdbscan");
}

// Reports package names, which can differ from module names: the module umap is listed as
// umap-learn, as in required_packages.
std::vector<std::string> ManifoldAnalysis::missing_packages() const {
  std::vector<std::string> missing;
  if (!module_provided("umap")) missing.push_back("umap-learn");
  if (!module_provided("hdbscan")) missing.push_back("hdbscan");
  return missing;
}

namespace {

// Holds the one shared picker, created on first use and returned by reference so that the setter
// can replace it. No lock guards it, so it must not be set while analyze runs on another thread.
ManifoldAnalysis::SamplePicker& sample_picker() {
  static ManifoldAnalysis::SamplePicker picker;
  return picker;
}

// k distinct rows of n, uniformly, by a partial shuffle.
ManifoldAnalysis::SamplePicker seeded_picker(std::uint64_t seed) {
  // The generator is created inside the call, so calling the same picker again with the same n and
  // k repeats the sample.
  return [seed](std::size_t n, std::size_t k) {
    std::vector<std::size_t> all_idx(n);
    for (std::size_t j = 0; j < n; ++j) all_idx[j] = j;
    std::mt19937_64 rng(seed);
    for (std::size_t j = 0; j < k; ++j) {
      // Slots before j are already settled, so the draw covers j to n - 1. With n = 5 and k = 2,
      // slot 0 swaps with one of 0 to 4, then slot 1 with one of 1 to 4. k must not exceed n.
      std::uniform_int_distribution<std::size_t> pick(j, n - 1);
      std::swap(all_idx[j], all_idx[pick(rng)]);
    }
    all_idx.resize(k);
    return all_idx;
  };
}

}  // namespace

void ManifoldAnalysis::set_sample_picker(SamplePicker picker) { sample_picker() = std::move(picker); }

Value ManifoldAnalysis::analyze(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                const Value& params, std::optional<double>) const {
  // Without a set picker, a fresh random seed makes the plotted sample differ between calls once
  // there are more than 2000 windows.
  if (const SamplePicker& pick = sample_picker()) return run(a, b, params, pick);
  return run(a, b, params, seeded_picker(std::random_device{}()));
}

Value ManifoldAnalysis::analyze_seeded(const std::vector<std::string>& files_a, const std::vector<std::string>& files_b,
                                       const Value& params, std::uint64_t sample_seed) const {
  return run(files_a, files_b, params, seeded_picker(sample_seed));
}

Value ManifoldAnalysis::run(const std::vector<std::string>& files_a, const std::vector<std::string>& files_b,
                            const Value& params, const SamplePicker& pick) const {
  const double window_sec = param_float(params, "window_sec", 2.0);
  const double step_sec = param_float(params, "step_sec", 0.5);
  const std::int64_t n_neighbors = param_int(params, "n_neighbors", 15);
  const double min_dist = param_float(params, "min_dist", 0.1);
  const std::int64_t min_cluster_size = param_int(params, "min_cluster_size", 30);
  const std::int64_t min_samples = param_int(params, "min_samples", 5);

  auto [group_a, group_b, warnings] = load_groups(files_a, files_b);
  // Unusable input comes back as a failure value, whereas a misbehaving picker further down
  // throws.
  if (group_a.size() < 2 || group_b.size() < 2) return failure("Need \u2265 2 valid tracks per group.");

  const double fps = mean_fps(group_a, group_b);
  const std::int64_t window_frames = frames_of(window_sec, fps, 4);
  const std::int64_t step_frames = frames_of(step_sec, fps, 1);

  // The windows in all must lie track by track, group a before group b, because the histograms
  // below find the windows of a track purely by running offset.
  GroupWindows windows = windows_of_groups(group_a, group_b, window_frames, step_frames);
  const std::vector<WindowVector>& all = windows.all;
  const auto& sizes_a = windows.sizes_a;
  const auto& sizes_b = windows.sizes_b;
  const std::size_t n = all.size();
  if (n < 10) return failure("Too few behavioral windows. Use longer tracks or smaller window.");

  constexpr std::size_t D = kFeatureCount;
  std::vector<double> x(n * D);
  // Standardises each feature over both groups together, so that no feature dominates distances
  // through its unit and both groups share one scale.
  for (std::size_t f = 0; f < D; ++f) {
    double s = 0;
    for (std::size_t j = 0; j < n; ++j) s += all[j][f];
    const double mu = s / static_cast<double>(n);
    double q = 0;
    for (std::size_t j = 0; j < n; ++j) q += (all[j][f] - mu) * (all[j][f] - mu);
    // The small term keeps a constant feature from dividing by zero; its column comes out as about
    // 0. Values 2, 4, 6 have mean 4 and sigma 1.63, giving about -1.22, 0 and 1.22.
    const double sigma = std::sqrt(q / static_cast<double>(n)) + 1e-08;
    for (std::size_t j = 0; j < n; ++j) x[j * D + f] = (all[j][f] - mu) / sigma;
  }

  umap::Options uo;
  // Clamped before narrowing to int: 12 windows with n_neighbors 15 use 11. As n is at least 10
  // here, the upper bound never falls below 9.
  uo.n_neighbors = static_cast<int>(std::min<std::int64_t>(n_neighbors, static_cast<std::int64_t>(n) - 1));
  uo.min_dist = min_dist;
  // A fixed seed, independent of the sample seed, so the same windows start from the same random
  // state.
  uo.seed = 42;
  const std::vector<double> emb = umap::fit_transform(x, static_cast<int>(D), uo);
  const std::vector<int> labels =
      hdbscan::fit_predict(emb, 2, static_cast<int>(std::max<std::int64_t>(2, min_cluster_size)),
                           static_cast<int>(std::max<std::int64_t>(1, min_samples)));

  // Label -1 marks noise and clusters count from 0, so the highest label plus one is the number of
  // clusters.
  int max_label = -1;
  std::size_t noise = 0;
  for (int l : labels) {
    max_label = std::max(max_label, l);
    noise += l == -1;
  }
  int n_clusters = max_label + 1;
  const double noise_frac = static_cast<double>(noise) / static_cast<double>(n);
  // Finding no clusters is a valid result: the run goes on with a warning, empty histograms and no
  // names.
  if (n_clusters < 1) {
    warnings.push_back("HDBSCAN found 0 clusters. Try smaller min_cluster_size.");
    n_clusters = 0;
  }

  // Returns the share of the clustered windows of one track in each cluster, leaving noise out of
  // the total. Labels 0, 0, 1, -1 with two clusters give 2/3 and 1/3. A track of pure noise gives
  // zeros, because the divisor is at least 1.
  auto hist = [&](std::size_t size, std::size_t offset) {
    std::vector<double> h;
    if (n_clusters == 0) return h;
    h.assign(static_cast<std::size_t>(n_clusters), 0.0);
    for (std::size_t j = offset; j < offset + size; ++j)
      if (labels[j] >= 0) h[static_cast<std::size_t>(labels[j])] += 1;
    double total = 0;
    for (double c : h) total += c;
    for (double& c : h) c /= std::max(total, 1.0);
    return h;
  };
  std::vector<std::vector<double>> hists_a, hists_b;
  // Carries on from group a into group b without a reset, matching the order of the windows.
  std::size_t offset = 0;
  for (std::size_t sz : sizes_a) {
    hists_a.push_back(hist(sz, offset));
    offset += sz;
  }
  for (std::size_t sz : sizes_b) {
    hists_b.push_back(hist(sz, offset));
    offset += sz;
  }

  std::vector<std::string> names;
  for (int c = 0; c < n_clusters; ++c) {
    std::vector<double> centroid(D, 0.0);
    std::size_t count = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (labels[j] != c) continue;
      ++count;
      for (std::size_t f = 0; f < D; ++f) centroid[f] += x[j * D + f];
    }
    // A placeholder keeps names[c] lined up with cluster c in the lists built below.
    if (count == 0) {
      names.push_back("cluster_" + std::to_string(c));
      continue;
    }
    // Names the cluster after the feature whose mean lies furthest from the overall mean in either
    // direction. Means of 0.4, -1.3 and 0.9 pick the second feature and the prefix low.
    std::size_t top = 0;
    for (std::size_t f = 0; f < D; ++f) {
      centroid[f] /= static_cast<double>(count);
      // top never passes f, so both sides have already been divided by count.
      if (std::fabs(centroid[f]) > std::fabs(centroid[top])) top = f;
    }
    // The number keeps names distinct when two clusters share the same leading feature and
    // direction.
    names.push_back(std::string(centroid[top] > 0 ? "high" : "low") + "_" + kFeatures[top] + " (#" + std::to_string(c) +
                    ")");
  }

  // Turns per-track histograms into per-cluster lists: comp_a[c] holds one fraction for each track
  // of group a. names, comp_a and comp_b must keep the same cluster order.
  std::vector<std::vector<double>> comp_a, comp_b;
  for (int c = 0; c < n_clusters; ++c) {
    std::vector<double> va, vb;
    for (const auto& h : hists_a)
      if (h.size() > static_cast<std::size_t>(c)) va.push_back(h[static_cast<std::size_t>(c)]);
    for (const auto& h : hists_b)
      if (h.size() > static_cast<std::size_t>(c)) vb.push_back(h[static_cast<std::size_t>(c)]);
    comp_a.push_back(std::move(va));
    comp_b.push_back(std::move(vb));
  }
  ComparisonTable table = build_comparison_rows(names, comp_a, comp_b);

  // At most 2000 points go back for plotting, drawn without replacement.
  constexpr std::size_t kMaxPoints = 2000;
  std::vector<std::size_t> picks;
  if (n > kMaxPoints) {
    picks = pick(n, kMaxPoints);
    // The picker can come from a caller, so its result is checked before the rows index emb and
    // labels.
    if (picks.size() != kMaxPoints) throw std::logic_error("the embedding sample has the wrong size");
    for (std::size_t j : picks)
      if (j >= n) throw std::out_of_range("an embedding sample row lies past the windows");
  } else {
    for (std::size_t j = 0; j < n; ++j) picks.push_back(j);
  }
  // Both arrays follow the order of picks, so entry i of the labels belongs to point i of the
  // sample.
  Value emb_sample = Value::array(), lbl_sample = Value::array();
  for (std::size_t j : picks) {
    emb_sample.push_back(Value::array({emb[j * 2], emb[j * 2 + 1]}));
    lbl_sample.push_back(labels[j]);
  }

  char noise_text[32];
  std::snprintf(noise_text, sizeof noise_text, "%.1f", noise_frac * 100);
  const std::string summary = std::to_string(n_clusters) + " behavioral clusters discovered (" + noise_text +
                              "% noise). " + std::to_string(table.n_sig) + "/" + std::to_string(n_clusters) +
                              " clusters differ between groups.";
  Value out = envelope(descriptors(), summary, warnings, std::move(table.rows), table.n_sig,
                       static_cast<std::int64_t>(group_a.size()), static_cast<std::int64_t>(group_b.size()));
  Value raw = Value::object();
  raw["n_clusters"] = n_clusters;
  // Stays a fraction here, while the summary shows a percentage: 0.1234 becomes 0.123 here and
  // 12.3 there.
  raw["noise_fraction"] = round_half_even(noise_frac, 3);
  raw["n_windows_total"] = static_cast<std::int64_t>(n);
  raw["embedding_sample"] = std::move(emb_sample);
  raw["embedding_labels"] = std::move(lbl_sample);
  raw["cluster_names"] = names;
  out["raw"] = std::move(raw);
  return out;
}

}  // namespace zorvela::analyzers
