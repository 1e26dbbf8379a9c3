/*
 * Checks the ledger code from its small helpers up to the manifest on disk. The first tests feed
 * JSON literals to the slot indexes, the status mapping and the entry builder, including values of
 * the wrong type. The ledger tests write to temporary directories and read the file back, so they
 * also cover loading, merging and saving. Within a ledger test the calls build on each other
 * through the same file, so their order matters.
 */
#include "behaviour_bench_ledger/behaviour_bench_ledger.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace zorvela::behaviour_bench_ledger {
namespace {

using json::Value;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The requests go in as JSON text, not as objects, since that is the form the parsers are given
// here. An empty argument leaves the key out altogether, which stands for a task without that
// request.
Value task_with(const std::string& execution_json, const std::string& handoff_json = "") {
  Value task = Value::object();
  task["project_ident"] = "p";
  task["video_ident"] = "v";
  if (!execution_json.empty()) task["external_behavior_benchmark_execution_request_json"] = execution_json;
  if (!handoff_json.empty()) task["external_behavior_handoff_request_json"] = handoff_json;
  return task;
}

TEST(BehaviourSlots, ExpectedToolsIndexesAndStatuses) {
  EXPECT_EQ(_expected_tool_ids(json::loads(R"({"dispatchToolIds": [" A ", "A", "", 7, "B"]})")),
            (std::vector<std::string>{"A", "B"}));
  // A string that merely contains a JSON array is not unpacked into a list.
  EXPECT_TRUE(_expected_tool_ids(json::loads(R"({"dispatchToolIds": "[\"A\"]"})")).empty());
  EXPECT_TRUE(_expected_tool_ids(nullptr).empty());

  // Slot "s" appears twice, the second time with spaces, and tool X is first selected and later
  // only listed.
  auto exec = _execution_slots_by_key(json::loads(R"({"slots": [
      {"taskSlot": "s", "selectedToolId": "X", "label": 1},
      "skip",
      {"taskSlot": " s ", "selectedToolId": "Y", "dispatchToolIds": ["X", " "], "label": 2}]})"));
  EXPECT_EQ(exec.by_task_slot.at("s")["label"], 2);
  // X was entered by the first slot and again through the last slot's dispatchToolIds, so it now
  // points to label 2. Its place in tool_order stays first.
  EXPECT_EQ(exec.by_tool_id.at("X")["label"], 2);
  EXPECT_EQ(exec.tool_order, (std::vector<std::string>{"X", "Y"}));
  auto hand = _handoff_slots_by_key(json::loads(R"({"slots": [{"taskSlot": "   "}]})"));
  EXPECT_TRUE(hand.by_task_slot.empty() && hand.by_tool_id.empty());
  // A slots value that is an object is ignored, even though it looks like a single slot.
  EXPECT_TRUE(_handoff_slots_by_key(json::loads(R"({"slots": {"taskSlot": "s"}})")).by_task_slot.empty());

  const Value updates = json::loads(R"({"external_behavior_discovery_import": {"d": 1},
                                        "external_behavior_classification_import": {"c": 1}})");
  EXPECT_EQ(_slot_import_summary("behavior_discovery", updates), json::loads(R"({"d": 1})"));
  EXPECT_EQ(_slot_import_summary("other", updates), json::loads(R"({"c": 1})"));
  // Without a task slot the classification block is the default.
  EXPECT_EQ(_slot_import_summary(nullptr, updates), json::loads(R"({"c": 1})"));
  EXPECT_TRUE(_slot_import_summary("x", json::loads(R"({"external_behavior_classification_import": [1]})")).is_null());

  // The cases pin down that text is trimmed, that case matters, and that only a boolean true
  // confirms an import. The "failed" case with imported true shows that the flag does not override
  // a failure.
  struct Case {
    const char* runtime;
    const char* status;
  } cases[] = {{R"({"status": " imported ", "imported": true})", "imported"},
               {R"({"status": "imported", "imported": 1})", "awaiting_results"},
               {R"({"status": "imported", "imported": "true"})", "awaiting_results"},
               {R"({"status": "Imported", "imported": true})", "awaiting_results"},
               {R"({"status": "import_error"})", "failed"},
               {R"({"status": "failed", "imported": true})", "failed"},
               {R"({"status": "blocked"})", "blocked"},
               {R"({"status": "pending"})", "awaiting_results"},
               {R"({})", "awaiting_results"}};
  for (const auto& c : cases) EXPECT_EQ(_result_status_from_slot(json::loads(c.runtime)), c.status) << c.runtime;
}

// The handoff request holds only the discovery slot, and the second execution slot has no task
// slot, so it can be reached only by its tool id.
TEST(BehaviourEntries, PerSlotEntries) {
  const Value task = task_with(
      R"({"dispatchToolIds": ["sim"], "slots": [
           {"taskSlot": "behavior_discovery", "taskLabel": "Discovery", "executionStatus": "dispatched",
            "expectedImportArtifactKind": "motifs", "selectedToolId": "kms"},
           {"selectedToolId": "sim", "taskLabel": "Classify", "executionStatus": "ran"}]})",
      R"({"slots": [{"taskSlot": "behavior_discovery", "requestStatus": "requested", "taskLabel": "H"}]})");
  // Five runtime slots give three entries: the plain text is skipped, and the last object has
  // neither a task slot nor a tool id.
  const Value runtime = json::loads(R"({"status": "completed", "imported_at": "RUN", "slots": [
      {"task_slot": "behavior_classification", "tool_id": "sim", "status": "imported", "imported": true,
       "source_file": {"path": " /own.csv "}},
      "text",
      {"task_slot": " behavior_discovery ", "tool_id": "kms", "status": "imported", "imported": "true",
       "source_file": {"path": "/slot.csv"}, "error": " oops "},
      {"tool_id": "sim", "status": "failed"},
      {"status": "imported", "imported": true}]})");
  // Only the discovery block is present, so the classification slot has to use its own source file
  // and the run's time.
  const Value updates = json::loads(R"({"external_behavior_discovery_import":
      {"source_file": {"path": "/disc.csv"}, "imported_at": " AT "}})");
  Value entries = build_external_behavior_benchmark_result_entries(task, runtime, updates);
  ASSERT_EQ(entries.size(), 3u);
  const Value& cls = entries[0];
  // The run id joins the tool and the time. RUN comes from the runtime summary, since this slot
  // has no import block.
  EXPECT_EQ(cls["runId"], "sim:RUN");
  EXPECT_EQ(cls["taskLabel"], "behavior_classification");  // no slot of that name in either request
  EXPECT_TRUE(cls["executionStatus"].is_null());
  EXPECT_EQ(cls["importSourcePath"], "/own.csv");
  EXPECT_EQ(cls["expectedByBenchmark"], true);
  // Without an import block the runtime slot itself is kept as the detail.
  EXPECT_EQ(cls["detail"]["tool_id"], "sim");
  const Value& disc = entries[1];
  EXPECT_EQ(disc["taskSlot"], "behavior_discovery");
  // Both requests label this slot. The execution request's "Discovery" wins over the handoff's
  // "H".
  EXPECT_EQ(disc["taskLabel"], "Discovery");
  EXPECT_EQ(disc["requestStatus"], "requested");
  EXPECT_EQ(disc["executionStatus"], "dispatched");
  EXPECT_EQ(disc["expectedImportArtifactKind"], "motifs");
  // The block's time, trimmed from " AT ", takes precedence over RUN.
  EXPECT_EQ(disc["importedAt"], "AT");
  EXPECT_EQ(disc["importSourcePath"], "/disc.csv");
  // The runtime slot says "true" as text. That is not a boolean, so the entry is not imported and
  // its status stays awaiting_results.
  EXPECT_EQ(disc["imported"], false);
  EXPECT_EQ(disc["resultStatus"], "awaiting_results");
  // Only sim is in dispatchToolIds, so kms is unexpected although the execution slot selects it.
  EXPECT_EQ(disc["unexpectedTool"], true);
  EXPECT_EQ(disc["errorMessage"], "oops");
  EXPECT_EQ(disc["detail"], updates["external_behavior_discovery_import"]);
  EXPECT_EQ(disc["primarySummary"], "External behavior benchmark result for kms is awaiting results.");
  const Value& by_tool = entries[2];  // no task slot: the execution slot that selects the tool
  EXPECT_TRUE(by_tool["taskSlot"].is_null());
  EXPECT_EQ(by_tool["taskLabel"], "Classify");
  EXPECT_EQ(by_tool["executionStatus"], "ran");
  EXPECT_EQ(by_tool["resultStatus"], "failed");
  // The block is present without a source file: no path even though the slot names one.
  Value no_source = build_external_behavior_benchmark_result_entries(
      task,
      json::loads(R"({"slots": [{"task_slot": "behavior_discovery", "tool_id": "k", "source_file": {"path": "/p"}}]})"),
      json::loads(R"({"external_behavior_discovery_import": {"imported_at": ""}})"));
  EXPECT_TRUE(no_source[0]["importSourcePath"].is_null());
  // The block's imported_at is empty and the runtime summary has none, so both sources fall away.
  const std::string now = no_source[0]["importedAt"].get<std::string>();  // the current time
  EXPECT_EQ(no_source[0]["runId"], "k:" + now);
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");

  // The values are given by position and must follow the field order of EntryFields. The tool is
  // null, the expected list is {"a"}, the time is empty and the detail is an array.
  auto slot_only = _build_result_entry({nullptr,
                                        "behavior_discovery",
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        "awaiting_results",
                                        {"a"},
                                        "",
                                        nullptr,
                                        nullptr,
                                        json::loads("[1]"),
                                        false});
  EXPECT_TRUE(slot_only["toolId"].is_null());
  // The time part changes from run to run, so only the prefix is checked; rfind with position 0
  // matches at the start alone.
  EXPECT_EQ(slot_only["runId"].get<std::string>().rfind("behavior_discovery:", 0), 0u);
  EXPECT_EQ(slot_only["expectedByBenchmark"], false);
  // The expected list is not empty, but an entry without a tool still cannot be unexpected.
  EXPECT_EQ(slot_only["unexpectedTool"], false);
  // Only an object is kept as detail, so the array [1] becomes null.
  EXPECT_TRUE(slot_only["detail"].is_null());
  EXPECT_EQ(slot_only["primarySummary"],
            "External behavior benchmark result for behavior_discovery is awaiting results.");
}

