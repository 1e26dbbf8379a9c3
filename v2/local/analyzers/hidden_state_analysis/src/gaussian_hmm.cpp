/*
 * Trains and applies a Gaussian hidden Markov model by expectation-maximisation. fit seeds the
 * means with k-means, then alternates an E-step, run per sequence on a small thread pool, with an
 * M-step that rewrites the start, transition, mean and covariance members. predict and score only
 * read those members, so they need an earlier fit or set_parameters. All three take their per-row
 * densities from log_emissions, and their recursions stay in log space or shift by a maximum so
 * that long sequences do not underflow.
 */
#include "analyzers/gaussian_hmm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

namespace zorvela::analyzers {

namespace {

// Added to the diagonal of the starting covariance, so a feature that is constant over all rows
// still gives a matrix that can be factorised.
constexpr double kMinCovar = 1e-3;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Factoring out the maximum keeps the exponentials in range: for 1000 and 1000 it computes 1000 +
// log(2), about 1000.693, where exp(1000) would overflow. An infinite maximum is returned early,
// since subtracting it from itself would give NaN.
double log_sum_exp(const Eigen::Ref<const Eigen::VectorXd>& v) {
  const double m = v.maxCoeff();
  if (!std::isfinite(m)) return m;
  return m + std::log((v.array() - m).exp().sum());
}

// One greedy k-means++ start (each centre the best of a few candidates drawn
// by squared distance), then Lloyd passes until the centres settle. Returns
// the inertia (the summed squared distances to the nearest centre).
double kmeans_run(const Eigen::MatrixXd& x, int k, std::mt19937_64& rng, Eigen::MatrixXd& c) {
  const Eigen::Index n = x.rows();
  c.resize(k, x.cols());
  c.row(0) = x.row(static_cast<Eigen::Index>(rng() % static_cast<std::uint64_t>(n)));
  // Squared distance from each row to its nearest centre so far; it serves as the sampling weight
  // for the next centre.
  Eigen::VectorXd d2(n);
  for (Eigen::Index i = 0; i < n; ++i) d2(i) = (x.row(i) - c.row(0)).squaredNorm();
  // The number of candidates grows slowly with k: log(4) is about 1.39 and truncates to 1, giving
  // 3 trials, while k = 12 gives 4.
  const int trials = 2 + static_cast<int>(std::log(static_cast<double>(k)));
  Eigen::VectorXd candidate_d2(n), best_d2(n);
  for (int j = 1; j < k; ++j) {
    double best_potential = std::numeric_limits<double>::infinity();
    Eigen::Index best_pick = 0;
    for (int trial = 0; trial < trials; ++trial) {
      // Drawing r below the total and walking the running sum picks a row with probability
      // proportional to d2. The fallback to the last row covers a sum that rounding leaves just
      // short of r.
      std::uniform_real_distribution<double> u(0, d2.sum());
      double r = u(rng), acc = 0;
      Eigen::Index pick = n - 1;
      for (Eigen::Index i = 0; i < n; ++i) {
        acc += d2(i);
        if (acc >= r) {
          pick = i;
          break;
        }
      }
      // The distances that would result if this candidate became a centre; the candidate leaving
      // the smallest total wins.
      for (Eigen::Index i = 0; i < n; ++i) candidate_d2(i) = std::min(d2(i), (x.row(i) - x.row(pick)).squaredNorm());
      const double potential = candidate_d2.sum();
      if (potential < best_potential) {
        best_potential = potential;
        best_pick = pick;
        best_d2 = candidate_d2;
      }
    }
    c.row(j) = x.row(best_pick);
    d2 = best_d2;
  }
  std::vector<int> assign(static_cast<std::size_t>(n));
  double inertia = 0;
  // The loop stops once an update moves no centre, or after 300 passes. In the first case the
  // inertia, measured before the update, is exact for the returned centres.
  for (int it = 0; it < 300; ++it) {
    inertia = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
      Eigen::Index best;
      inertia += (c.rowwise() - x.row(i)).rowwise().squaredNorm().minCoeff(&best);
      assign[static_cast<std::size_t>(i)] = static_cast<int>(best);
    }
    Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(k, x.cols());
    Eigen::VectorXd cnt = Eigen::VectorXd::Zero(k);
    for (Eigen::Index i = 0; i < n; ++i) {
      sum.row(assign[static_cast<std::size_t>(i)]) += x.row(i);
      cnt(assign[static_cast<std::size_t>(i)]) += 1;
    }
    const Eigen::MatrixXd before = c;
    // A cluster that received no rows keeps its former centre, which avoids dividing by zero.
    for (int j = 0; j < k; ++j)
      if (cnt(j) > 0) c.row(j) = sum.row(j) / cnt(j);
    if ((c - before).squaredNorm() == 0) break;
  }
  return inertia;
}

// The initial means: the best of ten seeded k-means runs, as the model
// library's start does; a single run often settles on a split along the
// wrong feature and the training never leaves it.
Eigen::MatrixXd kmeans(const Eigen::MatrixXd& x, int k, std::uint64_t seed) {
  // All ten runs draw from this one generator, so they start differently while the same seed still
  // reproduces the same result.
  std::mt19937_64 rng(seed);
  Eigen::MatrixXd best, c;
  double best_inertia = std::numeric_limits<double>::infinity();
  for (int run = 0; run < 10; ++run) {
    const double inertia = kmeans_run(x, k, rng, c);
    if (inertia < best_inertia) {
      best_inertia = inertia;
      best = c;
    }
  }
  return best;
}

}  // namespace

