/*
 * Checks how a benchmark result becomes a ledger entry and how entries gather in an analysis
 * manifest on disk. The first tests build entries from a task and telemetry and look at the
 * returned JSON. The ledger tests pass such entries to the upsert, then read the file back to
 * check merging, order, status and the lists of tools. Each ledger test works in its own temporary
 * folder, and the order of upserts within a test matters, since each one builds on the file the
 * last one left.
 */
#include "identity_bench_ledger/identity_bench_ledger.h"

#include <gtest/gtest.h>

#include "common/analysis_manifest.h"
#include "testing/support.h"

namespace zorvela::identity_bench_ledger {
namespace {

using json::Value;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The requests go in as JSON text inside a string, not as objects, because that is the form the
// entry builder reads. An empty benchmark text leaves its key out altogether. The blanks around p1
// let a later test see that the manifest stores the trimmed id.
Value task_with(const std::string& execution_json, const std::string& benchmark_json = "") {
  Value task = Value::object();
  task["project_ident"] = " p1 ";
  task["video_ident"] = "v1";
  if (!benchmark_json.empty()) task["external_identity_benchmark_request_json"] = benchmark_json;
  task["external_identity_benchmark_execution_request_json"] = execution_json;
  return task;
}

Value telemetry(const std::string& json_text) { return json::loads(json_text); }

// Keeps the object's own order, so comparing the result with a list also fixes the order in which
// keys are written.
std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(IdentityEntry, NothingWithoutAnExecutionRequest) {
  // The request is given here as an object instead of text, which counts as no request.
  Value direct = Value::object();
  direct["external_identity_benchmark_execution_request_json"] = json::loads(R"({"executionStatus": "x"})");
  // Absent, empty, blank, cut short, not an object, led by a byte order mark, or not text: each
  // gives a null entry rather than an exception, so a caller can pass the result on without
  // checking the task first.
  const Value tasks[] = {Value::object(),
                         task_with(""),
                         task_with("   "),
                         task_with("{\"a\": "),
                         task_with("[1]"),
                         task_with("\xEF\xBB\xBF{}"),
                         direct};
  for (const auto& task : tasks)
    EXPECT_TRUE(
        build_external_identity_benchmark_result_entry(task, Value::object(), "imported", "idtracker").is_null())
        << task.dump();
}

TEST(IdentityEntry, KeysFallbacksAndSummary) {
  const Value task = task_with(R"({"executionStatus": " dispatched ", "dispatchToolIds": [" a ", "a", 5, ""]})",
                               R"({"requestStatus": "benchmark_comparison"})");
  // The tool id argument is blank, so the telemetry's executorToolId is used, trimmed to "a". It
  // then matches the expected tools, whose list holds the same id with blanks, a duplicate, a
  // number and an empty text.
  auto e = build_external_identity_benchmark_result_entry(
      task, telemetry(R"({"executorToolId": " a ", "finishedAt": "F", "recordedAt": "R", "durationMs": 1500,
                         "executionMode": "external_identity_import", "startedAt": " S ", "detail": [1],
                         "errorMessage": "  ", "importSourcePath": " /x "})"),
      "imported", "  ");
  EXPECT_EQ(keys_of(e),
            (std::vector<std::string>{"resultVersion", "runId", "toolId", "requestStatus", "executionStatus",
                                      "resultStatus", "expectedByBenchmark", "unexpectedTool", "imported",
                                      "executionMode", "startedAt", "finishedAt", "durationMs", "importSourcePath",
                                      "trackArtifactPath", "errorMessage", "detail", "primarySummary"}));
  EXPECT_EQ(e["resultVersion"], "zorvela-external-identity-benchmark-result-v1");
  // The run id is the tool and the finish time. The recorded time R steps in only when finishedAt
  // is absent, as in the "r:R" case below.
  EXPECT_EQ(e["runId"], "a:F");
  EXPECT_EQ(e["toolId"], "a");
  EXPECT_EQ(e["requestStatus"], "benchmark_comparison");
  EXPECT_EQ(e["executionStatus"], "dispatched");
  EXPECT_EQ(e["expectedByBenchmark"], true);
  EXPECT_EQ(e["unexpectedTool"], false);
  EXPECT_EQ(e["imported"], true);
  EXPECT_EQ(e["startedAt"], "S");
  EXPECT_EQ(e["durationMs"], 1500);
  EXPECT_EQ(e["importSourcePath"], "/x");
  // A message of blanks becomes null, so readers need test for only one kind of empty.
  EXPECT_TRUE(e["errorMessage"].is_null());
  EXPECT_EQ(e["detail"], json::loads("[1]"));  // the caller gave none: the telemetry's value, whatever its kind
  EXPECT_EQ(e["primarySummary"], "External identity benchmark result for a is imported.");

