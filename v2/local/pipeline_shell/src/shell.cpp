/*
 * Runs the pipeline command line: main parses the arguments, run_subcommand chooses a handler, and
 * the JSON document it returns is printed. The handlers here translate a capability name to a
 * runtime id through the tables and call the runtime's code through call_neighbour. Their payload
 * then goes through _native_manifest, which turns runtime ids and names back into capability words
 * while absolute paths keep theirs, apart from the runtime folders. The tables and the runtime
 * sets have to agree with each other. The hook set by set_neighbour_hook is shared by the whole
 * process and read by call_rebound.
 */
#include "pipeline_shell/shell.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/path_id.h"
#include "base/pytype.h"
#include "behaviour_import_bridge/behaviour_import.h"
#include "common/py_error.h"
#include "identity_import_bridge/identity_import.h"
#include "outside_tool_check/check.h"
#include "outside_tool_samples/samples.h"
#include "outside_tools_shell/shell.h"
#include "pipeline_shell/analysis.h"
#include "pose_import_bridge/pose_import.h"

namespace zorvela::pipeline_shell {

namespace sfs = std::filesystem;
namespace ap = argparse;
using json::Value;

// Capabilities whose runtime the doctor command can probe. Both pairs also stand in the import
// table below, so a lookup of either runtime gives the same capability from both tables.
const Table NATIVE_CAPABILITY_TO_RUNTIME = {{"fish_pose", "zebrazoom"}, {"identity_tracks", "idtrackerai"}};

// Each runtime id appears once, which lets the table be inverted without loss. A runtime added
// here must also join one of the *_IMPORT_RUNTIMES sets, or _task_slot_for_runtime throws for it.
const Table NATIVE_IMPORT_CAPABILITY_TO_RUNTIME = {
    {"identity_tracks", "idtrackerai"},
    {"identity_replay", "trex"},
    {"identity_linking", "dreem"},
    {"keypoint_pose", "sleap"},
    {"part_pose", "apt"},
    {"markerless_pose", "deeplabcut"},
    {"fish_pose", "zebrazoom"},
    {"pose_triangulation_3d", "anipose"},
    {"volumetric_pose_3d", "dannce"},
    {"behavior_labels", "simba"},
    {"social_behavior_labels", "mars"},
    {"behavior_motifs", "keypoint_moseq"},
    {"event_streams", "bonsai"},
};

namespace {

// The static lives inside the function so that it is built on first use, even if another file's
// static initialiser installs a hook before this file's globals exist.
NeighbourHook& neighbour_hook() {
  static NeighbourHook hook;
  return hook;
}

// Swaps the columns and keeps the row order. If two keys shared a value, both rows would be kept,
// but lookup would find only the first.
Table inverted(const Table& t) {
  Table out;
  for (const auto& [k, v] : t) out.emplace_back(v, k);
  return out;
}

}  // namespace

// These two must stay below the tables they invert: globals in one file are initialised in the
// order they are written, so placed higher they would read a table that is not built yet.
const Table RUNTIME_TO_NATIVE_CAPABILITY = inverted(NATIVE_CAPABILITY_TO_RUNTIME);
const Table RUNTIME_TO_NATIVE_IMPORT_CAPABILITY = inverted(NATIVE_IMPORT_CAPABILITY_TO_RUNTIME);

// Titles found by capability id through label_of. An id without a row here is not an error and
// gets the general text in kNoLabel.
const Table NATIVE_CAPABILITY_LABELS = {
    {"body_state", "Native body-state enrichment"},
    {"fish_pose_dataset", "Native fish-pose annotation dataset"},
    {"fish_pose_labeler", "Native fish-pose labeler"},
    {"fish_pose_model", "Native fish-pose template model"},
    {"fish_pose_registry", "Native fish-pose dataset registry"},
    {"fish_pose", "Zoza pose enrichment"},
    {"school_tracking", "Native school identity tracking"},
    {"identity_qc", "Native identity continuity QC"},
    {"behavior_label_model", "Native supervised behavior label detector"},
    {"behavior_ethogram", "Native behavior ethogram ledger"},
    {"behavior_active_learning", "Native behavior active-learning queue"},
    {"behavior_qc", "Native behavior QC dashboard"},
    {"behavior_sequence", "Native behavior sequence report"},
    {"behavior_social_metrics", "Native social behavior metrics"},
    {"behavior_motif_validation", "Native motif validation report"},
    {"identity_tracks", "Multi-animal identity tracking"},
    {"identity_replay", "Identity replay import"},
    {"identity_linking", "Mask-based identity linking import"},
    {"keypoint_pose", "2D keypoint pose import"},
    {"part_pose", "Part-based pose import"},
    {"markerless_pose", "Markerless keypoint pose import"},
    {"pose_triangulation_3d", "3D pose triangulation import"},
    {"volumetric_pose_3d", "Volumetric 3D pose import"},
    {"behavior_labels", "Supervised behavior labels import"},
    {"social_behavior_labels", "Social behavior labels import"},
    {"behavior_motifs", "Keypoint motif discovery import"},
    {"event_streams", "Acquisition event stream import"},
};

// The four sets do not overlap, and together they hold every runtime of the import table. They
// decide both the task slot in _task_slot_for_runtime and the import function in
// run_import_output.
const std::set<std::string> POSE_IMPORT_RUNTIMES = {"anipose", "apt", "dannce", "deeplabcut", "sleap", "zebrazoom"};
const std::set<std::string> IDENTITY_IMPORT_RUNTIMES = {"dreem", "idtrackerai", "trex"};
const std::set<std::string> BEHAVIOR_CLASSIFICATION_IMPORT_RUNTIMES = {"bonsai", "mars", "simba"};
const std::set<std::string> BEHAVIOR_DISCOVERY_IMPORT_RUNTIMES = {"keypoint_moseq"};

// Applied row by row by names_replaced. Keys match as case-sensitive substrings, and each row
// works on the text the rows above have left, so the order of rows is part of the result. For
// example "trex run" becomes "identity_replay run".
const Table RUNTIME_NAME_REPLACEMENTS = {
    {"idtracker.ai", "identity continuity"},
    {"idtrackerai", "identity_tracks"},
    {"idtrackerai-trajectories", "identity_tracks"},
    {"ZebraZoom", "fish pose runtime"},
    {"zebrazoom", "fish_pose"},
    {"zebrazoom-head-tail", "fish_pose"},
    {"TRex", "identity replay import"},
    {"trex", "identity_replay"},
    {"trex-per-fish", "identity_replay"},
    {"DREEM", "identity linking import"},
    {"dreem", "identity_linking"},
    {"dreem-identity", "identity_linking"},
    {"SLEAP", "keypoint pose import"},
    {"sleap", "keypoint_pose"},
    {"sleap-analysis", "keypoint_pose"},
    {"DeepLabCut", "markerless keypoint import"},
    {"deeplabcut", "markerless_pose"},
    {"deeplabcut-multiindex", "markerless_pose"},
    {"APT", "part_pose"},
    {"apt-long", "part_pose"},
    {"Anipose", "3D pose triangulation"},
    {"anipose", "pose_triangulation_3d"},
    {"anipose-3d", "pose_triangulation_3d"},
    {"DANNCE", "volumetric 3D pose import"},
    {"dannce", "volumetric_pose_3d"},
    {"dannce-prediction", "volumetric_pose_3d"},
    {"SimBA", "behavior labels import"},
    {"simba", "behavior_labels"},
    {"simba-classifier", "behavior_labels"},
    {"MARS", "social behavior labels import"},
    {"mars", "social_behavior_labels"},
    {"mars-behavior", "social_behavior_labels"},
    {"Keypoint-MoSeq", "keypoint motif discovery"},
    {"keypoint-moseq", "behavior_motifs"},
    {"keypoint_moseq", "behavior_motifs"},
    {"Bonsai", "event stream import"},
    {"bonsai", "event_streams"},
    {"bonsai-event", "event_streams"},
    {"external_behavior_classification_import", "behavior_classification_import"},
    {"external_behavior_discovery_import", "behavior_discovery_import"},
    {"external_behavior_import_runtime", "behavior_import_runtime"},
    {"external_identity_import", "identity_import"},
    {"external_pose_import", "pose_import"},
    {"external_behavior_import", "behavior_import"},
};

namespace {

const char* kNoLabel = "Zorvela pipeline capability";

// Replaces every occurrence in one pass. Output goes to a separate string, so inserted text is not
// searched again even when it contains the searched text. Replacing "/" with "--" in "a/b/c"
// copies "a", "--", "b", "--" and then the tail "c".
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty search text would be found at the same position again and again, and the loop would
  // never end.
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out += to;
  }
  // A match moves start past a non-empty text, so zero here means that nothing matched and the
  // string can stay as it is.
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// Gives the Windows spelling of a folder, so folders_replaced can match both separators from one
// table.
std::string backslashed(std::string s) {
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

// The truth rule: false, null, 0, "", [] and {} are false.
bool truthy(const Value& v) { return truthy_value(v); }

// Makes any JSON value usable as a lookup key: a string without quotes, null as "None", and
// everything else as its JSON text, so 7 becomes "7".
std::string text_form(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return json::dumps(v);
}

std::string label_of(const std::string& capability) {
  const std::string& l = lookup(NATIVE_CAPABILITY_LABELS, capability);
  return l.empty() ? kNoLabel : l;
}

// Translates one row of the runtime's tools list. A tool_id of "trex" misses the first table and
// is found in the import table as identity_replay. A missing or unlisted id becomes "unknown" with
// the general label. The flags go through truthy, so they come out as plain booleans whatever type
// the runtime used.
Value capability_entry(const Value& tool) {
  std::string capability = lookup(RUNTIME_TO_NATIVE_CAPABILITY, text_form(json::member_or(tool, "tool_id", "")));
  if (capability.empty())
    capability = lookup(RUNTIME_TO_NATIVE_IMPORT_CAPABILITY, text_form(json::member_or(tool, "tool_id", "")));
  if (capability.empty()) capability = "unknown";
  const bool available = truthy(json::member(tool, "available"));
  Value e = Value::object();
  e["capability"] = capability;
  e["label"] = label_of(capability);
  e["available"] = available;
  e["package_available"] = truthy(json::member(tool, "package_available"));
  e["import_verified"] = truthy(json::member(tool, "import_verified"));
  e["managed_run"] = truthy(json::member(tool, "managed_run"));
  e["python_executable"] = json::member(tool, "python_executable");
  e["dependency_probes"] = json::member_or(tool, "dependency_probes", Value::array());
  e["runtime_errors"] = json::member_or(tool, "runtime_errors", Value::array());
  // The hint is present as a key in both cases, and null when the runtime is available.
  e["install_hint"] = available
                          ? Value(nullptr)
                          : Value("Enable the runtime environment for this Zorvela capability before running it.");
  e["runtime_layer"] = "optional_runtime_probe";
  return e;
}

// Absolute, links followed as far as they exist; an empty text is the working folder.

// The error's text, else its representation: class name and arguments.
std::string error_message(const std::exception& e) {
  const std::string m = e.what();
  if (!m.empty()) return m;
  // Reached only for an empty message. The more telling types are tried before the general
  // fallback, so an error of kind "ValueError" reads "ValueError()" and does not leave the error
  // field blank.
  if (const auto* raised = dynamic_cast<const RaisedError*>(&e)) return raised->repr();
  if (const auto* native = dynamic_cast<const pyerr::Error*>(&e)) return native->kind() + "()";
  return "RuntimeError()";
}

// Handlers call this with the finished document just before returning it, so the file and the
// printed text have the same content. Without an output argument nothing is written; a failed
// write throws before main prints anything.
void write_output(const ap::Namespace& args, const Value& native) {
  if (!args.str("output").empty()) _write_json(zorvela::resolve_path(args.str("output")), native);
}

// Translates the requested capabilities to runtime ids, probes those, and has _native_manifest
// translate the answer back.
Value run_doctor(const ap::Namespace& args) {
  std::vector<std::string> runtime_ids;
  for (const auto& c : args.list("capabilities")) runtime_ids.push_back(lookup(NATIVE_CAPABILITY_TO_RUNTIME, c));
  // The list of ids is nested in the array because it is one positional argument: two ids give
  // [["a", "b"]], not ["a", "b"].
  NeighbourCall call{"legacy_runtime.doctor", Value::array({Value(runtime_ids)})};
  Value native = _native_manifest(call_neighbour(call, [&] { return outside_tools_shell::doctor(runtime_ids); }),
                                  "runtime_doctor", "doctor");
  // Set after _native_manifest has run, so the requested names are stored exactly as given and are
  // not passed through the text replacement.
  native["summary"]["capabilities_checked"] = args.list("capabilities");
  write_output(args, native);
  return native;
}

Value failed_validation(const std::string& runtime_id, const sfs::path& path, const std::string& error) {
  Value v = Value::object();
  v["tool_id"] = runtime_id;
  v["valid"] = false;
  v["import_path"] = path.string();
  v["error"] = error;
  return v;
}

// A bad import is a result here, not a failure: a missing path or an exception from the check
// becomes a document with valid set to false, which main prints with exit status 0. An unsupported
// capability is different, as its lookup stands outside the try block and throws to the caller.
Value run_validate_output(const ap::Namespace& args) {
  const std::string runtime_id = _runtime_for_import_capability(args.str("capability"));
  const sfs::path path = zorvela::resolve_path(args.str("import_path"));
  std::error_code ec;
  Value payload;
  // The overloads taking an error code do not throw, so a path that cannot be examined counts as
  // not existing and gets the same answer.
  if (!sfs::is_regular_file(path, ec) && !sfs::is_directory(path, ec)) {
    payload = failed_validation(runtime_id, path, "Import path does not point to an existing file or directory.");
  } else {
    try {
      NeighbourCall call{"validate_external_tool_output", Value::array({runtime_id, path.string()})};
      // Positions count from zero: 1 marks the second argument, the import path, while the runtime
      // id at 0 stays plain text.
      call.positional_paths = {1};
      payload =
          call_neighbour(call, [&] { return outside_tool_check::validate_external_tool_output(runtime_id, path); });
    } catch (const PassingInterruption&) {
      // This handler must stay ahead of the general one, so that an interruption travels on to the
      // caller and is not reported as an invalid import.
      throw;
    } catch (const std::exception& e) {
      payload = failed_validation(runtime_id, path, error_message(e));
    }
  }
  Value native = _native_result(payload, args.str("capability"), "validate-output");
  write_output(args, native);
  return native;
}

// Unlike validate-output, a failure here is not turned into a document; the exception goes to the
// caller, and neither the output file nor any printed text is produced.
Value run_sample_output(const ap::Namespace& args) {
  const std::string runtime_id = _runtime_for_import_capability(args.str("capability"));
  const sfs::path output_dir = zorvela::resolve_path(args.str("output_dir"));
  NeighbourCall call{"generate_outside_tool_samples", Value::array({runtime_id, output_dir.string()})};
  call.positional_paths = {1};
  Value payload =
      call_neighbour(call, [&] { return outside_tool_samples::generate_outside_tool_samples(runtime_id, output_dir); });
  Value native = _native_result(payload, args.str("capability"), "sample-output");
  write_output(args, native);
  return native;
}

// Works out the paths, builds the task, and runs the one import bridge that fits the runtime. The
// status and control files default to names made from the ids: project p1 and video v1 give
// p1-v1-import-status.json under the root's cli folder. main has already checked that both ids are
// plain file names.
Value run_import_output(const ap::Namespace& args) {
  const std::string runtime_id = _runtime_for_import_capability(args.str("capability"));
  const sfs::path root =
      args.str("v2_root").empty() ? outside_tools_shell::v2_root() : zorvela::resolve_path(args.str("v2_root"));
  const std::string stem = args.str("project_id") + "-" + args.str("video_id");
  const sfs::path status = args.str("status_file").empty() ? _default_runtime_path(root, stem + "-import-status.json")
                                                           : zorvela::resolve_path(args.str("status_file"));
  const sfs::path control = args.str("control_file").empty()
                                ? _default_runtime_path(root, stem + "-import-control.json")
                                : zorvela::resolve_path(args.str("control_file"));
  std::optional<sfs::path> manifest;
  if (!args.str("manifest").empty()) manifest = zorvela::resolve_path(args.str("manifest"));
  // Done before a bridge is chosen, so a runtime without a task slot throws before any import
  // starts.
  const Value task = _task_data_for_import(args, runtime_id);
  Value result;
  // All by name, the paths as path values.
  NeighbourCall call;
  call.named = {{"task_data", task},
                {"status_file", status.string()},
                {"control_file", control.string()},
                {"v2_root", root.string()},
                {"analysis_manifest_path", manifest ? Value(manifest->string()) : Value(nullptr)}};
  call.paths = {"status_file", "control_file", "v2_root", "analysis_manifest_path"};
  if (IDENTITY_IMPORT_RUNTIMES.count(runtime_id)) {
    call.name = "run_external_identity_import";
    // The bridge's answer is a bare track path, so the braces wrap it as an object with one key.
    // The behaviour branch stores its result as returned.
    result = {{"imported_track_path", call_neighbour(call, [&] {
                 return identity_import_bridge::run_external_identity_import({task, status, control, root, manifest});
               })}};
  } else if (POSE_IMPORT_RUNTIMES.count(runtime_id)) {
    call.name = "run_external_pose_import";
    result = {{"imported_track_path", call_neighbour(call, [&] {
                 return pose_import_bridge::run_external_pose_import({task, status, control, root, manifest});
               })}};
  } else if (BEHAVIOR_CLASSIFICATION_IMPORT_RUNTIMES.count(runtime_id) ||
             BEHAVIOR_DISCOVERY_IMPORT_RUNTIMES.count(runtime_id)) {
    call.name = "run_external_behavior_imports";
    // Must match the last value of the BehaviourImportArgs below, as the record and the native
    // call have to say the same thing.
    call.named["fail_on_error"] = true;
    result = call_neighbour(call, [&] {
      behaviour_import_bridge::BehaviourImportArgs b{task, status, control, root, manifest, true};
      return behaviour_import_bridge::run_external_behavior_imports(b);
    });
  } else {
    // _task_data_for_import has already thrown for a runtime that is in none of the sets, so this
    // is reached only if the tests above and _task_slot_for_runtime come to differ.
    throw std::runtime_error("Unsupported import capability runtime: " + runtime_id);
  }
  Value payload = Value::object();
  payload["capability"] = args.str("capability");
  // Present only in the raw payload: _native_manifest erases tool_id, and the finished document
  // names the capability instead.
  payload["tool_id"] = runtime_id;
  payload["video"] = zorvela::resolve_path(args.str("video")).string();
  payload["import_path"] = zorvela::resolve_path(args.str("import_path")).string();
  payload["project_id"] = args.str("project_id");
  payload["video_id"] = args.str("video_id");
  payload["status_file"] = status.string();
  payload["control_file"] = control.string();
  payload["analysis_manifest_path"] = manifest ? Value(manifest->string()) : Value(nullptr);
  payload["result"] = std::move(result);
  Value native = _native_result(payload, args.str("capability"), "import-output");
  write_output(args, native);
  return native;
}

// Paths go on as typed, with no resolving in this function.
Value run_fish_pose(const ap::Namespace& args) {
  outside_tools_shell::ZebrazoomOptions o;
  o.video = args.str("video");
  o.config = args.str("config");
  o.project_id = args.str("project_id");
  o.video_id = args.str("video_id");
  o.zone = args.str("zone");
  o.run_dir = args.str("run_dir");
  o.dry_run = args.flag("dry_run");
  NeighbourCall call{"legacy_runtime._run_zebrazoom"};
  // Borrows the namespace by pointer, so args has to outlive the call. option_fields lists the
  // arguments that belong to it and must follow the options set on o.
  call.options = &args;
  call.option_fields = {"video", "config", "project_id", "video_id", "zone", "run_dir", "dry_run"};
  Value native = _native_manifest(call_neighbour(call, [&] { return outside_tools_shell::_run_zebrazoom(o); }),
                                  "fish_pose", "fish-pose");
  write_output(args, native);
  return native;
}

Value run_identity_tracks(const ap::Namespace& args) {
  outside_tools_shell::IdtrackeraiOptions o;
  o.video = args.str("video");
  o.output_dir = args.str("output_dir");
  o.session_name = args.str("session_name");
  o.number_of_animals = args.integer("number_of_animals");
  o.intensity_thresholds = args.numbers("intensity_thresholds");
  o.area_thresholds = args.numbers("area_thresholds");
  o.track_without_identities = args.flag("track_without_identities");
  o.use_background = args.flag("use_background");
  // The one option that may hold no value. When it is none, the field keeps the default of
  // IdtrackeraiOptions, and number is not asked for a value that is not there.
  if (!args.is_none("resolution_reduction")) o.resolution_reduction = args.number("resolution_reduction");
  o.tracking_interval = args.str("tracking_interval");
  o.roi = args.str("roi");
  o.device = args.str("device");
  o.workers = args.integer("workers");
  o.trajectory_formats = args.list("trajectory_formats");
  o.data_policy = args.str("data_policy");
  o.dry_run = args.flag("dry_run");
  NeighbourCall call{"legacy_runtime._run_idtrackerai"};
  call.options = &args;
  call.option_fields = {"video",
                        "output_dir",
                        "session_name",
                        "number_of_animals",
                        "intensity_thresholds",
                        "area_thresholds",
                        "track_without_identities",
                        "use_background",
                        "resolution_reduction",
                        "tracking_interval",
                        "roi",
                        "device",
                        "workers",
                        "trajectory_formats",
                        "data_policy",
                        "dry_run"};
  Value native = _native_manifest(call_neighbour(call, [&] { return outside_tools_shell::_run_idtrackerai(o); }),
                                  "identity_tracks", "identity-tracks");
  write_output(args, native);
  return native;
}

}  // namespace

void set_neighbour_hook(NeighbourHook hook) { neighbour_hook() = std::move(hook); }

// Offers the call to the installed hook. Without a hook it returns nullopt, which tells the caller
// that nobody has answered; with one, the hook's own result is passed back unchanged.
std::optional<Value> call_rebound(const NeighbourCall& call) {
  const NeighbourHook& hook = neighbour_hook();
  if (!hook) return std::nullopt;
  return hook(call);
}

// A linear search in which the first matching row wins. An empty result means not found, so no
// table may hold an empty value. The reference points into the table, or to a static empty string,
// and callers keep it, so the table must outlive its use.
const std::string& lookup(const Table& table, const std::string& key) {
  static const std::string none;
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return none;
}

namespace {
std::string folders_replaced(const std::string& value) {
  std::string out = value;
  // The specific folders come before the general one. Were "/.external-tools" replaced first, the
  // rows for single runtimes would no longer match and the runtime's name would stay in the path.
  // As it stands, /d/.external-tools/zebrazoom/out becomes
  // /d/.zorvela/pipeline-runtime/fish_pose/out.
  for (const auto& [from, to] : Table{{"/.external-tools/idtrackerai", "/.zorvela/pipeline-runtime/identity_tracks"},
                                      {"/.external-tools/zebrazoom", "/.zorvela/pipeline-runtime/fish_pose"},
                                      {"/.external-tools", "/.zorvela/pipeline-runtime"}}) {
    replace_all(out, backslashed(from), backslashed(to));
    replace_all(out, from, to);
  }
  return out;
}

std::string names_replaced(std::string out) {
  for (const auto& [from, to] : RUNTIME_NAME_REPLACEMENTS) replace_all(out, from, to);
  return out;
}

// Walks arrays and objects to any depth and offers each string value to add_kept_path, which
// decides what counts as a path. Object keys are not looked at.
void collect_paths(const Value& value, std::vector<std::string>& paths) {
  if (value.is_string()) add_kept_path(value.get<std::string>(), paths);
  else if (value.is_array() || value.is_object())
    for (const auto& v : value) collect_paths(v, paths);
}

// Rebuilds the value with its shape unchanged. Only string values are rewritten; object keys,
// numbers, booleans and null stay as they are.
Value sanitized_payload(const Value& value, const std::vector<std::string>& paths) {
  if (value.is_string()) return sanitize_native_text(value.get<std::string>(), paths);
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& v : value) out.push_back(sanitized_payload(v, paths));
    return out;
  }
  if (value.is_object()) {
    Value out = Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sanitized_payload(it.value(), paths);
    return out;
  }
  return value;
}
}  // namespace

