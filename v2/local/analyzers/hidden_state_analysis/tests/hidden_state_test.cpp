/*
 * Checks the Gaussian hidden Markov model by itself, then the two-group analysis that is built on
 * it. The model tests train on synthetic matrices and compare the results with separate
 * calculations: a SciPy forward pass run in a Python process, a search over all state paths, and
 * the distance between the learned means. The run tests write two groups of track files into a
 * temporary directory, pass them to analyze with JSON parameters and read the returned document.
 * Generators are seeded with fixed numbers, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "analyzers/gaussian_hmm.h"
#include "analyzers/hidden_state_analysis.h"
#include "base/json.h"
#include "testing/support.h"
#include "track_fixture.h"

namespace an = zorvela::analyzers;
namespace fx = zorvela::analyzers::fixture;
namespace json = zorvela::json;
using zorvela::testing::TempDir;

namespace {

// Two regimes with their own means, switching every few dozen rows.
Eigen::MatrixXd regimes(std::uint64_t seed, int rows) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> n(0, 1);
  Eigen::MatrixXd x(rows, 2);
  int state = 0;
  for (int t = 0; t < rows; ++t) {
    // Row 0 already satisfies this, so rows 0 to 36 belong to state 1, rows 37 to 73 to state 0,
    // and so on.
    if (t % 37 == 0) state = 1 - state;
    x(t, 0) = (state ? 2.0 : -1.0) + 0.5 * n(rng);
    // The first column must be filled before this line reads it. The 0.2 share makes the two
    // columns correlate within a regime, which a diagonal or spherical covariance cannot express.
    x(t, 1) = (state ? -0.5 : 1.0) + 0.3 * n(rng) + 0.2 * x(t, 0);
  }
  return x;
}

// A column vector comes out as a list of one-element rows, which is why the Python script takes
// column 0 of the start probabilities.
json::Value mat(const Eigen::MatrixXd& m) {
  json::Value rows = json::Value::array();
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    json::Value r = json::Value::array();
    for (Eigen::Index j = 0; j < m.cols(); ++j) r.push_back(m(i, j));
    rows.push_back(r);
  }
  return rows;
}

}  // namespace

TEST(GaussianHmm, ScoreMatchesScipyForwardForEveryCovarianceType) {
  const Eigen::MatrixXd x = regimes(1, 400);
  // The lengths must add up to the 400 rows. They split the matrix into two independent sequences,
  // and the script likewise restarts its forward pass at row 150.
  const std::vector<std::int64_t> lengths{150, 250};
  for (const std::string type : {"full", "diag", "spherical", "tied"}) {
    an::GaussianHmm model(3, type, 30);
    model.fit(x, lengths);
    const auto& h = model.history();
    // Expectation maximisation should not lower the likelihood, so a step may fall by no more than
    // rounding: 1e-7 of the previous value's size.
    for (std::size_t i = 1; i < h.size(); ++i)
      EXPECT_GE(h[i], h[i - 1] - 1e-7 * std::fabs(h[i - 1])) << type << " " << i;
    json::Value doc = json::Value::object();
    doc["x"] = mat(x);
    doc["lengths"] = lengths;
    doc["start"] = mat(model.startprob());
    doc["trans"] = mat(model.transmat());
    doc["means"] = mat(model.means());
    doc["covars"] = json::Value::array();
    // One full matrix per state is written for all four types, so the script needs no case for the
    // covariance type.
    for (const auto& c : model.covars()) doc["covars"].push_back(mat(c));
    TempDir dir;
    zorvela::testing::write_text(dir / "m.json", json::dumps(doc));
    auto r = zorvela::testing::run_python(R"(
import json, sys
import numpy as np
from scipy.special import logsumexp
from scipy.stats import multivariate_normal
d = json.load(open(sys.argv[1]))
x = np.array(d["x"]); start = np.array(d["start"])[:, 0]; trans = np.array(d["trans"])
means = np.array(d["means"]); covs = [np.array(c) for c in d["covars"]]
total = 0.0; b = 0
for n in d["lengths"]:
    seq = x[b:b + n]; b += n
    lb = np.column_stack([multivariate_normal(means[k], covs[k]).logpdf(seq) for k in range(len(start))])
    a = np.log(start) + lb[0]
    for t in range(1, n):
        a = logsumexp(a[:, None] + np.log(trans), axis=0) + lb[t]
    total += logsumexp(a)
print(json.dumps(total))
)",
                                          {(dir / "m.json").string()});
    // Stops here if Python failed, since the next line would otherwise parse output that is not a
    // number.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NEAR(model.score(x, lengths), json::loads(r.out).get<double>(), 1e-6) << type;
  }
  // Type names are case-sensitive: the capital F alone makes the name invalid.
  EXPECT_EQ(zorvela::testing::failure_of<std::invalid_argument>([] { an::GaussianHmm(2, "Full", 10); }),
            "covariance_type must be one of 'spherical', 'tied', 'diag', 'full'");
}

TEST(GaussianHmm, ViterbiEqualsBruteForce) {
  const Eigen::MatrixXd x = regimes(2, 300);
  an::GaussianHmm model(3, "full", 20);
  model.fit(x, {300});
  // The window from row 70 spans the regime switch at row 74; those from 0 and 30 stay inside one
  // regime.
  for (int start : {0, 30, 70}) {
    const Eigen::MatrixXd seq = x.middleRows(start, 7);
    const auto path = model.predict(seq);
    // Every one of the 3^7 paths.
    double best = -INFINITY;
    std::vector<int> best_path;
    std::vector<int> p(7, 0);
    an::GaussianHmm probe = model;
    // The code is read as a seven-digit number in base 3, lowest digit first: 5 gives the path 2,
    // 1, 0, 0, 0, 0, 0. Counting to 3^7 = 2187 therefore visits each path once.
    for (int code = 0; code < 2187; ++code) {
      int c = code;
      for (int t = 0; t < 7; ++t) {
        p[static_cast<std::size_t>(t)] = c % 3;
        c /= 3;
      }
      double lp = std::log(model.startprob()(p[0]));
      for (int t = 0; t < 7; ++t) {
        const int k = p[static_cast<std::size_t>(t)];
        const Eigen::Vector2d d = seq.row(t).transpose() - model.means().row(k).transpose();
        const Eigen::Matrix2d cov = model.covars()[static_cast<std::size_t>(k)];
        // Log density of a normal distribution in two dimensions. The constant is log(2 pi)
        // without a half because the factor 1/2 cancels against the dimension.
        lp += -0.5 * (d.transpose() * cov.inverse() * d)(0) - 0.5 * std::log(cov.determinant()) - std::log(2 * M_PI);
        if (t > 0) lp += std::log(model.transmat()(p[static_cast<std::size_t>(t - 1)], k));
      }
      if (lp > best) {
        best = lp;
        best_path = p;
      }
    }
    EXPECT_EQ(path, best_path) << start;
  }
}

// Still and burst phases give a bimodal first feature beside a noisy second
// one. Whatever the seed, the two states split the bimodal feature: a single
// k-means start settled on a split along the noisy one for a third of the
// seeds, and the training stayed there.
TEST(GaussianHmm, EverySeedSplitsTheBimodalFeature) {
  const int tracks = 6, len = 600;
  Eigen::MatrixXd x(tracks * len, 2);
  const std::vector<std::int64_t> lengths(tracks, len);
  for (int t = 0; t < tracks; ++t)
    for (int f = 0; f < len; ++f) {
      // Each cycle of 120 frames has 90 still and 30 burst frames, so a track of 600 frames holds
      // five whole cycles.
      const bool burst = (f % 120) >= 90;
      // Modular steps stand in for noise, so the data are identical in all runs and the model seed
      // is the one thing that varies.
      const double u = ((f * 37 + t * 11) % 101) / 100.0, w = ((f * 53 + t * 7) % 97) / 96.0;
      x(t * len + f, 0) = burst ? 1.7 + 0.1 * u : -0.58 + 0.05 * u;
      x(t * len + f, 1) = -1.2 + 3.0 * w * w;
    }
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    an::GaussianHmm model(2, "full", 100, seed);
    model.fit(x, lengths);
    // The still values lie in -0.58 to -0.53 and the burst values in 1.7 to 1.8, so a correct
    // split puts the means at least 2.23 apart. The absolute value is needed because either state
    // may be the burst.
    EXPECT_GT(std::abs(model.means()(0, 0) - model.means()(1, 0)), 2.0) << "seed " << seed << "\n" << model.means();
  }
}

TEST(HiddenStateRun, StillAndBurstPhasesBecomeTwoStates) {
  TempDir dir;
  auto plan = [](int i, int still_len, int burst_len) {
    fx::TrackPlan s;
    s.n_frames = 1800;
    s.turn_sd = 0.02;
    // The generator sits behind a shared pointer because the lambda below is not mutable and could
    // not advance a generator captured by value. Copies of the lambda draw from the same stream.
    auto jitter = std::make_shared<std::mt19937_64>(100 + i);
    s.speed = [=](int f) {
      std::uniform_real_distribution<double> u(0.0, 1.0);
      // With 90 and 30, frames 90 to 119 of a cycle are bursts. Both plans have cycles of 120
      // frames, and 1800 frames make 15 whole ones, so the still shares are exactly 0.75 and 0.50.
      const bool burst = (f % (still_len + burst_len)) >= still_len;
      return burst ? 180.0 + 20 * u(*jitter) : 1.0 + u(*jitter);
    };
    s.seed = static_cast<std::uint64_t>(i + 1);
    return s;
  };
  // Group A still 75 % of the time, group B 50 %.
  const auto a = fx::write_group(dir.path(), "a", 3, [&](int i) { return plan(i, 90, 30); });
  // The offset of 10 keeps the seeds of group B apart from those of group A.
  const auto b = fx::write_group(dir.path(), "b", 3, [&](int i) { return plan(10 + i, 60, 60); });
  const json::Value out =
      an::HiddenStateAnalysis().analyze(a, b, json::loads(R"({"n_states": 2, "n_iter": 50})"), std::nullopt);
  ASSERT_TRUE(out["ok"].get<bool>()) << json::dumps(out);
  const json::Value& states = out["raw"]["state_descriptions"];
  ASSERT_EQ(states.size(), 2u);
  // A set is used because the numbering of the states is not part of what is tested.
  std::set<std::string> labels{states[0]["label"].get<std::string>(), states[1]["label"].get<std::string>()};
  EXPECT_EQ(labels.count("freeze / stationary"), 1u) << json::dumps(states);
  EXPECT_EQ(labels.count("burst / dash"), 1u) << json::dumps(states);
  for (const auto& row : out["comparison"]) {
    if (row["label"].get<std::string>().find("freeze") == std::string::npos) continue;
    EXPECT_NEAR(row["group_a_mean"].get<double>(), 0.75, 0.05);
    EXPECT_NEAR(row["group_b_mean"].get<double>(), 0.50, 0.05);
  }
  // Two states have 2 x 1 = 2 ordered pairs of different states, the same 2 that the summary ends
  // with.
  EXPECT_EQ(out["raw"]["transition_comparison"].size(), 2u);
  EXPECT_EQ(out["raw"]["n_states"], 2);
  EXPECT_TRUE(out["summary"].get<std::string>().rfind("2 behavioral states discovered. Occupancy: ", 0) == 0);
  EXPECT_NE(out["summary"].get<std::string>().find("/2 paths differ."), std::string::npos);
  // A bad covariance type must leave analyze as an exception, not as a result whose ok is false.
  EXPECT_THROW(an::HiddenStateAnalysis().analyze(a, b, json::loads(R"({"covariance_type": "banded"})"), std::nullopt),
               std::invalid_argument);

  struct Label {
    double speed, angular;
    const char* label;
  };
  // The rows sit on the limits: speed 60 and angular 55 belong to the upper class, while 59.9 and
  // 54.9 fall below it. The first row shows that a low speed outranks strong turning.
  for (const Label& c : std::vector<Label>{{15, 90, "freeze / stationary"},
                                           {140, 55, "burst + sharp turn"},
                                           {60, 55, "turn / search in place"},
                                           {140, 10, "burst / dash"},
                                           {60, 54.9, "sustained cruise"},
                                           {59.9, 0, "slow exploration"}})
    EXPECT_EQ(an::label_state(c.speed, c.angular, 100), c.label) << c.speed;
}

// The state count is clamped to 2..12 and read as int() reads it; the
// iteration limit is not clamped, so one past 32 bits trains like any large one.
TEST(HiddenStateRun, StateCountAndIterationLimitAreTakenAsGiven) {
  TempDir dir;
  auto plan = [](int i) {
    fx::TrackPlan s;
    s.n_frames = 240;
    // Slow and fast blocks of 40 frames alternate, slow first, three of each in 240 frames.
    s.speed = [i](int f) { return (f / 40) % 2 ? 150.0 + i : 2.0 + 0.1 * i; };
    s.seed = static_cast<std::uint64_t>(i + 1);
    return s;
  };
  const auto a = fx::write_group(dir.path(), "a", 2, [&](int i) { return plan(i); });
  const auto b = fx::write_group(dir.path(), "b", 2, [&](int i) { return plan(5 + i); });
  auto run = [&](const char* params) {
    return an::HiddenStateAnalysis().analyze(a, b, json::loads(params), std::nullopt);
  };
  struct Count {
    const char* params;
    int states;
  };
  // 5.9 is cut to 5, not rounded to 6, the text "6" is read as a number, and null gives the
  // default of 4.
  for (const Count& c : std::vector<Count>{{R"({"n_states": 1, "n_iter": 3})", 2},
                                           {R"({"n_states": 20, "n_iter": 3})", 12},
                                           {R"({"n_states": "6", "n_iter": 3})", 6},
                                           {R"({"n_states": 5.9, "n_iter": 3})", 5},
                                           {R"({"n_states": null, "n_iter": 3})", 4}}) {
    const json::Value out = run(c.params);
    ASSERT_TRUE(out["ok"].get<bool>()) << c.params;
    EXPECT_EQ(out["raw"]["n_states"], c.states) << c.params;
    EXPECT_EQ(out["raw"]["state_descriptions"].size(), static_cast<std::size_t>(c.states)) << c.params;
    EXPECT_LE(out["raw"]["n_significant_transitions"].get<int>(), c.states * (c.states - 1)) << c.params;
  }
  const json::Value trained = run(R"({"n_states": 2, "n_iter": 100000})");
  // 4294967296 is 2^32, which would turn into 0 if it were narrowed to 32 bits. Comparing the
  // dumped text covers the whole result.
  const json::Value wide = run(R"({"n_states": 2, "n_iter": 4294967296})");
  // This run shows that the equality above means something: without training the output has to
  // differ.
  const json::Value untrained = run(R"({"n_states": 2, "n_iter": -1})");
  EXPECT_EQ(json::dumps(wide), json::dumps(trained));
  EXPECT_NE(json::dumps(untrained), json::dumps(trained));
}
