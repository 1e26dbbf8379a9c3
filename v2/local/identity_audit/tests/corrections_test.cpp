// The suggested ledger, applying reviewed corrections and the file forms.
#include <gtest/gtest.h>

#include "base/read_error.h"

#include <filesystem>

#include "common/py_error.h"
#include "doc_fixture.h"
#include "identity_audit/audit_stages.h"
#include "identity_audit/identity_audit.h"
#include "testing/support.h"

namespace ia = zorvela::identity_audit;
namespace fx = zorvela::identity_audit::fixture;
namespace zt = zorvela::testing;
using ia::Value;

namespace {

// Expected values are written as JSON and parsed, so they are compared as values and the spacing
// of the literals does not matter.
Value J(const char* text) { return zorvela::json::loads(text); }

// Two fish swap identities across a two-frame gap at frames 10-11: fish_01
// runs along y = 100 and fish_02 along y = 300 until frame 9; from frame 12
// each id carries the other fish.
Value swapped_document() {
  // Each later run starts where the other fish would have arrived at 2 in x per frame. Fish_01 is
  // at x = 18 in frame 9 and would reach 18 + 3 * 2 = 24 in frame 12, where fish_02's run begins;
  // fish_02 goes from 94 to 100 in the same way. Changing a start or a speed breaks that fit, on
  // which the suggested swap rests. The runs have 10 and 9 rows, the source of the counts in the
  // tests below.
  auto a = fx::fish("fish_01").run(0, 9, 0, 100, 2, 0).gaps(10, 11).run(12, 20, 100, 300, 2, 0);
  auto b = fx::fish("fish_02").run(0, 9, 76, 300, 2, 0).gaps(10, 11).run(12, 20, 24, 100, 2, 0);
  return fx::document({a, b});
}

// Only rows marked valid count, so gap rows cannot slip into the comparison. An unknown id gives
// an empty list, which then fails against the expected values.
std::vector<double> ys_of(const Value& doc, const std::string& id, std::int64_t from_frame) {
  std::vector<double> ys;
  for (const auto& e : doc["identities"])
    if (e["identityId"] == id)
      for (const auto& r : e["track_data"])
        if (r["frame"].get<std::int64_t>() >= from_frame && r["qc_status"] == "valid") ys.push_back(r["y"]);
  return ys;
}

// The result refers into the document passed in, so that document has to outlive it. An unknown id
// throws, which fails the test with the id in the message.
const Value& identity(const Value& doc, const std::string& id) {
  for (const auto& e : doc["identities"])
    if (e["identityId"] == id) return e;
  throw std::runtime_error("no identity " + id);
}

// The ledger is taken by value, so the caller's copy keeps its suggested statuses and can serve
// several cases.
Value with_status(Value ledger, const std::vector<std::pair<std::size_t, Value>>& statuses) {
  for (const auto& [i, s] : statuses) ledger["operations"][i]["status"] = s;
  return ledger;
}

}  // namespace