void add_kept_path(const std::string& text, std::vector<std::string>& kept_paths) {
  // Stored with its folders already replaced, because sanitize_native_text searches a text that
  // has been through the same step; the raw form would not be found there.
  std::string path = folders_replaced(text);
  // Keeps only absolute paths that name something. A lone "/" or "//" would match the slashes
  // inside ordinary sentences and split them in odd places.
  if (path.size() < 2 || path[0] != '/' || path.find_first_not_of('/') == std::string::npos) return;
  if (std::find(kept_paths.begin(), kept_paths.end(), path) == kept_paths.end()) kept_paths.push_back(std::move(path));
}

// Copies kept paths unchanged and renames only the text between them. kept_paths must hold no
// empty text, since a match of length zero would not move pos forward; add_kept_path lets none in.
std::string sanitize_native_text(const std::string& value, const std::vector<std::string>& kept_paths) {
  std::string out = folders_replaced(value);
  // An absolute path keeps its words: swapped, it names no file (a sample's
  // import path, which import-output is then given, among them). So does
  // the document's own path where a sentence quotes it (the sample's summary).
  if (!out.empty() && out[0] == '/') return out;
  std::string result;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t at = std::string::npos, length = 0;
    for (const auto& path : kept_paths) {
      const std::size_t found = out.find(path, pos);
      // Takes the earliest match, and the longest one when two begin together. With "/d" and
      // "/d/trex" kept, "wrote /d/trex by trex" matches both at 6; the longer wins and the result
      // is "wrote /d/trex by identity_replay". The shorter would leave "/trex" to be renamed.
      if (found != std::string::npos && (found < at || (found == at && path.size() > length))) {
        at = found;
        length = path.size();
      }
    }
    if (at == std::string::npos) {
      result += names_replaced(out.substr(pos));
      break;
    }
    result += names_replaced(out.substr(pos, at - pos));
    result += out.substr(at, length);
    pos = at + length;
  }
  return result;
}

