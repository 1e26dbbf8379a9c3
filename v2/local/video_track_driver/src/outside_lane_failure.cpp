/*
 * Records the failure of an outside lane in the analysis manifest and the status file. One
 * telemetry object is built from the failure and passed both to the telemetry manifest and to the
 * chosen bench ledger, so the two describe the same run. The status record comes last. A lane that
 * needs no telemetry or ledger entry can call write_outside_lane_error alone.
 */
#include "body_state_bench_ledger/body_state_bench_ledger.h"
#include "body_state_telemetry/body_state_telemetry.h"
#include "identity_bench_ledger/identity_bench_ledger.h"
#include "video_track_driver/outside_lanes.h"
#include "video_track_driver/status_file.h"
#include "video_track_driver/text.h"

#include "base/track_paths.h"

namespace zorvela::video_track_driver {

void write_outside_lane_error(const RunContext& ctx, const std::string& error_msg, const std::string& engine) {
  json::Value record = json::Value::object();
  record["status"] = "error";
  record["video_id"] = ctx.video_ident;
  record["frames"] = 0;
  record["error"] = error_msg;
  record["engine"] = engine;
  write_status(ctx.status_file.string(), record);
}

void record_outside_lane_failure(const RunContext& ctx, const std::string& execution_mode, const std::string& tool,
                                 const std::string& started_at, const std::string& error_msg, FailureLedger ledger) {
  const std::string project =
      ctx.task_data.contains("project_ident") ? python_str(ctx.task_data["project_ident"]) : std::string("unknown");
  // Only the path is worked out; nothing here checks that a track exists there, and after a failed
  // run it may not.
  const auto track_path = track_paths::track_file(ctx.v2_root, project, python_str(ctx.video_ident));
  body_state_telemetry::TelemetryArgs targs;
  targs.execution_mode = execution_mode;
  targs.executor_tool_id = tool;
  targs.status = "failed";
  targs.started_at = started_at;
  // The finish time is the moment the failure is recorded, so started_at must come from the
  // caller.
  targs.finished_at = utc_now_iso();
  targs.track_artifact_path = track_path.string();
  targs.error_message = error_msg;
  const json::Value telemetry = body_state_telemetry::build_body_state_telemetry(ctx.task_data, targs);
  body_state_telemetry::upsert_body_state_telemetry_manifest(ctx.analysis_manifest_path, ctx.task_data, telemetry,
                                                             {{"engine", tool}});
  // Any value other than Identity goes to the body state ledger.
  if (ledger == FailureLedger::Identity) {
    const json::Value entry = identity_bench_ledger::build_external_identity_benchmark_result_entry(
        ctx.task_data, telemetry, "failed", tool, false);
    identity_bench_ledger::upsert_identity_bench_ledger_manifest(ctx.analysis_manifest_path, ctx.task_data, entry);
  } else {
    const json::Value entry = body_state_bench_ledger::build_body_state_enrichment_benchmark_result_entry(
        ctx.task_data, telemetry, "failed", tool, false);
    body_state_bench_ledger::upsert_body_state_bench_ledger_manifest(ctx.analysis_manifest_path, ctx.task_data, entry);
  }
  // Comes after the manifest updates, so an exception from one of them leaves this function before
  // the error record is written.
  write_outside_lane_error(ctx, error_msg, tool);
}

}  // namespace zorvela::video_track_driver
