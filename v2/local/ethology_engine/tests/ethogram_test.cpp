/*
 * Checks the ethogram functions: quality control of labelled intervals, their summary, the ledger
 * file, the queue of episodes to label next and the status dashboard. Records are built in memory
 * by small helpers, and results are mostly compared as compact JSON text, so key order and exact
 * wording count. Only the ledger test touches the disk, and its steps depend on each other: each
 * write builds on the file the step before it left behind. The queue and dashboard tests pass in a
 * ready summary, so no track file is read.
 */
#include "ethology_engine/ethogram.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ethology_engine/motif_model.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

[[maybe_unused]] Value J(const std::string& text) { return json::loads(text); }

// Gives "" when nothing is thrown, so a comparison with an expected message also fails if the call
// wrongly succeeds.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Without an id the key is left out entirely, which lets the tests see the ids that the code under
// test fills in.
Value record(const std::string& track, const std::string& label, double start, double end,
             const std::string& status = "accepted", const std::string& id = "") {
  Value r =
      Value::object({{"trackId", track}, {"label", label}, {"startSec", start}, {"endSec", end}, {"status", status}});
  if (!id.empty()) r["labelRecordId"] = id;
  return r;
}

std::string compact(const Value& v) { return json::dumps(v, json::compact(false)); }

}  // namespace

TEST(EthogramQc, TablesOfTheChecks) {
  // One row per check, with the exact texts expected. Rejected records still count as examples of
  // their label: two rejected y make a thin label, while three rejected x beside three accepted b
  // are ready. In the nested row, 1-2 and 3-4 both lie inside 0-10 but give one overlap, the
  // interval of track u doesn't take part, and 10-11 only touches the end of 0-10.
  struct Case {
    const char* name;
    Value records;
    std::string status, blockers, warnings;
    std::int64_t overlaps;
  } cases[] = {
      {"none", Value::array(), "provisional", "[]",
       R"(["No accepted intervals are available for supervised detector training."])", 0},
      {"one label, four accepted",
       Value::array({record("a", "x", 0, 2), record("b", "x", 0, 2), record("c", "x", 0, 2), record("d", "x", 0, 2)}),
       "provisional", "[]", R"(["Only one behavior label is present; detector will not learn label separation."])", 0},
      {"a thin label",
       Value::array({record("a", "x", 0, 2), record("b", "x", 0, 2), record("c", "x", 0, 2),
                     record("a", "y", 5, 6, "rejected"), record("a", "y", 7, 8, "rejected")}),
       "provisional", "[]", R"(["At least one behavior label has fewer than 3 examples."])", 0},
      {"rejected only, three of one label",
       Value::array({record("a", "x", 0, 2, "rejected"), record("a", "x", 3, 4, "rejected"),
                     record("a", "x", 5, 6, "rejected"), record("a", "b", 7, 8), record("a", "b", 9, 10),
                     record("a", "b", 11, 12)}),
       "ready", "[]", "[]", 0},
      {"nested overlap counts once",
       Value::array({record("t", "x", 0, 10), record("t", "x", 1, 2), record("t", "x", 3, 4), record("u", "x", 1, 2),
                     record("t", "y", 10, 11), record("t", "y", 20, 21), record("t", "y", 30, 31)}),
       "blocked", R"(["1 ethogram interval(s) need correction."])", R"(["1 overlapping interval pair(s) found."])", 1},
      {"short and reversed",
       Value::array({record("t", "x", 0, 0.04), record("t", "x", 5, 5), record("unknown", "x", 7, 8),
                     Value::object({{"trackId", "t"}, {"label", "x"}, {"startFrame", 3}, {"endFrame", 9}})}),
       "blocked", R"(["4 ethogram interval(s) need correction."])",
       R"(["Only one behavior label is present; detector will not learn label separation."])", 0},
  };
  // A warning alone makes the status provisional, a blocker makes it blocked, and ready needs both
  // lists empty.
  for (const auto& c : cases) {
    const Value qc = eth::validate_ethogram_records(c.records);
    EXPECT_EQ(qc["status"], c.status) << c.name;
    EXPECT_EQ(compact(qc["blockers"]), c.blockers) << c.name;
    EXPECT_EQ(compact(qc["warnings"]), c.warnings) << c.name;
    EXPECT_EQ(qc["overlapCount"], c.overlaps) << c.name;
  }
  // Index 5 is the "short and reversed" row, so a row added before it would shift this. In the
  // result, index counts from 0 while the filled-in ids count from 1.
  const Value thin = eth::validate_ethogram_records(cases[5].records);
  EXPECT_EQ(
      compact(thin["invalidRecords"]),
      R"([{"index":0,"labelRecordId":"label:1","trackId":"t","label":"x","issues":["interval is shorter than 50 ms"]},)"
      R"({"index":1,"labelRecordId":"label:2","trackId":"t","label":"x","issues":["endSec must be greater than startSec"]},)"
      R"({"index":2,"labelRecordId":"label:3","trackId":"unknown","label":"x","issues":["missing trackId"]},)"
      R"({"index":3,"labelRecordId":"label:4","trackId":"t","label":"x","issues":["missing startSec/endSec"]}])");
  EXPECT_EQ(thin["nextSteps"][0], "Fix invalid/overlapping intervals before training.");

  // seven overlapping pairs: five findings, the blocker counts findings, the warning counts pairs
  Value seven = Value::array();
  // Each interval lasts 1.5 s and starts 1 s after the one before, so it overlaps only its direct
  // neighbour: eight intervals give seven pairs. The records on track u merely touch or lie apart
  // and add none.
  for (int i = 0; i < 8; ++i) seven.push_back(record("t", i % 2 ? "x" : "y", i, i + 1.5));
  for (int i = 0; i < 3; ++i)
    seven.push_back(record("u", "x", 100 + i, 101 + i)), seven.push_back(record("u", "y", 200 + i, 201 + i));
  const Value qc7 = eth::validate_ethogram_records(seven);
  EXPECT_EQ(qc7["overlapCount"], 7);
  EXPECT_EQ(qc7["invalidRecords"].size(), 5u);
  EXPECT_EQ(compact(qc7["blockers"]), R"(["5 ethogram interval(s) need correction."])");
  EXPECT_EQ(compact(qc7["warnings"]), R"(["7 overlapping interval pair(s) found."])");

  // sixty findings: fifty listed
  Value sixty = Value::array();
  // Each interval starts and ends at the same second, so every record is a finding of its own. The
  // list stops at fifty, but the blocker text still gives the full count.
  for (int i = 0; i < 60; ++i) sixty.push_back(record("t", "x", i, i));
  const Value qc60 = eth::validate_ethogram_records(sixty);
  EXPECT_EQ(qc60["invalidRecords"].size(), 50u);
  EXPECT_EQ(qc60["blockers"][0], "60 ethogram interval(s) need correction.");
}

