/*
 * Checks how a telemetry record is built from a task and its run arguments, how its duration comes
 * from two stamps, and how the record is merged into a manifest on disk. The first test feeds
 * stamp pairs straight to the duration function, the second reads a built record field by field,
 * and the third updates a manifest twice and reads it back. Key order is compared as well as
 * content, so adding or moving a field means changing the expected lists here.
 */
#include "body_state_telemetry/body_state_telemetry.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace zorvela::body_state_telemetry {
namespace {

using json::Value;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A null ms means that no duration can be given, as when the finish lies before the start, a stamp
// is not text or has stray spaces, or the date does not exist. Zone offsets are applied before
// subtracting: 12:00 at +02:00 is 10:00 at +00:00, so a finish at 10:00:00.250+00:00 gives 250.
// Halves of a millisecond go to the even neighbour: 1.5 and 2.5 both give 2, and 0.5 gives 0.
TEST(DurationMs, StampPairs) {
  struct Case {
    Value start, finish, ms;
  } cases[] = {
      {"2026-01-01T10:00:00+00:00", "2026-01-01T10:00:00+00:00", 0},
      {"2026-01-01T10:00:01+00:00", "2026-01-01T10:00:00+00:00", nullptr},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:01+00:00", 1000},
      {"2026-01-01T12:00:00+02:00", "2026-01-01T10:00:00.250+00:00", 250},
      {"2026-01-01T10:00:00", "2026-01-01T10:00:00.0015", 2},
      {"2026-01-01T10:00:00", "2026-01-01T10:00:00.0025", 2},
      {"2026-01-01T10:00:00", "2026-01-01T10:00:00.0005", 0},
      {"2026-01-01 10:00:00", "2026-01-01T10:00:01.2345", 1234},
      {"2026-01-01", "2026-01-01T00:01", 60000},
      {"2026-02-28T23:59:59", "2026-03-01", 1000},
      {"2026-01-01T10:00:00-01:30", "2026-01-01T11:30:00Z", 0},
      {" 2026-01-01T10:00:00+00:00", "2026-01-01T10:00:00+00:00", nullptr},
      {"2026-01-01T10:00:00+00:00 ", "2026-01-01T10:00:00+00:00", nullptr},
      {"", "2026-01-01T10:00:00+00:00", nullptr},
      {nullptr, "2026-01-01T10:00:00+00:00", nullptr},
      {5, "2026-01-01T10:00:00+00:00", nullptr},
      {"2026-01-01T10:00:00", "2026-01-01T10:00:01+00:00", nullptr},  // one naive, one aware
      {"2026-02-30", "2026-03-01", nullptr},
      {"2026-01-01T24:00", "2026-01-02", nullptr},
      {"2026-01-01T10:00:00.1234567", "2026-01-02", nullptr},
      {"2026-01-01T10:00:00+0100", "2026-01-02", nullptr},
      {"2026-01-01T10", "2026-01-02", nullptr},
  };
  for (const auto& c : cases) {
    auto ms = _duration_ms(c.start, c.finish);
    // An absent result becomes JSON null so that one comparison serves both kinds of case, and the
    // stamps are printed because nothing else tells which pair failed.
    EXPECT_EQ(ms ? Value(*ms) : Value(nullptr), c.ms) << c.start.dump() << " " << c.finish.dump();
  }
}

TEST(Telemetry, RecordKeysAndRequestFields) {
  Value task = Value::object();
  // Each field meets a different rule: the blank text becomes null, the padded one is trimmed to
  // "pose", and the number 3 becomes null instead of the text "3".
  task["body_state_enrichment_run_request_json"] = R"({"toolId": "  ", "taskSlot": " pose ", "runtimeKind": 3})";
  TelemetryArgs a;
  a.execution_mode = "zebrazoom_tracking";
  a.executor_tool_id = "";
  a.status = " failed ";
  // The leading space is kept in startedAt but makes the stamp unreadable, so durationMs is null
  // although the stamps lie one second apart.
  a.started_at = " 2026-01-01T00:00:00+00:00";
  a.finished_at = "2026-01-01T00:00:01+00:00";
  a.error_message = "  boom  ";
  a.detail = json::loads("[1]");
  Value r = build_body_state_telemetry(task, a);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"telemetryVersion", "recordedAt", "status", "executionMode", "executorToolId",
                                      "requested", "requestedToolId", "requestedTaskSlot", "requestedRuntimeKind",
                                      "requestedTargetRepresentation", "startedAt", "finishedAt", "durationMs",
                                      "importSourcePath", "trackArtifactPath", "errorMessage", "detail"}));
  EXPECT_EQ(r["telemetryVersion"], "zorvela-body-state-telemetry-v1");
  EXPECT_EQ(r["status"], " failed ");
  EXPECT_TRUE(r["executorToolId"].is_null());
  EXPECT_EQ(r["requested"], true);
  EXPECT_TRUE(r["requestedToolId"].is_null());
  EXPECT_EQ(r["requestedTaskSlot"], "pose");
  EXPECT_TRUE(r["requestedRuntimeKind"].is_null());
  EXPECT_EQ(r["startedAt"], " 2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(r["durationMs"].is_null());
  EXPECT_EQ(r["errorMessage"], "boom");
  EXPECT_TRUE(r["detail"].is_null());

  // A list, a number and an object behind a byte order mark do not count as a request. Nothing
  // else in the task or the arguments changes, so requested turns false because of this text
  // alone.
  for (const char* request : {"[1]", "7", "\xEF\xBB\xBF{}"}) {
    task["body_state_enrichment_run_request_json"] = request;
    Value rr = build_body_state_telemetry(task, a);
    EXPECT_EQ(rr["requested"], false) << request;
    EXPECT_TRUE(rr["requestedTaskSlot"].is_null());
  }
}

