/*
 * Runs the whole manifold analysis on synthetic tracks and checks the result it reports: its keys,
 * cluster names, window counts, summary, warnings and errors. The fixture writes track files into
 * a temporary directory, and the analyser gets their paths plus an explicit seed. One case goes
 * through the Python interpreter instead, where the sample depends on NumPy's global generator.
 * Expected counts follow from 60-frame windows taken every 15 frames.
 */
#include <gtest/gtest.h>

#include <regex>

#include "analyzers/manifold_analysis.h"
#include "base/json.h"
#include "testing/support.h"
#include "track_fixture.h"

namespace an = zorvela::analyzers;
namespace fx = zorvela::analyzers::fixture;
namespace json = zorvela::json;
using zorvela::testing::TempDir;

class ManifoldRun : public ::testing::Test {
 protected:
  TempDir dir;
  // Tracks of a group share the burst period but differ in the last burst_speed argument and in
  // the seed. Period 90 gives seeds 90000 to 90003 and period 15 gives 15000 to 15003, so the two
  // groups never share one.
  std::vector<std::string> group(const std::string& name, int n, int period, int frames = 900) {
    return fx::write_group(dir.path(), name, n, [&](int i) {
      fx::TrackPlan s;
      s.n_frames = frames;
      s.speed = fx::burst_speed(30, 260, period, 8, i * 5);
      s.seed = static_cast<std::uint64_t>(period * 1000 + i);
      return s;
    });
  }
};

TEST_F(ManifoldRun, GroupsWithDifferentBurstsFormNamedClusters) {
  const auto a = group("still", 4, 90), b = group("bursty", 4, 15);
  const json::Value out = an::ManifoldAnalysis().analyze_seeded(a, b, json::Value::object(), 1);
  ASSERT_TRUE(out["ok"].get<bool>()) << json::dumps(out);
  const json::Value& raw = out["raw"];
  std::vector<std::string> keys;
  for (auto it = raw.begin(); it != raw.end(); ++it) keys.push_back(it.key());
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"n_clusters", "noise_fraction", "n_windows_total", "embedding_sample",
                                            "embedding_labels", "cluster_names"}));
  const int k = raw["n_clusters"].get<int>();
  EXPECT_GE(k, 2) << json::dumps(raw["cluster_names"]);
  ASSERT_EQ(raw["cluster_names"].size(), static_cast<std::size_t>(k));
  const std::regex name(
      R"((high|low)_(mean_speed|cv_speed|max_speed|mean_angular|max_angular|pause_frac|burst_frac|transition_rate|straightness) \(#(\d+)\))");
  for (int c = 0; c < k; ++c) {
    std::smatch m;
    const std::string text = raw["cluster_names"][static_cast<std::size_t>(c)].get<std::string>();
    ASSERT_TRUE(std::regex_match(text, m, name)) << text;
    // The number in brackets must equal the position of the name in the list, so a name can be
    // traced back to its label.
    EXPECT_EQ(std::stoi(m[3]), c);
  }
  EXPECT_EQ(out["comparison"].size(), static_cast<std::size_t>(k));
  const auto n = raw["n_windows_total"].get<std::size_t>();
  // A track of 900 frames yields (900 - 60) / 15 + 1 = 57 windows, and eight tracks yield 456.
  // That is below the bound of 2000, so the sample holds them all.
  EXPECT_EQ(n, 8u * 57u);
  EXPECT_EQ(raw["embedding_sample"].size(), n);
  EXPECT_EQ(raw["embedding_labels"].size(), n);
  EXPECT_TRUE(std::regex_match(
      out["summary"].get<std::string>(),
      std::regex(
          R"(\d+ behavioral clusters discovered \(\d+\.\d% noise\)\. \d+/\d+ clusters differ between groups\.)")))
      << out["summary"];
}

TEST_F(ManifoldRun, SampleBoundNoiseAndTooLittleData) {
  // 2 x 2 tracks of 9,000 frames: 597 windows each, more than 2000 in all.
  const auto a = group("a", 2, 60, 9000), b = group("b", 2, 20, 9000);
  // No cluster can reach 100000 members among 4 * 597 = 2388 windows, which forces the result
  // without clusters. The text "10" checks that a number given as a string is accepted.
  const json::Value params = json::loads(R"({"min_cluster_size": 100000, "n_neighbors": "10"})");
  const json::Value out = an::ManifoldAnalysis().analyze_seeded(a, b, params, 3);
  ASSERT_TRUE(out["ok"].get<bool>());
  EXPECT_EQ(out["summary"], "0 behavioral clusters discovered (100.0% noise). 0/0 clusters differ between groups.");
  EXPECT_EQ(out["warnings"], json::Value::array({"HDBSCAN found 0 clusters. Try smaller min_cluster_size."}));
  EXPECT_EQ(out["raw"]["noise_fraction"], 1.0);
  EXPECT_EQ(out["raw"]["embedding_sample"].size(), 2000u);
  EXPECT_EQ(out["raw"]["cluster_names"], json::Value::array());
  EXPECT_EQ(out["comparison"], json::Value::array());

  // Through the interpreter the sample is NumPy's global generator's draw:
  // seeded, it repeats, and the draw moves the generator on.
  const auto r = zorvela::testing::run_python(R"(
import sys, numpy
from analyzers import manifold_analysis as m
a, b = sys.argv[1:3], sys.argv[3:5]
params = {"min_cluster_size": 100000, "n_neighbors": "10"}
numpy.random.seed(7)
first = m.get_analyzer().analyze(a, b, params, None)["raw"]
after = numpy.random.random()
numpy.random.seed(7)
second = m.get_analyzer().analyze(a, b, params, None)["raw"]
numpy.random.seed(7)
numpy.random.choice(first["n_windows_total"], 2000, replace=False)
print(first["embedding_sample"] == second["embedding_sample"], after == numpy.random.random(),
      len(first["embedding_sample"]))
)",
                                              {a[0], a[1], b[0], b[1]});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "True True 2000\n");

  // 9 windows in all (3 + 2 + 2 + 2 with 60-frame windows every 15 frames).
  auto short_a = fx::write_group(dir.path(), "sa", 2, [](int i) {
    fx::TrackPlan s;
    s.n_frames = i == 0 ? 90 : 75;
    return s;
  });
  auto short_b = fx::write_group(dir.path(), "sb", 2, [](int) {
    fx::TrackPlan s;
    s.n_frames = 75;
    return s;
  });
  EXPECT_EQ(an::ManifoldAnalysis().analyze_seeded(short_a, short_b, {}, 1)["error"],
            "Too few behavioral windows. Use longer tracks or smaller window.");
  // A parameter that cannot be read as an integer leaves analyze_seeded as an exception with
  // Python's wording, unlike the data problems around it, which come back as an error field.
  EXPECT_EQ(zorvela::testing::failure_of<std::invalid_argument>(
                [&] { an::ManifoldAnalysis().analyze_seeded(a, b, json::loads(R"({"n_neighbors": "many"})"), 1); }),
            "invalid literal for int() with base 10: 'many'");
  // The missing file leaves one valid track in the first group, one short of the two required.
  EXPECT_EQ(an::ManifoldAnalysis().analyze_seeded({a[0], (dir / "gone.track").string()}, b, {}, 1)["error"],
            "Need \u2265 2 valid tracks per group.");
  EXPECT_TRUE(an::ManifoldAnalysis().is_available());
  EXPECT_TRUE(an::ManifoldAnalysis().missing_packages().empty());
  EXPECT_EQ(an::ManifoldAnalysis().install_cmd(), "pip install umap-learn hdbscan");
}
