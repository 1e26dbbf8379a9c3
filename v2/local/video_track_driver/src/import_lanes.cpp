/*
 * Runs external identity and behaviour imports inside the job process and reports how they ended
 * through the job's status file. Each lane function returns 0 when its import finished and 1 after
 * a std::exception, which it logs and turns into an error record. The identity lane follows its
 * own import with run_post_behavior_imports, an optional extra whose import failure becomes a
 * warning. The behaviour lane makes the same bridge call the job itself, so a failure there fails
 * the job.
 */
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "base/pyvalue.h"
#include "base/text.h"

#include "behaviour_bench_ledger/behaviour_bench_ledger.h"
#include "behaviour_import_bridge/behaviour_import.h"
#include "freeswim_bridge/helpers.h"
#include "identity_import_bridge/identity_import.h"
#include "video_track_driver/driver.h"
#include "video_track_driver/outside_lanes.h"
#include "video_track_driver/run_context.h"
#include "video_track_driver/status_file.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {

namespace {

// int() of a count: numbers truncate, text must hold an integer literal, booleans are 0 or 1.
std::int64_t count_of(const json::Value& v) {
  // Null, false, zero and empty text count as 0 before any parsing, so an absent member fetched
  // through member_or_null gives 0, not an exception.
  if (!py::truthy(v)) return 0;
  if (const auto n = py::to_int(v)) return *n;
  // Non-empty text that py::to_int rejects throws, and in run_behaviour_import_lane that turns an
  // import that already returned into an error record and exit code 1.
  if (v.is_string()) throw std::invalid_argument("invalid literal for int() with base 10: " + v.get<std::string>());
  throw std::invalid_argument("int() argument must be a string or a number");
}

// Gives null for a missing key and also when m is not an object, so callers can chain lookups and
// test only the type of what comes back.
json::Value member_or_null(const json::Value& m, const char* key) {
  return m.is_object() && m.contains(key) ? m.at(key) : json::Value(nullptr);
}

}  // namespace

// Returns the bridge's updates, or an empty object without touching the status file when the task
// is not authorized. A failing import is caught and reported as a warning, so the calling lane
// still counts as finished. Exceptions from reading the old status, or from the failure handling
// in the catch block, do reach the caller.
json::Value run_post_behavior_imports(const RunContext& ctx) {
  if (!external_compatibility_execution_authorized(ctx.task_data)) return json::Value::object();
  // The import merges its "running" message into the status file; the job's
  // own final status and message are put back afterwards, so a finished job
  // never reads as running.
  const json::Value before = freeswim_bridge::_read_json_file(ctx.status_file);
  // Copies back just the keys the earlier record held, so a job that had no message beforehand
  // does not gain an empty one. It has to run before the update is written.
  auto restore = [&](json::Value& update) {
    for (const char* key : {"status", "message"})
      if (before.is_object() && before.contains(key)) update[key] = before[key];
  };
  try {
    // The last argument is false here and true in run_behaviour_import_lane; the other arguments
    // are the same in both.
    behaviour_import_bridge::BehaviourImportArgs args{
        ctx.task_data, ctx.status_file, ctx.control_file, ctx.v2_root, ctx.analysis_manifest_path, false};
    json::Value updates = behaviour_import_bridge::run_external_behavior_imports(args);
    const json::Value runtime = member_or_null(updates, "external_behavior_import_runtime");
    // Without a runtime object there is nothing to summarise, so no post-import fields are written
    // and the caller gets the bridge's result unchanged.
    if (!runtime.is_object()) return updates;
    const json::Value status_value = member_or_null(runtime, "status");
    // A null or empty status and one made only of whitespace both end up empty here, and the next
    // line turns them into "unknown", so the recorded status is never blank.
    std::string status(text::py_strip(py::truthy(status_value) ? python_str(status_value) : std::string()));
    if (status.empty()) status = "unknown";
    json::Value warning = nullptr;
    const json::Value warnings = member_or_null(runtime, "warnings");
    if (warnings.is_array()) {
      std::vector<std::string> compact;
      for (const auto& w : warnings) {
        std::string t(text::py_strip(python_str(w)));
        if (!t.empty()) compact.push_back(std::move(t));
      }
      // Keeps at most the first two non-blank warnings: "a", " ", "b", "c" become "a b", and a
      // single one stands alone. With none, the warning stays null.
      if (!compact.empty()) warning = compact.size() == 1 ? compact[0] : compact[0] + " " + compact[1];
    }
    json::Value update = json::Value::object();
    update["post_behavior_import_status"] = status;
    update["post_behavior_import_warning"] = warning;
    update["post_behavior_import_runtime"] = runtime;
    update["external_behavior_import_runtime"] = runtime;
    // A result that is missing or not an object leaves its key out of the update instead of
    // writing null.
    for (const char* key : {"external_behavior_classification_import", "external_behavior_discovery_import"})
      if (member_or_null(updates, key).is_object()) update[key] = updates[key];
    restore(update);
    write_status(ctx.status_file.string(), update, true);
    return updates;
  } catch (const std::exception& e) {
    const std::string warning = "Optional post-analysis behavior import failed: " + std::string(e.what());
    say("[WRAPPER] WARNING: " + warning);
    // This summary takes the place of the bridge's runtime, so the ledger entries and the status
    // file describe the failure with the same data. It counts one failed slot although the slot
    // list is empty.
    json::Value summary = {{"runtime_version", behaviour_import_bridge::BEHAVIOR_IMPORT_RUNTIME_VERSION},
                           {"status", "failed"},
                           {"selected_slot_count", 0},
                           {"imported_slot_count", 0},
                           {"failed_slot_count", 1},
                           {"warnings", json::Value::array({warning})},
                           {"slots", json::Value::array()},
                           {"imported_at", freeswim_bridge::_utc_now_iso()}};
    const json::Value updates = {{"external_behavior_import_runtime", summary}};
    const json::Value entries =
        behaviour_bench_ledger::build_external_behavior_benchmark_result_entries(ctx.task_data, summary, updates);
    behaviour_bench_ledger::upsert_behaviour_bench_ledger_manifest(ctx.analysis_manifest_path, ctx.task_data, entries);
    json::Value update = json::Value::object();
    update["post_behavior_import_status"] = "failed";
    update["post_behavior_import_warning"] = warning;
    update["post_behavior_import_runtime"] = summary;
    restore(update);
    write_status(ctx.status_file.string(), update, true);
    return updates;
  }
}

