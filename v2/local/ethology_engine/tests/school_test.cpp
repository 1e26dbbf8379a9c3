/*
 * Runs the school analysis on small multi-animal documents built in memory and compares reports,
 * Markdown, CSV and saved files with values worked out by hand. The tests climb in layers: hull
 * and component geometry, row intake, per-frame measures, summaries and state sequences, and last
 * the written files. The frame, summary and sequence tests hand their documents straight to the
 * report builder, so no track file is read there. The final test writes a real file and requires
 * the same report as the in-memory document gives. The tests share no state, and files go into
 * temporary folders.
 */
#include "ethology_engine/school.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "ethology_engine/patterns.h"
#include "ethology_engine/values.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

Value J(const std::string& text) { return json::loads(text); }

// Comparing this text checks key order, number formatting and the absence of further keys in one
// step. There are no spaces after separators, so the expected strings below must be written
// without them too.
std::string compact(const Value& v) { return json::dumps(v, json::compact(false)); }

// Turns a throw into a value that EXPECT_EQ can compare. An empty result means that nothing was
// thrown, so a test that only needs some failure checks for a text other than "". Anything not
// derived from std::exception passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A multi-identity document from (identity, frame, x, y) rows; time = frame / 10 when `timed`.
Value multi(const std::vector<std::tuple<std::string, int, double, double>>& rows, bool timed = true) {
  Value identities = Value::array();
  std::map<std::string, std::size_t> at;
  for (const auto& [id, frame, x, y] : rows) {
    // The current array size is offered as the index for a new name and is ignored for a known
    // one, so the map and the array stay in step as long as a fresh name is pushed at once. Ids b,
    // a, b give indexes 0, 1, 0. Identities therefore stand in order of first appearance, not
    // sorted, which the pair test relies on.
    auto [it, fresh] = at.try_emplace(id, identities.size());
    if (fresh) identities.push_back(Value::object({{"identityId", id}, {"track_data", Value::array()}}));
    Value row = Value::object({{"num", frame}, {"coord_x", x}, {"coord_y", y}});
    // Without `timed` the key is absent rather than null, so a caller can put in its own times, as
    // the milling test does.
    if (timed) row["time"] = frame / 10.0;
    identities[it->second]["track_data"].push_back(std::move(row));
  }
  return Value::object({{"format", "zorvela-track-v1-multi"}, {"identities", identities}});
}

// The path is only a label here, since the document is handed over directly. Its "/./" and "//"
// are there on purpose: the report must show the cleaned path "/data/tank/T7.track.json" and the
// id "T7.track".
Value report_of(const Value& doc, Value request = Value::object()) {
  return eth::social_metrics_report_from_document(request, "/data/./tank//T7.track.json", doc);
}

}  // namespace

// The hull rows cover the degenerate inputs first: no points, one, two, or one point repeated have
// no area, and neither have three points on a line. Repeated points, points on an edge and points
// inside must not change the area. In the last row (2,1) lies inside a triangle of base 4 and
// height 3, so the area stays 4 * 3 / 2 = 6.
TEST(SchoolGeometry, HullAndComponentTables) {
  struct Hull {
    std::vector<eth::SchoolPoint> points;
    double area;
  } hulls[] = {
      {{}, 0.0},
      {{{1, 1}}, 0.0},
      {{{1, 1}, {2, 3}}, 0.0},
      {{{2, 2}, {2, 2}, {2, 2}}, 0.0},
      {{{0, 0}, {0, 0}, {1, 0}, {0, 1}}, 0.5},
      {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0.5}, {0.5, 0}, {1, 0.5}, {0.5, 1}, {0, 0.5}}, 1.0},
      {{{0, 0}, {1, 1}, {2, 2}}, 0.0},
      {{{10, 10}, {0, 0}, {0, 10}, {10, 0}}, 100.0},
      {{{0, 0}, {4, 0}, {2, 3}, {2, 1}}, 6.0},
  };
  for (const auto& h : hulls) EXPECT_DOUBLE_EQ(eth::convex_hull_area(h.points), h.area) << h.points.size();
  // The sign gives the direction of the turn from the first point over the second to the third:
  // positive for counter-clockwise, zero for points on one line.
  EXPECT_GT(eth::cross({0, 0}, {1, 0}, {0, 1}), 0.0);
  EXPECT_EQ(eth::cross({0, 0}, {1, 1}, {2, 2}), 0.0);

  // The threshold is inclusive: offsets 3 and 4 give a distance of exactly 5 and join, while
  // 4.0001 is just too far. Membership passes along a chain, so points at 0, 4 and 8 are one
  // component although the ends are 8 apart. Coincident points join at threshold 0, but a negative
  // threshold joins nothing.
  struct Components {
    const char* items;
    double threshold;
    std::int64_t want;
  } components[] = {
      {"[]", 5, 0},
      {R"([{"coord_x":0,"coord_y":0}])", 5, 1},
      {R"([{"coord_x":0,"coord_y":0},{"coord_x":3,"coord_y":4}])", 5, 1},
      {R"([{"coord_x":0,"coord_y":0},{"coord_x":3,"coord_y":4.0001}])", 5, 2},
      {R"([{"coord_x":0,"coord_y":0},{"coord_x":4,"coord_y":0},{"coord_x":8,"coord_y":0}])", 5, 1},
      {R"([{"coord_x":1,"coord_y":1},{"coord_x":1,"coord_y":1}])", 0, 1},
      {R"([{"coord_x":1,"coord_y":1},{"coord_x":1,"coord_y":1}])", -1, 2},
  };
  for (const auto& c : components) {
    const Value items = J(c.items);
    EXPECT_EQ(eth::school_component_count(std::vector<Value>(items.begin(), items.end()), c.threshold), c.want)
        << c.items;
  }
}

