#include "pipeline_shell/pose_commands.h"

#include <stdexcept>

#include "base/path_id.h"
#include "keypoint_annotator/keypoint_annotator.h"
#include "pipeline_shell/analysis.h"
#include "pipeline_shell/shell.h"

namespace zorvela::pipeline_shell {

namespace ap = argparse;
using json::Value;

namespace {

std::optional<std::string> optional_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

keypoint_corpus::BuildOptions fish_pose_dataset_call(const ap::Namespace& args) {
  keypoint_corpus::BuildOptions o;
  o.summary_path = zorvela::resolve_path_text(args.str("summary"));
  o.output_dir = zorvela::resolve_path_text(args.str("output_dir"));
  o.samples_per_video = args.integer("samples_per_video");
  o.max_videos = args.integer("max_videos");
  o.crop_size = args.integer("crop_size");
  o.margin = args.number("margin");
  o.warmup_frames = args.integer("warmup_frames");
  o.seed = args.integer("seed");
  return o;
}

Value fish_pose_datasets_list_request(const ap::Namespace& args) {
  Value r = Value::object();
  r["registryPath"] = text_or_null(args.str("registry"));
  r["includeBundledRegistry"] = !args.flag("no_bundled");
  r["includeProjectRegistry"] = !args.flag("no_project");
  return r;
}

Value fish_pose_dataset_read_request(const ap::Namespace& args) {
  Value r = Value::object();
  r["datasetId"] = text_or_null(args.str("dataset_id"));
  r["registryPath"] = text_or_null(args.str("registry"));
  r["maxSamples"] = args.integer("max_samples");
  return r;
}

Value fish_pose_annotations_write_request(const ap::Namespace& args) {
  Value parsed = json::loads(read_text_file(args.str("annotations")));
  if (parsed.is_object() && parsed.contains("annotations")) parsed = Value(parsed["annotations"]);
  if (!parsed.is_object())
    throw std::invalid_argument("--annotations must contain a JSON object or an object with annotations");
  Value r = Value::object();
  r["datasetId"] = text_or_null(args.str("dataset_id"));
  r["registryPath"] = text_or_null(args.str("registry"));
  r["annotationsPath"] = text_or_null(args.str("annotations_path"));
  r["annotations"] = std::move(parsed);
  r["mode"] = args.str("mode");
  r["backup"] = !args.flag("no_backup");
  r["requireQcPass"] = args.flag("require_qc_pass");
  r["updatedBy"] = args.str("updated_by");
  return r;
}

TrainBaselineCall fish_pose_train_baseline_call(const ap::Namespace& args) {
  return {optional_path(args.str("registry")), optional_text(args.str("dataset_id")),
          zorvela::resolve_path_text(args.str("output_model"))};
}

keypoint_net::ApplyFileRequest fish_pose_apply_baseline_call(const ap::Namespace& args) {
  keypoint_net::ApplyFileRequest r;
  r.track_path = zorvela::resolve_path_text(args.str("track"));
  r.model_path = zorvela::resolve_path_text(args.str("model"));
  r.output_track_path = zorvela::resolve_path_text(args.str("output_track"));
  r.output_summary_path = optional_path(args.str("output_summary"));
  return r;
}

keypoint_catalogue::RegisterRequest fish_pose_register_call(const ap::Namespace& args) {
  keypoint_catalogue::RegisterRequest r;
  r.dataset_dir = zorvela::resolve_path_text(args.str("dataset_dir"));
  r.annotations_path = optional_path(args.str("annotations"));
  r.registry_path = optional_path(args.str("registry"));
  r.bundle_registry_path = optional_path(args.str("bundle_registry"));
  r.fields.dataset_id = optional_text(args.str("dataset_id"));
  r.fields.display_name = optional_text(args.str("display_name"));
  r.fields.role = args.str("role");
  r.fields.owner = args.str("owner");
  r.fields.license_name = args.str("license");
  r.fields.redistributable = args.flag("redistributable");
  r.fields.allowed_use = args.list("allowed_use");
  r.fields.species = args.str("species");
  r.fields.assay = args.str("assay");
  r.fields.notes = args.str("notes");
  r.copy_annotations = !args.flag("no_copy_annotations");
  return r;
}

std::pair<std::optional<std::string>, std::optional<std::string>> fish_pose_registry_paths(const ap::Namespace& args) {
  return {optional_path(args.str("registry")),
          args.has("bundle_registry") ? optional_path(args.str("bundle_registry")) : std::nullopt};
}

std::optional<Value> run_pose_subcommand(const ap::Namespace& args) {
  const std::string& word = args.str("command");
  if (word == "fish-pose-dataset")
    return finish_run(args, keypoint_corpus::build_fish_pose_dataset(fish_pose_dataset_call(args)),
                      "fish_pose_dataset");
  if (word == "fish-pose-datasets-list")
    return finish_run(args, keypoint_annotator::list_pose_datasets(fish_pose_datasets_list_request(args)),
                      "fish_pose_labeler");
  if (word == "fish-pose-dataset-read")
    return finish_run(args, keypoint_annotator::read_pose_dataset(fish_pose_dataset_read_request(args)),
                      "fish_pose_labeler");
  if (word == "fish-pose-annotations-write")
    return finish_run(args, keypoint_annotator::write_pose_annotations(fish_pose_annotations_write_request(args)),
                      "fish_pose_labeler");
  if (word == "fish-pose-train-baseline") {
    const TrainBaselineCall c = fish_pose_train_baseline_call(args);
    return finish_run(args, keypoint_net::train_pose_template_model(c.registry_path, c.dataset_id, c.output_model_path),
                      "fish_pose_model");
  }
  if (word == "fish-pose-apply-baseline")
    return finish_run(args, keypoint_net::apply_pose_template_to_track_file(fish_pose_apply_baseline_call(args)),
                      "fish_pose_model");
  if (word == "fish-pose-register")
    return finish_run(args, keypoint_catalogue::register_dataset(fish_pose_register_call(args)), "fish_pose_registry");
  if (word == "fish-pose-registry-list")
    return finish_run(args, keypoint_catalogue::list_registry(fish_pose_registry_paths(args).first),
                      "fish_pose_registry");
  if (word == "fish-pose-registry-export-bundle") {
    const auto [registry, bundle] = fish_pose_registry_paths(args);
    return finish_run(args, keypoint_catalogue::export_bundle_registry(registry, bundle), "fish_pose_registry");
  }
  return std::nullopt;
}

}  // namespace zorvela::pipeline_shell
