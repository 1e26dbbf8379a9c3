#pragma once
// The outside larva-tool lane and the failure record of every outside-tool lane.
#include <functional>
#include <string>

#include "video_track_driver/run_context.h"

namespace zorvela::video_track_driver {

// Makes the outside larva-tool bridge ready in this process: its tool probe
// and result reader answer through the hosting interpreter once its extension
// module is loaded. The driver's own extension module installs this; it runs
// when the lane is chosen, so other jobs never need the bridge.
void set_larva_tool_binder(std::function<void()> bind);

// Runs the task's video through ZebraZoom and its behaviour post-step, without
// the accelerator; the job's exit status.
int run_zebrazoom_lane(const RunContext& ctx);

// The error record of a failed outside-tool lane, replacing the status.
void write_outside_lane_error(const RunContext& ctx, const std::string& error_msg, const std::string& engine);

// The benchmark ledger a failed outside lane's entry goes to.
enum class FailureLedger { BodyState, Identity };

// A failed outside-tool lane: its telemetry and ledger entry in the analysis
// manifest, then the error record replacing the status.
void record_outside_lane_failure(const RunContext& ctx, const std::string& execution_mode, const std::string& tool,
                                 const std::string& started_at, const std::string& error_msg,
                                 FailureLedger ledger = FailureLedger::BodyState);

}  // namespace zorvela::video_track_driver