// The first half fixes which id a row ends up with, the second which source supplies the expected
// number of animals.
TEST(SchoolIntake, RowsAndExpectedCounts) {
  // Ids are trimmed, and a usable id on the row beats that of its identity. The numeric 7 is no
  // usable id, so that row falls back to "a"; the identity whose own id is the number 3 gets the
  // name "identity". The bare 5 and the "skip" entry are passed over, and "c" has no rows to give.
  const Value doc = J(R"({"format":"zorvela-track-v1-multi","identities":[
      {"identityId":" a ","track_data":[{"num":1},5,{"num":2,"identity_id":" z "},{"num":3,"identity_id":7}]},
      "skip", {"identityId":3,"track_data":[{"num":1},{"num":2}]}, {"identityId":"c"}]})");
  std::string ids;
  for (const Value& r : eth::multi_identity_rows_from_artifact(doc)) ids += r["identity_id"].get<std::string>() + ",";
  EXPECT_EQ(ids, "a,z,a,identity,identity,");
  // These give no rows instead of an error: a bare list, a format with one trailing space (the
  // match is exact), null identities, and null itself. A number in place of the identities is
  // different and must throw, as the next check shows.
  for (const char* other :
       {R"([{"num":1}])", R"({"format":"zorvela-track-v1-multi ","identities":[{"track_data":[{}]}]})",
        R"({"format":"zorvela-track-v1-multi","identities":null})", "null"})
    EXPECT_TRUE(eth::multi_identity_rows_from_artifact(J(other)).empty()) << other;
  EXPECT_NE(error_of([] {
              eth::multi_identity_rows_from_artifact(J(R"({"format":"zorvela-track-v1-multi","identities":5})"));
            }),
            "");

  // The sources are tried in order: request, nativeIdentityContinuityQc, schoolTrackingSummary,
  // then the observed count. The text "4" counts and 3.6 rounds to 4, while true, -2, 0 and a list
  // in place of the object make the search move on. With nothing usable the observed count stands,
  // but never below 1, so 0 observed gives 1.
  struct Case {
    const char* request;
    const char* parsed;
    std::int64_t observed, want;
  } cases[] = {
      {R"({"expectedAnimalCount":"4"})", "{}", 2, 4},
      {R"({"expectedAnimalCount":3.6})", "{}", 2, 4},
      {R"({"expectedAnimalCount":true})",
       R"({"nativeIdentityContinuityQc":{"expectedAnimalCount":5},"schoolTrackingSummary":{"expectedAnimalCount":6}})",
       2, 5},
      {R"({"expectedAnimalCount":-2})",
       R"({"nativeIdentityContinuityQc":{"expectedAnimalCount":0},"schoolTrackingSummary":{"expectedAnimalCount":6}})",
       2, 6},
      {"{}", R"({"nativeIdentityContinuityQc":[1],"schoolTrackingSummary":{"expectedAnimalCount":6}})", 2, 6},
      {"{}", "{}", 0, 1},
      {"{}", "null", 7, 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eth::school_expected_animal_count(J(c.parsed), J(c.request), c.observed), c.want)
        << c.request << c.parsed;
}

