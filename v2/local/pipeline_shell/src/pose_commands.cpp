/*
 * Turns parsed fish-pose command lines into typed requests and runs them. run_pose_subcommand
 * picks a branch by the command word, and a function ending in _call or _request reads the
 * arguments into an options struct or a JSON request. The branch then describes the same arguments
 * in a NeighbourCall and hands that to call_neighbour, together with a lambda that makes the
 * native call. finish_run receives the result and a capability id. A word that no branch matches
 * gives nullopt, so the caller can look elsewhere.
 */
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

// Maps an empty argument to nullopt, so a blank id or name counts as unset and not as an empty
// string. fish_pose_register_call uses it for dataset_id and display_name, but passes role, owner
// and the other plain texts on even when they are empty.
std::optional<std::string> optional_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Builds the record for a function that takes a single JSON request. The request is wrapped in an
// array because that field lists positional arguments: {"maxSamples": 5} becomes [{"maxSamples":
// 5}], one argument and not one per key.
NeighbourCall request_call(const char* name, const Value& request) {
  return NeighbourCall(name, Value::array({request}));
}

// The record and the lambda describe the same call twice. A new build option has to be set in
// fish_pose_dataset_call and also named here, or the record stops matching what the lambda runs.
Value run_fish_pose_dataset(const ap::Namespace& args) {
  const keypoint_corpus::BuildOptions o = fish_pose_dataset_call(args);
  NeighbourCall call{"build_fish_pose_dataset"};
  call.named = {{"summary_path", o.summary_path},
                {"output_dir", o.output_dir},
                {"samples_per_video", o.samples_per_video},
                {"max_videos", o.max_videos},
                {"crop_size", o.crop_size},
                {"margin", o.margin},
                {"warmup_frames", o.warmup_frames},
                {"seed", o.seed}};
  // These are keys of call.named whose values are file system paths; the other named values stay
  // plain texts and numbers.
  call.paths = {"summary_path", "output_dir"};
  return finish_run(args, call_neighbour(call, [&] { return keypoint_corpus::build_fish_pose_dataset(o); }),
                    "fish_pose_dataset");
}

// An unset registry or dataset id goes into the record through or_null, while the lambda passes
// the optional itself, so the native function decides what an unset value means.
Value run_fish_pose_train_baseline(const ap::Namespace& args) {
  const TrainBaselineCall c = fish_pose_train_baseline_call(args);
  NeighbourCall call{"train_pose_template_model"};
  call.named = {{"registry_path", or_null(c.registry_path)},
                {"dataset_id", or_null(c.dataset_id)},
                {"output_model_path", c.output_model_path}};
  call.paths = {"registry_path", "output_model_path"};
  return finish_run(
      args,
      call_neighbour(
          call,
          [&] { return keypoint_net::train_pose_template_model(c.registry_path, c.dataset_id, c.output_model_path); }),
      "fish_pose_model");
}

Value run_fish_pose_apply_baseline(const ap::Namespace& args) {
  const keypoint_net::ApplyFileRequest r = fish_pose_apply_baseline_call(args);
  NeighbourCall call{"apply_pose_template_to_track_file"};
  call.named = {{"track_path", r.track_path},
                {"model_path", or_null(r.model_path)},
                {"output_track_path", r.output_track_path},
                {"output_summary_path", or_null(r.output_summary_path)}};
  // A key is listed here even when its value may be unset, as output_summary_path is when no
  // summary was asked for.
  call.paths = {"track_path", "model_path", "output_track_path", "output_summary_path"};
  return finish_run(args, call_neighbour(call, [&] { return keypoint_net::apply_pose_template_to_track_file(r); }),
                    "fish_pose_model");
}

// Flattens the request for the record: what sits in r.fields is named on the same level as the
// paths, while the lambda passes r whole.
Value run_fish_pose_register(const ap::Namespace& args) {
  const keypoint_catalogue::RegisterRequest r = fish_pose_register_call(args);
  NeighbourCall call{"register_dataset"};
  call.named = {{"dataset_dir", r.dataset_dir},
                {"annotations_path", or_null(r.annotations_path)},
                {"registry_path", or_null(r.registry_path)},
                {"bundle_registry_path", or_null(r.bundle_registry_path)},
                {"dataset_id", or_null(r.fields.dataset_id)},
                {"display_name", or_null(r.fields.display_name)},
                {"role", r.fields.role},
                {"owner", r.fields.owner},
                {"license_name", r.fields.license_name},
                {"redistributable", r.fields.redistributable},
                {"allowed_use", or_null(r.fields.allowed_use)},
                {"species", r.fields.species},
                {"assay", r.fields.assay},
                {"notes", r.fields.notes},
                {"copy_annotations", r.copy_annotations}};
  call.paths = {"dataset_dir", "annotations_path", "registry_path", "bundle_registry_path"};
  return finish_run(args, call_neighbour(call, [&] { return keypoint_catalogue::register_dataset(r); }),
                    "fish_pose_registry");
}

}  // namespace

