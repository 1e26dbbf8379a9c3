/*
 * Checks the statistics routines against independent references: NumPy and SciPy run through
 * Python, literal expected values, and plain sorting. The Python comparisons feed both sides the
 * same numbers, written so that each double survives the trip through text. The other tests cover
 * empty input, NaN, infinities, out-of-range percentiles and the partial ordering that lets
 * several percentiles share one pass. Routines that work in place get copies wherever the original
 * values are needed again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json.h"
#include "common/random.h"
#include "common/stats.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
using zorvela::json::python_float_repr;

// Both sides are compared as repr text. Python's repr gives distinct doubles distinct text, so a
// difference in the last bit already fails the test.
TEST(Stats, PercentileMeanAndMedianMatchNumpy) {
  const std::vector<std::vector<double>> samples = {{10, 20, 30, 40},
                                                    {5, 1, 3},
                                                    {0.1, 0.7, 0.2, 0.9, 0.3},
                                                    {1.5},
                                                    {3.3, 1.1, 2.2, 9.9, 7.7, 5.5, 4.4, 8.8, 6.6},
                                                    {4, 4, 1, 9, 9, 9, 2, 7, 4, 0, 3, 9, -2, 4}};
  const std::vector<double> qs = {0, 25, 50, 95, 97, 98.5, 100};
  // The expression loops over the samples and, inside each, over nine values: seven percentiles,
  // the mean and the median. The text built in ours has to follow exactly that order, 6 * 9 = 54
  // numbers in all.
  std::string expr = "' '.join(repr(float(v)) for s in [";
  std::string ours;
  for (const auto& s : samples) {
    expr += "[";
    // The trailing commas are legal in a Python list, so no special case is needed for the last
    // element.
    for (double v : s) expr += python_float_repr(v) + ",";
    expr += "],";
    for (double q : qs) ours += python_float_repr(zorvela::stats::percentile_linear(s, q)) + " ";
    ours += python_float_repr(zorvela::stats::mean(s)) + " " + python_float_repr(zorvela::stats::median(s)) + " ";
  }
  // The percentiles are repeated here as Python text. A change to qs must be made in this list
  // too, in the same order, or the two outputs stop lining up.
  expr +=
      "] for v in [*(__import__('numpy').percentile(s, q) for q in [0,25,50,95,97,98.5,100]),"
      " __import__('numpy').mean(s), __import__('numpy').median(s)])";
  // Python's join puts blanks only between the numbers, so the one after the last number has to
  // go.
  ours.pop_back();
  EXPECT_EQ(ours, zt::python_print(expr));
}

TEST(Stats, Float32MedianMatchesNumpy) {
  // Middles whose float32 mean differs from their double mean.
  const std::vector<std::vector<float>> samples = {
      {0.1f, 0.7f}, {1.0f, 16777216.0f, 3.0f, 16777217.0f}, {2.5f, -1.25f, 0.3f}};
  // The dtype makes NumPy average the two middles in float32. In the second list 16777217 is
  // already stored as 16777216, so the middles are 3 and 16777216. Their sum 16777219 rounds to
  // 16777220 and the median is 8388610, where double arithmetic would give 8388609.5.
  std::string expr =
      "' '.join(repr(float(__import__('numpy').median(__import__('numpy').array(s, dtype='float32')))) for s in [";
  std::string ours;
  for (const auto& s : samples) {
    expr += "[";
    // Widening a float to double is exact, so NumPy gets back the same float32 when it narrows the
    // printed number.
    for (float v : s) expr += python_float_repr(static_cast<double>(v)) + ",";
    expr += "],";
    ours += python_float_repr(static_cast<double>(zorvela::stats::median(std::span<const float>(s)))) + " ";
  }
  expr += "])";
  ours.pop_back();
  EXPECT_EQ(ours, zt::python_print(expr));
}

// Values where the three ways of writing the interpolation round apart:
// v[i] + f (v[i+1] - v[i]), v[lo] (1 - w) + v[hi] w, and NumPy's lerp.
TEST(Stats, EachInterpolationFormKeepsItsLastBit) {
  namespace st = zorvela::stats;
  // Each row holds one ascending list, one percentile and the exact result of each form. For 95 on
  // {1, 2, 3, 4} the rank is 0.95 * 3 = 2.85, between 3 and 4: two forms give 3.85 and NumPy's the
  // next double below. In the last row all three agree.
  const struct {
    std::vector<double> sorted;
    double q, closest_ranks, weighted_ranks, numpy;
  } cases[] = {
      {{0.3, 2.2, 2.2, 2.3, 4.2, 4.4, 5.0}, 10, 1.4400000000000002, 1.44, 1.4400000000000004},
      {{0.2, 2.2, 2.9, 4.6, 5.6, 6.4, 8.4}, 10, 1.4, 1.4000000000000001, 1.4000000000000004},
      {{0.2, 3.2, 3.9, 4.2, 4.5, 4.7, 7.1}, 10, 1.9999999999999998, 2.0, 2.0000000000000004},
      {{1, 2, 3, 4}, 95, 3.85, 3.85, 3.8499999999999996},
      {{1, 2, 3, 4}, 5, 1.15, 1.15, 1.15},
  };
  for (const auto& c : cases) {
    // Reversing and then rotating by two gives a fixed unsorted order, {1, 2, 3, 4} becoming {2,
    // 1, 4, 3}. Only the closest-ranks form requires sorted input; the other two have to find the
    // order themselves. Every list needs at least two values for the rotation.
    std::vector<double> shuffled(c.sorted.rbegin(), c.sorted.rend());
    std::rotate(shuffled.begin(), shuffled.begin() + 2, shuffled.end());
    EXPECT_EQ(st::percentile_closest_ranks_sorted(c.sorted, c.q), c.closest_ranks) << c.q;
    // The fallback -1.0 is no expected result in the table, so a wrongly taken fallback would show
    // up.
    EXPECT_EQ(st::percentile_weighted_ranks(shuffled, c.q, -1.0), c.weighted_ranks) << c.q;
    EXPECT_EQ(st::percentile_linear(shuffled, c.q), c.numpy) << c.q;
  }
}

TEST(Stats, MedianAndPercentileEdges) {
  namespace st = zorvela::stats;
  using V = std::vector<double>;
  // NaN is unequal even to itself, so results that should be NaN are tested with isnan and not
  // with EXPECT_EQ.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Median as NumPy's: NaN for no value or any NaN, the two middles averaged.
  EXPECT_TRUE(std::isnan(st::median(V{})));
  EXPECT_TRUE(std::isnan(st::median(V{2.0, nan, 1.0})));
  EXPECT_TRUE(std::isnan(st::median(V{nan})));
  EXPECT_EQ(st::median(V{4, 1, 3, 2}), 2.5);
  EXPECT_EQ(st::median(V{9, 1, 5}), 5.0);
  // The median keeps infinities and orders them like other values: -inf, 1, 3, inf has the middles
  // 1 and 3. The weighted-ranks percentile further down drops them instead.
  EXPECT_EQ(st::median(V{-inf, 3, inf, 1}), 2.0);
  EXPECT_TRUE(std::isnan(st::median(std::vector<float>{1.0f, std::nanf(""), 0.5f})));
  EXPECT_TRUE(std::isnan(st::median(std::vector<float>{})));
  EXPECT_EQ(st::median(std::vector<float>{3.0f, 1.0f, 2.0f, 4.0f}), 2.5f);
  V reordered{5, 1, 4, 2};
  EXPECT_EQ(st::median_inplace(reordered), 3.0);
  // The in-place median may leave the values in any order. Sorting first checks only that none was
  // lost or changed.
  std::sort(reordered.begin(), reordered.end());
  EXPECT_EQ(reordered, (V{1, 2, 4, 5}));
  EXPECT_EQ(st::median_sorted(V{1, 2, 3, 10}), 2.5);
  EXPECT_TRUE(std::isnan(st::median_sorted(V{})));
  // Closest ranks on sorted values: NaN for none, the last value at the top.
  EXPECT_TRUE(std::isnan(st::percentile_closest_ranks_sorted(V{}, 50)));
  EXPECT_EQ(st::percentile_closest_ranks_sorted(V{5}, 95), 5.0);
  EXPECT_EQ(st::percentile_closest_ranks_sorted(V{1, 2, 3, 4}, 100), 4.0);
  EXPECT_EQ(st::percentile_closest_ranks_sorted(V{1, 2, 3, 4}, 0), 1.0);
  // Weighted ranks: non-finite values dropped, q clamped, the fallback for none.
  const struct {
    V values;
    // Ranks run from 0 to count - 1 over the finite values. For {4, 16, 8, 12} at 35 the rank is
    // 0.35 * 3 = 1.05, so the result is 8 * 0.95 + 12 * 0.05 = 8.2. A percentile of 150 acts as
    // 100 and one of -5 as 0.
    double q, fallback, want;
  } weighted[] = {
      {{}, 50, 0.0, 0.0},
      {{nan, inf}, 50, 7.5, 7.5},
      {{nan, 7.0}, 10, 0.0, 7.0},
      {{inf, 1, -inf, 2}, 100, 0.0, 2.0},
      {{1, 2, 3, 4}, 150, 0.0, 4.0},
      {{1, 2, 3, 4}, -5, 0.0, 1.0},
      {{5.0}, 0, 0.0, 5.0},
      {{10, 20}, 25, 0.0, 12.5},
      {{3, 1, 2}, 50, 0.0, 2.0},
      {{4, 16, 8, 12}, 35, 10.0, 8.2},
  };
  // The comparison allows a few units in the last place, since the wanted values are written as
  // decimals.
  for (const auto& c : weighted)
    EXPECT_DOUBLE_EQ(st::percentile_weighted_ranks(c.values, c.q, c.fallback), c.want) << c.values.size() << " " << c.q;
  // Several at once read the same ranks as one at a time, neighbouring and
  // shared ranks included.
  zorvela::random::PyRandom g(5);
  // At size 0 every answer is a fallback. NaN first appears at index 3, so only the sizes 10 and
  // 101 contain any.
  for (std::size_t n : {0u, 1u, 2u, 3u, 10u, 101u}) {
    V values;
    // The values are quarter steps from 0 to 5, at most 21 different ones, so the longest list
    // must contain repeats.
    for (std::size_t i = 0; i < n; ++i) values.push_back(i % 7 == 3 ? nan : std::round(g.random() * 20.0) / 4.0);
    // The percentiles are out of order and 35 occurs twice. All fallbacks differ, so an answer
    // returned at the wrong index is seen when the list is empty.
    const V qs{20, 35, 60, 90, 35, 100, 0}, fallbacks{0.0, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5};
    // The in-place call may reorder its input and drop values from it, while the single calls
    // below still need the full list.
    V scratch = values;
    const V together = st::percentiles_weighted_ranks_inplace(scratch, qs, fallbacks);
    ASSERT_EQ(together.size(), qs.size());
    for (std::size_t i = 0; i < qs.size(); ++i)
      EXPECT_EQ(together[i], st::percentile_weighted_ranks(values, qs[i], fallbacks[i])) << n << " " << qs[i];
  }
  // Placed ranks hold their sorted values, neighbours and repeats included.
  V shuffled;
  for (int i = 0; i < 200; ++i) shuffled.push_back(std::round(g.random() * 50.0));
  V sorted = shuffled;
  std::sort(sorted.begin(), sorted.end());
  // The ranks come unsorted, with 4 given twice and 500 beyond the 200 values. Only the requested
  // positions are promised to hold their sorted value; the rest may be in any order.
  st::place_ranks(shuffled, {199, 3, 4, 5, 120, 4, 0, 500});
  for (std::size_t r : {0u, 3u, 4u, 5u, 120u, 199u}) EXPECT_EQ(shuffled[r], sorted[r]) << r;
  // Any set of ranks, neighbours at either end, in the lower or the upper
  // part, of short lists and of long ones (put in buckets first): repeated
  // values, both signs, zeros and infinities among them, one narrow range.
  const struct {
    std::size_t n;
    // A lambda without captures converts to a plain function pointer, so the generator has to be
    // passed in as an argument.
    double (*value)(zorvela::random::PyRandom&);
  } lists[] = {
      {1, [](zorvela::random::PyRandom& r) { return std::round(r.random() * 40.0); }},
      {2, [](zorvela::random::PyRandom& r) { return std::round(r.random() * 40.0); }},
      {5, [](zorvela::random::PyRandom& r) { return std::round(r.random() * 40.0); }},
      {64, [](zorvela::random::PyRandom& r) { return std::round(r.random() * 40.0); }},
      {999, [](zorvela::random::PyRandom& r) { return std::round(r.random() * 40.0); }},
      {6000, [](zorvela::random::PyRandom& r) { return std::round(r.random() * 40.0) + 1.0; }},
      {6000, [](zorvela::random::PyRandom& r) { return (r.random() - 0.5) * std::pow(2.0, r.random() * 60.0 - 30.0); }},
      {6000, [](zorvela::random::PyRandom& r) { return r.random() < 0.01 ? 0.0 : r.random() * 400.0; }},
      {6000,
       [](zorvela::random::PyRandom& r) {
         return r.random() < 0.01 ? -std::numeric_limits<double>::infinity() : r.random() * 400.0;
       }},
      {6000, [](zorvela::random::PyRandom& r) { return 100.0 + r.random() * 1e-3; }},
  };
  for (const auto& list : lists) {
    const std::size_t n = list.n;
    V values;
    // All lists draw from the one seeded generator. Adding or removing a draw anywhere above
    // changes the data of every later case.
    for (std::size_t i = 0; i < n; ++i) values.push_back(list.value(g));
    V in_order = values;
    std::sort(in_order.begin(), in_order.end());
    for (int round = 0; round < 30; ++round) {
      std::vector<std::size_t> ranks;
      const auto count = 1 + g.randbelow(8);
      for (std::uint64_t k = 0; k < count; ++k) {
        const auto r = g.randbelow(n);
        ranks.push_back(r);
        // Half of the time the next rank is asked for too, the pair an interpolation needs. When r
        // is the last index this yields n, which place_ranks must ignore.
        if (g.random() < 0.5) ranks.push_back(r + 1);
      }
      // Each round starts from the unordered values; reusing the last result would test input that
      // is already partly sorted.
      V placed = values;
      st::place_ranks(placed, ranks);
      for (std::size_t r : ranks) {
        if (r >= n) continue;  // past the end: ignored
        EXPECT_EQ(placed[r], in_order[r]) << n << " rank " << r << " round " << round;
      }
    }
  }
  V one{1.0};
  // Every percentile needs its own fallback, so two percentiles with one fallback are refused.
  EXPECT_THROW(st::percentiles_weighted_ranks_inplace(one, V{50, 60}, V{0}), std::invalid_argument);
  // NaN and infinity are removed from the vector itself, which shrinks from five values to three.
  // The middle of 1, 2, 3 is the answer.
  V scratch{3, nan, 1, inf, 2};
  EXPECT_EQ(st::percentile_weighted_ranks_inplace(scratch, 50, 0.0), 2.0);
  std::sort(scratch.begin(), scratch.end());
  EXPECT_EQ(scratch, (V{1, 2, 3}));
}

namespace {

// Series made and answered by SciPy in one run: (old, new, wilcoxon p,
// spearman r, pearson r) per case; null where SciPy gives NaN.
zorvela::json::Value scipy_cases() {
  // The fixed seed makes the cases repeatable. The kinds aim at different paths: distinct
  // differences, tied ones, some zeros, and nothing but zeros. Correlations are left null below
  // three points, and clean turns NaN into null because strict JSON has no NaN.
  const auto r = zt::run_python(R"PY(
import json, math, warnings
import numpy as np
from scipy import stats
warnings.simplefilter("ignore")
g = np.random.default_rng(7)
cases = []
for n in range(1, 61):
    old = g.normal(10, 3, n)
    kinds = [("plain", old, old + g.normal(0.5, 1, n)),
             ("ties", np.round(old), np.round(old) + g.choice([-2.0, -1.0, 1.0, 2.0, 3.0], n)),
             ("zeros", np.round(old), np.round(old) + np.round(g.normal(0, 1.5, n))),
             ("allzero", old, old.copy())]
    for kind, o, new in kinds:
        p = float(stats.wilcoxon(new, o, zero_method="zsplit").pvalue)
        s = pr = None
        if n >= 3:
            s = float(stats.spearmanr(o, new).statistic)
            pr = float(stats.pearsonr(o, new).statistic)
        clean = lambda v: None if v is None or math.isnan(v) else v
        cases.append([kind, o.tolist(), new.tolist(), clean(p), clean(s), clean(pr)])
print(json.dumps(cases))
)PY");
  // ASSERT_EQ works only in functions returning void, so a failed run is recorded here and the
  // function goes on to parse whatever was printed.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return zorvela::json::loads(r.out);
}

// A null reference demands NaN from our side; any number there is a failure.
void expect_close(double ours, const zorvela::json::Value& want, const std::string& what) {
  if (want.is_null()) {
    EXPECT_TRUE(std::isnan(ours)) << what << " " << ours;
    return;
  }
  const double w = want.get<double>();
  // The margin is part absolute, part relative: 6e-13 for a wanted value of 0.5. The absolute part
  // keeps results near zero from needing an almost exact match.
  EXPECT_NEAR(ours, w, 1e-13 + 1e-12 * std::fabs(w)) << what;
}

}  // namespace

TEST(Stats, WilcoxonSpearmanAndPearsonMatchScipy) {
  const auto cases = scipy_cases();
  ASSERT_EQ(cases.size(), 240u);  // 60 lengths, four kinds
  for (const auto& c : cases) {
    const auto old_v = c[1].get<std::vector<double>>(), new_v = c[2].get<std::vector<double>>();
    const std::string what = c[0].get<std::string>() + " n=" + std::to_string(old_v.size());
    std::vector<double> d(old_v.size());
    // The differences are new minus old, the same direction as the argument order in the SciPy
    // call.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = new_v[i] - old_v[i];
    expect_close(zorvela::stats::wilcoxon_zsplit_p(d), c[3], what + " wilcoxon");
    // This limit has to equal the one in the script. Shorter series have null there only because
    // nothing was computed.
    if (old_v.size() >= 3) {
      expect_close(zorvela::stats::spearman_r(old_v, new_v), c[4], what + " spearman");
      expect_close(zorvela::stats::pearson_r(old_v, new_v), c[5], what + " pearson");
    }
  }
}

TEST(Stats, RanksAndCorrelationsOfSmallTables) {
  using zorvela::stats::average_ranks;
  // The two 2s occupy ranks 2 and 3 and share their average, 2.5.
  EXPECT_EQ(average_ranks(std::vector<double>{3, 1, 2, 2}), (std::vector<double>{4, 1, 2.5, 2.5}));
  EXPECT_EQ(average_ranks(std::vector<double>{}), std::vector<double>{});
  // The ranks are 1, 2, 3 and 1, 3, 2, with squared differences summing to 2, so r = 1 - 6 * 2 /
  // (3 * 8) = 0.5.
  EXPECT_NEAR(zorvela::stats::spearman_r(std::vector<double>{1, 2, 3}, std::vector<double>{10, 30, 20}), 0.5, 1e-15);
  // With a tie, r is the Pearson correlation of the ranks 1, 2.5, 2.5 and 1, 2, 3, which is 1.5 /
  // sqrt(1.5 * 2).
  EXPECT_NEAR(zorvela::stats::spearman_r(std::vector<double>{1, 2, 2}, std::vector<double>{1, 2, 3}),
              0.8660254037844387, 1e-15);
  // A constant series has no variance, so the correlation is undefined and comes out as NaN.
  EXPECT_TRUE(std::isnan(zorvela::stats::spearman_r(std::vector<double>{4, 4, 4}, std::vector<double>{1, 2, 3})));
  EXPECT_TRUE(std::isnan(zorvela::stats::pearson_r(std::vector<double>{1, 2, 3}, std::vector<double>{5, 5, 5})));
  EXPECT_THROW(zorvela::stats::wilcoxon_zsplit_p(std::vector<double>{}), std::invalid_argument);
  // With one difference either sign is equally likely, so the two-sided p-value can only be 1.
  EXPECT_EQ(zorvela::stats::wilcoxon_zsplit_p(std::vector<double>{0.5}), 1.0);
}
