#pragma once
// A small variational autoencoder with its own training: dense layers with
// relu, the reparameterisation z = mu + exp(0.5 logvar) * eps, the loss
// recon + 0.001 * KL, backpropagation by hand and Adam.
#include <array>
#include <cstdint>
#include <random>

#include <Eigen/Core>

namespace zorvela::analyzers {

template <class S>
class Vae {
 public:
  using Mat = Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>;
  using Vec = Eigen::Matrix<S, Eigen::Dynamic, 1>;
  // Layers in order: encoder 1 (64), encoder 2 (32), z_mean, z_log_var,
  // decoder 1 (32), decoder 2 (64), reconstruction.
  static constexpr int kLayers = 7;
  struct Params {
    std::array<Mat, kLayers> w;  // out x in
    std::array<Vec, kLayers> b;
  };

  Vae(int input_dim, int latent_dim, std::uint64_t seed);

  int input_dim() const { return input_dim_; }
  int latent_dim() const { return latent_dim_; }
  Params& params() { return p_; }
  const Params& params() const { return p_; }

  // Loss of one batch (columns are windows) with the given noise; the
  // gradients go to `grad` when it is not null.
  S loss(const Mat& x, const Mat& eps, Params* grad) const;
  // One Adam step (lr 1e-3, beta 0.9 / 0.999, eps 1e-7) with these gradients.
  void adam_step(const Params& grad);
  // Epochs over shuffled batches of min(batch_size, N) (at least 1); returns
  // the last epoch's loss, averaged over its windows.
  S train(const Mat& x, int epochs, std::int64_t batch_size);
  // The latent means of all columns.
  Mat encode(const Mat& x) const;

 private:
  int input_dim_;
  int latent_dim_;
  Params p_;
  Params m_, v_;
  std::int64_t t_ = 0;
  std::mt19937_64 rng_;
};

extern template class Vae<float>;
extern template class Vae<double>;

}  // namespace zorvela::analyzers
