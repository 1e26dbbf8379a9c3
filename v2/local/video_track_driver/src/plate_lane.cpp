// The larva plate lane: every well of a plate video tracked in the job
// process; the tracker publishes one trajectory per well.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include <opencv2/core/mat.hpp>

#include "base/rounding.h"
#include "base/track_paths.h"
#include "gpu_lease/gpu_lease.h"
#include "larva_plate_runtime/run.h"
#include "larva_plate_tracker/entry.h"
#include "video_track_driver/driver.h"
#include "video_track_driver/inprocess_lanes.h"
#include "video_track_driver/progress.h"
#include "video_track_driver/status_file.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {

namespace stdfs = std::filesystem;

namespace {

// The reference points into summary, which must outlive it. A missing key throws, so an incomplete
// result fails the lane instead of being reported with made-up defaults.
const json::Value& result_member(const json::Value& summary, const char* key) {
  if (!summary.is_object() || !summary.contains(key)) throw MissingResultKey(key);
  return summary[key];
}

// Booleans count as 1 or 0, but numeric text such as "30" is rejected.
double result_number(const json::Value& summary, const char* key) {
  const auto& v = result_member(summary, key);
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (!v.is_number()) throw std::invalid_argument(std::string("fry plate result '") + key + "' is not a number");
  return v.get<double>();
}

// The folder the plate run writes its well tracks into: the project, or
// "unknown" for a task without one.
stdfs::path plate_tracks_folder(const RunContext& ctx) {
  const auto& task = ctx.task_data;
  std::string project = "unknown";
  if (task.contains("project_ident")) {
    const auto& p = task["project_ident"];
    // Null and empty text keep the "unknown" folder, the same as a missing key; other values are
    // used in their text form.
    if (!p.is_null() && !(p.is_string() && p.get<std::string>().empty())) project = python_str(p);
  }
  return track_paths::project_folder(ctx.v2_root, project);
}

// Placeholder for the preview kind until the detector overlay is available.
json::Value waiting_for_overlay() {
  json::Value r = json::Value::object();
  r["preview_kind"] = "waiting_for_detector_overlay";
  return r;
}

}  // namespace

// A completed run counts only when every well track it names is on disk.
void require_published_plate_tracks(const RunContext& ctx, const json::Value& summary) {
  // A missing list, a value that is not an array and an empty array all count as a run that
  // published nothing.
  const json::Value ids = summary.is_object() && summary.contains("track_ids") ? summary["track_ids"] : json::Value();
  if (!ids.is_array() || ids.empty())
    throw std::runtime_error("Zoza-larva plate tracking did not publish a track: the run named no well track");
  const stdfs::path folder = plate_tracks_folder(ctx);
  for (const auto& id : ids) {
    const stdfs::path track = track_paths::track_file_at(folder, python_str(id));
    std::error_code ec;
    // With the error code overload, a path that cannot be examined is reported as a missing track
    // instead of raising a filesystem error. The first missing track ends the check.
    if (!stdfs::is_regular_file(track, ec))
      throw std::runtime_error("Zoza-larva plate tracking did not publish a track: " + track.string() +
                               " does not exist");
  }
}

// Looks at the scenario id alone, whereas selected_inprocess_lane tests the tracking ABI first. An
// id that is not a string matches neither name and gives no lane.
std::optional<Lane> selected_tracker_lane(const json::Value& task_data) {
  if (!task_data.is_object() || !task_data.contains("experiment_scenario_id")) return std::nullopt;
  const auto& scenario = task_data["experiment_scenario_id"];
  if (scenario == "fry_plate_top") return Lane::FryPlate;
  if (scenario == "adult_dedor_side") return Lane::AdultShoal;
  return std::nullopt;
}

// The order of the writes sets precedence. Telemetry overrides the meter, and both may override
// status and video_id, but phase and message are set afterwards and therefore hold whatever the
// two sources contain.
json::Value fry_plate_progress_record(const json::Value& video_ident, const json::Value& meter_record,
                                      const json::Value& telemetry, const std::string& phase) {
  json::Value r = json::Value::object();
  r["status"] = "running";
  r["video_id"] = video_ident;
  // Later sources win; a key keeps the place it first took.
  if (meter_record.is_object()) r.update(meter_record);
  if (telemetry.is_object()) r.update(telemetry);
  r["phase"] = phase;
  r["message"] = "Tracking every configured well in one detector batch...";
  return r;
}

