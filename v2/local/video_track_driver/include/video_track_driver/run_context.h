#pragma once
// The values the intake computes once and the lanes share.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"

namespace zorvela::video_track_driver {

struct RunContext {
  std::filesystem::path task_file_path;
  std::string mode;
  json::Value task_data;
  json::Value video_ident;
  int normalized_animal_count = 1;
  std::string expected_animal_count = "1";
  std::string tracking_subject_mode = "single_animal";
  std::filesystem::path status_file, control_file;
  std::filesystem::path v2_root, fish_root;
  std::optional<std::filesystem::path> analysis_manifest_path;
  bool external_compatibility_authorized = false;
  std::string interpreter;
};

// The default lane: launch, output monitoring and the end of the run.
int run_two_sided_lane(const RunContext& ctx);

// The outside behaviour import after a finished track; its failures become warnings.
json::Value run_post_behavior_imports(const RunContext& ctx);

// The body-state enrichment of the published track; a failure is reported in the
// status file (and the manifest) and gives null.
json::Value run_posture_annotate(const RunContext& ctx);

// Imports an outside pose tool's result as the job's track, without the
// accelerator; the exit status of the job.
int run_pose_import_lane(const RunContext& ctx, const std::string& tool);
int run_identity_import_lane(const RunContext& ctx, const std::string& tool);
// tools: the selected classification and discovery tools, in that order.
int run_behaviour_import_lane(const RunContext& ctx, const std::vector<std::string>& tools);

}  // namespace zorvela::video_track_driver
