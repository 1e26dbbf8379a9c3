/*
 * Tests the matrix profile against a brute-force NumPy computation and the analyser on tracks with
 * a pattern planted twice. The first test covers ordinary and constant windows for two window
 * lengths. The second writes tracks with known speeds, expects the planted pair as the best motif,
 * and then goes through the edge cases: a missing file, a track that is too short, a group without
 * valid tracks and a request for no motifs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "analyzers/motif_analysis.h"
#include "base/json.h"
#include "testing/support.h"
#include "track_fixture.h"

namespace an = zorvela::analyzers;
namespace fx = zorvela::analyzers::fixture;
namespace json = zorvela::json;
using zorvela::testing::TempDir;

TEST(MatrixProfile, EqualsBruteForceWithConstantStretches) {
  std::mt19937_64 rng(8);
  std::normal_distribution<double> n(0, 1);
  for (int m : {8, 20}) {
    std::vector<double> ts(700);
    double walk = 0;
    for (std::size_t i = 0; i < ts.size(); ++i) {
      // The walk stands still here, so the samples are exactly equal. Counting the sample before
      // it, the second stretch is 31 long and gives 12 constant windows for m = 20; constant
      // windows can so be matched with each other and with moving ones.
      const bool flat = (i >= 100 && i < 160) || (i >= 400 && i < 430);
      if (!flat) walk += n(rng);
      ts[i] = walk;
    }
    const auto mp = an::matrix_profile(ts, m);
    TempDir dir;
    zorvela::testing::write_text(dir / "t.json", json::dumps(json::Value{{"ts", ts}, {"m", m}}));
    // The script compares each window with all others, with no running updates, so errors that
    // build up along a diagonal would show. It applies the same rules for constant windows, 0
    // between two and m as the squared distance to any other, and the same exclusion zone.
    auto r = zorvela::testing::run_python(R"(
import json, math, sys
import numpy as np
d = json.load(open(sys.argv[1])); t = np.array(d["ts"]); m = d["m"]
l = len(t) - m + 1
sub = np.array([t[i:i + m] for i in range(l)])
const = sub.max(axis=1) == sub.min(axis=1)
mu = sub.mean(axis=1); sd = sub.std(axis=1)
zone = math.ceil(m / 4)
z = np.where(const[:, None], 0.0, (sub - mu[:, None]) / np.where(sd > 0, sd, 1)[:, None])
prof = []
for i in range(l):
    d2 = np.sum((z - z[i]) ** 2, axis=1)
    d2 = np.where(const & const[i], 0.0, np.where(const | const[i], float(m), d2))
    d2[max(0, i - zone):i + zone + 1] = np.inf
    prof.append(math.sqrt(d2.min()))
print(json.dumps(prof))
)",
                                          {(dir / "t.json").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json::Value ref = json::loads(r.out);
    ASSERT_EQ(mp.profile.size(), ref.size());
    for (std::size_t i = 0; i < mp.profile.size(); ++i)
      ASSERT_NEAR(mp.profile[i], ref[i].get<double>(), 1e-6) << "m " << m << " at " << i;
    EXPECT_EQ(an::trivial_match_zone(m), (m + 3) / 4);
  }
}

TEST(MotifRun, PlantedPatternIsTheFirstMotif) {
  TempDir dir;
  // A distinctive 60-frame speed pattern planted at frames 200 and 700 of noisy speed.
  auto plan = [](std::uint64_t seed) {
    fx::TrackPlan s;
    s.n_frames = 1200;
    // The speed function outlives this lambda's call, so it shares ownership of the noise instead
    // of referring to a local.
    auto noise = std::make_shared<std::vector<double>>(1200);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(20, 120);
    for (double& v : *noise) v = u(rng);
    s.speed = [noise](int i) {
      for (int start : {200, 700})
        if (i >= start && i < start + 60) return 60 + 50 * std::sin((i - start) * 0.3) * std::cos((i - start) * 0.07);
      return (*noise)[static_cast<std::size_t>(i)];
    };
    s.turn_sd = 0;
    s.seed = seed;
    return s;
  };
  std::vector<std::string> a, b;
  for (int i = 0; i < 2; ++i) {
    a.push_back((dir / ("a" + std::to_string(i) + ".json")).string());
    fx::write_track(a.back(), plan(10 + i));
    b.push_back((dir / ("b" + std::to_string(i) + ".json")).string());
    fx::write_track(b.back(), plan(20 + i));
  }
  // The missing file goes into a copy, so the list a stays usable for the last check. It is
  // expected to cause a warning and not a failure while valid tracks remain.
  auto files_a = a;
  files_a.push_back((dir / "nope.track").string());
  const json::Value out = an::MotifAnalysis().analyze(files_a, b, json::Value::object(), std::nullopt);
  ASSERT_TRUE(out["ok"].get<bool>()) << json::dumps(out);
  EXPECT_EQ(out["warnings"], json::Value::array({"Group A skipped: skipped: nope.track"}));
  EXPECT_EQ(out["raw"]["window_frames"], 60);
  const json::Value& rec = out["raw"]["group_a_motifs"][0];
  EXPECT_EQ(rec["track"], "a0.json");
  ASSERT_EQ(rec["motifs"].size(), 3u);
  // Speeds come from positions, so the planted stretch shows from its second frame.
  const auto idx = rec["motifs"][0]["idx"].get<int>(), nb = rec["motifs"][0]["neighbor_idx"].get<int>();
  // Either copy may be reported as the motif and the other as its neighbour, hence the smaller and
  // the larger start are compared.
  EXPECT_EQ(std::abs(std::min(idx, nb) - 200) <= 2 && std::abs(std::max(idx, nb) - 700) <= 2, true) << idx << " " << nb;
  // For scale, uncorrelated 60-frame windows lie sqrt(120), about 10.95, apart.
  EXPECT_LT(rec["motifs"][0]["distance"].get<double>(), 0.5);
  EXPECT_EQ(rec["discords"].size(), 2u);
  EXPECT_EQ(out["comparison"][0]["note"],
            "Significance test requires \u2265 4 tracks; run group comparison for stats.");
  EXPECT_FALSE(out["comparison"][1].contains("note"));
  EXPECT_EQ(out["comparison"][0]["p_value"].get<double>() < 1.0, true);  // two records each: the test ran
  EXPECT_EQ(out["summary"].get<std::string>().rfind("Group ", 0), 0u);
  EXPECT_NE(out["summary"].get<std::string>().find(" has more repetitive speed patterns (mean motif distance: A="),
            std::string::npos);

  // Too short: 120 samples with a 60-frame window.
  fx::TrackPlan s;
  // One sample short of the required 2 * 60 + 1 = 121. The track loads, so the group is not empty
  // and the analysis still completes, but with no record for it.
  s.n_frames = 120;
  fx::write_track(dir / "short.json", s);
  const json::Value short_out = an::MotifAnalysis().analyze({(dir / "short.json").string()}, b, {}, std::nullopt);
  EXPECT_EQ(short_out["warnings"], json::Value::array({"Track too short for window: short.json"}));
  EXPECT_EQ(short_out["comparison"][0]["n_a"], 0);
  EXPECT_EQ(short_out["comparison"][0]["enriched_in"], "A");  // a group without motifs reads 0.0
  EXPECT_EQ(an::MotifAnalysis().analyze({(dir / "nope.track").string()}, b, {}, std::nullopt)["error"],
            "Need \u2265 1 valid track per group.");
  // The text is read as the number zero, so the motif search never starts and the record carries
  // an empty list.
  EXPECT_EQ(an::MotifAnalysis().analyze(a, b, json::loads(R"({"n_motifs": "0"})"),
                                        std::nullopt)["raw"]["group_a_motifs"][0]["motifs"],
            json::Value::array());
}
