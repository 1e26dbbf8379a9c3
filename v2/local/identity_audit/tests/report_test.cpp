// The QC report: worked numbers, the publication gate and the report's form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <tuple>

#include "doc_fixture.h"
#include "identity_audit/audit_stages.h"
#include "identity_audit/identity_audit.h"

namespace ia = zorvela::identity_audit;
namespace fx = zorvela::identity_audit::fixture;
using ia::Value;

namespace {

Value J(const char* text) { return zorvela::json::loads(text); }

ia::AnalyzeOptions expecting(std::optional<std::int64_t> n, std::optional<double> occlusion = std::nullopt) {
  ia::AnalyzeOptions o;
  o.expected_animal_count = n;
  o.occlusion_distance_px = occlusion;
  return o;
}

const Value* summary_of(const Value& report, const std::string& id) {
  for (const auto& s : report["identitySummaries"])
    if (s["identityId"] == id) return &s;
  return nullptr;
}

}  // namespace

TEST(IdentityAuditReport, WorkedNumbers) {
  // Stitch: fish_01 ends at (100, 100) heading (2, 0); fish_02 starts 10 frames
  // later at (121, 100) with the same heading; appearances 0.1 apart.
  auto a = fx::fish("fish_01").run(0, 3, 94.0, 100.0, 2.0, 0.0);
  auto b = fx::fish("fish_02").run(13, 16, 121.0, 100.0, 2.0, 0.0);
  a.mark({3}, "appearance_0", 0.2);
  b.mark({13}, "appearance_0", 0.3);
  const Value stitch = ia::analyze_identity_artifact(fx::document({a, b}));
  const auto& cands = stitch["trackletGraph"]["candidates"];
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(zorvela::json::dumps(cands[0]),
            R"({"fromTrackletId": "fish_01:t001", "toTrackletId": "fish_02:t001", "fromIdentityId": "fish_01", )"
            R"("toIdentityId": "fish_02", "crossIdentity": true, "gapFrames": 10, "predictedDistancePx": 1.0, )"
            R"("directionPenalty": 0.0, "appearancePenalty": 0.1, "stitchCost": 0.0424, "stitchConfidence": 0.9593, )"
            R"("candidateKind": "possible_identity_swap"})");
  const auto& stitch_target = stitch["reviewTargets"][0];
  EXPECT_EQ(stitch_target["reason"], "possible_cross_identity_stitch");
  EXPECT_EQ(stitch_target["frame"], 13);
  EXPECT_EQ(stitch_target["priorityScore"], 81.54);  // 85 x 0.9593

  // Reliability: coverage 80.0, 2 gaps, 3 tracklets, 10 risk frames, 5
  // ambiguous rows, 1 anti-swap row, mean cost 0.5.
  auto r = fx::fish("fish_01");
  r.run(0, 29, 10, 10).run(40, 69, 10, 10).run(80, 99, 10, 10);
  for (auto& row : r.rows) row["assignment_cost"] = 0.5;
  r.mark({1, 2, 3, 4, 5}, "identity_ambiguity", true).mark({6}, "anti_swap_corrected", true);
  r.mark({7, 8, 9, 10}, "swap_risk", true);
  const Value rel = ia::analyze_identity_artifact(fx::document({r}));
  EXPECT_EQ(zorvela::json::dumps(rel["identitySummaries"][0]),
            R"({"identityId": "fish_01", "rowCount": 80, "firstFrame": 0, "lastFrame": 99, "trackletCount": 3, )"
            R"("coveragePct": 80.0, "gapCount": 2, "maxGapFrames": 10, "riskFrameCount": 10, )"
            R"("ambiguousAssignmentCount": 5, "antiSwapCorrectionCount": 1, "meanAssignmentCost": 0.5, )"
            R"("reliabilityScore": 39.6})");
  EXPECT_EQ(rel["overallReliabilityScore"], 39.6);

  // Coverage: frames 10, 11, 14, 15, 20 of the span 10..20.
  auto c = fx::fish("fish_01");
  for (int f : {10, 11, 14, 15, 20}) c.at(f, 5, 5);
  const Value cov = ia::analyze_identity_artifact(fx::document({c}));
  EXPECT_EQ((*summary_of(cov, "fish_01"))["coveragePct"], 45.45);
  EXPECT_EQ((*summary_of(cov, "fish_01"))["gapCount"], 2);
  EXPECT_EQ((*summary_of(cov, "fish_01"))["maxGapFrames"], 4);

  // Crossings at 12.5, 0.0, 30.0 and 45.0 px score 67.5, 80.0, 50 and 50.
  auto p = fx::fish("fish_01").at(0, 0, 0).at(1, 0, 0).at(2, 0, 0).at(3, 0, 0);
  auto q = fx::fish("fish_02").at(0, 12.5, 0).at(1, 0, 0).at(2, 30, 0).at(3, 45, 0);
  const Value cross = ia::analyze_identity_artifact(fx::document({p, q}), expecting(std::nullopt, 45.0));
  EXPECT_EQ(cross["crossingEvents"]["eventCount"], 4);
  std::map<std::int64_t, std::string> scores;
  for (const auto& t : cross["reviewTargets"])
    if (t["reason"] == "close_identity_crossing")
      scores[t["frame"].get<std::int64_t>()] = zorvela::json::dumps(t["priorityScore"]);
  EXPECT_EQ(scores, (std::map<std::int64_t, std::string>{{0, "67.5"}, {1, "80.0"}, {2, "50"}, {3, "50"}}));
  EXPECT_EQ(zorvela::json::dumps(cross["crossingEvents"]["events"][0]),
            R"({"frame": 0, "identityIds": ["fish_01", "fish_02"], "distancePx": 12.5, "riskFlags": []})");
  EXPECT_EQ(cross["reviewTargets"][0]["frame"], 1);  // highest score first
  EXPECT_EQ(cross["reviewTargets"][0]["riskFlags"], J(R"(["close_crossing"])"));
}