TEST(EthogramSummary, AcceptedSetsDifferAndDurationsAdd) {
  // The total is 2.5 + 0.25 = 2.75 s: the interval from 3 to 1 adds nothing rather than -2, and
  // the record that has only a start frame adds nothing either. Labels and tracks come out sorted,
  // with the capital Z before x.
  const Value records = Value::array({record("b", "x", 0, 2.5, "positive"), record("a", "y", 3, 1, "Accepted"),
                                      record("a", "x", 1, 1.25, "confirmed"),
                                      Value::object({{"trackId", "c"}, {"label", "Z"}, {"startFrame", 1}})});
  const Value s = eth::summarize_ethogram_records(Value::object({{"records", records}}));
  EXPECT_EQ(compact(s),
            R"({"labelRecordCount":4,"acceptedCount":3,"trackCount":3,"labelCount":3,"labels":["Z","x","y"],)"
            R"("tracks":["a","b","c"],"totalDurationSec":2.75,"countsByLabel":{"Z":1,"x":2,"y":1}})");
  // The summary counts three of the same records as accepted and the validation two, so the
  // numbers of the two functions can't be swapped for each other.
  EXPECT_EQ(eth::validate_ethogram_records(records)["acceptedCount"], 2);
  // Input without a record list counts as no records and isn't an error.
  EXPECT_EQ(compact(eth::summarize_ethogram_records(Value("text"))),
            R"({"labelRecordCount":0,"acceptedCount":0,"trackCount":0,"labelCount":0,"labels":[],"tracks":[],)"
            R"("totalDurationSec":0,"countsByLabel":{}})");
}

