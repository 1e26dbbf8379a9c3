/*
 * Does the arithmetic of the autoencoder: the constructor draws the weights, loss runs the network
 * and works out the gradients, and train calls loss and then adam_step for each batch. Matrices
 * hold one window per column throughout. A single generator serves weights, shuffling and noise,
 * so the order of the draws is part of what a seed fixes. encode repeats the encoder half of loss
 * up to the means, and the two must change together.
 */
#include "analyzers/vae.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zorvela::analyzers {

namespace {

constexpr std::array<int, 7> kOut = {64, 32, -1, -1, 32, 64, -2};  // -1 latent, -2 input

template <class M>
void relu(M& m) {
  m = m.cwiseMax(typename M::Scalar(0));
}

}  // namespace

template <class S>
Vae<S>::Vae(int input_dim, int latent_dim, std::uint64_t seed)
    : input_dim_(input_dim), latent_dim_(latent_dim), rng_(seed) {
  // Layers 2 and 3 both read the 32 outputs of layer 1, side by side, so an entry here is not
  // always the output size of the layer before.
  const std::array<int, 7> in = {input_dim, 64, 32, 32, latent_dim, 32, 64};
  for (int l = 0; l < kLayers; ++l) {
    const int out = kOut[l] == -1 ? latent_dim : kOut[l] == -2 ? input_dim : kOut[l];
    // Glorot-uniform weights, zero biases: the usual start for dense layers.
    const double limit = std::sqrt(6.0 / (in[l] + out));
    // For the first layer with 9 inputs and 64 outputs the limit is sqrt(6 / 73), about 0.287.
    std::uniform_real_distribution<double> u(-limit, limit);
    p_.w[l].resize(out, in[l]);
    for (Eigen::Index i = 0; i < p_.w[l].size(); ++i) p_.w[l].data()[i] = static_cast<S>(u(rng_));
    p_.b[l] = Vec::Zero(out);
    m_.w[l] = Mat::Zero(out, in[l]);
    v_.w[l] = Mat::Zero(out, in[l]);
    m_.b[l] = Vec::Zero(out);
    v_.b[l] = Vec::Zero(out);
  }
}

// x needs at least one column, as the sums are divided by the column count, and eps must be
// latent_dim by that count. Gradients are assigned, not added, so one Params can be reused from
// batch to batch.
template <class S>
S Vae<S>::loss(const Mat& x, const Mat& eps, Params* g) const {
  const auto& w = p_.w;
  const auto& b = p_.b;
  const S B = static_cast<S>(x.cols());
  Mat h1 = (w[0] * x).colwise() + b[0];
  relu(h1);
  Mat h2 = (w[1] * h1).colwise() + b[1];
  relu(h2);
  const Mat mu = (w[2] * h2).colwise() + b[2];
  const Mat lv = (w[3] * h2).colwise() + b[3];
  const Mat s = (lv.array() * S(0.5)).exp().matrix();
  const Mat z = mu + s.cwiseProduct(eps);
  Mat d1 = (w[4] * z).colwise() + b[4];
  relu(d1);
  Mat d2 = (w[5] * d1).colwise() + b[5];
  relu(d2);
  const Mat xh = (w[6] * d2).colwise() + b[6];
  const Mat diff = xh - x;
  // Summed over the features and averaged over the windows only.
  const S recon = diff.squaredNorm() / B;
  const Mat elv = lv.array().exp().matrix();
  // Zero when mu and lv are both 0, since 1 + 0 - 0 - 1 = 0.
  const S kl = S(-0.5) * (S(1) + lv.array() - mu.array().square() - elv.array()).sum() / B;
  const S total = recon + S(0.001) * kl;
  if (!g) return total;

  Mat dxh = diff * (S(2) / B);
  g->w[6].noalias() = dxh * d2.transpose();
  g->b[6] = dxh.rowwise().sum();
  // The mask reads d2 after relu, which is positive exactly where the input was, so a unit at 0
  // passes no gradient.
  Mat dd2 = (w[6].transpose() * dxh).cwiseProduct((d2.array() > 0).template cast<S>().matrix());
  g->w[5].noalias() = dd2 * d1.transpose();
  g->b[5] = dd2.rowwise().sum();
  Mat dd1 = (w[5].transpose() * dd2).cwiseProduct((d1.array() > 0).template cast<S>().matrix());
  g->w[4].noalias() = dd1 * z.transpose();
  g->b[4] = dd1.rowwise().sum();
  const Mat dz = w[4].transpose() * dd1;
  // The second term is the derivative of the weighted KL part, 0.001 * 0.5 * 2 * mu / B.
  const Mat dmu = dz + mu * (S(0.001) / B);
  // lv reaches z through s, whose derivative is 0.5 * s, hence the factors on dz. The KL part adds
  // -0.5 * 0.001 * (1 - exp(lv)) / B.
  const Mat dlv = (dz.cwiseProduct(eps).cwiseProduct(s) * S(0.5)).array() + (S(1) - elv.array()) * (S(-0.0005) / B);
  g->w[2].noalias() = dmu * h2.transpose();
  g->b[2] = dmu.rowwise().sum();
  g->w[3].noalias() = dlv * h2.transpose();
  g->b[3] = dlv.rowwise().sum();
  // Both latent layers read h2, so their gradients add up here.
  Mat dh2 =
      (w[2].transpose() * dmu + w[3].transpose() * dlv).cwiseProduct((h2.array() > 0).template cast<S>().matrix());
  g->w[1].noalias() = dh2 * h1.transpose();
  g->b[1] = dh2.rowwise().sum();
  Mat dh1 = (w[1].transpose() * dh2).cwiseProduct((h1.array() > 0).template cast<S>().matrix());
  g->w[0].noalias() = dh1 * x.transpose();
  g->b[0] = dh1.rowwise().sum();
  return total;
}