GaussianHmm::GaussianHmm(int n_components, const std::string& covariance_type, int n_iter, std::uint64_t seed,
                         double tol)
    : k_(n_components), cov_type_(covariance_type), n_iter_(n_iter), seed_(seed), tol_(tol) {
  if (cov_type_ != "full" && cov_type_ != "diag" && cov_type_ != "spherical" && cov_type_ != "tied")
    throw std::invalid_argument("covariance_type must be one of 'spherical', 'tied', 'diag', 'full'");
  if (k_ < 1) throw std::invalid_argument("n_components must be at least 1");
}

// The number of states follows the start vector, so trans must be K x K, means K x D and covars K
// matrices of D x D; nothing is checked here.
void GaussianHmm::set_parameters(Eigen::VectorXd start, Eigen::MatrixXd trans, Eigen::MatrixXd means,
                                 std::vector<Eigen::MatrixXd> covars) {
  start_ = std::move(start);
  trans_ = std::move(trans);
  means_ = std::move(means);
  covars_ = std::move(covars);
  k_ = static_cast<int>(start_.size());
}

Eigen::MatrixXd GaussianHmm::log_emissions(const Eigen::MatrixXd& x, Eigen::Index begin, Eigen::Index rows) const {
  const Eigen::Index d = x.cols();
  Eigen::MatrixXd out(rows, k_);
  for (int k = 0; k < k_; ++k) {
    // With the covariance written as L times its transpose, the log determinant is twice the sum
    // of the logs of L's diagonal, and no explicit inverse is needed.
    Eigen::LLT<Eigen::MatrixXd> llt(covars_[static_cast<std::size_t>(k)]);
    const Eigen::MatrixXd l = llt.matrixL();
    const double log_det = 2.0 * l.diagonal().array().log().sum();
    const double c = -0.5 * (static_cast<double>(d) * std::log(2 * M_PI) + log_det);
    Eigen::MatrixXd diff = (x.middleRows(begin, rows).rowwise() - means_.row(k)).transpose();
    // Solving with L whitens the differences, so their squared column norms are Mahalanobis
    // distances. For one feature with variance 4 and a difference of 2, L is 2, the solved value
    // is 1, and the log density is about -1.612 - 0.5 = -2.112.
    l.triangularView<Eigen::Lower>().solveInPlace(diff);
    out.col(k) = (c - 0.5 * diff.colwise().squaredNorm().array()).transpose();
  }
  return out;
}