// Knows no paths to keep, so a path in the middle of a sentence has its words replaced like any
// other text; only a string that itself starts with a slash is spared.
std::string _sanitize_native_string(const std::string& value) { return sanitize_native_text(value, {}); }

// Takes two passes, because a sentence may quote a path that stands later in the document: all
// paths must be known before the first string is rewritten.
Value _sanitize_native_payload(const Value& value) {
  std::vector<std::string> paths;
  collect_paths(value, paths);
  return sanitized_payload(value, paths);
}

// Turns a runtime's document into the pipeline's own: stamps it, drops tool_id, translates tools
// and the summary, and cleans the texts last so that the entries made on the way are covered too.
// It works on a copy, and a payload that is not an object throws.
Value _native_manifest(const Value& payload, const std::string& capability, const std::string& command) {
  if (!payload.is_object()) throw std::invalid_argument("the run document is not a JSON object");
  Value out = payload;
  out["schema"] = "zorvela-native-pipeline-run-v1";
  out["zorvela_capability"] = capability;
  out["zorvela_command"] = command;
  out["runtime_layer"] = command == "sample-output" || command == "validate-output" || command == "import-output"
                             ? "optional_legacy_import_adapter"
                             : "native_zorvela_pipeline";
  out.erase("tool_id");
  if (auto it = out.find("tools"); it != out.end() && it->is_array()) {
    // The list is completed before it is inserted, and tools is then erased by key, because adding
    // a member may invalidate the iterator. Rows that are not objects are left out.
    Value entries = Value::array();
    for (const auto& t : *it)
      if (t.is_object()) entries.push_back(capability_entry(t));
    out["capabilities"] = std::move(entries);
    out.erase("tools");
  }
  if (auto it = out.find("summary"); it != out.end() && it->is_object()) {
    Value summary = *it;
    if (auto ready = summary.find("managed_run_ready"); ready != summary.end()) {
      // Taken element by element as list() takes it: a text by its
      // characters, an object by its keys.
      const auto items = py::list_of(*ready);
      // A value that cannot be taken as a list stops the whole command with a type error and is
      // not skipped.
      if (!items) throw pyerr::type_error("'" + py::type_name(*ready) + "' object is not iterable");
      Value words = Value::array();
      for (const auto& r : *items) {
        const std::string id = text_form(r);
        const std::string& cap = lookup(RUNTIME_TO_NATIVE_CAPABILITY, id);
        // An id without a native capability is kept as it is at this point: ["idtrackerai", "x1"]
        // becomes ["identity_tracks", "x1"]. The final text pass may still rename it.
        words.push_back(cap.empty() ? id : cap);
      }
      summary.erase("managed_run_ready");
      summary["managed_capabilities_ready"] = std::move(words);
    }
    out["summary"] = std::move(summary);
  }
  return _sanitize_native_payload(out);
}

