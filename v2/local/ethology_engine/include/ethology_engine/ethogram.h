#pragma once
// The project's ethogram ledger with its summary and QC block, the
// active-learning queue of a track and the behaviour QC dashboard.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::ethology {

inline constexpr const char* ETHOGRAM_LEDGER_VERSION = "zorvela-behavior-ethogram-ledger-v1";
inline constexpr const char* ETHOGRAM_LEDGER_QC_VERSION = "zorvela-behavior-ethogram-ledger-qc-v1";
inline constexpr const char* ACTIVE_LEARNING_QUEUE_VERSION = "zorvela-behavior-active-learning-queue-v1";
inline constexpr const char* BEHAVIOR_QC_DASHBOARD_VERSION = "zorvela-behavior-qc-dashboard-v1";

// Label records of any payload (a list, or a map holding one) with `updatedAt`.
std::vector<json::Value> normalize_ethogram_label_records(const json::Value& raw_records, bool accepted_only = false);

json::Value summarize_ethogram_records(const json::Value& records_value);
json::Value validate_ethogram_records(const json::Value& records_value);

// A missing ledger reads as a fresh, unsaved one; a ledger that does not parse is an error.
json::Value read_ethogram_ledger(const std::optional<std::string>& project_path,
                                 const std::optional<std::string>& ledger_path);
json::Value read_ethogram_ledger_command(const json::Value& request);
// Replaces or appends under the ledger's merge lock and writes through a
// temporary sibling; a `mode` other than "replace" or "append" is refused.
json::Value write_ethogram_ledger(const json::Value& request);

json::Value build_active_learning_queue(const json::Value& request);
json::Value build_behavior_qc_dashboard(const json::Value& request);
// The same over the track's kinematic summary already built.
json::Value active_learning_queue_from_summary(const json::Value& request, const json::Value& summary);
json::Value behavior_qc_dashboard_from_summary(const json::Value& request, const json::Value& summary);

}  // namespace zorvela::ethology
