/*
 * Runs a tracking job through a scenario package and records its progress and outcome in the job's
 * status file. The constructor loads the package and may start a preview; run() then calls the
 * package, which reports back through callbacks. A package that declares no preview frame callback
 * gets its preview from the source video, one frame per progress report at most. Reports may come
 * from several threads, so meter_lock_ guards the progress window and sampler_lock_ the video
 * sampler. Every ending in run() writes its final record before it releases the lease.
 */
#include "video_track_driver/scenario_lane.h"

#include <algorithm>
#include <system_error>

#include <opencv2/core.hpp>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/track_paths.h"
#include "gpu_lease/gpu_lease.h"
#include "track_preview/track_preview.h"
#include "video_track_driver/driver.h"
#include "video_track_driver/preview_publisher.h"
#include "video_track_driver/progress.h"
#include "video_track_driver/run_context.h"
#include "video_track_driver/status_file.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {

namespace stdfs = std::filesystem;

namespace {

// An absent key gives null, so the status record still carries the field.
json::Value task_value(const json::Value& task, const char* key) {
  return task.contains(key) ? task[key] : json::Value();
}

}  // namespace

struct SignedScenarioLane::Meter {
  TrackingProgressMeter meter;
};

// Null means the task does not ask for a signed scenario at all. A task that does, but meets no
// runtime, throws instead, so it cannot pass for an ordinary job.
std::unique_ptr<ScenarioCallable> load_signed_scenario_tracking_callable(const json::Value& task_data,
                                                                         ScenarioRuntime* runtime) {
  auto entry = verify_signed_scenario_entry(task_data);
  if (!entry) return nullptr;
  if (!runtime) throw ScenarioCheckError("scenario_tracking_entrypoint_unloadable");
  return runtime->load(*entry);
}

SignedScenarioLane::SignedScenarioLane(const RunContext& ctx, gpu_lease::GpuLease& lease, ScenarioRuntime* runtime)
    : ctx_(ctx), lease_(lease) {
  // Loaded before the preview starts, so a refused package throws with no preview begun.
  package_ = load_signed_scenario_tracking_callable(ctx.task_data, runtime);
  if (job_wants_preview(ctx.task_data, package_ != nullptr)) start_job_preview(ctx, preview_);
}

SignedScenarioLane::~SignedScenarioLane() {
  // As the process-exit hooks would: the sampler, then (with preview_) the transport.
  std::lock_guard<std::mutex> g(sampler_lock_);
  if (sampler_) sampler_->close();
}

void SignedScenarioLane::publish_compatibility_frame(std::int64_t frames) {
  auto* preview = preview_.preview.get();
  if (!preview || frames <= 0) return;
  {
    // This scope must end before publish_lazy: its callback takes the same mutex, which is not
    // recursive, so a callback run on this thread would deadlock if the lock were still held.
    std::lock_guard<std::mutex> g(sampler_lock_);
    if (!sampler_) {
      const auto video = task_value(ctx_.task_data, "video_path");
      sampler_ = std::make_unique<track_preview::SourceFrameSampler>(py::truthy(video) ? python_str(video) : "");
    }
  }
  // The video is decoded only when the transport wants a frame.
  preview->publish_lazy([this, frames]() -> std::shared_ptr<const cv::Mat> {
    auto frame = std::make_shared<cv::Mat>();
    std::lock_guard<std::mutex> g(sampler_lock_);
    // A report of 25 finished frames asks for index 24, the last of them. If the sampler has no
    // such frame, the callback returns null rather than an empty image.
    if (!sampler_->frame_at(frames - 1, *frame)) return nullptr;
    return frame;
  });
}

void SignedScenarioLane::report_progress(const ScenarioProgress& p) {
  json::Value payload;
  {
    // Runtime threads may report at once; the meter keeps one window.
    std::lock_guard<std::mutex> g(meter_lock_);
    meter_->meter.set_source_fps(p.source_fps);
    payload = meter_->meter.observe(p.frames, p.total_frames);
  }
  const auto& telemetry = p.runtime_telemetry;
  const bool overlay = (telemetry.contains("mjpeg_url") && py::truthy(telemetry["mjpeg_url"])) ||
                       (telemetry.contains("frame_url") && py::truthy(telemetry["frame_url"]));
  json::Value r = json::Value::object();
  r["status"] = "running";
  r["video_id"] = ctx_.video_ident;
  for (auto it = payload.begin(); it != payload.end(); ++it) r[it.key()] = it.value();
  // The order decides who wins: telemetry replaces the meter's fields of the same name, and also
  // status and video_id if it holds them. The phase, package fields and message are set
  // afterwards, so telemetry cannot change those.
  for (auto it = telemetry.begin(); it != telemetry.end(); ++it) r[it.key()] = it.value();
  r["phase"] = p.phase;
  r["scenario_package_id"] = task_value(ctx_.task_data, "scenario_package_id");
  r["scenario_package_version"] = task_value(ctx_.task_data, "scenario_package_version");
  if (overlay) r["preview_kind"] = "detector_overlay";
  r["message"] = "Running the signed scenario tracking method...";
  write_status(ctx_.status_file.string(), r, true);
  if (!supports_frame_callback_) publish_compatibility_frame(static_cast<std::int64_t>(p.frames));
}