void GaussianHmm::fit(const Eigen::MatrixXd& x, const std::vector<std::int64_t>& lengths) {
  const Eigen::Index n = x.rows(), d = x.cols();
  if (std::accumulate(lengths.begin(), lengths.end(), std::int64_t{0}) != n)
    throw std::invalid_argument("lengths must add up to the number of rows");
  // As k_ is at least 1, this also rules out empty input before k-means draws its first row.
  if (n < k_) throw std::invalid_argument("n_samples should be at least n_components");
  means_ = kmeans(x, k_, seed_);
  const Eigen::RowVectorXd mu = x.colwise().mean();
  const Eigen::MatrixXd centred = x.rowwise() - mu;
  Eigen::MatrixXd cv = centred.transpose() * centred / static_cast<double>(std::max<Eigen::Index>(n - 1, 1));
  // Every state starts from the covariance of the whole data, so at first the states differ only
  // in their means.
  cv += kMinCovar * Eigen::MatrixXd::Identity(d, d);
  covars_.assign(static_cast<std::size_t>(k_), cv);
  if (cov_type_ == "diag")
    for (auto& c : covars_) c = Eigen::MatrixXd(cv.diagonal().asDiagonal());
  if (cov_type_ == "spherical")
    for (auto& c : covars_) c = cv.diagonal().mean() * Eigen::MatrixXd::Identity(d, d);
  // Uniform starts leave no entry at zero. That matters for the transitions, because the E-step
  // multiplies by the old value and a zero could never grow again.
  start_ = Eigen::VectorXd::Constant(k_, 1.0 / k_);
  trans_ = Eigen::MatrixXd::Constant(k_, k_, 1.0 / k_);
  history_.clear();

  // Offsets of the sequences, for the E-step's workers.
  std::vector<Eigen::Index> offsets;
  {
    Eigen::Index b = 0;
    for (const auto len : lengths) {
      offsets.push_back(b);
      b += static_cast<Eigen::Index>(len);
    }
  }
  // Expected counts of one sequence: state weights, first-row weights, weighted sums of rows and
  // of their outer products, transitions, and the log-likelihood.
  struct Stats {
    Eigen::VectorXd post, start;
    Eigen::MatrixXd obs, trans;
    std::vector<Eigen::MatrixXd> obs2;
    double ll = 0;
  };
  const int K = k_;
  for (int iter = 0; iter < n_iter_; ++iter) {
    const Eigen::VectorXd log_start = start_.array().log().matrix();
    // One sequence's expectations, in log space: each step shifts by its
    // maximum and multiplies with the transition matrix in linear space.
    auto e_step = [&](std::size_t s, Stats& st) {
      const auto len = static_cast<Eigen::Index>(lengths[s]);
      if (len == 0) return;
      const Eigen::Index begin = offsets[s];
      const Eigen::MatrixXd lb = log_emissions(x, begin, len);
      // fa(j, t) is the log probability of the rows up to t with state j at t; ba(j, t) is that of
      // the rows after t, given state j at t.
      Eigen::MatrixXd fa(K, len), ba(K, len);  // column per time step
      std::vector<double> buf(static_cast<std::size_t>(K)), out(static_cast<std::size_t>(K));
      for (int j = 0; j < K; ++j) fa(j, 0) = log_start(j) + lb(0, j);
      for (Eigen::Index t = 1; t < len; ++t) {
        double m = fa(0, t - 1);
        for (int i = 1; i < K; ++i) m = std::max(m, fa(i, t - 1));
        // Shifting by the column's maximum keeps at least one term at 1: -1000 and -1001 become 1
        // and about 0.368, where direct exponentials would both underflow to 0. The shift m is
        // added back after the logarithm.
        for (int i = 0; i < K; ++i) buf[static_cast<std::size_t>(i)] = std::exp(fa(i, t - 1) - m);
        for (int j = 0; j < K; ++j) {
          double p = 0;
          for (int i = 0; i < K; ++i) p += buf[static_cast<std::size_t>(i)] * trans_(i, j);
          fa(j, t) = std::log(p) + m + lb(t, j);
        }
      }
      // No rows follow the last one, so its backward value is log(1).
      for (int j = 0; j < K; ++j) ba(j, len - 1) = 0;
      for (Eigen::Index t = len - 2; t >= 0; --t) {
        double m = lb(t + 1, 0) + ba(0, t + 1);
        for (int j = 1; j < K; ++j) m = std::max(m, lb(t + 1, j) + ba(j, t + 1));
        for (int j = 0; j < K; ++j) buf[static_cast<std::size_t>(j)] = std::exp(lb(t + 1, j) + ba(j, t + 1) - m);
        for (int i = 0; i < K; ++i) {
          double p = 0;
          for (int j = 0; j < K; ++j) p += trans_(i, j) * buf[static_cast<std::size_t>(j)];
          ba(i, t) = std::log(p) + m;
        }
      }
      const double seq_ll = log_sum_exp(fa.col(len - 1));
      st.ll += seq_ll;
      // gamma(t, k) is the probability of state k at row t given the whole sequence; dividing by
      // the sequence likelihood makes each row sum to 1.
      Eigen::MatrixXd gamma(len, K);
      for (Eigen::Index t = 0; t < len; ++t)
        for (int k = 0; k < K; ++k) gamma(t, k) = std::exp(fa(k, t) + ba(k, t) - seq_ll);
      st.post += gamma.colwise().sum().transpose();
      st.start += gamma.row(0).transpose();
      const auto xs = x.middleRows(begin, len);
      st.obs.noalias() += gamma.transpose() * xs;
      for (int k = 0; k < K; ++k)
        st.obs2[static_cast<std::size_t>(k)].noalias() +=
            xs.transpose() * (xs.array().colwise() * gamma.col(k).array()).matrix();
      // Adds the expected transitions between t and t + 1. A sequence of one row adds none.
      for (Eigen::Index t = 0; t + 1 < len; ++t) {
        double m1 = fa(0, t), m2 = lb(t + 1, 0) + ba(0, t + 1);
        for (int i = 1; i < K; ++i) {
          m1 = std::max(m1, fa(i, t));
          m2 = std::max(m2, lb(t + 1, i) + ba(i, t + 1));
        }
        // m1, m2 and seq_ll can each be far outside the range of exp, so they are combined first
        // and exponentiated once.
        const double c = std::exp(m1 + m2 - seq_ll);
        for (int i = 0; i < K; ++i) buf[static_cast<std::size_t>(i)] = std::exp(fa(i, t) - m1) * c;
        for (int j = 0; j < K; ++j) out[static_cast<std::size_t>(j)] = std::exp(lb(t + 1, j) + ba(j, t + 1) - m2);
        for (int i = 0; i < K; ++i)
          for (int j = 0; j < K; ++j)
            st.trans(i, j) += buf[static_cast<std::size_t>(i)] * trans_(i, j) * out[static_cast<std::size_t>(j)];
      }
    };
    // Sequences are independent: a few workers share them, each with its own sums.
    const std::size_t workers =
        std::min<std::size_t>({4, lengths.size(), std::max(1u, std::thread::hardware_concurrency())});
    // One slot per sequence rather than per worker: a worker writes only to the slot whose index
    // it claimed, so the sums need no lock.
    std::vector<Stats> stats(lengths.size());
    for (auto& st : stats) {
      st.post = Eigen::VectorXd::Zero(K);
      st.start = Eigen::VectorXd::Zero(K);
      st.obs = Eigen::MatrixXd::Zero(K, d);
      st.trans = Eigen::MatrixXd::Zero(K, K);
      st.obs2.assign(static_cast<std::size_t>(K), Eigen::MatrixXd::Zero(d, d));
    }
    // fetch_add hands out each index once, so a worker that finishes a short sequence simply takes
    // the next.
    std::atomic<std::size_t> next{0};
    // An exception leaving a thread's function would end the program, so it is stored and rethrown
    // by the calling thread once all workers are joined.
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&](std::size_t) {
      try {
        for (std::size_t s; (s = next.fetch_add(1)) < lengths.size();) e_step(s, stats[s]);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        failure = std::current_exception();
      }
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread does a worker's share itself.
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work, w);
    work(0);
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    // Summed in sequence order: the result does not depend on the workers.
    Eigen::VectorXd post = Eigen::VectorXd::Zero(K), start_acc = Eigen::VectorXd::Zero(K);
    Eigen::MatrixXd obs = Eigen::MatrixXd::Zero(K, d), trans_acc = Eigen::MatrixXd::Zero(K, K);
    std::vector<Eigen::MatrixXd> obs2(static_cast<std::size_t>(K), Eigen::MatrixXd::Zero(d, d));
    double ll = 0;
    for (const auto& st : stats) {
      post += st.post;
      start_acc += st.start;
      obs += st.obs;
      trans_acc += st.trans;
      for (int k = 0; k < K; ++k) obs2[static_cast<std::size_t>(k)] += st.obs2[static_cast<std::size_t>(k)];
      ll += st.ll;
    }
    history_.push_back(ll);
    // M-step.
    start_ = start_acc / start_acc.sum();
    for (int i = 0; i < k_; ++i) {
      // A state with no expected outgoing transitions keeps its previous row instead of being
      // divided by zero.
      const double s = trans_acc.row(i).sum();
      if (s > 0) trans_.row(i) = trans_acc.row(i) / s;
    }
    Eigen::MatrixXd tied = Eigen::MatrixXd::Zero(d, d);
    for (int k = 0; k < k_; ++k) {
      // The floor lets a state that attracted no weight divide cleanly; its weighted sums are
      // zero, so its mean becomes zero rather than NaN.
      const double w = std::max(post(k), 1e-10);
      means_.row(k) = obs.row(k) / w;
      // Mean of the outer products minus the outer product of the mean: values 1 and 3 with equal
      // weight give 5 - 2 * 2 = 1.
      Eigen::MatrixXd c = obs2[static_cast<std::size_t>(k)] / w - means_.row(k).transpose() * means_.row(k);
      if (cov_type_ == "tied")
        tied += obs2[static_cast<std::size_t>(k)] - post(k) * means_.row(k).transpose() * means_.row(k);
      if (cov_type_ == "diag") c = Eigen::MatrixXd(c.diagonal().asDiagonal());
      if (cov_type_ == "spherical") c = c.diagonal().mean() * Eigen::MatrixXd::Identity(d, d);
      covars_[static_cast<std::size_t>(k)] = c;
    }
    // The tied sum holds the scatter of all states, and the state weights of each row add up to 1,
    // so the divisor is the number of rows.
    if (cov_type_ == "tied")
      for (auto& c : covars_) c = tied / static_cast<double>(n);
    // A state that collapses onto one point keeps a small spread.
    for (auto& c : covars_)
      for (Eigen::Index i = 0; i < d; ++i) c(i, i) = std::max(c(i, i), 1e-6);
    // A fall in likelihood stops the training too. With the default tolerance, going from -500.000
    // to -499.995 gains 0.005 and ends the loop, after the parameters have already been updated.
    if (history_.size() >= 2 && history_.back() - history_[history_.size() - 2] < tol_) break;
  }
}

