/*
 * Records how a run ended, as telemetry and as a bench ledger entry, both under the run's analysis
 * manifest path. Failed and cancelled runs share one short route through record_unfinished, while
 * a completed run builds a full block, merges it into the manifest and then adds its ledger entry.
 * The three routes start from base_args, so start time, end time and track path are filled alike.
 * The driver's RunValues is read and never changed here.
 */
#include "body_state_bench_ledger/body_state_bench_ledger.h"

#include "base/status_merge.h"
#include "body_state_telemetry/body_state_telemetry.h"
#include "common/analysis_manifest.h"
#include "common/task_values.h"
#include "freeswim_bridge/helpers.h"
#include "freeswim_bridge/run_driver.h"

namespace zorvela::freeswim_bridge {

using task_values::member;

using json::Value;
namespace bst = body_state_telemetry;
namespace bsl = body_state_bench_ledger;

namespace {

// Keeps the key in the manifest with a null, so a reader can tell an absent text from an unknown
// field.
Value text_or_null(const std::optional<std::string>& t) { return t ? Value(*t) : Value(nullptr); }

// The end time is taken here, so this must be called once the run is over, not while it is being
// prepared.
bst::TelemetryArgs base_args(const RunValues& run, const char* status) {
  bst::TelemetryArgs a;
  a.execution_mode = "zebrazoom_tracking";
  a.executor_tool_id = "zebrazoom";
  a.status = status;
  a.started_at = run.started_at;
  a.finished_at = _utc_now_iso();
  // Names where the track belongs, whether or not this run got as far as writing it.
  a.track_artifact_path = run.track_file.string();
  return a;
}

// Writes the telemetry first and then a ledger entry built from that same telemetry, so the two
// agree on times and status.
void record_unfinished(const RunValues& run, const bst::TelemetryArgs& args, const Value& detail) {
  const Value telemetry = bst::build_body_state_telemetry(run.task_data, args);
  Value extra = Value::object();
  extra["engine"] = "zebrazoom";
  extra["project_id"] = run.project_id;
  extra["video_id"] = run.video_id;
  bst::upsert_body_state_telemetry_manifest(run.analysis_manifest_path, run.task_data, telemetry, extra);
  // The ledger knows a cancelled run as "failed" too; the status inside the telemetry is what
  // tells the two apart.
  const Value entry = bsl::build_body_state_enrichment_benchmark_result_entry(run.task_data, telemetry, "failed",
                                                                              "zebrazoom", false, detail);
  bsl::upsert_body_state_bench_ledger_manifest(run.analysis_manifest_path, run.task_data, entry);
}

}  // namespace

// Keeps the exit code both in the message and as a number: an exit with 2 is stored as returnCode
// 2 in the telemetry detail.
void _record_failed_run(const RunValues& run, int return_code) {
  auto args = base_args(run, "failed");
  args.error_message = "Zoza pose enrichment exited with code " + std::to_string(return_code);
  Value detail = Value::object();
  detail["returnCode"] = return_code;
  args.detail = detail;
  record_unfinished(run, args, detail);
}

// There is no exit code to report, because the driver does not wait for a stopped tool; the ledger
// entry gets a null detail.
void _record_cancelled_run(const RunValues& run) {
  auto args = base_args(run, "cancelled");
  args.error_message = "Zoza pose enrichment run cancelled";
  record_unfinished(run, args, nullptr);
}

// Takes the same completed record that the driver wrote to the status file, so the manifest and
// the status tell the same story.
void _record_completed_run(const RunValues& run, std::int64_t frames, const Value& completed_status,
                           const Value& summary) {
  // The path is dereferenced further down, so a run without a manifest has to leave here.
  if (!run.analysis_manifest_path) return;
  auto args = base_args(run, "completed");
  const Value& h5 = member(summary, "result_h5_path");
  // The type is tested before get_ref, which throws on a value that is not a string. An absent or
  // empty h5 path makes the JSON result the import source.
  const bool h5_usable = h5.is_string() && !h5.get_ref<const std::string&>().empty();
  args.import_source_path = h5_usable ? h5 : member(summary, "result_json_path");
  Value detail = Value::object();
  detail["frameCount"] = frames;
  detail["outputPrefix"] = member(summary, "output_prefix");
  detail["resultH5Path"] = member(summary, "result_h5_path");
  detail["resultJsonPath"] = member(summary, "result_json_path");
  args.detail = detail;
  const Value telemetry = bst::build_body_state_telemetry(run.task_data, args);

  // The task carries these fields as JSON text; they are decoded so that the manifest nests them
  // as values instead of quoted strings.
  auto task_json = [&](const char* key) { return _safe_json_loads(member(run.task_data, key)); };
  Value block = Value::object();
  block["analysis_kind"] = "track_video_file";
  block["created_at"] = _utc_now_iso();
  block["engine"] = "zebrazoom";
  block["project_id"] = run.project_id;
  block["video_id"] = run.video_id;
  block["tracker_profile_id"] = text_or_null(_normalize_text(member(run.task_data, "tracker_profile_id")));
  block["external_tool_config"] = task_json("external_tool_config_json");
  block["external_tool_plan"] = task_json("external_tool_plan_json");
  block["body_state_enrichment_runtime"] = task_json("body_state_enrichment_runtime_json");
  block["body_state_enrichment_run_request"] = task_json("body_state_enrichment_run_request_json");
  block["body_state_enrichment_benchmark_request"] = task_json("body_state_enrichment_benchmark_request_json");
  block["body_state_enrichment_benchmark_execution_request"] =
      task_json("body_state_enrichment_benchmark_execution_request_json");
  block["body_state_telemetry"] = telemetry;
  // The zone is kept in percent here and in pixels just below. A zone over the whole frame has its
  // percent form recorded but a null pixel rectangle.
  const auto zone = _parse_zone_rect(text_or_null(_normalize_text(member(run.task_data, "ramka"))));
  block["tracking_zone_rect"] = zone ? to_json(*zone) : Value(nullptr);
  block["tracking_zone_rect_px"] = run.arena_rect_px ? to_json(*run.arena_rect_px) : Value(nullptr);
  block["source_video"] = _file_metadata(run.source_video);
  // Without a crop the input is the source itself, and both entries describe one file.
  block["zebrazoom_input_video"] = _file_metadata(run.input_video);
  Value artifacts = Value::object();
  artifacts["track_artifact_path"] = run.track_file.string();
  artifacts["status_file"] = run.status_file.string();
  // The crop summary is null when no crop was made, and has no path to read then.
  artifacts["zebrazoom_arena_crop_path"] =
      run.crop_summary.is_object() ? member(run.crop_summary, "path") : Value(nullptr);
  artifacts["zebrazoom_output_prefix"] = member(summary, "output_prefix");
  artifacts["zebrazoom_result_h5_path"] = member(summary, "result_h5_path");
  artifacts["zebrazoom_result_json_path"] = member(summary, "result_json_path");
  block["artifacts"] = artifacts;
  block["tracker_status"] = completed_status;
  block["frames_processed"] = frames;
  Value tool = Value::object();
  tool["version"] = member(run.probe, "version");
  tool["config_path"] = run.config_path.string();
  tool["runtime_config_path"] = run.runtime_config_path.string();
  tool["output_root_dir"] = run.effective_output_root_dir;
  tool["configured_output_root_dir"] = text_or_null(run.configured_output_root);
  tool["run_token"] = run.run_token;
  tool["configured_video_fps"] = member(run.runtime_config, "videoFPS");
  tool["detected_video_fps"] = run.detected_video_fps ? Value(*run.detected_video_fps) : Value(nullptr);
  tool["command"] = run.command;
  tool["arena_crop"] = run.crop_summary;
  // Laid over the tool block last, so a key that the import summary shares with the block takes
  // the summary's value.
  if (summary.is_object()) status::update_object(tool, summary);
  block["zebrazoom"] = tool;

  // The shared manifest reader and writer: an unreadable manifest is still
  // replaced by the block, but its bytes are kept beside it.
  manifest::Loaded loaded = manifest::load(*run.analysis_manifest_path);
  // Keys of the block replace their namesakes at the top level, while other entries in the
  // manifest stay.
  status::update_object(loaded.document, block);
  manifest::save(*run.analysis_manifest_path, loaded);

  // A copy, so the bout count reaches the ledger entry without changing the detail already used
  // for the telemetry.
  Value entry_detail = detail;
  entry_detail["boutFrameCount"] = member(summary, "bout_frame_count");
  const Value entry = bsl::build_body_state_enrichment_benchmark_result_entry(run.task_data, telemetry, "imported",
                                                                              "zebrazoom", true, entry_detail);
  // Comes after the save above. Done between the load and the save, the entry would be overwritten
  // by the older document held in memory.
  bsl::upsert_body_state_bench_ledger_manifest(run.analysis_manifest_path, run.task_data, entry);
}

}  // namespace zorvela::freeswim_bridge