TEST(Telemetry, ManifestSeedsExtraFieldsAndRecord) {
  TempDir dir;
  auto path = dir / "tracks" / "m.json";
  Value task = Value::object();
  task["project_ident"] = " p ";
  task["tracker_profile_id"] = 5;
  task["external_tool_plan_json"] = "[1, 2]";
  task["body_state_enrichment_run_request_json"] = "\"text\"";
  task["external_tool_config_json"] = "{bad";
  // Seeds go in first, extra fields next and the record last: "override" replaces the seeded
  // project id, while the extra "lost" gives way to the record.
  upsert_body_state_telemetry_manifest(path, task, json::loads(R"({"status": "completed"})"),
                                       json::loads(R"({"engine": "zebrazoom", "project_id": "override",
                                                       "body_state_telemetry": "lost"})"));
  Value doc = json::loads(read_text(path));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "analysis_kind", "created_at", "project_id", "video_id", "tracker_profile_id", "external_tool_config",
                "external_tool_plan", "external_identity_run_request", "external_identity_benchmark_request",
                "external_identity_benchmark_execution_request", "external_behavior_handoff_request",
                "external_behavior_benchmark_execution_request", "body_state_enrichment_runtime",
                "body_state_enrichment_run_request", "body_state_enrichment_benchmark_request",
                "body_state_enrichment_benchmark_execution_request", "engine", "body_state_telemetry"}));
  EXPECT_EQ(doc["project_id"], "override");
  EXPECT_TRUE(doc["tracker_profile_id"].is_null());
  EXPECT_EQ(doc["external_tool_plan"], json::loads("[1, 2]"));
  EXPECT_EQ(doc["body_state_enrichment_run_request"], "text");
  EXPECT_TRUE(doc["external_tool_config"].is_null());
  EXPECT_EQ(doc["body_state_telemetry"], json::loads(R"({"status": "completed"})"));

  // Present seeds stay (even null and another lane's kind); the record is replaced; null is stored as null.
  write_text(path, R"({"analysis_kind": "plate", "video_id": null, "body_state_telemetry": {"old": 1}})");
  // The task now has a video id, yet the file's null must survive it, because a key that is
  // present counts as filled.
  task["video_ident"] = "v";
  upsert_body_state_telemetry_manifest(path, task, nullptr, json::loads("[1]"));
  doc = json::loads(read_text(path));
  EXPECT_EQ(doc["analysis_kind"], "plate");
  EXPECT_TRUE(doc["video_id"].is_null());
  EXPECT_TRUE(doc["body_state_telemetry"].is_null());
  EXPECT_EQ(doc.begin().key(), "analysis_kind");
  // A replaced record keeps its old place as third key; it is not moved to the end.
  EXPECT_EQ(std::next(doc.begin(), 2).key(), "body_state_telemetry");

  upsert_body_state_telemetry_manifest(std::nullopt, task, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

}  // namespace
}  // namespace zorvela::body_state_telemetry
