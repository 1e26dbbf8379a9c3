/*
 * Pins the exact text that the contrast report produces, from one cell's text form up to the whole
 * Markdown page. The cases build JSON values in place, hand them to the report functions and
 * compare strings, so a change in spacing, rounding, quoting or line ends shows up as a failure.
 * Missing and null values run through the cases: they print as None in text form, as an empty CSV
 * cell, and as n/a in formatted numbers and prose. Only the CSV test touches the disk, inside a
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "testing/support.h"
#include "tracker_contrast_report/contrast.h"

namespace tc = zorvela::tracker_contrast;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
using json::Value;

TEST(TextForm, ValuesAsPythonsStrShowsThem) {
  // The number type matters as well as the value: the integer 3 prints as 3 and the double 3.0
  // keeps its fraction. Strings are bare at the top level but quoted inside an array or object,
  // and a null or boolean keeps its Python spelling when nested.
  const std::vector<std::pair<Value, std::string>> cases = {
      {"text", "text"},
      {3, "3"},
      {-4, "-4"},
      {3.0, "3.0"},
      {0.25, "0.25"},
      {1e-05, "1e-05"},
      {2.5e-07, "2.5e-07"},
      {1e16, "1e+16"},
      {0.000123, "0.000123"},
      {-0.0, "-0.0"},
      {std::nan(""), "nan"},
      {-HUGE_VAL, "-inf"},
      {Value(), "None"},
      {true, "True"},
      {false, "False"},
      {Value::array({-0.5, 0.25}), "[-0.5, 0.25]"},
      {Value::array({"a", Value(), true}), "['a', None, True]"},
      {Value::object({{"k", "v"}, {"n", 1}}), "{'k': 'v', 'n': 1}"}};
  // The JSON dump names the failing case, since the loop reports the same source line for each
  // pair.
  for (const auto& [value, want] : cases) EXPECT_EQ(tc::text_form(value), want) << json::dumps(value);
}

TEST(WriteCsv, BytesColumnsAndQuoting) {
  zt::TempDir dir;
  // The directory "sub" does not exist yet, so write_csv has to create it before it can open the
  // file.
  const auto path = dir / "sub" / "t.csv";
  tc::write_csv(path, Value::array());
  // With no rows there are no columns, and the header is still written as an empty line.
  EXPECT_EQ(zt::read_text(path), "\r\n");
  // No row holds the full set of keys. The columns are the union over the rows in byte order,
  // which puts "Zeta" before "fdrQ" because capitals sort first. medianDelta gets a column
  // although its only value is null.
  const Value rows = Value::array(
      {Value::object(
           {{"metric", "a,b"}, {"pairCount", 3}, {"fdrQ", 0.5}, {"medianDeltaCi95", Value::array({-0.5, 0.25})}}),
       Value::object(
           {{"metric", "say \"hi\""}, {"medianDelta", Value()}, {"Zeta", "línea\nzwei"}, {"pairCount", true}}),
       Value::object({{"metric", "plain text é"}, {"fdrQ", 1e-05}})});
  tc::write_csv(path, rows);
  // An absent key and a null both give an empty cell. Quotes appear only around cells that hold a
  // comma, a quote or a line break, and an inner quote is doubled. The break inside "línea\nzwei"
  // stays a bare \n, while rows end in \r\n.
  EXPECT_EQ(zt::read_text(path),
            "Zeta,fdrQ,medianDelta,medianDeltaCi95,metric,pairCount\r\n"
            ",0.5,,\"[-0.5, 0.25]\",\"a,b\",3\r\n"
            "\"línea\nzwei\",,,,\"say \"\"hi\"\"\",True\r\n"
            ",1e-05,,,plain text é,\r\n");
  // One column whose cell is empty: two quotes, so the line is not blank.
  tc::write_csv(path, Value::array({Value::object({{"a", Value()}}), Value::object({{"a", 1}})}));
  EXPECT_EQ(zt::read_text(path), "a\r\n\"\"\r\n1\r\n");
}

TEST(NumberFormats, SignedFixedFourSignificantAndNull) {
  EXPECT_EQ(tc::signed_fixed(12.3456, 2), "+12.35");
  EXPECT_EQ(tc::signed_fixed(-3.5, 2), "-3.50");
  EXPECT_EQ(tc::signed_fixed(0.0, 2), "+0.00");
  // The sign comes from the number before rounding, so -0.004 keeps its minus although its digits
  // round to zero.
  EXPECT_EQ(tc::signed_fixed(-0.004, 2), "-0.00");
  EXPECT_EQ(tc::signed_fixed(7, 1), "+7.0");
  EXPECT_EQ(tc::signed_fixed(-12.44, 1), "-12.4");
  EXPECT_EQ(tc::signed_fixed(std::nan(""), 3), "+nan");
  EXPECT_EQ(tc::signed_fixed(Value(), 2), "n/a");
  EXPECT_EQ(tc::fixed(2.675, 2), "2.67");  // the double lies below 2.675
  EXPECT_EQ(tc::fixed(-std::nan(""), 1), "nan");
  // Four significant digits of 1.23456e-05 give 1.235, and an exponent below -4 switches to
  // scientific form. The next case, 1.23e-04, sits on the limit and stays in plain decimals.
  EXPECT_EQ(tc::four_significant(0.0000123456), "1.235e-05");
  EXPECT_EQ(tc::four_significant(0.000123), "0.000123");
  EXPECT_EQ(tc::four_significant(0.04), "0.04");
  EXPECT_EQ(tc::four_significant(1.0), "1");
  EXPECT_EQ(tc::four_significant(1), "1");
  // The exponent 4 reaches the number of digits, so the form is scientific. 12345 lies exactly
  // between 1.234 and 1.235 and goes to the even last digit.
  EXPECT_EQ(tc::four_significant(12345.0), "1.234e+04");
  EXPECT_EQ(tc::four_significant(Value()), "n/a");
}

TEST(Interpretation, SixTextsWithTheLargestShiftAndPlaceholders) {
  // The middle row has no medianRelativeChangePct, which gives the n/a in the second text.
  const Value metrics = Value::array(
      {Value::object({{"metric", "trajectory_distancePxPerMin"}, {"medianRelativeChangePct", -3.5}, {"fdrQ", 1.0}}),
       Value::object({{"metric", "analysis_distancePxPerMin"}, {"pairCount", 0}, {"fdrQ", 1.0}}),
       Value::object(
           {{"metric", "behavior_episodesPerMin"}, {"medianRelativeChangePct", 12.3456}, {"fdrQ", 0.0000123456}})});
  // Groups b and c tie at 7.0 in absolute size, and the earlier one is named, with its sign kept.
  // Group a holds a null and does not compete for the largest shift.
  const Value groups =
      Value::array({Value::object({{"groupName", "a"}, {"relative_behavior_episodesPerMin_pct", Value()}}),
                    Value::object({{"groupName", "b"}, {"relative_behavior_episodesPerMin_pct", -7.0}}),
                    Value::object({{"groupName", "c"}, {"relative_behavior_episodesPerMin_pct", 7.0}})});
  const Value texts = tc::interpretation(metrics, groups);
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], "Дистанция по raw-координатам выросла на парную медиану -3.50% (q=1).");
  EXPECT_EQ(texts[1],
            "Дистанция по responsive analysis-координатам выросла на n/a% относительно legacy; это наиболее "
            "сопоставимая оценка сглаженного выхода.");
  EXPECT_EQ(texts[2],
            "Частота behavior-эпизодов изменилась на +12.35% (q=1.235e-05), а максимальный групповой сдвиг "
            "наблюдается в b (-7.0%).");
  EXPECT_EQ(
      tc::interpretation(Value::array(), Value::array())[2],
      "Частота behavior-эпизодов изменилась на n/a% (q=n/a), а максимальный групповой сдвиг наблюдается в n/a (n/a%).");
  // The sixth text is the same with and without data, so it does not depend on either table.
  EXPECT_EQ(texts[5], tc::interpretation(Value::array(), Value::array())[5]);
}

TEST(RenderMarkdown, EmptyTablesAndMissingInterpretation) {
  // The report has no "interpretation" key and its tables are empty, yet the page must keep its
  // headings and table heads. The excluded count is the length of the list, so one empty object
  // counts as 1.
  Value report = Value::object({{"generatedAt", "2026-01-02T03:04:05+00:00"},
                                {"inclusion", Value::object({{"mappedVideoCount", 3},
                                                             {"pairedTrackCount", 2},
                                                             {"excluded", Value::array({Value::object()})}})},
                                {"metricComparisons", Value::array()},
                                {"groupComparisons", Value::array()},
                                {"groupRankStability", Value::array()},
                                {"motifComparison", Value::object({{"largestAbsoluteShifts", Value::array()}})},
                                {"newIntegritySummary", Value::object({{"validPctMean", 99.5}})}});
  const std::string text = tc::render_markdown(report);
  EXPECT_NE(text.find("- Парных видео: **2** из 3.\n- Исключено по исходному review-решению: **1**.\n"),
            std::string::npos);
  EXPECT_NE(text.find("|---|---:|---:|---:|---:|---:|---:|\n\n## Устойчивость cohort и frozen-мотивов"),
            std::string::npos);
  EXPECT_NE(text.find("|---|---|---:|---:|---:|\n\n## Measurement integrity"), std::string::npos);
  EXPECT_NE(text.find("## Вывод\n\n\n## Ограничения"), std::string::npos);
  // The metric table has a fixed set of rows: a metric without data still gets its line, filled
  // with n/a.
  EXPECT_NE(text.find("| Behavior mean speed, px/s | n/a | n/a | n/a% | n/a | n/a |\n"), std::string::npos);
  EXPECT_NE(text.find("- Valid frames: **99.50%**.\n- Suspect frames: **n/a%**."), std::string::npos);
  const std::string tail =
      "- Треки считаются независимыми единицами, поскольку subject/tank identifiers не заполнены.\n";
  // Stops the test before the subtraction below, which would wrap around if the text were shorter
  // than the tail.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // A later row of one metric wins.
  report["metricComparisons"] =
      Value::array({Value::object({{"metric", "behavior_episodesPerMin"}, {"oldMean", 1.0}}),
                    Value::object({{"metric", "behavior_episodesPerMin"}, {"oldMean", 2.0}})});
  EXPECT_NE(tc::render_markdown(report).find("| Behavior episodes/min | 2.000 |"), std::string::npos);
}
