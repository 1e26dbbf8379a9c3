/*
 * Turns a JSON request into a call on the engine, pose or frame code and wraps the answer in a
 * success envelope. One table maps command names to handler functions, and the same table yields
 * the published catalogue, so the two cannot drift apart. Commands under the group and analyser
 * prefixes are not in the table; they go to a replaceable handler, or to the linked module when
 * none is set. Handlers take a Call, return a bare payload and report failure by throwing, which
 * leaves error envelopes to whoever called the dispatcher. Commands that save files mostly place
 * them under the project's .zorvela folder.
 */
#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "agent_entry/agent.h"
#include "analysis_registry/registry.h"
#include "base/atomic_file.h"
#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/status_merge.h"
#include "base/time.h"
#include "base/utf8.h"
#include "common/unicode_case.h"
#include "ethology_engine/analysis.h"
#include "ethology_engine/ethogram.h"
#include "ethology_engine/group_patterns.h"
#include "ethology_engine/labels.h"
#include "ethology_engine/model_review.h"
#include "ethology_engine/motif_detection.h"
#include "ethology_engine/motif_model.h"
#include "ethology_engine/motif_samples.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/school.h"
#include "ethology_engine/track.h"
#include "ethology_engine/values.h"
#include "group_ethology/group_ethology.h"
#include "keypoint_annotator/keypoint_annotator.h"
#include "keypoint_catalogue/keypoint_catalogue.h"
#include "keypoint_corpus/corpus.h"
#include "keypoint_net/keypoint_net.h"

namespace zorvela::ethology {

namespace stdfs = std::filesystem;
using json::member;
using json::Value;

namespace {

using Text = std::optional<std::string>;

// The view of a request that handlers work from. It refers to the command and request instead of
// copying them, so it must not outlive the run_agent_command call that built it. The two paths are
// read once up front because many handlers choose between them.
struct Call {
  const std::string& command;
  const Value& request;
  Text project;
  Text catalog_path;

