/*
 * Tests the shared analyser helpers in three ways: against small tables worked by hand, against
 * the same quantities recomputed in Python with SciPy, statsmodels or NumPy, and by driving the
 * Python-facing module in an interpreter. For the numeric references the samples travel to the
 * script as JSON and the results come back as JSON on standard output. The other scripts print
 * plain text that is matched literally, so a script and its expected text have to change together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "analyzers/base.h"
#include "base/json.h"
#include "common/py_error.h"
#include "testing/support.h"
#include "track_fixture.h"

namespace an = zorvela::analyzers;
namespace json = zorvela::json;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

namespace {

// Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failed
// script the caller therefore still receives its output and goes on, with the script's error text
// in the failure message.
std::string run_python_ok(const std::string& code, const std::vector<std::string>& args = {}) {
  auto r = zorvela::testing::run_python(code, args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

}  // namespace

TEST(AnalyzerStats, AverageRanksAndRankSumTable) {
  // The two ones take places 1 and 2 and share 1.5; three equal values share the middle place, 2.
  EXPECT_EQ(an::avg_rank(std::vector<double>{3, 1, 4, 1, 5}), (std::vector<double>{3, 1.5, 4, 1.5, 5}));
  EXPECT_EQ(an::avg_rank(std::vector<double>{7, 7, 7}), (std::vector<double>{2, 2, 2}));
  EXPECT_TRUE(an::avg_rank(std::vector<double>{}).empty());
  // Negative and positive zero compare equal, so they must tie rather than be ordered by sign.
  EXPECT_EQ(an::avg_rank(std::vector<double>{-0.0, 0.0}), (std::vector<double>{1.5, 1.5}));

  // Two samples with the smaller U, the two-sided p and the effect size r expected for them.
  struct Case {
    std::vector<double> x, y;
    double u, p, r;
  };
  // The cases cover an empty side, full separation, a tie across the groups, single values in both
  // orders and a complete tie. For 1, 2, 3 against 4, 5, 6, U is 0 with mean 4.5 and variance 9 *
  // 7 / 12 = 5.25, so z is about -1.964, p 0.0495 and r 0.802. The complete tie has zero variance
  // and must give p = 1, not a division by zero.
  const std::vector<Case> cases = {
      {{}, {1, 2}, 0.0, 1.0, 0.0},
      {{1, 2, 3}, {4, 5, 6}, 0.0, 0.049535, 0.801784},
      {{1, 2, 2}, {2, 3}, 1.0, 0.196706, 0.577350},
      {{5}, {1}, 0.0, 0.317311, 0.707107},
      {{1}, {5}, 0.0, 0.317311, 0.707107},
      {{2, 2}, {2}, 1.0, 1.0, 0.0},
  };
  for (const auto& c : cases) {
    const auto r = an::mann_whitney_u(c.x, c.y);
    // U comes from whole and half ranks, which doubles hold exactly, so it is compared exactly; p
    // and r are listed to six decimals and need a tolerance.
    EXPECT_EQ(r.u, c.u);
    EXPECT_NEAR(r.p, c.p, 1e-6);
    EXPECT_NEAR(r.r, c.r, 1e-6);
  }
}

TEST(AnalyzerStats, EffectSizeAndFalseDiscoveryTable) {
  // Means 3 and 2 with a pooled deviation of sqrt(8 / 3), so d = 1 / 1.633. The unequal sizes
  // matter: a plain average of the two variances would give a different value.
  EXPECT_NEAR(an::cohens_d(std::vector<double>{2, 4}, std::vector<double>{1, 1, 4}), 0.61237, 1e-5);
  EXPECT_DOUBLE_EQ(an::cohens_d(std::vector<double>{1, 2, 3}, std::vector<double>{2, 3, 4}), -1.0);
  // No spread in either group, so the result is 0 although the means differ.
  EXPECT_EQ(an::cohens_d(std::vector<double>{1, 1}, std::vector<double>{2, 2}), 0.0);
  // One value has no sample variance, which settles the result before any division by n - 1.
  EXPECT_EQ(an::cohens_d(std::vector<double>{1}, std::vector<double>{2, 3}), 0.0);
  // A NaN makes the pooled deviation NaN, and the comparison against the small limit then fails,
  // leaving 0.
  EXPECT_EQ(an::cohens_d(std::vector<double>{1, NAN}, std::vector<double>{2, 3}), 0.0);

  // Raw p values and the q values expected in the same positions.
  struct Case {
    std::vector<double> p, q;
  };
  // In the second case the sorted p values times 4 / rank give 0.04, 0.06, 0.0533 and 0.5; the
  // minimum taken from the largest down lowers 0.06 to 0.0533. The third case shows that results
  // return in input order, and the last two that values above 1 and NaN come out as 1.
  const std::vector<Case> cases = {
      {{}, {}},
      {{0.01, 0.04, 0.03, 0.5}, {0.04, 0.04 * 4 / 3, 0.04 * 4 / 3, 0.5}},
      {{0.04, 0.01}, {0.04, 0.02}},
      {{0.02, 0.02}, {0.02, 0.02}},
      {{1.5}, {1.0}},
      {{NAN, NAN}, {1.0, 1.0}},
  };
  for (const auto& c : cases) {
    const auto q = an::fdr_correct(c.p);
    // Fatal, so the loop below does not index past the expected values when the sizes differ.
    ASSERT_EQ(q.size(), c.q.size());
    for (std::size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], c.q[i], 1e-12);
  }
}

TEST(AnalyzerStats, MatchReferenceImplementationsOnRandomSamples) {
  // The fixed seed makes a failure repeatable from run to run.
  std::mt19937_64 rng(7);
  json::Value cases = json::Value::array();
  std::vector<std::pair<std::vector<double>, std::vector<double>>> samples;
  for (int k = 0; k < 12; ++k) {
    std::vector<double> x, y;
    // Even rounds draw small integers and so are full of ties, odd rounds draw from a normal
    // distribution where ties are practically absent. Both variance paths are exercised while the
    // samples grow from 5 and 4 values to 16 and 26.
    const bool ties = k % 2 == 0;
    std::normal_distribution<double> n(0, 1);
    std::uniform_int_distribution<int> small(0, 5);
    for (int i = 0; i < 5 + k; ++i) x.push_back(ties ? small(rng) : n(rng));
    // The second sample is shifted, by 1 or by 0.5, so that the p values are not all those of two
    // like groups.
    for (int i = 0; i < 4 + 2 * k; ++i) y.push_back(ties ? small(rng) + 1 : n(rng) + 0.5);
    cases.push_back({{"x", x}, {"y", y}});
    samples.emplace_back(x, y);
  }
  std::vector<double> pv;
  std::uniform_real_distribution<double> u(0, 1);
  // Every seventh p value is scaled below 0.01, giving the correction a mixture of small and
  // ordinary values.
  for (int i = 0; i < 40; ++i) pv.push_back(i % 7 == 0 ? u(rng) * 0.01 : u(rng));
  TempDir dir;
  write_text(dir / "cases.json", json::dumps(json::Value{{"cases", cases}, {"p", pv}}));
  // The options must match the C++ test: normal approximation, two-sided, no continuity
  // correction. SciPy reports U for the first sample, so the script takes the smaller of it and
  // its complement n1 * n2 - U before the comparison.
  const std::string out = run_python_ok(R"(
import json, sys
from scipy.stats import mannwhitneyu
from statsmodels.stats.multitest import multipletests
d = json.load(open(sys.argv[1]))
res = []
for c in d["cases"]:
    r = mannwhitneyu(c["x"], c["y"], use_continuity=False, method="asymptotic", alternative="two-sided")
    u1 = float(r.statistic)
    res.append([min(u1, len(c["x"]) * len(c["y"]) - u1), float(r.pvalue)])
q = multipletests(d["p"], method="fdr_bh")[1].tolist()
print(json.dumps({"mw": res, "q": q}))
)",
                                        {(dir / "cases.json").string()});
  const json::Value ref = json::loads(out);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const auto r = an::mann_whitney_u(samples[k].first, samples[k].second);
    EXPECT_DOUBLE_EQ(r.u, ref["mw"][k][0].get<double>()) << k;
    // The relative term covers ordinary p values, and the absolute one keeps the tolerance from
    // vanishing when p is close to zero.
    EXPECT_NEAR(r.p, ref["mw"][k][1].get<double>(), 1e-12 + 1e-9 * r.p) << k;
  }
  const auto q = an::fdr_correct(pv);
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], ref["q"][i].get<double>(), 1e-12) << i;
}

// The analysers' rank test reduces its variance by the ties, and their d
// weighs the two sample variances by their degrees of freedom; the reference
// computes both from their formulas with NumPy, on the tied samples the
// group comparison's test uses too.
TEST(AnalyzerStats, TiedSamplesCorrectTheVarianceAndWeighTheDeviations) {
  // Ties lie both within and across the groups. In the last pair the first sample is constant, so
  // its variance is zero and the pooled deviation comes from the second sample alone.
  const std::vector<std::pair<std::vector<double>, std::vector<double>>> samples = {
      {{0, 0, 0, 0.25, 0.5}, {0, 0.25, 0.25, 0.5, 0.5, 0.75}},
      {{0, 0, 0, 0, 0.1, 0.1}, {0, 0, 0.1, 0.2, 0.2, 0.2, 0.3}},
      {{1, 2, 2}, {2, 3}},
      {{0.5, 0.5, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.75}},
  };
  json::Value cases = json::Value::array();
  // Each case is sent as a two-element array, which the script unpacks into x and y.
  for (const auto& [x, y] : samples) cases.push_back({x, y});
  // Ranks come from counting instead of sorting: the number of smaller values plus half of the
  // equal ones plus one, where a value counts as equal to itself. That keeps the reference
  // independent of the tie loop it checks. The variance floor of 1e-10 repeats the one in
  // mann_whitney_u and must stay equal to it.
  const std::string out = run_python_ok(R"(
import json, sys
from math import erfc, sqrt
import numpy as np
res = []
for x, y in json.loads(sys.argv[1]):
    x, y = np.asarray(x, float), np.asarray(y, float)
    a = np.concatenate([x, y])
    rank = (a[:, None] > a[None, :]).sum(1) + ((a[:, None] == a[None, :]).sum(1) + 1) / 2
    n1, n2, n = len(x), len(y), len(a)
    u1 = rank[:n1].sum() - n1 * (n1 + 1) / 2
    u = min(u1, n1 * n2 - u1)
    t = np.unique(a, return_counts=True)[1]
    var = n1 * n2 / 12 * ((n + 1) - (t ** 3 - t).sum() / (n * (n - 1)))
    z = (u - n1 * n2 / 2) / sqrt(max(var, 1e-10))
    pooled = sqrt(((n1 - 1) * x.var(ddof=1) + (n2 - 1) * y.var(ddof=1)) / (n - 2))
    res.append([u, 2 * 0.5 * erfc(abs(z) / sqrt(2)), abs(z) / sqrt(n), (x.mean() - y.mean()) / pooled])
print(json.dumps(res))
)",
                                        {json::dumps(cases)});
  const json::Value ref = json::loads(out);
  for (std::size_t c = 0; c < samples.size(); ++c) {
    const auto& [x, y] = samples[c];
    const auto r = an::mann_whitney_u(x, y);
    // Ranks are multiples of one half in both computations, so U has to agree exactly, while the
    // other quantities pass through roots and divisions and get a tolerance.
    EXPECT_EQ(r.u, ref[c][0].get<double>()) << c;
    EXPECT_NEAR(r.p, ref[c][1].get<double>(), 1e-12) << c;
    EXPECT_NEAR(r.r, ref[c][2].get<double>(), 1e-12) << c;
    EXPECT_NEAR(an::cohens_d(x, y), ref[c][3].get<double>(), 1e-12) << c;
  }
}

TEST(AnalyzerStats, ComparisonTableRowsOrderAndCounts) {
  // Label a is fully separated, b is tied throughout, and c has an empty group A. Both b and c get
  // p = 1, so their q values are equal and the order between them rests on the stable sort.
  auto t = an::build_comparison_rows({"a", "b", "c"}, {{1, 2, 3, 4}, {5, 5}, {}}, {{9, 10, 11, 12}, {5, 5}, {1, 2}});
  ASSERT_EQ(t.rows.size(), 3u);
  // Sorted by rounded q: the separated label first, the empty one keeps label order after "b".
  EXPECT_EQ(t.rows[0]["label"], "a");
  EXPECT_EQ(t.rows[0]["group_a_mean"], 2.5);
  // The squared deviations of 1, 2, 3, 4 from 2.5 sum to 5; the root of 5 / 3 is 1.29099, shown
  // with four decimals as 1.291. Dividing by 4 would give 1.118 instead.
  EXPECT_EQ(t.rows[0]["group_a_std"], 1.291);
  EXPECT_EQ(t.rows[0]["enriched_in"], "B");
  EXPECT_EQ(t.rows[1]["label"], "b");
  EXPECT_EQ(t.rows[1]["enriched_in"], "B");  // equal means
  EXPECT_EQ(t.rows[2]["label"], "c");
  // A label with an empty group still gets a row, with neutral statistics in place of an error.
  EXPECT_EQ(t.rows[2]["n_a"], 0);
  EXPECT_EQ(t.rows[2]["p_value"], 1.0);
  EXPECT_EQ(t.rows[2]["cohens_d"], 0.0);
  // Key order is part of the contract: p_value, q_value and significant come last because they are
  // added after all p values are known.
  std::vector<std::string> keys;
  for (auto it = t.rows[0].begin(); it != t.rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"label", "group_a_mean", "group_a_std", "group_b_mean", "group_b_std", "cohens_d",
                                      "enriched_in", "n_a", "n_b", "p_value", "q_value", "significant"}));
  // Recounts the flags in the rows, so that the counter and the rows cannot drift apart.
  int sig = 0;
  for (const auto& r : t.rows) sig += r["significant"].get<bool>();
  EXPECT_EQ(sig, t.n_sig);
  EXPECT_TRUE(an::build_comparison_rows({}, {}, {}).rows.empty());
}

TEST(AnalyzerWindows, WorkedExampleThresholdsAndEnumeration) {
  // Speeds 0, 10, 0, 10 have mean 5 and deviation 5; two frames count as pauses, two as bursts,
  // and all three steps as transitions. The positions run (0,0), (3,4), (3,8), (0,8), a path of 5
  // + 4 + 3 = 12 with the ends 8 apart, hence 8 / 12 for the last feature.
  const std::vector<double> sp{0, 10, 0, 10}, an_{5, 15, 10, 30}, x{0, 3, 3, 0}, y{0, 4, 8, 8};
  const auto v = an::extract_window_vector(sp, an_, x, y, 0, 4);
  ASSERT_TRUE(v);
  const an::WindowVector want{5.0, 5 / (5 + 1e-8), 10.0, 15.0, 30.0, 0.5, 0.5, 1.0, 8 / (12 + 1e-8)};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ((*v)[i], want[i]) << an::kFeatures[i];
  // Threshold equality counts for nothing.
  const auto eq = an::extract_window_vector(std::vector<double>{1, 1, 1.6 * 1.0, 0.1}, std::vector<double>(4, 0),
                                            std::vector<double>(4, 0), std::vector<double>(4, 0), 0, 4);
  ASSERT_TRUE(eq);
  // Position 8 is the straightness; without movement it is 0 / 1e-8 = 0 and not NaN.
  EXPECT_EQ((*eq)[8], 0.0);
  const auto still = an::extract_window_vector(std::vector<double>(4, 0), std::vector<double>(4, 0),
                                               std::vector<double>(4, 0), std::vector<double>(4, 0), 0, 4);
  // A motionless window has mean 0, so thresholds and speeds are all 0 and the strict comparisons
  // count nothing. The variation at position 1 is 0 thanks to the small term in its divisor.
  for (std::size_t i : {0, 1, 5, 6, 7}) EXPECT_EQ((*still)[i], 0.0);
  // Frames 2 to 3 hold a single frame, one short of the two required.
  EXPECT_FALSE(an::extract_window_vector(sp, an_, x, y, 2, 3));
  // Both bounds are clamped to the end of the data, which leaves an empty window.
  EXPECT_FALSE(an::extract_window_vector(sp, an_, x, y, 4, 8));

  // Frames in the recording, window length, step, and the number of windows expected.
  struct Case {
    int n, w, s;
    std::size_t windows;
  };
  for (const Case& c :
       std::vector<Case>{{10, 4, 3, 3}, {11, 4, 3, 3}, {3, 4, 1, 0}, {4, 4, 1, 1}, {74, 60, 15, 1}, {75, 60, 15, 2}}) {
    an::Kinematics k;
    for (int i = 0; i < c.n; ++i) {
      k.speed.push_back(i);
      k.angular.push_back(0);
      k.x.push_back(i);
      k.y.push_back(0);
    }
    // 74 frames hold one window of 60 because the next would start at 15 and need 75; one more
    // frame makes it two. An eleventh frame adds nothing to the 10-frame case, since the next
    // start, 9, would run past the end. A recording shorter than its window gives none.
    EXPECT_EQ(an::extract_all_windows(k, c.w, c.s).size(), c.windows) << c.n << " " << c.w;
  }
}

TEST(AnalyzerKinematics, FrameRateSamplesAndSkippedFiles) {
  struct Case {
    std::vector<double> times;
    double fps;
  };
  // The median intervals are 0.25, then 2.5 as the mean of the middle two of 1, 2, 3, 4, then 0.
  // The last has no usable rate and falls back to 30 even though one interval is positive.
  for (const Case& c : std::vector<Case>{{{0, 0.25, 0.5, 1.0}, 4.0}, {{0, 1, 3, 6, 10}, 0.4}, {{0, 0, 0, 0.1}, 30.0}})
    EXPECT_DOUBLE_EQ(an::estimate_fps(c.times), c.fps);

  TempDir dir;
  // Four points are the minimum accepted; the longer last interval shows that the rate is the
  // median one, 4.0, rather than the mean.
  write_text(dir / "four.json", R"([{"num":1,"time":0,"x":0,"y":0},{"num":2,"time":0.25,"x":1,"y":0},
    {"num":3,"time":0.5,"x":2,"y":0},{"num":4,"time":1.0,"x":3,"y":0}])");
  // One point under the minimum: the file reads well but still counts as skipped.
  write_text(dir / "three.json", R"([{"num":1,"time":0,"x":0,"y":0},{"num":2,"time":1,"x":1,"y":0},
    {"num":3,"time":2,"x":2,"y":0}])");
  const auto four = an::load_kinematics((dir / "four.json").string());
  ASSERT_TRUE(four);
  EXPECT_EQ(four->n_frames, 4);
  EXPECT_EQ(four->fps, 4.0);
  EXPECT_EQ(four->speed.size(), 4u);
  EXPECT_FALSE(an::load_kinematics((dir / "three.json").string()));

  // The list mixes a usable path given twice, a file that does not exist and one that is too
  // short. Both copies load, both failures are reported alike by their last path part, and order
  // is kept.
  const std::string four_path = (dir / "four.json").string();
  auto [records, errors] =
      an::load_group({four_path, (dir / "fish_02.track").string(), (dir / "three.json").string(), four_path});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].track_file, four_path);
  EXPECT_EQ(errors, (std::vector<std::string>{"skipped: fish_02.track", "skipped: three.json"}));
  // The fourth name of group A is dropped without notice, and the entries are joined exactly as
  // given, including their own prefix.
  EXPECT_EQ(
      an::group_warnings({"skipped: a", "skipped: b", "skipped: c", "skipped: d"}, {"skipped: e"}),
      (std::vector<std::string>{"Group A skipped: skipped: a, skipped: b, skipped: c", "Group B skipped: skipped: e"}));
}

// From Python the kinematics come through the behaviour engine's module as
// loaded by its plain name: its own reader and features, its load failure
// raised, an interrupt passed on; the record keeps the path object given.
TEST(AnalyzerKinematics, ThroughTheBehaviourEngineModule) {
  TempDir dir;
  write_text(dir / "four.json", R"([{"num":1,"time":0,"x":0,"y":0},{"num":2,"time":0.25,"x":1,"y":0},
    {"num":3,"time":0.5,"x":2,"y":0},{"num":4,"time":1.0,"x":3,"y":0}])");
  // Replacing the functions on the engine module shows that they are looked up there at call time.
  // KeyboardInterrupt is no subclass of Exception, so a loader that swallows ordinary failures
  // must still let it out. Setting the sys.modules entry to None makes Python raise ImportError on
  // the next import, which must reach the caller and not turn into a skipped file.
  const std::string out = run_python_ok(R"(
import pathlib, sys
import ethology_engine
from analyzers import base
path = pathlib.Path(sys.argv[1]) / "four.json"
calls = []
reader, features = ethology_engine.load_track_points, ethology_engine.build_frame_features
ethology_engine.load_track_points = lambda p: calls.append("points") or reader(p)
ethology_engine.build_frame_features = lambda p: calls.append("features") or features(p)
record = base.load_kinematics(path)
print(calls, record["track_file"] is path, record["fps"], record["speed"].tolist())
def interrupted(p):
    raise KeyboardInterrupt
ethology_engine.load_track_points = interrupted
try:
    base.load_group([str(path)])
except KeyboardInterrupt:
    print("interrupt passed on")
ethology_engine.load_track_points = reader
sys.modules["ethology_engine"] = None
try:
    base.load_kinematics(path)
except ImportError:
    print("no engine: ImportError")
print(base.load_group([]))
)",
                                        {dir.str()});
  // Each speed is the distance over its own interval: 1 / 0.25 = 4 twice, then 1 / 0.5 = 2, with 0
  // for the first frame, which has no predecessor.
  EXPECT_EQ(out,
            "['points', 'features'] True 4.0 [0.0, 4.0, 4.0, 2.0]\ninterrupt passed on\nno engine: ImportError\n"
            "([], [])\n");
}

TEST(AnalyzerParams, ImportNamesOfPackages) {
  EXPECT_EQ(an::import_name_of("umap-learn"), "umap");
  EXPECT_EQ(an::import_name_of("umap_learn"), "umap");
  EXPECT_EQ(an::import_name_of("a-b-c"), "a_b_c");
  // The dash is replaced, but the special case for umap does not match upper case.
  EXPECT_EQ(an::import_name_of("UMAP-learn"), "UMAP_learn");
}

TEST(AnalyzerParams, DefaultsFirstThenConversion) {
  const json::Value p = json::loads(R"({"a": 0, "b": "", "c": false, "d": null, "e": 2.9, "f": "12", "g": "3.5",
                                        "h": true, "i": " 1.5 ", "j": "abc", "k": [1], "l": "1_0",
                                        "m": "inf"})");
  // A present but falsy value behaves like a missing key, so a caller cannot ask for zero through
  // these functions.
  EXPECT_EQ(an::param_int(p, "a", 8), 8);
  EXPECT_EQ(an::param_int(p, "b", 8), 8);
  EXPECT_EQ(an::param_int(p, "c", 8), 8);
  EXPECT_EQ(an::param_int(p, "d", 8), 8);
  EXPECT_EQ(an::param_int(p, "missing", 8), 8);
  // Truncated, not rounded: 2.9 gives 2.
  EXPECT_EQ(an::param_int(p, "e", 8), 2);
  EXPECT_EQ(an::param_int(p, "f", 8), 12);
  EXPECT_EQ(an::param_int(p, "h", 8), 1);
  // The text is converted as an integer directly and not by way of a float, so "3.5" is refused
  // where the number 3.5 would give 3.
  EXPECT_EQ(zorvela::testing::failure_of<std::invalid_argument>([&] { an::param_int(p, "g", 8); }),
            "invalid literal for int() with base 10: '3.5'");
  // Blanks around the number are accepted.
  EXPECT_EQ(an::param_float(p, "i", 2.0), 1.5);
  EXPECT_EQ(zorvela::testing::failure_of<std::invalid_argument>([&] { an::param_float(p, "j", 2.0); }),
            "could not convert string to float: 'abc'");
  // A list is no number: the TypeError int() and float() raise, not a ValueError.
  EXPECT_EQ(zorvela::testing::failure_of<zorvela::pyerr::Error>([&] { an::param_int(p, "k", 2); }),
            "int() argument must be a string, a bytes-like object or a real number, not 'list'");
  EXPECT_EQ(zorvela::testing::failure_of<zorvela::pyerr::Error>([&] { an::param_float(p, "k", 2.0); }),
            "float() argument must be a string or a real number, not 'list'");
  // Texts are plain decimal numbers: no digit-group underscores, no word for infinity.
  EXPECT_EQ(zorvela::testing::failure_of<std::invalid_argument>([&] { an::param_int(p, "l", 8); }),
            "invalid literal for int() with base 10: '1_0'");
  EXPECT_EQ(zorvela::testing::failure_of<std::invalid_argument>([&] { an::param_float(p, "l", 2.0); }),
            "could not convert string to float: '1_0'");
  EXPECT_EQ(zorvela::testing::failure_of<std::invalid_argument>([&] { an::param_float(p, "m", 2.0); }),
            "could not convert string to float: 'inf'");
}

// int() has no width: a count past 64 bits (a float past it, a long numeral)
// is taken and stands past every bound; only infinity and NaN are refused.
TEST(AnalyzerParams, CountsPastSixtyFourBits) {
  // Each value leaves the signed 64-bit range by another route: a float on either side, a long
  // text with blanks, a negative text, and an unsigned number that the JSON value can still hold.
  const json::Value p = json::loads(R"({"big": 1e30, "small": -1e30, "numeral": " 111111111111111111111111111111 ",
                                        "negative": "-99999999999999999999", "unsigned": 18446744073709551615})");
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(an::param_int(p, "big", 8), most);
  EXPECT_EQ(an::param_int(p, "small", 8), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(an::param_int(p, "numeral", 8), most);
  EXPECT_EQ(an::param_int(p, "negative", 8), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(an::param_int(p, "unsigned", 8), most);
  // Built in code because standard JSON has no notation for infinity or NaN.
  json::Value q = json::Value::object();
  q["inf"] = std::numeric_limits<double>::infinity();
  q["nan"] = std::numeric_limits<double>::quiet_NaN();
  // The two refusals differ in kind: infinity raises the error that carries a Python type name,
  // NaN a plain invalid_argument, matching OverflowError and ValueError.
  EXPECT_EQ(zorvela::testing::failure_of<zorvela::pyerr::Error>([&] { an::param_int(q, "inf", 8); }),
            "cannot convert float infinity to integer");
  EXPECT_EQ(zorvela::testing::failure_of<std::invalid_argument>([&] { an::param_int(q, "nan", 8); }),
            "cannot convert float NaN to integer");
}

TEST(AnalyzerPython, PackageRuleContractAndHelpers) {
  // The script prints its results in sequence and the checks below search for fragments of that
  // output, most of them bounded by line breaks. Reordering the prints or inserting one between
  // them can break a check that spans several lines.
  const std::string out = run_python_ok(R"(
import os, sys
import analyzers.base as base
from analyzers import autoencoder_analysis as a, manifold_analysis as m
meta = a.get_analyzer().to_meta()
print(list(meta) == ["id", "name", "description", "method_type", "citation", "estimated_time", "available",
                     "missing_packages", "install_cmd", "default_params"])
print(meta["estimated_time"] == "1\u20135 min", m.get_analyzer().to_meta()["estimated_time"] == "30 s \u2013 3 min")
print(a.get_analyzer() is not a.get_analyzer(), a.BehaviorAnalyzer is base.BehaviorAnalyzer)
try:
    base.BehaviorAnalyzer()
except TypeError as e:
    print("abstract:", e)
class NoAnalyze(base.BehaviorAnalyzer):
    id = "x"; name = "X"; description = "d"; method_type = "t"; required_packages = []
try:
    NoAnalyze()
except TypeError as e:
    print("abstract:", e)
class Plain(NoAnalyze):
    def analyze(self, a, b, params, ppcm):
        return {"ok": False, "error": "plain"}
class Needs(Plain):
    required_packages = ["no-such-thing", "tensorflow", "other_pkg"]
p = Plain()
print(p.to_meta()["available"], p.missing_packages(), repr(p.install_cmd()), p.to_meta()["estimated_time"])
n = Needs()
print(n.missing_packages(), n.install_cmd(), n.is_available())
# A package no analyser library stands in for is loaded for real: one that
# loads is present, and a failure other than an import failure reaches the caller.
import tempfile
folder = tempfile.mkdtemp()
with open(os.path.join(folder, "starts_badly.py"), "w") as f:
    f.write("raise ValueError('bad start')\n")
sys.path.insert(0, folder)
class Loads(Plain):
    required_packages = ["json", "no-such-thing", "numpy"]
print("loads:", Loads().missing_packages(), Loads().is_available(), "numpy" in sys.modules)
class StartsBadly(Plain):
    required_packages = ["no-such-thing", "starts-badly", "json"]
try:
    StartsBadly().missing_packages()
except ValueError as e:
    print("start-up:", e)
class Overrides(Plain):
    def missing_packages(self):
        return ["own-check"]
    def default_params(self):
        return {"k": 1}
o = Overrides().to_meta()
print("overrides:", o["available"], o["missing_packages"], o["default_params"], Overrides().is_available())
d = a.get_analyzer().default_params(); d.clear(); print(len(a.get_analyzer().default_params()))
local = os.path.dirname(os.path.dirname(base.__file__))
sys.path[:] = [e for e in sys.path if e != local] + [local + "/"]
before = list(sys.path)
base._add_local_to_path(); base._add_local_to_path()
added = [e for e in sys.path if e not in before]
print(len(added), sys.path[0] == os.path.dirname(os.path.dirname(base.__file__)))
print(base.mann_whitney_u([1.0, 2.0, 2.0], [2.0, 3.0]))
print(base.load_group([]), a._FEATURES[8])
)");
  // Covers the key order of the metadata, the time texts with their en dashes, and that each call
  // to get_analyzer gives a new object while the class is shared with the base module.
  EXPECT_NE(out.find("True\nTrue True\nTrue True\n"), std::string::npos) << out;
  EXPECT_NE(out.find("abstract: Can't instantiate abstract class BehaviorAnalyzer with abstract method analyze"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("abstract: Can't instantiate abstract class NoAnalyze"), std::string::npos) << out;
  EXPECT_NE(out.find("True [] '' < 1 min"), std::string::npos) << out;
  // The package "tensorflow" is absent from the missing list because it counts as provided, yet
  // the install command still names it, since that command lists all requirements.
  EXPECT_NE(out.find("['no-such-thing', 'other_pkg'] pip install no-such-thing tensorflow other_pkg False"),
            std::string::npos)
      << out;
  // Numpy shows up in sys.modules afterwards, so the check really imports a package instead of
  // merely locating it. The ValueError raised while a module starts has to come through and not be
  // read as "missing".
  EXPECT_NE(out.find("loads: ['no-such-thing'] False True\nstart-up: bad start\n"), std::string::npos) << out;
  // A Python subclass that overrides missing_packages also changes is_available and the metadata,
  // so these must call the overridden method and not a fixed one.
  EXPECT_NE(out.find("overrides: False ['own-check'] {'k': 1} False"), std::string::npos) << out;
  // Clearing one analyser's defaults leaves the five entries of the next untouched: each call must
  // hand out its own dictionary.
  EXPECT_NE(out.find("\n5\n"), std::string::npos) << out;
  // Two calls add a single path entry, and it goes to the front. The existing entry with a
  // trailing slash does not count as the same folder.
  EXPECT_NE(out.find("\n1 True\n"), std::string::npos) << out;
  // The same samples as the hand-worked tie case above, here reached through the Python function.
  EXPECT_NE(out.find("(1.0, 0.19670"), std::string::npos) << out;
  EXPECT_NE(out.find("([], []) straightness"), std::string::npos) << out;

  // The module's own names: the standard ones it binds, in load order, then the class and the functions.
  const std::string names = run_python_ok(R"(
import abc, math, pathlib, sys, typing
import analyzers.base as base
print([k for k in vars(base) if not k.startswith("__")])
print(base.sys is sys, base.math is math, base.ABC is abc.ABC, base.abstractmethod is abc.abstractmethod,
      base.Path is pathlib.Path, base.Any is typing.Any)
print(issubclass(base.BehaviorAnalyzer, abc.ABC), "numpy" in sys.modules)
)");
  // The list fixes the names the module exposes and their order. The final False shows that
  // importing it does not load NumPy, so a new import at module level would fail here.
  EXPECT_EQ(names,
            "['sys', 'math', 'ABC', 'abstractmethod', 'Path', 'Any', 'BehaviorAnalyzer', '_add_local_to_path', "
            "'load_kinematics', 'load_group', '_avg_rank', 'mann_whitney_u', '_norm_cdf', 'cohens_d', "
            "'fdr_correct', 'build_comparison_rows']\nTrue True True True True True\nTrue False\n");

  // The manifold analysis imports NumPy before anything else: without it the
  // call fails with the import failure, even on groups that would be refused.
  const std::string without_numpy = run_python_ok(R"(
import sys
from analyzers import manifold_analysis as m
sys.modules["numpy"] = None
try:
    print(m.get_analyzer().analyze([], [], {"n_neighbors": "x"}, None))
except ImportError:
    print("ImportError")
)");
  EXPECT_EQ(without_numpy, "ImportError\n");

  // Outside the package the modules refuse to load.
  auto r = zorvela::testing::run_python("import base", {}, {}, zorvela::testing::runtime_local_dir() + "/analyzers");
  // The folder itself is the working location here, so "base" would be found as a top-level
  // module; the load has to end with a failing exit code and a message naming the proper import.
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("loads only as analyzers.base"), std::string::npos) << r.err;
}