// Finds the single most likely state path, which can differ from picking the likeliest state row
// by row. All rows count as one sequence, so callers must pass sequences separately.
std::vector<int> GaussianHmm::predict(const Eigen::MatrixXd& x) const {
  const Eigen::Index len = x.rows();
  std::vector<int> path(static_cast<std::size_t>(len));
  if (len == 0) return path;
  const Eigen::MatrixXd lb = log_emissions(x, 0, len);
  // Zero probabilities become minus infinity here, which keeps a forbidden step from beating any
  // finite one.
  const Eigen::MatrixXd log_trans = trans_.array().log().matrix();
  Eigen::MatrixXd delta(len, k_);
  // Row t stores the best predecessor of each state at t. Row 0 is never filled, and the walk back
  // stops before reading it.
  Eigen::MatrixXi back(len, k_);
  delta.row(0) = start_.array().log().matrix().transpose() + lb.row(0);
  for (Eigen::Index t = 1; t < len; ++t)
    for (int j = 0; j < k_; ++j) {
      Eigen::Index best;
      const double v = (delta.row(t - 1).transpose() + log_trans.col(j)).maxCoeff(&best);
      delta(t, j) = v + lb(t, j);
      back(t, j) = static_cast<int>(best);
    }
  Eigen::Index last;
  delta.row(len - 1).maxCoeff(&last);
  path[static_cast<std::size_t>(len - 1)] = static_cast<int>(last);
  for (Eigen::Index t = len - 1; t > 0; --t)
    path[static_cast<std::size_t>(t - 1)] = back(t, path[static_cast<std::size_t>(t)]);
  return path;
}

// Runs only the forward half of the E-step, in sequence order. The lengths must not run past the
// rows of x, as they are not checked against them here.
double GaussianHmm::score(const Eigen::MatrixXd& x, const std::vector<std::int64_t>& lengths) const {
  double ll = 0;
  Eigen::Index begin = 0;
  for (const auto len64 : lengths) {
    const auto len = static_cast<Eigen::Index>(len64);
    if (len == 0) continue;
    const Eigen::MatrixXd lb = log_emissions(x, begin, len);
    Eigen::RowVectorXd fa = start_.array().log().matrix().transpose() + lb.row(0);
    for (Eigen::Index t = 1; t < len; ++t) {
      const double m = fa.maxCoeff();
      // One row-vector product replaces the inner loops of fit: entry j sums the shifted
      // probabilities of all states moving to j.
      const Eigen::RowVectorXd p = (fa.array() - m).exp().matrix() * trans_;
      fa = (p.array().log() + m).matrix() + lb.row(t);
    }
    ll += log_sum_exp(fa.transpose());
    begin += len;
  }
  return ll;
}

}  // namespace zorvela::analyzers
