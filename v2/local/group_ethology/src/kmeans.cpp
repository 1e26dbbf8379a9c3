/*
 * Scales pools of vectors to z values and groups them by k-means, each in two versions. One works
 * in 32-bit floats and follows NumPy's order of summation and random stream, the other in doubles
 * with Python's generator. Both clusterings seed their centroids by distance-weighted draws,
 * alternate assignment and averaging, and keep the restart with the smallest sum of squared
 * distances. The order of additions and of random draws is part of the result: changing either can
 * change the clusters for a given seed.
 */
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/numpy_sum.h"
#include "common/random.h"
#include "group_ethology/group_ethology.h"

namespace zorvela::group_ethology {

namespace {

// A pool as an n x d block of 32-bit floats, row-major.
struct Block {
  // The width comes from the first row and is 0 for an empty pool. Row pointers stay valid only
  // while the storage is not resized.
  std::size_t n = 0, d = 0;
  std::vector<float> v;
  const float* row(std::size_t i) const { return v.data() + i * d; }
};

Block to_block(const std::vector<Vector>& vectors) {
  Block b;
  b.n = vectors.size();
  b.d = b.n ? vectors[0].size() : 0;
  b.v.reserve(b.n * b.d);
  for (const auto& row : vectors) {
    // Rows lie end to end, so one of a different length would shift every row after it.
    if (row.size() != b.d) throw std::invalid_argument("every vector must have the same length");
    for (double x : row) b.v.push_back(static_cast<float>(x));
  }
  return b;
}

Vector widen(const float* p, std::size_t d) { return Vector(p, p + d); }

// Squared distance of two float rows, summed as NumPy sums a contiguous row.
inline float sq_dist32(const float* a, const float* b, std::size_t d, float* scratch) {
  if (d == 11) {
    // The window vectors' width, written out: eight lanes, then the last three in turn.
    float r[11];
    for (int k = 0; k < 11; ++k) {
      const float diff = a[k] - b[k];
      r[k] = diff * diff;
    }
    // Float addition is not associative, so this grouping must stay as written to give the same
    // last bits. The scratch buffer is used only for other widths, where it must hold d floats.
    float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    res += r[8];
    res += r[9];
    res += r[10];
    return res;
  }
  for (std::size_t k = 0; k < d; ++k) {
    const float diff = a[k] - b[k];
    scratch[k] = diff * diff;
  }
  return stats::pairwise_sum(scratch, d);
}

}  // namespace

Normalized normalize_pool(const std::vector<Vector>& raw) {
  if (raw.empty()) throw std::invalid_argument("cannot normalise an empty pool");
  const Block x = to_block(raw);
  const float count = static_cast<float>(x.n);
  std::vector<float> means(x.d, 0.0f), stds(x.d, 0.0f);
  // Column reductions run down the rows, one addition at a time.
  for (std::size_t i = 0; i < x.n; ++i)
    for (std::size_t k = 0; k < x.d; ++k) means[k] += x.row(i)[k];
  for (auto& m : means) m /= count;
  for (std::size_t i = 0; i < x.n; ++i)
    for (std::size_t k = 0; k < x.d; ++k) {
      // Needs the finished means, hence a second pass over the rows.
      const float dev = x.row(i)[k] - means[k];
      stds[k] += dev * dev;
    }
  for (auto& s : stds) {
    s = std::sqrt(s / count);
    // Avoids a division by zero. A column of 5, 5, 5 has mean 5 and deviation 0, so its z values
    // are 0 and its reported std is 1.
    if (s < 1e-9f) s = 1.0f;  // a feature that does not vary
  }
  Normalized out;
  out.normed.reserve(x.n);
  for (std::size_t i = 0; i < x.n; ++i) {
    Vector row(x.d);
    // Subtraction and division happen in single precision; only the quotient is widened.
    for (std::size_t k = 0; k < x.d; ++k) row[k] = static_cast<double>((x.row(i)[k] - means[k]) / stds[k]);
    out.normed.push_back(std::move(row));
  }
  out.means = widen(means.data(), x.d);
  out.stds = widen(stds.data(), x.d);
  return out;
}

Normalized normalize_pool_plain(const std::vector<Vector>& raw) {
  if (raw.empty()) throw std::invalid_argument("cannot normalise an empty pool");
  const std::size_t n = raw.size(), d = raw[0].size();
  Normalized out;
  out.means.assign(d, 0.0);
  out.stds.assign(d, 0.0);
  for (std::size_t k = 0; k < d; ++k) {
    double s = 0.0;
    for (const auto& v : raw) s += v[k];
    out.means[k] = s / static_cast<double>(n);
  }
  for (std::size_t k = 0; k < d; ++k) {
    double s = 0.0;
    for (const auto& v : raw) s += (v[k] - out.means[k]) * (v[k] - out.means[k]);
    // The floor plays the part that 1.0 has in normalize_pool: a constant column still gives z
    // values of 0, but its std is reported as 1e-9. For 2, 4, 6 the mean is 4, the std about 1.633
    // and the z values about -1.22, 0 and 1.22.
    out.stds[k] = std::max(1e-9, std::sqrt(s / static_cast<double>(n)));
  }
  for (const auto& v : raw) {
    Vector row(d);
    for (std::size_t k = 0; k < d; ++k) row[k] = (v[k] - out.means[k]) / out.stds[k];
    out.normed.push_back(std::move(row));
  }
  return out;
}

Clustering kmeans(const std::vector<Vector>& vectors, std::int64_t k, std::int64_t n_init, std::int64_t max_iter,
                  std::int64_t seed, bool array_library) {
  const auto n = static_cast<std::int64_t>(vectors.size());
  // Lowers k but does not raise it otherwise: 3 vectors with k = 5 run with 3. An empty list gives
  // 1, and kmeans_pure then throws.
  if (n < k) k = std::max<std::int64_t>(1, n);
  return array_library ? kmeans_numpy(vectors, k, n_init, max_iter, seed)
                       : kmeans_pure(vectors, k, n_init, max_iter, seed);
}

Clustering kmeans_numpy(const std::vector<Vector>& vectors, std::int64_t k, std::int64_t n_init, std::int64_t max_iter,
                        std::int64_t seed) {
  if (seed < 0 || seed > 4294967295LL) throw std::invalid_argument("Seed must be between 0 and 2**32 - 1");
  const Block x = to_block(vectors);
  const std::size_t n = x.n, d = x.d;
  // Created once, outside the loop, so each restart continues the stream where the one before
  // stopped, and adding a draw anywhere shifts all later ones.
  random::NumpyRandomState rng(static_cast<std::uint32_t>(seed));
  Clustering best;
  double best_inertia = std::numeric_limits<double>::infinity();
  std::vector<float> scratch(d), dists(n), centres, next_centres, sums;
  std::vector<double> probs(n);
  std::vector<std::int64_t> assigns(n);
  std::vector<std::size_t> counts;
  for (std::int64_t trial = 0; trial < n_init; ++trial) {
    const std::int64_t first = rng.randint(static_cast<std::int64_t>(n));
    centres.assign(x.row(static_cast<std::size_t>(first)), x.row(static_cast<std::size_t>(first)) + d);
    std::size_t chosen = 1;
    for (std::int64_t c = 1; c < k; ++c) {
      // Each vector's weight is its squared distance to the nearest centroid chosen so far.
      // Distances 0, 1, 3 give probabilities 0, 0.25, 0.75, so a vector already chosen cannot be
      // drawn again while others lie apart from it.
      for (std::size_t i = 0; i < n; ++i) {
        float m = std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < chosen; ++j)
          m = std::min(m, sq_dist32(x.row(i), centres.data() + j * d, d, scratch.data()));
        dists[i] = m;
      }
      const float total32 = stats::numpy_sum(dists.data(), n);
      const double total = total32;
      // The total is zero when every vector coincides with a chosen centroid; the draw is then
      // uniform instead of dividing by zero.
      if (total > 0) {
        for (std::size_t i = 0; i < n; ++i) probs[i] = static_cast<double>(dists[i] / total32);
      } else {
        for (std::size_t i = 0; i < n; ++i) probs[i] = 1.0 / static_cast<double>(n);
      }
      // The shares were divided in single precision and may not add up to 1 exactly, so they are
      // scaled again in double before the draw.
      const double sum = stats::numpy_sum(probs.data(), n);
      for (auto& p : probs) p /= sum;
      const auto idx = static_cast<std::size_t>(rng.choice(probs));
      centres.insert(centres.end(), x.row(idx), x.row(idx) + d);
      ++chosen;
    }
    const std::size_t kk = chosen;
    // Without one pass there would be no assignments to go with the centroids.
    if (max_iter < 1) throw std::invalid_argument("k-means needs at least one iteration");
    for (std::int64_t it = 0; it < max_iter; ++it) {
      for (std::size_t i = 0; i < n; ++i) {
        std::int64_t arg = 0;
        float m = std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < kk; ++j) {
          const float dist = sq_dist32(x.row(i), centres.data() + j * d, d, scratch.data());
          // The first centroid is taken unconditionally, so a valid index results even if the
          // distance is not a number. Equal distances go to the lower index.
          if (j == 0 || dist < m) m = dist, arg = static_cast<std::int64_t>(j);
        }
        assigns[i] = arg;
      }
      // Member sums run down the rows in order, one pass for every cluster at once.
      next_centres = centres;
      sums.assign(kk * d, 0.0f);
      counts.assign(kk, 0);
      for (std::size_t i = 0; i < n; ++i) {
        const auto j = static_cast<std::size_t>(assigns[i]);
        float* s = sums.data() + j * d;
        const float* row = x.row(i);
        for (std::size_t q = 0; q < d; ++q) s[q] += row[q];
        ++counts[j];
      }
      for (std::size_t j = 0; j < kk; ++j) {
        if (!counts[j]) continue;  // an empty cluster keeps its centroid
        for (std::size_t q = 0; q < d; ++q) next_centres[j * d + q] = sums[j * d + q] / static_cast<float>(counts[j]);
      }
      bool converged = true;
      // Every coordinate must have moved by no more than 1e-4 plus 1e-4 of its new size: at 2.0
      // the limit is 0.0003. The negated test makes a NaN count as not converged.
      for (std::size_t q = 0; q < kk * d && converged; ++q) {
        const float diff = std::fabs(centres[q] - next_centres[q]);
        const float tol = 1e-4f + 1e-4f * std::fabs(next_centres[q]);
        if (!(diff <= tol)) converged = false;
      }
      // Leaves before the swap, so the centroids kept are the very ones the current assignments
      // were measured against.
      if (converged) break;
      centres.swap(next_centres);
    }
    // Distances are measured afresh because the last swap may have moved the centroids since the
    // assignment step.
    for (std::size_t i = 0; i < n; ++i) {
      float m = std::numeric_limits<float>::infinity();
      for (std::size_t j = 0; j < kk; ++j)
        m = std::min(m, sq_dist32(x.row(i), centres.data() + j * d, d, scratch.data()));
      dists[i] = m;
    }
    const double inertia = stats::numpy_sum(dists.data(), n);
    // Strictly less, so the earliest of equal restarts wins. With n_init below 1 the loop does not
    // run and the result is empty.
    if (inertia < best_inertia) {
      best_inertia = inertia;
      best.assignments = assigns;
      best.centroids.clear();
      for (std::size_t j = 0; j < kk; ++j) best.centroids.push_back(widen(centres.data() + j * d, d));
    }
  }
  return best;
}

