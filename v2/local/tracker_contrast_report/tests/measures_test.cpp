/*
 * Pins the results of the tracker_contrast measures on small hand-made rows, from reading single
 * values up to whole metric records. Many checks compare json::dumps text instead of numbers,
 * which also fixes key order and the difference between an integer 0 and a float 0.0. The early
 * tests cover the building blocks (number parsing, percentiles, detection, coordinates), and the
 * later ones cover the records whose figures depend on the same rules. Each test builds its own
 * input, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "testing/support.h"
#include "tracker_contrast_report/contrast.h"

namespace tc = zorvela::tracker_contrast;
namespace json = zorvela::json;
using json::Value;

namespace {

// Lists keys in iteration order, so comparing the result with a vector checks the order of the
// keys as well as their names.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// Starts from an explicit object so that a call with no fields gives an empty object, not null. A
// repeated key would keep its last value.
Value row(std::initializer_list<std::pair<const std::string, Value>> fields) {
  Value r = Value::object();
  for (const auto& [k, v] : fields) r[k] = v;
  return r;
}

}  // namespace

// Text is trimmed and may have single underscores between digits, as in Python's float(), but a
// doubled underscore is rejected. Booleans count as 1.0 and 0.0. NaN and infinity give nullopt
// whether they come as words or as real doubles, so callers get either a finite number or nothing.
TEST(Finite, ConvertsStoredValuesLeniently) {
  const std::vector<std::pair<Value, std::optional<double>>> cases = {{" 12.5 ", 12.5},
                                                                      {"1_000.5", 1000.5},
                                                                      {"-3e2", -300.0},
                                                                      {"nan", std::nullopt},
                                                                      {"INF", std::nullopt},
                                                                      {"-Infinity", std::nullopt},
                                                                      {"abc", std::nullopt},
                                                                      {"", std::nullopt},
                                                                      {"1__0", std::nullopt},
                                                                      {Value(), std::nullopt},
                                                                      {Value::object(), std::nullopt},
                                                                      {Value::array({1}), std::nullopt},
                                                                      {true, 1.0},
                                                                      {false, 0.0},
                                                                      {7, 7.0},
                                                                      {2.5, 2.5},
                                                                      {std::nan(""), std::nullopt},
                                                                      {HUGE_VAL, std::nullopt}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(json::dumps(value));
    EXPECT_EQ(tc::finite(value), want);
  }
}

// The position is p/100 times (n - 1) in the sorted values, with interpolation between the two
// neighbours. The comparisons are exact, so even a reordering of the floating-point steps can
// break them.
TEST(Percentile, LinearInterpolationAndEmpty) {
  EXPECT_EQ(tc::percentile(std::vector<double>{}, 50), std::nullopt);
  // NumPy's own figure: the position 0.95 * 3 falls a hair below 2.85.
  EXPECT_EQ(*tc::percentile(std::vector<double>{1, 2, 3, 4}, 95), 3.8499999999999996);
  // The input is unsorted on purpose: the 0th percentile must be the smallest value, 1, and not
  // the first element, 4.
  EXPECT_EQ(*tc::percentile(std::vector<double>{4, 1, 3, 2}, 0), 1.0);
  EXPECT_EQ(*tc::percentile(std::vector<double>{5}, 99), 5.0);
  // Position 0.95 * 1 lies between 1 and 2, giving 1 + 0.95 = 1.95.
  EXPECT_EQ(*tc::percentile(std::vector<double>{1, 2}, 95), 1.95);
}

// A row counts as detected unless something says otherwise, so an empty row is true. A qc_status
// of missing, compared without regard to case or outer spaces, overrides a good detection word.
// The detection words must match in full: no_detection rejects the row, while the same words with
// a space do not. Non-string values such as false or 0 reject nothing.
TEST(RowIsDetected, QcStatusAndDetectionWords) {
  const std::vector<std::pair<Value, bool>> cases = {
      {Value::object(), true},
      {row({{"qc_status", " MISSING "}}), false},
      {row({{"qc_status", "missing"}, {"detection", "ok"}}), false},
      {row({{"detection", "NONE"}}), false},
      {row({{"detection", "no_detection"}}), false},
      {row({{"detection", "not_detected"}}), false},
      {row({{"detection", "no detection"}}), true},
      {row({{"detection", false}, {"qc_status", 0}}), true},
      {row({{"qc_status", "suspect"}, {"detection", Value()}}), true},
  };
  for (const auto& [r, want] : cases) {
    SCOPED_TRACE(json::dumps(r));
    EXPECT_EQ(tc::row_is_detected(r), want);
  }
}

// Coordinates are taken as a pair from one source. With analysis_x but no analysis_y, the result
// is the plain pair (1, 2), not the mixture (5, 2), and if the plain pair is incomplete too there
// is no result. Numeric strings such as "4" are accepted.
TEST(CoordinateFor, ModesAndTheUnmixedAnalysisFallback) {
  const Value full = row({{"x", 1}, {"y", 2}, {"raw_x", 3}, {"raw_y", "4"}, {"analysis_x", 5}, {"analysis_y", 6}});
  using P = std::optional<std::pair<double, double>>;
  EXPECT_EQ(tc::coordinate_for(full, "legacy"), P({1, 2}));
  EXPECT_EQ(tc::coordinate_for(full, "raw"), P({3, 4}));
  EXPECT_EQ(tc::coordinate_for(full, "analysis"), P({5, 6}));
  EXPECT_EQ(tc::coordinate_for(row({{"x", 1}, {"y", 2}, {"analysis_x", 5}}), "analysis"), P({1, 2}));
  EXPECT_EQ(tc::coordinate_for(row({{"y", 2}, {"analysis_x", 5}}), "analysis"), std::nullopt);
  EXPECT_EQ(tc::coordinate_for(row({{"x", "nan"}, {"y", 2}}), "legacy"), std::nullopt);
  // Mode names are case sensitive, and the exception text repeats the name that was given.
  EXPECT_EQ(zorvela::testing::failure_of<std::invalid_argument>([&] { tc::coordinate_for(full, "Raw"); }),
            "Unsupported coordinate mode: Raw");
}

// The time is passed in, which makes the result repeatable. A non-zero fraction is written with
// six digits, so 5 microseconds become .000005, while a zero fraction disappears together with its
// point, as in Python's isoformat().
TEST(UtcNow, MicrosecondsLeftOutWhenZero) {
  using namespace std::chrono;
  const system_clock::time_point whole{seconds(1781000000)};
  EXPECT_EQ(tc::utc_now(whole), "2026-06-09T10:13:20+00:00");
  EXPECT_EQ(tc::utc_now(whole + microseconds(5)), "2026-06-09T10:13:20.000005+00:00");
}

// With no steps, distancePx is the integer 0, whereas a real sum prints as a float such as 2.0.
// Figures that need a step or a duration are null instead of zero.
TEST(TrajectoryMetrics, EmptyAndSinglePoint) {
  const Value empty = tc::trajectory_metrics({}, "legacy");
  EXPECT_EQ(keys_of(empty),
            (std::vector<std::string>{"coordinateMode", "expectedFrameCount", "usableFrameCount",
                                      "coordinateCoveragePct", "durationSec", "adjacentStepCount", "distancePx",
                                      "distancePxPerMin", "medianSpeedPxPerSec", "p95SpeedPxPerSec", "p99SpeedPxPerSec",
                                      "stationaryFramePct", "medianAbsAccelerationPxPerSec2", "p95StepPx"}));
  EXPECT_EQ(json::dumps(empty),
            "{\"coordinateMode\": \"legacy\", \"expectedFrameCount\": 0, \"usableFrameCount\": 0, "
            "\"coordinateCoveragePct\": 0.0, \"durationSec\": 0.0, \"adjacentStepCount\": 0, \"distancePx\": 0, "
            "\"distancePxPerMin\": null, \"medianSpeedPxPerSec\": null, \"p95SpeedPxPerSec\": null, "
            "\"p99SpeedPxPerSec\": null, \"stationaryFramePct\": null, \"medianAbsAccelerationPxPerSec2\": null, "
            "\"p95StepPx\": null}");
  const std::vector<Value> one = {row({{"num", 3}, {"x", 1}, {"y", 1}})};
  const Value single = tc::trajectory_metrics(one, "legacy");
  // Frame numbers count from zero, so a highest number of 3 means four expected frames, and one
  // usable point covers 25 percent of them.
  EXPECT_EQ(single["expectedFrameCount"], 4);
  EXPECT_EQ(json::dumps(single["coordinateCoveragePct"]), "25.0");
  EXPECT_EQ(json::dumps(single["distancePx"]), "0");
  EXPECT_TRUE(single["distancePxPerMin"].is_null());
  // An unsupported mode fails only once a detected row is met.
  EXPECT_EQ(tc::trajectory_metrics(std::vector<Value>{row({{"detection", "none"}})}, "bogus")["coordinateMode"],
            "bogus");
  EXPECT_THROW(tc::trajectory_metrics(one, "bogus"), std::invalid_argument);
}

// Two points form a step when their frame numbers differ by exactly one and the time between them
// is above zero and at most 0.2 s. A step counts as stationary at 5 px/s or less. An acceleration
// needs two steps in a row.
TEST(TrajectoryMetrics, StepsGapsAndAccelerations) {
  struct Case {
    const char* name;
    std::vector<Value> rows;
    // When empty, the expected frame count is worked out from the rows; a given value replaces it.
    std::optional<std::int64_t> expected;
    const char* want;  // adjacentStepCount, distancePx, medianAbsAcceleration, stationaryFramePct
  };
  // Keeps y at 0 so that the distance between two points is simply the difference in x. Passing
  // Value() stores a null time, which stands for a row without one.
  auto pt = [](Value num, Value time, double x) { return row({{"num", num}, {"time", time}, {"x", x}, {"y", 0.0}}); };
  const std::vector<Case> cases = {
      {"two points 0.04 s and 2 px apart", {pt(1, 0.0, 0), pt(2, 0.04, 2)}, std::nullopt, "1 2.0 null 0.0"},
      {"exactly 0.2 s is a step", {pt(1, 0.0, 0), pt(2, 0.2, 1)}, std::nullopt, "1 1.0 null 100.0"},
      {"just over 0.2 s is not", {pt(1, 0.0, 0), pt(2, 0.2000001, 1)}, std::nullopt, "0 0 null null"},
      {"equal times are not", {pt(1, 0.5, 0), pt(2, 0.5, 1)}, std::nullopt, "0 0 null null"},
      {"frame gap 2 resets the speed",
       {pt(1, 0.0, 0), pt(2, 0.1, 1), pt(4, 0.2, 3), pt(5, 0.3, 6)},
       std::nullopt,
       "2 4.0 null 0.0"},
      {"three consecutive frames", {pt(1, 0.0, 0), pt(2, 0.1, 1), pt(3, 0.2, 3)}, std::nullopt, "2 3.0 100.0 0.0"},
      {"rows without time at frames 10 and 11",
       {pt(10, Value(), 0), pt(11, Value(), 1)},
       std::nullopt,
       "1 1.0 null 0.0"},
      {"same frame twice", {pt(4, 0.0, 0), pt(4, 0.1, 1)}, std::nullopt, "0 0 null null"},
      {"speed of exactly 5 px/s is stationary", {pt(1, 0.0, 0), pt(2, 0.2, 1)}, 1, "1 1.0 null 100.0"},
  };
  // Most figures can be followed by hand. For three consecutive frames the speeds are 1 / 0.1 = 10
  // and 2 / 0.1 = 20 px/s, and the change of 10 over 0.1 s gives 100. In the gap case the steps of
  // 1 and 3 px add up to 4, but the jump from frame 2 to 4 separates their speeds, so the
  // acceleration is null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value m = tc::trajectory_metrics(c.rows, "legacy", c.expected);
    EXPECT_EQ(json::dumps(m["adjacentStepCount"]) + " " + json::dumps(m["distancePx"]) + " " +
                  json::dumps(m["medianAbsAccelerationPxPerSec2"]) + " " + json::dumps(m["stationaryFramePct"]),
              c.want);
  }
  // Row position stands in for a zero or missing frame number; a time of 0 stays 0.
  std::vector<Value> rows(7, row({{"detection", "none"}}));
  // Seven undetected rows come first, so this row has position 7, which replaces its frame number
  // of 0. Its time of 0 must not be replaced in the same way.
  rows.push_back(row({{"num", 0}, {"time", 0}, {"x", 0.0}, {"y", 0.0}}));
  // This row has no time, so one is derived from frame 8. The 0.4 s checked below corresponds to
  // 0.05 s per frame, which is too far from time 0 for a step despite the adjacent frames.
  rows.push_back(row({{"num", 8}, {"x", 3.0}, {"y", 4.0}}));
  const Value m = tc::trajectory_metrics(rows, "legacy");
  EXPECT_EQ(m["expectedFrameCount"], 9);
  EXPECT_EQ(m["adjacentStepCount"], 0);  // frames 7 and 8, but 0.4 s apart
  EXPECT_EQ(json::dumps(m["durationSec"]), "0.4");
  EXPECT_EQ(json::dumps(m["distancePxPerMin"]), "0.0");  // no step, yet a duration
  // An expected count of 0 is divided as 1, so two usable points give 200 percent; the share is
  // not capped at 100.
  EXPECT_EQ(json::dumps(tc::trajectory_metrics(rows, "legacy", 0)["coordinateCoveragePct"]), "200.0");
  // Distance per minute over the whole duration; p95 of the steps.
  const Value run =
      tc::trajectory_metrics(std::vector<Value>{pt(1, 0.0, 0), pt(2, 0.1, 3), pt(3, 0.2, 4), pt(4, 3.0, 5)}, "legacy");
  // The last pair is 2.8 s apart and is no step, so the distance is 3 + 1 = 4 px. Its time still
  // counts towards the duration: 4 * 60 / 3.0 = 80.
  EXPECT_EQ(json::dumps(run["distancePxPerMin"]), "80.0");
  // The steps sorted are 1 and 3, and 1 + 0.95 * 2 = 2.9. The speeds are 30 and 10 px/s, hence the
  // median of 20 below.
  EXPECT_EQ(json::dumps(run["p95StepPx"]), "2.9");
  EXPECT_EQ(json::dumps(run["medianSpeedPxPerSec"]), "20.0");
}

// Unlike row_is_detected, the status counts keep the spelling as stored, so VALID is counted apart
// from valid, and a row without a status counts as unknown. The counts stay in order of first
// appearance.
TEST(IntegrityMetrics, StatusSharesLagsAndLists) {
  const Value empty = tc::new_track_integrity_metrics({});
  EXPECT_EQ(json::dumps(empty),
            "{\"rowCount\": 0, \"qcStatusCounts\": {}, \"validPct\": 0.0, \"suspectPct\": 0.0, \"missingPct\": 0.0, "
            "\"medianRawAnalysisLagPx\": null, \"p95RawAnalysisLagPx\": null, \"measurementContracts\": [], "
            "\"filterVersions\": [], \"runtimeBackends\": []}");
  const std::vector<Value> rows = {
      row({{"qc_status", "valid"},
           {"raw_x", 3},
           {"raw_y", 4},
           {"analysis_x", 0},
           {"analysis_y", 0},
           {"measurement_contract", "zorvela-track-measure-v2"}}),
      row({{"qc_status", "valid"},
           {"raw_x", 1},
           {"raw_y", 0},
           {"x", 0},
           {"y", 0},
           {"measurement_contract", "zorvela-track-measure-v2"},
           {"filter_version", ""}}),
      row({{"qc_status", "suspect"}, {"raw_y", 4}, {"analysis_x", 0}, {"analysis_y", 0}}),
      row({{"qc_status", "VALID"}}),
      row({}),
  };
  const Value m = tc::new_track_integrity_metrics(rows);
  EXPECT_EQ(json::dumps(m["qcStatusCounts"]), "{\"valid\": 2, \"suspect\": 1, \"VALID\": 1, \"unknown\": 1}");
  // Two of the five rows say valid in lower case, which gives 40 percent; the upper-case one is
  // left out.
  EXPECT_EQ(json::dumps(m["validPct"]), "40.0");
  EXPECT_EQ(json::dumps(m["suspectPct"]), "20.0");
  EXPECT_EQ(json::dumps(m["missingPct"]), "0.0");
  // The first row lags by 5 px, from (3, 4) to the origin. The second has no analysis pair, falls
  // back to x and y, and lags by 1 px. The third lacks raw_x and adds nothing. The median of 1 and
  // 5 is 3, and the 95th percentile is 1 + 0.95 * 4 = 4.8.
  EXPECT_EQ(json::dumps(m["medianRawAnalysisLagPx"]), "3.0");
  EXPECT_EQ(json::dumps(m["p95RawAnalysisLagPx"]), "4.8");
  // The lists hold distinct values in sorted order, and rows without the field add the text None.
  EXPECT_EQ(json::dumps(m["measurementContracts"]), "[\"None\", \"zorvela-track-measure-v2\"]");
  EXPECT_EQ(json::dumps(m["filterVersions"]), "[\"\", \"None\"]");
  EXPECT_EQ(json::dumps(m["runtimeBackends"]), "[\"None\"]");
}

// Over 10 s, 4 episodes make 24 per minute and 3 transitions make 18. State shares divide by
// frameCount, so 50 of 200 frames are 25 percent. The known states get a key even when they have
// no frames, while an unknown one such as odd gets none. A speed that cannot be read becomes null.
TEST(BehaviorRecord, RatesSharesAndTheFlooredDurationDivisor) {
  const Value analysis =
      Value::object({{"frameCount", 200},
                     {"durationSec", 10.0},
                     {"episodeCount", 4},
                     {"meanSpeedPxPerSec", 12.5},
                     {"meanAngularSpeedDegPerSec", "x"},
                     {"stateFrameCounts", Value::object({{"pause", 50}, {"cruise", 150}, {"odd", 9}})},
                     {"dominantState", "cruise"},
                     {"poseCoveragePct", 0.0}});
  const Value r = tc::behavior_record(analysis, Value::object({{"transitionCount", 3}, {"uniqueTransitionCount", 2}}),
                                      Value::object({{"status", "provisional"}}));
  EXPECT_EQ(
      json::dumps(r),
      "{\"frameCount\": 200, \"durationSec\": 10.0, \"meanSpeedPxPerSec\": 12.5, \"meanAngularSpeedDegPerSec\": null, "
      "\"episodeCount\": 4, \"episodesPerMin\": 24.0, \"dominantState\": \"cruise\", \"dominantZone\": null, "
      "\"transitionCount\": 3, \"transitionsPerMin\": 18.0, \"uniqueTransitionCount\": 2, \"qcStatus\": "
      "\"provisional\", \"poseCoveragePct\": 0.0, \"state_pause_pct\": 25.0, \"state_exploratory_swim_pct\": 0.0, "
      "\"state_cruise_pct\": 75.0, \"state_burst_swim_pct\": 0.0, \"state_reorientation_pct\": 0.0}");
  // A zero or missing duration divides by 1e-09: 2 episodes give 1.2e11, no cap.
  for (const Value& duration : {Value(0.0), Value()}) {
    Value a = Value::object({{"frameCount", 0}, {"episodeCount", 2}});
    // On the null round the key is left out altogether, so this covers a missing duration and not
    // a stored null.
    if (!duration.is_null()) a["durationSec"] = duration;
    const Value z = tc::behavior_record(a, Value::object({{"transitionCount", 0}}), Value::object());
    // The expected value is written as the same chain of operations, because the comparison of
    // doubles is exact.
    EXPECT_EQ(z["episodesPerMin"].get<double>(), 2 * 60.0 / 1e-09);
    EXPECT_EQ(json::dumps(z["transitionsPerMin"]), "0.0");
    // With a frameCount of 0 the share must come out as 0.0, not as NaN from dividing zero by
    // zero.
    EXPECT_EQ(json::dumps(z["state_pause_pct"]), "0.0");
    // The floor applies to the divisor alone: the record reports the duration as given, 0.0 or
    // null.
    EXPECT_EQ(z["durationSec"].is_null(), duration.is_null());
  }
}
