/*
 * Compares two groups of tracks through the states of one shared hidden Markov model. analyze
 * standardises speed and turning within each track, fits the model on all tracks together, and
 * names the states with label_state. It then decodes each track separately into occupancy and
 * transition frequencies, which are regrouped by state and passed to the comparison tables. Tracks
 * of group A come before those of group B throughout, and the later split by index relies on that
 * order.
 */
#include "analyzers/hidden_state_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analyzers/gaussian_hmm.h"
#include "base/pyvalue.h"
#include "base/rounding.h"

namespace zorvela::analyzers {

namespace {

// This library stands in for the hidden-Markov package the analyser names.
const ProvidedModules provided{"hmmlearn"};

// The first n characters of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character, so a cut never lands inside one: 0xC3
    // starts a two-byte character and advances i by 2.
    i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

// The order of the tests matters. With g = 10, a speed of 1.5 is a freeze whatever the turning; at
// 60 degrees, 14 is a burst with a sharp turn and 8 a turn in place; at 10 degrees, 8 is a cruise
// and 3 slow exploration.
std::string label_state(double speed, double angular, double g) {
  if (speed <= g * 0.15) return "freeze / stationary";
  if (angular >= 55 && speed >= g * 1.4) return "burst + sharp turn";
  if (angular >= 55) return "turn / search in place";
  if (speed >= g * 1.4) return "burst / dash";
  if (speed >= g * 0.6) return "sustained cruise";
  return "slow exploration";
}

Descriptors HiddenStateAnalysis::descriptors() const {
  Descriptors d;
  d.id = "hmm";
  d.name = "Hidden Markov Model";
  d.description =
      "Fits a shared Gaussian HMM across all animals. Automatically labels N behavioral states by their kinematic "
      "signatures (speed + angular velocity) and compares state occupancy and transition probabilities between "
      "groups.";
  d.method_type = "state_discovery";
  d.required_packages = {"hmmlearn"};
  d.citation = "Marques et al., 2018, Neuron \u2014 Structure of the zebrafish locomotor repertoire";
  d.estimated_time = "30 s \u2013 2 min";
  return d;
}

// analyze repeats these values as its own literals, so a changed default must be changed in both
// places.
Value HiddenStateAnalysis::default_params() const {
  Value p = Value::object();
  p["n_states"] = 4;
  p["n_iter"] = 100;
  p["covariance_type"] = "full";
  return p;
}

Value HiddenStateAnalysis::analyze(const std::vector<std::string>& files_a, const std::vector<std::string>& files_b,
                                   const Value& params, std::optional<double>) const {
  std::int64_t n_states = param_int(params, "n_states", 4);
  const std::int64_t n_iter = param_int(params, "n_iter", 100);
  const Value& cov_value = json::member(params, "covariance_type");
  // A value that is not truthy means "full"; any other text goes to the GaussianHmm constructor,
  // which throws on an unknown name.
  const std::string cov_type = py::truthy(cov_value) ? value_text(cov_value) : "full";
  // Clamped to 2 to 12, so 1 becomes 2 and 50 becomes 12; the results report the clamped number.
  n_states = std::max<std::int64_t>(2, std::min<std::int64_t>(n_states, 12));
  const int K = static_cast<int>(n_states);

  auto [group_a, group_b, warnings] = load_groups(files_a, files_b);
  if (group_a.size() < 2 || group_b.size() < 2) return failure("Need \u2265 2 valid tracks per group.");

  // These point into group_a and group_b, so neither may be resized or moved while tracks is in
  // use.
  std::vector<const Kinematics*> tracks;
  for (const auto& k : group_a) tracks.push_back(&k);
  for (const auto& k : group_b) tracks.push_back(&k);
  std::vector<std::int64_t> lengths;
  std::int64_t total = 0;
  for (const auto* k : tracks) {
    // The speed series sets the row count, and angular is read at the same indices, so it must be
    // at least as long.
    lengths.push_back(static_cast<std::int64_t>(k->speed.size()));
    total += lengths.back();
  }
  Eigen::MatrixXd x(total, 2);
  std::vector<double> all_speed, all_angular;
  Eigen::Index row = 0;
  for (const auto* k : tracks) {
    double ms, ss, ma, sa;
    population_stats(k->speed, ms, ss);
    population_stats(k->angular, ma, sa);
    for (std::size_t t = 0; t < k->speed.size(); ++t, ++row) {
      // Scaling by the track's own mean and deviation makes states relative to each fish: with
      // mean 4 and deviation 2, a speed of 8 becomes 2. The small term turns a constant track into
      // zeros instead of 0 / 0.
      x(row, 0) = (k->speed[t] - ms) / (ss + 1e-08);
      x(row, 1) = (k->angular[t] - ma) / (sa + 1e-08);
    }
    all_speed.insert(all_speed.end(), k->speed.begin(), k->speed.end());
    all_angular.insert(all_angular.end(), k->angular.begin(), k->angular.end());
  }
  // The limit is taken as given; one past the int range still trains (to convergence).
  const int iterations = static_cast<int>(
      std::clamp<std::int64_t>(n_iter, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  GaussianHmm model(K, cov_type, iterations, 42);
  model.fit(x, lengths);

  double g, sds, ma0, sda;
  population_stats(all_speed, g, sds);
  population_stats(all_angular, ma0, sda);
  sds += 1e-08;
  sda += 1e-08;
  std::vector<std::string> labels;
  Value descriptions = Value::array();
  for (int k = 0; k < K; ++k) {
    // State means are in standardised units; the pooled mean and deviation bring them back to the
    // scale label_state expects. With g = 10 and sds = 4, a mean of 1.5 gives 16, above the burst
    // limit of 14.
    const double speed = model.means()(k, 0) * sds + g;
    const double angular = model.means()(k, 1) * sda + ma0;
    labels.push_back(label_state(speed, angular, g));
    Value d = Value::object();
    d["state"] = k;
    d["label"] = labels.back();
    d["mean_speed_px"] = round_half_even(speed, 2);
    d["mean_angular_deg"] = round_half_even(std::fabs(angular), 2);
    descriptions.push_back(std::move(d));
  }

  std::vector<std::vector<double>> occupancy;
  std::vector<Eigen::MatrixXd> transitions;
  row = 0;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const auto len = static_cast<Eigen::Index>(lengths[t]);
    // Decoding track by track keeps the end of one fish and the start of the next from counting as
    // a transition.
    const auto path = model.predict(x.middleRows(row, len));
    row += len;
    std::vector<double> occ(static_cast<std::size_t>(K), 0.0);
    Eigen::MatrixXd tr = Eigen::MatrixXd::Zero(K, K);
    for (std::size_t i = 0; i < path.size(); ++i) {
      occ[static_cast<std::size_t>(path[i])] += 1;
      if (i + 1 < path.size()) tr(path[i], path[i + 1]) += 1;
    }
    // For two states, the path 0, 0, 1, 0 gives occupancies 0.75 and 0.25 and transition rows
    // (0.5, 0.5) and (1, 0). A state that is never left keeps a row of zeros.
    for (double& o : occ) o /= std::max<double>(static_cast<double>(path.size()), 1.0);
    for (int i = 0; i < K; ++i) {
      const double s = tr.row(i).sum();
      tr.row(i) /= s > 0 ? s : 1.0;
    }
    occupancy.push_back(std::move(occ));
    transitions.push_back(std::move(tr));
  }
  const std::size_t n_a = group_a.size();

  std::vector<std::string> occ_labels;
  std::vector<std::vector<double>> occ_a, occ_b;
  for (int k = 0; k < K; ++k) {
    // The number keeps rows apart when two states receive the same label.
    occ_labels.push_back("State " + std::to_string(k) + ": " + labels[static_cast<std::size_t>(k)]);
    std::vector<double> va, vb;
    for (std::size_t t = 0; t < tracks.size(); ++t)
      (t < n_a ? va : vb).push_back(occupancy[t][static_cast<std::size_t>(k)]);
    occ_a.push_back(std::move(va));
    occ_b.push_back(std::move(vb));
  }
  ComparisonTable occ_table = build_comparison_rows(occ_labels, occ_a, occ_b);

  std::vector<std::string> tr_labels;
  std::vector<std::vector<double>> tr_a, tr_b;
  for (int i = 0; i < K; ++i)
    for (int j = 0; j < K; ++j) {
      // Staying in a state is not compared, but it is part of the row total, so longer stays lower
      // the probabilities of leaving.
      if (i == j) continue;
      tr_labels.push_back(first_chars(labels[static_cast<std::size_t>(i)], 12) + " \u2192 " +
                          first_chars(labels[static_cast<std::size_t>(j)], 12));
      std::vector<double> va, vb;
      for (std::size_t t = 0; t < tracks.size(); ++t) (t < n_a ? va : vb).push_back(transitions[t](i, j));
      tr_a.push_back(std::move(va));
      tr_b.push_back(std::move(vb));
    }
  ComparisonTable tr_table = build_comparison_rows(tr_labels, tr_a, tr_b);
  std::stable_sort(tr_table.rows.begin(), tr_table.rows.end(), [](const Value& a, const Value& b) {
    return std::fabs(a["cohens_d"].get<double>()) > std::fabs(b["cohens_d"].get<double>());
  });
  // Keeps the ten largest effects by magnitude. n_sig is not recounted, so the summary still
  // refers to all K * (K - 1) paths, 12 for four states.
  if (tr_table.rows.size() > 10) tr_table.rows.resize(10);

  const std::int64_t n_paths = n_states * (n_states - 1);
  const std::string summary =
      std::to_string(n_states) + " behavioral states discovered. Occupancy: " + std::to_string(occ_table.n_sig) + "/" +
      std::to_string(n_states) + " states differ. Transitions: " + std::to_string(tr_table.n_sig) + "/" +
      std::to_string(n_paths) + " paths differ.";
  Value out = envelope(descriptors(), summary, warnings, std::move(occ_table.rows), occ_table.n_sig,
                       static_cast<std::int64_t>(group_a.size()), static_cast<std::int64_t>(group_b.size()));
  Value raw = Value::object();
  raw["state_descriptions"] = std::move(descriptions);
  raw["transition_comparison"] = Value(tr_table.rows);
  // Guarantees an array for readers of the result, whatever the conversion of the rows yields.
  if (!raw["transition_comparison"].is_array()) raw["transition_comparison"] = Value::array();
  raw["n_significant_transitions"] = tr_table.n_sig;
  raw["n_states"] = n_states;
  // Scored afresh because the last history entry of the fit predates its final parameter update.
  raw["model_log_prob"] = round_half_even(model.score(x, lengths), 2);
  out["raw"] = std::move(raw);
  return out;
}

}  // namespace zorvela::analyzers
