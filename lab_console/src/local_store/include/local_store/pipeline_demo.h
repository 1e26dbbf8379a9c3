#pragma once
// The pipeline demo project: one cohort, one demonstration clip with a
// confirmed arena, sample outputs of the outside research tools, and the
// files that explain how to validate them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "local_store/store.h"
#include "records/zones.h"

namespace zorvela::store {

extern const std::vector<std::string> PIPELINE_SAMPLE_TOOL_IDS;

struct PipelineSampleOutput {
  std::string tool_id, import_path, sample_kind;
  std::vector<std::string> generated_files;
  std::optional<std::string> demo_manifest_path;
};

std::vector<PipelineSampleOutput> generate_pipeline_samples(const std::filesystem::path& project_folder,
                                                            const std::filesystem::path& runtime_root);
// The reply checks of one sample run (exit code 0 already established).
PipelineSampleOutput parse_pipeline_sample_reply(const std::string& tool_id, const std::string& stdout_text);
std::filesystem::path write_fish_pose_demo_config(const std::filesystem::path& project_folder);
void write_demo_readme(const std::filesystem::path& project_folder, const std::vector<PipelineSampleOutput>& samples,
                       const std::filesystem::path& config_path, const std::string& video_filename);
std::string build_demo_tool_config(const std::vector<PipelineSampleOutput>& samples,
                                   const std::filesystem::path& config_path);
records::Zone demo_tracking_zone();

// The whole command; the reply in its JSON form.
json::Value bootstrap_pipeline_demo_project(const LocalStore& managed, const std::filesystem::path& runtime_root);

}  // namespace zorvela::store
