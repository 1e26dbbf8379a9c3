/*
 * Binds the shared bench_ledger code to the external identity benchmark by handing it one fixed
 * set of keys, version strings and sentences. A result entry is built first and then merged into
 * the manifest, and both steps take the same set, so the entry and the ledger around it agree on
 * names.
 */
#include "identity_bench_ledger/identity_bench_ledger.h"

#include "common/bench_ledger.h"

namespace zorvela::identity_bench_ledger {

const bench_ledger::Roles& roles() {
  // The texts are matched to the members of Roles by position. They are all string literals, so
  // two swapped lines would still compile and put text under the wrong key. The object is built
  // once, on first use, and shared by later calls.
  static const bench_ledger::Roles r{
      "external_identity_benchmark_request_json",
      "external_identity_benchmark_execution_request_json",
      "zorvela-external-identity-benchmark-result-v1",
      "External identity benchmark result for ",
      "identity_bench_ledger",
      "zorvela-identity-bench-ledger-v1",
      "external_identity_benchmark_request",
      "external_identity_benchmark_execution_request",
      "External identity benchmark result ledger is ",
      "Unexpected benchmark identity evidence returned by ",
      "Missing benchmark identity evidence for ",
      "Return remaining expected identity benchmark tools before replay/provenance review.",
      "Re-run or repair failed identity benchmark backends before archive/paper-facing claims.",
  };
  return r;
}

json::Value build_external_identity_benchmark_result_entry(const json::Value& task_data, const json::Value& telemetry,
                                                           const json::Value& result_status, const json::Value& tool_id,
                                                           const json::Value& imported, const json::Value& detail) {
  return bench_ledger::build_result_entry(roles(), task_data, telemetry, result_status, tool_id, imported, detail);
}

void upsert_identity_bench_ledger_manifest(const std::optional<std::filesystem::path>& analysis_manifest_path,
                                           const json::Value& task_data, const json::Value& result_entry) {
  bench_ledger::upsert_ledger(roles(), analysis_manifest_path, task_data, result_entry);
}

}  // namespace zorvela::identity_bench_ledger