int SignedScenarioLane::run() {
  const std::string status_file = ctx_.status_file.string();
  // Made here and not in the constructor, so the elapsed time leaves out the loading of the
  // package.
  meter_ = std::make_unique<Meter>(Meter{TrackingProgressMeter(monotonic_seconds())});
  // Set before the call below, because report_progress reads it to choose the source of the
  // preview. A package must have been loaded: package_ is used without a check.
  supports_frame_callback_ = package_->declares_preview_frame();
  if (preview_.publisher && supports_frame_callback_) {
    json::Value r = json::Value::object();
    r["preview_kind"] = "waiting_for_detector_overlay";
    write_status(status_file, r, true);
  }
  auto end_record = [&](const char* status) {
    json::Value r = json::Value::object();
    r["status"] = status;
    r["video_id"] = ctx_.video_ident;
    return r;
  };
  try {
    ScenarioCallArgs args;
    args.task_data = ctx_.task_data;
    args.v2_root = ctx_.v2_root;
    // Thrown inside the try, so a task without this key still gets an error record and gives the
    // lease back.
    if (!ctx_.task_data.contains("scenario_package_root")) throw std::runtime_error("'scenario_package_root'");
    args.package_root = python_str(ctx_.task_data["scenario_package_root"]);
    args.progress = [this](const ScenarioProgress& p) { report_progress(p); };
    const stdfs::path control_file = ctx_.control_file;
    args.cancelled = [control_file] { return control_requests_stop(control_file); };
    // Stays null when no preview was started. The lane keeps ownership, and the package only
    // borrows the pointer.
    if (supports_frame_callback_) args.preview_frame = preview_.publisher.get();
    const ScenarioResult result = package_->call(args);

    // The package writes its own artifacts; a run that left no track is no
    // published result, whatever the package says.
    const std::string project =
        ctx_.task_data.contains("project_ident") ? python_str(ctx_.task_data["project_ident"]) : std::string("unknown");
    const auto track_path = track_paths::track_file(ctx_.v2_root, project, python_str(ctx_.video_ident));
    std::error_code ec;
    // With the error code overload a failed lookup does not throw; it counts as a missing track.
    if (!stdfs::is_regular_file(track_path, ec)) {
      const std::string error = "Scenario tracking finished without publishing a track: " + track_path.string();
      auto r = end_record("error");
      r["error"] = error;
      r["scenario_runtime"] = result.mapping;
      r["track_published"] = false;
      write_status(status_file, r, true);
      say("[WRAPPER] ERROR: " + error);
      lease_.release();
      return 1;
    }
    auto r = end_record("completed");
    r["frames"] = result.frames;
    r["total_frames"] = result.frames;
    r["progress_percent"] = 100.0;
    r["phase"] = "completed";
    r["fps"] = round_half_even(result.processing_fps, 2);
    r["source_fps"] = result.source_fps;
    // A source rate of 0 is replaced by 1e-09, which keeps the division finite; 50 processed
    // against 25 gives 2.0.
    r["realtime_factor"] = round_half_even(result.processing_fps / std::max(result.source_fps, 1e-09), 3);
    r["scenario_runtime"] = result.mapping;
    r["scenario_package_id"] = task_value(ctx_.task_data, "scenario_package_id");
    r["scenario_package_version"] = task_value(ctx_.task_data, "scenario_package_version");
    // Any other provider name is reported as cpu.
    r["detector_processing_device"] = result.provider == "CUDAExecutionProvider" ? "gpu" : "cpu";
    r["track_published"] = true;
    r["message"] = "Scenario tracking completed and its result artifacts were published.";
    write_status(status_file, r, true);
    lease_.release();
    return 0;
  } catch (const ScenarioInterrupted&) {
    // An interrupted run is a normal ending: idle, no error field and exit code 0.
    auto r = end_record("idle");
    r["track_published"] = false;
    r["message"] = "Tracking stopped";
    write_status(status_file, r, true);
    lease_.release();
    return 0;
  } catch (const std::exception& e) {
    auto r = end_record("error");
    r["error"] = e.what();
    r["track_published"] = false;
    write_status(status_file, r, true);
    lease_.release();
    // Rethrown with its own type once the record is written and the lease released, so the caller
    // still sees the failure.
    throw;
  }
}

}  // namespace zorvela::video_track_driver
