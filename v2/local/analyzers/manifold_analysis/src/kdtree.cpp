/*
 * Finds the k nearest neighbours of every point in a set. The constructor orders an index
 * permutation, not the coordinates, and build splits ranges of it recursively into nodes with
 * tight bounding boxes. knn_all then walks the nodes from the root for each point, using box_dist2
 * to skip subtrees and dist2 to rank the points in leaves. Queries only read the tree, so threads
 * can share it without locks.
 */
#include "analyzers/kdtree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <utility>

namespace zorvela::analyzers {

// dim must be positive because it divides the span length. Trailing values that don't fill a whole
// row are left out of n_.
KdTree::KdTree(std::span<const double> points, int dim, int leaf_size)
    : pts_(points), dim_(dim), n_(points.size() / static_cast<std::size_t>(dim)) {
  order_.resize(n_);
  std::iota(order_.begin(), order_.end(), 0);
  // A capacity estimate, not a limit: 1000 points with leaves of 16 reserve 2000 / 16 + 2 = 127
  // nodes, and emplace_back may still grow past that.
  nodes_.reserve(2 * n_ / static_cast<std::size_t>(std::max(1, leaf_size)) + 2);
  if (n_ > 0) build(0, static_cast<std::int32_t>(n_), leaf_size);
}

// Builds the subtree over order_[begin, end) and returns its node index. The slot is claimed
// before the children are built, so the root gets index 0, where knn_all starts.
std::int32_t KdTree::build(std::int32_t begin, std::int32_t end, int leaf_size) {
  const auto id = static_cast<std::int32_t>(nodes_.size());
  nodes_.emplace_back();
  // Filled as a local and moved into its slot at the end, because the recursive calls can
  // reallocate nodes_ and would leave a reference into it dangling.
  Node node;
  node.begin = begin;
  node.end = end;
  node.lo.assign(static_cast<std::size_t>(dim_), std::numeric_limits<double>::infinity());
  node.hi.assign(static_cast<std::size_t>(dim_), -std::numeric_limits<double>::infinity());
  for (std::int32_t i = begin; i < end; ++i) {
    const double* p = point(order_[static_cast<std::size_t>(i)]);
    for (int d = 0; d < dim_; ++d) {
      node.lo[static_cast<std::size_t>(d)] = std::min(node.lo[static_cast<std::size_t>(d)], p[d]);
      node.hi[static_cast<std::size_t>(d)] = std::max(node.hi[static_cast<std::size_t>(d)], p[d]);
    }
  }
  if (end - begin > leaf_size) {
    int split = 0;
    double spread = -1;
    for (int d = 0; d < dim_; ++d) {
      const double s = node.hi[static_cast<std::size_t>(d)] - node.lo[static_cast<std::size_t>(d)];
      if (s > spread) {
        spread = s;
        split = d;
      }
    }
    // Zero spread means all points in the range coincide. No split could separate them, so the
    // range stays one leaf even when it exceeds leaf_size.
    if (spread > 0) {
      // Splits by count, so depth stays logarithmic: 41 points become 20 and 21. Values equal to
      // the median may land on both sides, which is harmless because each child computes its own
      // box.
      const std::int32_t mid = begin + (end - begin) / 2;
      std::nth_element(order_.begin() + begin, order_.begin() + mid, order_.begin() + end,
                       [&](std::int32_t a, std::int32_t b) { return point(a)[split] < point(b)[split]; });
      node.left = build(begin, mid, leaf_size);
      node.right = build(mid, end, leaf_size);
    }
  }
  nodes_[static_cast<std::size_t>(id)] = std::move(node);
  return id;
}

double KdTree::dist2(const double* a, const double* b) const {
  double s = 0;
  for (int d = 0; d < dim_; ++d) {
    const double t = a[d] - b[d];
    s += t * t;
  }
  return s;
}

// Gives a lower bound on the squared distance from q to anything in the box, and 0 inside it. On
// one axis with box [2, 5], q = 7 adds 4 and q = 3 adds nothing.
double KdTree::box_dist2(const Node& n, const double* q) const {
  double s = 0;
  for (int d = 0; d < dim_; ++d) {
    const double v = q[d];
    const double lo = n.lo[static_cast<std::size_t>(d)], hi = n.hi[static_cast<std::size_t>(d)];
    const double t = v < lo ? lo - v : (v > hi ? v - hi : 0.0);
    s += t * t;
  }
  return s;
}

// Writes n_ rows of k entries, nearest first. Slots stay at -1 and infinity when k exceeds the
// number of points. k must be at least 1, since each heap starts with one entry.
void KdTree::knn_all(int k, std::vector<std::int32_t>& indices, std::vector<double>& distances) const {
  const std::size_t kk = static_cast<std::size_t>(k);
  indices.assign(n_ * kk, -1);
  distances.assign(n_ * kk, std::numeric_limits<double>::infinity());
  auto run = [&](std::size_t from, std::size_t to) {
    std::vector<std::pair<double, std::int32_t>> heap;  // max-heap of (d2, index)
    std::vector<std::int32_t> stack;
    for (std::size_t qi = from; qi < to; ++qi) {
      const double* q = point(static_cast<std::int32_t>(qi));
      // The query takes one of the k slots, so k = 15 leaves room for 14 others; the leaf scan
      // skips it to avoid a second entry.
      heap.assign(1, {0.0, static_cast<std::int32_t>(qi)});
      stack.assign(1, 0);
      auto worst = [&] { return heap.size() < kk ? std::numeric_limits<double>::infinity() : heap.front().first; };
      while (!stack.empty()) {
        const Node& node = nodes_[static_cast<std::size_t>(stack.back())];
        stack.pop_back();
        // The test is strict because a point at exactly the worst distance can still win: pairs
        // compare by distance, then by lower index.
        if (box_dist2(node, q) > worst()) continue;
        if (node.left < 0) {
          for (std::int32_t i = node.begin; i < node.end; ++i) {
            const std::int32_t j = order_[static_cast<std::size_t>(i)];
            if (j == static_cast<std::int32_t>(qi)) continue;
            const double d2 = dist2(q, point(j));
            const std::pair<double, std::int32_t> cand{d2, j};
            if (heap.size() < kk) {
              heap.push_back(cand);
              std::push_heap(heap.begin(), heap.end());
            } else if (cand < heap.front()) {
              std::pop_heap(heap.begin(), heap.end());
              heap.back() = cand;
              std::push_heap(heap.begin(), heap.end());
            }
          }
          continue;
        }
        // Nearer child last, so it is searched first.
        const Node& l = nodes_[static_cast<std::size_t>(node.left)];
        const Node& r = nodes_[static_cast<std::size_t>(node.right)];
        if (box_dist2(l, q) < box_dist2(r, q)) {
          stack.push_back(node.right);
          stack.push_back(node.left);
        } else {
          stack.push_back(node.left);
          stack.push_back(node.right);
        }
      }
      std::sort_heap(heap.begin(), heap.end());
      // The point itself first even when duplicates share distance 0.
      auto self = std::find_if(heap.begin(), heap.end(),
                               [&](const auto& e) { return e.second == static_cast<std::int32_t>(qi); });
      // Rotating moves the entries ahead of it back by one and keeps their order, which a swap
      // would not.
      if (self != heap.end() && self != heap.begin()) std::rotate(heap.begin(), self, self + 1);
      for (std::size_t j = 0; j < heap.size(); ++j) {
        indices[qi * kk + j] = heap[j].second;
        distances[qi * kk + j] = std::sqrt(heap[j].first);
      }
    }
  };
  // Queries are independent: a few threads share them.
  const std::size_t threads =
      n_ < 4096 ? 1 : std::min<std::size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  // The shares are contiguous and cover all rows: 10000 points on 4 threads give 2500 each. The
  // calling thread takes the first share, and each query writes just its own row.
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run, n_ * t / threads, n_ * (t + 1) / threads);
  run(0, n_ / threads);
  for (auto& th : pool) th.join();
}

}  // namespace zorvela::analyzers
