/*
 * Fixes the rules for reading tracking plans and batches and for writing the supervisor state. The
 * tests share one plan text, which batch_text wraps into a batch, and that batch is then placed in
 * a full state and taken through a round trip. Reading is lenient about unknown keys but strict
 * about required, repeated and wrongly typed ones, and refusals arrive as DecodeError.
 */
#include <gtest/gtest.h>

#include "records/supervisor.h"

namespace records = zorvela::records;
namespace json = zorvela::json;

namespace {

// The two targets use both accepted shapes, an object with keys and an array of seven values in
// field order. "label" and "extra" are unknown keys that must be ignored, and groupSummaries is
// left out to exercise its default.
const char* kPlan =
    R"({"projectId": "p1", "scope": "all", "groupCount": 1, "videoCount": 2, "jobCount": 2,
        "skippedTrackedCount": 0, "fingerprint": "f1", "label": "ignored",
        "targets": [{"groupId": "g", "groupName": "G", "sourceVideoId": "s1", "trackingVideoId": "v1",
                     "filename": "a.avi", "arenaName": "A", "taskData": null, "extra": 1},
                    ["g", "G", "s2", "v2", "b.avi", "A", "text"]]})";

// The extra text lands just before the closing brace, so it must be empty or begin with a comma.
std::string batch_text(const std::string& extra) {
  return R"({"batchId": "b", "projectId": "p1", "status": "running", "groupCount": 1, "totalVideos": 2,
             "totalJobs": 2, "completedJobs": 0, "failedJobs": 0, "cancelledJobs": 0, "skippedTrackedCount": 0,
             "startedAt": "s", "updatedAt": "u", "finishedAt": null, "plan": )" +
         std::string(kPlan) + extra + "}";
}

TEST(SupervisorRecords, PlanReadingRules) {
  auto plan = records::build_tracking_plan(kPlan);
  EXPECT_TRUE(plan.groupSummaries.empty());
  ASSERT_EQ(plan.targets.size(), 2u);
  EXPECT_TRUE(plan.targets[0].taskData.is_null());
  EXPECT_EQ(plan.targets[1].taskData, "text");

  // replace(1, 0, ...) inserts right after the opening brace. An absent groupSummaries is fine but
  // an explicit null is not. The empty message in the last case matches any text, so there only
  // the refusal itself counts.
  struct Case {
    std::string text, message;
  } refused[] = {
      {R"({"projectId": "p"})", "missing field `scope`"},
      {std::string(kPlan).replace(1, 0, R"("groupSummaries": null, )"), "invalid type"},
      {std::string(kPlan).replace(1, 0, R"("scope": "x", )"), "duplicate field `scope`"},
      {std::string(kPlan) + " x", ""},
  };
  for (const auto& c : refused) {
    try {
      records::build_tracking_plan(c.text);
      ADD_FAILURE() << c.text;
    } catch (const records::DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(SupervisorRecords, BatchDefaultsAndRequiredFields) {
  auto batch = records::deserialize_tracking_batch(batch_text(R"(, "fingerprint": "f", "unknown": [1])"));
  EXPECT_FALSE(batch.cancelRequested);
  EXPECT_FALSE(batch.finishedAt.has_value());
  EXPECT_FALSE(batch.currentJobIndex.has_value());
  try {
    // The nested plan has its own fingerprint "f1", which must not stand in for the batch's
    // missing one.
    records::deserialize_tracking_batch(batch_text(""));
    ADD_FAILURE();
  } catch (const records::DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("missing field `fingerprint`"), std::string::npos) << e.what();
  }

  batch.currentProgressPercent = 37.5;
  const json::Value pub = records::serialize_tracking_batch(batch);
  // The serialized batch leaves out plan and cancelRequested. The keys checked below follow
  // alphabetical order, not input order, where projectId would come second.
  EXPECT_FALSE(pub.contains("plan"));
  EXPECT_FALSE(pub.contains("cancelRequested"));
  EXPECT_EQ(pub.size(), 22u);
  EXPECT_EQ(pub.begin().key(), "batchId");
  EXPECT_EQ(std::next(pub.begin()).key(), "cancelledJobs");
  EXPECT_EQ(std::prev(pub.end()).key(), "updatedAt");
}

TEST(SupervisorRecords, StateFileIsIndentedInFieldOrderWithEveryKey) {
  records::RuntimeSupervisorData data;
  data.updatedAt = "t";
  data.revision = 1;
  auto batch = records::deserialize_tracking_batch(batch_text(R"(, "fingerprint": "f", "unknown": 1)"));
  batch.currentProgressPercent = 37.5;
  data.batches["p1"] = batch;
  records::RuntimeEvent e;
  e.revision = 1;
  e.occurredAt = "t";
  e.eventType = "tracking.batch.queued";
  e.message = "é";
  data.events.push_back(e);
  const std::string text = records::serialize_supervisor_state(data);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("{\n  \"schema\": \"zorvela-runtime-supervisor-state-v1\",\n  \"revision\": 1", 0), 0u) << text;
  EXPECT_NE(text.find("\"currentProgressPercent\": 37.5"), std::string::npos);
  // Empty optionals are written as null instead of being dropped, so the file shows every key.
  EXPECT_NE(text.find("\"lastError\": null"), std::string::npos);
  EXPECT_NE(text.find("\"jobId\": null"), std::string::npos);
  EXPECT_NE(text.find("\"message\": \"é\""), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_LT(text.find("\"events\""), text.find("\"inventoryFingerprint\""));

  auto back = records::deserialize_supervisor_state(text);
  EXPECT_EQ(records::serialize_supervisor_state(back), text);
  // inventoryFingerprint may be missing; events may not.
  json::Value v = json::loads(text);
  v.erase("inventoryFingerprint");
  EXPECT_EQ(records::deserialize_supervisor_state(json::dumps(v)).inventoryFingerprint, "");
  v.erase("events");
  // inventoryFingerprint is still absent here, but the check above showed that this is accepted,
  // so the throw is due to events.
  EXPECT_THROW(records::deserialize_supervisor_state(json::dumps(v)), records::DecodeError);
}

}  // namespace
