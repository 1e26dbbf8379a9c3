/*
 * Checks the paired statistics, q-values, group tables and motif comparison, first by direct C++
 * calls and then through Python snippets that import the module. Results are mostly compared as
 * dumped JSON text, which makes key order, number form and null part of the expectation. Some
 * steps feed others: aggregated groups go into the rank stability check, and motif rows from two
 * reports go into the rate comparison. The q-value step edits its rows in place, so the tests read
 * the same rows again afterwards. One test hands generated series to a Python reference script and
 * compares the answers.
 */
#include <gtest/gtest.h>

#include "common/py_error.h"

#include <cmath>

#include "base/json.h"
#include "testing/support.h"
#include "tracker_contrast_report/contrast.h"

namespace tc = zorvela::tracker_contrast;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
using json::Value;

namespace {

const std::string kReference =
    std::string(ZORVELA_TEST_SOURCE_DIR) + "/v2/local/tracker_contrast_report/tests/paired_reference.py";

// Comparing text is stricter than comparing values: 2 and 2.0 differ, and so do two objects with
// the same keys in another order.
std::string dump(const Value& v) { return json::dumps(v); }

// Going through a vector keeps the result an array at any length, including the one-value columns
// used below.
Value column(std::initializer_list<Value> values) { return Value(std::vector<Value>(values)); }

}  // namespace

TEST(PairedStatistics, ZeroOneTwoAndThreePairs) {
  EXPECT_EQ(dump(tc::paired_statistics(Value::array(), Value::array())), "{\"pairCount\": 0}");
  // One unusable side is enough to drop a pair. Here null, "abc" and the text "nan" each spoil a
  // different position, so none of the three pairs is left.
  EXPECT_EQ(dump(tc::paired_statistics(column({Value(), "abc", 1}), column({2, 3, "nan"}))), "{\"pairCount\": 0}");
  // Values pair up by position until the shorter column ends, so the 5 has no partner. The text "
  // 3 " is read as 3, giving a delta of 1 and a change of 1 / 2 = 50 %. A single pair is too few
  // for an interval or a correlation, hence the nulls.
  const Value one = tc::paired_statistics(column({2, 5}), column({" 3 "}));
  EXPECT_EQ(
      dump(one),
      "{\"pairCount\": 1, \"oldMean\": 2.0, \"newMean\": 3.0, \"oldMedian\": 2.0, \"newMedian\": 3.0, \"meanDelta\": "
      "1.0, \"medianDelta\": 1.0, \"medianRelativeChangePct\": 50.0, \"medianDeltaCi95\": null, \"pairedCohenDz\": "
      "0.0, \"wilcoxonP\": 1.0, \"spearmanR\": null}");
  // The change is divided by the magnitude of the old value: from -2 to -1 is 1 / 2 = +50 %, not
  // -50 %. Two pairs are enough for an interval but not yet for a correlation.
  const Value two = tc::paired_statistics(column({-2, 0.0}), column({-1, 4}));
  EXPECT_EQ(dump(two["medianRelativeChangePct"]), "50.0");  // only the pair with |old| > 1e-9
  EXPECT_TRUE(two["medianDeltaCi95"].is_array());
  EXPECT_TRUE(two["spearmanR"].is_null());
  // With identical columns the deltas have no spread, and the effect size must come out as 0.0
  // instead of a division by zero.
  const Value same = tc::paired_statistics(column({1, 2, 3}), column({1, 2, 3}));
  EXPECT_EQ(dump(same["medianDeltaCi95"]), "[0.0, 0.0]");
  EXPECT_EQ(dump(same["pairedCohenDz"]), "0.0");
  EXPECT_EQ(dump(same["spearmanR"]), "1.0");
  // A constant column has no rank variance, so the correlation is NaN. That is distinct from null,
  // which marks too few pairs.
  const Value flat = tc::paired_statistics(column({4, 4, 4}), column({1, 2, 3}));
  EXPECT_TRUE(std::isnan(flat["spearmanR"].get<double>()));
  // The old value 1e-10 is below the 1e-9 limit and counts as zero. Such pairs lose just their
  // relative change; they still count as pairs.
  const Value zeros = tc::paired_statistics(column({0, 1e-10, 0}), column({1, 2, 3}));
  EXPECT_TRUE(zeros["medianRelativeChangePct"].is_null());
  EXPECT_EQ(zeros["pairCount"], 3);
}

