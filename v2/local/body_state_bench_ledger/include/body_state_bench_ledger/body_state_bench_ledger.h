#pragma once
// The body-state benchmark ledger: one result entry per outside pose or larva tool.
#include <filesystem>
#include <optional>

#include "base/json.h"

namespace zorvela::bench_ledger {
struct Roles;
}

namespace zorvela::body_state_bench_ledger {

const bench_ledger::Roles& roles();

json::Value build_body_state_enrichment_benchmark_result_entry(
    const json::Value& task_data, const json::Value& telemetry, const json::Value& result_status,
    const json::Value& tool_id = nullptr, const json::Value& imported = nullptr, const json::Value& detail = nullptr);

void upsert_body_state_bench_ledger_manifest(const std::optional<std::filesystem::path>& analysis_manifest_path,
                                             const json::Value& task_data, const json::Value& result_entry);

}  // namespace zorvela::body_state_bench_ledger