TEST(SchoolFrames, ThresholdStatesVelocitiesAndPairs) {
  // New identities in every frame (no velocities): nearest 4, 8, 12, 16 px, each twice.
  const Value spaced = multi({{"a1", 1, 0, 0},
                              {"b1", 1, 4, 0},
                              {"a2", 2, 0, 0},
                              {"b2", 2, 8, 0},
                              {"a3", 3, 0, 0},
                              {"b3", 3, 12, 0},
                              {"a4", 4, 0, 0},
                              {"b4", 4, 16, 0}});
  // Eight names appear in this document though just two animals are placed in a frame, so
  // identityCount below is 8 while the request expects 2. That still leaves a report, with a
  // provisional status.
  const Value r = report_of(spaced, Value::object({{"expectedAnimalCount", 2}}));
  EXPECT_EQ(r["proximityThresholdPx"], 10.0);
  EXPECT_EQ(r["proximityThresholdSource"], "adaptive_nn_p35");
  std::string states;
  // The quartiles named below come from linear interpolation over 4, 8, 12, 16: 4 + 0.75 * 4 = 7
  // and 12 + 0.25 * 4 = 13. Having each distance twice gives the same two values.
  for (const Value& f : r["timeSeriesPreview"]) states += f["schoolState"].get<std::string>() + " ";
  // quartiles 7 and 13: 4 is cohesive, 8 mixed, 12 splits at the threshold 10, 16 is dispersed
  EXPECT_EQ(states, "cohesive_cluster mixed_schooling dispersed_or_split dispersed_or_split ");
  EXPECT_EQ(r["trackFile"], "/data/tank/T7.track.json");
  EXPECT_EQ(r["trackId"], "T7.track");
  EXPECT_EQ(r["identityCount"], 8);
  EXPECT_EQ(r["readiness"]["status"], "provisional");

  // A positive request is taken as explicit but raised to at least 1 px, so 0.4 becomes 1.0. Zero,
  // a negative number and text count as no request and fall back to the adaptive value of 10, and
  // the source field has to say so.
  struct Threshold {
    Value requested;
    double want;
    const char* source;
  } thresholds[] = {{Value(40), 40.0, "explicit"},
                    {Value(0.4), 1.0, "explicit"},
                    {Value(0), 10.0, "adaptive_nn_p35"},
                    {Value(-5), 10.0, "adaptive_nn_p35"},
                    {Value("x"), 10.0, "adaptive_nn_p35"}};
  for (const auto& t : thresholds) {
    const Value rt = report_of(spaced, Value::object({{"proximityThresholdPx", t.requested}}));
    EXPECT_EQ(rt["proximityThresholdPx"], t.want) << compact(t.requested);
    EXPECT_EQ(rt["proximityThresholdSource"], t.source) << compact(t.requested);
  }

  // Velocities: 10 px in 0.5 s is 20 px/s; without times one frame is 1/fps s.
  const Value moving = J(R"({"format":"zorvela-track-v1-multi","identities":[
      {"identityId":"a","track_data":[{"num":1,"time":0.0,"coord_x":0,"coord_y":0},{"num":2,"time":0.5,"coord_x":10,"coord_y":0}]},
      {"identityId":"b","track_data":[{"num":1,"time":0.0,"coord_x":0,"coord_y":30},{"num":2,"time":0.5,"coord_x":10,"coord_y":30}]}]})");
  const Value rm = report_of(moving);
  // Both fish move 10 px along x in 0.5 s, so the individual and the centroid speed are 20 and the
  // headings agree fully, giving polarization 1. Frame 1 has no earlier sample to take a velocity
  // from, so its polarization is null, not 0.
  EXPECT_EQ(rm["timeSeriesPreview"][1]["meanIndividualSpeedPxPerSec"], 20.0);
  EXPECT_EQ(rm["timeSeriesPreview"][1]["polarization"], 1.0);
  EXPECT_EQ(rm["timeSeriesPreview"][0]["polarization"], nullptr);
  EXPECT_EQ(rm["timeSeriesPreview"][1]["centroidSpeedPxPerSec"], 20.0);
  // A missing or zero rate falls back to 30, so 10 px in one frame is 300 px/s. A rate of 0.5 is
  // raised to 1, which is why the row expects 10 px/s and 2 s for frame 2, not 5 px/s and 4 s.
  struct Rate {
    Value fps;
    double speed, time;
  } rates[] = {
      {Value(), 300.0, 2.0 / 30}, {Value(25), 250.0, 0.08}, {Value(0.5), 10.0, 2.0}, {Value(0), 300.0, 2.0 / 30}};
  Value untimed = moving;
  for (Value& identity : untimed["identities"])
    for (Value& row : identity["track_data"]) row.erase("time");
  for (const auto& c : rates) {
    Value request = Value::object();
    if (!c.fps.is_null()) request["fps"] = c.fps;
    const Value ru = report_of(untimed, request);
    EXPECT_EQ(ru["timeSeriesPreview"][1]["meanIndividualSpeedPxPerSec"], c.speed) << compact(c.fps);
    // without times a frame's time is its number at the track's frame rate
    EXPECT_EQ(ru["timeSeriesPreview"][1]["timeSec"], eth::round_to(c.time, 6)) << compact(c.fps);
    // Time is the frame number divided by the rate, so frame 1 sits at half the time of frame 2
    // and not at zero.
    EXPECT_EQ(ru["timeSeriesPreview"][0]["timeSec"], eth::round_to(c.time / 2, 6)) << compact(c.fps);
  }

  // Pair distances 10, 8, 8, 9: one approach; the left id is the smaller text.
  const Value pairs = multi({{"b", 1, 0, 0},
                             {"a", 1, 10, 0},
                             {"b", 2, 0, 0},
                             {"a", 2, 8, 0},
                             {"b", 3, 0, 0},
                             {"a", 3, 8, 0},
                             {"b", 4, 0, 0},
                             {"a", 4, 9, 0}});
  // With the threshold at 8.5, frames 2 and 3 are close, hence 50%. The mean is 35 / 4 = 8.75 and
  // the median of 8, 8, 9, 10 is 8.5. The 90th percentile lies at position 2.7 and interpolates to
  // 9.7. Of the three steps between frames only 10 to 8 gets nearer, so approach is 1 / 3;
  // standing still at 8 does not count.
  const Value rp = report_of(pairs, Value::object({{"proximityThresholdPx", 8.5}}));
  EXPECT_EQ(
      compact(rp["interactionNetwork"]["pairs"]),
      R"([{"leftIdentityId":"a","rightIdentityId":"b","overlapFrameCount":4,"meanDistancePx":8.75,"medianDistancePx":8.5,)"
      R"("p90DistancePx":9.7,"proximityFramePct":50.0,"approachFramePct":33.333333}])");
}