  struct Case {
    const char* telemetry;
    Value tool_id, result_status, imported, detail;
    const char* run_id_prefix;
    Value tool, status, imported_out, duration;
    const char* summary;
  } cases[] = {
      {R"({"requestedToolId": "r", "recordedAt": "R", "durationMs": 1500.5})", nullptr, " imported ", 1, nullptr, "r:R",
       "r", "imported", true, 1500.5, "External identity benchmark result for r is imported."},
      {R"({"durationMs": "1500"})", nullptr, nullptr, nullptr, nullptr, "unknown:", nullptr, "awaiting_results", false,
       nullptr, "External identity benchmark result for unknown tool is awaiting results."},
      {R"({"executorToolId": "A", "finishedAt": "F", "durationMs": true})", nullptr, "partial_results", nullptr,
       json::loads(R"({"k": 1})"), "A:F", "A", "partial_results", false, true,
       "External identity benchmark result for A is partial results."},
      {R"({"executorToolId": "a", "finishedAt": "F"})", nullptr, "imported", false, nullptr, "a:F", "a", "imported",
       false, nullptr, "External identity benchmark result for a is imported."},
  };
  for (const auto& c : cases) {
    // The imported argument is judged by truth, so 1 gives true, and an explicit false holds even
    // when the status says imported.
    auto entry = build_external_identity_benchmark_result_entry(task, telemetry(c.telemetry), c.result_status,
                                                                c.tool_id, c.imported, c.detail);
    // Checks only the start of the run id, because the case without finishedAt and recordedAt
    // gives no time to compare the rest with.
    EXPECT_EQ(entry["runId"].get<std::string>().rfind(c.run_id_prefix, 0), 0u) << c.telemetry;
    EXPECT_EQ(entry["toolId"], c.tool) << c.telemetry;
    EXPECT_EQ(entry["resultStatus"], c.status) << c.telemetry;
    EXPECT_EQ(entry["imported"], c.imported_out) << c.telemetry;
    EXPECT_EQ(entry["durationMs"], c.duration) << c.telemetry;
    EXPECT_EQ(entry["primarySummary"], c.summary) << c.telemetry;
    if (c.detail.is_object()) {
      EXPECT_EQ(entry["detail"], c.detail);
    }
  }
  // "A" differs from the expected "a" only in case: not expected, and unexpected.
  auto upper = build_external_identity_benchmark_result_entry(task, Value::object(), "imported", "A");
  EXPECT_EQ(upper["expectedByBenchmark"], false);
  EXPECT_EQ(upper["unexpectedTool"], true);
  // Without dispatch tools the selected tool is the expected one; without either nothing is unexpected.
  auto selected = build_external_identity_benchmark_result_entry(task_with(R"({"selectedToolId": " s "})"),
                                                                 Value::object(), "imported", "s");
  EXPECT_EQ(selected["expectedByBenchmark"], true);
  auto open = build_external_identity_benchmark_result_entry(task_with("{}"), Value::object(), "imported", "s");
  EXPECT_EQ(open["expectedByBenchmark"], false);
  EXPECT_EQ(open["unexpectedTool"], false);
  EXPECT_TRUE(open["requestStatus"].is_null());
}

TEST(IdentityLedger, ImportedAndFailedAgainstTwoExpectedTools) {
  TempDir dir;
  auto path = dir / "tracks" / "p1" / "v1.analysis.json";
  const Value task = task_with(
      R"({"executionStatus": "dispatched", "dispatchToolIds": ["a", "b"], "blockers": ["Shared", " Shared "],
          "cautions": ["Check lighting."], "nextActions": ["Review."]})",
      R"({"requestStatus": "benchmark_requested", "blockers": ["Shared", ""], "cautions": "not a list"})");
  // The failed result of b is stored first and carries the later time, so the order of entries
  // checked below cannot come from the order of arrival. The folders above the file do not exist
  // yet; the upsert makes them.
  upsert_identity_bench_ledger_manifest(
      path, task,
      build_external_identity_benchmark_result_entry(
          task, json::loads(R"({"finishedAt": "2026-01-01T00:00:02+00:00"})"), "failed", "b", false));
  upsert_identity_bench_ledger_manifest(
      path, task,
      build_external_identity_benchmark_result_entry(
          task, json::loads(R"({"finishedAt": "2026-01-01T00:00:01+00:00"})"), "imported", "a"));
  const Value doc = json::loads(read_text(path));
  // A new manifest begins with its identifying keys, followed by the two requests as objects and
  // then the ledger.
  EXPECT_EQ(keys_of(doc),
            (std::vector<std::string>{"analysis_kind", "created_at", "project_id", "video_id",
                                      "external_identity_benchmark_request",
                                      "external_identity_benchmark_execution_request", "identity_bench_ledger"}));
  EXPECT_EQ(doc["project_id"], "p1");
  const Value& l = doc["identity_bench_ledger"];
  EXPECT_EQ(keys_of(l),
            (std::vector<std::string>{"ledgerVersion", "requestStatus", "executionStatus", "expectedToolIds",
                                      "returnedToolIds", "failedToolIds", "missingToolIds", "unexpectedToolIds",
                                      "entryCount", "readyForComparativeReview", "intakeStatus", "lastUpdatedAt",
                                      "entries", "primarySummary", "blockers", "cautions", "nextActions"}));
  EXPECT_EQ(l["ledgerVersion"], "zorvela-identity-bench-ledger-v1");
  EXPECT_EQ(l["returnedToolIds"], json::loads(R"(["a"])"));
  EXPECT_EQ(l["failedToolIds"], json::loads(R"(["b"])"));
  // A failed tool still counts as missing, since it returned no usable evidence. So b is in both
  // lists, and returned, failed and missing add up to 3 for 2 expected tools.
  EXPECT_EQ(l["missingToolIds"], json::loads(R"(["b"])"));
  EXPECT_EQ(l["unexpectedToolIds"], Value::array());
  EXPECT_EQ(l["entryCount"], 2);
  // Entry a comes first although it was stored second.
  EXPECT_EQ(l["entries"][0]["toolId"], "a");
  EXPECT_EQ(l["readyForComparativeReview"], false);
  EXPECT_EQ(l["intakeStatus"], "partial_results");
  EXPECT_EQ(
      l["primarySummary"],
      "External identity benchmark result ledger is partial results (expected=2, returned=1, failed=1, missing=1).");
  // "Shared" stands in both requests, once with blanks, and appears one time after trimming; the
  // empty text is dropped. The ledger's own sentence follows the requests' texts.
  EXPECT_EQ(l["blockers"], json::loads(R"(["Shared", "Benchmark result failures recorded for b."])"));
  // The benchmark request's cautions are a text, not a list, so they add nothing here, and only
  // the execution request's caution is carried over.
  EXPECT_EQ(l["cautions"], json::loads(R"(["Check lighting.", "Missing benchmark identity evidence for b."])"));
  EXPECT_EQ(
      l["nextActions"],
      json::loads(R"(["Review.", "Return remaining expected identity benchmark tools before replay/provenance review.",
                            "Re-run or repair failed identity benchmark backends before archive/paper-facing claims."])"));
}

