/*
 * Compares two groups of tracks in the latent space of one autoencoder trained on both. Tracks are
 * cut into windows of kinematic features, the windows are standardised together and used for
 * training, and the latent means are then averaged per track, so the statistics see one value per
 * track and dimension. All windows sit in one sequence, group A's before group B's, and the window
 * counts per track are the only link back to the tracks. That order must therefore survive from
 * extraction to averaging.
 */
#include "analyzers/autoencoder_analysis.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "analyzers/vae.h"
#include "base/rounding.h"

namespace zorvela::analyzers {

namespace {

// This library stands in for the deep-learning package the analyser names.
const ProvidedModules provided{"tensorflow"};

}  // namespace

Descriptors AutoencoderAnalysis::descriptors() const {
  Descriptors d;
  d.id = "vae";
  d.name = "VAE Behavioral Latent Space";
  d.description =
      "Trains a Variational Autoencoder on kinematic windows. Learns a compact latent representation where each "
      "dimension captures a distinct aspect of movement. Compares per-dimension latent distributions between groups.";
  d.method_type = "embedding";
  d.required_packages = {"tensorflow"};
  d.citation = "Kingma & Welling, 2014 \u2014 Auto-Encoding Variational Bayes, ICLR";
  d.estimated_time = "1\u20135 min";
  return d;
}

Value AutoencoderAnalysis::default_params() const {
  Value p = Value::object();
  p["latent_dim"] = 8;
  p["n_epochs"] = 60;
  p["batch_size"] = 64;
  p["window_sec"] = 2.0;
  p["step_sec"] = 0.5;
  return p;
}

// The scale parameter has no name because it is not read: the result does not depend on it.
Value AutoencoderAnalysis::analyze(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                   const Value& params, std::optional<double>) const {
  return analyze_seeded(a, b, params, std::random_device{}());
}

// Takes the means in a first pass and the centred sums in a second. For {1,2,3} and {2,4,6} the
// sums are sab 4, saa 2 and sbb 8, so r = 4 / sqrt(16) = 1. The second column must be at least as
// long as the first; empty columns leave both square sums at 0 and give NaN.
double pearson(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = a.size();
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double da = a[i] - ma, db = b[i] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  if (saa == 0.0 || sbb == 0.0) return std::nan("");
  double r = sab / std::sqrt(saa * sbb);
  // Rounding can carry r a little past 1 in size, so it is held to the valid range.
  return std::clamp(r, -1.0, 1.0);
}

Value AutoencoderAnalysis::analyze_seeded(const std::vector<std::string>& files_a,
                                          const std::vector<std::string>& files_b, const Value& params,
                                          std::uint64_t seed) const {
  // The framework's log level stays quiet for the rest of the process; a
  // value the user set is theirs.
  ::setenv("TF_CPP_MIN_LOG_LEVEL", "3", 0);
  // Parameters are converted before any track is read, so a value that does not convert raises
  // even when the file lists are empty.
  std::int64_t latent_dim = param_int(params, "latent_dim", 8);
  std::int64_t n_epochs = param_int(params, "n_epochs", 60);
  const std::int64_t batch_size = param_int(params, "batch_size", 64);
  const double window_sec = param_float(params, "window_sec", 2.0);
  const double step_sec = param_float(params, "step_sec", 0.5);
  // Out-of-range counts are moved to the nearest bound, not refused: a latent_dim of 1 becomes 2
  // and 5 epochs become 10. The batch size is bounded later, in train, where the number of windows
  // is known.
  latent_dim = std::max<std::int64_t>(2, std::min<std::int64_t>(latent_dim, 32));
  n_epochs = std::max<std::int64_t>(10, std::min<std::int64_t>(n_epochs, 300));

  auto [group_a, group_b, warnings] = load_groups(files_a, files_b);
  // Counts the tracks that loaded, not the paths given, so two paths with one unreadable file are
  // refused.
  if (group_a.size() < 2 || group_b.size() < 2) return failure("Need \u2265 2 valid tracks per group.");

  const double fps = mean_fps(group_a, group_b);
  // With the defaults at 30 fps this gives windows of 60 frames every 15 frames. A track of 120
  // frames then has starts 0, 15, 30, 45 and 60, five windows.
  const std::int64_t window_frames = frames_of(window_sec, fps, 4);
  const std::int64_t step_frames = frames_of(step_sec, fps, 1);

  GroupWindows windows = windows_of_groups(group_a, group_b, window_frames, step_frames);
  const std::vector<WindowVector>& all = windows.all;
  const auto& sizes_a = windows.sizes_a;
  const auto& sizes_b = windows.sizes_b;
  // Doubles as the index of group B's first window in the joint sequence.
  std::size_t total_a = 0;
  for (std::size_t sz : sizes_a) total_a += sz;
  const std::size_t n = all.size();
  // The limit is on both groups together: 19 windows are refused, 20 are enough.
  if (n < 20) return failure("Too few windows. Use longer tracks or smaller window.");

  // Standardise in 32-bit floats, as the network sees them; columns are windows.
  const int dim = static_cast<int>(kFeatureCount);
  Eigen::MatrixXf x(dim, static_cast<Eigen::Index>(n));
  for (std::size_t j = 0; j < n; ++j)
    for (int f = 0; f < dim; ++f) x(f, static_cast<Eigen::Index>(j)) = static_cast<float>(all[j][f]);
  // Mean and spread come from both groups at once. Scaling each group on its own would remove the
  // very differences that are to be compared.
  for (int f = 0; f < dim; ++f) {
    double s = 0;
    for (std::size_t j = 0; j < n; ++j) s += x(f, static_cast<Eigen::Index>(j));
    const float mu = static_cast<float>(s / static_cast<double>(n));
    double q = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // The subtraction happens in 32 bits and only its result is widened, while the sums run in
      // 64 bits to keep rounding small over many windows.
      const double d = static_cast<double>(x(f, static_cast<Eigen::Index>(j)) - mu);
      q += d * d;
    }
    // Divides by n, not n - 1. The small addend keeps a constant feature from dividing by zero.
    const float sigma = static_cast<float>(std::sqrt(q / static_cast<double>(n))) + 1e-08f;
    x.row(f) = ((x.row(f).array() - mu) / sigma).matrix();
  }