double sq_dist(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  // Extra values of the longer input are ignored: (1, 2, 3) against (1, 4) gives 4.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

Clustering kmeans_pure(const std::vector<Vector>& vectors, std::int64_t k, std::int64_t n_init, std::int64_t max_iter,
                       std::int64_t seed) {
  if (vectors.empty()) throw std::out_of_range("list index out of range");
  const std::size_t n = vectors.size(), d = vectors[0].size();
  Clustering best;
  double best_inertia = std::numeric_limits<double>::infinity();
  for (std::int64_t trial = 0; trial < n_init; ++trial) {
    // Restart seeds are consecutive, 42 to 49 with the defaults, so a restart's draws do not
    // depend on how many the earlier ones used.
    random::PyRandom rng(seed + trial);
    std::vector<Vector> c{vectors[rng.randbelow(n)]};
    std::vector<double> dists(n);
    for (std::int64_t step = 1; step < k; ++step) {
      double total = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        double m = std::numeric_limits<double>::infinity();
        for (const auto& centre : c) m = std::min(m, sq_dist(vectors[i], centre));
        dists[i] = m;
        total += m;
      }
      // No random number is drawn when all distances are zero; r is then 0 and the search below
      // stops at index 0.
      const double r = total > 0 ? rng.random() * total : 0.0;
      double cumulative = 0.0;
      // The last vector is the fallback in case the running sum ends below r. With distances 0, 1,
      // 3 and a draw of 0.5, r is 2, the sums run 0, 1, 4, and index 2 is chosen.
      std::size_t chosen = n - 1;
      for (std::size_t i = 0; i < n; ++i) {
        cumulative += dists[i];
        if (cumulative >= r) {
          chosen = i;
          break;
        }
      }
      c.push_back(vectors[chosen]);
    }
    if (k < 1 && max_iter >= 1) throw std::invalid_argument("min() arg is an empty sequence");
    std::vector<std::int64_t> assigns(n, 0), fresh(n);
    for (std::int64_t it = 0; it < max_iter; ++it) {
      for (std::size_t i = 0; i < n; ++i) {
        std::int64_t arg = 0;
        double m = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < c.size(); ++j) {
          const double dist = sq_dist(vectors[i], c[j]);
          if (j == 0 || dist < m) m = dist, arg = static_cast<std::int64_t>(j);
        }
        fresh[i] = arg;
      }
      // Stops when a pass changes no assignment, an exact test where kmeans_numpy uses a tolerance
      // on the centroids.
      if (fresh == assigns) break;
      assigns = fresh;
      for (std::size_t j = 0; j < c.size(); ++j) {
        Vector sums(d, 0.0);
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
          if (assigns[i] != static_cast<std::int64_t>(j)) continue;
          // The width is that of the first vector; a shorter one throws here before its missing
          // entries are read.
          if (vectors[i].size() < d) throw std::out_of_range("list index out of range");
          for (std::size_t q = 0; q < d; ++q) sums[q] += vectors[i][q];
          ++count;
        }
        // An empty cluster keeps its old centroid, which also avoids dividing by zero. Updating in
        // place is fine because assignments are fixed during this loop.
        if (!count) continue;
        for (auto& s : sums) s /= static_cast<double>(count);
        c[j] = std::move(sums);
      }
    }
    double inertia = 0.0;
    // Uses the stored assignments with the current centroids and does not search for the nearest
    // one again.
    for (std::size_t i = 0; i < n; ++i) inertia += sq_dist(vectors[i], c[static_cast<std::size_t>(assigns[i])]);
    if (inertia < best_inertia) {
      best_inertia = inertia;
      best.assignments = assigns;
      best.centroids = c;
    }
  }
  return best;
}

}  // namespace zorvela::group_ethology
