#pragma once
// The fixed table of detector profiles, the selection sets built from it, and
// where model files are looked for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::detection_core {

inline constexpr const char* ZFD1_ID = "zorvela-fish-detector-zfd1";
inline constexpr const char* ZFD1_LABEL = "Zorvela Zoza Detector 1";
inline constexpr const char* ZFD1_KIND = "zorvela_zfd1_onnx";
inline constexpr const char* ZFD2R1_ID = "zorvela-fish-detector-zfd2r1";
inline constexpr const char* ZFD2R1_LABEL = "Zorvela Zoza Detector 2 R1";
inline constexpr const char* ZFD2R1_KIND = "zorvela_zfd2r1_onnx";
inline constexpr const char* MOBILE_TEMPORAL_V2_SIDE_ID = "zorvela-zezivo-duridaze-rozi-v2-adult-side";
inline constexpr const char* MOBILE_TEMPORAL_V2_SIDE_LABEL = "ZezivoDuridazeRozi V2 \u00b7 adult side view";
inline constexpr const char* MOBILE_TEMPORAL_V2_SIDE_KIND = "zorvela_mobile_temporal_v2_onnx";
inline constexpr const char* MOBILE_TEMPORAL_V1_TOP_ID = "zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top";
inline constexpr const char* MOBILE_TEMPORAL_V1_TOP_LABEL = "ZezivoDuridazeRozi Atlas V1 \u00b7 adult top view";
// Shares the side view's kind, so one loader branch serves both temporal profiles.
inline constexpr const char* MOBILE_TEMPORAL_V1_TOP_KIND = MOBILE_TEMPORAL_V2_SIDE_KIND;
inline constexpr const char* FRY_PLATE_POSE_V17_ID = "zorvela-fry-plate-pose-v17";
inline constexpr const char* FRY_PLATE_POSE_V17_LABEL = "Zorvela Fry Plate Pose V17";
inline constexpr const char* FRY_PLATE_POSE_V17_KIND = "zorvela_fry_plate_pose_v17_onnx";
inline constexpr const char* FRY_PLATE_POSE_V57_ID = "zorvela-fry-plate-pose-v57";
inline constexpr const char* FRY_PLATE_POSE_V57_LABEL = "Zorvela Fry Plate Pose V57";
inline constexpr const char* FRY_PLATE_POSE_V57_KIND = "zorvela_fry_plate_pose_v57_onnx";

inline constexpr const char* DEFAULT_DETECTOR_PROFILE_ID = MOBILE_TEMPORAL_V2_SIDE_ID;
inline constexpr const char* LEGACY_SCENARIO_ID = "legacy_custom";

// Model file names inside a "detectors" folder.
inline constexpr const char* ZFD1_MODEL_FILE = "zorvela-fish-detector-zfd1.onnx";
inline constexpr const char* ZFD2R1_MODEL_FILE = "zorvela-fish-detector-zfd2r1.onnx";
inline constexpr const char* ZFD2_VERIFIER_FILE = "zorvela-fishness-verifier-zfd2.onnx";
inline constexpr const char* MOBILE_TEMPORAL_V2_SIDE_MODEL_FILE = "zorvela-zezivo-duridaze-rozi-v2-adult-side.onnx";
inline constexpr const char* MOBILE_TEMPORAL_V1_TOP_MODEL_FILE = "zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top.onnx";
inline constexpr const char* FRY_PLATE_POSE_V17_MODEL_FILE = "zorvela-fry-plate-pose-v17.onnx";
inline constexpr const char* FRY_PLATE_POSE_V57_MODEL_FILE = "zorvela-fry-plate-pose-v57.onnx";

const std::vector<std::string>& trusted_detector_profile_ids();
// Scenario id -> profile id, in table order.
const std::vector<std::pair<std::string, std::string>>& scenario_detector_profile_ids();
const std::vector<std::string>& fry_plate_profile_ids();
const std::vector<std::string>& legacy_single_fish_profile_ids();
bool contains(const std::vector<std::string>& ids, const std::optional<std::string>& id);
std::optional<std::string> scenario_profile_for(const std::optional<std::string>& scenario_id);

// Expected size and SHA-256 of one model file.
struct ModelIntegrity {
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::int64_t bytes = 0;
};

// The one table of expected model digests and sizes. The product's values
// belong to the shipped model files; callers (tests above all) may pass a
// table of their own wherever a profile record is built.
struct ModelIntegrityTable {
  ModelIntegrity zfd1;
  ModelIntegrity zfd2r1;
  ModelIntegrity zfd2_verifier;
  ModelIntegrity mobile_temporal_v2_side;
  ModelIntegrity mobile_temporal_v1_top;
  ModelIntegrity fry_plate_pose_v17;
  ModelIntegrity fry_plate_pose_v57;
};
const ModelIntegrityTable& product_model_integrity();

// The folder beside the detection core module ("local" of the runtime).
std::string module_dir();

// fish_dir absent: the module's folder; else fish_dir as given ("" = working folder).
std::string model_path(const std::optional<std::string>& fish_dir, const std::string& filename);

// The package's "fish" folder when task names a scenario package root that has one, else fallback.
std::optional<std::string> scenario_fish_root(const json::Value& task, const std::optional<std::string>& fallback);

// The profile record of profile_id (ZFD2R1 for any id outside the table).
json::Value profile_config(const std::optional<std::string>& profile_id, const std::optional<std::string>& fish_dir,
                           std::int64_t expected_objects,
                           const ModelIntegrityTable& integrity = product_model_integrity());

}  // namespace zorvela::detection_core