TEST(PairedStatistics, EqualsTheNumpyAndScipyReference) {
  // Series of 1 to 40 pairs with gaps, ties, zeros and text; the whole
  // summary must come out as the reference computes it, bootstrap included.
  Value cases = Value::array();
  // The step changes at 6, so the sizes are 1 to 6, then 13, 20, 27 and 34.
  for (int n = 1; n <= 40; n += (n < 6 ? 1 : 7)) {
    Value olds = Value::array(), news = Value::array();
    for (int i = 0; i < n; ++i) {
      const double o = 10.0 + std::fmod(i * 7.3, 5.0);
      // Positions 4, 13, 22 and 31 hold the number as text, which must still be parsed. On the
      // next line positions 7, 18 and 29 have no new value and lose their pair, so the series of
      // 13 compares 12 pairs.
      olds.push_back(i % 9 == 4 ? Value(std::to_string(o)) : Value(o));
      news.push_back(i % 11 == 7 ? Value() : Value(o + std::fmod(i * 3.1, 4.0) - 1.5 + (i % 5 == 0 ? 0.0 : 0.25)));
    }
    // The Wilcoxon test treats zero differences specially, so one is forced in. Position 2 is
    // neither text nor null, which keeps the pair usable.
    if (n > 3) news[2] = olds[2];  // a zero difference
    cases.push_back(Value::array({olds, news}));
  }
  zt::TempDir dir;
  zt::write_text(dir / "cases.json", json::dumps(cases));
  const auto r =
      zt::run_python("import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')",
                     {kReference, (dir / "cases.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value want = json::loads(r.out);
  // Results are matched to cases by index, so the reference must answer once per case and in the
  // same order.
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Value ours = tc::paired_statistics(cases[i][0], cases[i][1]);
    SCOPED_TRACE(dump(cases[i]));
    // The p-value's normal tail may differ from SciPy's in the last bits.
    ASSERT_EQ(ours.contains("wilcoxonP"), want[i].contains("wilcoxonP"));
    if (ours.contains("wilcoxonP")) {
      EXPECT_NEAR(ours["wilcoxonP"].get<double>(), want[i]["wilcoxonP"].get<double>(), 1e-12);
      // Once the p-value is within 1e-12, the reference value is copied over it. The remaining
      // fields can then be compared as exact text without that tolerance leaking into them.
      ours["wilcoxonP"] = want[i]["wilcoxonP"];
    }
    EXPECT_EQ(dump(ours), dump(want[i]));
  }
}

TEST(PairedStatistics, TheSameSeedDrawsTheSamePositions) {
  const Value a = tc::paired_statistics(column({1, 2, 3, 4, 5}), column({2, 2, 5, 4, 9}));
  const Value b = tc::paired_statistics(column({1, 2, 3, 4, 5}), column({2, 2, 5, 4, 9}));
  EXPECT_EQ(dump(a), dump(b));
  // The third argument changes the seed. The mean delta must not depend on it: the deltas 1, 0, 2,
  // 0, 4 average 1.4 whichever positions are drawn. The interval is left uncompared.
  const Value c = tc::paired_statistics(column({1, 2, 3, 4, 5}), column({2, 2, 5, 4, 9}), 1);
  EXPECT_EQ(c["meanDelta"], a["meanDelta"]);
}

TEST(FdrAdjust, BenjaminiHochbergCases) {
  struct Case {
    std::vector<Value> p;
    const char* q;
  };
  // Each p is multiplied by n / rank, then the smallest value from the largest rank downwards is
  // carried along. For 0.01, 0.03, 0.04 this gives 0.03, 0.045, 0.04, and the 0.045 drops to 0.04.
  // A missing p counts as 1 and still enlarges n: 0.5 at rank 2 of 3 becomes 0.75.
  const std::vector<Case> cases = {
      {{0.01, 0.04, 0.03}, "[0.03, 0.04, 0.04]"},
      {{0.5, Value(), 0.01}, "[0.75, 1.0, 0.03]"},
      {{0.9, 0.8}, "[0.9, 0.9]"},
      {{0.02, 0.02}, "[0.02, 0.02]"},
  };
  for (const auto& c : cases) {
    Value rows = Value::array();
    // A null case becomes a row with no wilcoxonP key at all. The other rows start with a stale
    // fdrQ of 5, which must be overwritten.
    for (const auto& p : c.p)
      rows.push_back(p.is_null() ? Value::object({{"metric", "m"}})
                                 : Value::object({{"wilcoxonP", p}, {"fdrQ", 5}, {"x", 1}}));
    tc::fdr_adjust(rows);
    Value qs = Value::array();
    for (const auto& row : rows) qs.push_back(row["fdrQ"]);
    EXPECT_EQ(dump(qs), c.q);
    // The first key must be the one the row was built with, so the adjustment does not reorder
    // existing keys.
    EXPECT_EQ(rows[0].begin().key(), c.p[0].is_null() ? "metric" : "wilcoxonP");
  }
  // A row gains fdrQ as its last key; an existing one keeps its place.
  Value rows = Value::array({Value::object({{"wilcoxonP", 0.5}}), Value::object({{"fdrQ", 1}, {"wilcoxonP", 0.5}})});
  tc::fdr_adjust(rows);
  EXPECT_EQ(dump(rows), "[{\"wilcoxonP\": 0.5, \"fdrQ\": 0.5}, {\"fdrQ\": 0.5, \"wilcoxonP\": 0.5}]");
  Value empty = Value::array();
  tc::fdr_adjust(empty);
  EXPECT_EQ(dump(empty), "[]");
}

TEST(Groups, AggregateRankStabilityAndIntegrity) {
  // A negative lag is this helper's way of asking for a null in that field.
  auto video = [](Value name, Value role, Value old_v, Value new_v, double lag) {
    return Value::object({{"groupName", name},
                          {"groupRole", role},
                          {"old_m", old_v},
                          {"new_m", new_v},
                          {"new_integrity_validPct", 90.0},
                          {"new_integrity_suspectPct", 5.0},
                          {"new_integrity_missingPct", 5.0},
                          {"new_integrity_p95RawAnalysisLagPx", lag < 0 ? Value() : Value(lag)}});
  };
  // The rows are built to collide: the number 3 and the text "3" must fall into one group, which
  // keeps the role of its first row, "first". The last Control row has no usable old value.
  const Value per_video = Value::array({video("9", "a", 1, 10, 4), video(3, "first", 0, 2, 6),
                                        video("3", "later", 0, 4, 100), video("10", "b", 2, 30, -1),
                                        video("Control", Value(), 3, 20, 4), video("Control", "c", "x", 1, 6)});
  const std::vector<std::string> metrics = {"m"};
  const Value groups = tc::group_aggregate(per_video, metrics);
  // Groups sort as text, so "10" precedes "3". For Control the pair with "x" adds nothing to
  // either side: new_m stays 20.0 although that row has a new value of 1, while pairCount still
  // says 2. The change is 17 / 3, rounded to 566.666667 %. An old value of 0 gives null.
  EXPECT_EQ(
      dump(groups),
      "[{\"groupName\": \"10\", \"groupRole\": \"b\", \"pairCount\": 1, \"old_m\": 2.0, \"new_m\": 30.0, \"delta_m\": "
      "28.0, \"relative_m_pct\": 1400.0}, "
      "{\"groupName\": \"3\", \"groupRole\": \"first\", \"pairCount\": 2, \"old_m\": 0.0, \"new_m\": 3.0, "
      "\"delta_m\": 3.0, \"relative_m_pct\": null}, "
      "{\"groupName\": \"9\", \"groupRole\": \"a\", \"pairCount\": 1, \"old_m\": 1.0, \"new_m\": 10.0, \"delta_m\": "
      "9.0, \"relative_m_pct\": 900.0}, "
      "{\"groupName\": \"Control\", \"groupRole\": null, \"pairCount\": 2, \"old_m\": 3.0, \"new_m\": 20.0, "
      "\"delta_m\": 17.0, \"relative_m_pct\": 566.666667}]");
  // Old values 2, 0, 1, 3 rank 3, 1, 2, 4 and new values 30, 3, 10, 20 rank 4, 1, 2, 3. The
  // squared rank differences sum to 2, so the result is 1 - 12 / 60 = 0.8. A metric no group
  // carries gives a zero count and null.
  const Value ranks = tc::group_rank_stability(groups, {"m", "absent"});
  EXPECT_EQ(dump(ranks),
            "[{\"metric\": \"m\", \"groupCount\": 4, \"spearmanR\": 0.8}, "
            "{\"metric\": \"absent\", \"groupCount\": 0, \"spearmanR\": null}]");
  EXPECT_EQ(dump(tc::group_rank_stability(Value::array(), {"m"})),
            "[{\"metric\": \"m\", \"groupCount\": 0, \"spearmanR\": null}]");
  EXPECT_EQ(dump(tc::group_aggregate(per_video, {})[0]),
            "{\"groupName\": \"10\", \"groupRole\": \"b\", \"pairCount\": 1}");
  const Value integrity = tc::group_integrity_summary(per_video);
  EXPECT_EQ(dump(integrity[0]),
            "{\"groupName\": \"10\", \"groupRole\": \"b\", \"trackCount\": 1, \"validPctMean\": 90.0, "
            "\"suspectPctMean\": 5.0, \"missingPctMean\": 5.0, \"p95RawAnalysisLagPxMedian\": null}");
  // Medians of 6 and 100, and of 4 and 6. The Control row whose old value is text still counts
  // here, because integrity looks at the new side alone.
  EXPECT_EQ(dump(integrity[1]["p95RawAnalysisLagPxMedian"]), "53.0");
  EXPECT_EQ(dump(integrity[3]["p95RawAnalysisLagPxMedian"]), "5.0");
  try {
    tc::group_aggregate(Value::array({Value::object({{"old_m", 1}})}), metrics);
    // Reached just when nothing was thrown; without it a silently accepted row would pass the
    // test.
    ADD_FAILURE() << "a row without groupName was grouped";
  } catch (const zorvela::pyerr::Error& e) {
    EXPECT_EQ(e.kind(), "KeyError");
    EXPECT_STREQ(e.what(), "groupName");
  }
}

TEST(Motifs, RowsPairingCorrelationsAndLargestShifts) {
  // The median rate and the mean score are left out on purpose, so the row built from this must
  // show them as null.
  auto pattern = [](Value id, Value rate) {
    return Value::object({{"prototypeId", id},
                          {"prototypeLabel", "L" + tc::text_form(id)},
                          {"meanRatePerMin", rate},
                          {"trackSupportPct", 50.0}});
  };
  // Three patterns, one under a null group name, and a group with no patterns key: 3 + 1 + 0 gives
  // the four rows expected below.
  const Value old_report = Value::object(
      {{"groups",
        Value::array({Value::object({{"groupName", "ctl"},
                                     {"groupRole", "control"},
                                     {"patterns", Value::array({pattern("10", 1.0), pattern("2", 0.0),
                                                                pattern("only_old", 3.0)})}}),
                      Value::object({{"groupName", Value()}, {"patterns", Value::array({pattern("2", 2.0)})}}),
                      Value::object({{"groupName", "empty"}})})}});
  const Value new_report = Value::object(
      {{"groups",
        Value::array(
            {Value::object({{"groupName", "ctl"}, {"patterns", Value::array({pattern("10", 1.5), pattern("2", 0.5)})}}),
             Value::object({{"groupName", Value()}, {"patterns", Value::array({pattern("2", 1.5)})}})})}});
  const Value olds = tc::motif_rows(old_report, "old");
  ASSERT_EQ(olds.size(), 4u);
  EXPECT_EQ(dump(olds[0]),
            "{\"tracker\": \"old\", \"groupName\": \"ctl\", \"groupRole\": \"control\", \"prototypeId\": "
            "\"10\", \"prototypeLabel\": \"L10\", \"meanRatePerMin\": 1.0, \"medianRatePerMin\": null, "
            "\"trackSupportPct\": 50.0, \"meanScore\": null}");
  EXPECT_EQ(tc::motif_rows(Value::object(), "old").size(), 0u);
  const Value summary = tc::compare_motif_rates(olds, tc::motif_rows(new_report, "new"));
  // Rows match on group and prototype id together. "only_old" has no partner in the new report, so
  // three of the four old rows are compared.
  EXPECT_EQ(summary["comparisonCount"], 3);
  // "None" < "ctl"; within ctl the ids order as text ("10" before "2").
  Value order = Value::array();
  for (const auto& row : summary["rows"])
    order.push_back(tc::text_form(row["groupName"]) + "/" + tc::text_form(row["prototypeId"]));
  EXPECT_EQ(dump(order), "[\"None/2\", \"ctl/10\", \"ctl/2\"]");
  EXPECT_EQ(dump(summary["rows"][2]["relativeChangePct"]), "null");
  EXPECT_EQ(dump(summary["rows"][1]["relativeChangePct"]), "50.0");
  // The shifts are -0.5, +0.5 and +0.5. Their magnitudes average 0.5, where a signed mean would
  // give about 0.17.
  EXPECT_EQ(dump(summary["meanAbsoluteRateShiftPerMin"]), "0.5");
  // Equal magnitudes keep their key order.
  EXPECT_EQ(dump(summary["largestAbsoluteShifts"]), dump(summary["rows"]));
  EXPECT_EQ(dump(summary["pearsonR"]), "0.866025");  // old 2, 1, 0 against new 1.5, 1.5, 0.5
  // The tied 1.5 values share rank 2.5. Ranks 3, 2, 1 against 2.5, 2.5, 1 give 1.5 / sqrt(3),
  // which happens to equal the Pearson figure.
  EXPECT_EQ(dump(summary["spearmanR"]), "0.866025");
  const Value none = tc::compare_motif_rates(Value::array(), Value::array());
  EXPECT_EQ(dump(none),
            "{\"comparisonCount\": 0, \"pearsonR\": null, \"spearmanR\": null, \"meanAbsoluteRateShiftPerMin\": "
            "null, \"largestAbsoluteShifts\": [], \"rows\": []}");
}

// The module's public names reach the same routines from the interpreter.
TEST(ContrastModule, TablesRatesAndQValuesFromTheInterpreter) {
  zt::TempDir dir;
  // Python evaluates the print arguments from left to right, so the rows are listed after
  // fdr_adjust has changed them. With two rows, 0.01 becomes 0.02 and 0.04 stays. The CSV path
  // names a folder that does not exist yet, and the writer has to create it.
  const auto r = zt::run_python(R"(
import sys, tracker_contrast_report as t
rows = [{"metric": "a", "fdrQ": 9, "wilcoxonP": 0.01}, {"metric": "b", "wilcoxonP": 0.04}]
print(t.fdr_adjust(rows), [list(r) for r in rows], [round(r["fdrQ"], 6) for r in rows])
report = {"groups": [{"groupName": "ctl", "patterns": [{"prototypeId": "p", "meanRatePerMin": 2.0}]}]}
olds = t.motif_rows(report, "old")
print(olds[0]["tracker"], olds[0]["meanRatePerMin"], t.compare_motif_rates(olds, t.motif_rows(report, "new"))["comparisonCount"])
t.write_csv(sys.argv[1] + "/sub/x.csv", [{"a": 1, "b": "t"}, {"a": 2.5}])
print(open(sys.argv[1] + "/sub/x.csv").read(), end="")
)",
                                {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Text mode turns the file's "\r\n" into "\n" on reading. The second row lacks "b" and gets an
  // empty cell.
  EXPECT_EQ(r.out,
            "None [['metric', 'fdrQ', 'wilcoxonP'], ['metric', 'wilcoxonP', 'fdrQ']] [0.02, 0.04]\n"
            "old 2.0 1\n"
            "a,b\n1,t\n2.5,\n");
}

// Values with no numeric form (any object, bytes, a set) drop their pair
// instead of failing the whole summary; finite() reads them as None.
TEST(ContrastModule, ValuesWithoutANumberDropTheirPair) {
  // Positions 2, 3 and 4 of the mixed lists each hold one value that is no number, on either side.
  // The three pairs left, Decimal included, must give the same summary as plain numbers.
  const auto r = zt::run_python(R"(
import tracker_contrast_report as t
from decimal import Decimal
odd = [object(), b"1", {1, 2}, {"a": object()}, [object()]]
print([t.finite(v) for v in odd], t.finite(Decimal("2.5")))
mixed = t.paired_statistics([1, object(), 2, b"x", 3.5, Decimal("4")], [2, 5, {1}, 7, 4.0, 6])
plain = t.paired_statistics([1, 3.5, 4.0], [2, 4.0, 6])
print(mixed == plain, mixed["pairCount"], t.paired_statistics(odd, [1] * 5))
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[None, None, None, None, None] 2.5\nTrue 3 {'pairCount': 0}\n");
}

TEST(ContrastModule, AWholeNumberPast64BitsKeepsItsDigitsInItsCell) {
  zt::TempDir dir;
  // Both integers lie outside the signed 64-bit range and would lose digits as doubles. The rows
  // come as a tuple, and the binary read exposes the line ends and the alphabetical column order.
  const auto r = zt::run_python(R"(
import sys, tracker_contrast_report as t
path = sys.argv[1] + "/x.csv"
t.write_csv(path, ({"n": 2**70, "m": -2**64, "b": True, "k": 7},))
print(open(path, "rb").read())
)",
                                {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "b'b,k,m,n\\r\\nTrue,7,-18446744073709551616,1180591620717411303424\\r\\n'\n");
}

// The group operations are public names of the module, taken by position.
TEST(ContrastModule, GroupOperationsFromTheInterpreter) {
  // The number 10 and the text "10" merge, keeping role "b". Old ranks 2, 1, 3 against new ranks
  // 3, 1, 2 give 1 - 12 / 24 = 0.5. The closing loop passes metrics just to group_aggregate, since
  // the integrity summary takes rows alone; a call that did not raise would print nothing and
  // break the expected text.
  const auto r = zt::run_python(R"(
import tracker_contrast_report as t
rows = [{"groupName": name, "groupRole": role, "old_m": o, "new_m": n,
         "new_integrity_validPct": 90.0, "new_integrity_suspectPct": 5.0,
         "new_integrity_missingPct": 5.0, "new_integrity_p95RawAnalysisLagPx": lag}
        for name, role, o, n, lag in [("9", "a", 1.0, 10.0, 4.0), (10, "b", 2.0, 30.0, 6.0),
                                      ("Control", "c", 3.0, 20.0, 100.0), ("10", "z", 2.0, 30.0, 6.0)]]
groups = t.group_aggregate(rows, ["m"])
print([(g["groupName"], g["groupRole"], g["pairCount"], g["old_m"]) for g in groups])
print(t.group_rank_stability(groups, ["m"]))
print([(g["groupName"], g["trackCount"], g["p95RawAnalysisLagPxMedian"]) for g in t.group_integrity_summary(rows)])
for group in (t.group_aggregate, t.group_integrity_summary):
    try:
        group(rows + [{"old_m": 1.0}], *([["m"]] if group is t.group_aggregate else []))
    except KeyError as e:
        print(repr(e))
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[('10', 'b', 2, 2.0), ('9', 'a', 1, 1.0), ('Control', 'c', 1, 3.0)]\n"
            "[{'metric': 'm', 'groupCount': 3, 'spearmanR': 0.5}]\n"
            "[('10', 2, 6.0), ('9', 1, 4.0), ('Control', 1, 100.0)]\n"
            "KeyError('groupName')\n"
            "KeyError('groupName')\n");
}
