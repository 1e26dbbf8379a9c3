#pragma once
// A hidden Markov model with Gaussian emissions: Baum-Welch in log space over
// several independent sequences, Viterbi decoding and the log-likelihood.
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

namespace zorvela::analyzers {

class GaussianHmm {
 public:
  // covariance_type: "full", "diag", "spherical" or "tied"; any other is refused.
  GaussianHmm(int n_components, const std::string& covariance_type, int n_iter, std::uint64_t seed = 42,
              double tol = 1e-2);

  // X holds the rows of all sequences one after the other; lengths their row counts.
  void fit(const Eigen::MatrixXd& x, const std::vector<std::int64_t>& lengths);
  std::vector<int> predict(const Eigen::MatrixXd& x) const;
  double score(const Eigen::MatrixXd& x, const std::vector<std::int64_t>& lengths) const;

  int n_components() const { return k_; }
  const Eigen::VectorXd& startprob() const { return start_; }
  const Eigen::MatrixXd& transmat() const { return trans_; }
  const Eigen::MatrixXd& means() const { return means_; }                 // K x D
  const std::vector<Eigen::MatrixXd>& covars() const { return covars_; }  // K full D x D matrices
  // The log-likelihood before each parameter update of the last fit.
  const std::vector<double>& history() const { return history_; }

  // For tests: set the parameters directly.
  void set_parameters(Eigen::VectorXd start, Eigen::MatrixXd trans, Eigen::MatrixXd means,
                      std::vector<Eigen::MatrixXd> covars);

 private:
  Eigen::MatrixXd log_emissions(const Eigen::MatrixXd& x, Eigen::Index begin, Eigen::Index rows) const;

  int k_;
  std::string cov_type_;
  int n_iter_;
  std::uint64_t seed_;
  double tol_;
  Eigen::VectorXd start_;
  Eigen::MatrixXd trans_;
  Eigen::MatrixXd means_;
  std::vector<Eigen::MatrixXd> covars_;
  std::vector<double> history_;
};

}  // namespace zorvela::analyzers
