/*
 * Checks UMAP and HDBSCAN in two ways: stage by stage against references computed in Python, and
 * chained together on the scikit-learn digits. The stage tests build seeded random points, run the
 * C++ code, write the same points to a temporary JSON file and let a NumPy, SciPy or scikit-learn
 * script recompute the result from it. Points travel as one flat row-major vector plus a
 * dimension, so point i starts at i * dim. Cluster labels are compared as partitions because their
 * numbers carry no meaning, and -1 stands for noise.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "analyzers/hdbscan.h"
#include "analyzers/kdtree.h"
#include "analyzers/umap.h"
#include "base/json.h"
#include "testing/support.h"

namespace an = zorvela::analyzers;
namespace umap = zorvela::analyzers::umap;
namespace hdb = zorvela::analyzers::hdbscan;
namespace json = zorvela::json;
using zorvela::testing::TempDir;

namespace {

// A non-void function cannot use ASSERT_EQ, so a failing script is recorded with its stderr and
// parsing still goes ahead on whatever it printed.
json::Value python_json(const std::string& code, const std::vector<std::string>& args) {
  auto r = zorvela::testing::run_python(code, args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::loads(r.out);
}

// Coordinates are interleaved as x, y and written centre by centre, so the points of centre c are
// numbers c * per up to (c + 1) * per - 1. The cluster test slices its labels by that order.
std::vector<double> blobs(const std::vector<std::pair<double, double>>& centres, int per, double sd,
                          std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> n(0, sd);
  std::vector<double> pts;
  for (const auto& c : centres)
    for (int i = 0; i < per; ++i) {
      pts.push_back(c.first + n(rng));
      pts.push_back(c.second + n(rng));
    }
  return pts;
}

// The length of x must be a multiple of dim, since the last row is otherwise read past the end of
// the vector.
json::Value rows_json(const std::vector<double>& x, int dim) {
  json::Value rows = json::Value::array();
  for (std::size_t i = 0; i < x.size(); i += static_cast<std::size_t>(dim))
    rows.push_back(std::vector<double>(x.begin() + static_cast<std::ptrdiff_t>(i),
                                       x.begin() + static_cast<std::ptrdiff_t>(i) + dim));
  return rows;
}

}  // namespace

TEST(UmapStages, NeighboursBandwidthsAndCurveAgainstReferences) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> n(0, 1);
  std::vector<double> x(600 * 9);
  for (double& v : x) v = n(rng);
  const umap::Knn knn = umap::nearest_neighbors(x, 9, 15);
  std::vector<double> sigmas, rhos;
  umap::smooth_knn_dist(knn, sigmas, rhos);
  for (std::size_t i = 0; i < sigmas.size(); ++i) {
    double s = 0;
    // Slot 0 of each neighbour list is the point itself, so the sum starts at 1 and runs over 14
    // neighbours. The bandwidth is right when these memberships add up to log2(15), about 3.907,
    // with the distance to the nearest other point subtracted first.
    for (int j = 1; j < 15; ++j) s += std::exp(-std::max(0.0, knn.distances[i * 15 + j] - rhos[i]) / sigmas[i]);
    ASSERT_NEAR(s, std::log2(15.0), 1e-5) << i;
    EXPECT_EQ(rhos[i], knn.distances[i * 15 + 1]);
  }
  // The 0.1 is the same distance at which the target curve in the script below leaves 1.0 and
  // starts to decay; both must change together.
  const auto [a, b] = umap::find_ab_params(1.0, 0.1);

  TempDir dir;
  zorvela::testing::write_text(dir / "x.json", json::dumps(rows_json(x, 9)));
  const json::Value ref = python_json(R"(
import json, sys
import numpy as np
from scipy.optimize import curve_fit
from sklearn.neighbors import NearestNeighbors
x = np.array(json.load(open(sys.argv[1])))
d, i = NearestNeighbors(n_neighbors=15).fit(x).kneighbors(x)
xv = np.linspace(0, 3, 300); yv = np.where(xv < 0.1, 1.0, np.exp(-(xv - 0.1)))
(a, b), _ = curve_fit(lambda t, a, b: 1.0 / (1.0 + a * t ** (2 * b)), xv, yv)
print(json.dumps({"d": d.tolist(), "i": i.tolist(), "a": a, "b": b}))
)",
                                      {(dir / "x.json").string()});
  for (std::size_t p = 0; p < 600; ++p)
    for (std::size_t j = 0; j < 15; ++j) {
      // Distances get a small tolerance but indices must match exactly. That works because
      // continuous random coordinates make equal distances, and so an ambiguous neighbour order,
      // practically impossible.
      ASSERT_NEAR(knn.distances[p * 15 + j], ref["d"][p][j].get<double>(), 1e-9) << p << " " << j;
      EXPECT_EQ(knn.indices[p * 15 + j], ref["i"][p][j].get<int>()) << p << " " << j;
    }
  EXPECT_NEAR(a, ref["a"].get<double>(), 1e-4);
  EXPECT_NEAR(b, ref["b"].get<double>(), 1e-4);
  // Fixed values back up the SciPy fit, so a change that moved both fits alike would still show.
  EXPECT_NEAR(a, 1.577, 2e-3);
  EXPECT_NEAR(b, 0.895, 2e-3);

  // The fuzzy union is symmetric with weights in (0, 1].
  const umap::Graph g = umap::fuzzy_simplicial_set(knn, sigmas, rhos);
  // Keying the weights by (row, column) lets the mirrored edge be looked up directly.
  std::map<std::pair<int, int>, double> w;
  for (std::size_t e = 0; e < g.weights.size(); ++e) w[{g.rows[e], g.cols[e]}] = g.weights[e];
  for (const auto& [key, v] : w) {
    ASSERT_GT(v, 0.0);
    ASSERT_LE(v, 1.0);
    ASSERT_EQ(w.count({key.second, key.first}), 1u);
    // The count check above has to come first: operator[] would insert a zero entry for a missing
    // mirror edge while the map is being iterated.
    const double back = w[{key.second, key.first}];
    ASSERT_DOUBLE_EQ(back, v);
  }
}

TEST(HdbscanStages, SpanningTreeEqualsDenseReference) {
  // The reference takes entry k - 1 of each sorted distance row, which includes the zero distance
  // to the point itself. With 1 the core distances are therefore all 0 and mutual reachability is
  // the plain distance; 5 brings in the fourth nearest other point.
  for (int min_samples : {1, 5}) {
    auto pts = blobs({{0, 0}, {6, 1}, {2, 9}}, 120, 1.0, 11 + min_samples);
    const auto core = hdb::core_distances(pts, 2, min_samples);
    const auto mst = hdb::mutual_reachability_mst(pts, 2, core);
    // Three blobs of 120 make 360 points, and a spanning tree over them has 359 edges.
    ASSERT_EQ(mst.size(), pts.size() / 2 - 1);
    // Equal mutual reachability distances are common, because one core distance can decide several
    // edges. Several minimum trees may then exist, but they share the same total weight, so the
    // total is compared and not the edges.
    double total = 0;
    for (const auto& e : mst) total += e.weight;
    TempDir dir;
    zorvela::testing::write_text(dir / "p.json", json::dumps(rows_json(pts, 2)));
    const json::Value ref = python_json(R"(
import json, sys
import numpy as np
from scipy.sparse.csgraph import minimum_spanning_tree
from scipy.spatial.distance import cdist
x = np.array(json.load(open(sys.argv[1]))); k = int(sys.argv[2])
d = cdist(x, x)
core = np.sort(d, axis=1)[:, k - 1]
mr = np.maximum(d, np.maximum(core[:, None], core[None, :]))
np.fill_diagonal(mr, 0)
# Zero weights would read as missing edges: shift every edge by one and take it back.
t = minimum_spanning_tree(mr + 1.0 - np.eye(len(x)))
print(json.dumps({"total": float(t.sum() - (len(x) - 1)), "core": core.tolist()}))
)",
                                        {(dir / "p.json").string(), std::to_string(min_samples)});
    EXPECT_NEAR(total, ref["total"].get<double>(), 1e-8) << min_samples;
    for (std::size_t i = 0; i < core.size(); ++i) ASSERT_NEAR(core[i], ref["core"][i].get<double>(), 1e-12);
  }
}

TEST(HdbscanClusters, BlobsOutliersAndPermutation) {
  // Points 0 to 319 are the four blobs, 80 each, and the three outliers appended below become
  // points 320 to 322.
  auto pts = blobs({{0, 0}, {20, 0}, {0, 20}, {20, 20}}, 80, 1.0, 5);
  // Far outliers.
  for (double v : {100.0, -100.0, 60.0}) {
    pts.push_back(v);
    pts.push_back(-v);
  }
  const auto labels = hdb::fit_predict(pts, 2, 15, 5);
  std::set<int> seen;
  // Each blob must carry exactly one label that is not noise; the set of four such labels then
  // proves that no two blobs were merged.
  for (int b = 0; b < 4; ++b) {
    std::set<int> in_blob(labels.begin() + b * 80, labels.begin() + (b + 1) * 80);
    EXPECT_EQ(in_blob.size(), 1u) << b;
    EXPECT_NE(*in_blob.begin(), -1);
    seen.insert(*in_blob.begin());
  }
  EXPECT_EQ(seen.size(), 4u);
  for (std::size_t i = 320; i < 323; ++i) EXPECT_EQ(labels[i], -1);

  // The same partition after a permutation of the input.
  const std::size_t n = labels.size();
  std::vector<std::size_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), std::mt19937_64(9));
  std::vector<double> shuffled(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    shuffled[i * 2] = pts[perm[i] * 2];
    shuffled[i * 2 + 1] = pts[perm[i] * 2 + 1];
  }
  const auto again = hdb::fit_predict(shuffled, 2, 15, 5);
  std::map<int, int> mapping;
  for (std::size_t i = 0; i < n; ++i) {
    // Point i of the shuffled input is point perm[i] of the original, so the two labels belong to
    // the same point.
    const int before = labels[perm[i]], after = again[i];
    if (before == -1) {
      EXPECT_EQ(after, -1);
      continue;
    }
    // emplace keeps the first new label seen for an old one, and later points of that cluster must
    // agree with it. Clusters may thus be renumbered, but not split.
    auto [it, fresh] = mapping.emplace(before, after);
    EXPECT_EQ(it->second, after);
  }
  // One blob only: no single cluster, all noise.
  const auto one = hdb::fit_predict(blobs({{0, 0}}, 50, 1.0, 2), 2, 60, 5);
  EXPECT_EQ(std::count(one.begin(), one.end(), -1), 50);
}

TEST(UmapHdbscan, DigitsEmbedAndCluster) {
  TempDir dir;
  auto r = zorvela::testing::run_python(R"(
import json, sys
from sklearn.datasets import load_digits
d = load_digits()
json.dump({"x": d.data.tolist(), "y": d.target.tolist()}, open(sys.argv[1], "w"))
)",
                                        {(dir / "digits.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json::Value digits = json::load_file((dir / "digits.json").string());
  std::vector<double> x;
  for (const auto& row : digits["x"])
    for (const auto& v : row) x.push_back(v.get<double>());
  ASSERT_EQ(x.size(), 1797u * 64u);
  umap::Options o;
  const auto emb = umap::fit_transform(x, 64, o);
  const auto labels = hdb::fit_predict(emb, 2, 30, 5);
  // The script loads the digits again and pairs them with these rows by position, so the order of
  // the points must survive the embedding and the clustering.
  zorvela::testing::write_text(dir / "emb.json",
                               json::dumps(json::Value{{"emb", rows_json(emb, 2)}, {"labels", labels}}));
  const json::Value ref = python_json(R"(
import json, sys
import numpy as np
from sklearn.datasets import load_digits
from sklearn.manifold import trustworthiness
from sklearn.model_selection import cross_val_score
from sklearn.neighbors import KNeighborsClassifier
from sklearn.metrics import adjusted_rand_score
d = load_digits(); e = json.load(open(sys.argv[1]))
emb = np.array(e["emb"]); lab = np.array(e["labels"])
t = trustworthiness(d.data, emb, n_neighbors=15)
acc = cross_val_score(KNeighborsClassifier(n_neighbors=5), emb, d.target, cv=5).mean()
print(json.dumps({"trust": t, "acc": acc, "ari": adjusted_rand_score(d.target, lab)}))
)",
                                      {(dir / "emb.json").string()});
  // The bounds are floors on quality, not expected values: kept neighbourhoods,
  // five-nearest-neighbour accuracy by digit, and agreement of clusters with digits. In the last
  // one noise points count as one more cluster labelled -1.
  EXPECT_GE(ref["trust"].get<double>(), 0.95);
  EXPECT_GE(ref["acc"].get<double>(), 0.9);
  EXPECT_GE(ref["ari"].get<double>(), 0.7);
}
