/*
 * Lays points out in a few dimensions so that near neighbours stay near. fit_transform runs the
 * stages in order: neighbour search, a bandwidth for each point, a symmetric weighted graph, a fit
 * of the low-dimensional similarity curve, a spectral starting layout and a series of sampled pull
 * and push steps. Each stage passes plain vectors to the next, with points in row-major order.
 * Random draws come from generators seeded by the options, and the layout updates positions in
 * place on one thread, so the order of the edges matters to the result.
 */
#include "analyzers/umap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

#include <Eigen/Dense>

#include "analyzers/kdtree.h"

namespace zorvela::analyzers::umap {

namespace {

// A small fast generator for the layout's negative samples.
struct XorShift {
  std::uint64_t s;
  // Xorshift would stay at zero forever from a zero state; the added 1 makes seed 0 start from
  // state 1.
  explicit XorShift(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

}  // namespace

// The point itself counts towards k, which is why the bandwidth search below skips column 0.
Knn nearest_neighbors(std::span<const double> x, int dim, int k) {
  Knn knn;
  knn.k = k;
  KdTree tree(x, dim);
  tree.knn_all(k, knn.indices, knn.distances);
  return knn;
}

// Finds for each point a bandwidth at which the neighbour strengths exp(-(d - rho) / sigma) sum to
// log2(k). This adapts to density: points in sparse regions get wider bandwidths.
void smooth_knn_dist(const Knn& knn, std::vector<double>& sigmas, std::vector<double>& rhos) {
  const std::size_t k = static_cast<std::size_t>(knn.k);
  const std::size_t n = k ? knn.distances.size() / k : 0;
  const double target = std::log2(static_cast<double>(k));
  sigmas.assign(n, 0.0);
  rhos.assign(n, 0.0);
  double mean_all = 0;
  for (double d : knn.distances) mean_all += d;
  mean_all /= std::max<std::size_t>(1, knn.distances.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double* d = &knn.distances[i * k];
    double rho = 0;
    // Rows ascend, so the first positive distance is the nearest point that doesn't coincide. rho
    // stays 0 when all k coincide.
    for (std::size_t j = 0; j < k; ++j)
      if (d[j] > 0) {
        rho = d[j];
        break;
      }
    double lo = 0, hi = std::numeric_limits<double>::infinity(), mid = 1.0;
    // The sum grows with mid, so mid doubles until it overshoots and is then bisected. For
    // distances 0, 1, 2, 3 the target is 2 and rho is 1: mid = 1 gives 1.50, 2 gives 1.97 and 4
    // gives 2.39, so the next try is 3.
    for (int it = 0; it < 200; ++it) {
      double psum = 0;
      for (std::size_t j = 1; j < k; ++j) {
        const double t = d[j] - rho;
        psum += t > 0 ? std::exp(-(t / mid)) : 1.0;
      }
      if (std::fabs(psum - target) < 1e-7) break;
      if (psum > target) {
        hi = mid;
        mid = (lo + hi) / 2.0;
      } else {
        lo = mid;
        mid = std::isinf(hi) ? mid * 2 : (lo + hi) / 2.0;
      }
    }
    // A floor keeps rows of coincident points from a zero bandwidth.
    double mean_row = 0;
    for (std::size_t j = 0; j < k; ++j) mean_row += d[j];
    mean_row /= static_cast<double>(k);
    // When rho is 0 the mean of the row is 0 as well, so the overall mean supplies the scale.
    const double floor = 1e-3 * (rho > 0 ? mean_row : mean_all);
    sigmas[i] = std::max(mid, floor);
    rhos[i] = rho;
  }
}

// Turns one-sided neighbour lists into a symmetric graph that stores each edge in both directions,
// sorted by row and column. spectral_layout relies on that symmetry.
Graph fuzzy_simplicial_set(const Knn& knn, const std::vector<double>& sigmas, const std::vector<double>& rhos) {
  const std::size_t k = static_cast<std::size_t>(knn.k);
  const std::size_t n = sigmas.size();
  // Directed strengths, then the union through a sorted edge list.
  struct E {
    std::int32_t r, c;
    double w;
    bool transposed = false;
  };
  std::vector<E> edges;
  edges.reserve(n * k * 2);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      const std::int32_t c = knn.indices[i * k + j];
      if (c < 0 || c == static_cast<std::int32_t>(i)) continue;
      const double t = knn.distances[i * k + j] - rhos[i];
      // Anything no further than rho gets full strength, which ties each point firmly to its
      // nearest neighbour even in sparse regions.
      const double w = (t <= 0 || sigmas[i] == 0) ? 1.0 : std::exp(-(t / sigmas[i]));
      edges.push_back({static_cast<std::int32_t>(i), c, w});
    }
  }
  std::vector<E> both;
  both.reserve(edges.size() * 2);
  // Entering each edge both ways brings the strengths i to j and j to i together under one row and
  // column after sorting; the flag tells them apart.
  for (const E& e : edges) {
    both.push_back({e.r, e.c, e.w, false});
    both.push_back({e.c, e.r, e.w, true});
  }
  std::sort(both.begin(), both.end(), [](const E& a, const E& b) { return a.r != b.r ? a.r < b.r : a.c < b.c; });
  Graph g;
  for (std::size_t i = 0; i < both.size();) {
    std::size_t j = i;
    double p = 0, pt = 0;
    while (j < both.size() && both[j].r == both[i].r && both[j].c == both[i].c) {
      (both[j].transposed ? pt : p) = both[j].w;
      ++j;
    }
    // Joins the two strengths as a probabilistic union: 0.5 and 0.4 give 0.7, and an edge present
    // one way keeps its own strength.
    const double w = p + pt - p * pt;
    if (w > 0) {
      g.rows.push_back(both[i].r);
      g.cols.push_back(both[i].c);
      g.weights.push_back(w);
    }
    i = j;
  }
  return g;
}

// Fits 1 / (1 + a x^(2b)) to a curve that is 1 up to min_dist and then decays exponentially at the
// scale of spread. spread must be positive, as it divides and sets the sampled range of 0 to 3 *
// spread.
std::pair<double, double> find_ab_params(double spread, double min_dist) {
  constexpr int kPoints = 300;
  std::vector<double> xs(kPoints), ys(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    xs[i] = spread * 3 * i / (kPoints - 1);
    ys[i] = xs[i] < min_dist ? 1.0 : std::exp(-(xs[i] - min_dist) / spread);
  }
  auto residuals = [&](double a, double b, Eigen::VectorXd& r, Eigen::MatrixXd* jac) {
    for (int i = 0; i < kPoints; ++i) {
      const double x = xs[i];
      // x = 0 is handled apart because its logarithm is infinite, while the derivative with
      // respect to b tends to 0 there.
      const double p = x > 0 ? std::pow(x, 2 * b) : 0.0;
      const double den = 1 + a * p;
      r(i) = 1 / den - ys[i];
      if (jac) {
        (*jac)(i, 0) = -p / (den * den);
        (*jac)(i, 1) = x > 0 ? -a * p * 2 * std::log(x) / (den * den) : 0.0;
      }
    }
  };
  // Levenberg-Marquardt from (1, 1), as a least-squares curve fit starts.
  double a = 1, b = 1, lambda = 1e-3;
  Eigen::VectorXd r(kPoints), rn(kPoints);
  Eigen::MatrixXd jac(kPoints, 2);
  residuals(a, b, r, &jac);
  double cost = r.squaredNorm();
  for (int it = 0; it < 500; ++it) {
    const Eigen::Matrix2d jtj = jac.transpose() * jac;
    const Eigen::Vector2d g = jac.transpose() * r;
    Eigen::Matrix2d m = jtj;
    // Scaling the diagonal shortens the step. A small lambda gives nearly a Gauss-Newton step, a
    // large one a short, careful step downhill.
    m(0, 0) *= 1 + lambda;
    m(1, 1) *= 1 + lambda;
    const Eigen::Vector2d step = m.ldlt().solve(-g);
    residuals(a + step(0), b + step(1), rn, nullptr);
    const double nc = rn.squaredNorm();
    // A trial counts only when it lowers the cost; otherwise a, b and the Jacobian stay put and
    // the damping grows tenfold. A NaN cost compares false and is rejected the same way.
    if (nc < cost) {
      // Worked out before cost is overwritten, since it needs the old value.
      const bool done = cost - nc < 1e-15 * std::max(1.0, cost) && step.norm() < 1e-12;
      a += step(0);
      b += step(1);
      cost = nc;
      lambda = std::max(lambda / 10, 1e-12);
      residuals(a, b, r, &jac);
      if (done) break;
    } else {
      lambda *= 10;
      if (lambda > 1e12) break;
    }
  }
  return {a, b};
}

// Gives starting coordinates from the leading non-trivial eigenvectors of the graph, found by
// repeated multiplication instead of a dense decomposition of an n by n matrix.
std::vector<double> spectral_layout(const Graph& g, std::size_t n, int dim, std::uint64_t seed) {
  std::vector<double> degree(n, 0.0);
  for (std::size_t e = 0; e < g.weights.size(); ++e) degree[static_cast<std::size_t>(g.rows[e])] += g.weights[e];
  std::vector<double> inv_sqrt(n);
  // A point without weighted edges gets 0 instead of a division by zero.
  for (std::size_t i = 0; i < n; ++i) inv_sqrt[i] = degree[i] > 0 ? 1.0 / std::sqrt(degree[i]) : 0.0;
  std::vector<double> nw(g.weights.size());
  for (std::size_t e = 0; e < nw.size(); ++e)
    nw[e] =
        g.weights[e] * inv_sqrt[static_cast<std::size_t>(g.rows[e])] * inv_sqrt[static_cast<std::size_t>(g.cols[e])];
  // The trivial eigenvector of the normalised adjacency: D^(1/2) 1.
  Eigen::VectorXd v0(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) v0(static_cast<Eigen::Index>(i)) = std::sqrt(degree[i]);
  if (v0.norm() > 0) v0.normalize();
  // Subspace iteration on (I + D^-1/2 W D^-1/2) / 2, whose largest
  // eigenvalues belong to the Laplacian's smallest.
  const int p = std::min<int>(static_cast<int>(n) - 1, dim + 6);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0, 1);
  using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  RowMat q(static_cast<Eigen::Index>(n), p);
  for (Eigen::Index i = 0; i < q.size(); ++i) q.data()[i] = normal(rng);
  // Multiplies by walking the edges, so the cost follows their number. Shifting and halving moves
  // the eigenvalues from [-1, 1] to [0, 1], which stops large negative ones from winning the
  // iteration. in and out must be different matrices, as out is overwritten first.
  auto apply = [&](const RowMat& in, RowMat& out) {
    out = in * 0.5;
    for (std::size_t e = 0; e < nw.size(); ++e) out.row(g.rows[e]) += 0.5 * nw[e] * in.row(g.cols[e]);
  };
  // Removes the trivial direction on each pass, since it has the largest eigenvalue and rounding
  // would let it grow back. The QR step then keeps the columns from collapsing onto one vector.
  auto orthonormalize = [&](RowMat& m) {
    m -= v0 * (v0.transpose() * m);
    Eigen::MatrixXd cm = m;
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(cm);
    m = qr.householderQ() * Eigen::MatrixXd::Identity(m.rows(), m.cols());
  };
  orthonormalize(q);
  RowMat y;
  const int iterations = n > 20000 ? 60 : 200;
  for (int it = 0; it < iterations; ++it) {
    apply(q, y);
    q = y;
    orthonormalize(q);
  }
  apply(q, y);
  const Eigen::MatrixXd t = q.transpose() * y;
  // Solves the small p by p problem within the subspace. Averaging with the transpose removes the
  // asymmetry left by rounding and incomplete convergence.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(0.5 * (t + t.transpose()));
  // Eigenvalues ascend: the last `dim` are the largest.
  const Eigen::MatrixXd vecs = q * es.eigenvectors().rightCols(dim).rowwise().reverse();
  std::vector<double> out(n * static_cast<std::size_t>(dim));
  for (std::size_t i = 0; i < n; ++i)
    for (int d = 0; d < dim; ++d)
      out[i * static_cast<std::size_t>(dim) + static_cast<std::size_t>(d)] = vecs(static_cast<Eigen::Index>(i), d);
  return out;
}