TEST(SchoolFrames, CentroidSpeedOnlyBetweenFramesOfTheSameFish) {
  // Three fish swim at 10 px/s; a fourth, resting far off, is placed in frames
  // 4 to 6 only, and frame 9 holds one fish (no record).
  std::vector<std::tuple<std::string, int, double, double>> rows;
  for (int f = 1; f <= 10; ++f) {
    if (f == 9) {
      rows.emplace_back("a", f, f, 0);
      continue;
    }
    // The fish a, b and c share x = f and keep 10 px between them in y. One pixel per frame of 0.1
    // s makes the 10 px/s.
    for (int k = 0; k < 3; ++k) rows.emplace_back(std::string(1, static_cast<char>('a' + k)), f, f, 10.0 * k);
    if (f >= 4 && f <= 6) rows.emplace_back("d", f, 300, 300);
  }
  const Value r = report_of(multi(rows));
  // Speeds are kept as text so that null and numbers fit in one list. There are nine entries for
  // ten frames, because frame 9 with its single fish yields no record.
  std::vector<std::string> speeds;
  for (const Value& f : r["timeSeriesPreview"]) speeds.push_back(compact(f["centroidSpeedPxPerSec"]));
  // null where the placed set changes (frames 4 and 7); with the resting fish
  // the centroid moves 3/4 px a frame; frame 10 is measured from frame 8
  EXPECT_EQ(speeds, (std::vector<std::string>{"null", "10.0", "10.0", "null", "7.5", "7.5", "null", "10.0", "10.0"}));
  // Null speeds are left out of the mean rather than counted as zero: (4 * 10 + 2 * 7.5) / 6 =
  // 9.166667.
  EXPECT_EQ(r["summary"]["meanCentroidSpeedPxPerSec"], 9.166667);
}

TEST(SchoolSummary, FragmentedFramesAreFramesWhereTheShoalSplits) {
  // Four fish in two close pairs 25 px apart: the close-pair threshold (10 px)
  // links each pair only, so every frame has two components; only the frames
  // where the pairs are 500 px apart are a split shoal.
  struct Case {
    int split_frames;
    double want;
  } cases[] = {{0, 0.0}, {1, 25.0}, {4, 100.0}};
  for (const auto& c : cases) {
    std::vector<std::tuple<std::string, int, double, double>> rows;
    for (int f = 1; f <= 4; ++f) {
      // The first split_frames frames get the wide spacing. One frame of four gives 25%, all four
      // give 100%.
      const double apart = f <= c.split_frames ? 500 : 25;
      for (auto [id, x, y] : {std::tuple{"a", 0.0, 0.0}, {"b", 10.0, 0.0}, {"c", 0.0, apart}, {"d", 10.0, apart}})
        rows.emplace_back(id, f, x, y);
    }
    const Value r = report_of(multi(rows));
    // The adaptive threshold must not follow the distance between the pairs: the nearest neighbour
    // of each fish is its partner 10 px away, whether the other pair is 25 or 500 px off.
    EXPECT_EQ(r["proximityThresholdPx"], 10.0) << c.split_frames;
    // The component count is 2 in split and unsplit frames alike, so the percentage checked next
    // cannot be derived from this count.
    for (const Value& f : r["timeSeriesPreview"]) EXPECT_EQ(f["componentCount"], 2) << c.split_frames;
    EXPECT_EQ(r["summary"]["fragmentedFramePct"], c.want) << c.split_frames;
  }
}

