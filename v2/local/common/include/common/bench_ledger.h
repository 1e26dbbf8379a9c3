#pragma once
// Benchmark ledgers of outside tools inside the analysis manifest. The
// identity and body-state ledgers are one single-entry ledger driven by a
// table of their keys and sentences; the behaviour ledger shares the tool
// tally, the intake rule and the summary sentence.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::bench_ledger {

// Which tools of the expected list came back, failed, are missing or were
// not expected, over entries in their ledger order.
struct Tally {
  std::vector<std::string> expected, returned, failed, missing, unexpected;
};
Tally tally(const json::Value& entries, std::vector<std::string> expected);

// "blocked", "awaiting_results", "partial_results" or "results_imported".
std::string intake_status(bool blocked, const Tally& t);

// opening + intake (blanks for "_") + " (expected=N, returned=N, failed=N, missing=N)."
std::string summary_sentence(const std::string& opening, const std::string& intake, const Tally& t);

// "<opening><ids joined by ', '>."
std::string naming(const std::string& opening, const std::vector<std::string>& ids);

// The text with every "_" replaced by a blank.
std::string spaced(std::string text);

// The literals that tell one single-entry ledger from the other.
struct Roles {
  const char* benchmark_request_task_key;
  const char* execution_request_task_key;
  const char* entry_version;
  const char* entry_summary_opening;
  const char* ledger_key;
  const char* ledger_version;
  const char* stored_benchmark_request_key;
  const char* stored_execution_request_key;
  const char* ledger_summary_opening;
  const char* unexpected_blocker;
  const char* missing_caution;
  const char* missing_next_action;
  const char* failed_next_action;
};

json::Value parse_benchmark_request(const Roles& roles, const json::Value& task_data);
json::Value parse_benchmark_execution_request(const Roles& roles, const json::Value& task_data);
// dispatchToolIds (distinct, trimmed) when it yields one, else [selectedToolId], else [].
std::vector<std::string> expected_tool_ids(const json::Value& execution_request);

// The 18-key result entry, or null when the task carries no execution request.
json::Value build_result_entry(const Roles& roles, const json::Value& task_data, const json::Value& telemetry,
                               const json::Value& result_status, const json::Value& tool_id = nullptr,
                               const json::Value& imported = nullptr, const json::Value& detail = nullptr);

// The texts and keys that tell one ledger block from another.
struct LedgerTexts {
  const char* ledger_version;
  const char* status_key;  // where the request's own status is kept ("requestStatus")
  const char* summary_opening;
  const char* unexpected_blocker;
  const char* missing_caution;
  const char* missing_next_action;
  const char* failed_next_action;
};
// The ledger block over entries already merged and sorted: the tally against
// the expected tools, the intake status, readiness (every expected tool back
// and nothing failed or unexpected when `every_expected`, else any result
// back and nothing failed or unexpected), the blockers, cautions and next
// actions of the request (when it is an object) and the execution request
// followed by those of the tally, and the summary sentence.
json::Value assemble_ledger(const LedgerTexts& texts, json::Value entries, const std::vector<std::string>& expected,
                            const json::Value& request, const json::Value& request_status,
                            const json::Value& execution_request, bool every_expected);

// Merges the entry into the ledger block and rewrites the manifest; no path,
// no entry object or no execution request writes nothing.
void upsert_ledger(const Roles& roles, const std::optional<std::filesystem::path>& analysis_manifest_path,
                   const json::Value& task_data, const json::Value& result_entry);

}  // namespace zorvela::bench_ledger
