#pragma once
// An exact k-d tree over points in a few dimensions (row-major), for nearest
// neighbours and for the spanning-tree search of the density clustering.
#include <cstdint>
#include <span>
#include <vector>

namespace zorvela::analyzers {

class KdTree {
 public:
  struct Node {
    std::int32_t begin = 0, end = 0;  // range in order()
    std::int32_t left = -1, right = -1;
    std::vector<double> lo, hi;  // bounding box
  };

  KdTree(std::span<const double> points, int dim, int leaf_size = 16);

  // The k nearest points of each point (itself included, first), ascending
  // by distance; ties broken by index. Rows of k indices and distances.
  void knn_all(int k, std::vector<std::int32_t>& indices, std::vector<double>& distances) const;

  int dim() const { return dim_; }
  std::size_t size() const { return n_; }
  const std::vector<Node>& nodes() const { return nodes_; }
  const std::vector<std::int32_t>& order() const { return order_; }
  const double* point(std::int32_t i) const { return pts_.data() + static_cast<std::size_t>(i) * dim_; }
  // Squared distance from a point to a node's box.
  double box_dist2(const Node& n, const double* q) const;
  double dist2(const double* a, const double* b) const;

 private:
  std::int32_t build(std::int32_t begin, std::int32_t end, int leaf_size);

  std::span<const double> pts_;
  int dim_;
  std::size_t n_;
  std::vector<std::int32_t> order_;
  std::vector<Node> nodes_;
};

}  // namespace zorvela::analyzers