TEST(SchoolFrames, MillingCircleAndReadiness) {
  // Four fish on a circle heading counter-clockwise; each also has one earlier
  // sample alone in its own frame, so the first shared frame has velocities.
  std::vector<std::tuple<std::string, int, double, double>> rows;
  for (int k = 0; k < 4; ++k)
    for (int t = -1; t < 40; ++t) {
      // The fish sit a quarter turn apart and advance 0.05 rad per frame, so their four headings
      // cancel out while all of them circle the same centre.
      const double a = t * 0.05 + k * M_PI / 2;
      // The early samples go to frames -10, -9, -8 and -7, one fish in each. With fewer than two
      // fish those frames give no record, yet they provide the previous position that frame 0
      // needs for its velocities.
      rows.emplace_back("f" + std::to_string(k), t < 0 ? -10 + k : t, 100 + 40 * std::cos(a), 100 + 40 * std::sin(a));
    }
  // Built without times because frame / 10 would put the early samples at -1.0 to -0.7. The loop
  // below sets them to -0.1, so the step into frame 0 lasts 0.1 s like the later ones.
  Value doc = multi(rows, false);
  for (Value& identity : doc["identities"])
    for (Value& row : identity["track_data"])
      row["time"] = row["num"].get<int>() < 0 ? -0.1 : row["num"].get<int>() / 10.0;
  doc["nativeIdentityContinuityQc"] = J(R"({"publicationGate":{"status":" ready "},"expectedAnimalCount":4})");
  const Value r = report_of(doc);
  EXPECT_EQ(compact(r["stateDistributionPct"]), R"({"milling":100.0})");
  // A velocity taken between two samples follows the chord, which is off the tangent by half a
  // step, 0.025 rad. Its cosine is about 0.9997, hence a bound of 0.999 and not an exact 1.
  EXPECT_GT(r["summary"]["meanMillingIndex"].get<double>(), 0.999);
  EXPECT_LT(r["summary"]["meanPolarization"].get<double>(), 1e-6);
  EXPECT_EQ(r["readiness"]["status"], "ready");
  EXPECT_EQ(r["qc"]["identityContinuityGateStatus"], "ready");
  EXPECT_EQ(r["summary"]["schoolStateBoutCount"], 1);

  // A blocked gate must put its text among the blockers; review_required only adds a warning and
  // lowers the status to provisional. The text is looked for at the end of the list, so a message
  // added after it would break this check.
  for (const auto& [gate, status, text] :
       {std::tuple{"blocked", "blocked",
                   "Identity-continuity QC is blocked; interaction roles must not be interpreted yet."},
        std::tuple{"review_required", "provisional", "Identity-continuity QC status is review_required."}}) {
    doc["nativeIdentityContinuityQc"]["publicationGate"]["status"] = gate;
    const Value g = report_of(doc);
    EXPECT_EQ(g["readiness"]["status"], status) << gate;
    EXPECT_EQ(g["readiness"][std::string(status) == "blocked" ? "blockers" : "warnings"].back(), text) << gate;
  }
  // With the gate gone its message must vanish too, as the exact list below shows. The document
  // still says 4 animals, but the request's 6 takes precedence, and four fish at once out of six
  // is 67%, below the 80% limit.
  doc["nativeIdentityContinuityQc"].erase("publicationGate");
  const Value three = report_of(doc, Value::object({{"expectedAnimalCount", 6}}));
  EXPECT_EQ(
      compact(three["readiness"]["warnings"]),
      R"(["Observed 4 identities, while 6 were expected.","Mean simultaneous identity coverage is below 80%; school geometry may be biased."])");
}

