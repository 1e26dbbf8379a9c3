/*
 * Turns row-major points into cluster labels by density. fit_predict drives the work: core
 * distances feed the spanning tree, its sorted edges become a single-linkage hierarchy, that is
 * condensed by the minimum cluster size, and the most stable clusters are selected from it. One
 * numbering rule runs through the later steps: ids below n are points, while ids from n upwards
 * are merge nodes in the hierarchy and clusters in the condensed tree.
 */
#include "analyzers/hdbscan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <tuple>

#include "analyzers/kdtree.h"

namespace zorvela::analyzers::hdbscan {

namespace {

// Disjoint sets without ranks. Callers join two sets by writing to parent directly, so they must
// write at a root returned by find; writing elsewhere would cut part of a set off.
struct UnionFind {
  std::vector<std::int32_t> parent;
  explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  std::int32_t find(std::int32_t x) {
    while (parent[static_cast<std::size_t>(x)] != x) {
      // Path halving: x is hung on its grandparent during the walk, which shortens later searches
      // without changing the root.
      parent[static_cast<std::size_t>(x)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
      x = parent[static_cast<std::size_t>(x)];
    }
    return x;
  }
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// Edges compare by weight, then by their end points, so that every weight is
// distinct for the component merges.
bool edge_less(double w1, std::int32_t a1, std::int32_t b1, double w2, std::int32_t a2, std::int32_t b2) {
  // Taking the smaller end first makes the direction irrelevant: weight 2 between 5 and 3 compares
  // as (2, 3, 5), just like 3 and 5.
  return std::make_tuple(w1, std::min(a1, b1), std::max(a1, b1)) <
         std::make_tuple(w2, std::min(a2, b2), std::max(a2, b2));
}

}  // namespace

std::vector<double> core_distances(std::span<const double> points, int dim, int min_samples) {
  const std::size_t n = points.size() / static_cast<std::size_t>(dim);
  // Keeps k within 1 to n. With 4 points and min_samples 10, k is 4 and the core distance reaches
  // the farthest point; with min_samples 0 or 1 it is 0, the point's distance to itself.
  const int k = std::max(1, std::min<int>(min_samples, static_cast<int>(n)));
  KdTree tree(points, dim);
  std::vector<std::int32_t> idx;
  std::vector<double> dist;
  tree.knn_all(k, idx, dist);
  std::vector<double> core(n);
  // Rows are ascending, so the last of the k entries is the k-th nearest distance.
  for (std::size_t i = 0; i < n; ++i) core[i] = dist[i * static_cast<std::size_t>(k) + static_cast<std::size_t>(k - 1)];
  return core;
}

// Works in Boruvka rounds: each component looks for its lightest edge to another component, then
// the edges found are joined. As each component takes part in a merge, their number at least
// halves per round. The core vector must belong to the same points in the same order.
std::vector<Edge> mutual_reachability_mst(std::span<const double> points, int dim, const std::vector<double>& core) {
  const std::size_t n = core.size();
  std::vector<Edge> tree_edges;
  if (n < 2) return tree_edges;
  KdTree tree(points, dim);
  const auto& nodes = tree.nodes();
  const auto& order = tree.order();
  // Smallest core distance under each node: a lower bound for its points.
  std::vector<double> min_core(nodes.size(), kInf);
  for (std::size_t v = nodes.size(); v-- > 0;) {
    for (std::int32_t i = nodes[v].begin; i < nodes[v].end; ++i)
      min_core[v] = std::min(min_core[v], core[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])]);
  }
  UnionFind uf(n);
  std::vector<std::int32_t> comp(n);
  std::vector<std::int32_t> node_comp(nodes.size());
  std::size_t components = n;
  struct Best {
    double w = kInf;
    std::int32_t a = -1, b = -1;
  };
  std::vector<Best> best(n);
  std::vector<std::int32_t> stack;
  while (components > 1) {
    // Component ids are frozen for the whole round, so the searches and node_comp agree with each
    // other while best is being filled.
    for (std::size_t i = 0; i < n; ++i) comp[i] = uf.find(static_cast<std::int32_t>(i));
    // A node whose points all share one component is skipped by that component's searches.
    for (std::size_t v = nodes.size(); v-- > 0;) {
      const auto& nd = nodes[v];
      if (nd.left < 0) {
        std::int32_t c = comp[static_cast<std::size_t>(order[static_cast<std::size_t>(nd.begin)])];
        for (std::int32_t i = nd.begin; i < nd.end && c >= 0; ++i)
          if (comp[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] != c) c = -1;
        node_comp[v] = c;
      } else {
        // Walking the nodes backwards relies on children being stored after their parent, so both
        // values are ready here. Mixed nodes carry -1, which matches no component, and are
        // therefore searched.
        const auto l = node_comp[static_cast<std::size_t>(nd.left)], r = node_comp[static_cast<std::size_t>(nd.right)];
        node_comp[v] = l == r ? l : -1;
      }
    }
    for (auto& b : best) b = Best{};
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t ci = comp[i];
      Best& cb = best[static_cast<std::size_t>(ci)];
      // No edge from i can weigh less than its own core distance. Equality goes on, because the
      // end points may still win the tie.
      if (core[i] > cb.w) continue;
      const double* q = tree.point(static_cast<std::int32_t>(i));
      // Starting from the component's best weight instead of infinity lets earlier points prune
      // the search for this one.
      double bound = cb.w;
      std::int32_t cand = -1;
      stack.assign(1, 0);
      while (!stack.empty()) {
        const auto v = static_cast<std::size_t>(stack.back());
        stack.pop_back();
        if (node_comp[v] == ci) continue;
        const auto& nd = nodes[v];
        // The largest of three lower bounds on the mutual reachability of any point in the node,
        // so skipping a node above the bound loses no lighter edge.
        const double lb = std::max({core[i], std::sqrt(tree.box_dist2(nd, q)), min_core[v]});
        if (lb > bound) continue;
        if (nd.left < 0) {
          for (std::int32_t t = nd.begin; t < nd.end; ++t) {
            const std::int32_t j = order[static_cast<std::size_t>(t)];
            if (comp[static_cast<std::size_t>(j)] == ci) continue;
            const double m =
                std::max({core[i], core[static_cast<std::size_t>(j)], std::sqrt(tree.dist2(q, tree.point(j)))});
            // Until there is a candidate there are no end points to compare, so an equal weight is
            // accepted; after that, ties go to the smaller pair.
            if (cand < 0 ? m <= bound
                         : edge_less(m, static_cast<std::int32_t>(i), j, bound, static_cast<std::int32_t>(i), cand)) {
              bound = m;
              cand = j;
            }
          }
          continue;
        }
        const auto& l = nodes[static_cast<std::size_t>(nd.left)];
        const auto& r = nodes[static_cast<std::size_t>(nd.right)];
        // The nearer child is pushed last and so popped first, which tends to lower the bound
        // before the farther one is tested.
        if (tree.box_dist2(l, q) < tree.box_dist2(r, q)) {
          stack.push_back(nd.right);
          stack.push_back(nd.left);
        } else {
          stack.push_back(nd.left);
          stack.push_back(nd.right);
        }
      }
      if (cand >= 0 && (cb.a < 0 || edge_less(bound, static_cast<std::int32_t>(i), cand, cb.w, cb.a, cb.b)))
        cb = Best{bound, static_cast<std::int32_t>(i), cand};
    }
    std::size_t merged = 0;
    for (std::size_t c = 0; c < n; ++c) {
      const Best& b = best[c];
      if (b.a < 0) continue;
      // Two components often pick the same edge. The roots are looked up again after each merge,
      // so the second pick finds them equal and adds no duplicate edge.
      const auto ra = uf.find(b.a), rb = uf.find(b.b);
      if (ra == rb) continue;
      uf.parent[static_cast<std::size_t>(ra)] = rb;
      tree_edges.push_back({b.a, b.b, b.w});
      --components;
      ++merged;
    }
    // Without a merge the next round would be the same as this one and the loop would not end.
    if (merged == 0) throw std::runtime_error("spanning tree search made no progress");
  }
  return tree_edges;
}

