#include "video_track_driver/driver.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/atomic_file.h"
#include "base/job_folder.h"
#include "base/path_id.h"
#include "base/rounding.h"
#include "base/stop_signal.h"
#include "base/text.h"
#include "base/track_paths.h"
#include "behaviour_import_bridge/behaviour_import.h"
#include "freeswim_bridge/arena.h"
#include "gpu_lease/gpu_lease.h"
#include "identity_import_bridge/identity_import.h"
#include "pose_import_bridge/pose_selection.h"
#include "video_track_driver/inprocess_lanes.h"
#include "video_track_driver/outside_lanes.h"
#include "video_track_driver/preview_publisher.h"
#include "video_track_driver/progress.h"
#include "video_track_driver/run_context.h"
#include "video_track_driver/scenario_lane.h"
#include "video_track_driver/school_link.h"
#include "video_track_driver/status_file.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {

namespace stdfs = std::filesystem;

namespace {

// Ends the run before any lane: an error record that names the reason.
int refuse(const RunContext& ctx, const std::string& message) {
  say("[WRAPPER] ERROR: " + message);
  json::Value r = json::Value::object();
  r["status"] = "error";
  r["video_id"] = ctx.video_ident;
  r["error"] = message;
  write_status(ctx.status_file.string(), r);
  return 1;
}

// Ids that become folder and file names, and the manifest that the post-steps
// rewrite, may not point outside the job's own places.
std::optional<std::string> check_paths(const RunContext& ctx) {
  for (const char* key : {"project_ident", "video_ident"}) {
    if (!ctx.task_data.contains(key)) continue;
    auto id = python_str(ctx.task_data[key]);
    if (!is_safe_path_component(id)) return std::string("invalid ") + key + ": " + id;
  }
  if (ctx.analysis_manifest_path) {
    auto job_folder = stdfs::absolute(ctx.status_file).parent_path();
    auto manifest = stdfs::absolute(*ctx.analysis_manifest_path);
    if (!is_within(track_paths::tracks_root(ctx.v2_root), manifest) && !is_within(job_folder, manifest))
      return "analysis_manifest_path must lie in the job folder or the tracks folder: " +
             ctx.analysis_manifest_path->string();
  }
  return std::nullopt;
}

// Waits for the machine-wide accelerator; false when a stop request came first.
bool take_accelerator(const RunContext& ctx, gpu_lease::GpuLease& lease) {
  auto queue_cancelled = [&] { return control_requests_stop(ctx.control_file); };
  auto report_queue_wait = [&](double waited_seconds) {
    json::Value r = json::Value::object();
    r["status"] = "queued";
    r["video_id"] = ctx.video_ident;
    r["queue_kind"] = "authoritative_scientific_tracking";
    r["accelerator_policy"] = "single_owner";
    r["queue_wait_seconds"] = round_half_even(waited_seconds, 1);
    r["tracking_authority"] = "authoritative_finalized_video_replay";
    r["complete_frame_replay"] = true;
    r["message"] = "Waiting for the scientific tracking accelerator. No frames will be skipped.";
    write_status(ctx.status_file.string(), r, true);
  };
  if (!lease.acquire(queue_cancelled, report_queue_wait)) {
    json::Value r = json::Value::object();
    r["status"] = "idle";
    r["video_id"] = ctx.video_ident;
    r["message"] = "Tracking queue cancelled before model loading.";
    write_status(ctx.status_file.string(), r, true);
    return false;
  }
  json::Value r = json::Value::object();
  r["status"] = "initializing";
  r["video_id"] = ctx.video_ident;
  r["queue_kind"] = "authoritative_scientific_tracking";
  r["accelerator_policy"] = "single_owner";
  r["queue_wait_seconds"] = 0;
  r["tracking_authority"] = "authoritative_finalized_video_replay";
  r["complete_frame_replay"] = true;
  r["message"] = "Accelerator reserved. Loading one authoritative tracker.";
  write_status(ctx.status_file.string(), r, true);
  return true;
}

}  // namespace