TEST(SchoolSequences, BoutsTransitionsAndRoles) {
  // Two identities; frames alternate by spacing between cohesive and dispersed.
  std::vector<std::tuple<std::string, int, double, double>> rows;
  const double gaps[] = {2, 2, 50, 50, 50, 2};
  // The comma operator joins the two emplace_back calls into one statement, so both belong to the
  // loop without braces. The frame number is part of the names, so no identity returns and no
  // velocity arises; the states depend on spacing alone.
  for (int f = 0; f < 6; ++f)
    rows.emplace_back("p" + std::to_string(f), f + 1, 0, 0),
        rows.emplace_back("q" + std::to_string(f), f + 1, gaps[f], 0);
  const Value r = report_of(multi(rows), Value::object({{"proximityThresholdPx", 10}}));
  EXPECT_EQ(
      compact(r["stateTransitions"]),
      R"([{"from":"cohesive_cluster","to":"dispersed_or_split","count":1},{"from":"dispersed_or_split","to":"cohesive_cluster","count":1}])");
  // Bouts are listed from the longest down. A duration runs from the time of the first frame to
  // that of the last, so three frames last 0.2 s and a bout of a single frame lasts 0.0.
  EXPECT_EQ(
      compact(r["longestStateBouts"]),
      R"([{"state":"dispersed_or_split","startFrame":3,"endFrame":5,"startSec":0.3,"endSec":0.5,"durationSec":0.2},)"
      R"({"state":"cohesive_cluster","startFrame":1,"endFrame":2,"startSec":0.1,"endSec":0.2,"durationSec":0.1},)"
      R"({"state":"cohesive_cluster","startFrame":6,"endFrame":6,"startSec":0.6,"endSec":0.6,"durationSec":0.0}])");
  EXPECT_EQ(r["summary"]["schoolStateTransitionCount"], 2);
  // 50 px apart where their usual spacing (median nearest neighbour) is 26 px: one group still
  EXPECT_EQ(r["summary"]["fragmentedFramePct"], 0.0);
  // identity rows: no leader anywhere, so code-point order; "p0" before "q0"
  EXPECT_EQ(r["interactionNetwork"]["identityRoles"][0]["identityId"], "p0");
  // Names do not recur between frames, so the six frames give six separate pairs.
  EXPECT_EQ(r["interactionNetwork"]["pairCount"], 6);

  // Gap rows (placeholder zeros marked missing) are no positions.
  Value gapped = multi({{"a", 1, 100, 100},
                        {"b", 1, 110, 100},
                        {"a", 2, 0, 0},
                        {"b", 2, 112, 100},
                        {"a", 3, 104, 100},
                        {"b", 3, 114, 100}});
  gapped["identities"][0]["track_data"][1]["qc_status"] = "missing";
  gapped["identities"][0]["track_data"][1]["coordinate_source"] = "missing";
  // Frame 2 keeps only fish b and drops out, which leaves frames 1 and 3, both with a pair
  // distance of 10. Had the zeros been taken as a position, frame 2 would have added a distance of
  // about 150 px.
  const Value g = report_of(gapped);
  EXPECT_EQ(g["frameCount"], 2);
  EXPECT_EQ(g["timeSeriesPreview"][1]["frame"], 3);
  EXPECT_EQ(g["summary"]["meanPairDistancePx"], 10.0);

  // One identity only: blocked; nothing at all: the not-applicable document.
  const Value single = report_of(multi({{"a", 1, 0, 0}, {"a", 2, 1, 0}}));
  EXPECT_EQ(single["readiness"]["status"], "blocked");
  EXPECT_EQ(single["summary"]["p90NearestNeighborDistancePx"], nullptr);
  EXPECT_EQ(single["summary"]["meanPolarization"], 0.0);
  const Value none = report_of(J("[{\"num\":1,\"x\":1,\"y\":2}]"));
  EXPECT_EQ(none["readiness"]["status"], "not_applicable");
  EXPECT_EQ(none["readiness"]["blockers"][0], "No multi-identity rows were found.");
  EXPECT_EQ(error_of([] { eth::build_social_metrics_report(J(R"({"trackFile":42})")); }), "trackFile is required");
}