  Vae<float> vae(dim, static_cast<int>(latent_dim), seed);
  const float final_loss = vae.train(x, static_cast<int>(n_epochs), batch_size);
  // Encoding uses the latent means without noise, so the same trained weights give the same z.
  const Eigen::MatrixXf z = vae.encode(x);  // latent x N

  // Walks the windows track by track from a start index. Sizes {2, 0, 3} with base 0 average
  // columns 0 to 1 and 2 to 4 and return two vectors: a track without windows adds none, though
  // n_a and n_b still count it.
  auto per_fish = [&](const std::vector<std::size_t>& sizes, std::size_t base) {
    std::vector<std::vector<double>> vecs;
    std::size_t offset = base;
    for (std::size_t sz : sizes) {
      if (sz > 0) {
        std::vector<double> m(static_cast<std::size_t>(latent_dim));
        for (std::int64_t d = 0; d < latent_dim; ++d) {
          double s = 0;
          for (std::size_t j = offset; j < offset + sz; ++j) s += z(d, static_cast<Eigen::Index>(j));
          m[static_cast<std::size_t>(d)] = static_cast<double>(static_cast<float>(s / static_cast<double>(sz)));
        }
        vecs.push_back(std::move(m));
      }
      offset += sz;
    }
    return vecs;
  };
  const auto fish_a = per_fish(sizes_a, 0);
  const auto fish_b = per_fish(sizes_b, total_a);