TEST(IdentityLedger, MergeSortAndReadiness) {
  TempDir dir;
  auto path = dir / "m.json";
  const Value task = task_with(R"({"dispatchToolIds": []})", R"({"requestStatus": "benchmark_comparison"})");
  // A null finish time leaves the key out, so the builder sees it as absent, not as null.
  auto entry = [&](const Value& tool, const char* status, const char* finished) {
    Value t = Value::object();
    if (finished) t["finishedAt"] = finished;
    return build_external_identity_benchmark_result_entry(task, t, status, tool);
  };
  upsert_identity_bench_ledger_manifest(path, task, entry("b", "imported", "2"));
  upsert_identity_bench_ledger_manifest(path, task, entry(nullptr, "failed", "9"));
  upsert_identity_bench_ledger_manifest(path, task, entry(nullptr, "failed", "1"));
  upsert_identity_bench_ledger_manifest(path, task, entry("B", "imported", "3"));
  // Trimmed, this is the tool "b" again, so it replaces the entry finished at 2 instead of adding
  // a fifth.
  upsert_identity_bench_ledger_manifest(path, task, entry(" b ", "imported", "4"));
  Value l = json::loads(read_text(path))["identity_bench_ledger"];
  std::vector<std::string> order;
  for (const auto& e : l["entries"]) order.push_back(e["runId"].get<std::string>());
  // Sorted by tool and then by finish time, with capitals before small letters as in byte order.
  // The two results without a tool both stay, as there is no id by which one could replace the
  // other, and they come out as 1, 9 though stored as 9, 1.
  EXPECT_EQ(order, (std::vector<std::string>{"B:3", "b:4", "unknown:1", "unknown:9"}));
  // An empty expected list: nothing missing or unexpected, but a comparison request is never ready without one.
  EXPECT_EQ(l["intakeStatus"], "results_imported");
  EXPECT_EQ(l["readyForComparativeReview"], false);

  auto open_path = dir / "open.json";
  const Value open_task = task_with("{}");
  upsert_identity_bench_ledger_manifest(
      open_path, open_task,
      build_external_identity_benchmark_result_entry(open_task, Value::object(), "imported", "x"));
  Value open = json::loads(read_text(open_path))["identity_bench_ledger"];
  // With no request status and no expected tools, one imported result is enough to be ready.
  EXPECT_EQ(open["readyForComparativeReview"], true);
  EXPECT_TRUE(open["requestStatus"].is_null());
}

