/*
 * Builds a JSON document describing one tracking run and writes it to disk. manifest_document()
 * gathers values from three places: the task JSON, read through member(); the run results and
 * decoder details carried in ManifestInput; and fixed constants and strings. Nested objects are
 * filled first and then moved into their parent, so each must be complete before its move.
 * write_manifest() serialises the result and hands it to the atomic file writer in one call.
 */
#include "larva_plate_tracker/manifest.h"

#include <algorithm>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/time.h"
#include "larva_plate_tracker/entry.h"
#include "larva_pose_runtime/selection.h"

namespace zorvela::larva_plate_tracker {

namespace {

// Gives null both when the task is not an object and when the key is absent, so at() is reached
// only for a key that exists. Callers can therefore assign the result directly, and the manifest
// keeps the key with a null value.
json::Value member(const json::Value& task, const char* key) {
  return task.is_object() && task.contains(key) ? task.at(key) : json::Value(nullptr);
}

}  // namespace

json::Value manifest_document(const ManifestInput& in) {
  const json::Value& task = in.task;
  json::Value doc = json::Value::object();
  doc["schema"] = "zorvela-analysis-manifest-v1";
  doc["created_at"] = time::utc_iso_python();
  doc["experiment_scenario_id"] = "fry_plate_top";
  doc["scientific_profile_id"] = SCIENTIFIC_PROFILE_ID;
  doc["scenario_package"] = json::Value{{"id", member(task, "scenario_package_id")},
                                        {"version", member(task, "scenario_package_version")},
                                        {"artifact_sha256", member(task, "scenario_package_artifact_sha256")}};
  doc["project_id"] = member(task, "project_ident");
  const json::Value source = member(task, "source_video_ident");
  // Tests truthiness, not just presence, so a null from member() falls through to video_ident. If
  // that key is absent too, the field ends up null.
  doc["source_video_id"] = py::truthy(source) ? source : member(task, "video_ident");
  // Only the directory and the last extension are dropped: "runs/plate.a.mp4" gives "plate.a".
  doc["tracking_video_id"] = std::filesystem::path(in.track_path).stem().string();
  json::Value arena = json::Value::object();
  arena["id"] = in.well.id;
  arena["name"] = in.well.name;
  // Row and column are optional; an unset one is written as an explicit null, so the arena object
  // has the same keys for every well.
  arena["row"] = in.well.row ? json::Value(*in.well.row) : json::Value(nullptr);
  arena["column"] = in.well.column ? json::Value(*in.well.column) : json::Value(nullptr);
  arena["shape"] = in.well.source_shape;
  doc["tracking_arena"] = std::move(arena);
  json::Value detector = json::Value::object();
  detector["id"] = MODEL_ID;
  detector["kind"] = "zorvela_fry_plate_pose_v17_onnx";
  detector["model_sha256"] = in.model_sha256;
  detector["runtime_provider"] = in.provider;
  detector["input_shape"] = json::Value::array({INPUT_SIZE, INPUT_SIZE});
  detector["threshold"] = BODY_THRESHOLD;
  detector["decoder"] = in.decoder_id;
  json::Value execution = json::Value::object();
  execution["kind"] = in.decoder_execution_mode;
  execution["workers"] = in.decoder_workers;
  execution["process_restarts"] = in.decoder_process_restarts;
  execution["fallback_reason"] =
      in.decoder_fallback_reason ? json::Value(*in.decoder_fallback_reason) : json::Value(nullptr);
  execution["result_contract"] = "ordered_result_equivalent_full_decoder";
  detector["decoder_execution"] = std::move(execution);
  detector["orientation_profile"] = larva_pose::ORIENTATION_PROFILE;
  json::Value background = json::Value::object();
  background["method"] = "per-block local per-pixel temporal percentile";
  background["quantile"] = BACKGROUND_QUANTILE;
  background["samples"] = BACKGROUND_SAMPLES;
  background["window_seconds"] = BACKGROUND_WINDOW_SECONDS;
  background["global_fallback"] = true;
  detector["background"] = std::move(background);
  detector["validated_scope"] = "fry_plate_synthetic_closed_and_human_visual_real_video_preview";
  detector["validation_warning_code"] = "new_plate_acquisition_requires_visual_qc";
  doc["detector"] = std::move(detector);
  json::Value tracking = json::Value::object();
  tracking["runtime_version"] = RUNTIME_VERSION;
  tracking["coordinate_source"] = "anatomical_head_keypoint";
  tracking["fps"] = in.fps;
  tracking["frame_count"] = in.frame_count;
  tracking["valid_frame_count"] = in.valid_frames;
  // The casts keep the division from truncating, and the floor of 1 avoids dividing by zero when
  // no frames were counted. For example, 45 valid frames out of 60 give 75.0, and 0 out of 0 gives
  // 0.0.
  tracking["valid_coverage_pct"] =
      static_cast<double>(in.valid_frames) / static_cast<double>(std::max<std::int64_t>(1, in.frame_count)) * 100.0;
  doc["tracking"] = std::move(tracking);
  doc["claim_boundary"] =
      "Synthetic closed-set validation and human visual review support this preview. A new camera or plate geometry "
      "requires trajectory QC before biological interpretation.";
  return doc;
}

void write_manifest(const std::string& path, const ManifestInput& in) {
  // The whole text is built before atomic_write() is entered, so an exception while assembling the
  // document leaves the path untouched.
  fs::atomic_write(path, json::dumps(manifest_document(in), json::indented(2, false)) + "\n");
}

}  // namespace zorvela::larva_plate_tracker
