/*
 * Maps detector profile ids to the settings, model path and expected digest a detector run needs.
 * A scenario id is first turned into a profile id through a fixed table; profile_config then
 * builds the JSON record for that id, the fish count and the model root. The root is either passed
 * in, for example from scenario_fish_root, or derived from where this library was loaded. The code
 * here records the expected digests and sizes but does not open the model files. The id lists and
 * the integrity table are function-local statics, built on first call and handed out by const
 * reference.
 */
#include "detection_core/profiles.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "detection_core/task_values.h"

namespace zorvela::detection_core {

namespace stdfs = std::filesystem;

// The four ids of legacy_single_fish_profile_ids plus the two of fry_plate_profile_ids. An id
// added here also needs its own branch in profile_config, which would otherwise describe it as
// ZFD2R1.
const std::vector<std::string>& trusted_detector_profile_ids() {
  static const std::vector<std::string> ids = {ZFD1_ID,
                                               ZFD2R1_ID,
                                               MOBILE_TEMPORAL_V2_SIDE_ID,
                                               MOBILE_TEMPORAL_V1_TOP_ID,
                                               FRY_PLATE_POSE_V17_ID,
                                               FRY_PLATE_POSE_V57_ID};
  return ids;
}

// Two fish-tank views and one plate view each name one profile. The V17 plate profile has no
// scenario here, so it is reached only by its id.
const std::vector<std::pair<std::string, std::string>>& scenario_detector_profile_ids() {
  static const std::vector<std::pair<std::string, std::string>> map = {{"adult_tank_side", MOBILE_TEMPORAL_V2_SIDE_ID},
                                                                       {"adult_tank_top", MOBILE_TEMPORAL_V1_TOP_ID},
                                                                       {"fry_plate_top", FRY_PLATE_POSE_V57_ID}};
  return map;
}

const std::vector<std::string>& fry_plate_profile_ids() {
  static const std::vector<std::string> ids = {FRY_PLATE_POSE_V17_ID, FRY_PLATE_POSE_V57_ID};
  return ids;
}

const std::vector<std::string>& legacy_single_fish_profile_ids() {
  static const std::vector<std::string> ids = {ZFD1_ID, ZFD2R1_ID, MOBILE_TEMPORAL_V2_SIDE_ID,
                                               MOBILE_TEMPORAL_V1_TOP_ID};
  return ids;
}

// The test of id comes first, so an absent id gives false and is never dereferenced.
bool contains(const std::vector<std::string>& ids, const std::optional<std::string>& id) {
  return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
}

// A linear search in which the first match wins; a scenario outside the table gives nullopt,
// leaving the choice of a default to the caller.
std::optional<std::string> scenario_profile_for(const std::optional<std::string>& scenario_id) {
  std::string key = scenario_id.value_or("");
  for (const auto& [scenario, profile] : scenario_detector_profile_ids()) {
    if (scenario == key) return profile;
  }
  return std::nullopt;
}

const ModelIntegrityTable& product_model_integrity() {
  // The shipped model files (models/, made by tools/models; print_constants.py
  // prints these lines). An entry without a shipped file refuses any file: no
  // file is empty and has the all-zero digest.
  static const ModelIntegrity none{std::string(64, '0'), 0};
  // Rows are matched to the table's fields by position, and the names beside them are only
  // comments. Swapping two rows still compiles but pairs a model with another's digest and size.
  static const ModelIntegrityTable table{
      // BEGIN shipped model files
      /* zfd1 */ {"fa53e2c0a7873cbadd9fdf8845c5cb7ba4f6b1433c7c0a77e9f351a4f3aa4c83", 981262},
      /* zfd2r1 */ {"598ad1fd9322a2df95f02183f3c211d3824edb6a6b4ecab31e4ea4794ec10394", 1131454},
      /* zfd2_verifier */ {"fe89513e0a3d9ba162240165e496a1bfb8b2c93c02fa79d2ed8933c56bcd0540", 1131773},
      /* mobile_temporal_v2_side */ {"ffdd29ab5a0b2a117b18312c9640b857c2b19c4e897d2b5b3fe5c5658f1b93ed", 982987},
      /* mobile_temporal_v1_top */ {"f956c7719911501cba4396103b747fda11f5d8004bcdb0aeff3ebf183e5ec5c0", 982984},
      /* fry_plate_pose_v17 */ {"814d8e4d26f6f2894141b4150346d9d31dc321ad390655f915373e14a29d963f", 94980},
      /* fry_plate_pose_v57 */ {"bc5327a8aac838ccc04155ccab1aac92e3d1c2a1920e8a42695e68876c369108", 20387},
      // END shipped model files
  };
  return table;
}

std::string module_dir() {
  Dl_info info{};
  // Looking up this function's own address finds the binary that contains it, not whichever
  // program loaded it. For /app/local/lib/libx.so the two parent steps give /app/local.
  if (dladdr(reinterpret_cast<const void*>(&module_dir), &info) && info.dli_fname) {
    // The library lies in local/lib; the module and its "detectors" folder in local.
    return stdfs::absolute(info.dli_fname).parent_path().parent_path().string();
  }
  // Reached only when the loader can't name the binary; the result then depends on the process's
  // working directory.
  return stdfs::current_path().string();
}

// With fish_dir "/pkg/fish" and filename "m.bin" this gives "/pkg/fish/detectors/m.bin". The
// filename must be relative, since joining an absolute path discards the root.
std::string model_path(const std::optional<std::string>& fish_dir, const std::string& filename) {
  stdfs::path root = fish_dir ? stdfs::path(*fish_dir) : stdfs::path(module_dir());
  return (root / "detectors" / filename).string();
}

std::optional<std::string> scenario_fish_root(const json::Value& task, const std::optional<std::string>& fallback) {
  auto root = as_text(json::member(task, "scenario_package_root"));
  if (!root) return fallback;
  stdfs::path candidate = stdfs::path(*root) / "fish";
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so a missing or
  // unreadable folder ends in the fallback like a task without a package root.
  if (stdfs::is_directory(candidate, ec)) return candidate.string();
  return fallback;
}

namespace {

// Writes the keys common to all profiles. Path, digest and size are set together so that a record
// can't pair one model's file with another's digest.
void put_identity(json::Value& r, const char* id, const char* label, const char* kind,
                  const std::optional<std::string>& fish_dir, const char* file, const ModelIntegrity& integrity) {
  r["id"] = id;
  r["label"] = label;
  r["kind"] = kind;
  r["model_path"] = model_path(fish_dir, file);
  r["expected_model_sha256"] = integrity.sha256;
  r["expected_model_bytes"] = integrity.bytes;
}

json::Value scope(bool one, const char* single, const char* multi) { return one ? single : multi; }

}  // namespace

json::Value profile_config(const std::optional<std::string>& profile_id, const std::optional<std::string>& fish_dir,
                           std::int64_t n, const ModelIntegrityTable& t) {
  const std::string id = profile_id.value_or("");
  // Only a count of exactly 1 is the single-fish case; 0 takes the multi-fish values too.
  const bool one = n == 1;
  json::Value r = json::Value::object();
  if (id == FRY_PLATE_POSE_V57_ID || id == FRY_PLATE_POSE_V17_ID) {
    const bool v57 = id == FRY_PLATE_POSE_V57_ID;
    if (v57) {
      put_identity(r, FRY_PLATE_POSE_V57_ID, FRY_PLATE_POSE_V57_LABEL, FRY_PLATE_POSE_V57_KIND, fish_dir,
                   FRY_PLATE_POSE_V57_MODEL_FILE, t.fry_plate_pose_v57);
    } else {
      put_identity(r, FRY_PLATE_POSE_V17_ID, FRY_PLATE_POSE_V17_LABEL, FRY_PLATE_POSE_V17_KIND, fish_dir,
                   FRY_PLATE_POSE_V17_MODEL_FILE, t.fry_plate_pose_v17);
    }
    r["confidence_threshold"] = v57 ? 0.5 : 0.55;
    r["proposal_limit"] = v57 ? 96 : 1;
    r["inference_mode"] = v57 ? "offline_all_wells_shared_full_frame" : "offline_all_wells_one_pass";
    r["input_channels"] = v57 ? 4 : 3;
    r["input_shape"] = v57 ? json::Value::array({640, 960}) : json::Value::array({192, 192});
    r["history_frames"] = v57 ? 2 : 7;
    r["fusion_profile"] =
        v57 ? "v57_body_confirmed_reflection_split_motion_guard" : "hybrid_temporal_appearance_anatomical_v4";
    r["allow_contour_fallback"] = false;
    r["detection_code"] = v57 ? "fry_pose_v57_motion_guard" : "fry_pose_v17";
    r["validated_scope"] = v57 ? "fry_plate_6_24_96_complete_video_technical_gate"
                               : "fry_plate_synthetic_closed_and_human_visual_real_video_preview";
    r["validation_warning_code"] =
        v57 ? "independent_biological_holdout_required" : "new_plate_acquisition_requires_visual_qc";
    return r;
  }
  if (id == MOBILE_TEMPORAL_V1_TOP_ID || id == MOBILE_TEMPORAL_V2_SIDE_ID) {
    const bool top = id == MOBILE_TEMPORAL_V1_TOP_ID;
    if (top) {
      put_identity(r, MOBILE_TEMPORAL_V1_TOP_ID, MOBILE_TEMPORAL_V1_TOP_LABEL, MOBILE_TEMPORAL_V1_TOP_KIND, fish_dir,
                   MOBILE_TEMPORAL_V1_TOP_MODEL_FILE, t.mobile_temporal_v1_top);
    } else {
      put_identity(r, MOBILE_TEMPORAL_V2_SIDE_ID, MOBILE_TEMPORAL_V2_SIDE_LABEL, MOBILE_TEMPORAL_V2_SIDE_KIND, fish_dir,
                   MOBILE_TEMPORAL_V2_SIDE_MODEL_FILE, t.mobile_temporal_v2_side);
    }
    r["confidence_threshold"] = top ? 0.22 : 0.035;
    r["proposal_limit"] = 12;
    r["inference_mode"] = "causal_arena_one_pass";
    r["input_channels"] = 6;
    // Only the top view states its input shape; readers of a side record must cope with the key
    // being absent.
    if (top) r["input_shape"] = json::Value::array({320, 320});
    r["history_frames"] = 10;
    r["fusion_profile"] = top ? "neural_observation_only" : "trajectory_guarded";
    r["allow_contour_fallback"] = false;
    // Each view's three weights sum to 1: 1.0 + 0 + 0 for the top, 0.42 + 0.22 + 0.36 for the
    // side. Keep that sum when tuning, or fused scores shift against minimum_fused_score.
    r["neural_weight"] = top ? 1.0 : 0.42;
    r["motion_weight"] = top ? 0.0 : 0.22;
    r["trajectory_weight"] = top ? 0.0 : 0.36;
    r["minimum_fused_score"] = top ? 0.22 : 0.17;
    // These keys exist for the top view alone. Its neural acceptance equals its confidence
    // threshold, 0.22.
    if (top) {
      r["motion_only_acceptance"] = 1.1;
      r["cold_start_neural_acceptance"] = 0.22;
      r["motion_presence_threshold"] = 1.1;
      r["model_prior_enabled"] = false;
    }
    r["detection_code"] = top ? "mobile_temporal_atlas_v1_top" : "mobile_temporal_v2_side";
    if (top) {
      r["validated_scope"] = scope(one, "adult_top_single_fish_16_video_grouped_oof_preview", "multi_fish_unvalidated");
      r["validation_warning_code"] =
          one ? "adult_top_external_acquisition_requires_visual_qc" : "mobile_temporal_top_multi_fish_not_validated";
    } else {
      r["validated_scope"] = scope(one, "adult_side_single_fish_52_video_human_reviewed", "multi_fish_unvalidated");
      r["validation_warning_code"] =
          one ? "new_acquisition_requires_visual_qc" : "mobile_temporal_v2_multi_fish_not_validated";
    }
    return r;
  }
  if (id == ZFD1_ID) {
    put_identity(r, ZFD1_ID, ZFD1_LABEL, ZFD1_KIND, fish_dir, ZFD1_MODEL_FILE, t.zfd1);
    r["confidence_threshold"] = one ? 0.125 : 0.25;
    // At least 10 proposals, growing with the fish count: 3 fish give 10, 25 give 25. The explicit
    // type is needed because the literal is an int and n is 64-bit.
    r["proposal_limit"] = std::max<std::int64_t>(10, n);
    r["inference_mode"] = "global";
    r["nms_iou"] = 0.5;
    r["detection_code"] = "zfd1";
    r["validated_scope"] = scope(one, "single_fish", "multi_fish_unvalidated");
    // Both arms are json::Value because a conditional needs a common type; one fish gets a
    // default-built value in place of a code.
    r["validation_warning_code"] = one ? json::Value() : json::Value("zfd1_multi_fish_not_validated");
    return r;
  }
  // No test guards this last branch: any id not matched above, unknown ones included, gets the
  // ZFD2R1 record. Callers that must reject unknown ids have to check before calling, or compare
  // the returned "id".
  put_identity(r, ZFD2R1_ID, ZFD2R1_LABEL, ZFD2R1_KIND, fish_dir, ZFD2R1_MODEL_FILE, t.zfd2r1);
  r["confidence_threshold"] = 0.15;
  r["proposal_limit"] = std::max<std::int64_t>(16, n);
  r["inference_mode"] = "global_plus_tiles";
  // In tile_windows, a size of 512 with overlap 0.3 steps by round(358.4) = 358. A 1280-pixel
  // width then starts tiles at 0, 358 and 716, plus 768 so that the last one ends at the edge.
  r["tile_size"] = 512;
  r["tile_overlap"] = 0.3;
  r["duplicate_iou"] = 0.72;
  r["tile_edge_margin"] = 4.0;
  r["nms_iou"] = 0.65;
  // The second model resolves under the same root as the main one, so a scenario package that
  // replaces the root must hold both files.
  r["verifier_model_path"] = model_path(fish_dir, ZFD2_VERIFIER_FILE);
  r["expected_verifier_sha256"] = t.zfd2_verifier.sha256;
  r["expected_verifier_bytes"] = t.zfd2_verifier.bytes;
  r["fishness_threshold"] = 0.3;
  r["verifier_input_size"] = 224;
  r["verifier_context_scale"] = 2.4;
  r["verifier_policy"] = "tile_only";
  r["detection_code"] = "zfd2r1";
  r["validated_scope"] = scope(one, "single_fish", "multi_fish_unvalidated");
  r["validation_warning_code"] =
      one ? "zfd2r1_new_acquisition_requires_qc" : "zfd2r1_overlapping_multi_fish_not_validated";
  return r;
}

}  // namespace zorvela::detection_core
