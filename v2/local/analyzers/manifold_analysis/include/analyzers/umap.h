#pragma once
// Uniform manifold approximation and projection after McInnes, Healy and
// Melville (2018): exact neighbours, the smooth-kNN fuzzy graph, a spectral
// start and the layout by stochastic gradient descent with negative sampling.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zorvela::analyzers::umap {

struct Options {
  int n_neighbors = 15;
  double min_dist = 0.1;
  double spread = 1.0;
  int n_components = 2;
  std::uint64_t seed = 42;
  int n_epochs = 0;  // 0: 500 up to 10,000 points, else 200
};

struct Knn {
  int k = 0;
  std::vector<std::int32_t> indices;  // N x k, self first
  std::vector<double> distances;
};

// Symmetric sparse graph as (row, column, weight) triples, both directions.
struct Graph {
  std::vector<std::int32_t> rows, cols;
  std::vector<double> weights;
};

Knn nearest_neighbors(std::span<const double> x, int dim, int k);
// sigma and rho of every row: sum over the k - 1 neighbours other than the
// point of exp(-max(0, d - rho) / sigma) equals log2(k).
void smooth_knn_dist(const Knn& knn, std::vector<double>& sigmas, std::vector<double>& rhos);
// The fuzzy union P + P^T - P o P^T of the directed membership strengths.
Graph fuzzy_simplicial_set(const Knn& knn, const std::vector<double>& sigmas, const std::vector<double>& rhos);
// a and b of 1 / (1 + a d^(2b)) fitted by least squares to the target curve.
std::pair<double, double> find_ab_params(double spread, double min_dist);
// The eigenvectors of the normalised graph Laplacian for its smallest
// non-trivial eigenvalues, N x dim.
std::vector<double> spectral_layout(const Graph& g, std::size_t n, int dim, std::uint64_t seed);

// The embedding, N x n_components, row-major.
std::vector<double> fit_transform(std::span<const double> x, int dim, const Options& options);

}  // namespace zorvela::analyzers::umap