TEST(BehaviourEntries, FailedRunEntries) {
  const std::string exec = R"({"dispatchToolIds": ["A", "B"]})";
  // The single slot has no ids and gives no entry, so the fallback runs although slots is not
  // empty. The status is padded to show that it is trimmed.
  const Value failed = json::loads(R"({"status": " failed ", "warnings": ["W", "V"], "slots": [{"status": "x"}]})");
  Value entries = build_external_behavior_benchmark_result_entries(task_with(exec), failed);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["toolId"], "A");
  EXPECT_EQ(entries[1]["toolId"], "B");
  for (const auto& e : entries) {
    EXPECT_EQ(e["resultStatus"], "failed");
    EXPECT_EQ(e["imported"], false);
    EXPECT_EQ(e["errorMessage"], "W");
    EXPECT_TRUE(e["importSourcePath"].is_null());
    EXPECT_EQ(e["detail"], failed);
  }
  // The summary has no imported_at. The times match because the clock is read once for the whole
  // run.
  EXPECT_EQ(entries[0]["importedAt"], entries[1]["importedAt"]);

  // The run status is case-sensitive too, so "FAILED" does not start the fallback.
  EXPECT_TRUE(build_external_behavior_benchmark_result_entries(task_with(exec), json::loads(R"({"status": "FAILED"})"))
                  .empty());
  Value numbered = build_external_behavior_benchmark_result_entries(
      task_with(exec), json::loads(R"({"status": "failed", "warnings": [3, "V"]})"));
  // The first warning is a number. The message becomes null rather than moving on to "V".
  EXPECT_TRUE(numbered[0]["errorMessage"].is_null());

  // No dispatch tools: the tools that the slots name, in their first order, completed from the later slot.
  Value fallback = build_external_behavior_benchmark_result_entries(
      task_with(R"({"slots": [{"taskSlot": "s1", "selectedToolId": "X", "dispatchToolIds": ["Y"]},
                             {"taskSlot": "s2", "selectedToolId": "Y", "taskLabel": "Second"}]})"),
      json::loads(R"({"status": "failed"})"));
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_EQ(fallback[0]["toolId"], "X");
  EXPECT_EQ(fallback[0]["taskSlot"], "s1");
  EXPECT_EQ(fallback[1]["toolId"], "Y");
  // Y is first listed by slot s1 and later selected by s2, so it keeps second place but takes its
  // slot and label from s2.
  EXPECT_EQ(fallback[1]["taskSlot"], "s2");
  EXPECT_EQ(fallback[1]["taskLabel"], "Second");
  // With no execution request there are no tool names to report on, even for a failed run.
  EXPECT_TRUE(
      build_external_behavior_benchmark_result_entries(task_with(""), json::loads(R"({"status": "failed"})")).empty());
  EXPECT_TRUE(build_external_behavior_benchmark_result_entries(task_with(exec), nullptr).empty());
  // A completed run whose slots value is no array has nothing to report and does not qualify for
  // the fallback.
  EXPECT_TRUE(build_external_behavior_benchmark_result_entries(task_with(exec),
                                                               json::loads(R"({"status": "completed", "slots": {}})"))
                  .empty());
}

