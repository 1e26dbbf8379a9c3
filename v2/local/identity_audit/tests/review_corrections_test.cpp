// The review's corrections (base's identity_corrections) cut and name
// tracklets as the audit does, so a ledger saved in the review is the one the
// audit applies, moving the very frames the review shows moved.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/identity_corrections.h"
#include "base/track_reader.h"
#include "doc_fixture.h"
#include "identity_audit/audit_stages.h"
#include "identity_audit/identity_audit.h"
#include "testing/support.h"

namespace ia = zorvela::identity_audit;
namespace ic = zorvela::identity_corrections;
namespace fx = zorvela::identity_audit::fixture;
namespace zt = zorvela::testing;
namespace zj = zorvela::json;
using ia::Value;

namespace {

// Three fish with gaps of one and more frames, a row whose kinematics are
// marked invalid, a doubled frame and one fish with a single row.
Value gappy_document() {
  auto a = fx::fish("fish_01").run(0, 9, 10, 10, 1, 0).gaps(10, 10).run(11, 20, 30, 10, 1, 0).run(23, 40, 50, 10);
  a.mark({15}, "kinematics_valid", false);
  auto b = fx::fish("fish_02").run(0, 5, 10, 80).at(5, 11, 80).run(6, 30, 10, 90, 0, 1).gaps(31, 33).run(34, 40, 5, 5);
  auto c = fx::fish("fish_03").at(17, 60, 60);
  return fx::document({a, b, c});
}

TEST(ReviewCorrections, TrackletsAreTheAuditsAndItsLedgerMovesTheFramesShown) {
  zt::TempDir dir;
  const Value doc = gappy_document();
  const auto track_path = dir / "v.track";
  zt::write_text(track_path, zj::dumps(doc, zj::indented()));
  const auto track = zorvela::track_reader::Track::open(track_path);
  const auto& ids = track.summary().identities;
  ASSERT_EQ(ids, (std::vector<std::string>{"fish_01", "fish_02", "fish_03"}));

  const auto rows = ia::identity_rows_from_artifact(doc);
  const auto audit = ia::tracklets_by_id(rows);
  ASSERT_EQ(audit.items.size(), 7u);
  for (const auto& t : audit.items) {
    SCOPED_TRACE(t.tracklet_id);
    const auto k = static_cast<std::uint32_t>(std::find(ids.begin(), ids.end(), t.identity_id) - ids.begin());
    for (std::int64_t f : {t.start_frame, (t.start_frame + t.end_frame) / 2, t.end_frame}) {
      const auto got = ic::tracklet_at(track, k, f);
      ASSERT_TRUE(got) << f;
      EXPECT_EQ(got->id, t.tracklet_id);
      EXPECT_EQ(got->first, t.start_frame);
      EXPECT_EQ(got->last, t.end_frame);
      EXPECT_EQ(got->rows, static_cast<std::uint64_t>(t.row_count));
    }
  }
  // All identities' tracklets of a frame at once are each one's own.
  for (std::int64_t f = 0; f <= 41; ++f) {
    const auto all = ic::tracklets_at(track, f);
    ASSERT_EQ(all.size(), ids.size());
    for (std::uint32_t k = 0; k < ids.size(); ++k) {
      const auto one = ic::tracklet_at(track, k, f);
      ASSERT_EQ(all[k].has_value(), one.has_value()) << f << " " << ids[k];
      if (one) {
        EXPECT_EQ(all[k]->id, one->id) << f;
      }
    }
  }
  // Frames an identity was not seen in hold no tracklet of it.
  for (std::int64_t f : {10, 15, 21, 22}) EXPECT_FALSE(ic::tracklet_at(track, 0, f)) << f;
  EXPECT_FALSE(ic::tracklet_at(track, 2, 16));

  // fish_02's long tracklet to fish_03 and fish_01's last to fish_02, saved
  // as the review saves them: the audit moves exactly the resolved frames.
  ic::save_reassign(track_path, ids, *ic::tracklet_at(track, 1, 12), "fish_03", 12);
  ic::save_reassign(track_path, ids, *ic::tracklet_at(track, 0, 30), "fish_02", 30);
  // And a trade saved as one write of the frames two tracklets share: fish_01's
  // (frames 16 to 20) and fish_03's single row at frame 17, frame 17 only.
  auto at17 = ic::tracklets_at(track, 17);
  ASSERT_TRUE(at17[0] && at17[2]);
  EXPECT_EQ(at17[0]->first, 16);
  at17[0]->first = at17[0]->last = 17;
  ic::save_reassigns(track_path, ids, {{*at17[0], "fish_03", true}, {*at17[2], "fish_01", true}}, 17,
                     track.summary().base);
  const auto ledger = ic::read_ledger(track_path);
  ASSERT_TRUE(ledger);
  const auto resolved = ic::resolve(track, *ledger);
  ASSERT_EQ(resolved.size(), 4u);
  const auto [corrected, report] = ia::apply_identity_correction_ledger(doc, *ledger);
  EXPECT_EQ(report["appliedOperationCount"], 4);
  for (const auto& c : resolved) {
    SCOPED_TRACE(c.tracklet.id);
    std::vector<std::int64_t> moved;
    for (const auto& e : corrected["identities"])
      if (e["identityId"] == c.target)
        for (const auto& r : e["track_data"])
          if (zj::member(r, "identity_correction_operation_id") == c.operation_id) moved.push_back(r["frame"]);
    ASSERT_EQ(moved.size(), c.tracklet.rows);
    EXPECT_EQ(moved.front(), c.tracklet.first);
    EXPECT_EQ(moved.back(), c.tracklet.last);
  }
  // Only fish_01's is a part of its tracklet: its frames 16, 18 to 20 stay
  // its own, frame 17 went to fish_03.
  EXPECT_EQ(std::count_if(resolved.begin(), resolved.end(), [](const ic::Correction& c) { return c.part; }), 1);
  std::vector<std::int64_t> kept;
  for (const auto& e : corrected["identities"]) {
    if (e["identityId"] != "fish_01") continue;
    for (const auto& r : e["track_data"])
      if (r["frame"] >= 16 && r["frame"] <= 20 && !zj::member(r, "identity_correction_applied").is_boolean())
        kept.push_back(r["frame"]);
  }
  EXPECT_EQ(kept, (std::vector<std::int64_t>{16, 18, 19, 20}));
}

// A correction at a frame mends the animal's run: its tracklet there and
// those joined to it across gaps of one frame (a gap row, or a row whose
// kinematics are invalid), each under the audit's own tracklet id, so the
// audit applies one saved correction to every frame of the run.
TEST(ReviewCorrections, ACorrectionMendsTheRunAcrossOneFrameGaps) {
  zt::TempDir dir;
  const Value doc = gappy_document();
  const auto track_path = dir / "v.track";
  zt::write_text(track_path, zj::dumps(doc, zj::indented()));
  const auto track = zorvela::track_reader::Track::open(track_path);
  const auto& ids = track.summary().identities;
  struct Case {
    std::uint32_t identity;
    std::int64_t frame;
    std::vector<std::string> run;
  } cases[] = {
      // fish_01: 0-9, gap row 10, 11-14, invalid 15, 16-20, two frames missing, 23-40
      {0, 0, {"fish_01:t001", "fish_01:t002", "fish_01:t003"}},
      {0, 12, {"fish_01:t001", "fish_01:t002", "fish_01:t003"}},
      {0, 20, {"fish_01:t001", "fish_01:t002", "fish_01:t003"}},
      {0, 10, {}},
      {0, 15, {}},
      {0, 22, {}},
      {0, 30, {"fish_01:t004"}},
      // fish_02: 0-30 (frame 5 twice), three frames missing, 34-40
      {1, 5, {"fish_02:t001"}},
      {1, 35, {"fish_02:t002"}},
      {2, 17, {"fish_03:t001"}},
      {2, 16, {}},
  };
  for (const auto& c : cases) {
    const auto runs = ic::runs_at(track, c.frame);
    ASSERT_EQ(runs.size(), ids.size());
    std::vector<std::string> got;
    for (const auto& t : runs[c.identity]) got.push_back(t.id);
    EXPECT_EQ(got, c.run) << ids[c.identity] << " at " << c.frame;
  }
  // Every run holds the tracklet the frame lies in, whole.
  for (std::int64_t f = 0; f <= 41; ++f) {
    const auto runs = ic::runs_at(track, f);
    const auto here = ic::tracklets_at(track, f);
    for (std::uint32_t k = 0; k < ids.size(); ++k) {
      ASSERT_EQ(runs[k].empty(), !here[k]) << f << " " << ids[k];
      if (!here[k]) continue;
      EXPECT_TRUE(std::any_of(runs[k].begin(), runs[k].end(), [&](const ic::Tracklet& t) {
        return t.id == here[k]->id && t.first == here[k]->first && t.last == here[k]->last && t.rows == here[k]->rows;
      })) << f;
    }
  }

  // fish_01's run saved at frame 12 as one write: the audit moves all of it.
  std::vector<ic::Reassign> moves;
  const auto at12 = ic::runs_at(track, 12);
  for (const auto& t : at12[0]) moves.push_back({t, "fish_03"});
  ic::save_reassigns(track_path, ids, moves, 12, track.summary().base);
  const auto [corrected, report] = ia::apply_identity_correction_ledger(doc, *ic::read_ledger(track_path));
  EXPECT_EQ(report["appliedOperationCount"], 3);
  std::vector<std::int64_t> moved;
  for (const auto& e : corrected["identities"])
    if (e["identityId"] == "fish_03")
      for (const auto& r : e["track_data"])
        if (zj::member(r, "identity_correction_applied") == true) moved.push_back(r["frame"]);
  std::vector<std::int64_t> want;
  for (std::int64_t f = 0; f <= 20; ++f)
    if (f != 10 && f != 15) want.push_back(f);
  EXPECT_EQ(moved, want);
}

// A row far past the others (frame 9e15) makes a tracklet of its own, found
// and resolved at once: the walk goes over the frames that hold rows, not
// every frame up to the last.
TEST(ReviewCorrections, AFarFrameCostsItsRowsNotTheFramesBetween) {
  zt::TempDir dir;
  constexpr std::int64_t far = 9'000'000'000'000'000;
  const Value doc = fx::document({fx::fish("fish_01").run(0, 7, 10, 10, 1, 0).at(far, 40, 40),
                                  fx::fish("fish_02").run(0, 3, 80, 80).at(far + 1, 50, 50)});
  const auto track_path = dir / "v.track";
  zt::write_text(track_path, zj::dumps(doc));
  const auto track = zorvela::track_reader::Track::open(track_path);
  const auto started = std::chrono::steady_clock::now();
  const auto at_far = ic::tracklet_at(track, 0, far);
  ASSERT_TRUE(at_far);
  EXPECT_EQ(at_far->id, "fish_01:t002");
  EXPECT_EQ(at_far->first, far);
  EXPECT_EQ(at_far->rows, 1u);
  EXPECT_FALSE(ic::tracklet_at(track, 0, far - 1));
  EXPECT_FALSE(ic::tracklet_at(track, 1, far));
  ASSERT_TRUE(ic::tracklet_at(track, 0, 5));
  ic::save_reassign(track_path, track.summary().identities, *at_far, "fish_02", far);
  const auto resolved = ic::resolve(track, *ic::read_ledger(track_path));
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].tracklet.first, far);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A ledger whose frames lie at the ends of the 64-bit range (a damaged one)
// in a track counted from 1: the frames named are taken as reaching past the
// tracklet's, which moves whole, instead of wrapping round and moving none.
TEST(ReviewCorrections, FramesAtTheEndsOfTheRangeMoveTheWholeTracklet) {
  zt::TempDir dir;
  const Value doc = fx::document({fx::fish("fish_01").run(1, 7, 10, 10, 1, 0), fx::fish("fish_02").run(1, 7, 80, 80)});
  const auto track_path = dir / "v.track";
  zt::write_text(track_path, zj::dumps(doc));
  const auto track = zorvela::track_reader::Track::open(track_path);
  ASSERT_EQ(track.summary().base, 1);
  const Value ledger = zj::loads(R"({"operations": [{"operationId": "op-1", "status": "approved",
      "operationType": "reassign_tracklet_identity", "toTrackletId": "fish_01:t001", "targetIdentityId": "fish_02",
      "startFrame": -9223372036854775808, "endFrame": 9223372036854775807}]})");
  const auto resolved = ic::resolve(track, ledger);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].tracklet.first, 0);
  EXPECT_EQ(resolved[0].tracklet.last, 6);
}

}  // namespace
