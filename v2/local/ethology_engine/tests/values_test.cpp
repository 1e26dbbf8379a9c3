/*
 * Checks the value readers, text labels, rounding, exact sums and plane lengths of the ethology
 * engine, in large part against Python itself. The larger tests build a list of cases, hand it
 * with a snippet of Python source to python_reference, and compare the C++ results with what the
 * snippet's function f gives, index by index. Smaller tests pin answers that can be worked out by
 * hand. The length test takes std::hypot as its reference instead. Random cases come from
 * generators with fixed seeds, so a failure shows up again on the next run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/unicode_case.h"
#include "ethology_engine/values.h"
#include "python_reference.h"

namespace eth = zorvela::ethology;
using eth::testing::python_reference;
using zorvela::json::Value;
namespace json = zorvela::json;

namespace {

// An absent number becomes JSON null, which is how the reference's None arrives, so both sides can
// be compared as dumped text.
Value optional_number(std::optional<double> x) { return x ? Value(*x) : Value(nullptr); }

// For each input f gives a pair: the float or None, and the rounded integer or -1. The bool check
// comes first because Python's bool is a subclass of int, and True would otherwise read as 1.0.
// The -1 has to stay equal to the fallback that the test passes to safe_int.
const char* kSafeFloatReference = R"(
def sf(v):
    if isinstance(v, bool): return None
    if isinstance(v, (int, float)):
        x = float(v)
        return x if math.isfinite(x) else None
    if isinstance(v, str):
        s = v.strip()
        if not s or s.lower() == 'nan': return None
        try: x = float(s)
        except ValueError: return None
        return x if math.isfinite(x) else None
    return None
def f(values):
    # Beyond 64 bits an integer is out of our range and counts as unusable.
    return [[sf(v), (round(sf(v)) if sf(v) is not None and abs(sf(v)) < 2**63 else -1)] for v in values]
)";

}  // namespace

TEST(ValueReaders, SafeFloatAndSafeIntFollowPythonsFloatAndRound) {
  // The inputs sit at the edges of Python's float(): "1_000.5" is 1000.5 but "1__0" is refused,
  // "1e999" overflows to infinity and counts as unusable, while "1e-400" underflows to a usable
  // 0.0. Python also refuses "0x10" and "nan(1)", which C's strtod takes. Halves go to the even
  // neighbour, so "2.5" gives 2 and "3.5" gives 4. The last integer is 2^53 + 1, which no double
  // holds, so it reads as 9007199254740992.
  const Value inputs = Value::array({
      "1_000.5",
      "1__0",
      "_1",
      "1_",
      "inf",
      "-Infinity",
      "+inf",
      "1e999",
      "-1e999",
      "1e-400",
      "0x10",
      "1,5",
      "1 000",
      "12abc",
      " 12.5 ",
      "\u00a012\u2003",
      "\u3000-7.25\u2029",
      "+3.5",
      "1e3",
      "1E+3",
      ".5",
      "5.",
      ".",
      "e5",
      "nan",
      "NaN",
      "-nan",
      "",
      "   ",
      "True",
      "2.5",
      "3.5",
      "-2.5",
      "0.5",
      "7.6",
      "-0",
      "1e308",
      "nan(1)",
      "infinity_",
      true,
      false,
      nullptr,
      3,
      -2.5,
      0.5,
      1e300,
      Value::array({1}),
      Value::object(),
      9007199254740993LL,
  });
  const Value expected = python_reference(kSafeFloatReference, inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto x = eth::safe_float(inputs[i]);
    // Dumped text lets a missing value be compared with a number, and it avoids ==, which takes
    // -0.0 and 0.0 as equal.
    EXPECT_EQ(json::dumps(optional_number(x)), json::dumps(expected[i][0])) << json::dumps(inputs[i]);
    EXPECT_EQ(eth::safe_int(inputs[i], -1), expected[i][1].get<std::int64_t>()) << json::dumps(inputs[i]);
  }
}

TEST(ValueReaders, DefaultsChainsTextsAndNumberLists) {
  EXPECT_EQ(eth::safe_float(false, 1.0), 1.0);
  // The fallback is itself a reading, so calls chain from the inside out: "4" gives 4.0, null
  // falls back to that, and so does "x".
  EXPECT_EQ(eth::safe_float("x", eth::safe_float(nullptr, eth::safe_float("4"))), 4.0);
  EXPECT_EQ(eth::safe_int(nullptr, 7), 7);
  EXPECT_EQ(eth::safe_int("abc", -1), -1);
  // A bool is unusable rather than 1, so the result is the default of 0.
  EXPECT_EQ(eth::safe_int(true), 0);
  EXPECT_EQ(eth::safe_text("  Ab \u00a0"), "Ab");
  EXPECT_EQ(eth::safe_text("   "), std::nullopt);
  EXPECT_EQ(eth::safe_text(5), std::nullopt);

  // Text that is a JSON array keeps its numbers and numeric strings; null, bools, other text and
  // nested arrays drop out. Text that is no valid JSON, such as "[1 2 3]" or the unclosed "[1, 2",
  // still gives its numbers, with blanks, commas, semicolons and bars as separators. NaN and
  // Infinity are left out, and a bare 4 becomes a list of one.
  const std::vector<std::pair<Value, std::vector<double>>> lists = {
      {"[1, \"2\", null, true, \"x\", [3]]", {1.0, 2.0}},
      {"[1 2 3]", {1.0, 2.0, 3.0}},
      {"(1;2|3)", {1.0, 2.0, 3.0}},
      {",1,,2,nan,", {1.0, 2.0}},
      {"[1, 2", {1.0, 2.0}},
      {"", {}},
      {true, {}},
      {4, {4.0}},
      {Value::array({" 5 ", "6 "}), {5.0, 6.0}},
      {"([ 1.5\u00a0|  -2e1 ])", {1.5, -20.0}},
      {"[NaN, 1, Infinity]", {1.0}},
  };
  for (const auto& [value, numbers] : lists) EXPECT_EQ(eth::parse_number_list(value), numbers) << json::dumps(value);
}

TEST(ValueReaders, PercentileFollowsItsOwnFormula) {
  // The position is (5 - 1) * 95 / 100 = 3.8, so the result lies between the fourth and fifth
  // values: 4 * 0.2 + 5 * 0.8 = 4.8.
  EXPECT_EQ(eth::percentile(std::vector<double>{1, 2, 3, 4, 5}, 95), 4.8);
  EXPECT_DOUBLE_EQ(eth::percentile(std::vector<double>{2, 4, 8}, 90), 7.2);
  EXPECT_EQ(eth::percentile(std::vector<double>{10, 20}, 25), 12.5);
  EXPECT_EQ(eth::percentile(std::vector<double>{3, 1, 2}, 50), 2.0);
  EXPECT_EQ(eth::percentile(std::vector<double>{}, 50), 0.0);
  // NaN is removed before the position is worked out, which leaves 7.0 as the one value. The two
  // cases after this one show a percentage outside 0 to 100 being clamped to the nearer end.
  EXPECT_EQ(eth::percentile(std::vector<double>{NAN, 7.0}, 10), 7.0);
  EXPECT_EQ(eth::percentile(std::vector<double>{1, 2, 3, 4}, 150), 4.0);
  EXPECT_EQ(eth::percentile(std::vector<double>{1, 2, 3, 4}, -5), 1.0);
  EXPECT_EQ(eth::percentile(std::vector<double>{5.0}, 0), 5.0);

  // Random lists against the formula evaluated by Python, compared bit for bit.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-1e3, 1e3);
  Value cases = Value::array();
  std::vector<double> ours;
  for (int c = 0; c < 60; ++c) {
    // The length runs from 1 to 40. An empty list must not occur here, because the Python formula
    // would index into nothing; the empty case is pinned above.
    std::vector<double> v(1 + rng() % 40);
    for (double& x : v) x = value(rng);
    // The modulus has to match the number of percentages in the list.
    const double pct = std::vector<double>{0, 5, 20, 25, 33.3, 35, 50, 60, 85, 90, 95, 99.9, 100}[rng() % 13];
    cases.push_back(Value::array({Value(v), pct}));
    ours.push_back(eth::percentile(v, pct));
  }
  // The C++ side must keep this order of operations, multiplying by pct before dividing by 100 and
  // weighting both neighbours, since an algebraically equal form can differ in the last bit and
  // fail the exact comparison below.
  const Value expected = python_reference(R"(
def p(values, pct):
    s = sorted(v for v in values if math.isfinite(v))
    if len(s) == 1: return s[0]
    pct = max(0.0, min(100.0, pct))
    pos = (len(s) - 1) * pct / 100.0
    lo, hi = math.floor(pos), math.ceil(pos)
    if lo == hi: return s[lo]
    w = pos - lo
    return s[lo] * (1.0 - w) + s[hi] * w
def f(cases): return [p(v, q) for v, q in cases]
)",
                                          cases);
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], expected[i].get<double>()) << i;
}

// The reference label takes a letter's lower case as a slice of the whole lowered text, because
// lowering the letter alone would lose the final sigma. It measures the slice on lowered prefixes
// since a letter can grow: U+0130 lowers to two code points.
TEST(ValueReaders, SlugAndLabelsMatchPythonOverMixedScripts) {
  const std::vector<std::string> texts = {
      "Burst Swim -> Pause",
      "Zone A1",
      "\u00c4rger",
      " ** ",
      "",
      "___",
      "top_left_zone",
      "zone2b_x",
      "ABC_def",
      "burst_swim",
      "exploratory_swim",
      "\u03a3\u0391\u03a3_\u039f\u0394\u039f\u03a3",
      "stra\u00dfe_\u01c5emal",
      "\u0130stanbul_zone",
      "\ufb01sh_\ufb02ow",
      "\u65e5\u672c_zone",
      "x'y_z",
      "\u01c8",
      "a\u0345\u03a3",
      "3d_tank",
      "\u0412\u0418\u0414_\u0440\u044b\u0431\u044b",
      "K\u212a_\u00b5s",
      "\u1f88_\u1fb3x",
      "o'neil_zone",
      "e\u0301clair_\u00c9T\u00c9",
      "\u0391\u03a3 \u03a3",
      "\u2160_\u216f",
      "\U0001d400bc_def",
      "\u4e2da_b",        // a letter without case still comes before the next letter
      "\u24d0b_\u24b6c",  // circled letters have case but are no letters
      "\u05d0x\u03a3 y",
  };
  // Labels: a letter takes its title case at the start or after a non-letter,
  // its lower case (in context, for the final sigma) after a letter.
  const Value expected = python_reference(R"(
def label(t):
    t = t.replace('_', ' ')
    out, previous = [], False
    for i, c in enumerate(t):
        letter = c.isalpha()
        if letter and previous:
            out.append(t.lower()[len(t[:i].lower()):len(t[:i + 1].lower())])
        else:
            out.append(c.title() if letter else c)
        previous = letter
    return ''.join(out)
def f(texts):
    return [[re.sub(r'[^a-zA-Z0-9]+', '_', t.strip().lower()).strip('_') or 'pattern',
             label(t), t.lower(), t.title()] for t in texts]
)",
                                          Value(texts));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The slug lowers first and then replaces each run outside ASCII letters and digits, so the
    // Kelvin sign U+212A survives as k, and " ** " is left empty and becomes "pattern".
    EXPECT_EQ(eth::slug(texts[i]), expected[i][0].get<std::string>()) << texts[i];
    EXPECT_EQ(eth::label_for_state(texts[i]), expected[i][1].get<std::string>()) << texts[i];
    EXPECT_EQ(zorvela::unicode::lower(texts[i]), expected[i][2].get<std::string>()) << texts[i];
    // Title case and labels part ways on letters without case: after U+4E2D the "a" stays small in
    // the label but is raised by title().
    EXPECT_EQ(zorvela::unicode::title(texts[i]), expected[i][3].get<std::string>()) << texts[i];
  }
  EXPECT_EQ(eth::label_sequence({"pause", "burst_swim", "cruise"}), "Pause -> Burst Swim -> Cruise");
  EXPECT_EQ(eth::label_sequence({}), "");
  EXPECT_EQ(eth::label_sequence({"unknown"}), "Unknown");
}

TEST(ValueReaders, PatternConfidenceGrades) {
  // The rows sit on both sides of each limit. Count and percentage must both reach a grade, so
  // four bouts at 100 percent stay moderate and a single one stays low.
  const std::tuple<int, double, std::string> rows[] = {{5, 20, "high"},    {5, 19.9, "moderate"}, {4, 100, "moderate"},
                                                       {2, 8, "moderate"}, {2, 7.9, "low"},       {1, 100, "low"}};
  for (const auto& [count, pct, grade] : rows)
    EXPECT_EQ(eth::pattern_confidence(count, pct), grade) << count << " " << pct;
}

TEST(ExactMeans, SumsAgreeWithFsum) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  // Plain addition loses terms here: 1e16 + 1.0 rounds back to 1e16, so the third list would sum
  // to 0.0 instead of 1.0. In the fifth, each 1e-16 is too small alone to move 1.0, yet together
  // they do.
  std::vector<std::vector<double>> cases = {
      {},
      {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1},
      {1e16, 1.0, -1e16},
      {1e308, -1e308, 1e308},
      {1.0, 1e-16, 1e-16},
      {-0.0},
      {3.0, -3.0},
      {1e100, 1.0, -1e100, 1e-100},
  };
  for (int c = 0; c < 30; ++c) {
    std::vector<double> v(1 + rng() % 300);
    for (double& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
    cases.push_back(v);
  }
  const Value expected = python_reference(
      "def f(cases): return [[math.fsum(v), math.fsum(v) / len(v) if v else 0.0] for v in cases]", Value(cases));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(json::dumps(Value(eth::exact_sum(cases[i]))), json::dumps(expected[i][0])) << i;
    EXPECT_EQ(json::dumps(Value(eth::exact_mean(cases[i]))), json::dumps(expected[i][1])) << i;
    // With a projection that changes nothing and a filter that takes every value, the general form
    // must give the same sum, and n must come out as the full length.
    std::size_t n = 0;
    const double running = eth::exact_sum_of(
        cases[i], [](double x) { return x; }, [](double) { return true; }, n);
    EXPECT_EQ(json::dumps(Value(running)), json::dumps(expected[i][0])) << i;
    EXPECT_EQ(n, cases[i].size());
  }
  // Adding 0.1 ten times in plain doubles gives 0.9999999999999999; the exact sum rounds to 1.0,
  // and its tenth is 0.1 again.
  const std::vector<double> tenths(10, 0.1);
  EXPECT_EQ(eth::exact_mean(tenths), 0.1);
}

TEST(ExactMeans, RoundingTiesUseTheExactBinaryValue) {
  // 0.0625 and 0.1875 are exact in binary and so are true ties, which go to the even digit: 0.062
  // and 0.188. The double nearest 2.675 lies slightly below it, so that is no tie and gives 2.67.
  EXPECT_EQ(json::dumps(Value(eth::round_to(0.0625, 3))), "0.062");
  EXPECT_EQ(json::dumps(Value(eth::round_to(0.1875, 3))), "0.188");
  EXPECT_EQ(json::dumps(Value(eth::round_to(2.675, 2))), "2.67");
  EXPECT_EQ(json::dumps(Value(eth::round_to(1.0005, 3))), "1.0");
  EXPECT_EQ(json::dumps(Value(eth::round_to(0.0, 3))), "0.0");
  EXPECT_EQ(json::dumps(Value(eth::round_to(1.0 / 128.0, 6))), "0.007812");
  EXPECT_EQ(json::dumps(Value(eth::round_to(3.0 / 128.0, 6))), "0.023438");
}

TEST(ValueReaders, TimeStampsUsePythonsIsoformat) {
  const std::string now = eth::utc_now_iso();
  // Date, time to the second and offset take 19 + 6 = 25 characters; a fraction of a second makes
  // it longer. This has to be an ASSERT, since size() - 6 would wrap on a shorter text.
  ASSERT_GE(now.size(), 25u);
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
  EXPECT_EQ(now[10], 'T');
}

// The inline length must give the library's bits for every pair, or the
// features and episodes would drift from what std::hypot gave them.
TEST(PlaneLengths, HypotOfGivesTheLibrarysBits) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // Squaring the sides directly fails at these sizes: 2^512 squared is past the largest double,
  // and 1e-300 squared underflows to zero. An infinite side gives infinity even beside a NaN.
  std::vector<std::pair<double, double>> pairs = {{0.0, 0.0},
                                                  {-0.0, 0.0},
                                                  {3.0, 4.0},
                                                  {-3.0, 4.0},
                                                  {1.0, 0.0},
                                                  {0.0, -7.5},
                                                  {1e-300, 0},
                                                  {1e300, 1e300},
                                                  {0x1p511, 1.0},
                                                  {0x1p512, 1.0},
                                                  {0x1p-459, 0x1p-459},
                                                  {0x1p-460, 0x1p-460},
                                                  {1.0, 0x1p-54},
                                                  {1.0, 0x1p-53},
                                                  {5e-324, 5e-324},
                                                  {inf, nan},
                                                  {nan, 1.0},
                                                  {-inf, 2.0},
                                                  {1.7976931348623157e308, 1.7976931348623157e308}};
  std::mt19937_64 rng(180);
  std::uniform_real_distribution<double> pixels(-700.0, 700.0), mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-600, 600), near(-60, 60);
  for (int i = 0; i < 300000; ++i) {
    pairs.emplace_back(pixels(rng), pixels(rng));
    // Lengths of a few tenths of a pixel and one side far shorter than the other.
    pairs.emplace_back(pixels(rng) * 1e-3, std::ldexp(mantissa(rng), near(rng)));
    // Exponents from -600 to 600 reach sides whose squares overflow or underflow.
    pairs.emplace_back(std::ldexp(mantissa(rng), exponent(rng)), std::ldexp(mantissa(rng), exponent(rng)));
  }
  std::size_t differing = 0;
  auto check = [&differing](double x, double y, double ours) {
    const double theirs = std::hypot(x, y);
    // NaN equals nothing, itself included, so it is matched by kind; the sign is compared apart
    // because == ignores the sign of zero.
    const bool same =
        std::isnan(theirs) ? std::isnan(ours) : std::signbit(ours) == std::signbit(theirs) && ours == theirs;
    // Every mismatch is counted, but just the first five are printed, so a broken formula does not
    // flood the log with its many pairs.
    if (!same && differing++ < 5) ADD_FAILURE() << std::hexfloat << x << ", " << y << ": " << ours << " vs " << theirs;
  };
  for (const auto& [x, y] : pairs) check(x, y, eth::hypot_of(x, y));
  // Two at a time, in every lane, ordinary and special sizes side by side.
  for (std::size_t i = 0; i + 1 < pairs.size(); ++i) {
    // Neighbouring pairs overlap, so each pair but the first and last is tried in both positions,
    // and a special size in one lane must not disturb an ordinary one in the other.
    const auto [x0, y0] = pairs[i];
    const auto [x1, y1] = pairs[i + 1];
    double h0 = 0, h1 = 0;
    eth::hypot_pair_of(x0, y0, x1, y1, h0, h1);
    check(x0, y0, h0);
    check(x1, y1, h1);
  }
  EXPECT_EQ(differing, 0u);
}
