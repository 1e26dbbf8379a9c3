#pragma once
// The job's loopback preview: the frame transport and its status publisher,
// started for the scenarios whose in-process trackers render overlay frames.
#include <memory>

#include "track_preview/track_preview.h"
#include "video_track_driver/preview_publisher.h"
#include "video_track_driver/run_context.h"

namespace zorvela::video_track_driver {

struct JobPreview {
  std::unique_ptr<track_preview::TrackPreview> preview;
  std::unique_ptr<TrackPreviewStatusPublisher> publisher;
  JobPreview() = default;
  JobPreview(const JobPreview&) = delete;
  JobPreview& operator=(const JobPreview&) = delete;
  // The transport closes when the job's run ends, however it ends.
  ~JobPreview();
};

// Whether the job shows a live preview: the built-in preview scenarios always,
// a signed scenario package unless it tracks a tank scenario.
bool job_wants_preview(const json::Value& task_data, bool package_selected);

// Starts the transport and the publisher and merges their addresses and
// "preview_kind" "source_frame" into the status file. A transport that does
// not start leaves the job without one ("[WRAPPER] Preview transport
// unavailable: ..."); the job goes on.
void start_job_preview(const RunContext& ctx, JobPreview& out);

}  // namespace zorvela::video_track_driver