// The same as _native_manifest with the capability's label added afterwards, so the label is not
// subject to the text replacement.
Value _native_result(const Value& payload, const std::string& capability, const std::string& command) {
  Value out = _native_manifest(payload, capability, command);
  out["label"] = label_of(capability);
  return out;
}

// Shared by main and _write_json, so the layout on screen and on disk is the same.
std::string json_text(const Value& payload) { return json::dumps(payload, json::indented(2, false)); }

void _write_json(const sfs::path& path, const Value& payload) {
  // The text is made before the disk is touched, so a document that cannot be serialised leaves no
  // folder behind.
  const std::string text = json_text(payload) + "\n";
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) sfs::create_directories(path.parent_path());
  fs::atomic_write(path.string(), text);
}

// Throws for an unknown capability, so handlers never go on with the empty id that lookup gives
// for a missing row.
std::string _runtime_for_import_capability(const std::string& capability) {
  const std::string& runtime = lookup(NATIVE_IMPORT_CAPABILITY_TO_RUNTIME, capability);
  if (runtime.empty()) throw std::runtime_error("Unsupported Zorvela capability: " + capability);
  return runtime;
}

std::string _task_slot_for_runtime(const std::string& runtime_id) {
  if (IDENTITY_IMPORT_RUNTIMES.count(runtime_id)) return "identity_tracking";
  // Tested ahead of the pose set, which contains both of these runtimes and would otherwise send
  // them to pose_2d.
  if (runtime_id == "dannce" || runtime_id == "anipose") return "pose_3d";
  if (POSE_IMPORT_RUNTIMES.count(runtime_id)) return "pose_2d";
  if (BEHAVIOR_DISCOVERY_IMPORT_RUNTIMES.count(runtime_id)) return "behavior_discovery";
  if (BEHAVIOR_CLASSIFICATION_IMPORT_RUNTIMES.count(runtime_id)) return "behavior_classification";
  throw std::runtime_error("No Zorvela import slot is registered for runtime " + runtime_id + ".");
}

