#pragma once
// The fish-pose data-set, labeller, baseline and registry subcommands. Each
// builder gives the exact call its neighbour receives.
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "common/argparse.h"
#include "keypoint_catalogue/keypoint_catalogue.h"
#include "keypoint_corpus/corpus.h"
#include "keypoint_net/keypoint_net.h"

namespace zorvela::pipeline_shell {

keypoint_corpus::BuildOptions fish_pose_dataset_call(const argparse::Namespace& args);
// The labeller's request objects (camelCase).
json::Value fish_pose_datasets_list_request(const argparse::Namespace& args);
json::Value fish_pose_dataset_read_request(const argparse::Namespace& args);
// Reads the --annotations file; throws before the labeller is reached.
json::Value fish_pose_annotations_write_request(const argparse::Namespace& args);

struct TrainBaselineCall {
  std::optional<std::string> registry_path, dataset_id;
  std::string output_model_path;
};
TrainBaselineCall fish_pose_train_baseline_call(const argparse::Namespace& args);
keypoint_net::ApplyFileRequest fish_pose_apply_baseline_call(const argparse::Namespace& args);

keypoint_catalogue::RegisterRequest fish_pose_register_call(const argparse::Namespace& args);
// (registry, bundle registry); none picks the module's default.
std::pair<std::optional<std::string>, std::optional<std::string>> fish_pose_registry_paths(
    const argparse::Namespace& args);

// The run result of a fish-pose subcommand, or none when the word is not one.
std::optional<json::Value> run_pose_subcommand(const argparse::Namespace& args);

}  // namespace zorvela::pipeline_shell
