#pragma once
// Execution telemetry of one outside-tool run or import, kept in the job's
// analysis manifest under "body_state_telemetry".
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json.h"

namespace zorvela::body_state_telemetry {

json::Value _parse_run_request(const json::Value& task_data);

// Whole milliseconds from start to finish, rounded half to even; nullopt for
// a missing or malformed stamp, a negative span, or a pair where only one
// stamp carries an offset.
std::optional<std::int64_t> _duration_ms(const json::Value& started_at, const json::Value& finished_at);

struct TelemetryArgs {
  json::Value execution_mode, executor_tool_id, status, started_at, finished_at;
  json::Value import_source_path = nullptr, track_artifact_path = nullptr, error_message = nullptr, detail = nullptr;
};
// The 17-key record.
json::Value build_body_state_telemetry(const json::Value& task_data, const TelemetryArgs& args);

void upsert_body_state_telemetry_manifest(const std::optional<std::filesystem::path>& analysis_manifest_path,
                                          const json::Value& task_data, const json::Value& telemetry,
                                          const json::Value& extra_manifest_fields = nullptr);

}  // namespace zorvela::body_state_telemetry