// Expects a and b while a and c return, so one run covers a returned, a missing and an unexpected
// tool. A second run on the same file then checks replacement.
TEST(BehaviourLedger, ExpectedAAndBWithImportedAAndC) {
  TempDir dir;
  // Neither the "deep" directory nor the file exists yet, so the first upsert has to start from
  // nothing and create both.
  auto path = dir / "deep" / "v.analysis.json";
  const Value task = task_with(R"({"executionStatus": "dispatched", "dispatchToolIds": ["a", "b"],
                                   "blockers": ["Same"], "nextActions": ["Look."]})",
                               R"({"overallStatus": "ready", "blockers": ["Same", "Own"]})");
  auto entry = [](const char* slot, const char* tool) {
    Value e = Value::object();
    e["taskSlot"] = slot;
    e["toolId"] = tool;
    e["resultStatus"] = "imported";
    e["imported"] = true;
    return e;
  };
  Value first = Value::array({entry("s2", "a"), entry("s1", "c")});
  upsert_behaviour_bench_ledger_manifest(path, task, first);
  Value doc = json::loads(read_text(path));
  std::vector<std::string> keys;
  // Iteration follows the stored order, so this checks the key sequence of a new manifest as well
  // as its keys.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "analysis_kind", "created_at", "project_id", "video_id", "external_behavior_handoff_request",
                      "external_behavior_benchmark_execution_request", "behaviour_bench_ledger"}));
  const Value& l = doc["behaviour_bench_ledger"];
  EXPECT_EQ(l["overallStatus"], "ready");
  // The entries were given as s2/a, s1/c. Sorting by slot puts s1 first, hence c before a.
  EXPECT_EQ(l["returnedToolIds"], json::loads(R"(["c", "a"])"));  // sorted by slot first
  EXPECT_EQ(l["missingToolIds"], json::loads(R"(["b"])"));
  EXPECT_EQ(l["unexpectedToolIds"], json::loads(R"(["c"])"));
  EXPECT_EQ(l["intakeStatus"], "partial_results");
  EXPECT_EQ(l["readyForComparativeReview"], false);
  // "Same" is a blocker in both requests but is listed once. The unexpected tool adds a blocker,
  // while the missing one below is only a caution.
  EXPECT_EQ(l["blockers"], json::loads(R"(["Same", "Own", "Unexpected benchmark behavior evidence returned by c."])"));
  EXPECT_EQ(l["cautions"], json::loads(R"(["Missing benchmark behavior evidence for b."])"));
  EXPECT_EQ(l["nextActions"],
            json::loads(
                R"(["Look.", "Return remaining expected behavior benchmark tools before phenotype/release claims."])"));
  // The returned count of 2 includes the unexpected c, so expected minus returned is not the
  // missing count.
  EXPECT_EQ(
      l["primarySummary"],
      "External behavior benchmark result ledger is partial results (expected=2, returned=2, failed=0, missing=1).");

  // Entry keys compare trimmed texts; a later run replaces, others survive; null entries rewrite the summary.
  Value replacing = entry(" s2 ", "a");
  replacing["resultStatus"] = "failed";
  // The first entry has the key (s2, a) once trimmed and replaces the stored one. The other two
  // keys are new, and s1/c is not touched.
  upsert_behaviour_bench_ledger_manifest(path, task, Value::array({replacing, entry("", ""), entry("s0", "b")}));
  Value l2 = json::loads(read_text(path))["behaviour_bench_ledger"];
  std::vector<std::string> order;
  for (const auto& e : l2["entries"])
    order.push_back(e["taskSlot"].get<std::string>() + "/" + e["toolId"].get<std::string>());
  // Sorting uses the trimmed slot, while the stored text keeps its spaces. The entry with empty
  // names sorts as "zzzz" and comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"s0/b", "s1/c", " s2 /a", "/"}));
  EXPECT_EQ(l2["failedToolIds"], json::loads(R"(["a"])"));
  // The result for a is now a failure, so a counts as missing again, while b has come back through
  // s0/b.
  EXPECT_EQ(l2["missingToolIds"], json::loads(R"(["a"])"));
  EXPECT_EQ(l2["nextActions"].back(),
            "Re-run or repair failed behavior benchmark backends before phenotype/release claims.");
  // A null list brings in nothing, so the four stored entries must remain.
  upsert_behaviour_bench_ledger_manifest(path, task, nullptr);
  EXPECT_EQ(json::loads(read_text(path))["behaviour_bench_ledger"]["entryCount"], 4);
}

