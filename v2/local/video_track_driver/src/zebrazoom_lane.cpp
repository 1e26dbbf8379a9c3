/*
 * Runs the ZebraZoom bridge for a job, then the behavior imports, and returns 0, or 1 after
 * recording a failure. A binder function kept in a process-wide slot runs first on each call, so
 * set_larva_tool_binder has to be called before the lane starts.
 */
#include <exception>
#include <mutex>

#include "freeswim_bridge/run_driver.h"
#include "video_track_driver/outside_lanes.h"
#include "video_track_driver/status_file.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {

namespace {

std::mutex& binder_lock() {
  static std::mutex m;
  return m;
}

std::function<void()>& binder_slot() {
  static std::function<void()> bind;
  return bind;
}

void bind_larva_tool() {
  std::function<void()> bind;
  {
    std::lock_guard<std::mutex> guard(binder_lock());
    // Copied under the lock and called after it is released, so a binder may itself call
    // set_larva_tool_binder without a deadlock.
    bind = binder_slot();
  }
  // No binder set is a normal case; calling an empty std::function would throw.
  if (bind) bind();
}

}  // namespace

void set_larva_tool_binder(std::function<void()> bind) {
  std::lock_guard<std::mutex> guard(binder_lock());
  binder_slot() = std::move(bind);
}

int run_zebrazoom_lane(const RunContext& ctx) {
  say("[WRAPPER] Zoza pose enrichment lane selected");
  // Taken before any work, so a failure record carries the real start.
  const std::string started_at = utc_now_iso();
  std::string error_msg;
  try {
    bind_larva_tool();
    // The bridge follows the control file itself: a stop comes back as its
    // "run cancelled" error and is recorded like any other failure.
    freeswim_bridge::run_zebrazoom_tracking(ctx.task_data, ctx.status_file, ctx.control_file, ctx.v2_root,
                                            ctx.analysis_manifest_path);
    run_post_behavior_imports(ctx);
    say("[WRAPPER] Zoza pose enrichment completed");
    return 0;
  } catch (const std::exception& e) {
    error_msg = e.what();
  }
  say("[WRAPPER] ZEBRAZOOM ERROR: " + error_msg);
  record_outside_lane_failure(ctx, "zebrazoom_tracking", "zebrazoom", started_at, error_msg);
  return 1;
}

}  // namespace zorvela::video_track_driver
