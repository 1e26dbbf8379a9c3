/*
 * Turns parsed arguments into calls of the tracking, posture, identity and behavior modules and
 * shapes their answers into run results. run_analysis_subcommand picks a runner by the command
 * word. The runner gathers its arguments, puts them into a NeighbourCall for a rebound operation
 * and into a lambda for the bound C++ one, and hands the answer to finish_run. The behavior words
 * share one runner, fed by the table in behavior_route and the record that behavior_request
 * builds. Nothing is carried from one call to the next, and errors from loading, resolving or the
 * operation itself pass through uncaught.
 */
#include "pipeline_shell/analysis.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent_entry/agent.h"
#include "base/atomic_file.h"
#include "base/path_id.h"
#include "common/json_path.h"
#include "group_tracker/linking.h"
#include "identity_audit/identity_audit.h"
#include "pipeline_shell/pose_commands.h"
#include "pipeline_shell/shell.h"
#include "posture_annotate/enrich.h"

namespace zorvela::pipeline_shell {

namespace sfs = std::filesystem;
namespace ap = argparse;
using json::Value;

namespace {

// Checks for none before reading, so that an option left out stays apart from a given zero:
// `--expected-animals 0` yields 0, while no option at all yields nullopt.
std::optional<std::int64_t> optional_integer(const ap::Namespace& args, const char* dest) {
  if (args.is_none(dest)) return std::nullopt;
  return args.integer(dest);
}

// The same rule for floating-point options. identity-qc needs it because its
// --occlusion-distance-px has no default, whereas school-track-link gives the same flag 24.0 and
// reads it directly.
std::optional<double> optional_number(const ap::Namespace& args, const char* dest) {
  if (args.is_none(dest)) return std::nullopt;
  return args.number(dest);
}

}  // namespace

// Follows Python's idea of truth: null, false, 0, an empty text, an empty array and an empty
// object are false, and the rest is true. So the text "0" and the array [0] both count as true.
bool truthy_value(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// Text options default to an empty text in the grammar, so empty means "not given" and becomes
// null in the request. An option given explicitly as "" ends up the same.
Value text_or_null(const std::string& text) { return text.empty() ? Value(nullptr) : Value(text); }

// Reads the whole file at the path as typed, without resolve_path_text. A failure is thrown with
// the error number, the system's wording and the path, in the form "[Errno 2] No such file or
// directory: 'labels.json'".
std::string read_text_file(const std::string& path) {
  int error = 0;
  auto read = fs::try_read_file(path, &error);
  if (!read)
    throw std::runtime_error("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path + "'");
  std::string body = std::move(*read);
  // Drops a UTF-8 byte order mark, which would otherwise reach the JSON reader as the first
  // characters. Searching backwards from position 0 tests only the start of the text, so the same
  // bytes further on are kept.
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.erase(0, 3);
  return body;
}

// The last step of the runners in this file. The result is built first and written only when
// --output is not empty, and the value returned is the one written, so the file and the printed
// result agree. If the write throws, the operation has already run and its own output files may
// exist.
Value finish_run(const ap::Namespace& args, const Value& payload, const std::string& capability) {
  Value native = _native_result(payload, capability, args.str("command"));
  if (!args.str("output").empty()) _write_json(zorvela::resolve_path_text(args.str("output")), native);
  return native;
}

// Catches the empty text before resolving, so that an output nobody asked for stays nullopt and
// does not turn into some resolved path.
std::optional<std::string> optional_path(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return zorvela::resolve_path_text(text);
}

// Removes the folder and only the last extension: `runs/tank.track` gives `tank`, and `a.b.track`
// gives `a.b`.
std::string track_stem(const std::string& track) { return sfs::path(track).stem().string(); }

// The getter used for each field has to match the type the option has in the grammar: integer()
// for the frame counts, number() for distances, margins, weights and scores. Both paths are
// required options, so they are resolved without a check for empty; only the animal count may be
// absent.
SchoolLinkCall school_track_link_call(const ap::Namespace& args) {
  SchoolLinkCall c;
  c.detections_path = zorvela::resolve_path_text(args.str("detections"));
  c.output_track_path = zorvela::resolve_path_text(args.str("output_track"));
  c.project_id = args.str("project_id");
  c.video_id = args.str("video_id");
  c.expected_animal_count = optional_integer(args, "expected_animals");
  c.fps = args.number("fps");
  c.max_assignment_distance_px = args.number("max_assignment_distance_px");
  c.track_buffer_frames = args.integer("track_buffer_frames");
  c.occlusion_distance_px = args.number("occlusion_distance_px");
  c.occlusion_lock_frames = args.integer("occlusion_lock_frames");
  c.ambiguity_cost_margin = args.number("ambiguity_cost_margin");
  c.anti_swap_window_frames = args.integer("anti_swap_window_frames");
  c.anti_swap_alignment_margin = args.number("anti_swap_alignment_margin");
  c.appearance_weight = args.number("appearance_weight");
  c.min_detection_score = args.number("min_detection_score");
  return c;
}

// The values are matched to fields by position. The output track and the manifest have the same
// type, so swapping them would still compile and send each file to the other's place.
BodyStateCall body_state_call(const ap::Namespace& args) {
  return {zorvela::resolve_path_text(args.str("track")), optional_path(args.str("output_track")),
          optional_path(args.str("manifest")), args.number("fps_fallback")};
}

// The expected count and the occlusion distance stay nullopt when not given, which leaves the
// choice of a value to the operation.
IdentityQcCall identity_qc_call(const ap::Namespace& args) {
  return {zorvela::resolve_path_text(args.str("track")), optional_path(args.str("output_qc")),
          optional_integer(args, "expected_animals"), optional_number(args, "occlusion_distance_px")};
}

IdentityResolveCall identity_resolve_call(const ap::Namespace& args) {
  return {zorvela::resolve_path_text(args.str("track")), zorvela::resolve_path_text(args.str("output_ledger")),
          args.number("min_stitch_confidence")};
}

// The flag is turned round here: without --include-suggested, approved_only is true; with it,
// false. The track, the ledger and the output track are all plain texts, so their order in the
// braces matters.
IdentityApplyCall identity_apply_call(const ap::Namespace& args) {
  return {zorvela::resolve_path_text(args.str("track")), zorvela::resolve_path_text(args.str("ledger")),
          zorvela::resolve_path_text(args.str("output_track")), optional_path(args.str("output_report")),
          !args.flag("include_suggested")};
}

Value run_school_track_link(const ap::Namespace& args) {
  const SchoolLinkCall c = school_track_link_call(args);
  group_tracker::RunOptions o;
  o.detections_path = c.detections_path;
  o.output_track_path = c.output_track_path;
  o.project_id = c.project_id;
  o.video_id = c.video_id;
  o.expected_animal_count = c.expected_animal_count;
  o.fps = c.fps;
  o.max_assignment_distance_px = c.max_assignment_distance_px;
  o.track_buffer_frames = c.track_buffer_frames;
  o.occlusion_distance_px = c.occlusion_distance_px;
  o.occlusion_lock_frames = c.occlusion_lock_frames;
  o.ambiguity_cost_margin = c.ambiguity_cost_margin;
  o.anti_swap_window_frames = c.anti_swap_window_frames;
  o.anti_swap_alignment_margin = c.anti_swap_alignment_margin;
  o.appearance_weight = c.appearance_weight;
  o.min_detection_score = c.min_detection_score;
  NeighbourCall call{"run_native_school_tracking_from_detections"};
  // The keys are the argument names a rebound operation receives. An absent animal count is sent
  // as null, so the key is there in either case.
  call.named = {{"detections_path", c.detections_path},
                {"output_track_path", c.output_track_path},
                {"project_id", c.project_id},
                {"video_id", c.video_id},
                {"expected_animal_count", or_null(c.expected_animal_count)},
                {"fps", c.fps},
                {"max_assignment_distance_px", c.max_assignment_distance_px},
                {"track_buffer_frames", c.track_buffer_frames},
                {"occlusion_distance_px", c.occlusion_distance_px},
                {"occlusion_lock_frames", c.occlusion_lock_frames},
                {"ambiguity_cost_margin", c.ambiguity_cost_margin},
                {"anti_swap_window_frames", c.anti_swap_window_frames},
                {"anti_swap_alignment_margin", c.anti_swap_alignment_margin},
                {"appearance_weight", c.appearance_weight},
                {"min_detection_score", c.min_detection_score}};
  // Marks which named texts are path values. The project and video ids are left out because they
  // are plain texts.
  call.paths = {"detections_path", "output_track_path"};
  // The lambda captures the options by reference. That holds because call_neighbour runs it, if at
  // all, before returning, and only when no rebound operation has answered.
  return finish_run(args,
                    call_neighbour(call, [&] { return group_tracker::run_native_school_tracking_from_detections(o); }),
                    "school_tracking");
}

Value run_body_state(const ap::Namespace& args) {
  const BodyStateCall c = body_state_call(args);
  posture_annotate::EnrichFileOptions o;
  o.output_path = c.output_path;
  o.manifest_path = c.manifest_path;
  o.fps_fallback = c.fps_fallback;
  // The track goes as the one positional argument and the rest by name. The bound call below takes
  // the same split: the path first, then the options record.
  NeighbourCall call{"enrich_track_file", Value::array({c.track_path})};
  call.named = {{"output_path", or_null(c.output_path)},
                {"manifest_path", or_null(c.manifest_path)},
                {"fps_fallback", c.fps_fallback}};
  // Position 0 is the track path. These indexes must follow any change in the order of the
  // positional array.
  call.positional_paths = {0};
  call.paths = {"output_path", "manifest_path"};
  return finish_run(args, call_neighbour(call, [&] { return posture_annotate::enrich_track_file(c.track_path, o); }),
                    "body_state");
}

// Both optional settings reach a rebound operation as null and the bound one as nullopt, so the
// two see the same "not given".
Value run_identity_qc(const ap::Namespace& args) {
  const IdentityQcCall c = identity_qc_call(args);
  NeighbourCall call{"analyze_identity_track_file", Value::array({c.track_path})};
  call.named = {{"output_path", or_null(c.output_path)},
                {"expected_animal_count", or_null(c.expected_animal_count)},
                {"occlusion_distance_px", or_null(c.occlusion_distance_px)}};
  call.positional_paths = {0};
  call.paths = {"output_path"};
  return finish_run(args,
                    call_neighbour(call,
                                   [&] {
                                     return identity_audit::analyze_identity_track_file(
                                         c.track_path, c.output_path, c.expected_animal_count, c.occlusion_distance_px);
                                   }),
                    "identity_qc");
}

// The ledger path is required, so it is a plain text and not an optional one. The capability is
// the same "identity_qc" that the other two identity runners report; the command word that
// finish_run adds tells their results apart.
Value run_identity_resolve(const ap::Namespace& args) {
  const IdentityResolveCall c = identity_resolve_call(args);
  NeighbourCall call{"build_identity_correction_ledger_file", Value::array({c.track_path})};
  call.named = {{"output_path", c.output_path}, {"min_stitch_confidence", c.min_stitch_confidence}};
  call.positional_paths = {0};
  call.paths = {"output_path"};
  return finish_run(args,
                    call_neighbour(call,
                                   [&] {
                                     return identity_audit::build_identity_correction_ledger_file(
                                         c.track_path, c.output_path, c.min_stitch_confidence);
                                   }),
                    "identity_qc");
}

Value run_identity_apply_corrections(const ap::Namespace& args) {
  const IdentityApplyCall c = identity_apply_call(args);
  // The track comes first and the ledger second, as in the bound call, and both positions are
  // marked as paths below.
  NeighbourCall call{"apply_identity_correction_ledger_file", Value::array({c.track_path, c.ledger_path})};
  call.named = {{"output_track_path", c.output_track_path},
                {"output_report_path", or_null(c.output_report_path)},
                {"approved_only", c.approved_only}};
  call.positional_paths = {0, 1};
  call.paths = {"output_track_path", "output_report_path"};
  return finish_run(args,
                    call_neighbour(call,
                                   [&] {
                                     return identity_audit::apply_identity_correction_ledger_file(
                                         c.track_path, c.ledger_path, c.output_track_path, c.output_report_path,
                                         c.approved_only);
                                   }),
                    "identity_qc");
}

// Gives the label records as an array that holds only objects. The inline text wins over the file
// when both are given, and the file is then not opened.
Value _load_label_records(const ap::Namespace& args) {
  Value parsed;
  // Malformed text fails with the JSON reader's own error.
  if (!args.str("label_records_json").empty()) {
    parsed = pyerr::loads_json_text(args.str("label_records_json"));
  } else if (!args.str("label_records").empty()) {
    parsed = pyerr::loads_json_text(read_text_file(args.str("label_records")));
  } else {
    // Reached when both texts are empty. The grammar marks neither option as required because
    // either one will do, so this is thrown from the handler and is not a usage error.
    throw std::invalid_argument("--label-records or --label-records-json is required");
  }
  if (parsed.is_object()) {
    // The fallback when no key below holds anything. An object with an empty "items" array
    // therefore gives an empty list of records, not an error.
    Value chosen = json::member(parsed, "items");
    for (const char* key : {"labelRecords", "records", "labels", "items"}) {
      // Tests for content and not for presence, so an empty earlier key does not hide a filled
      // later one: with "labelRecords": [] and one record under "records", "records" is taken. The
      // first filled key wins even if it is not an array, and then fails the check below.
      if (truthy_value(json::member(parsed, key))) {
        chosen = json::member(parsed, key);
        break;
      }
    }
    // `chosen` holds its own value, so replacing the object it was taken from does no harm.
    parsed = std::move(chosen);
  }
  if (!parsed.is_array())
    throw std::invalid_argument(
        "label records must be a JSON array or an object with labelRecords/records/labels/items");
  Value records = Value::array();
  // Entries that are not objects are dropped without an error: [{"label": "rest"}, 7, null] leaves
  // one record, and [7] leaves none.
  for (const auto& r : parsed)
    if (r.is_object()) records.push_back(r);
  return records;
}

// Only the absence of both options gives an empty array. Once one of them is given, unreadable or
// malformed records fail just as they do for the commands that require them.
Value _load_optional_label_records(const ap::Namespace& args) {
  const bool inline_given = args.has("label_records_json") && !args.str("label_records_json").empty();
  const bool file_given = args.has("label_records") && !args.str("label_records").empty();
  if (!inline_given && !file_given) return Value::array();
  return _load_label_records(args);
}

// Gives the capability for the run result and the command word for the agent. An unknown word
// gives two empty texts, which the callers read as "not a behavior command".
std::pair<std::string, std::string> behavior_route(const std::string& word) {
  static const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> routes = {
      {"behavior-labels-train", {"behavior_label_model", "behavior.labels.train"}},
      {"behavior-labels-detect", {"behavior_label_model", "behavior.labels.detect"}},
      {"behavior-ethogram-read", {"behavior_ethogram", "behavior.ethogram.read"}},
      {"behavior-ethogram-write", {"behavior_ethogram", "behavior.ethogram.write"}},
      {"behavior-labels-suggest-queue", {"behavior_active_learning", "behavior.labels.suggest_queue"}},
      {"behavior-qc-dashboard", {"behavior_qc", "behavior.qc.dashboard"}},
      {"behavior-sequence-report", {"behavior_sequence", "behavior.sequence.report"}},
      {"behavior-social-metrics", {"behavior_social_metrics", "behavior.social.metrics"}},
      {"behavior-motif-validation", {"behavior_motif_validation", "behavior.model.validation_report"}},
  };
  for (const auto& [w, route] : routes)
    if (w == word) return route;
  return {};
}

// Builds the one record the behavior operation receives. The word is checked before any option is
// read, because each branch reads options that only its own subcommand registers.
Value behavior_request(const ap::Namespace& args) {
  const std::string& word = args.str("command");
  const auto [capability, agent_word] = behavior_route(word);
  if (agent_word.empty()) throw std::invalid_argument("Unsupported command: " + word);
  Value r = Value::object();
  r["command"] = agent_word;
  // Copies a text option as typed, or null when empty. Project, model and ledger paths go this way
  // unresolved; only trackFile is resolved here.
  const auto text = [&](const char* member, const char* dest) { r[member] = text_or_null(args.str(dest)); };
  // Without --track-id the id comes from the file name, so `day1/tank.track` is sent as "tank".
  const auto track = [&] {
    r["trackFile"] = zorvela::resolve_path_text(args.str("track"));
    r["trackId"] = args.str("track_id").empty() ? track_stem(args.str("track")) : args.str("track_id");
  };
  if (word == "behavior-labels-train") {
    text("projectPath", "project_path");
    text("projectId", "project_id");
    track();
    // The grammar has the same default, so this covers an explicit `--model-label ""`. Change both
    // places together.
    r["modelLabel"] =
        args.str("model_label").empty() ? std::string("Accepted behavior label detector") : args.str("model_label");
    r["windowEpisodeCount"] = args.integer("window_episode_count");
    r["minLabelOverlap"] = args.number("min_label_overlap");
    r["minScore"] = args.number("min_score");
    r["labelRecords"] = _load_label_records(args);
    // There is no save flag for training: giving a project path is what asks for the model to be
    // saved. The later commands that can save have their own flags.
    r["saveModel"] = !args.str("project_path").empty();
  } else if (word == "behavior-labels-detect") {
    text("projectPath", "project_path");
    text("modelPath", "model_path");
    text("modelId", "model_id");
    track();
    r["minScore"] = args.number("min_score");
    r["saveDetections"] = args.flag("save_detections");
  } else if (word == "behavior-ethogram-read") {
    text("projectPath", "project_path");
    text("ledgerPath", "ledger_path");
  } else if (word == "behavior-ethogram-write") {
    text("projectPath", "project_path");
    text("projectId", "project_id");
    text("ledgerPath", "ledger_path");
    r["mode"] = args.str("mode");
    r["labelRecords"] = _load_label_records(args);
  } else if (word == "behavior-labels-suggest-queue") {
    text("projectPath", "project_path");
    track();
    // Records are optional here and in the dashboard branch, so these commands send an empty array
    // where training would throw.
    r["labelRecords"] = _load_optional_label_records(args);
    r["maxItems"] = args.integer("max_items");
    r["saveQueue"] = args.flag("save_queue");
  } else if (word == "behavior-qc-dashboard") {
    text("projectPath", "project_path");
    track();
    r["labelRecords"] = _load_optional_label_records(args);
    r["saveDashboard"] = args.flag("save_dashboard");
  } else if (word == "behavior-sequence-report" || word == "behavior-social-metrics") {
    // These two words send the same fields and differ only in the "command" set above.
    track();
  } else {  // behavior-motif-validation
    // Unknown words have already thrown, so only behavior-motif-validation gets here. A new row in
    // behavior_route without its own branch would land here too and be sent the model fields.
    text("projectPath", "project_path");
    text("modelPath", "model_path");
    text("modelId", "model_id");
  }
  return r;
}

// The request is a record and not a path text, so no positional path is marked. The lambda passes
// the same request, so a rebound and the bound operation get identical input.
Value run_behavior_command(const ap::Namespace& args) {
  const Value request = behavior_request(args);
  const NeighbourCall call{"run_behavior_agent_command", Value::array({request})};
  return finish_run(args, call_neighbour(call, [&] { return ethology::run_agent_command(request); }),
                    behavior_route(args.str("command")).first);
}

std::optional<Value> run_analysis_subcommand(const ap::Namespace& args) {
  const std::string& word = args.str("command");
  if (word == "school-track-link") return run_school_track_link(args);
  if (word == "body-state") return run_body_state(args);
  if (word == "identity-qc") return run_identity_qc(args);
  if (word == "identity-resolve") return run_identity_resolve(args);
  if (word == "identity-apply-corrections") return run_identity_apply_corrections(args);
  // Any word in the route table is taken here, so a new behavior command needs a row there and a
  // branch in behavior_request, but no line in this list. What is left goes to
  // run_pose_subcommand, whose answer is returned unchanged.
  if (!behavior_route(word).first.empty()) return run_behavior_command(args);
  return run_pose_subcommand(args);
}

}  // namespace zorvela::pipeline_shell