TEST(IdentityAuditReport, ReliabilityDoesNotFallWithSessionLengthAlone) {
  // One fish, equally clean at every length: a one-frame gap every 600 frames
  // (from frame 300), so a new tracklet each time, and one anti-swap row a
  // minute (1800 frames). A minute of it costs 3 gaps, 3 tracklets, 1 risk
  // frame and 1 correction: 100 - 10.5 - 9 - 1.8 - 6.
  const std::string low = "Identity reliability score is low; use group-level statistics or manual review.";
  for (std::int64_t frames : {1800, 9000, 54000}) {
    auto f = fx::fish("fish_01");
    std::int64_t from = 0;
    for (std::int64_t gap = 300; gap < frames; gap += 600) f.run(from, gap - 1, 10, 10), from = gap + 1;
    f.run(from, frames - 1, 10, 10);
    for (auto& r : f.rows)
      if (r["frame"].get<std::int64_t>() % 1800 == 10) r["anti_swap_corrected"] = true;
    const Value r = ia::analyze_identity_artifact(fx::document({f}));
    const Value& s = r["identitySummaries"][0];
    EXPECT_EQ(s["gapCount"], frames / 600) << frames;
    EXPECT_EQ(s["antiSwapCorrectionCount"], frames / 1800) << frames;
    EXPECT_EQ(r["overallReliabilityScore"], 72.7) << frames;
    EXPECT_EQ(r["publicationGate"]["blockers"], Value(std::vector<std::string>{})) << frames;
  }
}