std::vector<double> fit_transform(std::span<const double> x, int dim, const Options& o) {
  const std::size_t n = x.size() / static_cast<std::size_t>(dim);
  if (o.n_neighbors < 2) throw std::invalid_argument("n_neighbors must be greater than 1");
  if (o.min_dist < 0) throw std::invalid_argument("min_dist cannot be negative");
  if (o.min_dist > o.spread) throw std::invalid_argument("min_dist must be less than or equal to spread");
  if (n < 2) throw std::invalid_argument("UMAP needs at least two points");
  const int k = std::min<int>(o.n_neighbors, static_cast<int>(n));
  const Knn knn = nearest_neighbors(x, dim, k);
  std::vector<double> sigmas, rhos;
  smooth_knn_dist(knn, sigmas, rhos);
  Graph g = fuzzy_simplicial_set(knn, sigmas, rhos);
  const int n_epochs = o.n_epochs > 0 ? o.n_epochs : (n <= 10000 ? 500 : 200);
  const double wmax = g.weights.empty() ? 0.0 : *std::max_element(g.weights.begin(), g.weights.end());
  // Such an edge would wait longer than the whole run for its first sample. With wmax 1 and 500
  // epochs the cut is 0.002. Weights are zeroed, not erased, so they stay aligned with rows and
  // cols, and spectral_layout already sees the cut.
  for (double& w : g.weights)
    if (w < wmax / n_epochs) w = 0;
  const auto [a, b] = find_ab_params(o.spread, o.min_dist);
  const int nc = o.n_components;

  std::vector<double> emb = spectral_layout(g, n, nc, o.seed);
  double maxabs = 0;
  for (double v : emb) maxabs = std::max(maxabs, std::fabs(v));
  std::mt19937_64 rng(o.seed);
  std::normal_distribution<double> jitter(0, 1e-4);
  const double expansion = maxabs > 0 ? 10.0 / maxabs : 1.0;
  // The jitter separates points that start at the same place; the pull and push steps skip pairs
  // at distance zero.
  for (double& v : emb) v = v * expansion + jitter(rng);
  for (int d = 0; d < nc; ++d) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < n; ++i) {
      lo = std::min(lo, emb[i * nc + d]);
      hi = std::max(hi, emb[i * nc + d]);
    }
    // Each axis is stretched to 0 to 10 on its own. An axis without extent divides by 1 and
    // becomes all zeros.
    const double span = hi > lo ? hi - lo : 1.0;
    for (std::size_t i = 0; i < n; ++i) emb[i * nc + d] = 10.0 * (emb[i * nc + d] - lo) / span;
  }

  // Edges that keep a weight, with their sampling schedules.
  std::vector<std::int32_t> head, tail;
  std::vector<double> eps;
  for (std::size_t e = 0; e < g.weights.size(); ++e) {
    if (g.weights[e] <= 0) continue;
    head.push_back(g.rows[e]);
    tail.push_back(g.cols[e]);
    // The number of epochs between samples of an edge: the strongest edge is due every epoch, one
    // with a quarter of its weight every fourth.
    eps.push_back(wmax / g.weights[e]);
  }
  constexpr double kNegRate = 5.0;
  std::vector<double> next_sample(eps), next_neg(eps.size()), eps_neg(eps.size());
  for (std::size_t e = 0; e < eps.size(); ++e) {
    eps_neg[e] = eps[e] / kNegRate;
    next_neg[e] = eps_neg[e];
  }
  XorShift rand(o.seed);
  // The layout runs in single precision, which the curve needs no more than.
  std::vector<float> lay(emb.begin(), emb.end());
  const float fa = static_cast<float>(a), fb = static_cast<float>(b);
  auto clip = [](float v) { return v > 4.0f ? 4.0f : (v < -4.0f ? -4.0f : v); };
  std::vector<float> diff(static_cast<std::size_t>(nc));
  for (int epoch = 0; epoch < n_epochs; ++epoch) {
    // The step size falls linearly from 1 to 1 / n_epochs, so late epochs make fine adjustments.
    const float alpha = static_cast<float>(1.0 - static_cast<double>(epoch) / n_epochs);
    for (std::size_t e = 0; e < eps.size(); ++e) {
      if (next_sample[e] > epoch) continue;
      float* cur = &lay[static_cast<std::size_t>(head[e]) * nc];
      float* oth = &lay[static_cast<std::size_t>(tail[e]) * nc];
      float d2 = 0;
      for (int d = 0; d < nc; ++d) {
        diff[d] = cur[d] - oth[d];
        d2 += diff[d] * diff[d];
      }
      if (d2 > 0) {
        const float pb = std::pow(d2, fb);
        // Follows the fitted curve: d2 is already squared, so raising it to fb gives x^(2b). The
        // sign is negative, which draws both ends together.
        const float coeff = -2.0f * fa * fb * pb / d2 / (fa * pb + 1.0f);
        for (int d = 0; d < nc; ++d) {
          const float gr = clip(coeff * diff[d]) * alpha;
          cur[d] += gr;
          oth[d] -= gr;
        }
      }
      next_sample[e] += eps[e];
      // Pushes accrue at five per sample interval. With eps 5, eps_neg is 1: epoch 5 gives 4
      // pushes and moves next_neg to 5, then epoch 10 gives 5.
      const int n_neg = static_cast<int>((epoch - next_neg[e]) / eps_neg[e]);
      for (int p = 0; p < n_neg; ++p) {
        const auto kk = static_cast<std::size_t>(rand.next() % n);
        // Drawing the point itself uses up one of the pushes; it isn't redrawn.
        if (kk == static_cast<std::size_t>(head[e])) continue;
        const float* other = &lay[kk * nc];
        float q2 = 0;
        for (int d = 0; d < nc; ++d) {
          diff[d] = cur[d] - other[d];
          q2 += diff[d] * diff[d];
        }
        if (q2 <= 0) continue;
        // The 0.001 bounds the push at tiny distances. Only cur moves here, unlike the pull above,
        // which moves both ends.
        const float coeff = 2.0f * fb / ((0.001f + q2) * (fa * std::pow(q2, fb) + 1.0f));
        for (int d = 0; d < nc; ++d) cur[d] += clip(coeff * diff[d]) * alpha;
      }
      // Advances by the whole pushes due, so the fraction cut off by the cast carries over to the
      // next sample.
      next_neg[e] += n_neg * eps_neg[e];
    }
  }
  std::copy(lay.begin(), lay.end(), emb.begin());
  return emb;
}

}  // namespace zorvela::analyzers::umap
