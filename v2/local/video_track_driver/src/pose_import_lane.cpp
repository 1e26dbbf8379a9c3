/*
 * Runs an external pose import as the job, follows it with the optional behaviour import, and
 * turns a std::exception into a recorded failure and exit code 1.
 */
#include <exception>

#include "freeswim_bridge/helpers.h"
#include "pose_import_bridge/pose_import.h"
#include "video_track_driver/outside_lanes.h"
#include "video_track_driver/run_context.h"
#include "video_track_driver/status_file.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {

int run_pose_import_lane(const RunContext& ctx, const std::string& tool) {
  say("[WRAPPER] External pose import backend selected: " + tool);
  const std::string started_at = freeswim_bridge::_utc_now_iso();
  std::string error_msg;
  try {
    pose_import_bridge::PoseImportArgs args{ctx.task_data, ctx.status_file, ctx.control_file, ctx.v2_root,
                                            ctx.analysis_manifest_path};
    pose_import_bridge::run_external_pose_import(args);
    // Has to follow the pose import, because it saves the status and message it finds and puts
    // them back afterwards.
    run_post_behavior_imports(ctx);
    say("[WRAPPER] External pose import completed: " + tool);
    return 0;
  } catch (const std::exception& e) {
    error_msg = e.what();
  }
  say("[WRAPPER] EXTERNAL POSE IMPORT ERROR (" + tool + "): " + error_msg);
  // No ledger is named here, so the default from the function's declaration applies.
  record_outside_lane_failure(ctx, "external_pose_import", tool, started_at, error_msg);
  return 1;
}

}  // namespace zorvela::video_track_driver
