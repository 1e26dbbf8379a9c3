#pragma once
// The larva plate and adult shoal lanes: trackers that run inside the job
// process with the job's progress, stop and preview callbacks.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "video_track_driver/driver.h"
#include "video_track_driver/run_context.h"

namespace cv {
class Mat;
}

namespace zorvela::gpu_lease {
class GpuLease;
}

namespace zorvela::video_track_driver {

// A preview publisher's publish_lazy: hands it a frame producer, true when
// the frame went out.
using PublishLazy = std::function<bool(const std::function<std::shared_ptr<const cv::Mat>()>&)>;

struct InProcessLaneHooks {
  gpu_lease::GpuLease* lease = nullptr;  // held on entry; released at every end of the lane
  PublishLazy publish_lazy;              // empty: the job has no preview publisher
  // Puts a folder first on the interpreter's module search path (empty: no interpreter).
  std::function<void(const std::string&)> prepend_module_path;
  // The shoal lane's last two steps: the school identity link (its result, or
  // null when it published no track), which reads the sidecar the detection
  // pass wrote, given the frames the run read from the video; and the school
  // analysis manifest block.
  std::function<json::Value(const RunContext&, std::optional<std::int64_t>)> school_link;
  std::function<void(const RunContext&, const json::Value& school_tracking)> school_manifest;
};

// Gives up the lease the lane holds (none: nothing to give up).
void release_lane_lease(const InProcessLaneHooks& hooks);
// The failed end both lanes share: the error record and the lease given up;
// the caller rethrows.
void record_lane_failure(const RunContext& ctx, const InProcessLaneHooks& hooks, const char* what);

// Lane::FryPlate or Lane::AdultShoal when the task's "experiment_scenario_id"
// is exactly "fry_plate_top" or "adult_dedor_side".
std::optional<Lane> selected_tracker_lane(const json::Value& task_data);

// The lanes own the rest of the run: each returns the job's exit status, or
// rethrows a tracker's error after recording it (the unhandled-error end).
int run_fry_plate_lane(const RunContext& ctx, const InProcessLaneHooks& hooks);
int run_adult_shoal_lane(const RunContext& ctx, const InProcessLaneHooks& hooks);

// The status records of the two lanes, built from the values a run reports.
json::Value fry_plate_progress_record(const json::Value& video_ident, const json::Value& meter_record,
                                      const json::Value& telemetry, const std::string& phase);
// Throws MissingResultKey for a result without one of the four keys it reads.
json::Value fry_plate_completed_record(const json::Value& video_ident, const json::Value& runtime_summary);
json::Value shoal_progress_record(const json::Value& video_ident, double frames, double total_frames, double source_fps,
                                  double elapsed_seconds);
json::Value shoal_completed_record(const json::Value& video_ident, const json::Value& runtime_summary);

// A finished plate run counts only when every well track its result names
// ("track_ids") lies in the job's tracks folder; else a runtime_error.
void require_published_plate_tracks(const RunContext& ctx, const json::Value& runtime_summary);

// A result mapping without a key the lane needs; the text is the key in quotes.
struct MissingResultKey : std::runtime_error {
  explicit MissingResultKey(const std::string& key) : std::runtime_error("'" + key + "'") {}
};

}  // namespace zorvela::video_track_driver