namespace {

bool status_unfinished(const stdfs::path& status_file) {
  auto current = json::try_load_file(status_file.string());
  if (!current) return true;
  if (!current->is_object() || !current->contains("status")) return true;
  const auto& status = (*current)["status"];
  return status == "initializing" || status == "queued" || status == "running";
}

// An error no step handles still ends the process on the uncaught-error path
// (exit status 1, the error on standard error), but first the status file
// says so: the starters poll it, and one left "initializing" showed the job
// as loading for good. A status a lane already ended is left as it is.
void record_unhandled_error(const RunContext& ctx, const std::string& what) {
  try {
    if (!status_unfinished(ctx.status_file)) return;
    json::Value r = json::Value::object();
    r["status"] = "error";
    r["video_id"] = ctx.video_ident;
    r["error"] = what;
    r["message"] = what;
    write_status(ctx.status_file.string(), r, true);
  } catch (const std::exception&) {
  }
}

// The task as one JSON object. A UTF-8 byte-order mark before it is read
// past (editors put one there); the task is read as UTF-8 text, since a file
// that is not would carry its raw bytes into every status and track file.
json::Value read_task(const stdfs::path& task_file) {
  std::string what;
  try {
    const std::string text = fs::read_file(task_file.string());
    if (auto bad = zorvela::text::utf8_decode_error(text)) {
      what = "not UTF-8 text (" + *bad + ")";
    } else {
      json::ReadOptions options;
      options.allow_bom = true;
      json::Value task = json::loads(text, options);
      if (task.is_object()) return task;
      what = "it does not hold a JSON object";
    }
  } catch (const std::exception& e) {
    what = e.what();
  }
  throw std::runtime_error("Task file unreadable: " + task_file.string() + ": " + what);
}

int run_job(RunContext& ctx, const DriverRuntime& runtime, bool& first_status_written);

}  // namespace

int run_driver(const std::vector<std::string>& args, const DriverRuntime& runtime) {
  // Ctrl-C or a SIGTERM stops the job as its control file's stop does,
  // instead of going unseen or killing it with its work half done.
  stop_signal::StopSignals stop_signals;
  if (args.size() < 2) {
    say(USAGE_LINE);
    return 1;
  }
  RunContext ctx;
  ctx.task_file_path = args[0];
  ctx.mode = args[1];
  say("[WRAPPER] Task file: " + ctx.task_file_path.string());
  say("[WRAPPER] Mode: " + ctx.mode);
  if (!stdfs::exists(ctx.task_file_path)) {
    say("[WRAPPER] ERROR: Task file not found: " + ctx.task_file_path.string());
    return 1;
  }
  ctx.video_ident = "unknown";
  bool first_status_written = false;
  try {
    return run_job(ctx, runtime, first_status_written);
  } catch (const std::exception& e) {
    // A run that ends before its first status writes none: the starter
    // learns of it from the exit status.
    if (first_status_written) record_unhandled_error(ctx, e.what());
    throw;
  }
}