TEST(EthogramLedger, ReplaceAppendReadAndRefusals) {
  zt::TempDir dir;
  const std::string project = dir.str();
  EXPECT_EQ(error_of([] { eth::read_ethogram_ledger(std::nullopt, std::nullopt); }),
            "projectPath or ledgerPath is required");
  EXPECT_EQ(error_of([] { eth::write_ethogram_ledger(Value::object()); }), "projectPath or ledgerPath is required");
  // Reading a ledger that doesn't exist returns a fresh one in memory. The check below that the
  // path is still absent shows that reading creates no file.
  const Value fresh = eth::read_ethogram_ledger(project, std::nullopt);
  EXPECT_EQ(compact(fresh["summary"]), R"({"labelRecordCount":0,"acceptedCount":0,"trackCount":0,"labelCount":0})");
  EXPECT_EQ(fresh["qc"]["status"], "provisional");
  const std::string path = eth::default_ethogram_ledger_path(project);
  EXPECT_FALSE(stdfs::exists(path));

  // The third record has no id and is stored as label:3, after its position. The append step
  // further down relies on that id being taken.
  Value first = Value::object(
      {{"projectPath", project},
       {"projectId", " p1 "},
       {"labelRecords", Value::array({record("t", "x", 0, 1, "accepted", "r1"),
                                      record("t", "y", 2, 3, "rejected", "r2"), record("t", "z", 4, 5)})}});
  const Value written = eth::write_ethogram_ledger(first);
  EXPECT_EQ(written["ledgerPath"], path);
  // The file must hold exactly the returned ledger, indented by 2 and with no newline at the end.
  const std::string text = zt::read_text(path);
  EXPECT_EQ(text, json::dumps(written["ledger"], json::indented(2, false)));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(written["ledger"]["projectId"], "p1");

  // append: same id replaces in place, new ids follow, an id-less record never takes a stored one's place
  Value second = Value::object(
      {{"projectPath", project},
       {"mode", " append "},
       {"labelRecords",
        Value::array({record("t", "w", 9, 10), record("t", "y2", 2, 3, "accepted", "r2"), record("t", "u", 11, 12)})}});
  const Value merged = eth::write_ethogram_ledger(second)["ledger"];
  std::string ids;
  for (const Value& r : merged["labelRecords"])
    ids += r["labelRecordId"].get<std::string>() + "=" + r["label"].get<std::string>() + " ";
  // w is first in its batch and takes the free id label:1. u is third, but label:3 already belongs
  // to z, so it gets label:4. r2 keeps its place and changes its label to y2.
  EXPECT_EQ(ids, "r1=x r2=y2 label:3=z label:1=w label:4=u ");
  // An append keeps the creation time of the first write.
  EXPECT_EQ(merged["createdAt"], written["ledger"]["createdAt"]);
  EXPECT_EQ(merged["summary"]["labelRecordCount"], 5);
  EXPECT_EQ(merged["qc"]["recordCount"], 5);
  const Value read = eth::read_ethogram_ledger_command(Value::object({{"projectPath", project}}));
  EXPECT_EQ(read["ledgerPath"], path);
  EXPECT_EQ(read["ledger"]["labelRecords"], merged["labelRecords"]);

  // an unknown mode is refused and the stored bytes stay
  const std::string before = zt::read_text(path);
  // The mode is trimmed but its case matters: " append " was accepted above, while "APPEND" is
  // refused.
  for (const char* mode : {"APPEND", "merge"}) {
    Value bad = second;
    bad["mode"] = mode;
    EXPECT_EQ(error_of([&] { eth::write_ethogram_ledger(bad); }),
              std::string("mode must be \"replace\" or \"append\": ") + mode);
  }
  EXPECT_EQ(zt::read_text(path), before);

  // a ledger that does not parse is an error and is never replaced
  const std::string own = (dir / "own" / "ledger.json").string();
  stdfs::create_directories(dir / "own");
  // The text is 18 characters long and stops inside the list, which is why the error points at
  // column 19, just past its end.
  zt::write_text(own, "{\"labelRecords\": [");
  EXPECT_EQ(error_of([&] {
              eth::write_ethogram_ledger(Value::object({{"ledgerPath", own}}));
            }),
            "Expecting value: line 1 column 19 (char 18)");
  EXPECT_EQ(zt::read_text(own), "{\"labelRecords\": [");

  // a stored file keeps its keys and gets the missing ones after them; replace keeps a missing createdAt missing
  zt::write_text(own, "\xEF\xBB\xBF{\"note\": 1, \"summary\": 0}");
  const Value kept = eth::read_ethogram_ledger(std::nullopt, own);
  std::string keys;
  for (auto it = kept.begin(); it != kept.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys, "note summary ledgerVersion labelRecords qc ");
  EXPECT_EQ(eth::write_ethogram_ledger(Value::object({{"ledgerPath", own}}))["ledger"]["createdAt"], nullptr);
  // The write above has already filled the file, so it is reset to an empty object. Unlike a
  // replace, an append gives a ledger without createdAt a new one.
  zt::write_text(own, "{}");
  EXPECT_TRUE(
      eth::write_ethogram_ledger(Value::object({{"ledgerPath", own}, {"mode", "append"}}))["ledger"]["createdAt"]
          .is_string());
}

