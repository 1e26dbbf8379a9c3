/*
 * Checks the body-state entries and the ledger built from them, using a real manifest file in a
 * temporary folder. The ledger test calls the upsert four times on one file, so each group of
 * checks rests on the entries stored before it.
 */
#include "body_state_bench_ledger/body_state_bench_ledger.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace zorvela::body_state_bench_ledger {
namespace {

using json::Value;
using testing::read_text;
using testing::TempDir;

// The identity benchmark request is always present as a decoy naming idt. The body-state request
// is added only for non-empty text, so "" means no request at all, while "{}" means one without a
// tool list.
Value task_with(const std::string& execution_json) {
  Value task = Value::object();
  task["video_ident"] = "v1";
  task["external_identity_benchmark_execution_request_json"] = R"({"dispatchToolIds": ["idt"]})";
  if (!execution_json.empty()) task["body_state_enrichment_benchmark_execution_request_json"] = execution_json;
  return task;
}

TEST(BodyStateEntry, ReadsOnlyItsOwnRequests) {
  // The tool is named in the identity request only, so a null result shows that the other request
  // is not consulted.
  EXPECT_TRUE(
      build_body_state_enrichment_benchmark_result_entry(task_with(""), Value::object(), "imported", "idt").is_null());
  auto e = build_body_state_enrichment_benchmark_result_entry(
      task_with(R"({"dispatchToolIds": ["dlc"]})"),
      json::loads(R"({"finishedAt": "F", "errorMessage": " stopped ", "detail": "cancelled"})"), "failed", "zebrazoom",
      false);
  EXPECT_EQ(e["resultVersion"], "zorvela-body-state-enrichment-benchmark-result-v1");
  // The request has no runId, so the id is made from the tool and the telemetry's finish stamp:
  // zebrazoom and F give zebrazoom:F.
  EXPECT_EQ(e["runId"], "zebrazoom:F");
  EXPECT_EQ(e["expectedByBenchmark"], false);
  EXPECT_EQ(e["unexpectedTool"], true);
  EXPECT_EQ(e["errorMessage"], "stopped");
  EXPECT_EQ(e["detail"], "cancelled");
  EXPECT_EQ(e["primarySummary"], "Body-state benchmark result for zebrazoom is failed.");
  // Both the telemetry and the argument carry a detail here, and the argument wins. In the case
  // above no argument was given, so the telemetry's text was used.
  auto with_code = build_body_state_enrichment_benchmark_result_entry(
      task_with("{}"), json::loads(R"({"detail": {"x": 1}})"), "failed", "zebrazoom", false,
      json::loads(R"({"returnCode": 2})"));
  EXPECT_EQ(with_code["detail"], json::loads(R"({"returnCode": 2})"));
  // Without a list of dispatched tools there is nothing to measure against, so the tool does not
  // count as unexpected.
  EXPECT_EQ(with_code["unexpectedTool"], false);
}

TEST(BodyStateLedger, ImportedAndFailedThenTheFailureIsReplaced) {
  TempDir dir;
  auto path = dir / "v1.analysis.json";
  const Value task = task_with(R"({"dispatchToolIds": ["a", "b"]})");
  auto entry = [&](const char* tool, const char* status) {
    return build_body_state_enrichment_benchmark_result_entry(task, Value::object(), status, tool);
  };
  upsert_body_state_bench_ledger_manifest(path, task, entry("a", "imported"));
  upsert_body_state_bench_ledger_manifest(path, task, entry("b", "failed"));
  Value doc = json::loads(read_text(path));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // Compares the keys in stored order, so moving a seeded field in the manifest fails the test.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"analysis_kind", "created_at", "project_id", "video_id",
                                      "body_state_enrichment_benchmark_request",
                                      "body_state_enrichment_benchmark_execution_request", "body_state_bench_ledger"}));
  EXPECT_TRUE(doc["project_id"].is_null());
  Value l = doc["body_state_bench_ledger"];
  EXPECT_EQ(l["ledgerVersion"], "zorvela-body-state-bench-ledger-v1");
  EXPECT_EQ(l["intakeStatus"], "partial_results");
  // A failed tool has not returned evidence: with a and b expected, b counts as both failed and
  // missing, and only a as returned.
  EXPECT_EQ(l["primarySummary"],
            "Body-state benchmark result ledger is partial results (expected=2, returned=1, failed=1, missing=1).");
  EXPECT_EQ(l["blockers"], json::loads(R"(["Benchmark result failures recorded for b."])"));
  EXPECT_EQ(l["cautions"], json::loads(R"(["Missing benchmark evidence for b."])"));
  EXPECT_EQ(l["nextActions"], json::loads(R"(["Return remaining expected benchmark tools before comparative review.",
                                              "Re-run or repair failed benchmark backends before archive/paper-facing claims."])"));

  upsert_body_state_bench_ledger_manifest(path, task, entry("c", "imported"));
  l = json::loads(read_text(path))["body_state_bench_ledger"];
  EXPECT_EQ(l["unexpectedToolIds"], json::loads(R"(["c"])"));
  EXPECT_EQ(l["blockers"].back(), "Unexpected benchmark evidence returned by c.");

  upsert_body_state_bench_ledger_manifest(path, task, entry("b", "imported"));
  l = json::loads(read_text(path))["body_state_bench_ledger"];
  // Upserting b again replaces its failed entry, leaving a, b and c. The failure and both next
  // actions go, but the blocker for c stays.
  EXPECT_EQ(l["entryCount"], 3);
  EXPECT_EQ(l["failedToolIds"], Value::array());
  EXPECT_EQ(l["blockers"], json::loads(R"(["Unexpected benchmark evidence returned by c."])"));
  EXPECT_EQ(l["nextActions"], Value::array());
}

}  // namespace
}  // namespace zorvela::body_state_bench_ledger