namespace {

int run_job(RunContext& ctx, const DriverRuntime& runtime, bool& first_status_written) {
  std::error_code ec;
  ctx.task_data = read_task(ctx.task_file_path);

  ctx.video_ident = json::member_or(ctx.task_data, "video_ident", "unknown");
  json::Value raw_count = json::member_or(ctx.task_data, "expected_animal_count", "");
  json::Value raw_mode = json::member_or(ctx.task_data, "tracking_subject_mode", "single_animal");
  ctx.normalized_animal_count = normalize_animal_count(raw_count, raw_mode);
  ctx.expected_animal_count = std::to_string(ctx.normalized_animal_count);
  ctx.tracking_subject_mode = ctx.normalized_animal_count > 1 ? "school" : "single_animal";
  ctx.task_data["expected_animal_count"] = ctx.expected_animal_count;
  ctx.task_data["tracking_subject_mode"] = ctx.tracking_subject_mode;

  say("[WRAPPER] Video ID: " + python_str(ctx.video_ident));
  say("[WRAPPER] Video path: " +
      (ctx.task_data.contains("video_path") ? python_str(ctx.task_data["video_path"]) : "N/A"));
  say("[WRAPPER] Tracking subject mode: " + ctx.tracking_subject_mode +
      "; expected animals: " + ctx.expected_animal_count);

  ctx.status_file = zorvela::job_folder::status_file_beside(ctx.task_file_path);
  ctx.control_file = zorvela::job_folder::control_file_beside(ctx.task_file_path);
  say("[WRAPPER] Status file: " + ctx.status_file.string());
  say("[WRAPPER] Control file: " + ctx.control_file.string());
  if (stdfs::exists(ctx.control_file)) {
    if (stdfs::remove(ctx.control_file, ec) && !ec)
      say("[WRAPPER] Removed existing " + std::string(zorvela::job_folder::kControlFile));
  }

  json::Value first = json::Value::object();
  first["status"] = "initializing";
  first["video_id"] = ctx.video_ident;
  first["tracking_subject_mode"] = ctx.tracking_subject_mode;
  first["expected_animal_count"] = ctx.expected_animal_count;
  first.update(tracking_progress_payload(0, 0));
  first["wrapper_pid"] = static_cast<std::int64_t>(::getpid());
  first["message"] = "Loading models and starting tracking...";
  write_status(ctx.status_file.string(), first);
  first_status_written = true;

  std::tie(ctx.v2_root, ctx.fish_root) = resolve_tracker_runtime_layout(runtime.driver_file);
  if (ctx.task_data.contains("analysis_manifest_path")) {
    const auto& m = ctx.task_data["analysis_manifest_path"];
    if (!m.is_null() && !(m.is_string() && m.get<std::string>().empty())) ctx.analysis_manifest_path = python_str(m);
  }
  ctx.external_compatibility_authorized = external_compatibility_execution_authorized(ctx.task_data);
  ctx.interpreter = runtime.interpreter;

  if (auto refusal = check_paths(ctx)) return refuse(ctx, *refusal);

  if (ctx.external_compatibility_authorized) {
    if (freeswim_bridge::zebrazoom_selected(ctx.task_data)) return run_zebrazoom_lane(ctx);
    if (auto tool = pose_import_bridge::get_selected_pose_import_tool(ctx.task_data))
      return run_pose_import_lane(ctx, *tool);
    if (auto tool = identity_import_bridge::get_selected_identity_import_tool(ctx.task_data))
      return run_identity_import_lane(ctx, *tool);
    std::vector<std::string> behaviour;
    if (auto t = behaviour_import_bridge::get_selected_behavior_classification_tool(ctx.task_data))
      behaviour.push_back(*t);
    if (auto t = behaviour_import_bridge::get_selected_behavior_discovery_tool(ctx.task_data)) behaviour.push_back(*t);
    if (!behaviour.empty()) return run_behaviour_import_lane(ctx, behaviour);
  }

  gpu_lease::GpuLease lease(python_str(ctx.video_ident));
  if (!take_accelerator(ctx, lease)) return 0;
  // The lease goes with this scope, as the exit handler would give it up.
  struct Release {
    gpu_lease::GpuLease& lease;
    ~Release() { lease.release(); }
  } release{lease};
  SignedScenarioLane scenario(ctx, lease, runtime.scenarios.get());
  if (scenario.has_package()) return scenario.run();
  if (auto lane = selected_tracker_lane(ctx.task_data)) {
    // The transport that the scenario step started serves these lanes too.
    InProcessLaneHooks hooks;
    hooks.lease = &lease;
    if (auto* publisher = scenario.preview_publisher())
      hooks.publish_lazy = [publisher](const track_preview::MakeFrame& make) { return publisher->publish_lazy(make); };
    hooks.prepend_module_path = runtime.prepend_module_path;
    hooks.school_link = [](const RunContext& c, std::optional<std::int64_t> video_frames) {
      return run_native_school_tracking_link(c.task_data, c.status_file, c.v2_root, video_frames);
    };
    hooks.school_manifest = [](const RunContext& c, const json::Value& school) {
      write_native_school_analysis_manifest(c.task_data, c.analysis_manifest_path, school);
    };
    return *lane == Lane::FryPlate ? run_fry_plate_lane(ctx, hooks) : run_adult_shoal_lane(ctx, hooks);
  }
  return run_two_sided_lane(ctx);
}

}  // namespace

}  // namespace zorvela::video_track_driver