// Resolves both paths up front, so the record and the native call see the same text. The numbers
// are copied as parsed, and no range is imposed here.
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

// The no_ flags are inverted into include keys. With no_bundled given and no_project absent,
// includeBundledRegistry is false and includeProjectRegistry is true.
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

// Two arguments with similar names differ here: annotations is the input file read on the spot,
// while annotations_path is only passed on inside the request.
Value fish_pose_annotations_write_request(const ap::Namespace& args) {
  Value parsed = json::loads(read_text_file(args.str("annotations")));
  // Accepts both layouts: {"annotations": {"a": 1}} becomes {"a": 1}, and a bare {"a": 1} stays as
  // it is. Only one level is unwrapped. The inner value is copied into its own Value first,
  // because the assignment replaces the object that holds it.
  if (parsed.is_object() && parsed.contains("annotations")) parsed = Value(parsed["annotations"]);
  // Tested after the unwrapping, so it rejects a wrong inner value too: [1] and {"annotations":
  // [1]} both end here, before a request exists.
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

// The braces fill TrainBaselineCall by position, so the order must stay registry path, dataset id,
// output model path. The first two are both optional, and the types may not reveal a swap.
TrainBaselineCall fish_pose_train_baseline_call(const ap::Namespace& args) {
  return {optional_path(args.str("registry")), optional_text(args.str("dataset_id")),
          zorvela::resolve_path_text(args.str("output_model"))};
}

// The model argument is resolved whatever it holds, so model_path is set in every request built
// here; output_summary goes through optional_path and may stay unset.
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
  // Copying is the default; the flag switches it off.
  r.copy_annotations = !args.flag("no_copy_annotations");
  return r;
}

// Serves both the list and the export command. The argument's presence is asked before its text is
// read, so a namespace without bundle_registry gives nullopt as the second half, which the list
// command ignores.
std::pair<std::optional<std::string>, std::optional<std::string>> fish_pose_registry_paths(const ap::Namespace& args) {
  return {optional_path(args.str("registry")),
          args.has("bundle_registry") ? optional_path(args.str("bundle_registry")) : std::nullopt};
}

// Compares whole words, so the order of the tests does not matter. A value means the command ran,
// nullopt means that nothing was run, and exceptions from building or running a request pass
// through to the caller.
std::optional<Value> run_pose_subcommand(const ap::Namespace& args) {
  const std::string& word = args.str("command");
  if (word == "fish-pose-dataset") return run_fish_pose_dataset(args);
  if (word == "fish-pose-datasets-list") {
    // One request object serves both the record and the native call, so the two cannot drift
    // apart.
    const Value request = fish_pose_datasets_list_request(args);
    return finish_run(args,
                      call_neighbour(request_call("list_pose_datasets", request),
                                     [&] { return keypoint_annotator::list_pose_datasets(request); }),
                      "fish_pose_labeler");
  }
  if (word == "fish-pose-dataset-read") {
    const Value request = fish_pose_dataset_read_request(args);
    return finish_run(args,
                      call_neighbour(request_call("read_pose_dataset", request),
                                     [&] { return keypoint_annotator::read_pose_dataset(request); }),
                      "fish_pose_labeler");
  }
  if (word == "fish-pose-annotations-write") {
    const Value request = fish_pose_annotations_write_request(args);
    return finish_run(args,
                      call_neighbour(request_call("write_pose_annotations", request),
                                     [&] { return keypoint_annotator::write_pose_annotations(request); }),
                      "fish_pose_labeler");
  }
  if (word == "fish-pose-train-baseline") return run_fish_pose_train_baseline(args);
  if (word == "fish-pose-apply-baseline") return run_fish_pose_apply_baseline(args);
  if (word == "fish-pose-register") return run_fish_pose_register(args);
  if (word == "fish-pose-registry-list") {
    const auto registry = fish_pose_registry_paths(args).first;
    NeighbourCall call{"list_registry"};
    call.named = {{"registry_path", or_null(registry)}};
    call.paths = {"registry_path"};
    return finish_run(args, call_neighbour(call, [&] { return keypoint_catalogue::list_registry(registry); }),
                      "fish_pose_registry");
  }
  if (word == "fish-pose-registry-export-bundle") {
    const auto [registry, bundle] = fish_pose_registry_paths(args);
    NeighbourCall call{"export_bundle_registry"};
    call.named = {{"registry_path", or_null(registry)}, {"bundle_registry_path", or_null(bundle)}};
    call.paths = {"registry_path", "bundle_registry_path"};
    return finish_run(
        args, call_neighbour(call, [&] { return keypoint_catalogue::export_bundle_registry(registry, bundle); }),
        "fish_pose_registry");
  }
  return std::nullopt;
}

}  // namespace zorvela::pipeline_shell
