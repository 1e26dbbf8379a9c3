// The four manifest writers of this family side by side on one file.
#include <gtest/gtest.h>

#include <functional>

#include "behaviour_bench_ledger/behaviour_bench_ledger.h"
#include "body_state_bench_ledger/body_state_bench_ledger.h"
#include "body_state_telemetry/body_state_telemetry.h"
#include "identity_bench_ledger/identity_bench_ledger.h"
#include "testing/support.h"

namespace zorvela {
namespace {

using json::Value;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The three request values are JSON text inside strings, not nested objects. Each names a
// different tool, "b", "i" or "z", and the writers below report on the same ids, so a ledger that
// read another family's request would not give the tool lists checked at the end.
Value full_task() {
  Value task = Value::object();
  task["project_ident"] = "p";
  task["video_ident"] = "v";
  task["external_behavior_benchmark_execution_request_json"] = R"({"dispatchToolIds": ["b"]})";
  task["external_identity_benchmark_execution_request_json"] = R"({"dispatchToolIds": ["i"]})";
  task["body_state_enrichment_benchmark_execution_request_json"] = R"({"dispatchToolIds": ["z"]})";
  return task;
}

using Upsert = std::function<void(const std::filesystem::path&, const Value&)>;

// Gives the four writers one call shape, a path and a task, though their own upsert functions take
// different arguments. The name in each pair is also the manifest key of the block that writer
// owns; the second test looks it up in the written document.
std::vector<std::pair<const char*, Upsert>> writers() {
  return {
      {"behaviour_bench_ledger",
       [](const std::filesystem::path& p, const Value& task) {
         // The entries go in as an array here. Tool "b" is marked imported, which is what the
         // "results_imported" check relies on.
         behaviour_bench_ledger::upsert_behaviour_bench_ledger_manifest(
             p, task,
             json::loads(R"([{"taskSlot": "s", "toolId": "b", "resultStatus": "imported", "imported": true}])"));
       }},
      {"identity_bench_ledger",
       [](const std::filesystem::path& p, const Value& task) {
         identity_bench_ledger::upsert_identity_bench_ledger_manifest(
             p, task,
             identity_bench_ledger::build_external_identity_benchmark_result_entry(task, Value::object(), "imported",
                                                                                   "i"));
       }},
      {"body_state_bench_ledger",
       [](const std::filesystem::path& p, const Value& task) {
         // The "failed" status for "z" is what puts that id into failedToolIds in the first test.
         body_state_bench_ledger::upsert_body_state_bench_ledger_manifest(
             p, task,
             body_state_bench_ledger::build_body_state_enrichment_benchmark_result_entry(task, Value::object(),
                                                                                         "failed", "z"));
       }},
      {"body_state_telemetry",
       [](const std::filesystem::path& p, const Value& task) {
         // The telemetry is built from the task and a status alone. The object passed last,
         // {"engine": "z"}, accounts for the top-level "engine" key expected just before
         // "body_state_telemetry".
         body_state_telemetry::TelemetryArgs a;
         a.status = "completed";
         body_state_telemetry::upsert_body_state_telemetry_manifest(
             p, task, body_state_telemetry::build_body_state_telemetry(task, a), json::loads(R"({"engine": "z"})"));
       }},
  };
}

TEST(SharedManifest, ForeignBlocksKeepTheirOrderAndTokensThroughEveryWriter) {
  TempDir dir;
  auto path = dir / "v.analysis.json";
  // NaN and -Infinity are not standard JSON, and the name holds a non-ASCII letter, so a writer
  // that normalised or escaped values would change these bytes. The null "identity_bench_ledger"
  // reserves third place for a block that one of the writers owns.
  const std::string foreign =
      "{\n  \"schema\": \"zorvela-analysis-manifest-v1\",\n  \"lane\": {\n    \"score\": NaN,\n"
      "    \"peak\": -Infinity,\n    \"name\": \"Ωmega\"\n  },\n  \"identity_bench_ledger\": null\n}";
  write_text(path, foreign);
  const Value task = full_task();
  // The second round meets a manifest that already holds every block, so the checks below cover
  // replacing a block as well as adding it.
  for (int round = 0; round < 2; ++round)
    for (const auto& [name, upsert] : writers()) upsert(path, task);
  // The start is compared as raw text, because parsing first would hide a change in spacing,
  // escapes or number tokens. Searching backwards from position 0 can match only at the very
  // start, which makes it a prefix test.
  const std::string text = read_text(path);
  // The foreign text stands unchanged at the start; the owned block took its old place.
  EXPECT_EQ(text.rfind("{\n  \"schema\": \"zorvela-analysis-manifest-v1\",\n  \"lane\": {\n    \"score\": NaN,\n"
                       "    \"peak\": -Infinity,\n    \"name\": \"Ωmega\"\n  },\n  \"identity_bench_ledger\": {",
                       0),
            0u);
  // The input ended without a newline, and the writers must not add one.
  EXPECT_NE(text.back(), '\n');
  Value doc = json::loads(text);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // The foreign keys come first, then the added ones in the order the writers first bring them.
  // The identity block stays third although its writer runs second, since its null was replaced in
  // place.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema",
                                            "lane",
                                            "identity_bench_ledger",
                                            "analysis_kind",
                                            "created_at",
                                            "project_id",
                                            "video_id",
                                            "external_behavior_handoff_request",
                                            "external_behavior_benchmark_execution_request",
                                            "behaviour_bench_ledger",
                                            "external_identity_benchmark_request",
                                            "external_identity_benchmark_execution_request",
                                            "body_state_enrichment_benchmark_request",
                                            "body_state_enrichment_benchmark_execution_request",
                                            "body_state_bench_ledger",
                                            "tracker_profile_id",
                                            "external_tool_config",
                                            "external_tool_plan",
                                            "external_identity_run_request",
                                            "body_state_enrichment_runtime",
                                            "body_state_enrichment_run_request",
                                            "engine",
                                            "body_state_telemetry"}));
  EXPECT_EQ(doc["identity_bench_ledger"]["returnedToolIds"], json::loads(R"(["i"])"));
  EXPECT_EQ(doc["body_state_bench_ledger"]["failedToolIds"], json::loads(R"(["z"])"));
  EXPECT_EQ(doc["behaviour_bench_ledger"]["intakeStatus"], "results_imported");
}