TEST(IdentityLedger, StoredRequestsWinAndBadInputWritesNothing) {
  TempDir dir;
  auto path = dir / "m.json";
  // The manifest starts with requests of its own that differ from the task's in status and in
  // tools, so the values checked below show which side was used.
  write_text(path, R"({"x": 1, "external_identity_benchmark_request": null,
 "external_identity_benchmark_execution_request": {"executionStatus": "blocked", "dispatchToolIds": ["a"]}})");
  const std::string before = read_text(path);
  // No entry object, no path: nothing happens.
  upsert_identity_bench_ledger_manifest(path, task_with("{}"), nullptr);
  upsert_identity_bench_ledger_manifest(std::nullopt, task_with("{}"), Value::object());
  EXPECT_EQ(read_text(path), before);

  const Value task = task_with(R"({"executionStatus": "dispatched", "dispatchToolIds": ["z"]})",
                               R"({"requestStatus": "benchmark_comparison"})");
  upsert_identity_bench_ledger_manifest(
      path, task, build_external_identity_benchmark_result_entry(task, Value::object(), "imported", "a"));
  Value doc = json::loads(read_text(path));
  EXPECT_TRUE(doc["external_identity_benchmark_request"].is_null());  // a present null stays
  const Value& l = doc["identity_bench_ledger"];
  EXPECT_EQ(l["requestStatus"], "benchmark_comparison");  // ... while the task's request is in use
  EXPECT_EQ(l["executionStatus"], "blocked");
  // Tool "a" comes from the manifest; had the task's request been used, "z" would be expected and
  // "a" unexpected.
  EXPECT_EQ(l["expectedToolIds"], json::loads(R"(["a"])"));
  EXPECT_EQ(l["intakeStatus"], "blocked");
  // Readiness looks at the expected evidence, which has all come in, and is not held back by the
  // blocked intake status.
  EXPECT_EQ(l["readyForComparativeReview"], true);

  // Neither the manifest nor the task holds an execution request.
  TempDir other;
  auto p2 = other / "m.json";
  write_text(p2, "{\"keep\": NaN}");
  Value bare = Value::object();
  // The entry is written by hand because the builder would return null for a task without an
  // execution request, and the upsert would then stop for that reason instead of the one tested
  // here.
  upsert_identity_bench_ledger_manifest(p2, bare, json::loads(R"({"toolId": "a"})"));
  // The comparison is of the raw text, so even a rewrite with the same content in another layout
  // would show.
  EXPECT_EQ(read_text(p2), "{\"keep\": NaN}");
  upsert_identity_bench_ledger_manifest(other / "new" / "m.json", bare, json::loads(R"({"toolId": "a"})"));
  // The upsert gives up before it makes folders, so a refused result leaves no empty directory
  // behind.
  EXPECT_FALSE(std::filesystem::exists(other / "new"));
}

TEST(IdentityLedger, AnEntriesMemberThatIsNoListRestartsTheLedger) {
  TempDir dir;
  auto path = dir / "m.json";
  // Here entries is an object where a list belongs. The key "after" follows the ledger so that a
  // block removed and added again would be seen to move to the end.
  write_text(path, R"({"identity_bench_ledger": {"entries": {"toolId": "old"}}, "after": 1})");
  const Value task = task_with(R"({"dispatchToolIds": ["a"]})");
  upsert_identity_bench_ledger_manifest(
      path, task, build_external_identity_benchmark_result_entry(task, Value::object(), "imported", "a"));
  Value doc = json::loads(read_text(path));
  EXPECT_EQ(keys_of(doc).front(), "identity_bench_ledger");  // the block keeps its place
  // The count of 1 is the new result alone: the old object is dropped, not taken over as an entry.
  EXPECT_EQ(doc["identity_bench_ledger"]["entryCount"], 1);
  EXPECT_EQ(doc["identity_bench_ledger"]["intakeStatus"], "results_imported");
}

}  // namespace
}  // namespace zorvela::identity_bench_ledger