// Builds the task an import bridge receives. The plan and the configuration are JSON documents
// stored as text inside the task. Both carry the same single slot with this runtime selected, and
// the configuration adds the tool's import path.
Value _task_data_for_import(const ap::Namespace& args, const std::string& runtime_id) {
  const std::string slot_word = _task_slot_for_runtime(runtime_id);
  Value slot = Value::object();
  slot["taskSlot"] = slot_word;
  slot["mode"] = "selected";
  slot["selectedToolId"] = runtime_id;
  slot["benchmarkToolIds"] = Value::array({runtime_id});
  // Blank arguments become null in the configuration. The task's own tracker_profile_id further
  // down keeps the empty text.
  const auto non_empty = [&](const char* dest) {
    const std::string& t = args.str(dest);
    return t.empty() ? Value(nullptr) : Value(t);
  };
  Value config = Value::object();
  config["trackerProfileId"] = non_empty("tracker_profile_id");
  config["cameraMode"] = non_empty("camera_mode");
  config["slots"] = Value::array({slot});
  Value setting = Value::object();
  setting["toolId"] = runtime_id;
  setting["importPath"] = zorvela::resolve_path(args.str("import_path")).string();
  setting["outputRootDir"] = zorvela::resolve_path(args.str("import_path")).string();
  config["toolSettings"] = Value::array({setting});
  json::WriteOptions line = json::python_default();
  // Leaves non-ASCII characters, for instance in a folder name, as they are and does not write
  // them as escapes.
  line.ensure_ascii = false;
  Value task = Value::object();
  task["video_path"] = zorvela::resolve_path(args.str("video")).string();
  task["video_ident"] = args.str("video_id");
  task["project_ident"] = args.str("project_id");
  task["tracker_profile_id"] = args.str("tracker_profile_id");
  task["external_tool_plan_json"] = json::dumps(Value{{"slots", Value::array({slot})}}, line);
  task["external_tool_config_json"] = json::dumps(config, line);
  task["external_compatibility_execution_authorized"] = true;
  return task;
}

