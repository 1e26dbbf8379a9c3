/*
 * Builds the JSON record of how one well's track was produced and writes it to disk.
 * manifest_document takes task fields, the well, the frame transform and the run's counts from
 * ManifestInput and sets them beside constants compiled into the runtime; write_manifest turns the
 * result into text. The helpers settle what incomplete input becomes: an absent task field is null
 * and an absent counter is 0, so a gap in the task does not remove a key from the document.
 */
#include "larva_plate_runtime/manifest.h"

#include <algorithm>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/time.h"
#include "detection_core/profiles.h"
#include "larva_plate_runtime/background.h"
#include "larva_plate_runtime/decode.h"
#include "larva_plate_runtime/motion_guard.h"
#include "larva_plate_runtime/track_record.h"

namespace zorvela::larva_plate {

namespace {

json::Value task_member(const json::Value& task, const char* key) {
  return task.is_object() && task.contains(key) ? task.at(key) : json::Value(nullptr);
}

// Stricter than task_member: a key that exists with a falsy value counts as absent, which sends
// callers to their fallback.
bool present(const json::Value& task, const char* key) {
  return task.is_object() && task.contains(key) && py::truthy(task.at(key));
}

// The task carries these hashes as JSON text, so they are parsed here to nest as an object instead
// of a quoted string. Absent text, text that does not parse and text holding something else, such
// as a list, all end as an empty object.
json::Value contract_hashes(const json::Value& task) {
  const std::string text =
      present(task, "scenario_contract_hashes_json") ? task_text(task.at("scenario_contract_hashes_json")) : "{}";
  try {
    json::Value v = json::loads(text);
    return v.is_object() ? v : json::Value::object();
  } catch (const std::exception&) {
    return json::Value::object();
  }
}

// A reported 0 can mean that nothing was counted or that the counter was not supplied.
std::int64_t counter(const json::Value& counts, const char* key) {
  return counts.is_object() && counts.contains(key) ? counts.at(key).get<std::int64_t>() : 0;
}

// Callers pass height before width, so shapes read as rows, then columns.
json::Value pair(std::int64_t a, std::int64_t b) { return json::Value::array({a, b}); }

json::Value ints(const std::vector<std::int64_t>& v) {
  json::Value out = json::Value::array();
  for (const auto x : v) out.push_back(x);
  return out;
}

}  // namespace

json::Value manifest_document(const ManifestInput& in) {
  const json::Value& task = in.task;
  json::Value doc = json::Value::object();
  doc["schema"] = ANALYSIS_MANIFEST_SCHEMA;
  doc["created_at"] = time::utc_iso_python();
  doc["experiment_scenario_id"] = "fry_plate_top";
  // The compiled-in profile id stands in when the task names none.
  doc["scientific_profile_id"] = present(task, "scientific_profile_id") ? task_text(task.at("scientific_profile_id"))
                                                                        : std::string(SCIENTIFIC_PROFILE_ID);
  json::Value package = json::Value::object();
  package["id"] = task_member(task, "scenario_package_id");
  package["version"] = task_member(task, "scenario_package_version");
  package["artifact_sha256"] = task_member(task, "scenario_package_artifact_sha256");
  package["schema"] = task_member(task, "scenario_package_schema");
  package["contract_sha256"] = contract_hashes(task);
  package["tracking_abi"] = task_member(task, "scenario_tracking_abi");
  package["tracking_entrypoint"] = task_member(task, "scenario_tracking_entrypoint");
  doc["scenario_package"] = std::move(package);
  doc["project_id"] = task_member(task, "project_ident");
  // A truthy source_video_ident takes precedence; a task with only video_ident set to 12 reports
  // 12.
  doc["source_video_id"] =
      present(task, "source_video_ident") ? task.at("source_video_ident") : task_member(task, "video_ident");
  // Only the directory and the last extension go: "runs/well.a1.csv" becomes "well.a1".
  doc["tracking_video_id"] = std::filesystem::path(in.track_path).stem().string();
  json::Value arena = json::Value::object();
  arena["id"] = in.well.id;
  arena["name"] = in.well.name;
  arena["row"] = in.well.row;
  arena["column"] = in.well.column;
  arena["shape"] = in.well.source_shape;
  doc["tracking_arena"] = std::move(arena);

  const FrameTransform& t = in.transform;
  json::Value pre = json::Value::object();
  pre["id"] = FRAME_PREPROCESSING_ID;
  pre["source_shape"] = pair(t.source_height, t.source_width);
  pre["resized_shape"] = pair(t.resized_height, t.resized_width);
  pre["canvas_shape"] = pair(t.canvas_height, t.canvas_width);
  pre["scale"] = t.scale;
  pre["scale_x"] = t.scale_x();
  pre["scale_y"] = t.scale_y();
  pre["offset_x"] = t.offset_x;
  pre["offset_y"] = t.offset_y;
  pre["interpolation"] = in.prepared ? "ffmpeg_lanczos" : "none";
  pre["coordinate_output"] = "inverse_mapped_to_source_pixels";
  pre["detector_processing_fps"] = in.detector_fps;
  if (in.prepared) {
    json::Value p = json::Value::object();
    p["source_sha256"] = in.prepared->source_sha256;
    p["prepared_sha256"] = in.prepared->prepared_sha256;
    p["filter_graph"] = in.prepared->filter_graph;
    p["encoder"] = in.prepared->encoder;
    p["ffmpeg_version"] = in.prepared->ffmpeg_version;
    p["cache_hit"] = in.prepared->cache_hit;
    pre["prepared_video"] = std::move(p);
  } else {
    pre["prepared_video"] = nullptr;
  }
  json::Value detector = json::Value::object();
  detector["id"] = detection_core::FRY_PLATE_POSE_V57_ID;
  detector["kind"] = detection_core::FRY_PLATE_POSE_V57_KIND;
  detector["architecture"] = MODEL_ARCHITECTURE;
  detector["model_sha256"] = in.model_sha256;
  detector["runtime_provider"] = in.provider;
  detector["input_shape"] = pair(CANVAS_HEIGHT, CANVAS_WIDTH);
  // Four, because make_input fills four planes: the frame, its signed and absolute differences
  // from the background, and the arena.
  detector["input_channels"] = 4;
  // pre must be complete by this point, since the move hands its contents over and later additions
  // to it would not reach the document.
  detector["frame_preprocessing"] = std::move(pre);
  detector["threshold"] = BODY_THRESHOLD;
  detector["decoder"] = DECODER_ID;
  detector["orientation_profile"] = "decisive_thick_endpoint_v57";
  json::Value guard = json::Value::object();
  guard["maximum_base_step_px"] = MAX_ANCHOR_STEP_PX;
  // This literal and the cosine below repeat the ones in reject_instant_reversal, so a change
  // there has to be made here too or the manifest misreports the guard.
  guard["instant_reversal_step_px"] = 18.0;
  guard["instant_reversal_cosine"] = -0.75;
  guard["unsafe_join_policy"] = "observed_point_starts_new_segment";
  detector["motion_guard"] = std::move(guard);
  json::Value background = json::Value::object();
  background["method"] = "noncausal_v30_local_plus_guarded_full10_q85";
  background["quantile"] = BACKGROUND_QUANTILE;
  background["samples_per_local_anchor"] = BACKGROUND_SAMPLES;
  background["window_seconds"] = BACKGROUND_WINDOW_SECONDS;
  background["local_anchors"] = ints(in.background_anchors);
  background["full_video_samples"] = ints(in.full_video_samples);
  detector["background"] = std::move(background);
  detector["validated_scope"] = "fry_plate_6_24_96_complete_video_technical_gate";
  detector["validation_warning_code"] = "independent_biological_holdout_required";
  doc["detector"] = std::move(detector);

  json::Value tracking = json::Value::object();
  tracking["runtime_version"] = RUNTIME_VERSION;
  tracking["coordinate_source"] = "v57_body_confirmed_anatomical_head";
  tracking["fps"] = in.fps;
  tracking["frame_count"] = in.frame_count;
  tracking["valid_frame_count"] = in.valid_frames;
  // A divisor of at least 1 keeps an empty video from dividing by zero: 0 of 0 gives 0.0, and 450
  // of 600 gives 75.0.
  tracking["valid_coverage_pct"] =
      static_cast<double>(in.valid_frames) / static_cast<double>(std::max<std::int64_t>(1, in.frame_count)) * 100.0;
  tracking["segment_breaks"] = counter(in.counts, "segment_breaks");
  tracking["unknown_frames"] = counter(in.counts, "unknown");
  tracking["source_frame_count_metadata_overcount"] = counter(in.counts, "source_frame_count_metadata_overcount");
  doc["tracking"] = std::move(tracking);
  doc["claim_boundary"] =
      "V57 passed automated complete-video gates on the frozen 6-, 24-, and 96-well sources. This is not independent "
      "human-labelled biological truth; new acquisition systems require visual trajectory QC.";
  return doc;
}

// The text is complete before atomic_write is called, so an exception while building or
// serialising it leaves the target as it was.
void write_manifest(const std::string& path, const ManifestInput& in) {
  fs::atomic_write(path, json::dumps(manifest_document(in), json::indented(2, false)) + "\n");
}

}  // namespace zorvela::larva_plate