template <class S>
void Vae<S>::adam_step(const Params& g) {
  constexpr double lr = 1e-3, b1 = 0.9, b2 = 0.999, eps = 1e-7;
  // Counted up before use: at t = 0 the divisor below would be 0. At t = 1 the rate is 1e-3 *
  // sqrt(0.001) / 0.1, about 3.16e-4.
  ++t_;
  const S lr_t = static_cast<S>(lr * std::sqrt(1.0 - std::pow(b2, static_cast<double>(t_))) /
                                (1.0 - std::pow(b1, static_cast<double>(t_))));
  auto update = [&](auto& p, auto& m, auto& v, const auto& grad) {
    m = m * S(b1) + grad * S(1 - b1);
    v = v * S(b2) + grad.cwiseProduct(grad) * S(1 - b2);
    p.array() -= lr_t * m.array() / (v.array().sqrt() + S(eps));
  };
  for (int l = 0; l < kLayers; ++l) {
    update(p_.w[l], m_.w[l], v_.w[l], g.w[l]);
    update(p_.b[l], m_.b[l], v_.b[l], g.b[l]);
  }
}

// Weights, moments and step count stay in the object, so a second call goes on from the first.
template <class S>
S Vae<S>::train(const Mat& x, int epochs, std::int64_t batch_size) {
  const Eigen::Index n = x.cols();
  if (n == 0) return S(0);
  const Eigen::Index bs = std::max<Eigen::Index>(1, std::min<Eigen::Index>(static_cast<Eigen::Index>(batch_size), n));
  std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  std::normal_distribution<double> normal(0.0, 1.0);
  Params grad;
  Mat batch(x.rows(), bs), noise(latent_dim_, bs);
  S epoch_loss = 0;
  for (int e = 0; e < epochs; ++e) {
    std::shuffle(order.begin(), order.end(), rng_);
    double sum = 0.0;
    for (Eigen::Index start = 0; start < n; start += bs) {
      // The last batch may be shorter: 200 windows in batches of 32 make six full ones and one of
      // 8.
      const Eigen::Index len = std::min(bs, n - start);
      batch.resize(x.rows(), len);
      noise.resize(latent_dim_, len);
      for (Eigen::Index j = 0; j < len; ++j) batch.col(j) = x.col(order[static_cast<std::size_t>(start + j)]);
      for (Eigen::Index i = 0; i < noise.size(); ++i) noise.data()[i] = static_cast<S>(normal(rng_));
      const S l = loss(batch, noise, &grad);
      adam_step(grad);
      // The loss is a mean per window, so it is weighted by batch length before the division by n.
      sum += static_cast<double>(l) * static_cast<double>(len);
    }
    epoch_loss = static_cast<S>(sum / static_cast<double>(n));
  }
  return epoch_loss;
}

template <class S>
typename Vae<S>::Mat Vae<S>::encode(const Mat& x) const {
  Mat h1 = (p_.w[0] * x).colwise() + p_.b[0];
  relu(h1);
  Mat h2 = (p_.w[1] * h1).colwise() + p_.b[1];
  relu(h2);
  return (p_.w[2] * h2).colwise() + p_.b[2];
}

// These match the extern declarations in the header; a further scalar type needs an entry in both
// places.
template class Vae<float>;
template class Vae<double>;

}  // namespace zorvela::analyzers
