// The adult shoal lane: every fish body of a side-view shoal video detected in
// the job process, then the detections linked into the multi-identity track.
#include <malloc.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include <opencv2/core/mat.hpp>

#include "base/rounding.h"
#include "base/track_paths.h"
#include "dedor_identity_runtime/runtime.h"
#include "gpu_lease/gpu_lease.h"
#include "video_track_driver/driver.h"
#include "video_track_driver/inprocess_lanes.h"
#include "video_track_driver/progress.h"
#include "video_track_driver/status_file.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {

namespace stdfs = std::filesystem;

namespace {

inline constexpr const char* REFUSAL = "adult_dedor_side_requires_multiple_animals";
inline constexpr const char* NO_TRACK = "Native school identity post-processing did not publish a track";

json::Value count_or_zero(const json::Value& summary, const char* key) {
  if (summary.is_object() && summary.contains(key)) return summary[key];
  return 0;
}

}  // namespace

json::Value shoal_progress_record(const json::Value& video_ident, double frames, double total_frames, double source_fps,
                                  double elapsed_seconds) {
  const double rate = frames / std::max(0.001, elapsed_seconds);
  json::Value r = json::Value::object();
  r["status"] = "running";
  r["video_id"] = video_ident;
  r.update(tracking_progress_payload(frames, total_frames));
  r["phase"] = "multi_body_detection_and_rodiza";
  r["fps"] = round_half_even(rate, 2);
  r["source_fps"] = round_half_even(source_fps, 3);
  r["realtime_factor"] = source_fps > 0 ? json::Value(round_half_even(rate / source_fps, 3)) : json::Value();
  r["message"] = "Detecting all fish bodies and building local identity evidence...";
  return r;
}

json::Value shoal_completed_record(const json::Value& video_ident, const json::Value& summary) {
  json::Value r = json::Value::object();
  r["status"] = "completed";
  r["video_id"] = video_ident;
  r["frames"] = count_or_zero(summary, "frames");
  r["total_frames"] = count_or_zero(summary, "source_frames");
  r["progress_percent"] = 100.0;
  r["phase"] = "completed";
  r["native_school_identity_runtime"] = summary;
  r["track_published"] = true;
  r["message"] = "Multi-animal tracking completed; local identities and RodiZA evidence attached.";
  return r;
}

int run_adult_shoal_lane(const RunContext& ctx, const InProcessLaneHooks& hooks) {
  const std::string status_file = ctx.status_file.string();
  if (hooks.publish_lazy) {
    json::Value r = json::Value::object();
    r["preview_kind"] = "waiting_for_detector_overlay";
    write_status(status_file, r, true);
  }
  if (ctx.tracking_subject_mode != "school" || ctx.normalized_animal_count < 2) {
    // The lease goes with the process, as for every early end.
    json::Value r = json::Value::object();
    r["status"] = "error";
    r["video_id"] = ctx.video_ident;
    r["error"] = REFUSAL;
    write_status(status_file, r, true);
    return 1;
  }
  const std::string project =
      ctx.task_data.contains("project_ident") ? python_str(ctx.task_data["project_ident"]) : std::string("unknown");
  const stdfs::path detections_path = track_paths::detections_file(ctx.v2_root, project, python_str(ctx.video_ident));

  dedor_identity::RunRequest request;
  request.task_data = ctx.task_data;
  request.fish_root = ctx.fish_root.string();
  request.detections_path = detections_path.string();
  const double tracker_started_at = monotonic_seconds();
  request.progress = [&](std::int64_t frames, std::int64_t total_frames, double source_fps) {
    const double elapsed = monotonic_seconds() - tracker_started_at;
    write_status(status_file,
                 shoal_progress_record(ctx.video_ident, static_cast<double>(frames), static_cast<double>(total_frames),
                                       source_fps, elapsed),
                 true);
  };
  request.cancelled = [&] { return control_requests_stop(ctx.control_file); };
  if (hooks.publish_lazy)
    request.preview_frame = [&](const std::function<cv::Mat()>& render) {
      hooks.publish_lazy([&render]() { return std::make_shared<const cv::Mat>(render()); });
    };

  try {
    const json::Value summary = dedor_identity::run_native_school_identity_video(request);
    // The pass's frames and crops were freed on many threads, and their heaps
    // keep the pages: given back before the link, which holds every row of
    // the track at once, so that the two never add up.
    malloc_trim(0);
    // The frames' size had the heap take blocks of up to 32 MB from its
    // pages rather than map them: the link's lists of a long session's rows
    // then stayed in the heaps when freed, beside the rows. Mapped from the
    // default size on, they go back when freed (a third of the link's peak).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    json::Value linking = json::Value::object();
    linking["status"] = "running";
    linking["video_id"] = ctx.video_ident;
    linking["phase"] = "global_identity_post_processing";
    linking["native_school_identity_runtime"] = summary;
    linking["message"] = "Linking track fragments and resolving local identities...";
    write_status(status_file, linking, true);

    // The run's rows are numbered from 1 up to the frames it read: the link
    // refuses a row beyond them rather than make rows for every frame between.
    const json::Value school_tracking =
        hooks.school_link ? hooks.school_link(ctx, json::member_or(summary, "frames", 0).get<std::int64_t>())
                          : json::Value();
    if (school_tracking.is_null() || school_tracking.empty()) throw std::runtime_error(NO_TRACK);
    if (hooks.school_manifest) hooks.school_manifest(ctx, school_tracking);
    write_status(status_file, shoal_completed_record(ctx.video_ident, summary), true);
    release_lane_lease(hooks);
    return 0;
  } catch (const dedor_identity::Interrupted&) {
    json::Value r = json::Value::object();
    r["status"] = "idle";
    r["video_id"] = ctx.video_ident;
    r["message"] = "Tracking stopped";
    r["track_published"] = false;
    write_status(status_file, r, true);
    release_lane_lease(hooks);
    return 0;
  } catch (const std::exception& e) {
    record_lane_failure(ctx, hooks, e.what());
    throw;
  }
}

}  // namespace zorvela::video_track_driver