namespace {

// Frame numbers are ten times the seconds, so the episode from 1 s to 2 s shows up as 10-20 in the
// queue ids.
Value episode(double start, double end, const std::string& label, double peak, double turn, double bend, double pose) {
  return Value::object({{"label", label},
                        {"startFrame", static_cast<std::int64_t>(start * 10)},
                        {"endFrame", static_cast<std::int64_t>(end * 10)},
                        {"startSec", start},
                        {"endSec", end},
                        {"peakSpeedPxPerSec", peak},
                        {"meanAngularSpeedDegPerSec", turn},
                        {"meanBodyBendIndex", bend},
                        {"poseCoveragePct", pose}});
}

}  // namespace

// The second episode sits on or just inside the bounds and the third just misses them: 65 against
// 64.9 with a track peak of 100, 180 against 179.9 degrees per second, and a bend of 0.08 against
// 0.0799. The points add up as 0.35 for the state, 0.2 for the peak, 0.15 each for turn and bend,
// and 0.1 for partial pose coverage, 0.95 in all. A pose coverage of 0 earns no points.
TEST(ActiveLearningQueue, SixRulesRankingAndCoverage) {
  const Value summary = Value::object(
      {{"peakSpeedPxPerSec", 100.0},
       {"motionEpisodes", Value::array({
                              episode(0, 1, "cruise", 10, 0, 0, 0),              // nothing: 0.03
                              episode(1, 2, "burst_swim", 65, 180, 0.08, 0.5),   // rules 1-5: 0.95
                              episode(2, 3, "cruise", 64.9, 179.9, 0.0799, 80),  // nothing
                              episode(3, 4, "reorientation", 10, 0, 0.08, 0),    // 0.35 + 0.15 = 0.5
                              episode(4, 5, "cruise", 70, 200, 0.1, 80),  // 0.2 + 0.15 + 0.15 = 0.5 (later start)
                              episode(5, 6, "burst_swim", 10, 0, 0, 0),   // covered by an accepted record
                          })}});
  // The covering record names another track: records are not matched by track.
  Value request = Value::object(
      {{"trackFile", "/data/fish01.track"},
       {"labelRecords", Value::array({record("other", "dart", 5.5, 7), record("fish01", "x", 3, 4, "rejected"),
                                      record("fish01", "y", 6, 7)})}});
  const Value q = eth::active_learning_queue_from_summary(request, summary);
  std::string ranked;
  for (const Value& item : q["items"])
    ranked += item["queueItemId"].get<std::string>() + "@" + json::dumps(item["priorityScore"]) + " ";
  // Equal scores are ordered by start, so 30-40 comes before 40-50 and 0-10 before 20-30. The
  // fish01 prefix comes from the file name, as the request gives no track id.
  EXPECT_EQ(ranked,
            "fish01:episode:10-20@0.95 fish01:episode:30-40@0.5 fish01:episode:40-50@0.5 fish01:episode:0-10@0.03 "
            "fish01:episode:20-30@0.03 ");
  EXPECT_EQ(
      compact(q["items"][0]["reasons"]),
      R"(["high-value state: burst_swim","near peak-speed episode","large turn/reorientation","body bend signal",)"
      R"("pose coverage needs review"])");
  EXPECT_EQ(q["items"][0]["suggestedLabel"], "Burst Swim");
  // This reason and its 0.03 belong to episodes that no other rule picked out.
  EXPECT_EQ(compact(q["items"][3]["reasons"]), R"(["unlabeled representative episode"])");
  EXPECT_EQ(compact(q["summary"]), R"({"episodeCount":6,"existingLabelRecordCount":3,"acceptedLabelRecordCount":2,)"
                                   R"("strategy":"prioritize_unlabeled_high_value_motion_pose_episodes"})");
  // A limit of 0 is raised to 1, and one that isn't a number falls back to a default large enough
  // for all five episodes.
  request["maxItems"] = 0;
  EXPECT_EQ(eth::active_learning_queue_from_summary(request, summary)["itemCount"], 1);
  request["maxItems"] = "many";
  EXPECT_EQ(eth::active_learning_queue_from_summary(request, summary)["itemCount"], 5);
  // a zero track peak makes rule 2 hold everywhere
  Value flat = summary;
  flat["peakSpeedPxPerSec"] = nullptr;
  // The lowest item now has the 0.2 of the peak rule alone. The 0.03 isn't added, since another
  // rule applies.
  EXPECT_EQ(eth::active_learning_queue_from_summary(request, flat)["items"][4]["priorityScore"], 0.2);
  // A number isn't accepted as a path and is reported like a missing one.
  EXPECT_EQ(error_of([] {
              eth::build_active_learning_queue(Value::object({{"trackFile", 3}}));
            }),
            "trackFile is required");
}