  std::vector<std::string> labels;
  // Turned round from one vector per track to one list per dimension, the layout the comparison
  // takes.
  std::vector<std::vector<double>> vals_a, vals_b;
  for (std::int64_t d = 0; d < latent_dim; ++d) {
    labels.push_back("z_" + std::to_string(d));
    std::vector<double> va, vb;
    for (const auto& v : fish_a) va.push_back(v[static_cast<std::size_t>(d)]);
    for (const auto& v : fish_b) vb.push_back(v[static_cast<std::size_t>(d)]);
    vals_a.push_back(std::move(va));
    vals_b.push_back(std::move(vb));
  }
  ComparisonTable table = build_comparison_rows(labels, vals_a, vals_b);

  // The standardised features are used here; shifting and scaling a column does not change its
  // correlation beyond rounding.
  std::vector<std::vector<double>> cols(static_cast<std::size_t>(dim), std::vector<double>(n));
  for (int f = 0; f < dim; ++f)
    for (std::size_t j = 0; j < n; ++j) cols[static_cast<std::size_t>(f)][j] = x(f, static_cast<Eigen::Index>(j));
  Value feat_corr = Value::array();
  std::vector<std::pair<std::string, double>> top(static_cast<std::size_t>(latent_dim));
  std::vector<double> zd(n);
  for (std::int64_t d = 0; d < latent_dim; ++d) {
    for (std::size_t j = 0; j < n; ++j) zd[j] = z(d, static_cast<Eigen::Index>(j));
    std::size_t best = 0;
    // Starts below any possible |r|, so a correlation of 0 can still be chosen. The comparison is
    // strict: for 0.2, -0.7, 0.7 the second entry wins and its sign is kept.
    double best_abs = -1.0;
    std::vector<double> corr(static_cast<std::size_t>(dim));
    for (int f = 0; f < dim; ++f) corr[static_cast<std::size_t>(f)] = pearson(zd, cols[static_cast<std::size_t>(f)]);
    // argmax of |r|: the first NaN wins, else the first maximum.
    for (std::size_t f = 0; f < corr.size(); ++f) {
      if (std::isnan(corr[f])) {
        best = f;
        break;
      }
      if (std::fabs(corr[f]) > best_abs) {
        best_abs = std::fabs(corr[f]);
        best = f;
      }
    }
    // Rounded only after the choice, so features that agree to three decimals are still told
    // apart.
    const double r = round_half_even(corr[best], 3);
    top[static_cast<std::size_t>(d)] = {kFeatures[best], r};
    Value rec = Value::object();
    rec["dim"] = d;
    rec["top_feature"] = kFeatures[best];
    rec["correlation"] = r;
    feat_corr.push_back(std::move(rec));
  }
  // Each row finds its dimension by its label, "z_7" giving 7, so this does not depend on the
  // order of the rows in the table.
  for (auto& row : table.rows) {
    const std::string label = row["label"].get<std::string>();
    const auto d = static_cast<std::size_t>(std::stoll(label.substr(2)));
    row["top_feature"] = top[d].first;
    row["feature_corr"] = top[d].second;
  }

  char loss_text[64];
  std::snprintf(loss_text, sizeof loss_text, "%.3f", static_cast<double>(final_loss));
  const std::string summary = "VAE trained " + std::to_string(n_epochs) + " epochs (loss=" + loss_text + "). " +
                              std::to_string(table.n_sig) + "/" + std::to_string(latent_dim) +
                              " latent dimensions differ between groups.";
  // Only the rows are moved out of the table; n_sig is a separate member and stays readable.
  Value out = envelope(descriptors(), summary, warnings, std::move(table.rows), table.n_sig,
                       static_cast<std::int64_t>(group_a.size()), static_cast<std::int64_t>(group_b.size()));
  Value raw = Value::object();
  raw["latent_dim"] = latent_dim;
  raw["n_epochs"] = n_epochs;
  raw["final_loss"] = round_half_even(static_cast<double>(final_loss), 4);
  raw["n_windows_total"] = static_cast<std::int64_t>(n);
  raw["feature_dim_correlations"] = std::move(feat_corr);
  // Added after the envelope's own keys so that raw comes last in the reply, an order the tests
  // compare.
  out["raw"] = std::move(raw);
  return out;
}

}  // namespace zorvela::analyzers
