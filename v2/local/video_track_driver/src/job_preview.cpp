/*
 * Decides whether a job gets a live preview, starts it and puts its URLs in the status file. The
 * publisher is built on the preview object, so both the destructor and the failure path drop the
 * publisher first. A preview that cannot start is logged and leaves the job without one.
 */
#include "video_track_driver/job_preview.h"

#include <exception>

#include "base/pyvalue.h"
#include "video_track_driver/status_file.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {

JobPreview::~JobPreview() {
  publisher.reset();
  if (preview) preview->close();
}

bool job_wants_preview(const json::Value& task_data, bool package_selected) {
  std::string scenario;
  if (task_data.contains("experiment_scenario_id") && py::truthy(task_data["experiment_scenario_id"]))
    scenario = python_str(task_data["experiment_scenario_id"]);
  // These two scenarios get a preview with or without a package. Otherwise a package must be
  // selected, and an empty scenario then qualifies too.
  if (scenario == "fry_plate_top" || scenario == "adult_dedor_side") return true;
  return package_selected && scenario != "adult_tank_side" && scenario != "adult_tank_top";
}

void start_job_preview(const RunContext& ctx, JobPreview& out) {
  try {
    out.preview = std::make_unique<track_preview::TrackPreview>();
    const track_preview::PreviewUrls urls = out.preview->start();
    out.publisher = std::make_unique<TrackPreviewStatusPublisher>(*out.preview, ctx.status_file.string());
    json::Value r = json::Value::object();
    r["mjpeg_url"] = urls.mjpeg_url;
    r["frame_url"] = urls.frame_url;
    r["preview_kind"] = "source_frame";
    write_status(ctx.status_file.string(), r, true);
  } catch (const std::exception& e) {
    say(std::string("[WRAPPER] Preview transport unavailable: ") + e.what());
    out.publisher.reset();
    out.preview.reset();
  }
}

}  // namespace zorvela::video_track_driver
