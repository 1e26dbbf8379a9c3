/*
 * Declares the whole command-line grammar: the subcommands, their options, types, defaults and
 * allowed values. build_parser makes the top parser, and its `sub` helper wraps each new subparser
 * in a Builder whose chained calls add one option each. The handlers read options by the names and
 * types set here, so a changed flag, type or default reaches them directly. subcommand_words lists
 * the same words in the same order by hand, and the two must be changed together.
 */
#include <algorithm>
#include <optional>

#include "pipeline_shell/shell.h"

namespace zorvela::pipeline_shell {

namespace ap = argparse;

namespace {

// A thin chaining layer over one subparser. Each method adds one option and returns the same
// Builder, so a subcommand reads as one statement.
struct Builder {
  // Only refers to the subparser and does not own it, so a Builder must not outlive the parser it
  // was made for.
  ap::ArgumentParser& p;
  // An option left out reads as an empty text unless a default is given. Handlers such as
  // optional_path rely on this to mean "not given".
  Builder& text(const char* flag, std::string def = "", const char* help = "") {
    p.add_argument(ap::Argument::option({flag}).with_default(std::move(def)).with_help(help));
    return *this;
  }
  // Has no default: leaving the option out is a usage error, so handlers read it without checking
  // for absence. An explicit empty text is still a value and gets past this.
  Builder& required(const char* flag, const char* help = "") {
    p.add_argument(ap::Argument::option({flag}).required_option().with_help(help));
    return *this;
  }
  // Passing nullopt leaves the option without a default, which is how optional_integer tells "left
  // out" from 0.
  Builder& integer(const char* flag, std::optional<std::int64_t> def, const char* help = "") {
    auto a = ap::Argument::option({flag}).typed(ap::Type::Int).with_help(help);
    // The result of with_default is not used, so this relies on it changing `a` in place before
    // `a` is moved into the parser.
    if (def) a.with_default(*def);
    p.add_argument(std::move(a));
    return *this;
  }
  Builder& required_integer(const char* flag) {
    p.add_argument(ap::Argument::option({flag}).typed(ap::Type::Int).required_option());
    return *this;
  }
  // The floating-point form of integer(), with the same meaning for nullopt:
  // --resolution-reduction stays none when left out, while --fps reads 30.0.
  Builder& number(const char* flag, std::optional<double> def) {
    auto a = ap::Argument::option({flag}).typed(ap::Type::Float);
    if (def) a.with_default(*def);
    p.add_argument(std::move(a));
    return *this;
  }
  // The option takes no value. The explicit false lets handlers read it with flag() whether or not
  // it was given.
  Builder& flag(const char* flag, const char* help = "") {
    p.add_argument(ap::Argument::option({flag}).store_true().with_default(false).with_help(help));
    return *this;
  }
  // The default is not compared with the choices here, so the caller has to pick it from the list,
  // as with "replace" out of {"replace", "merge"}.
  Builder& choice(const char* flag, std::string def, std::vector<std::string> choices) {
    p.add_argument(ap::Argument::option({flag}).with_choices(std::move(choices)).with_default(std::move(def)));
    return *this;
  }
  // There is no default, so the user has to name a value, and one outside the list is a usage
  // error.
  Builder& required_choice(const char* flag, std::vector<std::string> choices) {
    p.add_argument(ap::Argument::option({flag}).with_choices(std::move(choices)).required_option());
    return *this;
  }
  // Takes one or more values after the flag, so the bare flag is a usage error. Without choices,
  // as for --allowed-use, an empty list is still handed to with_choices.
  Builder& list(const char* flag, std::vector<std::string> def, std::vector<std::string> choices = {}) {
    p.add_argument(
        ap::Argument::option({flag}).nargs_plus().with_choices(std::move(choices)).with_default(std::move(def)));
    return *this;
  }
  // Takes exactly two numbers: `--area-thresholds 50 900` parses, `--area-thresholds 50` does not.
  // The metavars name the two places in the help, and nothing here checks that the first number is
  // the smaller.
  Builder& pair(const char* flag, std::vector<std::string> metavars) {
    p.add_argument(ap::Argument::option({flag})
                       .typed(ap::Type::Float)
                       .nargs(2)
                       .with_metavars(std::move(metavars))
                       .required_option());
    return *this;
  }
  // Every subcommand below ends up with this option. finish_run reads it without asking whether it
  // exists, so a new subcommand needs it as well.
  Builder& output() { return text("--output"); }
};

// The tables keep their rows in a meaningful order, so the keys are copied and sorted apart from
// them. This gives choices and defaults an alphabetical order that does not depend on the rows.
std::vector<std::string> sorted_keys(const Table& t) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : t) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::string>& subcommand_words() {
  static const std::vector<std::string> words = {"doctor",
                                                 "body-state",
                                                 "school-track-link",
                                                 "identity-qc",
                                                 "identity-resolve",
                                                 "identity-apply-corrections",
                                                 "fish-pose-dataset",
                                                 "fish-pose-train-baseline",
                                                 "fish-pose-apply-baseline",
                                                 "fish-pose-datasets-list",
                                                 "fish-pose-dataset-read",
                                                 "fish-pose-annotations-write",
                                                 "behavior-labels-train",
                                                 "behavior-labels-detect",
                                                 "behavior-ethogram-read",
                                                 "behavior-ethogram-write",
                                                 "behavior-labels-suggest-queue",
                                                 "behavior-qc-dashboard",
                                                 "behavior-sequence-report",
                                                 "behavior-social-metrics",
                                                 "behavior-motif-validation",
                                                 "fish-pose-register",
                                                 "fish-pose-registry-list",
                                                 "fish-pose-registry-export-bundle",
                                                 "fish-pose",
                                                 "identity-tracks",
                                                 "validate-output",
                                                 "sample-output",
                                                 "import-output"};
  return words;
}

ap::ArgumentParser build_parser(const std::string& prog) {
  ap::ArgumentParser top(prog,
                         "Native Zorvela pipeline runner. Runtime adapters are internal; commands are named by the "
                         "scientific capability they add to the project.");
  // "command" is the name under which the chosen word is stored. The dispatcher, behavior_request
  // and finish_run all read it, so it cannot be renamed here alone.
  top.add_subparsers("command", true);
  // The Builder is a temporary that lives to the end of the statement, long enough for the calls
  // chained onto it. The subparser it points to belongs to `top`.
  auto sub = [&](const char* word, const char* help) { return Builder{top.add_parser_with_help(word, help)}; };

  // The default is the full list of choices, so a plain `doctor` covers every capability in the
  // table, and a new row there is included without a change here.
  sub("doctor", "Check Zorvela pipeline runtime readiness.")
      .list("--capabilities", sorted_keys(NATIVE_CAPABILITY_TO_RUNTIME), sorted_keys(NATIVE_CAPABILITY_TO_RUNTIME))
      .output();
  // Only the track is needed. The two other paths stay empty when left out and reach the operation
  // as "no path".
  sub("body-state", "Apply native Zorvela heading/body-axis enrichment to an existing .track artifact.")
      .required("--track")
      .text("--output-track")
      .text("--manifest")
      .number("--fps-fallback", 30.0)
      .output();
  // The time settings are counted in frames and passed on without scaling by --fps. At the default
  // 30 fps, 18 buffer frames are 0.6 seconds and 12 lock frames 0.4 seconds; at 60 fps the same
  // counts cover half that time, so a changed frame rate may call for changed counts. The
  // distances are in pixels and so depend on the video's resolution.
  sub("school-track-link", "Link per-frame fish detections into stable native multi-fish identity tracks.")
      .required("--detections", "CSV/JSON detections with frame,x,y and optional bbox/score columns.")
      .required("--output-track", "Destination .track artifact.")
      .required("--project-id")
      .required("--video-id")
      .integer("--expected-animals", std::nullopt)
      .number("--fps", 30.0)
      .number("--max-assignment-distance-px", 80.0)
      .integer("--track-buffer-frames", 18)
      .number("--occlusion-distance-px", 24.0)
      .integer("--occlusion-lock-frames", 12)
      .number("--ambiguity-cost-margin", 0.08)
      .integer("--anti-swap-window-frames", 5)
      .number("--anti-swap-alignment-margin", 0.35)
      .number("--appearance-weight", 0.1)
      .number("--min-detection-score", 0.0)
      .output();
  // Unlike in school-track-link, the occlusion distance has no default, so the operation can see
  // that none was given. The output of --output-qc is separate from --output, which receives the
  // whole run result.
  sub("identity-qc",
      "Analyze native identity continuity, tracklets, crossings and review targets for a .track artifact.")
      .required("--track")
      .integer("--expected-animals", std::nullopt)
      .number("--occlusion-distance-px", std::nullopt)
      .text("--output-qc", "", "Optional standalone identity QC JSON path.")
      .output();
  // The ledger is a required output, apart from the run result that --output may also save. It has
  // the form of file that identity-apply-corrections takes as --ledger.
  sub("identity-resolve", "Write a suggested native identity correction ledger from tracklet graph candidates.")
      .required("--track")
      .required("--output-ledger")
      .number("--min-stitch-confidence", 0.72)
      .output();
  // The handler passes the opposite of --include-suggested as approved_only, so a plain call
  // applies approved operations only.
  sub("identity-apply-corrections",
      "Apply approved native identity correction ledger operations into a new .track artifact.")
      .required("--track")
      .required("--ledger")
      .required("--output-track")
      .text("--output-report")
      .flag("--include-suggested",
            "Apply suggested operations too. Unsafe for publication unless used only for experiments.")
      .output();
  // The seed has a fixed default, so repeated calls pass the same one unless --seed is given.
  sub("fish-pose-dataset", "Build a native fish-pose annotation/QC dataset from existing videos and tracks.")
      .required("--summary", "Batch tracking summary JSON with source videos and track paths.")
      .required("--output-dir")
      .integer("--samples-per-video", 3)
      .integer("--max-videos", 0, "0 means all available videos.")
      .integer("--crop-size", 180)
      .number("--margin", 2.4)
      .integer("--warmup-frames", 100)
      .integer("--seed", 11)
      .output();
  // Registry and dataset id may both be left out and then read as empty texts, so the parser
  // accepts a call with just --output-model.
  sub("fish-pose-train-baseline", "Train a native fish-pose template baseline from the registered annotation dataset.")
      .text("--registry")
      .text("--dataset-id")
      .required("--output-model")
      .output();
  // The input track, the model and the new track are all required; only the summary path may be
  // empty.
  sub("fish-pose-apply-baseline", "Apply a native fish-pose template baseline to a JSON .track artifact.")
      .required("--track")
      .required("--model")
      .required("--output-track")
      .text("--output-summary")
      .output();
  // Both switches are exclusions that start false, so a plain call leaves out neither the bundled
  // nor the project datasets.
  sub("fish-pose-datasets-list", "List native fish-pose annotation datasets available to the built-in labeler.")
      .text("--registry")
      .flag("--no-bundled")
      .flag("--no-project")
      .output();
  sub("fish-pose-dataset-read", "Read a native fish-pose labeler dataset with samples, annotations and QC.")
      .text("--dataset-id")
      .text("--registry")
      .integer("--max-samples", 0)
      .output();
  // The modes differ from those of behavior-ethogram-write: "merge" is accepted here and "append"
  // is a usage error, and there it is the other way round. Backup is also worded as an exclusion,
  // so --no-backup reads false unless given.
  sub("fish-pose-annotations-write", "Write native fish-pose annotations with QC, backup and save history.")
      .text("--dataset-id")
      .text("--registry")
      .text("--annotations-path")
      .required("--annotations", "JSON annotations object or payload with annotations.")
      .choice("--mode", "replace", {"replace", "merge"})
      .text("--updated-by", "zorvela_cli")
      .flag("--require-qc-pass")
      .flag("--no-backup")
      .output();
  // Neither label option is marked required, since one of the two is enough. _load_label_records
  // checks this after parsing, so a call with neither parses and then fails in the handler. The
  // project path also decides whether the trained model is saved.
  sub("behavior-labels-train", "Train a native frozen supervised behavior-label detector from accepted label records.")
      .required("--track")
      .text("--track-id")
      .text("--project-path")
      .text("--project-id")
      .text("--model-label", "Accepted behavior label detector")
      .text("--label-records", "", "JSON file with accepted label records.")
      .text("--label-records-json", "", "Inline JSON array with accepted label records.")
      .integer("--window-episode-count", 1)
      .number("--min-label-overlap", 0.5)
      .number("--min-score", 0.25)
      .output();
  // The detections are saved only with --save-detections; a project path alone does not ask for
  // it, unlike in training.
  sub("behavior-labels-detect", "Detect accepted behavior labels on a track using a frozen native label detector.")
      .required("--track")
      .text("--track-id")
      .text("--project-path")
      .text("--model-path")
      .text("--model-id")
      .number("--min-score", 0.25)
      .flag("--save-detections")
      .output();
  // Both locations may be left out. The request then carries null for each, and finding the ledger
  // is up to the operation.
  sub("behavior-ethogram-read", "Read the native project ethogram label ledger.")
      .text("--project-path")
      .text("--ledger-path")
      .output();
  // Needs label records in one of the two forms, under the same check after parsing as training.
  // Without --mode the request says "replace", so adding to a ledger has to be asked for with
  // `--mode append`.
  sub("behavior-ethogram-write", "Write or append native ethogram label intervals.")
      .text("--project-path")
      .text("--project-id")
      .text("--ledger-path")
      .choice("--mode", "replace", {"replace", "append"})
      .text("--label-records", "", "JSON file with label records.")
      .text("--label-records-json", "", "Inline JSON array with label records.")
      .output();
  // The label options are truly optional here: with neither, the request carries an empty array.
  sub("behavior-labels-suggest-queue", "Suggest high-value unlabeled intervals for active-learning review.")
      .required("--track")
      .text("--track-id")
      .text("--project-path")
      .text("--label-records", "", "Optional JSON file with existing label records.")
      .text("--label-records-json", "", "Optional inline JSON label record array.")
      .integer("--max-items", 20)
      .flag("--save-queue")
      .output();
  sub("behavior-qc-dashboard", "Run native behavior QC gates for a tracked video.")
      .required("--track")
      .text("--track-id")
      .text("--project-path")
      .text("--label-records", "", "Optional JSON file with existing label records.")
      .text("--label-records-json", "", "Optional inline JSON label record array.")
      .flag("--save-dashboard")
      .output();
  // Takes only the track options because behavior_request copies nothing else for this word or for
  // behavior-social-metrics. An option added here has no effect on the operation until it is
  // copied there too.
  sub("behavior-sequence-report", "Compute native state-transition and triplet sequence reports.")
      .required("--track")
      .text("--track-id")
      .output();
  sub("behavior-social-metrics", "Compute native social/school metrics from a multi-identity track.")
      .required("--track")
      .text("--track-id")
      .output();
  // Has no --track, since the request for this word holds only the project path, the model path
  // and the model id.
  sub("behavior-motif-validation", "Validate the saved native known-pattern motif model.")
      .text("--project-path")
      .text("--model-path")
      .text("--model-id")
      .output();
  // --redistributable starts false whatever --license says, so it must be given in its own right.
  // --allowed-use has four default words but no fixed choices, so other words are accepted.
  sub("fish-pose-register", "Register a fish-pose annotation dataset as a persistent Zorvela training asset.")
      .required("--dataset-dir")
      .text("--annotations")
      .text("--registry")
      .text("--bundle-registry")
      .text("--dataset-id")
      .text("--display-name")
      .text("--role", "seed_train")
      .text("--owner", "Zorvela project")
      .text("--license", "Zorvela-Redistributable-Research-Asset-1.0")
      .flag("--redistributable")
      .list("--allowed-use", {"training", "validation", "benchmark", "demo"})
      .text("--species", "fish")
      .text("--assay", "top-view single-fish behavior tracking")
      .text("--notes")
      .flag("--no-copy-annotations")
      .output();
  sub("fish-pose-registry-list", "List persistent Zorvela fish-pose annotation datasets.").text("--registry").output();
  sub("fish-pose-registry-export-bundle",
      "Export redistributable fish-pose datasets into the bundled program registry.")
      .text("--registry")
      .text("--bundle-registry")
      .output();
  // --zone is a single text such as `10,20,300,200`; the parser neither splits it nor checks the
  // four numbers. --output is optional here although --video and --config are not.
  sub("fish-pose", "Run Zorvela fish pose enrichment for a video and write a .track-compatible artifact.")
      .required("--video")
      .required("--config", "Reviewed fish-pose preset JSON.")
      .text("--project-id")
      .text("--video-id")
      .text("--zone", "", "Optional x,y,width,height arena rectangle.")
      .text("--run-dir")
      .output()
      .flag("--dry-run");
  // The animal count and both threshold pairs have no default, so each run has to state them.
  // --resolution-reduction stays none when left out, which a handler can tell from a given number.
  // The formats default to two of the six allowed ones.
  sub("identity-tracks", "Run Zorvela multi-animal identity tracking with explicit assay parameters.")
      .required("--video")
      .required("--output-dir")
      .required("--session-name")
      .required_integer("--number-of-animals")
      .pair("--intensity-thresholds", {"LOW", "HIGH"})
      .pair("--area-thresholds", {"MIN", "MAX"})
      .flag("--track-without-identities")
      .flag("--use-background")
      .number("--resolution-reduction", std::nullopt)
      .text("--tracking-interval")
      .text("--roi")
      .text("--device")
      .integer("--workers", 1)
      .list("--trajectory-formats", {"csv_tidy", "npy"}, {"h5", "npy", "csv", "csv_tidy", "pickle", "parquet"})
      .choice("--data-policy", "trajectories",
              {"trajectories", "validation", "knowledge_transfer", "idmatcher.ai", "all"})
      .output()
      .flag("--dry-run");
  // Taken from the import table once and shared by the three subcommands below, so they accept the
  // same capabilities. A new row in the table extends all three.
  const std::vector<std::string> import_capability_choices = sorted_keys(NATIVE_IMPORT_CAPABILITY_TO_RUNTIME);
  // Takes the same --capability and --import-path as import-output, so an artifact can be checked
  // with the very values used to import it.
  sub("validate-output", "Validate a Zorvela pipeline output artifact before importing it.")
      .required_choice("--capability", import_capability_choices)
      .required("--import-path")
      .output();
  // Writes into a folder the user names, so it takes --output-dir where the two neighbours take an
  // existing --import-path.
  sub("sample-output", "Generate a minimal sample artifact for a Zorvela pipeline import capability.")
      .required_choice("--capability", import_capability_choices)
      .required("--output-dir")
      .output();
  // The video and both ids are required on top of the artifact, while the profile and camera mode
  // have defaults. The root, manifest, status and control paths read as empty texts when left out.
  sub("import-output", "Import a validated Zorvela pipeline artifact into track/manifest outputs.")
      .required_choice("--capability", import_capability_choices)
      .required("--video")
      .required("--import-path")
      .required("--project-id")
      .required("--video-id")
      .text("--tracker-profile-id", "fish_basic")
      .text("--camera-mode", "mono_2d_top")
      .text("--v2-root")
      .text("--manifest")
      .text("--status-file")
      .text("--control-file")
      .output();
  // The Builders that referred to the subparsers ended with their statements, so none of them is
  // left pointing into `top` when it is handed to the caller.
  return top;
}

}  // namespace zorvela::pipeline_shell