// Runs four writers against three bad inputs, twelve cases in all. The inputs are valid JSON that
// is not an object, JSON cut off after a key, and an object whose string is not UTF-8: 0xC3 opens
// a two-byte sequence and 0x28 cannot continue it.
TEST(SharedManifest, UnreadableManifestsAreRewrittenAndTheirBytesKeptBeside) {
  const std::string bad[] = {"[1, 2]", "{\"torn\": ", "{\"a\": \"\xC3\x28\"}"};
  for (const auto& [name, upsert] : writers()) {
    for (const auto& bytes : bad) {
      // A fresh directory for each case keeps the count of kept files from including those of an
      // earlier one.
      TempDir dir;
      auto path = dir / "v.analysis.json";
      write_text(path, bytes);
      upsert(path, full_task());
      Value doc = json::loads(read_text(path));
      EXPECT_EQ(doc["analysis_kind"], "track_video_file") << name;
      EXPECT_TRUE(doc.contains(name)) << name;
      int kept = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        // The part of the name after "unreadable-" is left open, so files are matched by prefix.
        if (e.path().filename().string().rfind("v.analysis.json.unreadable-", 0) != 0) continue;
        ++kept;
        EXPECT_EQ(read_text(e.path()), bytes) << name;
      }
      // Zero would mean the old bytes were lost, and two that one upsert set them aside twice.
      EXPECT_EQ(kept, 1) << name;
    }
  }
}

}  // namespace
}  // namespace zorvela