// A real document first shows the shape of a ledger, then a report written by hand fixes the
// threshold, the numbering and the fallbacks exactly.
TEST(IdentityAuditLedger, SuggestedOperationsFollowCandidateNumbering) {
  const Value doc = swapped_document();
  const Value ledger = ia::build_identity_correction_ledger(doc);
  EXPECT_EQ(ledger["schema"], "zorvela-native-identity-correction-ledger-v1");
  // There is one operation for each of the two later runs, since each continues the other fish.
  EXPECT_EQ(ledger["operationCount"], 2);
  EXPECT_EQ(ledger["approvedOperationCount"], 0);
  EXPECT_EQ(ledger["sourceQcSchema"], "zorvela-identity-audit-v1");
  EXPECT_EQ(
      zorvela::json::dumps(ledger["safety"]),
      R"({"rawTrackIsNeverOverwritten": true, "applyOnlyApprovedOperationsByDefault": true, "manualReplayReviewRequired": true})");
  const auto& op = ledger["operations"][0];
  EXPECT_EQ(op["operationId"], "identity-correction-0001");
  EXPECT_EQ(ledger["operations"][1]["operationId"], "identity-correction-0002");
  EXPECT_EQ(op["status"], "suggested");
  EXPECT_EQ(op["operationType"], "reassign_tracklet_identity");
  EXPECT_EQ(op["reason"], "possible_identity_swap");
  // The source is the identity that holds the tracklet to be moved; the first seven characters of
  // an id such as "fish_02:t002" are that identity.
  EXPECT_EQ(op["sourceIdentityId"], op["toTrackletId"].get<std::string>().substr(0, 7));
  // The member count is fixed so that a member added or lost is noticed here.
  EXPECT_EQ(op.size(), 14u);

  // Numbers follow the candidate list, skipped candidates included.
  const Value qc = J(R"({"schema": "s", "overallReliabilityScore": 50.0, "trackletGraph": {"candidates": [
      {"stitchConfidence": 0.9, "crossIdentity": true, "fromTrackletId": "fish_01:t002", "toTrackletId": "fish_02:t003",
       "fromIdentityId": "fish_01", "toIdentityId": "fish_02", "candidateKind": "possible_identity_swap"},
      {"stitchConfidence": 0.7199},
      "not a candidate",
      {"stitchConfidence": 0.72, "fromIdentityId": "fish_03", "toIdentityId": "fish_03", "candidateKind": ""}]}})");
  // The default threshold is 0.72 and includes its own value: the candidate at 0.72 is kept, the
  // one at 0.7199 is dropped, and the entry that is no object is passed over.
  const Value built = ia::build_suggested_correction_ledger(J("{}"), qc);
  ASSERT_EQ(built["operations"].size(), 2u);
  const auto& cross = built["operations"][0];
  const auto& within = built["operations"][1];
  // The later tracklet moves to the identity of the earlier one, so the source is the candidate's
  // toIdentityId and the target its fromIdentityId.
  EXPECT_EQ(cross["sourceIdentityId"], "fish_02");
  EXPECT_EQ(cross["targetIdentityId"], "fish_01");
  EXPECT_EQ(cross["notes"], "Cross-identity tracklet reassign suggested; approve only after replay review.");
  // This is the second operation but the fourth candidate, and the number comes from the
  // candidate's place. An operation therefore keeps its number when a higher threshold drops
  // others before it.
  EXPECT_EQ(within["operationId"], "identity-correction-0004");
  EXPECT_EQ(within["operationType"], "confirm_within_identity_gap");
  // An empty candidateKind counts as absent and gives the general reason.
  EXPECT_EQ(within["reason"], "tracklet_graph_candidate");
  // What the candidate or the track does not state is written as null, not left out.
  EXPECT_TRUE(within["gapFrames"].is_null());
  EXPECT_TRUE(built["recordingId"].is_null());
  // At 0.0 the candidate with nothing but a confidence of 0.7199 joins in, while the text entry
  // still does not: 4 - 1 = 3.
  EXPECT_EQ(ia::build_suggested_correction_ledger(J("{}"), qc, 0.0)["operationCount"], 4 - 1);
  EXPECT_EQ(ia::build_suggested_correction_ledger(J("{}"), qc, 0.8)["minStitchConfidence"], 0.8);
}