std::vector<int> fit_predict(std::span<const double> points, int dim, int min_cluster_size, int min_samples) {
  const std::size_t n = points.size() / static_cast<std::size_t>(dim);
  // Noise is the starting value, so points that reach no selected cluster, and a lone point, need
  // no further handling.
  std::vector<int> labels(n, -1);
  if (n < 2) return labels;
  const auto core = core_distances(points, dim, min_samples);
  auto edges = mutual_reachability_mst(points, dim, core);
  std::sort(edges.begin(), edges.end(),
            [](const Edge& x, const Edge& y) { return edge_less(x.weight, x.a, x.b, y.weight, y.a, y.b); });

  // Single linkage: merge k makes node n + k.
  const std::size_t total = 2 * n - 1;
  // For n = 4 there are 7 nodes: points 0 to 3, merges 4 to 6, and 6 is the root.
  std::vector<std::int32_t> left(total, -1), right(total, -1), size(total, 1);
  std::vector<double> height(total, 0.0);
  UnionFind uf(total);
  std::vector<std::int32_t> top(total);
  std::iota(top.begin(), top.end(), 0);
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const auto ra = uf.find(edges[k].a), rb = uf.find(edges[k].b);
    const auto node = static_cast<std::int32_t>(n + k);
    left[static_cast<std::size_t>(node)] = ra;
    right[static_cast<std::size_t>(node)] = rb;
    size[static_cast<std::size_t>(node)] = size[static_cast<std::size_t>(ra)] + size[static_cast<std::size_t>(rb)];
    height[static_cast<std::size_t>(node)] = edges[k].weight;
    // Both sides are hung under the new node, so find on a point returns the topmost merge that
    // contains it so far. This needs the edges in ascending order.
    uf.parent[static_cast<std::size_t>(ra)] = node;
    uf.parent[static_cast<std::size_t>(rb)] = node;
  }
  const auto root = static_cast<std::int32_t>(total - 1);

  // Condensed tree: clusters numbered from n (the root) upwards.
  struct Row {
    std::int32_t parent, child;
    double lambda;
    std::int32_t child_size;
  };
  std::vector<Row> rows;
  std::vector<std::int32_t> relabel(total, -1);
  relabel[static_cast<std::size_t>(root)] = static_cast<std::int32_t>(n);
  std::int32_t next_label = static_cast<std::int32_t>(n) + 1;
  const auto mcs = static_cast<std::int32_t>(min_cluster_size);
  // Density is the inverse of distance: 0.5 gives 2. Distance 0 gives the largest finite double,
  // so a cluster both born and left at that level adds 0 to its stability.
  auto lambda_of = [](double d) { return d > 0 ? 1.0 / d : std::numeric_limits<double>::max(); };
  // Records all points below v as leaving the cluster at one density. An explicit stack is used
  // because a hierarchy can be a chain almost n levels deep.
  auto leaves_under = [&](std::int32_t v, std::int32_t parent_label, double lambda) {
    std::vector<std::int32_t> st{v};
    while (!st.empty()) {
      const auto u = st.back();
      st.pop_back();
      if (u < static_cast<std::int32_t>(n)) {
        rows.push_back({parent_label, u, lambda, 1});
      } else {
        st.push_back(left[static_cast<std::size_t>(u)]);
        st.push_back(right[static_cast<std::size_t>(u)]);
      }
    }
  };
  // Parents are handled before their children, so a cluster's id is lower than those of its
  // descendants. The selection below depends on this order.
  std::vector<std::int32_t> queue{root};
  for (std::size_t qi = 0; qi < queue.size(); ++qi) {
    const auto v = queue[qi];
    if (v < static_cast<std::int32_t>(n)) continue;
    const auto l = left[static_cast<std::size_t>(v)], r = right[static_cast<std::size_t>(v)];
    const double lambda = lambda_of(height[static_cast<std::size_t>(v)]);
    const auto lc = size[static_cast<std::size_t>(l)], rc = size[static_cast<std::size_t>(r)];
    const auto me = relabel[static_cast<std::size_t>(v)];
    // With a minimum size of 5, a split into 8 and 6 starts two new clusters. In a split into 8
    // and 3, the 3 points drop out and the 8 keep the old label. In a split into 3 and 2, all
    // points drop out and the cluster ends.
    if (lc >= mcs && rc >= mcs) {
      relabel[static_cast<std::size_t>(l)] = next_label++;
      rows.push_back({me, relabel[static_cast<std::size_t>(l)], lambda, lc});
      relabel[static_cast<std::size_t>(r)] = next_label++;
      rows.push_back({me, relabel[static_cast<std::size_t>(r)], lambda, rc});
      queue.push_back(l);
      queue.push_back(r);
    } else if (lc < mcs && rc < mcs) {
      leaves_under(l, me, lambda);
      leaves_under(r, me, lambda);
    } else if (lc < mcs) {
      relabel[static_cast<std::size_t>(r)] = me;
      leaves_under(l, me, lambda);
      queue.push_back(r);
    } else {
      relabel[static_cast<std::size_t>(l)] = me;
      leaves_under(r, me, lambda);
      queue.push_back(l);
    }
  }

  // Stabilities and the excess-of-mass selection.
  const auto n_clusters_total = static_cast<std::size_t>(next_label) - n;
  // The root keeps birth 0. The arrays are indexed by cluster id minus n, which puts the root at
  // 0.
  std::vector<double> birth(n_clusters_total, 0.0), stability(n_clusters_total, 0.0);
  std::vector<std::vector<std::int32_t>> children(n_clusters_total);
  std::vector<std::int32_t> parent_of_cluster(n_clusters_total, -1);
  std::vector<std::int32_t> parent_of_point(n, -1);
  for (const Row& r : rows) {
    if (r.child_size > 1 || r.child >= static_cast<std::int32_t>(n)) {
      const auto c = static_cast<std::size_t>(r.child) - n;
      birth[c] = r.lambda;
      children[static_cast<std::size_t>(r.parent) - n].push_back(r.child);
      parent_of_cluster[c] = r.parent;
    } else {
      parent_of_point[static_cast<std::size_t>(r.child)] = r.parent;
    }
  }
  for (const Row& r : rows) {
    const auto p = static_cast<std::size_t>(r.parent) - n;
    const double l = std::min(r.lambda, std::numeric_limits<double>::max());
    // For example, a cluster born at 0.5 that loses 4 points at 2 and a child of 6 points at 1
    // scores 1.5 x 4 + 0.5 x 6 = 9.
    stability[p] += (l - birth[p]) * r.child_size;
  }
  std::vector<char> selected(n_clusters_total, 1);
  selected[0] = 0;  // the root is never a cluster of its own
  // Descending ids finish the children before their parent, so their stabilities already hold the
  // best total of their own subtrees.
  for (std::size_t c = n_clusters_total; c-- > 1;) {
    double sub = 0;
    for (auto ch : children[c]) sub += stability[static_cast<std::size_t>(ch) - n];
    // The children must be strictly better together; on a tie the parent stays. Their sum is then
    // passed up, so that ancestors compete with the best choice below them.
    if (!children[c].empty() && sub > stability[c]) {
      selected[c] = 0;
      stability[c] = sub;
    } else {
      // Keeping this cluster drops all its descendants, so selected clusters never contain one
      // another.
      std::vector<std::int32_t> st(children[c].begin(), children[c].end());
      while (!st.empty()) {
        const auto u = static_cast<std::size_t>(st.back()) - n;
        st.pop_back();
        selected[u] = 0;
        st.insert(st.end(), children[u].begin(), children[u].end());
      }
    }
  }
  std::map<std::size_t, int> label_of;
  // Labels follow ascending cluster ids and have no gaps, as the map's size before the insertion
  // is the next free number.
  for (std::size_t c = 1; c < n_clusters_total; ++c)
    if (selected[c]) label_of.emplace(c, static_cast<int>(label_of.size()));
  for (std::size_t i = 0; i < n; ++i) {
    // Climbs from the cluster the point dropped out of to the first selected ancestor. A point
    // that passes the root without finding one stays at -1.
    std::int32_t c = parent_of_point[i];
    while (c >= 0) {
      const auto ci = static_cast<std::size_t>(c) - n;
      if (selected[ci]) {
        labels[i] = label_of[ci];
        break;
      }
      c = parent_of_cluster[ci];
    }
  }
  return labels;
}

}  // namespace zorvela::analyzers::hdbscan