TEST(IdentityAuditReport, PublicationGate) {
  struct Case {
    const char* name;
    Value doc;
    std::optional<std::int64_t> expected;
    const char* status;
    double reported;
    std::vector<std::string> blockers, cautions;
  };
  const std::string low = "Identity reliability score is low; use group-level statistics or manual review.";
  const std::string moderate = "Identity reliability is moderate; report identity uncertainty in exported results.";
  const std::string mismatch = "Observed identity count does not match expected animal count.";
  const std::string under = "Some frames have fewer visible identities than the configured animal count.";

  auto perfect = [](const std::string& id, double y, std::int64_t last) { return fx::fish(id).run(0, last, 50, y); };
  // 12 swap-risk frames and a mean cost of 0.6 give 70.0 (85.0 with a perfect partner).
  auto seventy = perfect("fish_02", 300, 40);
  for (auto& row : seventy.rows) row["assignment_cost"] = 0.6;
  seventy.mark({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "swap_risk", true);
  // Every row costly (risk 35 and cost 14) and 5 ambiguous rows: 40.0.
  auto forty = perfect("fish_02", 300, 40);
  for (auto& row : forty.rows) row["assignment_cost"] = 1.0;
  forty.mark({1, 2, 3, 4, 5}, "identity_ambiguity", true);
  // Coverage 58 of 107 frames, capped risk, ambiguity and cost: 9.99, so the
  // mean of 100, 100 and 9.99 is 69.9967.
  auto low_one = fx::fish("fish_03").run(0, 57, 50, 500);
  for (auto& row : low_one.rows) row["assignment_cost"] = 2.0;
  low_one.mark({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "identity_ambiguity", true);

  std::vector<Case> cases;
  cases.push_back({"empty", fx::document({}), std::nullopt, "blocked", 0.0, {low}, {}});
  cases.push_back({"empty expecting 3", fx::document({}), 3, "blocked", 0.0, {mismatch, low}, {under}});
  cases.push_back({"70.0", fx::document({seventy}), std::nullopt, "caution", 70.0, {}, {moderate}});
  cases.push_back({"85.0", fx::document({perfect("fish_01", 100, 40), seventy}), std::nullopt, "pass", 85.0, {}, {}});
  cases.push_back(
      {"mean 70.0", fx::document({perfect("fish_01", 100, 40), forty}), std::nullopt, "caution", 70.0, {}, {moderate}});
  cases.push_back({"69.996",
                   fx::document({perfect("fish_01", 100, 106), perfect("fish_02", 300, 106), low_one}),
                   std::nullopt,
                   "blocked",
                   70.0,
                   {low},
                   {}});
  cases.push_back(
      {"count mismatch", fx::document({perfect("fish_01", 100, 40)}), 2, "blocked", 100.0, {mismatch}, {under}});
  for (const auto& c : cases) {
    const Value r = ia::analyze_identity_artifact(c.doc, expecting(c.expected));
    const auto& gate = r["publicationGate"];
    EXPECT_EQ(gate["status"], c.status) << c.name;
    EXPECT_EQ(r["overallReliabilityScore"], c.reported) << c.name;
    EXPECT_EQ(gate["blockers"], Value(c.blockers)) << c.name;
    EXPECT_EQ(gate["cautions"], Value(c.cautions)) << c.name;
  }

  const Value empty = ia::analyze_identity_artifact(fx::document({}), expecting(3));
  EXPECT_EQ(empty["visibility"],
            J(R"({"underExpectedFrameCount": 1, "underExpectedFrames": [0], "meanVisibleIdentityCount": 0.0})"));
  EXPECT_EQ(empty["frameSpan"], J(R"({"startFrame": 0, "endFrame": 0, "frameCount": 0})"));
  EXPECT_EQ(zorvela::json::dumps(empty["crossingEvents"]),
            R"({"occlusionDistancePx": 24.0, "eventCount": 0, "events": []})");
}

TEST(IdentityAuditReport, SettingsVisibilityAndOrder) {
  // Frames 12 and 13 missing from both identities; fish_10 sorts before fish_2.
  auto a = fx::fish("fish_2").run(10, 11, 0, 0).run(14, 19, 0, 0);
  auto b = fx::fish("fish_10").run(10, 11, 100, 0).run(14, 19, 100, 0);
  const Value doc = fx::document({a, b}, J(R"({"expectedAnimalCount": 2, "occlusionDistancePx": 0})"));
  const Value before = doc;
  const Value r = ia::analyze_identity_artifact(doc);
  EXPECT_EQ(doc, before);
  EXPECT_EQ(r["expectedAnimalCount"], 2);
  EXPECT_EQ(r["crossingEvents"]["occlusionDistancePx"], 24.0);
  EXPECT_EQ(r["frameSpan"], J(R"({"startFrame": 10, "endFrame": 19, "frameCount": 10})"));
  EXPECT_EQ(r["visibility"]["underExpectedFrames"], J("[12, 13]"));
  EXPECT_EQ(r["visibility"]["meanVisibleIdentityCount"], 1.6);
  EXPECT_EQ(r["identitySummaries"][0]["identityId"], "fish_10");
  EXPECT_EQ(r["tracklets"][0]["trackletId"], "fish_10:t001");
  EXPECT_FALSE(r["tracklets"][0].contains("_rows"));
  EXPECT_EQ(r["tracklets"][0].size(), 11u);
  std::vector<std::string> kinds;
  for (const auto& c : r["trackletGraph"]["candidates"]) kinds.push_back(c["candidateKind"]);
  // Within-identity links cost less than the 100 px jumps to the other fish.
  EXPECT_EQ(kinds, (std::vector<std::string>{"within_identity_gap", "within_identity_gap", "possible_identity_swap",
                                             "possible_identity_swap"}));
  EXPECT_EQ(r["trackletGraph"]["crossIdentityCandidateCount"], 2);

  // Passed by name, 0 stays 0 and switches the count checks off.
  const Value zero = ia::analyze_identity_artifact(doc, expecting(0, 0.0));
  EXPECT_EQ(zero["expectedAnimalCount"], 0);
  EXPECT_EQ(zero["crossingEvents"]["occlusionDistancePx"], 0.0);
  EXPECT_EQ(zero["visibility"]["underExpectedFrameCount"], 0);
  // An array in place of the configuration counts as none.
  Value odd = doc;
  odd["trackingConfig"] = Value::array();
  const Value none = ia::analyze_identity_artifact(odd);
  EXPECT_TRUE(none["expectedAnimalCount"].is_null());

  // A corrupt frame number far away: the count covers the whole span, the
  // list its first 250 frames.
  auto far = fx::fish("fish_01").run(0, 4, 0, 0).at(1000000000, 0, 0);
  const Value big = ia::analyze_identity_artifact(fx::document({far}), expecting(1));
  EXPECT_EQ(big["visibility"]["underExpectedFrameCount"], 1000000000 - 5);
  EXPECT_EQ(big["visibility"]["underExpectedFrames"].size(), 250u);
  EXPECT_EQ(big["visibility"]["underExpectedFrames"][0], 5);
}

TEST(IdentityAuditReport, ReviewTargetsMergeAndRank) {
  auto a = fx::fish("A").run(0, 9, 0, 0);
  auto b = fx::fish("B").run(0, 9, 500, 0);
  a.mark({5}, "swap_risk", true);
  b.mark({2}, "identity_ambiguity", true).mark({2}, "anti_swap_corrected", true);
  a.at(5, 0, 1, J(R"({"swap_risk": true})"));  // a second flagged row in frame 5 merges
  const Value r = ia::analyze_identity_artifact(fx::document({a, b}));
  const auto& t = r["reviewTargets"];
  // Two rows of A in frame 5 also make a crossing of A with itself.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(
      zorvela::json::dumps(t[0]),
      R"({"frame": 2, "windowStartFrame": 0, "windowEndFrame": 22, "identityIds": ["B"], "reason": "identity_risk_flags", )"
      R"("riskFlags": ["ambiguous_assignment", "anti_swap_corrected"], "priorityScore": 110})");
  EXPECT_EQ(t[1]["reason"], "close_identity_crossing");
  EXPECT_EQ(t[1]["identityIds"], J(R"(["A", "A"])"));
  EXPECT_EQ(t[1]["riskFlags"], J(R"(["swap_risk"])"));
  EXPECT_EQ(t[1]["priorityScore"], 79.0);
  EXPECT_EQ(t[2]["priorityScore"], 60);
  EXPECT_EQ(t[2]["frame"], 5);
}

// Entries by frame, then as added, whether the rows come in frame order (as
// the readers hand them over) or not: checked against a stable sort of all.
TEST(IdentityAuditReport, FramePositionsStandByFrameThenAsAdded) {
  for (const bool in_order : {true, false}) {
    ia::ByIdentity by;
    const auto add = [&](const std::string& id, std::int64_t frame, double x) {
      ia::Row r;
      r.frame = frame;
      r.xy = ia::Point{x, 0.0};
      auto& e = by.get(id);
      e.rows.push_back(by.add_row(std::move(r)));
    };
    // fish_b starts first and has two rows at frame 4; fish_c only at 3 and 9.
    for (std::int64_t f : {2, 3, 4, 4, 5}) add("fish_b", f, 10.0 * static_cast<double>(f));
    for (std::int64_t f : {1, 4, 5, 9}) add("fish_a", f, 10.0 * static_cast<double>(f) + 1.0);
    for (std::int64_t f : {3, 9}) add("fish_c", f, 10.0 * static_cast<double>(f) + 2.0);
    if (!in_order) std::swap(by.entries[1].rows[0], by.entries[1].rows[3]);
    std::vector<std::tuple<std::int64_t, std::size_t, const ia::Row*>> expected;
    for (std::size_t i = 0; i < by.entries.size(); ++i)
      for (const ia::Row* r : by.entries[i].rows) expected.emplace_back(r->frame, i, r);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    std::vector<std::tuple<std::int64_t, std::size_t, const ia::Row*>> got;
    for (const auto& p : ia::frame_positions(by)) got.emplace_back(p.frame, p.identity, p.row);
    EXPECT_EQ(got, expected) << in_order;

    // Every pair within 3 px at frames 3, 4, 5 and 9, left and right as the entries stand.
    std::vector<std::string> events;
    for (const auto& e : ia::crossing_events(by, 3.0))
      events.push_back(std::to_string(e.frame) + ":" + e.left_id + "," + e.right_id);
    EXPECT_EQ(events, (std::vector<std::string>{"3:fish_b,fish_c", "4:fish_b,fish_b", "4:fish_b,fish_a",
                                                "4:fish_b,fish_a", "5:fish_b,fish_a", "9:fish_a,fish_c"}))
        << in_order;
  }
}

// A long session's audit holds little beyond the rows it is handed: its
// walk over the frames keeps one frame's entries, not a sorted copy of
// every row (with the sort's room, some 36 bytes a row).
TEST(IdentityAuditReport, ALongSessionsAnalysisHoldsLittleBeyondItsRows) {
  constexpr std::int64_t kFrames = 40000;
  constexpr int kFish = 8;
  ia::ByIdentity by;
  for (int k = 0; k < kFish; ++k) {
    auto& e = by.get("fish_0" + std::to_string(k + 1));
    e.rows.reserve(kFrames);
    for (std::int64_t f = 1; f <= kFrames; ++f) {
      ia::Row r;
      r.frame = f;
      r.xy = ia::Point{100.0 * k + static_cast<double>(f % 7), 50.0};
      r.assignment_cost = 0.1;
      e.rows.push_back(by.add_row(std::move(r)));
    }
  }
  const auto kb = [](const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key)));
    return -1.0;
  };
  // The peak from here on.
  ASSERT_TRUE(static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"));
  const double before = kb("VmRSS:");
  const Value doc = fx::document({});
  const Value report = ia::analyze_identity_rows(std::move(by), doc, expecting(kFish));
  const double per_row = 1024.0 * (kb("VmHWM:") - before) / static_cast<double>(kFrames * kFish);
  EXPECT_EQ(report["visibility"]["underExpectedFrameCount"], 0);
  EXPECT_EQ(report["visibility"]["meanVisibleIdentityCount"], 8.0);
  EXPECT_EQ(report["tracklets"].size(), static_cast<std::size_t>(kFish));
  EXPECT_LT(per_row, 16.0);
}