sfs::path _default_runtime_path(const sfs::path& v2_root, const std::string& name) {
  return v2_root / ".zorvela" / "pipeline-runtime" / "cli" / name;
}

// Tries the handlers of this file first and then run_analysis_subcommand, whose empty result means
// it does not know the word. What remains is either a word the parser lists but nothing handles, a
// runtime error, or an unknown word, an invalid argument.
Value run_subcommand(const ap::Namespace& args) {
  const std::string& word = args.str("command");
  if (word == "doctor") return run_doctor(args);
  if (word == "fish-pose") return run_fish_pose(args);
  if (word == "identity-tracks") return run_identity_tracks(args);
  if (word == "validate-output") return run_validate_output(args);
  if (word == "sample-output") return run_sample_output(args);
  if (word == "import-output") return run_import_output(args);
  if (auto result = run_analysis_subcommand(args)) return *result;
  for (const auto& w : subcommand_words())
    if (w == word) throw std::runtime_error("The " + word + " command is not available in this build.");
  throw std::invalid_argument("Unsupported command: " + word);
}

// Returns 0 after printing a document, 2 for arguments refused here, or the parser's own status.
// Null stream pointers stand for the standard streams, and parser_ended may be null as well.
int main(const std::vector<std::string>& args, const std::string& prog, bool* parser_ended, std::ostream* out,
         std::ostream* err) {
  std::ostream& to = out ? *out : std::cout;
  std::ostream& errs = err ? *err : std::cerr;
  const ap::ArgumentParser parser = build_parser(prog);
  ap::Namespace ns;
  // Set early so that each return before the handler runs reports true. It turns false just before
  // run_subcommand, which lets a caller that catches an exception tell a failed command from a
  // parsing problem.
  if (parser_ended) *parser_ended = true;
  try {
    ns = parser.parse(args);
  } catch (const ap::ParseExit& e) {
    to << e.out << std::flush;
    errs << e.err << std::flush;
    return e.status;
  }
  const std::string& word = ns.str("command");
  bool known = false;
  for (const auto& w : subcommand_words()) known = known || w == word;
  if (!known) {
    errs << parser.format_usage() << parser.prog() << ": error: Unsupported command: " << word << "\n" << std::flush;
    return 2;
  }
  // The ids name the default status files and the imported track's folder.
  if (word == "import-output") {
    for (const char* dest : {"project_id", "video_id"}) {
      // Checked before anything runs, since the ids become parts of file names and a separator in
      // one would lead to another folder.
      if (!is_safe_path_component(ns.str(dest))) {
        std::string flag = std::string("--") + dest;
        // Restores the spelling used on the command line: project_id is reported as --project-id.
        std::replace(flag.begin(), flag.end(), '_', '-');
        errs << parser.format_usage() << parser.prog() << " import-output: error: argument " << flag
             << ": not a plain file name: " << ns.str(dest) << "\n"
             << std::flush;
        return 2;
      }
    }
  }
  if (parser_ended) *parser_ended = false;
  // The document is printed only once the handler has returned; its failure
  // is the caller's to report.
  const std::string text = json_text(run_subcommand(ns));
  to << text << "\n" << std::flush;
  return 0;
}

}  // namespace zorvela::pipeline_shell