// Throws when a needed member is missing or a rate is not a number. The caller writes the record
// only after this returns, so a half-filled completed record never reaches the status file.
json::Value fry_plate_completed_record(const json::Value& video_ident, const json::Value& summary) {
  const json::Value frame_count = result_member(summary, "frame_count");
  const double fps = result_number(summary, "frames_per_second");
  // The member is read twice on purpose: this copy keeps the original JSON value for the record,
  // and the number below serves the division.
  const json::Value source_fps = result_member(summary, "source_fps");
  const double source = result_number(summary, "source_fps");
  json::Value r = json::Value::object();
  r["status"] = "completed";
  r["video_id"] = video_ident;
  r["frames"] = frame_count;
  r["total_frames"] = frame_count;
  r["progress_percent"] = 100.0;
  r["phase"] = "completed";
  r["fps"] = round_half_even(fps, 2);
  r["source_fps"] = source_fps;
  // Tracking at 75 frames per second on a 30 fps source gives 2.5. The floor of 1e-9 prevents a
  // division by zero when the source rate is 0.
  r["realtime_factor"] = round_half_even(fps / std::max(source, 1e-9), 3);
  r["fry_plate_runtime"] = summary;
  const auto& provider = result_member(summary, "provider");
  // Only an exact match counts as gpu; any other provider, or one that is not text, is reported as
  // cpu.
  r["detector_processing_device"] =
      provider.is_string() && provider.get<std::string>() == "CUDAExecutionProvider" ? "gpu" : "cpu";
  r["track_published"] = true;
  r["message"] = "Zoza-larva plate tracking completed; one trajectory was published per well.";
  return r;
}

// The lease is optional, so this does nothing for a lane that runs without one.
void release_lane_lease(const InProcessLaneHooks& hooks) {
  if (hooks.lease) hooks.lease->release();
}

// Writes the error before giving up the lease, the same order the completed and stopped endings
// use.
void record_lane_failure(const RunContext& ctx, const InProcessLaneHooks& hooks, const char* what) {
  json::Value r = json::Value::object();
  r["status"] = "error";
  r["video_id"] = ctx.video_ident;
  r["error"] = std::string(what);
  r["track_published"] = false;
  write_status(ctx.status_file.string(), r, true);
  release_lane_lease(hooks);
}

// Returns 0 for a completed run and for a requested stop. Other standard exceptions raised by the
// run are recorded and then thrown on, so the caller must be ready for them.
int run_fry_plate_lane(const RunContext& ctx, const InProcessLaneHooks& hooks) {
  const std::string status_file = ctx.status_file.string();
  if (hooks.publish_lazy) write_status(status_file, waiting_for_overlay(), true);
  // The fish root takes precedence over every other place the tracker's
  // Python side might be found.
  if (hooks.prepend_module_path) hooks.prepend_module_path(ctx.fish_root.string());

  const double tracker_started_at = monotonic_seconds();
  TrackingProgressMeter meter(tracker_started_at);

  larva_plate::RunRequest request;
  request.task = ctx.task_data;
  request.v2_root = ctx.v2_root.string();
  request.fish_root = ctx.fish_root.string();
  // The callbacks capture the meter, the status path and ctx by reference, so the tracker must not
  // call them after this function has returned.
  request.progress = [&](std::int64_t frames, std::int64_t total_frames, double source_fps, const std::string& phase,
                         const json::Value& telemetry) {
    // The rate is set before observe, so that the record for this report can already use it.
    meter.set_source_fps(source_fps);
    const json::Value record = meter.observe(static_cast<double>(frames), static_cast<double>(total_frames));
    write_status(status_file, fry_plate_progress_record(ctx.video_ident, record, telemetry, phase), true);
  };
  request.cancelled = [&] { return control_requests_stop(ctx.control_file); };
  if (hooks.publish_lazy)
    request.preview_frame = [&](const std::function<cv::Mat()>& render) {
      // Rendering is put off until the publisher asks for the frame. The inner lambda refers to
      // render by reference, so it is valid only while this preview_frame call is running.
      hooks.publish_lazy([&render]() { return std::make_shared<const cv::Mat>(render()); });
    };

  try {
    const json::Value summary = larva_plate_tracker::run_fry_plate_tracking(std::move(request));
    // Must come before the completed record, which claims track_published. A missing track throws
    // into the handler below and is recorded as an error instead.
    require_published_plate_tracks(ctx, summary);
    write_status(status_file, fry_plate_completed_record(ctx.video_ident, summary), true);
    release_lane_lease(hooks);
    return 0;
  } catch (const larva_plate::Interrupted&) {
    // A stop is a normal ending: the status goes to idle and the exit code is 0, yet
    // track_published is false because the run was not completed.
    json::Value r = json::Value::object();
    r["status"] = "idle";
    r["video_id"] = ctx.video_ident;
    r["track_published"] = false;
    r["message"] = "Tracking stopped";
    write_status(status_file, r, true);
    release_lane_lease(hooks);
    return 0;
  } catch (const std::exception& e) {
    record_lane_failure(ctx, hooks, e.what());
    // The import lanes return 1 at this point, while this lane passes the original exception on
    // once the status is written and the lease released.
    throw;
  }
}

}  // namespace zorvela::video_track_driver