TEST(SchoolReportFiles, SafeNamesMarkdownAndCsv) {
  // A run of characters outside the permitted set becomes one dash, counted in bytes, so the
  // two-byte letter in the third name leaves one dash. Dashes already present are kept, hence
  // "ctrl--school". Dashes and underscores are trimmed from the ends but inner ones stay, and a
  // name with nothing left becomes "school-report". That literal is split because the "a" would
  // otherwise be read as part of the hex escape.
  struct Name {
    const char* id;
    const char* safe;
  } names[] = {{"Tank 3/fish A-school-behavior", "Tank-3-fish-A-school-behavior"},
               {"__trial#7__-school-behavior", "trial-7__-school-behavior"},
               {"D\xC3\xAD"
                "a 1 (ctrl)-school-behavior",
                "D-a-1-ctrl--school-behavior"},
               {"\xC3\xA9\xC3\xA9-school-behavior", "school-behavior"},
               {"???", "school-report"},
               {"-_-", "school-report"}};
  for (const auto& n : names) EXPECT_EQ(eth::social_report_safe_id(n.id), n.safe) << n.id;

  const Value school = J(R"({"reportVersion":"zorvela-behavior-social-metrics-v2","identityCount":3,"frameCount":10,
      "summary":{"meanNearestNeighborDistancePx":12.5,"meanPolarization":null,"meanMillingIndex":0.25},
      "stateDistributionPct":{"aligned_schooling":40.0,"milling":60.0},
      "readiness":{"status":"provisional","blockers":[],"warnings":["few frames"]}})");
  // A field that is present but null prints "None", while an absent one, here the fragmented
  // share, prints "n/a". Underscores in state names become spaces.
  EXPECT_EQ(
      eth::social_report_markdown(school),
      "# School behavior report\n\n- Status: **provisional**\n- Identities: **3**\n- Overlapping frames: **10**\n"
      "- Mean nearest-neighbor distance: **12.5 px**\n- Mean polarization: **None**\n- Mean milling index: **0.25**\n"
      "- Fragmented frames: **n/a%**\n\n## School states\n\n- aligned schooling: 40.0%\n- milling: 60.0%\n\n## QC\n\n"
      "- CAUTION: few frames\n");
  const Value cohort =
      J(R"({"reportVersion":"zorvela-behavior-social-cohort-v1","trackCount":4,"analyzedTrackCount":2,"groupCount":1,
      "groups":[{"groupName":"Control","trackCount":2,"meanPolarization":null,"fragmentedFramePct":12.5}],
      "stateDistributionPct":{"milling":1.0},"readiness":{"status":"blocked","blockers":["none left"],"warnings":[]}})");
  EXPECT_EQ(eth::social_report_markdown(cohort),
            "# School behavior cohort report\n\n- Status: **blocked**\n- Project tracks inspected: **4**\n"
            "- Multi-animal videos analyzed: **2**\n- Groups: **1**\n\n## Group summaries\n\n"
            "- **Control**: 2 video(s), polarization None, fragmented frames 12.5%\n\n## QC\n\n- BLOCKER: none left\n");
  // A groups list alone does not select the cohort layout. The same call shows the defaults for an
  // empty report: status "unknown", counts of 0, and no QC section when there are no messages.
  EXPECT_EQ(
      eth::social_report_markdown(J(R"({"groups":[]})")),
      "# School behavior report\n\n- Status: **unknown**\n- Identities: **0**\n- Overlapping frames: **0**\n"
      "- Mean nearest-neighbor distance: **n/a px**\n- Mean polarization: **n/a**\n- Mean milling index: **n/a**\n"
      "- Fragmented frames: **n/a%**\n\n## School states\n\n");

  const Value rows = J(R"([{"b":1,"a,x":"say \"hi\"","median_x":0.5},{"millingFramePct":1e-05,"b":null}])");
  // The header is the sorted union of the keys of both rows, so a key missing from a row leaves an
  // empty cell, just as null does. Cells with a comma or a quote are quoted, and inner quotes
  // doubled. Lines end in CRLF, but an empty list gives a bare newline, as the next check shows.
  EXPECT_EQ(eth::social_report_csv(std::vector<Value>(rows.begin(), rows.end())),
            "\"a,x\",b,median_x,millingFramePct\r\n\"say \"\"hi\"\"\",1,0.5,\r\n,,,1e-05\r\n");
  EXPECT_EQ(eth::social_report_csv({}), "\n");
}

TEST(SchoolReportFiles, SavesInsideTheProjectAndLosesNothing) {
  zt::TempDir dir;
  const std::string project = (dir / "project").string();
  stdfs::create_directories(project);
  Value report = J(R"({"reportVersion":"zorvela-behavior-social-metrics-v2","readiness":{"status":"ready"}})");
  const Value rows = J(R"([{"frame":1,"schoolState":"milling"}])");
  const std::vector<Value> frame_rows(rows.begin(), rows.end());
  const Value artifacts = eth::write_social_report_artifacts(report, project, "T7-school-behavior", frame_rows);
  const std::string folder = eth::resolve_project_relative_path(project, ".zorvela/reports/school-behavior");
  EXPECT_EQ(artifacts["jsonPath"], folder + "/T7-school-behavior.json");
  const std::string json_text = zt::read_text(artifacts["jsonPath"].get<std::string>());
  EXPECT_EQ(json_text, json::dumps(report, json::indented(2, false)) + "\n");
  EXPECT_EQ(zt::read_text(artifacts["timeSeriesCsvPath"].get<std::string>()), "frame,schoolState\r\n1,milling\r\n");

  // A save that fails part-way keeps every file whole: the CSV target is a folder now.
  const std::string markdown_before = zt::read_text(artifacts["markdownPath"].get<std::string>());
  stdfs::remove(artifacts["timeSeriesCsvPath"].get<std::string>());
  // This also creates a child "x", so the CSV path is now a folder with content and cannot be
  // replaced by a file.
  stdfs::create_directories(stdfs::path(artifacts["timeSeriesCsvPath"].get<std::string>()) / "x");
  // The changed status makes the new Markdown differ from the saved one, so an early overwrite
  // would show in the comparison below.
  report["readiness"]["status"] = "blocked";
  EXPECT_NE(error_of([&] { eth::write_social_report_artifacts(report, project, "T7-school-behavior", frame_rows); }),
            "");
  EXPECT_EQ(zt::read_text(artifacts["markdownPath"].get<std::string>()), markdown_before);
  // The JSON may be the old or the new report at this point; it only has to be complete enough to
  // parse.
  EXPECT_NO_THROW(json::loads(zt::read_text(artifacts["jsonPath"].get<std::string>())));
  std::size_t files = 0;
  // The CSV path is a folder by now and is not counted, which leaves the JSON and the Markdown
  // file.
  for (const auto& entry : stdfs::directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);  // no temporary file left behind

  // A .zorvela that leads out of the project is refused before anything is written.
  const std::string other = (dir / "elsewhere").string();
  const std::string linked = (dir / "linked").string();
  stdfs::create_directories(other);
  stdfs::create_directories(linked);
  stdfs::create_directory_symlink(other, stdfs::path(linked) / ".zorvela");
  EXPECT_EQ(error_of([&] { eth::write_social_report_artifacts(report, linked, "T7", frame_rows); }),
            "relative path escapes project");
  EXPECT_TRUE(stdfs::is_empty(other));
}

