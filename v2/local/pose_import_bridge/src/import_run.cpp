/*
 * Turns a pose file made by another tool into the program's own track file and records the import.
 * Intake comes first: it settles the tool, the video, the source file and the track path, and
 * marks the status file as running. The source is then offered to a list of parsers, and the
 * frames that come back are built into track rows with a summary. The rows are written out before
 * the manifest, telemetry and bench ledger entries that describe them. Failures leave as
 * exceptions, and the completed status is the very last write.
 */
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/path_id.h"
#include "base/rounding.h"
#include "base/track_paths.h"
#include "body_state_bench_ledger/body_state_bench_ledger.h"
#include "body_state_telemetry/body_state_telemetry.h"
#include "common/pypath.h"
#include "freeswim_bridge/helpers.h"
#include "freeswim_bridge/result_values.h"
#include "freeswim_bridge/run_config.h"
#include "pose_import_bridge/dannce_parser.h"
#include "pose_import_bridge/hdf_parser.h"
#include "pose_import_bridge/pose_import.h"
#include "pose_import_bridge/pose_selection.h"
#include "pose_import_bridge/sleap_parser.h"

namespace zorvela::pose_import_bridge {

namespace sfs = std::filesystem;
namespace fb = freeswim_bridge;
using json::Value;

// Tries the tool's own readers first and the two general CSV readers last, so "sleap" goes through
// analysis HDF5, long CSV, then wide CSV, while "anipose" has the two CSV readers alone. An empty
// result means "not my format" and moves on to the next reader.
PoseParse _parse_imported_pose_frames(const sfs::path& path, const std::string& tool_id) {
  using Parser = std::optional<PoseParse> (*)(const sfs::path&);
  std::vector<Parser> parsers;
  if (tool_id == "deeplabcut") {
    parsers.push_back(&_parse_dlc_hdf);
    parsers.push_back(&_parse_dlc_multiheader_csv);
  }
  if (tool_id == "sleap") parsers.push_back(&_parse_sleap_analysis_hdf);
  if (tool_id == "dannce") parsers.push_back(&_parse_dannce_mat);
  parsers.push_back(&_parse_long_format_csv);
  parsers.push_back(&_parse_wide_suffix_csv);
  // The first reader that gives a result wins, so the order of the pushes above is the order of
  // preference. An exception from a reader is not caught here and ends the import without trying
  // the rest.
  for (Parser parser : parsers)
    if (auto result = parser(path)) return std::move(*result);
  throw std::runtime_error(
      "Unsupported pose import format for " + tool_id + ": " + path.filename().string() +
      ". Current adapter supports exported CSV in long-format, wide *_x/*_y columns, keypoint analysis HDF5, "
      "markerless pose CSV/HDF5, fish head/tail CSV, and volumetric 3D prediction .mat/HDF5 outputs.");
}

// A frame rate that is absent or fails to read must not stop an import, so both cases end in
// FALLBACK_FPS. The manifest block stores the rate that was used as fps_assumed.
double _probe_video_fps(const sfs::path& video_path) {
  try {
    if (auto fps = fb::_read_video_fps(video_path)) return *fps;
  } catch (...) {
  }
  return FALLBACK_FPS;
}

// Shared first stage of an import: the caller gives the noun for the messages (kind) and the
// function that finds the source file. The checks and the search run before the status write, so a
// task refused here has not been reported as running.
ImportIntake take_import(const Value& task, const std::optional<std::string>& tool, const std::string& kind,
                         ResultResolver resolve, const sfs::path& v2_root, const sfs::path& status_file) {
  if (!tool) throw std::runtime_error("No supported " + kind + " import lane is selected.");
  ImportIntake in;
  in.tool_id = *tool;
  const auto video_text = fb::_normalize_text(json::member(task, "video_path"));
  // Tasks without a usable ident all get the same word "unknown", which then goes on into the
  // track path, the status and the manifest.
  in.video_ident = fb::_normalize_text(json::member(task, "video_ident")).value_or("unknown");
  in.project_ident = fb::_normalize_text(json::member(task, "project_ident")).value_or("unknown");
  if (!video_text) throw std::runtime_error("task_data.video_path is required for " + kind + " import.");
  in.video_path = pypath::text(*video_text);
  std::error_code ec;
  // With an error code passed in, exists() gives false instead of throwing, so a path that cannot
  // be looked up is reported as a missing video too.
  if (!sfs::exists(in.video_path, ec))
    throw std::runtime_error("Video file not found for " + kind + " import: " + in.video_path.string());
  in.settings = fb::_find_tool_settings(task, in.tool_id);
  in.source_path = resolve(in.video_path, in.tool_id, in.settings);
  // The idents become folder and file names under the v2 root.
  require_safe_path_component(in.project_ident, "project_ident");
  require_safe_path_component(in.video_ident, "video_ident");
  // Must stay below the two ident checks, because this is where the idents are turned into a path.
  in.track_path = track_paths::track_file(v2_root, in.project_ident, in.video_ident);

  fb::write_status(status_file, {{"status", "running"},
                                 {"video_id", in.video_ident},
                                 {"engine", in.tool_id},
                                 {"frames", 0},
                                 {"message", "Importing " + in.tool_id + " " + kind + " output from " +
                                                 in.source_path.filename().string() + "..."}});
  return in;
}

// Runs the whole import and returns the id of the tool it used. The steps depend on each other:
// parsing needs the resolved source, the rows need the frame rate and the format name, and the
// manifest needs the summary of the rows. The start time is taken before intake so that it covers
// the search for the source as well.
std::string run_external_pose_import(const PoseImportArgs& args) {
  const Value& task = args.task_data;
  const std::string started_at = fb::_utc_now_iso();
  const ImportIntake in = take_import(task, get_selected_pose_import_tool(task), "pose", &_resolve_import_path,
                                      args.v2_root, args.status_file);

  PoseParse parsed = _parse_imported_pose_frames(in.source_path, in.tool_id);
  const double fps = _probe_video_fps(in.video_path);
  // This may refer into parsed.metadata, so parsed has to stay alive and unchanged until the
  // ledger entry is built. The text form below is for the track rows; the manifest and telemetry
  // get the value with its own JSON type.
  const Value& import_format_value = json::member(parsed.metadata, "import_format");
  const std::string import_format =
      import_format_value.is_string() ? import_format_value.get<std::string>() : json::dumps(import_format_value);
  TrackRows built = _build_pose_track_rows(parsed.frames, in.tool_id, import_format, fps);
  const Value& summary = built.summary;

  // Written ahead of the manifest updates, which record this path as an artifact; turning the
  // order round could leave a manifest naming a file that was not yet there.
  track_paths::write_track_file(in.track_path, fb::_serialize_legacy_track_rows(built.rows));

  // Rounded once, so the manifest block and the telemetry detail show the same figure.
  const double mean_points = round_half_even(summary.at("mean_point_count").get<double>(), 3);
  // This block is used twice, under external_pose_import in the manifest and again in the final
  // status, so a key added here shows up in both.
  Value block = Value::object();
  block["tool_id"] = in.tool_id;
  block["source_path"] = in.source_path.string();
  block["import_format"] = import_format_value;
  block["selected_instance_strategy"] = json::member(parsed.metadata, "selected_instance_strategy");
  block["point_names"] = summary.at("point_names");
  block["frame_count"] = summary.at("frame_count");
  block["mean_point_count"] = mean_points;
  block["max_point_count"] = summary.at("max_point_count");
  block["frames_with_world_z"] = summary.at("frames_with_world_z");
  block["has_world_z"] = summary.at("has_world_z");
  block["fps_assumed"] = fps;
  block["body_representation"] = summary.at("body_representation");

  // These task fields hold JSON as text; they are parsed before they go in, so that the manifest
  // nests them as values instead of quoted strings.
  auto task_json = [&](const char* key) { return fb::_safe_json_loads(json::member(task, key)); };
  // A missing text becomes an explicit null, which keeps the key present in the manifest.
  auto optional_text = [](const std::optional<std::string>& t) { return t ? Value(*t) : Value(nullptr); };
  Value manifest = Value::object();
  manifest["analysis_kind"] = "track_video_file";
  manifest["created_at"] = fb::_utc_now_iso();
  manifest["engine"] = in.tool_id;
  manifest["engine_contract_version"] = "1.0.0";
  manifest["project_id"] = in.project_ident;
  manifest["video_id"] = in.video_ident;
  manifest["tracker_profile_id"] = optional_text(fb::_normalize_text(json::member(task, "tracker_profile_id")));
  manifest["source_video"] = fb::_file_metadata(in.video_path);
  manifest["external_tool_config"] = task_json("external_tool_config_json");
  manifest["external_tool_plan"] = task_json("external_tool_plan_json");
  manifest["body_state_enrichment_runtime"] = task_json("body_state_enrichment_runtime_json");
  manifest["body_state_enrichment_run_request"] = task_json("body_state_enrichment_run_request_json");
  manifest["body_state_enrichment_benchmark_request"] = task_json("body_state_enrichment_benchmark_request_json");
  manifest["body_state_enrichment_benchmark_execution_request"] =
      task_json("body_state_enrichment_benchmark_execution_request_json");
  manifest["artifacts"] = {{"track_artifact_path", in.track_path.string()},
                           {"pose_import_source_path", in.source_path.string()}};
  manifest["external_pose_import"] = block;

  // Read after the track file is written and before the manifest and ledger updates, so the
  // reported span leaves those updates out.
  const std::string finished_at = fb::_utc_now_iso();
  body_state_telemetry::TelemetryArgs targs;
  targs.execution_mode = "external_pose_import";
  targs.executor_tool_id = in.tool_id;
  targs.status = "completed";
  targs.started_at = started_at;
  targs.finished_at = finished_at;
  targs.import_source_path = in.source_path.string();
  targs.track_artifact_path = in.track_path.string();
  targs.detail = {{"importFormat", import_format_value},
                  {"frameCount", summary.at("frame_count")},
                  {"meanPointCount", mean_points},
                  {"maxPointCount", summary.at("max_point_count")},
                  {"framesWithWorldZ", summary.at("frames_with_world_z")}};
  // Built once and handed to both the manifest update and the ledger entry, so the two describe
  // the same run with the same times.
  const Value telemetry = body_state_telemetry::build_body_state_telemetry(task, targs);
  body_state_telemetry::upsert_body_state_telemetry_manifest(args.analysis_manifest_path, task, telemetry, manifest);
  const Value entry = body_state_bench_ledger::build_body_state_enrichment_benchmark_result_entry(
      task, telemetry, "imported", in.tool_id, true,
      {{"importFormat", import_format_value},
       {"frameCount", summary.at("frame_count")},
       {"bodyRepresentation", summary.at("body_representation")},
       {"pointNames", summary.at("point_names")}});
  body_state_bench_ledger::upsert_body_state_bench_ledger_manifest(args.analysis_manifest_path, task, entry);

  // Counts the rows that went into the track file, not the frame_count of the summary.
  const auto frames = static_cast<std::int64_t>(built.rows.size());
  // Has to remain the last step: a reader who sees "completed" can then rely on the track,
  // manifest and ledger calls having returned.
  fb::write_status(args.status_file,
                   {{"status", "completed"},
                    {"video_id", in.video_ident},
                    {"engine", in.tool_id},
                    {"frames", frames},
                    {"message", "Imported " + std::to_string(frames) + " frames from " + in.tool_id + " pose output"},
                    {"external_pose_import", block}});
  return in.tool_id;
}

}  // namespace zorvela::pose_import_bridge