// The same document and ledger go through four cases: nothing approved, one operation, both, and
// approval switched off. Each starts from the unchanged input, so no case depends on the one
// before.
TEST(IdentityAuditApply, ReviewedOperationsMoveExactlyTheirRows) {
  const Value doc = swapped_document();
  // This copy is compared with the document at the very end, to show that applying a ledger works
  // on its own data and leaves the caller's alone.
  const Value before = doc;
  const Value ledger = ia::build_identity_correction_ledger(doc);

  // A ledger left as suggested applies nothing; the identities come back
  // with their observed rows only, each as its id and its rows.
  {
    auto [corrected, report] = ia::apply_identity_correction_ledger(doc, ledger);
    EXPECT_EQ(report["appliedOperationCount"], 0);
    // A skipped operation is reported with its id, the reason and the status it had, so a reviewer
    // can find it in the ledger.
    EXPECT_EQ(report["skippedOperations"][0],
              J(R"({"operationId": "identity-correction-0001", "reason": "not_approved", "status": "suggested"})"));
    ASSERT_EQ(corrected["identities"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const Value& entry = corrected["identities"][i];
      // Two members mean identityId and track_data alone. Even a ledger that changes nothing
      // rebuilds the entries, and other per-identity members do not come through.
      EXPECT_EQ(entry.size(), 2u) << entry.dump();
      EXPECT_EQ(entry["identityId"], doc["identities"][i]["identityId"]);
      // The expected rows are the input's without the gap frames 10 and 11, in the same order and
      // otherwise unchanged.
      Value observed = Value::array();
      for (const auto& r : doc["identities"][i]["track_data"])
        if (r["frame"] != 10 && r["frame"] != 11) observed.push_back(r);
      EXPECT_EQ(entry["track_data"], observed);
    }
    // The top-level track_data repeats the rows of the primary identity, which is the first one
    // here, and has to stay in step with them.
    EXPECT_EQ(corrected["track_data"], corrected["identities"][0]["track_data"]);
    EXPECT_EQ(corrected["schoolTrackingSummary"]["identityCorrectionAppliedCount"], 0);
    EXPECT_EQ(corrected["schoolTrackingSummary"]["identityCount"], 2);
    // The corrected document carries an audit of its own, so its scores describe the corrected
    // rows and not the input.
    EXPECT_EQ(corrected["nativeIdentityContinuityQc"]["schema"], "zorvela-identity-audit-v1");
    EXPECT_EQ(corrected["identityCorrectionLedger"]["approvedOnly"], true);
  }

  // One operation approved with blanks and capitals.
  {
    // Blanks around a status and its capitals are ignored, so "  Approved " counts as approved.
    auto [corrected, report] = ia::apply_identity_correction_ledger(doc, with_status(ledger, {{0, "  Approved "}}));
    EXPECT_EQ(report["appliedOperationCount"], 1);
    EXPECT_EQ(report["skippedOperationCount"], 1);
    const auto& applied = report["appliedOperations"][0];
    // The later run covers frames 12 to 20, which makes nine rows.
    EXPECT_EQ(applied["movedRowCount"], 9);
    EXPECT_EQ(applied["operationId"], "identity-correction-0001");
    EXPECT_EQ(applied.size(), 7u);
    const std::string moved = applied["trackletId"];
    const std::string target = applied["targetIdentityId"];
    // Moved rows are counted by their mark and not by frame, because the target has a later run of
    // its own on the same frames 12 to 20.
    std::size_t carried = 0;
    for (const auto& r : identity(corrected, target)["track_data"])
      if (r.value("identity_correction_applied", false)) {
        ++carried;
        // The row's several id members all have to name the new identity; one left behind would
        // let a reader that uses it put the row back with the old fish.
        EXPECT_EQ(r["identity_id"], target);
        EXPECT_EQ(r["track_id"], target);
        EXPECT_EQ(r["identityId"], target);
        EXPECT_EQ(r["identity_correction_operation_id"], "identity-correction-0001");
      }
    EXPECT_EQ(carried, 9u);
    EXPECT_EQ(corrected["identityCorrectionLedger"]["approvedOperationCount"], 1);
    EXPECT_EQ(corrected["schoolTrackingSummary"]["identityCorrectionAppliedCount"], 1);
    EXPECT_EQ(corrected["schoolTrackingSummary"]["identityReliabilityScore"],
              corrected["nativeIdentityContinuityQc"]["overallReliabilityScore"]);
    // The score stands in the report, in the embedded audit and in the tracking summary, and the
    // three have to agree.
    EXPECT_EQ(report["outputReliabilityScore"], corrected["nativeIdentityContinuityQc"]["overallReliabilityScore"]);
    // The source keeps its first run; its gap rows past the new end go.
    const std::string source = applied["sourceIdentityId"];
    // Frames 0 to 9 are left, ten rows, which shows that the move took the whole later run and
    // nothing from the first.
    EXPECT_EQ(identity(corrected, source)["track_data"].size(), 10u);
    EXPECT_EQ(identity(corrected, source)["track_data"].back()["frame"], 9);
  }

  // Both approved: the second operation names fish_01:t002 as the ledger saw
  // it, not the renumbered run that the first move made, so the swap is
  // repaired and nothing else moves.
  {
    // The second status is in capitals, so this case depends on the same lenient reading of
    // statuses as the one above.
    auto [corrected, report] =
        ia::apply_identity_correction_ledger(doc, with_status(ledger, {{0, "approved"}, {1, "APPROVED"}}));
    ASSERT_EQ(report["appliedOperationCount"], 2);
    EXPECT_EQ(report["appliedOperations"][0]["movedRowCount"], 9);
    EXPECT_EQ(report["appliedOperations"][1]["movedRowCount"], 9);
    // The parentheses matter: they make nine copies of the value, while braces would make a list
    // of the two numbers 9 and 100.
    EXPECT_EQ(ys_of(corrected, "fish_01", 12), std::vector<double>(9, 100.0));
    EXPECT_EQ(ys_of(corrected, "fish_02", 12), std::vector<double>(9, 300.0));
    // Ten rows of the first run and nine of the other fish's later run make 19.
    EXPECT_EQ(identity(corrected, "fish_01")["track_data"].size(), 19u);  // no gap rows 10-11
    EXPECT_FALSE(identity(corrected, "fish_01").contains("qc"));
    // Once each fish runs on along its own line, the new audit finds no link between the two
    // identities, so the repair also holds by the measure that suggested it.
    EXPECT_EQ(corrected["nativeIdentityContinuityQc"]["trackletGraph"]["crossIdentityCandidateCount"], 0);
  }

  // Everything carried out with approved-only off, statuses ignored.
  {
    // The third argument turns the approval check off: both operations still say "suggested" and
    // are carried out all the same.
    auto [corrected, report] = ia::apply_identity_correction_ledger(doc, ledger, false);
    EXPECT_EQ(report["appliedOperationCount"], 2);
    EXPECT_EQ(corrected["identityCorrectionLedger"]["approvedOnly"], false);
  }
  EXPECT_EQ(doc, before);
}

// The three fish have one unbroken run each, so every move takes all the rows of an identity and
// shows what becomes of one left empty.
TEST(IdentityAuditApply, TargetsPrimaryAndOrder) {
  // fish_9 is the primary and has one tracklet; fish_10 sorts before it.
  auto a = fx::fish("fish_9").run(0, 4, 0, 0);
  auto b = fx::fish("fish_10").run(0, 9, 500, 0);
  auto c = fx::fish("fish_11").run(5, 9, 0, 0);
  const Value doc = fx::document({a, b, c});
  // This builds an operation with only the members used here. There is no source identity, so the
  // tracklet id alone has to find the rows, and the operation id repeats the tracklet text so that
  // results can be matched to their operations.
  auto op = [](const char* tracklet, const char* target) {
    Value o = Value::object();
    o["operationId"] = std::string("op-") + tracklet;
    o["status"] = "approved";
    o["operationType"] = "reassign_tracklet_identity";
    o["toTrackletId"] = tracklet;
    o["targetIdentityId"] = target;
    return o;
  };
  Value ledger = Value::object({{"schema", "reviewed"}});
  ledger["operations"] = Value::array({op("fish_9:t001", "fish_11")});
  // Moving its only tracklet leaves fish_9 without rows, and it drops out of the result.
  auto [moved, r1] = ia::apply_identity_correction_ledger(doc, ledger);
  std::vector<std::string> ids;
  for (const auto& e : moved["identities"]) ids.push_back(e["identityId"]);
  // Order goes by characters and not by number, which puts fish_10 before a fish_9 wherever both
  // are present.
  EXPECT_EQ(ids, (std::vector<std::string>{"fish_10", "fish_11"}));
  // The former primary is gone, so the first identity left takes its place, and the top-level rows
  // follow it.
  EXPECT_EQ(moved["primaryIdentityId"], "fish_10");
  EXPECT_EQ(moved["track_data"], identity(moved, "fish_10")["track_data"]);
  // Five rows of its own on frames 5 to 9 and five moved in from frames 0 to 4 make ten.
  EXPECT_EQ(identity(moved, "fish_11")["track_data"].size(), 10u);
  EXPECT_EQ(moved["identityCorrectionLedger"]["schema"], "reviewed");

  // A new target identity; untouched identities in code-point order.
  ledger["operations"] = Value::array({op("fish_11:t001", "fish_new")});
  // The operation is applied to the original document again, so fish_9 is back and fish_11 is the
  // one left empty.
  auto [fresh, r2] = ia::apply_identity_correction_ledger(doc, ledger);
  ids.clear();
  for (const auto& e : fresh["identities"]) ids.push_back(e["identityId"]);
  // The comparison goes character by character: "1" comes before "9", and "9" before "n".
  EXPECT_EQ(ids, (std::vector<std::string>{"fish_10", "fish_9", "fish_new"}));
  // The primary keeps its role as long as it has rows, even though it is not first in the list.
  EXPECT_EQ(fresh["primaryIdentityId"], "fish_9");
  EXPECT_EQ(identity(fresh, "fish_new").size(), 2u);  // identityId and track_data only
  EXPECT_EQ(identity(fresh, "fish_new")["track_data"].size(), 5u);

  // Results of operations that cannot run, and a gap confirmation.
  Value odd = op("fish_10:t009", "fish_9");
  // A tracklet id made of blanks counts as missing, not as an id that cannot be found.
  Value blank = op("   ", "fish_9");
  Value wrong = op("fish_10:t001", "fish_9");
  // Unlike a status, the operation type has to match in case, so these capitals make it
  // unsupported.
  wrong["operationType"] = "Reassign_Tracklet_Identity";
  Value confirm = op("fish_10:t001", "fish_10");
  // Blanks around the type are removed, so this one is recognised.
  confirm["operationType"] = " confirm_within_identity_gap ";
  Value unreviewed = op("fish_10:t001", "fish_9");
  // A null status is not an approval and is reported as "missing".
  unreviewed["status"] = nullptr;
  // The last entry is no object and turns up in neither list below: six entries give four skipped
  // results and one applied.
  ledger["operations"] = Value::array({odd, blank, wrong, confirm, unreviewed, 7});
  auto [same, r3] = ia::apply_identity_correction_ledger(doc, ledger);
  EXPECT_EQ(
      r3["skippedOperations"],
      J(R"([{"applied": false, "reason": "tracklet_not_found", "trackletId": "fish_10:t009", "operationId": "op-fish_10:t009"},
                  {"applied": false, "reason": "missing_tracklet_or_target_identity", "operationId": "op-   "},
                  {"applied": false, "operationType": "Reassign_Tracklet_Identity", "operationId": "op-fish_10:t001", "reason": "unsupported_operation_type"},
                  {"operationId": "op-fish_10:t001", "reason": "not_approved", "status": "missing"}])"));
  // Confirming a gap is recorded as applied but moves no rows, which is why fish_10 keeps its
  // input rows in the check further down.
  EXPECT_EQ(
      r3["appliedOperations"],
      J(R"([{"applied": true, "operationType": "confirm_within_identity_gap", "operationId": "op-fish_10:t001", "effect": "provenance_only"}])"));
  EXPECT_EQ(same["identities"].size(), 3u);
  // Its id and rows only: the input's per-identity qc stays behind.
  EXPECT_EQ(identity(same, "fish_10"),
            Value({{"identityId", "fish_10"}, {"track_data", doc["identities"][1]["track_data"]}}));

  // Not objects are refused.
  EXPECT_THROW(ia::apply_identity_correction_ledger(doc, J("[]")), std::invalid_argument);
}

// The files go the way a reviewer uses them: track, report, ledger, approval by editing the ledger
// file, corrected track. Paths that coincide and unreadable input follow.
TEST(IdentityAuditFiles, WrittenFormsAndBadInput) {
  zt::TempDir dir;
  Value doc = swapped_document();
  doc["recordingId"] = "Becken ü";
  doc["identities"][0]["track_data"][0]["kinematic_uncertainty"] = std::nan("");
  const auto track = dir / "in" / "V7.track";
  std::filesystem::create_directories(track.parent_path());
  zt::write_text(track, ia::document_text(doc));
  // The track's exact text is kept so that later checks can show that the file was left byte for
  // byte as it was.
  const std::string raw = zt::read_text(track);
  EXPECT_NE(raw.find("NaN"), std::string::npos);
  EXPECT_NE(raw.find("Becken ü"), std::string::npos);
  EXPECT_NE(raw.back(), '\n');

  // Report and ledger files, folders made as needed.
  const auto qc_path = dir / "qc" / "deep" / "qc.json";
  // Neither "qc" nor "deep" exists yet, so the call has to make more than one level of folders.
  const Value qc = ia::analyze_identity_track_file(track.string(), qc_path.string(), 2);
  EXPECT_EQ(ia::read_document(qc_path.string(), "report")["publicationGate"], qc["publicationGate"]);
  const auto ledger_path = dir / "review" / "ledger.json";
  Value ledger = ia::build_identity_correction_ledger_file(track.string(), ledger_path.string());
  // The returned ledger and the one in the file have to be equal, because the review works on the
  // file alone.
  EXPECT_EQ(ia::read_document(ledger_path.string(), "ledger"), ledger);
  EXPECT_EQ(ledger["operations"][1]["operationId"], "identity-correction-0002");
  // An object without identities is a track of none: a blocked report and an empty ledger.
  const auto bare = dir / "in" / "bare.json";
  zt::write_text(bare, R"({"a": 1})");
  const Value bare_qc = ia::analyze_identity_track_file(bare.string(), (dir / "qc" / "bare.json").string());
  EXPECT_EQ(bare_qc["observedIdentityCount"], 0);
  EXPECT_EQ(bare_qc["publicationGate"]["status"], "blocked");
  const Value bare_ledger =
      ia::build_identity_correction_ledger_file(bare.string(), (dir / "review" / "bare.json").string());
  EXPECT_EQ(bare_ledger["operationCount"], 0);
  EXPECT_EQ(bare_ledger["recordingId"], Value(nullptr));
  EXPECT_EQ(ia::read_document((dir / "review" / "bare.json").string(), "ledger"), bare_ledger);

  // The approval is made in the returned value and written over the ledger file, since applying
  // reads the ledger from disk and not from an earlier call.
  ledger["operations"][0]["status"] = "approved";
  zt::write_text(ledger_path, ia::document_text(ledger));
  const auto out = dir / "out" / "V7.corrected.track";
  const auto report_path = dir / "out" / "apply.json";
  const Value report = ia::apply_identity_correction_ledger_file(track.string(), ledger_path.string(), out.string(),
                                                                 report_path.string());
  EXPECT_EQ(report["appliedOperationCount"], 1);
  EXPECT_EQ(ia::read_document(report_path.string(), "report"), report);
  const std::string written = zt::read_text(out);
  EXPECT_NE(written.find("NaN"), std::string::npos);
  EXPECT_NE(written.back(), '\n');
  EXPECT_EQ(ia::read_document(out.string(), "track")["identityCorrectionLedger"]["approvedOperationCount"], 1);
  // With a separate output path the source track stays untouched, down to its spacing.
  EXPECT_EQ(zt::read_text(track), raw);
  for (const auto& e : std::filesystem::directory_iterator(out.parent_path()))
    EXPECT_EQ(e.path().extension() != ".tmp", true) << e.path();

  // The output paths are the caller's: a track named as its own output is
  // replaced by the corrected document, and a report named as the output
  // track follows it there.
  const auto copy = dir / "in" / "copy.track";
  zt::write_text(copy, raw);
  // Input and output are the same path, so the track has to be read in full before the new text
  // takes its place.
  ia::apply_identity_correction_ledger_file(copy.string(), ledger_path.string(), copy.string());
  EXPECT_EQ(ia::read_document(copy.string(), "track")["identityCorrectionLedger"]["approvedOperationCount"], 1);
  // Both outputs share one path. The track is written first and the report second, so the report
  // is what remains; the other order would leave the track there.
  const Value last = ia::apply_identity_correction_ledger_file(track.string(), ledger_path.string(),
                                                               (dir / "o1").string(), (dir / "o1").string());
  EXPECT_EQ(ia::read_document((dir / "o1").string(), "report"), last);
  // A report or a ledger does not take the track's place.
  const auto link = dir / "in" / "link.track";
  // The link has a different name but leads to the track, so comparing the paths as text would not
  // notice that they are one file.
  std::filesystem::create_symlink(track, link);
  EXPECT_THROW(ia::analyze_identity_track_file(track.string(), link.string()), std::invalid_argument);
  EXPECT_THROW(ia::build_identity_correction_ledger_file(track.string(), track.string()), std::invalid_argument);
  // The text is unchanged after both refusals, which therefore come before anything is written.
  EXPECT_EQ(zt::read_text(track), raw);

  // Bad input: a clear error and nothing written.
  const auto bom = dir / "bom.track";
  zt::write_text(bom, "\xEF\xBB\xBF" + raw);
  const auto not_json = dir / "ledger.txt";
  // The text is 16 characters long and ends where a value is expected, which gives char 16 and,
  // counted from one, column 17.
  zt::write_text(not_json, "{\"operations\": [");
  const auto not_utf8 = dir / "latin1.track";
  // The byte 0xFC stands at position 24, counted from zero: 17 characters up to and including the
  // opening quote of the value, then "Becken" and a blank.
  zt::write_text(not_utf8, "{\"recordingId\": \"Becken \xFC\"}");
  // The message is only a part of the error text that has to occur, so paths that differ from run
  // to run can be left out.
  struct Bad {
    std::string track, ledger, message;
  };
  const Bad cases[] = {
      {bom.string(), ledger_path.string(), "Unexpected UTF-8 BOM (decode using utf-8-sig)"},
      {track.string(), not_json.string(), "Expecting value: line 1 column 17 (char 16)"},
      {not_utf8.string(), ledger_path.string(), "'utf-8' codec can't decode byte 0xfc in position 24"},
      {(dir / "missing.track").string(), ledger_path.string(), "[Errno 2] No such file or directory: '"},
      {track.string(), (dir / "missing.json").string(), "missing.json'"},
  };
  // The folder is not created here. If it exists after a failed call, output was begun before both
  // inputs had been read.
  const auto nowhere = dir / "nowhere" / "out.track";
  for (const auto& c : cases) {
    try {
      ia::apply_identity_correction_ledger_file(c.track, c.ledger, nowhere.string(),
                                                (dir / "nowhere" / "r.json").string());
      // Reached only when the call did not throw; without it, bad input that was accepted would
      // pass unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(nowhere.parent_path())) << c.message;
  }
  EXPECT_THROW(ia::analyze_identity_track_file(bom.string(), (dir / "nowhere" / "qc.json").string()),
               std::runtime_error);
  // A file that cannot be opened has a type of its own, so callers can tell it from one whose
  // contents are bad.
  EXPECT_THROW(ia::build_identity_correction_ledger_file((dir / "missing.track").string(),
                                                         (dir / "nowhere" / "l.json").string()),
               zorvela::fs::ReadError);
  EXPECT_FALSE(std::filesystem::exists(nowhere.parent_path()));
}

// A track file is read with only the row members the analysis looks at; its
// report must be the report of the whole document, wide rows and all.
TEST(IdentityAuditFiles, AnalysisOfAFileReadsEveryMemberItUses) {
  // The same document is analysed from memory and from a file, and the results must match. A
  // member the analysis starts to use but the file reading leaves out shows up here as a
  // difference, provided the rows below carry it.
  zt::TempDir dir;
  // The salt shifts the appearance values from one identity to the other, so that appearance has
  // an effect on the result and its loss in reading could be noticed.
  auto widen = [](Value& rows, int salt) {
    int k = 0;
    for (auto& r : rows) {
      // Some rows are known by their colour alone.
      if (k % 3 == 0) r["mean_gray"] = 100 + k;
      else
        for (int i = 0; i < 20; ++i) r["appearance_" + std::to_string(i)] = 0.01 * ((i * 7 + k + salt) % 40);
      // These members play no part in the analysis and give the file reading something to leave
      // out.
      for (int i = 0; i < 30; ++i) r["wide_" + std::to_string(i)] = "unused " + std::to_string(i);
      ++k;
    }
  };
  // The two results are made at different moments, so the value of each createdAt is emptied
  // before they are compared; the key itself stays. The search goes on one character past the last
  // match, so it moves forward even though the text shrinks.
  auto without_times = [](const Value& v) {
    std::string text = zorvela::json::dumps(v);
    const std::string key = "\"createdAt\": \"";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
      text.erase(at + key.size(), text.find('"', at + key.size()) - at - key.size());
    return text;
  };
  Value doc = swapped_document();
  int salt = 0;
  // The salt is raised before each call, so the two fish get 11 and 22.
  for (auto& e : doc["identities"]) widen(e["track_data"], salt += 11);
  // The same rows as one flat list, the form without identities.
  Value flat = Value::object();
  flat["track_data"] = Value::array();
  for (const auto& e : doc["identities"])
    for (const auto& r : e["track_data"]) flat["track_data"].push_back(r);
  // Both forms go through the same checks, since a flat list has to be sorted into identities by
  // the ids in its rows and so depends on members that the nested form can do without.
  for (const auto* d : {&doc, &flat}) {
    const auto track = dir / "wide.track";
    zt::write_text(track, ia::document_text(*d));
    EXPECT_EQ(without_times(ia::analyze_identity_track_file(track.string())),
              without_times(ia::analyze_identity_artifact(*d)));
    const auto ledger = dir / "ledger.json";
    // The ledger is compared as well, because it is built from the report's candidates and would
    // show a difference in their confidence.
    EXPECT_EQ(without_times(ia::build_identity_correction_ledger_file(track.string(), ledger.string())),
              without_times(ia::build_identity_correction_ledger(*d)));
  }
}