TEST(BehaviorQcDashboard, GatesAtTheirBounds) {
  struct Case {
    Value frames, pose;
    int accepted;
    std::string status, trajectory, pose_gate, pose_detail, warnings;
  } cases[] = {
      {Value(250), Value(100.0), 3, "ready", "pass", "pass", "Pose coverage 100.0%.", "[]"},
      {Value(30), Value(60.0), 1, "ready", "pass", "pass", "Pose coverage 60.0%.", "[]"},
      {Value(29), Value(60.0), 1, "blocked", "blocked", "pass", "Pose coverage 60.0%.", "[]"},
      {Value(30), Value(59.999), 1, "provisional", "pass", "warn", "Pose coverage 59.999%.",
       R"(["Pose coverage is below 60%; pose-dependent patterns need review."])"},
      {Value(30), Value(0.0), 0, "provisional", "pass", "warn", "Pose coverage 0.0%.",
       R"(["Pose/body-shape channels are absent; pose-dependent claims are disabled.",)"
       R"("No accepted ethogram labels are available for supervised validation."])"},
      {Value(30), Value(), 1, "provisional", "pass", "warn", "Pose coverage 0%.",
       R"(["Pose/body-shape channels are absent; pose-dependent claims are disabled."])"},
  };
  for (const auto& c : cases) {
    Value summary = Value::object({{"frameCount", c.frames}, {"cautions", Value::array()}});
    // For the null row the key is left out, so the case tests a missing coverage. Its detail reads
    // "0%", while a stored 0.0 reads "0.0%".
    if (!c.pose.is_null()) summary["poseCoveragePct"] = c.pose;
    Value records = Value::array({record("other", "x", 0, 1, "rejected")});  // counted, though of another track
    for (int i = 0; i < c.accepted; ++i) records.push_back(record("fish", "x", i, i + 1));
    // With the record of the other track this makes two rejected ones, hence accepted + 2 in the
    // total below.
    records.push_back(record("fish", "x", 0, 1, "rejected"));
    const Value d = eth::behavior_qc_dashboard_from_summary(
        Value::object({{"trackFile", "fish.track"}, {"trackId", "fish"}, {"labelRecords", records}}), summary);
    const std::string name = json::dumps(c.frames) + "/" + json::dumps(c.pose);
    EXPECT_EQ(d["status"], c.status) << name;
    // Gates are read by position: 0 for the trajectory, 1 for pose, 2 for labels and 3 for the
    // split policy, which passes in every row.
    EXPECT_EQ(d["gates"][0]["status"], c.trajectory) << name;
    EXPECT_EQ(d["gates"][1]["status"], c.pose_gate) << name;
    EXPECT_EQ(d["gates"][1]["detail"], c.pose_detail) << name;
    EXPECT_EQ(compact(d["warnings"]), c.warnings) << name;
    EXPECT_EQ(d["summary"]["acceptedLabelRecordCount"], c.accepted) << name;
    EXPECT_EQ(d["summary"]["labelRecordCount"], c.accepted + 2) << name;
    EXPECT_EQ(d["gates"][2]["detail"], std::to_string(c.accepted) + " accepted label interval(s).") << name;
    EXPECT_EQ(
        compact(d["gates"][3]),
        R"({"id":"leakage_policy","status":"pass","detail":"Train/test split must be by subject/tank; windows are not independent animals."})");
    EXPECT_EQ(d["nextSteps"][1], c.pose_gate == "pass" ? "Pose coverage is usable."
                                                       : "Improve pose coverage before pose-dependent claims.");
  }
  // With no frames, no pose and no labels, the cautions of the summary must still come through,
  // after the dashboard's own warnings. The blocker speaks of 30 frames and the passed-on caution
  // of 10, as they are separate limits.
  const Value zero = eth::behavior_qc_dashboard_from_summary(
      Value::object({{"trackFile", "f.track"}}),
      Value::object({{"frameCount", 0},
                     {"poseCoveragePct", 0.0},
                     {"cautions", Value::array({"Track has fewer than 10 usable frames."})}}));
  EXPECT_EQ(zero["blockers"][0], "Track has fewer than 30 usable frames.");
  EXPECT_EQ(zero["warnings"].back(), "Track has fewer than 10 usable frames.");
  EXPECT_EQ(zero["gates"][0]["detail"], "0 usable frame(s).");
  EXPECT_EQ(zero["nextSteps"][0], "Add accepted ethogram intervals for supervised validation.");
}