TEST(BehaviourLedger, BlockedAndNoExecutionRequest) {
  TempDir dir;
  auto path = dir / "m.json";
  // Infinity is not standard JSON, and rewriting could change the text. The exact comparison below
  // therefore shows that the file was left alone.
  write_text(path, "{\"keep\": Infinity}");
  upsert_behaviour_bench_ledger_manifest(path, task_with(""), Value::array());
  // This request parses, but to an array. It is treated like an absent one.
  upsert_behaviour_bench_ledger_manifest(path, task_with("[1]"), Value::array());
  EXPECT_EQ(read_text(path), "{\"keep\": Infinity}");
  // Without a path the call must return quietly, even though the request "{}" would otherwise be
  // accepted.
  upsert_behaviour_bench_ledger_manifest(std::nullopt, task_with("{}"), Value::array());

  Value e = json::loads(R"({"taskSlot": "s", "toolId": "a", "resultStatus": "imported", "imported": true})");
  // This is the first call here that gets past the request check, so it also loads the existing
  // manifest with its Infinity value.
  upsert_behaviour_bench_ledger_manifest(path, task_with(R"({"executionStatus": "blocked", "dispatchToolIds": ["a"]})"),
                                         Value::array({e}));
  Value l = json::loads(read_text(path))["behaviour_bench_ledger"];
  // A blocked execution request sets the intake status even though the only expected tool has
  // returned. Readiness is still true in that case.
  EXPECT_EQ(l["intakeStatus"], "blocked");
  EXPECT_EQ(l["readyForComparativeReview"], true);
  // There is no handoff request in the task or the manifest, so there is no overall status to
  // copy.
  EXPECT_TRUE(l["overallStatus"].is_null());

  TempDir other;
  // An empty object is still a request, so a ledger is written even with no expected tools and no
  // entries.
  upsert_behaviour_bench_ledger_manifest(other / "m.json", task_with("{}"), Value::array());
  Value open = json::loads(read_text(other / "m.json"))["behaviour_bench_ledger"];
  EXPECT_EQ(open["intakeStatus"], "awaiting_results");
  // Having no missing tools is not enough to be ready when nothing was expected and nothing
  // returned.
  EXPECT_EQ(open["readyForComparativeReview"], false);
}

}  // namespace
}  // namespace zorvela::behaviour_bench_ledger
