#pragma once
// The behaviour benchmark ledger: result entries per task slot and outside
// behaviour tool, built from one import run and merged into the manifest.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::behaviour_bench_ledger {

json::Value _parse_handoff_request(const json::Value& task_data);
json::Value _parse_execution_request(const json::Value& task_data);
std::vector<std::string> _expected_tool_ids(const json::Value& execution_request);

// Request slots by task slot and by tool id (a later slot wins a key); `order`
// lists the tool ids in the order each was first entered.
struct SlotIndex {
  std::map<std::string, json::Value> by_task_slot, by_tool_id;
  std::vector<std::string> tool_order;
};
SlotIndex _execution_slots_by_key(const json::Value& execution_request);
SlotIndex _handoff_slots_by_key(const json::Value& handoff_request);

json::Value _slot_import_summary(const json::Value& task_slot, const json::Value& manifest_updates);
std::string _result_status_from_slot(const json::Value& slot_runtime);

struct EntryFields {
  json::Value tool_id, task_slot, task_label, request_status, execution_status, expected_import_artifact_kind;
  std::string result_status;
  std::vector<std::string> expected_tool_ids;
  json::Value recorded_at, import_source_path, error_message, detail;
  bool imported = false;
};
// The 17-key entry, or null without a tool id and a task slot.
json::Value _build_result_entry(const EntryFields& fields);

json::Value build_external_behavior_benchmark_result_entries(const json::Value& task_data,
                                                             const json::Value& runtime_summary,
                                                             const json::Value& manifest_updates = nullptr);

void upsert_behaviour_bench_ledger_manifest(const std::optional<std::filesystem::path>& analysis_manifest_path,
                                            const json::Value& task_data, const json::Value& result_entries);

}  // namespace zorvela::behaviour_bench_ledger
