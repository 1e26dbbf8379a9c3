#include <exception>

#include "body_state_bench_ledger/body_state_bench_ledger.h"
#include "body_state_telemetry/body_state_telemetry.h"
#include "freeswim_bridge/helpers.h"
#include "pose_import_bridge/pose_import.h"
#include "video_track_driver/run_context.h"
#include "video_track_driver/status_file.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {

int run_pose_import_lane(const RunContext& ctx, const std::string& tool) {
  say("[WRAPPER] External pose import backend selected: " + tool);
  const std::string started_at = freeswim_bridge::_utc_now_iso();
  std::string error_msg;
  try {
    pose_import_bridge::PoseImportArgs args{ctx.task_data, ctx.status_file, ctx.control_file, ctx.v2_root,
                                            ctx.analysis_manifest_path};
    pose_import_bridge::run_external_pose_import(args);
    run_post_behavior_imports(ctx);
    say("[WRAPPER] External pose import completed: " + tool);
    return 0;
  } catch (const std::exception& e) {
    error_msg = e.what();
  }
  say("[WRAPPER] EXTERNAL POSE IMPORT ERROR (" + tool + "): " + error_msg);
  const std::string project =
      ctx.task_data.contains("project_ident") ? python_str(ctx.task_data["project_ident"]) : std::string("unknown");
  const auto track_path = ctx.v2_root / "tracks" / project / (python_str(ctx.video_ident) + ".track");
  body_state_telemetry::TelemetryArgs targs;
  targs.execution_mode = "external_pose_import";
  targs.executor_tool_id = tool;
  targs.status = "failed";
  targs.started_at = started_at;
  targs.finished_at = freeswim_bridge::_utc_now_iso();
  targs.track_artifact_path = track_path.string();
  targs.error_message = error_msg;
  const json::Value telemetry = body_state_telemetry::build_body_state_telemetry(ctx.task_data, targs);
  body_state_telemetry::upsert_body_state_telemetry_manifest(ctx.analysis_manifest_path, ctx.task_data, telemetry,
                                                             {{"engine", tool}});
  const json::Value entry = body_state_bench_ledger::build_body_state_enrichment_benchmark_result_entry(
      ctx.task_data, telemetry, "failed", tool, false);
  body_state_bench_ledger::upsert_body_state_bench_ledger_manifest(ctx.analysis_manifest_path, ctx.task_data, entry);
  json::Value record = json::Value::object();
  record["status"] = "error";
  record["video_id"] = ctx.video_ident;
  record["frames"] = 0;
  record["error"] = error_msg;
  record["engine"] = tool;
  write_status(ctx.status_file.string(), record);
  return 1;
}

}  // namespace zorvela::video_track_driver