int run_identity_import_lane(const RunContext& ctx, const std::string& tool) {
  say("[WRAPPER] External identity import backend selected: " + tool);
  // Taken before the import starts, so that the failure telemetry covers the whole attempt.
  const std::string started_at = freeswim_bridge::_utc_now_iso();
  std::string error_msg;
  try {
    identity_import_bridge::IdentityImportArgs args{ctx.task_data, ctx.status_file, ctx.control_file, ctx.v2_root,
                                                    ctx.analysis_manifest_path};
    identity_import_bridge::run_external_identity_import(args);
    // Reached only when the identity import returned normally. The result can be dropped because
    // the function writes its own outcome to the status file.
    run_post_behavior_imports(ctx);
    say("[WRAPPER] External identity import completed: " + tool);
    return 0;
  } catch (const std::exception& e) {
    // The text is copied out because the exception object may be gone once the handler ends.
    error_msg = e.what();
  }
  say("[WRAPPER] EXTERNAL IDENTITY IMPORT ERROR (" + tool + "): " + error_msg);
  record_outside_lane_failure(ctx, "external_identity_import", tool, started_at, error_msg, FailureLedger::Identity);
  return 1;
}

// Unlike the identity lane, a failure here writes only the error record, with no telemetry or
// ledger entry.
int run_behaviour_import_lane(const RunContext& ctx, const std::vector<std::string>& tools) {
  std::string display, engine;
  for (const auto& t : tools) {
    // Tools "a" and "b" give "a, b" for the log and "a,b" for the engine field; an empty list
    // leaves both empty.
    display += (display.empty() ? "" : ", ") + t;
    engine += (engine.empty() ? "" : ",") + t;
  }
  say("[WRAPPER] External behavior import backend selected: " + display);
  std::string error_msg;
  try {
    behaviour_import_bridge::BehaviourImportArgs args{
        ctx.task_data, ctx.status_file, ctx.control_file, ctx.v2_root, ctx.analysis_manifest_path, true};
    const json::Value updates = behaviour_import_bridge::run_external_behavior_imports(args);
    const json::Value runtime = member_or_null(updates, "external_behavior_import_runtime");
    const json::Value classification = member_or_null(updates, "external_behavior_classification_import");
    const json::Value discovery = member_or_null(updates, "external_behavior_discovery_import");
    std::int64_t frames = 0;
    if (classification.is_object()) frames = count_of(member_or_null(classification, "classified_frame_count"));
    // Takes the larger count, not the sum, so frames covered by both results are not counted
    // twice: 120 classified and 90 pattern frames give 120.
    if (discovery.is_object()) frames = std::max(frames, count_of(member_or_null(discovery, "pattern_frame_count")));
    json::Value record = json::Value::object();
    record["status"] = "completed";
    record["video_id"] = ctx.video_ident;
    record["engine"] = engine;
    record["frames"] = frames;
    record["message"] = "External behavior import completed.";
    record["external_behavior_import_runtime"] = runtime;
    // Anything but an object is stored as null, so the completed record has both result keys
    // whatever the import delivered.
    record["external_behavior_classification_import"] =
        classification.is_object() ? classification : json::Value(nullptr);
    record["external_behavior_discovery_import"] = discovery.is_object() ? discovery : json::Value(nullptr);
    write_status(ctx.status_file.string(), record);
    say("[WRAPPER] External behavior import completed: " + display);
    return 0;
  } catch (const std::exception& e) {
    error_msg = e.what();
  }
  say("[WRAPPER] EXTERNAL BEHAVIOR IMPORT ERROR (" + display + "): " + error_msg);
  write_outside_lane_error(ctx, error_msg, engine);
  return 1;
}

}  // namespace zorvela::video_track_driver
