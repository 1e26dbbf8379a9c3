/*
 * Gives the shared benchmark ledger code its body-state keys, version names and wording, and
 * forwards both public calls to it. The rules for building and merging entries live in that shared
 * code, so a change there also reaches this ledger.
 */
#include "body_state_bench_ledger/body_state_bench_ledger.h"

#include "common/bench_ledger.h"

namespace zorvela::body_state_bench_ledger {

const bench_ledger::Roles& roles() {
  // Built once on first use and valid until the program ends, so the returned reference can be
  // kept. The texts are matched by position, so their order matters. Prefixes end in a space
  // because more text follows directly: with zebrazoom and failed, the fourth becomes "Body-state
  // benchmark result for zebrazoom is failed."
  static const bench_ledger::Roles r{
      "body_state_enrichment_benchmark_request_json",
      "body_state_enrichment_benchmark_execution_request_json",
      "zorvela-body-state-enrichment-benchmark-result-v1",
      "Body-state benchmark result for ",
      "body_state_bench_ledger",
      "zorvela-body-state-bench-ledger-v1",
      "body_state_enrichment_benchmark_request",
      "body_state_enrichment_benchmark_execution_request",
      "Body-state benchmark result ledger is ",
      "Unexpected benchmark evidence returned by ",
      "Missing benchmark evidence for ",
      "Return remaining expected benchmark tools before comparative review.",
      "Re-run or repair failed benchmark backends before archive/paper-facing claims.",
  };
  return r;
}

json::Value build_body_state_enrichment_benchmark_result_entry(const json::Value& task_data,
                                                               const json::Value& telemetry,
                                                               const json::Value& result_status,
                                                               const json::Value& tool_id, const json::Value& imported,
                                                               const json::Value& detail) {
  return bench_ledger::build_result_entry(roles(), task_data, telemetry, result_status, tool_id, imported, detail);
}

void upsert_body_state_bench_ledger_manifest(const std::optional<std::filesystem::path>& analysis_manifest_path,
                                             const json::Value& task_data, const json::Value& result_entry) {
  bench_ledger::upsert_ledger(roles(), analysis_manifest_path, task_data, result_entry);
}

}  // namespace zorvela::body_state_bench_ledger
