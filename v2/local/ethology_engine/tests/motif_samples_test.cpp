/*
 * Checks the path from behaviour episodes to model features: sliding windows of episodes become
 * samples, samples become a mean and deviation per feature, and those tables normalise vectors
 * that can be averaged and compared. The helpers build small records whose numbers follow from
 * their arguments, so the expected features can be worked out by hand. Sums are held against
 * Python's fractions and statistics modules because they must be exact, not merely close. The last
 * test covers how a request's track files and track ids are chosen.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/py_error.h"
#include "ethology_engine/motif_samples.h"
#include "ethology_engine/values.h"
#include "python_reference.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
using eth::testing::python_reference;
using zorvela::json::Value;

namespace {

// Mean speed is 10 times the duration and peak speed 20 times the end time, so a window's speed
// features can be traced back to its episodes. Frames start at 1 with 30 per second, and the cast
// cuts fractions: 5.25 s gives 157.5, cut to 157, then 158.
Value ep(const char* label, double start, double end, const char* zone = "center_zone", double pose_pct = 100.0) {
  Value e = Value::object();
  e["label"] = label;
  e["startFrame"] = static_cast<std::int64_t>(start * 30) + 1;
  e["endFrame"] = static_cast<std::int64_t>(end * 30) + 1;
  e["startSec"] = start;
  e["endSec"] = end;
  e["durationSec"] = end - start;
  e["meanSpeedPxPerSec"] = 10.0 * (end - start);
  e["peakSpeedPxPerSec"] = 20.0 * end;
  e["meanAngularSpeedDegPerSec"] = 3.0;
  e["poseCoveragePct"] = pose_pct;
  e["dominantZone"] = zone;
  return e;
}

Value analysis_of(std::vector<Value> episodes) {
  return Value::object({{"frameCount", 10}, {"motionEpisodes", Value(std::move(episodes))}});
}

Value sample_of(std::vector<double> v) { return Value::object({{"featureVector", Value(std::move(v))}}); }

}  // namespace

TEST(MotifSamples, WindowsIdsAndFeatures) {
  // The durations are 1, 1, 1.5, 0.5 and 0.25 s, with one zone differing and a gap from 3.5 to 4
  // s. Windows of three advance by one episode, so five episodes give 5 - 3 + 1 = 3 samples.
  const std::vector<Value> five = {ep("pause", 0, 1), ep("cruise", 1, 2, "left_zone"), ep("cruise", 2, 3.5),
                                   ep("pause", 4, 4.5), ep("burst_swim", 5, 5.25)};
  const auto samples = eth::model_samples_from_analysis(analysis_of(five), "/data/fish_07.track", std::nullopt, 3);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0]["sampleId"], "fish_07:window:1");
  EXPECT_EQ(samples[2]["sampleId"], "fish_07:window:3");
  EXPECT_EQ(samples[1]["startFrame"], five[1]["startFrame"]);
  EXPECT_EQ(samples[1]["endSec"], 4.5);
  EXPECT_EQ(samples[1]["durationSec"], 3.5);  // spans the gap between episodes
  EXPECT_EQ(samples[1]["stateSequenceLabel"], "Cruise -> Cruise -> Pause");
  const Value& f = samples[0]["featureMap"];
  EXPECT_EQ(f.size(), 17u);
  // Walks the map and the key table in step, because the map's order must equal the order of the
  // feature vector. A reordered key would silently put a value under the wrong feature in the
  // statistics.
  std::size_t k = 0;
  for (auto it = f.begin(); it != f.end(); ++it, ++k) {
    EXPECT_EQ(it.key(), eth::MODEL_FEATURE_KEYS[k]);
    EXPECT_EQ(it.value(), samples[0]["featureVector"][k]);
  }
  // The total adds the episode durations, 1 + 1 + 1.5, and leaves out gaps, unlike the sample's
  // own durationSec. The mean is 3.5 / 3, rounded to six places.
  EXPECT_EQ(f["duration_total_sec"], 3.5);
  EXPECT_EQ(f["duration_mean_sec"], 1.166667);
  // The states run pause, cruise, cruise, which is one change; the zones run center, left, center,
  // which is two.
  EXPECT_EQ(f["state_change_count"], 1.0);
  EXPECT_EQ(f["zone_change_count"], 2.0);
  // Fractions are weighted by time, not by number of episodes: pause is 1 / 3.5 and cruise is 2.5
  // / 3.5.
  EXPECT_EQ(f["pause_fraction"], 0.285714);
  EXPECT_EQ(f["cruise_fraction"], 0.714286);
  EXPECT_EQ(f["pose_coverage_fraction"], 1.0);
  // The window's peak is the largest of its episodes' peaks, here 20 * 3.5 from the third one.
  EXPECT_EQ(f["peak_speed_px_per_sec"], 70.0);

  // A window as long as the track gives one sample and a longer one gives none, whereas a window
  // size of zero is an error.
  EXPECT_EQ(eth::model_samples_from_analysis(analysis_of(five), "t", std::string("id"), 5).size(), 1u);
  EXPECT_TRUE(eth::model_samples_from_analysis(analysis_of(five), "t", std::string("id"), 6).empty());
  EXPECT_THROW(eth::model_samples_from_analysis(analysis_of(five), "t", std::nullopt, 0), std::invalid_argument);

  // One episode per window; an odd label counts in the total only; a missing label is unknown.
  Value odd = ep("drift", 0, 2);
  Value unlabeled = ep("pause", 2, 3);
  unlabeled.erase("label");
  const auto ones = eth::model_samples_from_analysis(analysis_of({five[1], odd, unlabeled}), "t", std::string(""), 1);
  ASSERT_EQ(ones.size(), 3u);
  EXPECT_EQ(ones[0]["trackId"], "t");
  EXPECT_EQ(ones[0]["featureMap"]["cruise_fraction"], 1.0);
  EXPECT_EQ(ones[0]["featureMap"]["state_change_count"], 0.0);
  EXPECT_EQ(ones[1]["featureMap"]["duration_total_sec"], 2.0);
  EXPECT_EQ(ones[1]["featureMap"]["pause_fraction"], 0.0);
  EXPECT_EQ(ones[2]["stateSequenceLabel"], "Unknown");

  // Zero durations give zero totals and fractions; a missing end time counts as 0.0.
  Value z1 = ep("pause", 3, 3), z2 = ep("pause", 4, 4);
  z2.erase("endSec");
  const auto zero = eth::model_samples_from_analysis(analysis_of({z1, z2}), "t", std::nullopt, 2);
  EXPECT_EQ(zero[0]["featureMap"]["pause_fraction"], 0.0);
  // The span is end minus start with the missing end read as 0.0, so 0 - 3 = -3. The record still
  // reports endSec as null, which keeps the absence visible.
  EXPECT_EQ(zero[0]["durationSec"], -3.0);
  EXPECT_TRUE(zero[0]["endSec"].is_null());

  Value bad = ep("pause", 0, 1);
  bad["meanSpeedPxPerSec"] = "fast";
  EXPECT_THROW(eth::model_samples_from_analysis(analysis_of({bad}), "t", std::nullopt, 1), std::invalid_argument);
}

TEST(MotifSamples, FromATrackFile) {
  zt::TempDir dir;
  const auto path = dir / "empty.track";
  zt::write_text(path, "");
  // A track that yields no windows still returns its analysis, so a caller gets both parts of the
  // result.
  auto [samples, analysis] = eth::build_model_samples_for_track(path.string(), std::nullopt, 3);
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(analysis["analysisVersion"], "zorvela-behavior-pattern-analysis-v1");
}

TEST(FeatureStats, TablesAndExactness) {
  const std::vector<std::string> one_key = {"k"};
  auto stats_of = [&](std::vector<double> values) {
    std::vector<Value> samples;
    for (double v : values) samples.push_back(sample_of({v}));
    return json::dumps(eth::feature_stats(samples, one_key)["k"]);
  };
  // The deviation is the population form, dividing by n: the squares 2.25 + 0.25 + 0.25 + 2.25
  // make 5, and the root of 5 / 4 is 1.118034.
  EXPECT_EQ(stats_of({1, 2, 3, 4}), "{\"mean\": 2.5, \"std\": 1.118034}");
  EXPECT_EQ(stats_of({1, 3, 8}), "{\"mean\": 4.0, \"std\": 2.94392}");
  // Equal values have no spread, and the deviation is then given as 1.0 so that a later division
  // leaves them unscaled. An inexact sum could leave a tiny non-zero deviation here instead.
  EXPECT_EQ(stats_of(std::vector<double>(10, 0.1)), "{\"mean\": 0.1, \"std\": 1.0}");
  // 0.0078125 is exact in binary and lies midway between two six-place values, so it shows that
  // ties go to the even digit.
  EXPECT_EQ(stats_of({0.0078125}), "{\"mean\": 0.007812, \"std\": 1.0}");
  EXPECT_EQ(stats_of({0.1234565}), "{\"mean\": 0.123456, \"std\": 1.0}");
  // The true deviation is 0.0000002, which rounds to 0.0 and stays so. The replacement by 1.0
  // therefore depends on the unrounded value.
  EXPECT_EQ(stats_of({0.0, 0.0000004}), "{\"mean\": 0.0, \"std\": 0.0}");
  EXPECT_EQ(stats_of({-0.0000001}), "{\"mean\": -0.0, \"std\": 1.0}");
  EXPECT_EQ(stats_of({3, 3, 3}), "{\"mean\": 3.0, \"std\": 1.0}");

  const Value empty = eth::feature_stats({});
  EXPECT_EQ(empty.size(), 17u);
  EXPECT_EQ(json::dumps(empty["cruise_fraction"]), "{\"mean\": 0.0, \"std\": 1.0}");
  // One value cannot fill the 17 default keys, and a short vector fails here instead of being
  // padded as normalize_vector does.
  EXPECT_THROW(eth::feature_stats({sample_of({1.0})}), std::out_of_range);
  // A sample without its vector is a missing key, as indexing the record fails.
  try {
    eth::feature_stats({Value::object({{"x", 1}})}, one_key);
    ADD_FAILURE() << "no failure";
  } catch (const zorvela::pyerr::Error& e) {
    EXPECT_EQ(e.kind(), "KeyError");
    EXPECT_STREQ(e.what(), "featureVector");
  }

  // Exact sums and deviations against Python's fractions and statistics.pstdev.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-20, 20);
  // In {1e16, 1.0, -1e16, 3.0} plain addition loses the 1.0 and gives 3, while the exact sum is 4.
  // The pair 1e-300 and 1e300 strains the exponent range.
  std::vector<std::vector<double>> cases = {{1e16, 1.0, -1e16, 3.0}, {0.1, 0.2, 0.3}, {1e-300, 1e300}, {5, 5}};
  for (int c = 0; c < 25; ++c) {
    std::vector<double> v(2 + rng() % 50);
    for (double& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
    cases.push_back(v);
  }
  const Value expected = python_reference(R"py(
from fractions import Fraction
import statistics
def f(cases):
    return [[float(sum(Fraction(x) for x in v)), statistics.pstdev(v)] for v in cases]
)py",
                                          Value(cases));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(json::dumps(Value(eth::exact_sum(cases[i]))), json::dumps(expected[i][0])) << i;
    EXPECT_EQ(json::dumps(Value(eth::exact_pstdev(cases[i]))), json::dumps(expected[i][1])) << i;
  }
}

TEST(VectorArithmetic, NormaliseDistanceAndMeans) {
  const std::vector<std::string> keys = {"a", "b", "c"};
  Value stats = Value::object({{"a", Value::object({{"mean", 1.0}, {"std", 2.0}})},
                               {"b", Value::object({{"mean", 0.5}, {"std", 0.0}})},
                               {"x", Value::object({{"mean", 9.0}})}});
  // For a, (3 - 1) / 2 = 1. For b, the text is read as 1.5 and the zero deviation acts as 1,
  // giving 1. Without statistics c passes through as 7, and the value beyond the keys is dropped.
  EXPECT_EQ(eth::normalize_vector(Value::array({3.0, "1.5", 7.0, 99.0}), stats, keys),
            (std::vector<double>{1.0, 1.0, 7.0}));
  // Missing trailing values count as 0 and are still normalised, so b becomes (0 - 0.5) / 1 =
  // -0.5.
  EXPECT_EQ(eth::normalize_vector(Value::array({3.0}), stats, keys), (std::vector<double>{1.0, -0.5, 0.0}));
  // Only a zero deviation is replaced; a negative one divides as it stands, (3 - 1) / -2 = -1.
  stats["a"]["std"] = -2.0;
  EXPECT_EQ(eth::normalize_vector(Value::array({3.0}), stats, keys)[0], -1.0);
  stats["a"]["mean"] = nullptr;
  EXPECT_THROW(eth::normalize_vector(Value::array({3.0}), stats, keys), std::invalid_argument);
  EXPECT_EQ(eth::normalize_vector(Value::array(), Value::object(), {}).size(), 17u);

  EXPECT_EQ(eth::euclidean(std::vector<double>{0, 0}, std::vector<double>{3, 4}), 5.0);
  // Only the common length is compared, so the unmatched 3 adds nothing to the distance.
  EXPECT_EQ(eth::euclidean(std::vector<double>{1, 2, 3}, std::vector<double>{1, 2}), 0.0);
  EXPECT_EQ(eth::euclidean(std::vector<double>{}, std::vector<double>{1}), 0.0);
  EXPECT_THROW(eth::euclidean(std::vector<double>{1e200}, std::vector<double>{-1e200}), std::overflow_error);

  EXPECT_EQ(eth::mean_vector({}), std::vector<double>(17, 0.0));
  EXPECT_EQ(eth::mean_vector({}, 3), std::vector<double>(3, 0.0));
  // The first vector sets the width, and a shorter later one counts as 0 where it ends: (2 + 0) /
  // 2 = 1. The next case drops the 5 for the same reason.
  EXPECT_EQ(eth::mean_vector({{1, 2}, {3}}), (std::vector<double>{2.0, 1.0}));
  EXPECT_EQ(eth::mean_vector({{1}, {3, 5}}), (std::vector<double>{2.0}));
  EXPECT_EQ(eth::mean_vector({{1, 2}}, 3), (std::vector<double>{1.0, 2.0, 0.0}));
  // A width of 0 behaves as if none were given, while a negative width yields no columns.
  EXPECT_EQ(eth::mean_vector({{1, 2}}, 0), (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(eth::mean_vector({{1, 2}}, -1).empty());
  EXPECT_EQ(eth::mean_vector(std::vector<std::vector<double>>(10, {0.1})), (std::vector<double>{0.1}));
}

// A mean whose exact sum leaves the double range, or that meets both
// infinities, has no answer and fails; a NaN alone is carried through.
TEST(VectorArithmetic, SumsBeyondTheDoubleRangeFail) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // The order of the values matters: 1e308, 1e308, -1e308 overflows on the way although its total
  // would fit, while 1e308, -1e308, 1e308 cancels first and succeeds.
  const struct {
    std::vector<double> values;
    const char* failure;  // null: a result
  } cases[] = {
      {{1e308, 1e308}, "intermediate overflow in exact sum"},
      {{1e308, 1e308, -1e308}, "intermediate overflow in exact sum"},
      {{inf, 1e308, 1e308}, "intermediate overflow in exact sum"},
      {{inf, -inf}, "-inf + inf in exact sum"},
      {{-inf, 2.0, nan, inf}, "-inf + inf in exact sum"},
      {{1e308, -1e308, 1e308}, nullptr},
      {{inf, 1.0, inf}, nullptr},
      {{nan, 1.0}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<double>> vectors;
    std::vector<Value> samples;
    // Each value becomes a one-column vector and a one-feature sample, so both functions sum the
    // same numbers in the same order.
    for (double v : c.values) vectors.push_back({v}), samples.push_back(sample_of({v}));
    const std::string vector_failure = zt::failure_of([&] { eth::mean_vector(vectors); });
    const std::string stats_failure = zt::failure_of([&] { eth::feature_stats(samples, {"k"}); });
    SCOPED_TRACE(json::dumps(Value(c.values)));
    if (c.failure) {
      EXPECT_EQ(vector_failure, c.failure);
      EXPECT_EQ(stats_failure, c.failure);
    } else {
      EXPECT_EQ(vector_failure, "");
    }
  }
  EXPECT_THROW(eth::mean_vector({{1e308}, {1e308}}), std::overflow_error);
  try {
    eth::mean_vector({{inf}, {-inf}});
    ADD_FAILURE() << "no failure";
  } catch (const zorvela::pyerr::Error& e) {
    EXPECT_EQ(e.kind(), "ArithmeticError");
  }
  EXPECT_TRUE(std::isnan(eth::mean_vector({{nan}, {1.0}})[0]));
  EXPECT_EQ(eth::mean_vector({{inf}, {1.0}})[0], inf);
}

TEST(RequestTracks, FilesAndIds) {
  auto files = [](const Value& r) { return eth::request_track_files(r); };
  using V = std::vector<std::string>;
  EXPECT_EQ(files(Value::object({{"trackFiles", Value::array({"a.track", "", nullptr, 3, " b.track"})}})),
            (V{"a.track", " b.track"}));
  // A trackFiles entry that is not an array is passed over and the trimmed trackFile is used; an
  // empty array, as in the next case, still wins over trackFile.
  EXPECT_EQ(files(Value::object({{"trackFiles", "x.track"}, {"trackFile", " y.track "}})), (V{"y.track"}));
  EXPECT_TRUE(files(Value::object({{"trackFiles", Value::array()}, {"trackFile", "y"}})).empty());

  auto ids = [](const Value& r, const V& f) { return eth::request_track_ids(r, f); };
  EXPECT_EQ(ids(Value::object({{"trackIds", Value::array({" a ", "b"})}, {"trackId", "z"}}), V{"1", "2"}),
            (V{"a", "b"}));
  // Two listed ids do not fit one file, even though one of them is blank, so the single trackId is
  // taken. With two files, as below, trackId is not used either and the names come from the files.
  EXPECT_EQ(
      ids(Value::object({{"trackIds", Value::array({"a", " "})}, {"trackId", "z"}}), V{"C:\\data\\fish 01.track"}),
      (V{"z"}));
  EXPECT_EQ(ids(Value::object({{"trackIds", Value::array({"a"})}, {"trackId", "z"}}), V{"d/a.b.track", "e/.track"}),
            (V{"a.b", ".track"}));
  EXPECT_EQ(ids(Value::object(), V{"C:\\data\\fish 01.track", "fish.", "x/y/", "one/two/fish.track"}),
            (V{"fish 01", "fish.", "y", "fish"}));
  EXPECT_TRUE(ids(Value::object({{"trackIds", Value::array()}}), V{}).empty());
}
