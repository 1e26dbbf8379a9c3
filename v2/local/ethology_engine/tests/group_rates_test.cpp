/*
 * Checks the calculations behind the report: group metadata for a track, pattern rates per track,
 * the summary of a group, its contrast with controls and the similarity between groups. Most
 * inputs are built by hand in the shape an earlier step would hand over, so each step is tested on
 * its own. Many results are compared as dumped JSON, which also pins key order, rounding and
 * whether a number is written as an integer or a float. Failures are told apart by the Python
 * error kind that the exception carries.
 */
#include <gtest/gtest.h>

#include "common/py_error.h"
#include "ethology_engine/group_patterns.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
using zorvela::json::Value;

namespace {

// Keeps the record's own iteration order instead of sorting, so comparing the result with a list
// also checks the order of the keys.
std::vector<std::string> keys_of(const Value& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Id and score are Values so that a test can pass text, a boolean or null. Without a label the key
// is left out altogether, which is not the same as a null label.
Value det(const Value& id, const Value& score, const char* label = nullptr) {
  Value d = Value::object({{"prototypeId", id}, {"score", score}});
  if (label) d["prototypeLabel"] = label;
  return d;
}

}  // namespace

// A record, even a poor one, gives the role "experimental"; no usable record gives "unspecified".
TEST(GroupMetadata, DefaultsDifferWithAndWithoutARecord) {
  const Value by_id = Value::object({{"t1", Value::object({{"groupId", " drug "}, {"note", 1}, {"tankId", "T1"}})},
                                     {"t2", Value::object({{"groupId", 5}})},
                                     {"t3", "not a record"}});
  const Value t1 = eth::group_metadata_for_track("t1", by_id);
  // The record's own keys come first in their order, including the unknown "note", and the
  // defaults follow.
  EXPECT_EQ(keys_of(t1),
            (std::vector<std::string>{"groupId", "note", "tankId", "groupName", "groupRole", "independentUnitId",
                                      "independentUnitKind", "subjectId", "sessionId"}));
  // The id is trimmed, the missing name is taken from it, and the unit comes from the tank.
  EXPECT_EQ(t1["groupId"], "drug");
  EXPECT_EQ(t1["groupName"], "drug");
  EXPECT_EQ(t1["groupRole"], "experimental");
  EXPECT_EQ(t1["independentUnitId"], "T1");
  // A groupId that is not text counts as missing. The name then copies the default id, hence
  // lower-case "ungrouped", where a track without a record gets "Ungrouped".
  const Value t2 = eth::group_metadata_for_track("t2", by_id);
  EXPECT_EQ(t2["groupId"], "ungrouped");
  EXPECT_EQ(t2["groupName"], "ungrouped");
  EXPECT_EQ(t2["groupRole"], "experimental");
  // A value that is not a record behaves like an absent one. The track's own id becomes its
  // independent unit, so such tracks are not merged into one.
  for (const char* id : {"t3", "absent"}) {
    const Value none = eth::group_metadata_for_track(id, by_id);
    EXPECT_EQ(json::dumps(none),
              std::string("{\"groupId\": \"ungrouped\", \"groupName\": \"Ungrouped\", \"groupRole\": "
                          "\"unspecified\", \"independentUnitId\": \"") +
                  id +
                  "\", \"independentUnitKind\": \"fallback_track\", \"subjectId\": null, "
                  "\"tankId\": null, \"sessionId\": null}");
  }
}

// Follows one track from its detections to sorted rates, then removes the duration, then passes
// values of the wrong type.
TEST(PerTrackRates, CountsRatesScoresAndOrder) {
  // Entries that are not records or have a numeric id are ignored. "p9" appears twice to show
  // which label wins.
  const Value model =
      Value::object({{"prototypes", Value::array({Value::object({{"prototypeId", "p9"}, {"label", " Nine "}}),
                                                  Value::object({{"prototypeId", "p10"}}),
                                                  Value::object({{"prototypeId", "P1"}, {"label", "x"}}),
                                                  Value::object({{"prototypeId", 3}}), "skip",
                                                  Value::object({{"prototypeId", "p9"}, {"label", "Later nine"}})})}});
  const Value index = eth::prototype_lookup(model);
  // A repeated id keeps its first place but takes the later record, so "p9" is still first and is
  // labelled "Later nine".
  EXPECT_EQ(keys_of(index), (std::vector<std::string>{"p9", "p10", "P1"}));
  EXPECT_EQ(index["p9"]["label"], "Later nine");

  const Value metadata = eth::group_metadata_for_track(
      "t", Value::object({{"t", Value::object({{"groupId", "g"}, {"videoFilename", "v.avi"}})}}));
  // 90 seconds make 1.5 minutes, so the three p9 detections give 3 / 1.5 = 2.0 per minute. Their
  // mean score is (0.9 + 0.5) / 2 = 0.7: the text " 0.5 " is read as a number, while true is
  // counted as a detection but not as a score. "NaN" is left out likewise, so "new" averages 0.2.
  // The blank id and "junk" add nothing.
  Value doc = Value::object(
      {{"trackId", "t"},
       {"trackFile", "/x/t.json"},
       {"detectionCount", 6},
       {"analysis", Value::object({{"durationSec", 90.0}})},
       {"detections", Value::array({det("p9", 0.9), det("p9", " 0.5 "), det("p9", true), det("new", "NaN", " Fresh "),
                                    det("new", 0.2, "Other"), det(" ", 1.0), "junk", det("P1", Value())})}});
  const Value r = eth::per_track_pattern_rates(doc, model, metadata);
  EXPECT_EQ(keys_of(r),
            (std::vector<std::string>{"trackId", "trackFile", "groupId", "groupName", "groupRole", "independentUnitId",
                                      "independentUnitKind", "subjectId", "tankId", "videoFilename", "durationSec",
                                      "durationMin", "detectionCount", "patternRates"}));
  EXPECT_EQ(json::dumps(r["durationSec"]), "90.0");
  EXPECT_EQ(json::dumps(r["durationMin"]), "1.5");
  EXPECT_EQ(r["videoFilename"], "v.avi");
  // Rows run from the highest rate down. "new" is not in the model but still gets a row, under its
  // first label, trimmed. "p10" was never detected and gets a row of zeros.
  EXPECT_EQ(
      json::dumps(r["patternRates"]),
      "[{\"prototypeId\": \"p9\", \"prototypeLabel\": \"Later nine\", \"detectionCount\": 3, \"ratePerMin\": 2.0, "
      "\"meanScore\": 0.7}, "
      "{\"prototypeId\": \"new\", \"prototypeLabel\": \"Fresh\", \"detectionCount\": 2, \"ratePerMin\": 1.333333, "
      "\"meanScore\": 0.2}, "
      "{\"prototypeId\": \"P1\", \"prototypeLabel\": \"x\", \"detectionCount\": 1, \"ratePerMin\": 0.666667, "
      "\"meanScore\": 0.0}, "
      "{\"prototypeId\": \"p10\", \"prototypeLabel\": \"p10\", \"detectionCount\": 0, \"ratePerMin\": 0.0, "
      "\"meanScore\": 0.0}]");

  // Equal rates in code point order; no duration gives the floor of a minute.
  doc["detections"] = Value::array({det("p9", 1.0)});
  doc.erase("analysis");
  const Value bare = eth::per_track_pattern_rates(doc, model, metadata);
  EXPECT_EQ(json::dumps(bare["durationSec"]), "0.0");
  EXPECT_EQ(json::dumps(bare["durationMin"]), "0.0");
  // The division uses a floor of 1e-9 minutes, so one detection gives 1 / 1e-9 = 1000000000.0,
  // while the reported duration stays 0.0.
  EXPECT_EQ(json::dumps(bare["patternRates"][0]["ratePerMin"]), "1000000000.0");
  // Upper-case "P" sorts before lower-case "p", so P1 precedes p10 although the model lists p10
  // first.
  EXPECT_EQ(bare["patternRates"][1]["prototypeId"], "P1");
  EXPECT_EQ(bare["patternRates"][2]["prototypeId"], "p10");

  // A text or a mapping of detections holds no record; a number cannot be walked.
  for (const Value& walked : {Value("p9"), Value::object({{"p9", 1}})})
    EXPECT_EQ(
        eth::per_track_pattern_rates(Value::object({{"detections", walked}}), model, metadata)["patternRates"].size(),
        3u);
  // Returns the error kind as text, so a failed check shows which kind came instead, or that there
  // was no error.
  const auto kind_of = [&](const Value& d, const Value& m, const Value& md) -> std::string {
    try {
      eth::per_track_pattern_rates(d, m, md);
    } catch (const zorvela::pyerr::Error& e) {
      return e.kind();
    }
    return "no error";
  };
  // Each broken document is a copy with one field changed, so the error can be traced to that
  // field.
  Value texted = doc;
  texted["analysis"] = "text";
  Value counted = doc;
  counted["detections"] = 5;
  EXPECT_EQ(kind_of(texted, model, metadata), "TypeError");
  EXPECT_EQ(kind_of(counted, model, metadata), "TypeError");
  EXPECT_EQ(kind_of(doc, Value(5), metadata), "TypeError");
  EXPECT_EQ(kind_of(Value(true), model, metadata), "TypeError");
  EXPECT_EQ(kind_of(doc, model, Value::array()), "TypeError");
}

namespace {

// The count is a Value so that a track can carry null there. All tracks share one group and differ
// by unit.
Value track(const char* unit, double minutes, const Value& count, Value rates) {
  return Value::object({{"groupId", "g"},
                        {"groupName", "G"},
                        {"groupRole", "control"},
                        {"independentUnitId", unit},
                        {"trackId", std::string("t-") + unit},
                        {"durationMin", minutes},
                        {"detectionCount", count},
                        {"patternRates", std::move(rates)}});
}

// Rate and count are set independently, which allows a rate of 0.0 with detections. No label is
// stored, so a label in the summary has to come from the model.
Value rate(const char* id, double per_min, int count, double score) {
  return Value::object({{"prototypeId", id}, {"ratePerMin", per_min}, {"detectionCount", count}, {"meanScore", score}});
}

}  // namespace

// A track that lacks a pattern counts as rate 0 in the mean, median and deviation, but is left out
// of the mean score.
TEST(GroupSummary, RatesOverAllTracksScoresOverSupportingOnes) {
  Value protos = Value::array();
  for (const char* id : {"a", "b", "c", "d"})
    protos.push_back(Value::object({{"prototypeId", id}, {"label", std::string("L") + id}}));
  const Value model = Value::object({{"prototypes", protos}});
  // Two tracks share unit u1, so three tracks make 2 independent units. The null count adds
  // nothing: 4 + 5 = 9. The durations add up to 1.5 + 2.25 + 0 = 3.75. "zz" is not in the model
  // and gets no row.
  const std::vector<Value> tracks = {
      track("u1", 1.5, 4, Value::array({rate("a", 2.0, 2, 0.5), rate("c", 0.0, 3, 0.9), rate("zz", 9.0, 9, 1.0)})),
      track("u1", 2.25, Value(),
            Value::array({rate("a", 4.0, 3, 0.0), rate("c", 0.0, 1, 0.9), rate("b", 1.0, 1, 0.4)})),
      track("u2", 0.0, 5, Value::array({rate("c", 0.0, 2, 0.9), rate("b", 1.0, 1, 0.6)})),
  };
  const Value s = eth::summarize_group_patterns(tracks, model);
  EXPECT_EQ(keys_of(s),
            (std::vector<std::string>{"groupId", "groupName", "groupRole", "trackCount", "independentUnitCount",
                                      "durationMinTotal", "totalDetectionCount", "topPatterns", "patterns"}));
  EXPECT_EQ(s["independentUnitCount"], 2);
  EXPECT_EQ(json::dumps(s["durationMinTotal"]), "3.75");
  EXPECT_EQ(s["totalDetectionCount"], 9);
  std::vector<std::string> order;
  for (const Value& p : s["patterns"]) order.push_back(p["prototypeId"]);
  // By mean rate; c and d share 0.0 and c has the larger support.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  // Pattern "a" has rates 2, 4 and 0 (absent in the third track). The mean is 6 / 3 = 2.0 and the
  // deviation divides by n: sqrt((0 + 4 + 4) / 3) = 1.632993. Support is 2 of 3, or 66.667
  // percent. The score averages 0.5 and 0.0 to 0.25, so a zero score from a supporting track still
  // counts.
  EXPECT_EQ(
      json::dumps(s["patterns"][0]),
      "{\"prototypeId\": \"a\", \"prototypeLabel\": \"La\", \"trackCount\": 3, \"trackSupportCount\": 2, "
      "\"trackSupportPct\": 66.667, \"totalDetectionCount\": 5, \"meanRatePerMin\": 2.0, \"medianRatePerMin\": 2.0, "
      "\"stdRatePerMin\": 1.632993, \"meanScore\": 0.25, \"patternStatus\": \"group_common\"}");
  // Support depends on detections, not on rates: "c" was detected in all three tracks and reaches
  // 100 percent, yet with a mean rate of 0.0 it is still sparse_or_absent.
  EXPECT_EQ(s["patterns"][2]["trackSupportPct"], 100.0);
  EXPECT_EQ(s["patterns"][2]["patternStatus"], "sparse_or_absent");
  EXPECT_EQ(s["patterns"][3]["trackSupportCount"], 0);
  EXPECT_EQ(json::dumps(s["topPatterns"]), json::dumps(s["patterns"]));

  Value many = Value::array();
  // Twenty prototypes exceed the limit of the short list: patterns keeps all 20 rows, even with no
  // detections, and topPatterns stops at 12.
  for (int i = 0; i < 20; ++i) many.push_back(Value::object({{"prototypeId", "p" + std::to_string(i)}}));
  const Value twenty = eth::summarize_group_patterns(tracks, Value::object({{"prototypes", many}}));
  EXPECT_EQ(twenty["patterns"].size(), 20u);
  EXPECT_EQ(twenty["topPatterns"].size(), 12u);
  // An empty track list is an error, not an empty summary.
  EXPECT_THROW(eth::summarize_group_patterns({}, model), std::out_of_range);
  // A track without its rates, or a rate without its id, is a missing key.
  for (const Value& bad :
       {Value::object({{"groupId", "g"}}), track("u1", 1.0, 1, Value::array({Value::object({{"ratePerMin", 1.0}})}))}) {
    std::string kind = "no error";
    try {
      eth::summarize_group_patterns({bad}, model);
    } catch (const zorvela::pyerr::Error& e) {
      // The error text is the bare key name, so joining it to the kind gives strings such as
      // "KeyError patternRates".
      kind = e.kind() + " " + e.what();
    }
    EXPECT_TRUE(kind == "KeyError patternRates" || kind == "KeyError prototypeId") << kind;
  }
}

// Rows are sorted by the size of d, or by the size of the delta where d is null, and then by id.
TEST(GroupContrast, RowsAgainstPooledControlsStrongestFirst) {
  Value protos = Value::array();
  for (const char* id : {"proto_2", "proto_10", "x", "never"}) protos.push_back(Value::object({{"prototypeId", id}}));
  const Value model = Value::object({{"prototypes", protos}});
  // The comparison needs only the rates of a track, so the fixtures leave out the rest.
  const auto t = [](Value rates) { return Value::object({{"patternRates", std::move(rates)}}); };
  // The group carries its own tracks under "_tracks", while the controls are passed separately.
  // The second proto_2 rate of 99.0 in one track must be ignored, because the first one counts.
  Value group = Value::object(
      {{"groupName", "Treated"},
       {"groupRole", "experimental"},
       {"_tracks",
        Value::array({t(Value::array({rate("proto_2", 3.0, 3, 1), rate("proto_2", 99.0, 1, 1), rate("x", 1.0, 1, 1)})),
                      t(Value::array({rate("proto_2", 5.0, 5, 1), rate("x", 1.0, 1, 1)}))})}});
  // For proto_2 the group has 3 and 5, mean 4, and the controls 1 and 3, mean 2. Both sample
  // variances are 2, so d = 2 / sqrt(2) = 1.414214 and the fold change is 4 / 2 = 2.0. For
  // proto_10 the group has only zeros and the controls 3 and 5: the pooled variance is (0 + 2) / 2
  // = 1, so d = -4.0.
  const std::vector<Value> controls = {
      t(Value::array({rate("proto_2", 1.0, 1, 1), rate("proto_10", 3.0, 3, 1), rate("x", 1.0, 1, 1)})),
      t(Value::array({rate("proto_2", 3.0, 3, 1), rate("proto_10", 5.0, 5, 1), rate("x", 1.0, 1, 1)}))};
  const Value c = eth::compare_group_patterns(group, "pooled controls", controls, model);
  EXPECT_EQ(keys_of(c), (std::vector<std::string>{"groupName", "groupRole", "controlName", "controlMode",
                                                  "topContrasts", "contrasts"}));
  EXPECT_EQ(c["controlMode"], "pooled_control_tracks");
  // |d| 4.0, then 1.414214, then two rows keyed by a zero delta in id order.
  EXPECT_EQ(
      json::dumps(c["contrasts"][0]),
      "{\"prototypeId\": \"proto_10\", \"prototypeLabel\": \"proto_10\", \"groupMeanRatePerMin\": 0.0, "
      "\"controlMeanRatePerMin\": 4.0, \"deltaRatePerMin\": -4.0, \"foldChangeVsControl\": 0.0, \"cohensD\": -4.0, "
      "\"nGroupTracks\": 2, \"nControlTracks\": 2, \"direction\": \"lower_in_group\", "
      "\"interpretationStatus\": \"screening_grouped_by_track\"}");
  EXPECT_EQ(c["contrasts"][1]["prototypeId"], "proto_2");
  EXPECT_EQ(json::dumps(c["contrasts"][1]["cohensD"]), "1.414214");
  EXPECT_EQ(json::dumps(c["contrasts"][1]["foldChangeVsControl"]), "2.0");
  EXPECT_EQ(c["contrasts"][1]["direction"], "higher_in_group");
  // "never" comes before "x" by id, the reverse of their order in the model. Both means are 0, so
  // there is no fold change to give and it is null.
  EXPECT_EQ(c["contrasts"][2]["prototypeId"], "never");
  EXPECT_EQ(c["contrasts"][2]["direction"], "no_difference");
  EXPECT_TRUE(c["contrasts"][2]["foldChangeVsControl"].is_null());
  EXPECT_TRUE(c["contrasts"][2]["cohensD"].is_null());
  EXPECT_EQ(c["contrasts"][3]["prototypeId"], "x");
  EXPECT_EQ(json::dumps(c["contrasts"][3]["foldChangeVsControl"]), "1.0");

  // Text in place of the tracks counts as no tracks and raises no error. The group means become 0
  // and d is null in each row, so the order rests on the delta alone: proto_10 has 0 - 4 = -4.
  group["_tracks"] = "none";
  const Value empty = eth::compare_group_patterns(group, "pooled controls", controls, model);
  for (const Value& row : empty["contrasts"]) {
    EXPECT_EQ(row["nGroupTracks"], 0);
    EXPECT_TRUE(row["cohensD"].is_null());
  }
  EXPECT_EQ(empty["contrasts"][0]["prototypeId"], "proto_10");  // by |delta| 4.0
  EXPECT_EQ(empty["contrasts"][0]["direction"], "lower_in_group");
}

// The function alone is checked first, then the bands, then whole groups.
TEST(GroupSimilarity, CosineBandsMatrixAndPairOrder) {
  EXPECT_DOUBLE_EQ(eth::cosine_similarity({1, 2}, {2, 4}), 1.0);
  // Vectors of different length, empty vectors and zero vectors all give 0.0, not an error or NaN.
  // Opposite vectors also give 0.0 instead of -1, so negative values are cut off.
  EXPECT_EQ(eth::cosine_similarity({1, 2}, {1}), 0.0);
  EXPECT_EQ(eth::cosine_similarity({}, {}), 0.0);
  EXPECT_EQ(eth::cosine_similarity({0, 0}, {0, 0}), 0.0);
  EXPECT_EQ(eth::cosine_similarity({1, 0}, {-1, 0}), 0.0);
  // The lower edge belongs to the band: 0.95 is already near_duplicate_profile, while 0.949999
  // falls to the next one.
  const std::vector<std::pair<double, std::string>> bands = {
      {0.95, "near_duplicate_profile"}, {0.949999, "highly_similar"}, {0.85, "highly_similar"},
      {0.7, "moderately_similar"},      {0.5, "weakly_similar"},      {0.499, "distinct_profile"}};
  for (const auto& [score, word] : bands) EXPECT_EQ(eth::similarity_band(score), word) << score;

  const Value model = Value::object(
      {{"prototypes", Value::array({Value::object({{"prototypeId", "a"}}), Value::object({{"prototypeId", "b"}})})}});
  // Each summary also holds "zz", which the model lacks. Its rate of 50.0 would swamp the others
  // if it counted: (1, 2) and (2, 1) would then score about 0.9996 instead of 0.8.
  const auto summary = [](Value id, Value name, double a, double b) {
    return Value::object(
        {{"groupId", id},
         {"groupName", name},
         {"groupRole", "experimental"},
         {"patterns", Value::array({Value::object({{"prototypeId", "a"}, {"meanRatePerMin", a}}),
                                    Value::object({{"prototypeId", "b"}, {"meanRatePerMin", b}}),
                                    Value::object({{"prototypeId", "zz"}, {"meanRatePerMin", 50.0}})})}});
  };
  // The vectors are (1, 2), (2, 4), (2, 1) and (0, 0). A blank name falls back to the id, and
  // without either the name is "group".
  const std::vector<Value> groups = {summary("g1", "Zeta", 1, 2), summary("g2", " ", 2, 4),
                                     summary(Value(), Value(), 2, 1), summary("g4", "Quiet", 0, 0)};
  // The vector follows the order of the ids asked for, not that of the patterns, and an id without
  // a rate gives 0.
  EXPECT_EQ(eth::group_pattern_rate_vector(groups[0], {"b", "a", "none"}), (std::vector<double>{2, 1, 0}));
  const Value s = eth::compute_group_pattern_similarities(groups, model);
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"method", "unit", "motifCount", "prototypeIds", "interpretation",
                                                  "pairs", "matrix"}));
  EXPECT_EQ(s["matrix"].size(), 4u);
  // Each unordered pair appears once: 4 * 3 / 2 = 6. The matrix has a row for each group.
  EXPECT_EQ(s["pairs"].size(), 6u);
  EXPECT_EQ(s["matrix"][1]["groupName"], "g2");
  EXPECT_EQ(s["matrix"][2]["groupName"], "group");
  EXPECT_TRUE(s["matrix"][2]["groupId"].is_null());
  // On the diagonal a group scores 1.0 with itself even when its vector is all zeros, where the
  // cosine function returns 0.0.
  EXPECT_EQ(json::dumps(s["matrix"][3]["scores"][3]),
            "{\"groupId\": \"g4\", \"groupName\": \"Quiet\", \"similarity\": 1.0, \"distance\": 0.0}");
  EXPECT_EQ(json::dumps(s["pairs"][0]),
            "{\"leftGroupId\": \"g1\", \"leftGroupName\": \"Zeta\", \"leftGroupRole\": \"experimental\", "
            "\"rightGroupId\": \"g2\", "
            "\"rightGroupName\": \"g2\", \"rightGroupRole\": \"experimental\", \"similarity\": 1.0, \"distance\": 0.0, "
            "\"relationship\": \"near_duplicate_profile\", \"motifCount\": 2}");
  // 0.8 for both pairs with the third group: the left name decides.
  EXPECT_EQ(s["pairs"][1]["leftGroupName"], "Zeta");
  // The third group gives 4 / (sqrt(5) * sqrt(5)) = 0.8 with the first and 8 / (sqrt(20) *
  // sqrt(5)) = 0.8 with the second.
  EXPECT_EQ(json::dumps(s["pairs"][1]["similarity"]), "0.8");
  EXPECT_EQ(s["pairs"][1]["relationship"], "moderately_similar");
  EXPECT_EQ(s["pairs"][2]["leftGroupName"], "g2");
  // Zero-vector pairs tie at 0.0, ordered by the names.
  EXPECT_EQ(s["pairs"][3]["leftGroupName"], "Zeta");
  // Names compare by code point: "Zeta" precedes "g2" because capitals come first, and "g2"
  // precedes "group" because digits come before letters.
  EXPECT_EQ(s["pairs"][4]["leftGroupName"], "g2");
  EXPECT_EQ(s["pairs"][5]["leftGroupName"], "group");
  EXPECT_EQ(s["pairs"][5]["relationship"], "distinct_profile");

  // No groups and a model without prototypes give an empty result, not an error.
  const Value none = eth::compute_group_pattern_similarities({}, Value::object());
  EXPECT_EQ(none["motifCount"], 0);
  EXPECT_TRUE(none["pairs"].empty() && none["matrix"].empty());
}
