#pragma once
// Density clustering after Campello, Moulavi and Sander (2013): core
// distances, the mutual-reachability spanning tree, the condensed tree and
// the excess-of-mass selection; no single cluster; noise is -1.
#include <cstdint>
#include <span>
#include <vector>

namespace zorvela::analyzers::hdbscan {

struct Edge {
  std::int32_t a = 0, b = 0;
  double weight = 0.0;
};

// Distance to the min_samples-th nearest point, the point itself counted first.
std::vector<double> core_distances(std::span<const double> points, int dim, int min_samples);
// The minimum spanning tree of the mutual-reachability graph
// max(core_a, core_b, d(a, b)): N - 1 edges.
std::vector<Edge> mutual_reachability_mst(std::span<const double> points, int dim, const std::vector<double>& core);
// One label per point: 0 .. k - 1, or -1 for noise.
std::vector<int> fit_predict(std::span<const double> points, int dim, int min_cluster_size, int min_samples);

}  // namespace zorvela::analyzers::hdbscan
