/*
 * Tests the network on its own and then the whole analyser. The network's gradients are held
 * against finite differences and one training step against a NumPy version of the same formulas,
 * both in 64-bit floats so that the tolerances can be tight. The analyser runs on track files
 * generated per test, mostly with fixed seeds, and the checks cover the shape of the reply, the
 * bounds on the parameters, the refusals and the environment variable it sets. The last test goes
 * through the Python module.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <regex>

#include "analyzers/autoencoder_analysis.h"
#include "analyzers/vae.h"
#include "base/json.h"
#include "testing/support.h"
#include "track_fixture.h"

namespace an = zorvela::analyzers;
namespace fx = zorvela::analyzers::fixture;
namespace json = zorvela::json;
using zorvela::testing::TempDir;
using Vae = an::Vae<double>;

namespace {

// Fills in storage order from the caller's generator, so the order of calls decides which numbers
// each matrix gets.
Vae::Mat random_mat(int r, int c, std::mt19937_64& rng) {
  std::normal_distribution<double> n(0, 1);
  Vae::Mat m(r, c);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = n(rng);
  return m;
}

// Writes a list of rows, the layout np.array reads back as the same matrix. A bias vector becomes
// rows of one element, which is why the reference biases are read with a trailing [0].
json::Value mat_json(const Vae::Mat& m) {
  json::Value rows = json::Value::array();
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    json::Value row = json::Value::array();
    for (Eigen::Index j = 0; j < m.cols(); ++j) row.push_back(m(i, j));
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

// Moves one weight at a time up and down by h and compares the slope of the loss with the gradient
// worked out by hand. This catches a wrong factor or a missing term in any layer's backward step.
TEST(VaeTrainer, GradientsMatchFiniteDifferences) {
  Vae vae(9, 4, 3);
  std::mt19937_64 rng(5);
  // Shift the biases off zero so that every relu sees both sides.
  for (auto& b : vae.params().b) b = random_mat(static_cast<int>(b.size()), 1, rng) * 0.1;
  // The noise is drawn once and reused in every call. With fresh noise the loss would change
  // between the two sides of a difference for reasons other than the weight.
  const Vae::Mat x = random_mat(9, 6, rng), eps = random_mat(4, 6, rng);
  Vae::Params g;
  vae.loss(x, eps, &g);
  const double h = 1e-6;
  for (int l = 0; l < Vae::kLayers; ++l) {
    // Takes every seventh weight to save time: the first layer's 9 * 64 = 576 weights give 83
    // checks. The biases below are fewer and go by threes.
    for (Eigen::Index i = 0; i < vae.params().w[l].size(); i += 7) {
      // A reference into the live network, so it has to be put back to its kept value before the
      // next weight is tried.
      double& w = vae.params().w[l].data()[i];
      const double keep = w;
      w = keep + h;
      const double up = vae.loss(x, eps, nullptr);
      w = keep - h;
      const double down = vae.loss(x, eps, nullptr);
      w = keep;
      EXPECT_NEAR(g.w[l].data()[i], (up - down) / (2 * h), 1e-6) << "layer " << l << " weight " << i;
    }
    for (Eigen::Index i = 0; i < vae.params().b[l].size(); i += 3) {
      double& b = vae.params().b[l].data()[i];
      const double keep = b;
      b = keep + h;
      const double up = vae.loss(x, eps, nullptr);
      b = keep - h;
      const double down = vae.loss(x, eps, nullptr);
      b = keep;
      EXPECT_NEAR(g.b[l].data()[i], (up - down) / (2 * h), 1e-6) << "layer " << l << " bias " << i;
    }
  }
}

// Starting weights, input and noise are handed to Python as JSON, and both sides then compute the
// loss and one Adam step. The script keeps the biases as columns of one element, so that they
// broadcast over the windows as they do in C++.
TEST(VaeTrainer, OneTrainingStepEqualsNumpy) {
  Vae vae(9, 8, 11);
  std::mt19937_64 rng(2);
  const Vae::Mat x = random_mat(9, 16, rng), eps = random_mat(8, 16, rng);
  json::Value doc = json::Value::object();
  doc["x"] = mat_json(x);
  doc["eps"] = mat_json(eps);
  doc["w"] = json::Value::array();
  doc["b"] = json::Value::array();
  // The weights must be written out before adam_step, which changes them in place; the script has
  // to start from the same point.
  for (int l = 0; l < Vae::kLayers; ++l) {
    doc["w"].push_back(mat_json(vae.params().w[l]));
    doc["b"].push_back(mat_json(vae.params().b[l]));
  }
  Vae::Params g;
  // This is the loss before the update, the same moment at which the script takes its own.
  const double loss = vae.loss(x, eps, &g);
  // It is the first step of a new network, so the moments hold no history. That is why the script
  // can write them as (1 - b1) * g and (1 - b2) * g * g.
  vae.adam_step(g);
  TempDir dir;
  zorvela::testing::write_text(dir / "step.json", json::dumps(doc));
  // The same network, loss, gradients and Adam step written out in NumPy.
  auto r = zorvela::testing::run_python(R"(
import json, sys
import numpy as np
d = json.load(open(sys.argv[1]))
x = np.array(d["x"]); eps = np.array(d["eps"])
W = [np.array(w) for w in d["w"]]; b = [np.array(v) for v in d["b"]]
B = x.shape[1]
relu = lambda a: np.maximum(a, 0)
h1 = relu(W[0] @ x + b[0]); h2 = relu(W[1] @ h1 + b[1])
mu = W[2] @ h2 + b[2]; lv = W[3] @ h2 + b[3]; s = np.exp(0.5 * lv); z = mu + s * eps
d1 = relu(W[4] @ z + b[4]); d2 = relu(W[5] @ d1 + b[5]); xh = W[6] @ d2 + b[6]
loss = np.sum((x - xh) ** 2) / B + 0.001 * (-0.5 * np.sum(1 + lv - mu ** 2 - np.exp(lv)) / B)
g = [None] * 7; gb = [None] * 7
dxh = 2 * (xh - x) / B
g[6] = dxh @ d2.T; gb[6] = dxh.sum(1, keepdims=True)
dd2 = (W[6].T @ dxh) * (d2 > 0); g[5] = dd2 @ d1.T; gb[5] = dd2.sum(1, keepdims=True)
dd1 = (W[5].T @ dd2) * (d1 > 0); g[4] = dd1 @ z.T; gb[4] = dd1.sum(1, keepdims=True)
dz = W[4].T @ dd1
dmu = dz + 0.001 * mu / B
dlv = dz * eps * 0.5 * s - 0.0005 * (1 - np.exp(lv)) / B
g[2] = dmu @ h2.T; gb[2] = dmu.sum(1, keepdims=True); g[3] = dlv @ h2.T; gb[3] = dlv.sum(1, keepdims=True)
dh2 = (W[2].T @ dmu + W[3].T @ dlv) * (h2 > 0); g[1] = dh2 @ h1.T; gb[1] = dh2.sum(1, keepdims=True)
dh1 = (W[1].T @ dh2) * (h1 > 0); g[0] = dh1 @ x.T; gb[0] = dh1.sum(1, keepdims=True)
lr, b1, b2, e = 1e-3, 0.9, 0.999, 1e-7
lr_t = lr * np.sqrt(1 - b2) / (1 - b1)
def step(p, gr):
    m = (1 - b1) * gr; v = (1 - b2) * gr * gr
    return p - lr_t * m / (np.sqrt(v) + e)
out = {"loss": float(loss), "w": [step(W[l], g[l]).tolist() for l in range(7)],
       "b": [step(b[l], gb[l]).tolist() for l in range(7)]}
print(json.dumps(out))
)",
                                        {(dir / "step.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json::Value ref = json::loads(r.out);
  EXPECT_NEAR(loss, ref["loss"].get<double>(), 1e-9);
  // A first Adam step moves a weight by about 1e-3 unless its gradient is tiny, so a tolerance of
  // 1e-5 still shows a wrong sign or a skipped update.
  for (int l = 0; l < Vae::kLayers; ++l) {
    const auto& w = vae.params().w[l];
    for (Eigen::Index i = 0; i < w.rows(); ++i)
      for (Eigen::Index j = 0; j < w.cols(); ++j) ASSERT_NEAR(w(i, j), ref["w"][l][i][j].get<double>(), 1e-5);
    const auto& bv = vae.params().b[l];
    for (Eigen::Index i = 0; i < bv.size(); ++i) ASSERT_NEAR(bv(i), ref["b"][l][i][0].get<double>(), 1e-5);
  }
}

TEST(VaeTrainer, TrainingLowersTheLoss) {
  an::Vae<float> vae(9, 2, 4);
  std::mt19937_64 rng(1);
  std::normal_distribution<float> n(0, 1);
  Eigen::MatrixXf x(9, 200);
  // Each window is built from two random numbers: odd features are multiples of a, even ones of b,
  // with factors from 1 to 1.8. The nine features thus hold two independent values, as many as the
  // latent dimensions of this network.
  for (int j = 0; j < 200; ++j) {
    const float a = n(rng), b = n(rng);
    for (int f = 0; f < 9; ++f) x(f, j) = (f % 2 ? a : b) * (1 + 0.1f * f);
  }
  // Both calls train the same network, so the second goes on from the weights the first one left.
  // Each returns the average loss of its last epoch.
  const float first = vae.train(x, 1, 32);
  const float later = vae.train(x, 60, 32);
  EXPECT_LT(later, first * 0.5f);
  // A negative batch size trains with batches of one.
  EXPECT_TRUE(std::isfinite(an::Vae<float>(9, 2, 1).train(x.leftCols(5), 1, -4)));
}

// Gives each test its own temporary directory, as GoogleTest builds a new fixture object per test,
// so equal group names in different tests do not meet.
class AutoencoderRun : public ::testing::Test {
 protected:
  TempDir dir;
  // Writes n tracks and returns their paths. The groups differ in the burst period, while the
  // shift of i * 7 and the seed vary the tracks within a group: period 60 gives seeds 6000, 6001
  // and so on.
  std::vector<std::string> group(const std::string& name, int n, int period, int frames = 450) {
    return fx::write_group(dir.path(), name, n, [&](int i) {
      fx::TrackPlan s;
      s.n_frames = frames;
      s.speed = fx::burst_speed(40, 220, period, 6, i * 7);
      s.seed = static_cast<std::uint64_t>(period * 100 + i);
      return s;
    });
  }
};

TEST_F(AutoencoderRun, GroupsDifferingInBurstFrequency) {
  const auto a = group("slow", 6, 60), b = group("fast", 6, 12);
  auto files_a = a;
  // This file does not exist. It must show up as a warning and leave n_a at 6, not fail the run.
  files_a.push_back((dir / "missing.track").string());
  const json::Value out = an::AutoencoderAnalysis().analyze_seeded(files_a, b, json::Value::object(), 42);
  ASSERT_TRUE(out["ok"].get<bool>()) << json::dumps(out);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  // The keys are compared in order, so moving one in the reply fails the test even if its value
  // stays right.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "analyzer_id", "analyzer_name", "result_type", "summary", "warnings",
                                            "comparison", "n_significant", "n_a", "n_b", "raw"}));
  EXPECT_EQ(out["warnings"], json::Value::array({"Group A skipped: skipped: missing.track"}));
  EXPECT_EQ(out["n_a"], 6);
  // One row per latent dimension, eight by default.
  ASSERT_EQ(out["comparison"].size(), 8u);
  std::set<std::string> labels;
  for (const auto& row : out["comparison"]) {
    labels.insert(row["label"].get<std::string>());
    EXPECT_TRUE(row.contains("top_feature") && row.contains("feature_corr"));
  }
  // Eight rows and eight different labels mean that no dimension is repeated. The set leaves the
  // order of the rows open.
  EXPECT_EQ(labels.size(), 8u);
  EXPECT_TRUE(labels.count("z_0") && labels.count("z_7"));
  // Only one differing dimension is asked for, since which ones react depends on how the training
  // turns out.
  EXPECT_GE(out["n_significant"].get<int>(), 1) << json::dumps(out["comparison"]);
  // A single digit before /8 is enough because the count cannot pass the number of dimensions.
  EXPECT_TRUE(std::regex_match(
      out["summary"].get<std::string>(),
      std::regex(R"(VAE trained 60 epochs \(loss=\d+\.\d{3}\)\. \d/8 latent dimensions differ between groups\.)")))
      << out["summary"];
  EXPECT_EQ(out["raw"]["latent_dim"], 8);
  // A track of 450 frames has (450 - 60) / 15 + 1 = 27 windows, and 12 tracks were readable, so
  // 324 in all.
  EXPECT_EQ(out["raw"]["n_windows_total"], 12 * 27);
  EXPECT_EQ(out["raw"]["feature_dim_correlations"].size(), 8u);
}

TEST_F(AutoencoderRun, BoundsAndTooLittleData) {
  // 4 tracks of 120, 120, 120 and 105 frames at 30 fps: 5 + 5 + 5 + 4 = 19 windows.
  auto a = group("a", 2, 30, 120);
  // The shorter second track is what brings the total to 19. With 120 frames it would give a fifth
  // window and reach the limit of 20.
  auto b = fx::write_group(dir.path(), "b", 2, [](int i) {
    fx::TrackPlan s;
    s.n_frames = i == 0 ? 120 : 105;
    return s;
  });
  EXPECT_EQ(an::AutoencoderAnalysis().analyze_seeded(a, b, {}, 1),
            json::loads(R"({"ok": false, "error": "Too few windows. Use longer tracks or smaller window."})"));
  // With one track in group A the refusal names the tracks, not the windows: that check comes
  // first.
  EXPECT_EQ(an::AutoencoderAnalysis().analyze_seeded({a[0]}, b, {}, 1)["error"],
            "Need \u2265 2 valid tracks per group.");

  // 300 frames give 17 windows per track, 68 over the four tracks, well past the minimum.
  const auto c = group("c", 2, 30, 300), d = group("d", 2, 10, 300);
  const json::Value out =
      an::AutoencoderAnalysis().analyze_seeded(c, d, json::loads(R"({"latent_dim": 1, "n_epochs": 5})"), 3);
  ASSERT_TRUE(out["ok"].get<bool>());
  // The reply reports the values after bounding, 2 for the requested 1 and 10 for the requested 5,
  // not what the caller sent.
  EXPECT_EQ(out["raw"]["latent_dim"], 2);
  EXPECT_EQ(out["raw"]["n_epochs"], 10);
  EXPECT_EQ(out["comparison"].size(), 2u);
  EXPECT_NE(out["summary"].get<std::string>().find("/2 latent dimensions differ"), std::string::npos);
  EXPECT_THROW(an::AutoencoderAnalysis().analyze_seeded(c, d, json::loads(R"({"latent_dim": "abc"})"), 3),
               std::invalid_argument);
}

TEST_F(AutoencoderRun, QuietsTheFrameworkLogUnlessTheUserSetIt) {
  const auto a = group("a", 2, 30, 120), b = group("b", 2, 10, 120);
  ::unsetenv("TF_CPP_MIN_LOG_LEVEL");
  // A single track in group A ends the call before any training, which keeps the test quick. The
  // variable must be set all the same, so it has to be written ahead of the checks on the data.
  an::AutoencoderAnalysis().analyze_seeded({a[0]}, b, {}, 1);
  ASSERT_NE(std::getenv("TF_CPP_MIN_LOG_LEVEL"), nullptr);
  EXPECT_STREQ(std::getenv("TF_CPP_MIN_LOG_LEVEL"), "3");
  ::setenv("TF_CPP_MIN_LOG_LEVEL", "1", 1);
  // The value 1 was set by the caller and must outlive the call.
  an::AutoencoderAnalysis().analyze_seeded({a[0]}, b, {}, 1);
  EXPECT_STREQ(std::getenv("TF_CPP_MIN_LOG_LEVEL"), "1");
  ::unsetenv("TF_CPP_MIN_LOG_LEVEL");
}

// From Python: the autoencoder takes a count past 64 bits and bounds it, and
// sets the framework's log level where os.environ sees it, a set one kept.
// Both modules and classes hold their names in the order they are bound.
TEST_F(AutoencoderRun, WideCountsQuietLogAndNameOrderFromPython) {
  const auto a = group("a", 2, 30, 120), b = group("b", 2, 10, 120);
  // The script removes the variable from its own process first, so an inherited value cannot hide
  // a failure. The parameters that do not convert are sent with empty file lists: an exception,
  // and not the refusal for too few tracks, shows that conversion comes first. The name lists are
  // read from vars(), which keeps the order of binding.
  auto r = zorvela::testing::run_python(R"(
import os, sys
os.environ.pop("TF_CPP_MIN_LOG_LEVEL", None)
from analyzers import autoencoder_analysis as a, manifold_analysis as m
files_a, files_b = sys.argv[1:3], sys.argv[3:5]
r = a.get_analyzer().analyze(files_a, files_b, {"latent_dim": 10**30, "n_epochs": 1e30, "batch_size": 10**40}, None)
print(r["ok"], r["raw"]["latent_dim"], r["raw"]["n_epochs"], os.environ.get("TF_CPP_MIN_LOG_LEVEL"))
os.environ["TF_CPP_MIN_LOG_LEVEL"] = "1"
a.get_analyzer().analyze([], [], {}, None)
print(os.environ["TF_CPP_MIN_LOG_LEVEL"])
# A parameter that does not convert raises what int() or float() raise for it.
for params in [{"latent_dim": [1]}, {"window_sec": {"a": 1}}, {"n_epochs": float("inf")}, {"n_epochs": float("nan")},
               {"batch_size": "2.5"}, {"step_sec": "half"}]:
    try:
        a.get_analyzer().analyze([], [], params, None)
    except Exception as e:
        print(type(e).__name__, e)
own = lambda c: [k for k in vars(c) if not k.startswith("__")]
print(own(a.AutoencoderAnalysis))
print(own(m.ManifoldAnalysis))
print([k for k in vars(a) if not k.startswith("__")])
print([k for k in vars(m) if not k.startswith("__")])
)",
                                        {a[0], a[1], b[0], b[1]});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The oversized counts come back as the upper bounds, 32 dimensions and 300 epochs. The messages
  // are the interpreter's own wording, so a Python version that words them differently would need
  // new texts here.
  EXPECT_EQ(r.out,
            "True 32 300 3\n1\n"
            "TypeError int() argument must be a string, a bytes-like object or a real number, not 'list'\n"
            "TypeError float() argument must be a string or a real number, not 'dict'\n"
            "OverflowError cannot convert float infinity to integer\n"
            "ValueError cannot convert float NaN to integer\n"
            "ValueError invalid literal for int() with base 10: '2.5'\n"
            "ValueError could not convert string to float: 'half'\n"
            "['id', 'name', 'description', 'method_type', 'required_packages', 'citation', 'estimated_time', "
            "'default_params', 'analyze']\n"
            "['id', 'name', 'description', 'method_type', 'required_packages', 'citation', 'estimated_time', "
            "'default_params', 'is_available', 'missing_packages', 'analyze']\n"
            "['math', 'BehaviorAnalyzer', 'load_group', 'build_comparison_rows', '_FEATURES', "
            "'_extract_window_vector', '_extract_all_windows', 'AutoencoderAnalysis', 'get_analyzer']\n"
            "['math', 'BehaviorAnalyzer', 'load_group', 'build_comparison_rows', '_FEATURES', '_extract_windows', "
            "'ManifoldAnalysis', 'get_analyzer']\n");
}