// The report from the file (read in pieces, rows cut to the fields used)
// equals the report from the whole document, with the extra fields a
// tracker row carries, a byte-order mark, and for faulty files the messages.
TEST(SchoolReportFiles, FileReadInPiecesGivesTheWholeDocumentsReport) {
  std::vector<std::tuple<std::string, int, double, double>> rows;
  for (int k = 0; k < 3; ++k)
    for (int t = 1; t <= 60; ++t)
      rows.emplace_back("fish_0" + std::to_string(k), t, 50 + 3 * t + 20 * k, 80 + 5 * k * std::sin(t * 0.2));
  Value doc = multi(rows);
  for (Value& identity : doc["identities"])
    for (Value& row : identity["track_data"]) {
      // A nested value that the report does not use; skipping it while reading in pieces must not
      // disturb the fields after it.
      row["bulk"] = Value::array({1, 2, Value::object({{"deep", "s"}})});
      row["identity_id"] = identity["identityId"];
    }
  doc["identities"][1]["track_data"][4]["qc_status"] = "missing";
  doc["identities"][2]["track_data"][9]["coordinate_source"] = "missing";
  // One row claims another id than the identity it stands in, so both ways of reading have to
  // apply the row's own id.
  doc["identities"][0]["track_data"][3]["identity_id"] = "fish_09";
  // Copied after the edits above, so the top-level rows repeat the first identity, changed row
  // included.
  doc["track_data"] = doc["identities"][0]["track_data"];
  doc["schoolTrackingSummary"] = J(R"({"observedIdentityCount":3,"expectedAnimalCount":4})");
  doc["nativeIdentityContinuityQc"] =
      J(R"({"reviewTargets":[1,2],"publicationGate":{"status":"review_required","why":[1]}})");
  zt::TempDir dir;
  // Both helpers use the same path, so the track name agrees in both reports, and createdAt is
  // removed because it differs from call to call.
  auto from_file = [&](const std::string& text) {
    const auto path = dir.path() / "T7.track";
    zt::write_text(path, text);
    Value r = eth::build_social_metrics_report(Value::object({{"trackFile", path.string()}}));
    r.erase("createdAt");
    return compact(r);
  };
  // A discarded value stands for a document that could not be parsed: the builder then receives no
  // document but the error text that the file reader is expected to produce.
  auto from_doc = [&](const Value& d, const std::string& error = "") {
    Value r =
        eth::social_metrics_report_from_document(Value::object(), (dir.path() / "T7.track").string(),
                                                 d.is_discarded() ? std::nullopt : std::optional<Value>(d), error);
    r.erase("createdAt");
    return compact(r);
  };
  const std::string text = json::dumps(doc, json::indented(2, false));
  EXPECT_EQ(from_file(text), from_doc(doc));
  EXPECT_EQ(from_file("\xEF\xBB\xBF" + text), from_doc(doc));
  // Guards against two equal but empty reports: the gate status from the nested QC object must
  // have reached the text.
  EXPECT_NE(from_doc(doc).find("review_required"), std::string::npos);
  const Value discarded = Value(Value::value_t::discarded);
  // The stray byte comes after a complete JSON value, so the file has to be checked to its very
  // end before the report is accepted.
  EXPECT_EQ(from_file(text + "\xff"), from_doc(discarded, "not valid UTF-8"));
  EXPECT_EQ(from_file("{\"format\": 1,}"),
            from_doc(discarded,
                     "not valid JSON: Expecting property name enclosed in double quotes: line 1 column 14 (char 13)"));
}