  // Empty when safe_text finds no usable text under the key, so handlers test the optional and
  // never the raw value.
  Text text(std::string_view key) const { return safe_text(member(request, key)); }
  bool flag(std::string_view key) const { return py::truthy(member(request, key)); }
};

// UTC with whole seconds and no colons, which keeps it usable in file names. Names built from the
// same parts within one second come out equal.
std::string file_stamp() { return time::format_utc(time::Clock::now(), "%Y%m%dT%H%M%SZ"); }

// Indent 2, non-ASCII as is, no trailing newline, through a temporary sibling.
void write_json_file(const std::string& path, const Value& document) {
  // A bare file name has an empty parent, and then there is no folder to create.
  const stdfs::path parent = stdfs::path(path).parent_path();
  if (!parent.empty()) stdfs::create_directories(parent);
  fs::atomic_write(path, json::dumps(document, json::indented(2, false)));
}

// Handlers call this before other work, so a request without a track fails as a bad argument
// before any file is touched.
std::string require_track_file(const Call& c) {
  auto track = c.text("trackFile");
  if (!track) throw std::invalid_argument("trackFile is required");
  return *track;
}

// ---- pattern and catalog commands ----

Value analyze_track(const Call& c) {
  const std::string track = require_track_file(c);
  // Asked to analyse a file that holds no track at all (an image, a table,
  // nothing), the command says so rather than answer a track of zero frames.
  // One animal of a multi-identity track by its id; its primary one without.
  const Text identity = c.text("identityId");
  // A null identity pointer selects the primary animal. The pointer refers to the local optional
  // above, which lives until the read is done.
  const TrackFileRead read = read_track_file(track, identity ? &*identity : nullptr);
  if (!read.holds_track) throw std::runtime_error("Not a track file (no track rows): " + track);
  return summarize_points(track, read.points, safe_int(member(c.request, "maxEpisodes"), 200));
}

// Makes an absent text an explicit JSON null, so the key or argument is still passed on.
Value text_or_null(const Text& t) { return t ? Value(*t) : Value(nullptr); }

// Finds patterns in one track and, if asked, merges the draft catalog they produce into a catalog
// file. The discovery comes back in either case; saving adds savedCatalog and catalogPath to it.
Value discover(const Call& c) {
  const std::string track = require_track_file(c);
  Value discovery = discover_patterns(track, text_or_null(c.text("projectId")), text_or_null(c.text("trackId")));
  if (!c.flag("saveCatalog")) return discovery;
  // Checked after the analysis has run, so a save request without a destination throws and the
  // discovery is not returned.
  if (!c.project && !c.catalog_path)
    throw std::invalid_argument("projectPath or catalogPath is required when saveCatalog is true");
  const std::string file = c.catalog_path ? *c.catalog_path : default_catalog_path(*c.project);
  Value saved;
  {
    // Two agent processes may save into one catalog: the read-merge-write is one
    // step, under the lock of the catalog's folder (no lock file is left behind).
    const stdfs::path folder = stdfs::path(file).parent_path();
    // The folder has to exist before the lock is taken, since the lock is held on that folder.
    if (!folder.empty()) stdfs::create_directories(folder);
    status::FileMergeLock lock(file);
    // Read under the lock on purpose: a catalog read earlier could miss patterns another process
    // saved meanwhile, and the write would then drop them.
    const Value existing = read_catalog(file);
    saved = write_catalog(file, merge_catalog(existing, member(discovery, "catalogDraft")));
  }
  discovery["savedCatalog"] = std::move(saved);
  // Tidied as text without looking at the disk: "a/./b/../c.json" is reported as "a/c.json".
  discovery["catalogPath"] = stdfs::path(file).lexically_normal().string();
  return discovery;
}

// An explicit catalogPath wins over the project's default location when both are given.
std::string catalog_location(const Call& c) {
  if (c.catalog_path) return *c.catalog_path;
  if (c.project) return default_catalog_path(*c.project);
  throw std::invalid_argument("projectPath or catalogPath is required");
}

Value catalog_read(const Call& c) {
  const std::string path = catalog_location(c);
  Value out = Value::object();
  out["catalogPath"] = path;
  out["catalog"] = read_catalog(path);
  return out;
}

// Hands the caller's catalog on as it came. Unlike discover, this command does not read the
// existing catalog or merge into it.
Value catalog_write(const Call& c) {
  const Value& catalog = member(c.request, "catalog");
  if (!catalog.is_object()) throw std::invalid_argument("catalog object is required");
  const std::string path = catalog_location(c);
  Value out = Value::object();
  out["catalogPath"] = path;
  out["catalog"] = write_catalog(path, catalog);
  return out;
}

Value detect_catalog(const Call& c) {
  const std::string track = require_track_file(c);
  const Value& inline_catalog = member(c.request, "catalog");
  Value catalog;
  // An inline catalog object wins over both paths. Any other kind of value under "catalog" is
  // passed over and the catalog is read from a file.
  if (inline_catalog.is_object()) {
    catalog = inline_catalog;
  } else {
    std::string path;
    if (c.catalog_path) path = *c.catalog_path;
    else if (c.project) path = default_catalog_path(*c.project);
    else throw std::invalid_argument("catalog, projectPath, or catalogPath is required");
    catalog = read_catalog(path);
  }
  Value detection = detect_catalog_patterns(track, catalog, text_or_null(c.text("trackId")));
  if (c.flag("saveDetections")) {
    // A catalogPath is enough for detecting but not for saving, because the output path is
    // resolved against the project.
    if (!c.project) throw std::invalid_argument("projectPath is required when saveDetections is true");
    const std::string rel = c.text("detectionsRelativePath").value_or(".zorvela/behavior-patterns/detections.json");
    const std::string path = resolve_project_relative_path(*c.project, rel);
    write_json_file(path, detection);
    // Added after the write, so the path is in the reply but not in the saved file.
    detection["detectionsPath"] = path;
  }
  return detection;
}

// ---- behaviour model and label model commands ----

Value model_reading(std::pair<Value, std::string> found) {
  // Takes the pair by value so that both the model and its path can be moved into the reply
  // without copying the document.
  Value out = Value::object();
  out["modelPath"] = std::move(found.second);
  out["model"] = std::move(found.first);
  return out;
}

// Scores one track against a behaviour model that is either given inline or read from disk, and
// optionally saves the result under a name that identifies the track, the model and the time.
Value detect_with_motif_model(const Call& c) {
  const std::string track = require_track_file(c);
  const Value& inline_model = member(c.request, "model");
  Value model;
  Text model_path;
  if (inline_model.is_object()) {
    model = inline_model;
  } else {
    auto [read, path] = read_behavior_model(c.project, c.text("modelId"), c.text("modelPath"));
    model = std::move(read);
    // Set just for a model read from disk; an inline model has no path, and its reply carries no
    // modelPath.
    model_path = std::move(path);
  }
  const Text track_id = c.text("trackId");
  const double min_score = safe_float(member(c.request, "minScore")).value_or(0.2);
  Value detection = detect_behavior_model_patterns(track, model, track_id, min_score);
  // Set before the save below, so the stored document also names the model file it came from.
  if (model_path) detection["modelPath"] = *model_path;
  if (c.flag("saveDetections")) {
    if (!c.project) throw std::invalid_argument("projectPath is required when saveDetections is true");
    std::string rel;
    if (auto given = c.text("detectionsRelativePath")) {
      rel = *given;
    } else {
      const std::string tid = track_id ? *track_id : request_file_stem(track);
      const std::string mid = safe_text(member(model, "modelId")).value_or("model");
      // Track id "t1" and model id "m2" give "t1-m2-" followed by the stamp, so later runs do not
      // replace earlier ones unless they share a second. Without a trackId the name comes from the
      // track file.
      rel = ".zorvela/behavior-models/detections/" + tid + "-" + mid + "-" + file_stamp() + ".json";
    }
    const std::string path = resolve_project_relative_path(*c.project, rel);
    write_json_file(path, detection);
    // The slashes are changed in the reported copy alone; the write above has already used the
    // path as resolved. Here detectionsPath is the relative form and the resolved one has its own
    // key, whereas detect_catalog puts the resolved path under detectionsPath.
    std::string shown = rel;
    for (char& ch : shown)
      if (ch == '\\') ch = '/';
    detection["detectionsPath"] = shown;
    detection["absoluteDetectionsPath"] = path;
  }
  return detection;
}

std::string require_project(const Call& c) {
  if (!c.project) throw std::invalid_argument("projectPath is required");
  return *c.project;
}

// This and the similar one-line functions below give engine calls the signature the command table
// needs. Those that pass the whole request leave checking its fields to the engine.
Value model_train(const Call& c) { return train_behavior_model(c.request); }
Value model_read(const Call& c) {
  return model_reading(read_behavior_model(c.project, c.text("modelId"), c.text("modelPath")));
}
Value model_list(const Call& c) { return list_behavior_models(require_project(c)); }
Value model_detect(const Call& c) { return detect_with_motif_model(c); }
Value model_detections_list(const Call& c) { return list_behavior_model_detections(require_project(c)); }
Value model_group_patterns(const Call& c) { return aggregate_behavior_model_group_patterns(c.request); }
Value model_rename_prototype(const Call& c) { return rename_behavior_model_prototype(c.request); }
Value model_validation_report(const Call& c) { return build_motif_validation_report(c.request); }

Value labels_train(const Call& c) { return train_supervised_behavior_label_model(c.request); }
Value labels_read(const Call& c) {
  Text path = c.text("modelPath");
  // The label model may be named by either key; modelPath wins when both are present.
  if (!path) path = c.text("labelModelPath");
  return model_reading(read_supervised_behavior_label_model(c.project, c.text("modelId"), path));
}
Value labels_detect(const Call& c) { return detect_supervised_behavior_labels_command(c.request); }
Value ethogram_read(const Call& c) { return read_ethogram_ledger_command(c.request); }
Value ethogram_write(const Call& c) { return write_ethogram_ledger(c.request); }
Value suggest_queue(const Call& c) { return build_active_learning_queue(c.request); }
Value qc_dashboard(const Call& c) { return build_behavior_qc_dashboard(c.request); }
Value sequence_report(const Call& c) { return build_sequence_report(c.request); }
Value social_metrics(const Call& c) { return social_metrics_command(c.request); }
Value social_cohort(const Call& c) { return build_social_cohort_report(c.request); }

// ---- pose commands ----

Value pose_dataset_create(const Call& c) {
  // Creates a pose data set in three steps that depend on each other: write the rows to an input
  // file, build the data set from that file, then register the result. A throw in one step stops
  // the later ones, so a failed build is never registered, though its input file stays behind.
  const std::string project = require_project(c);
  const Value& rows = member(c.request, "rows");
  if (!rows.is_array() || rows.empty())
    throw std::invalid_argument("rows must contain at least one video and track pair");
  const std::string display = c.text("datasetName").value_or("project-fish-pose");
  // "My Fish" becomes "my-fish-" plus the stamp. This one id names the input file, the data set
  // folder and the registry entry.
  const std::string dataset_id = dataset_slug(display) + "-" + file_stamp();
  // weakly_canonical resolves the part of the path that exists and accepts a tail that does not.
  const stdfs::path root = stdfs::weakly_canonical(stdfs::absolute(project));
  const std::string input_path =
      resolve_project_relative_path(root.string(), ".zorvela/keypoint/build-inputs/" + dataset_id + ".json");
  Value input = Value::object();
  input["schema"] = KEYPOINT_PROJECT_INPUT_VERSION;
  input["createdAt"] = utc_now_iso();
  input["projectId"] = text_or_null(c.text("projectId"));
  input["rows"] = rows;
  stdfs::create_directories(stdfs::path(input_path).parent_path());
  // The builder is given this path as its summary, so the file must be complete before the build
  // starts. It ends in a newline, which write_json_file would not add.
  fs::atomic_write(input_path, json::dumps(input, json::indented(2, false)) + "\n");

  keypoint_corpus::BuildOptions build;
  build.summary_path = input_path;
  build.output_dir = resolve_project_relative_path(root.string(), ".zorvela/keypoint/datasets/" + dataset_id);
  // Out-of-range numbers are pulled to the nearest limit instead of refused: 50 samples become 12,
  // and 0 becomes 1. The other build settings follow the same approach.
  build.samples_per_video =
      std::max<std::int64_t>(1, std::min<std::int64_t>(12, safe_int(member(c.request, "samplesPerVideo"), 4)));
  build.max_videos = std::max<std::int64_t>(0, safe_int(member(c.request, "maxVideos"), 0));
  build.crop_size =
      std::max<std::int64_t>(96, std::min<std::int64_t>(512, safe_int(member(c.request, "cropSize"), 180)));
  double margin = safe_float(member(c.request, "margin")).value_or(2.4);
  // An explicit 0 counts as not given and yields 2.4, not the lower limit of 1.2. Other values are
  // clamped: 1 gives 1.2 and 9 gives 5.
  if (margin == 0.0) margin = 2.4;
  build.margin = std::max(1.2, std::min(5.0, margin));
  build.warmup_frames = std::max<std::int64_t>(0, safe_int(member(c.request, "warmupFrames"), 100));
  build.seed = safe_int(member(c.request, "seed"), 11);
  const Value built = keypoint_corpus::build_fish_pose_dataset(build);

  keypoint_catalogue::RegisterRequest reg;
  reg.dataset_dir = build.output_dir;
  reg.registry_path = keypoint_catalogue::default_registry_path(root.string());
  reg.fields.dataset_id = dataset_id;
  reg.fields.display_name = display;
  // These fields are fixed here and not taken from the request, so a caller cannot register a
  // project data set as redistributable through this command.
  reg.fields.role = "project_annotation";
  reg.fields.owner = "Project owner";
  reg.fields.license_name = "private-project-data";
  reg.fields.redistributable = false;
  reg.fields.allowed_use = std::vector<std::string>{"local_annotation", "local_training", "local_validation"};
  reg.fields.notes = "Project-local dataset created by Zorvela Zoza. Not exported without an explicit user action.";
  const Value registered = keypoint_catalogue::register_dataset(reg);

  Value out = Value::object();
  out["schema"] = "zorvela-keypoint-project-create-v1";
  out["datasetId"] = dataset_id;
  out["datasetDir"] = build.output_dir;
  // The library documents use snake_case keys and replies use camelCase, so each value is renamed
  // by hand.
  out["registryPath"] = member(registered, "registry_path");
  out["sampleCount"] = member(built, "sample_count");
  out["videoCount"] = member(built, "video_count_available");
  out["skippedCount"] = member(built, "skipped_count");
  return out;
}

// The labeller takes the request as it came; every requirement is its own.
Value pose_labeller(const Call& c) {
  // Three table rows share this function and are told apart by the command text. The last return
  // takes whatever is not matched above it, so a new row pointing here needs its own test or it
  // would write annotations.
  if (c.command == "fish_pose.datasets.list") return keypoint_annotator::list_pose_datasets(c.request);
  if (c.command == "fish_pose.dataset.read") return keypoint_annotator::read_pose_dataset(c.request);
  return keypoint_annotator::write_pose_annotations(c.request);
}
Value pose_models(const Call& c) {
  // Serves the list and read rows; a command other than the list loads a single model, and modelId
  // may be absent.
  if (c.command == "fish_pose.models.list") return keypoint_net::list_bundled_pose_models();
  keypoint_net::LoadedModel loaded = keypoint_net::load_bundled_pose_model(c.text("modelId"));
  Value out = Value::object();
  out["model"] = std::move(loaded.model);
  out["registryEntry"] = std::move(loaded.entry);
  out["artifactPath"] = loaded.artifact_path;
  return out;
}

// Applies a bundled pose model to a track and writes an enriched track and a summary into the
// project, both named after the source file.
Value pose_model_apply(const Call& c) {
  const std::string track = require_track_file(c);
  const std::string project = require_project(c);
  keypoint_net::LoadedModel loaded = keypoint_net::load_bundled_pose_model(c.text("modelId"));
  const stdfs::path root = stdfs::weakly_canonical(stdfs::absolute(project));
  const stdfs::path track_path = stdfs::weakly_canonical(stdfs::absolute(track));
  // Drops the folder and the last extension: "a/tank.json" gives "tank", and the outputs
  // "tank.fish-pose.json" and "tank.fish-pose-summary.json". Tracks with the same file name in
  // different folders therefore share output paths.
  const std::string stem = track_path.stem().string();
  const std::string out_track =
      resolve_project_relative_path(root.string(), ".zorvela/keypoint/enriched-tracks/" + stem + ".fish-pose.json");
  const std::string out_summary = resolve_project_relative_path(
      root.string(), ".zorvela/keypoint/enriched-tracks/" + stem + ".fish-pose-summary.json");
  // One call covers both outputs, since they go into the same folder.
  stdfs::create_directories(stdfs::path(out_track).parent_path());
  keypoint_net::ApplyFileRequest request;
  request.track_path = track_path.string();
  request.model = loaded.model;
  request.output_track_path = out_track;
  request.output_summary_path = out_summary;
  Value out = keypoint_net::apply_pose_template_to_track_file(request);
  out["outputTrackPath"] = out_track;
  out["outputSummaryPath"] = out_summary;
  out["modelArtifactPath"] = loaded.artifact_path;
  out["modelReleaseStatus"] = member(loaded.entry, "release_status");
  // A fixed value, not the result of a comparison.
  out["sourceTrackUnchanged"] = true;
  return out;
}

// ---- frames ----

Value extract_frame(const Call& c) {
  // Works out where the picture goes and which frame is meant, then leaves the reading to
  // extract_video_frame.
  const auto video = c.text("videoPath");
  if (!video) throw std::invalid_argument("videoPath is required");
  auto output = c.text("outputPath");
  const Value& index_value = member(c.request, "frameIndex");
  const Value& time_value = member(c.request, "timeSec");
  if (!output) {
    if (!c.project) throw std::invalid_argument("outputPath or projectPath is required");
    const std::int64_t label_index = safe_int(index_value, 0);
    const double seconds = safe_float(time_value).value_or(0.0);
    const auto label_ms = static_cast<std::int64_t>(seconds * 1000.0);
    // With timeSec 1.5 and no frameIndex the name is "frame-0-1500ms.jpg". It is built from the
    // request, so it can differ from the frame read, whose index is in the returned document.
    const std::string name = "frame-" + std::to_string(label_index) + "-" + std::to_string(label_ms) + "ms.jpg";
    output = resolve_project_relative_path(*c.project, ".zorvela/agent/frames/" + name);
  }
  const std::optional<double> time_arg = safe_float(time_value);
  std::optional<std::int64_t> index_arg;
  // A null index stays unset and lets the time decide. One that is present but unreadable becomes
  // -1, which still takes precedence over the time and is clamped to frame 0 when the video's
  // length is known.
  if (!index_value.is_null()) index_arg = safe_int(index_value, -1);
  return extract_video_frame(*video, *output, time_arg, index_arg);
}

// Ignores its argument; the parameter is there so that the function fits the table.
Value agent_status(const Call&) { return schema(); }

// One row of the command table. Hints are text for callers and are not enforced, so each handler
// must check its own requirements. Unused hint slots are null pointers. The table's size is
// written out, so it has to change along with the rows: a slot left over would have a null name,
// which the dispatcher's string comparison cannot take.
struct Entry {
  const char* name;
  std::array<const char*, 5> hints;
  Value (*run)(const Call&);
};

// Catalogue order; the dispatcher tests "agent.status" (the last row) first.
const std::array<Entry, 32> kCommands{{
    {"behavior.analyze_track", {"trackFile", "trackId?"}, &analyze_track},
    {"behavior.discover_patterns", {"trackFile", "projectId?", "projectPath?", "saveCatalog?"}, &discover},
    {"behavior.catalog.read", {"projectPath or catalogPath"}, &catalog_read},
    {"behavior.catalog.write", {"projectPath or catalogPath", "catalog"}, &catalog_write},
    {"behavior.detect_catalog", {"trackFile", "projectPath or catalogPath or catalog"}, &detect_catalog},
    {"behavior.model.train", {"trackFile or trackFiles", "projectPath?", "saveModel?"}, &model_train},
    {"behavior.model.read", {"projectPath or modelPath", "modelId?"}, &model_read},
    {"behavior.model.list", {"projectPath"}, &model_list},
    {"behavior.model.detect", {"trackFile", "projectPath or modelPath", "modelId?", "saveDetections?"}, &model_detect},
    {"behavior.model.detections.list", {"projectPath"}, &model_detections_list},
    {"behavior.model.group_patterns",
     {"projectPath", "trackFiles", "trackIds?", "trackMetadataById?", "saveReport?"},
     &model_group_patterns},
    {"behavior.model.rename_prototype", {"projectPath or modelPath", "prototypeId", "label"}, &model_rename_prototype},
    {"behavior.labels.train",
     {"trackFile or trackFiles", "labelRecords or labelFile", "projectPath?", "saveModel?"},
     &labels_train},
    {"behavior.labels.read", {"projectPath or modelPath", "modelId?"}, &labels_read},
    {"behavior.labels.detect",
     {"trackFile", "projectPath or modelPath", "modelId?", "saveDetections?"},
     &labels_detect},
    {"behavior.ethogram.read", {"projectPath or ledgerPath"}, &ethogram_read},
    {"behavior.ethogram.write", {"projectPath or ledgerPath", "labelRecords", "mode?"}, &ethogram_write},
    {"behavior.labels.suggest_queue", {"trackFile", "trackId?", "labelRecords?", "saveQueue?"}, &suggest_queue},
    {"behavior.qc.dashboard", {"trackFile", "trackId?", "labelRecords?", "saveDashboard?"}, &qc_dashboard},
    {"behavior.sequence.report", {"trackFile", "trackId?"}, &sequence_report},
    {"behavior.social.metrics",
     {"trackFile", "trackId?", "expectedAnimalCount?", "projectPath?", "saveReport?"},
     &social_metrics},
    {"behavior.social.cohort",
     {"trackFiles", "trackIds?", "trackMetadataById?", "projectPath?", "saveReport?"},
     &social_cohort},
    {"behavior.model.validation_report", {"projectPath or modelPath", "modelId?"}, &model_validation_report},
    {"fish_pose.dataset.create", {"projectPath", "rows", "datasetName?", "samplesPerVideo?"}, &pose_dataset_create},
    {"fish_pose.datasets.list",
     {"projectPath?", "registryPath?", "includeBundledRegistry?", "includeProjectRegistry?"},
     &pose_labeller},
    {"fish_pose.dataset.read", {"datasetId?", "projectPath?", "registryPath?", "maxSamples?"}, &pose_labeller},
    {"fish_pose.annotations.write", {"datasetId", "annotations", "mode?", "requireQcPass?"}, &pose_labeller},
    {"fish_pose.models.list", {}, &pose_models},
    {"fish_pose.model.read", {"modelId?"}, &pose_models},
    {"fish_pose.model.apply", {"projectPath", "trackFile", "modelId?"}, &pose_model_apply},
    {"video.extract_frame", {"videoPath", "timeSec? or frameIndex?", "outputPath or projectPath"}, &extract_frame},
    {"agent.status", {}, &agent_status},
}};

// Built from the table on first use and then shared as a constant. Initialising a local static is
// thread-safe, so simultaneous first calls still build it once.
const Value& catalogue() {
  static const Value value = [] {
    Value commands = Value::object();
    for (const Entry& e : kCommands) {
      Value hints = Value::array();
      for (const char* h : e.hints)
        if (h) hints.push_back(h);
      // A command without hints gets an empty array, so its key still appears in the catalogue.
      commands[e.name] = std::move(hints);
    }
    Value out = Value::object();
    out["apiVersion"] = AGENT_API_VERSION;
    out["commands"] = std::move(commands);
    return out;
  }();
  return value;
}

// A local static is constructed on first use, so a setter may run even during another source
// file's static initialisation.
AnalyzerHandler& analyzer_handler() {
  static AnalyzerHandler handler;
  return handler;
}

Value analyzer_command(const Call& c) {
  // An empty std::function tests false, which is how the linked registry becomes the default.
  if (const AnalyzerHandler& h = analyzer_handler()) return h(c.command, c.request);
  return analysis_registry::handle_analyzer_command(c.command, c.request);
}

}  // namespace

// Setting an empty handler brings the linked registry back.
void set_analyzer_handler(AnalyzerHandler handler) { analyzer_handler() = std::move(handler); }

namespace {

GroupHandler& group_handler() {
  static GroupHandler handler;
  return handler;
}

}  // namespace

// Replaces the earlier handler, if there was one; an empty one restores the linked comparison.
void set_group_handler(GroupHandler handler) { group_handler() = std::move(handler); }

// Returns by value, so callers can change their copy without altering the shared catalogue.
Value schema() { return catalogue(); }

Value command_result(const std::string& command, Value payload) {
  Value out = Value::object();
  out["ok"] = true;
  out["command"] = command;
  // The payload is already computed when it arrives as an argument, so this is the time the
  // command finished, not when it began.
  out["completedAt"] = utc_now_iso();
  out["result"] = std::move(payload);
  return out;
}

Value command_error(const Value& request, const std::string& message) {
  Value out = Value::object();
  out["ok"] = false;
  // A request that is not an object has no command to echo, so null is reported. Otherwise the
  // value is returned as sent, even if it is not text.
  out["command"] = request.is_object() ? member(request, "command") : Value(nullptr);
  out["completedAt"] = utc_now_iso();
  out["error"] = message;
  return out;
}

// Resolves the command name, then tries the table by exact match, then the two prefixes, and
// throws if nothing fits. Exceptions from handlers pass through unchanged.
Value run_agent_command(const Value& request) {
  Text name = safe_text(member(request, "command"));
  // "action" is consulted when "command" yields no text; with both present, "command" wins.
  if (!name) name = safe_text(member(request, "action"));
  if (!name) throw std::invalid_argument("command is required");
  const std::string& command = *name;
  // Call keeps references to the name and the request, and both last until this function returns.
  const Call call{command, request, safe_text(member(request, "projectPath")),
                  safe_text(member(request, "catalogPath"))};
  if (command == "agent.status") return command_result(command, agent_status(call));
  for (const Entry& e : kCommands)
    if (command == e.name) return command_result(command, e.run(call));
  if (command.starts_with("behavior.group.")) {
    // The handler receives the request alone, without the resolved command name, whereas the
    // analyser handler is given both.
    if (const GroupHandler& h = group_handler()) return command_result(command, h(request));
    return command_result(command, group_ethology::run_group_analysis(request));
  }
  // A refusal document of the registry ({"ok": false, "error": ...}) is its
  // answer and travels in the success envelope, as the group comparison's do;
  // only an error raised out of the registry fails the command.
  if (command.starts_with("behavior.analyzers.")) return command_result(command, analyzer_command(call));
  throw std::invalid_argument("unsupported command: " + command);
}

// Builds the slug in one pass, holding back each "-" until another letter or digit follows. That
// way " Reef  Tank #2!" becomes "reef-tank-2", with no dash at either end and none doubled.
std::string dataset_slug(std::string_view name) {
  std::string out;
  bool gap = false;
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    auto cp = utf8::next(name, i);
    if (!cp) {
      // Bytes that do not decode are stepped over one at a time and count as a separator, so
      // malformed text still ends the loop.
      ++i;
      gap = true;
      continue;
    }
    if (!unicode::is_alnum(*cp)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '-';
    gap = false;
    // The slice from start to i is the whole encoded character, which may be several bytes long.
    out += unicode::lower(name.substr(start, i - start));
  }
  return out.empty() ? "project-fish-pose" : out;
}

}  // namespace zorvela::ethology
