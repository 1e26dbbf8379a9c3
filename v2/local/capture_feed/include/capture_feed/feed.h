#pragma once
// The capture process the desktop starts for one camera stream: start-up
// (folders, recovery of recordings a crash left, the camera), the preview,
// the main loop that takes the desktop's commands, tracks live on the newest
// frame and keeps the status file current, and the end.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "capture_feed/state.h"
#include "capture_feed/tracker_bridge.h"

namespace zorvela::capture_feed {

struct FeedArgs {
  long long camera_index = 0;
  std::string stream_id, control_file, status_file, output_dir, recordings_dir, project_id, group_id;
  std::string camera_label = "Camera";
  std::string device_id;
  long long capture_width = 1280, capture_height = 720;
  double capture_fps = 30.0;
  double recording_segment_seconds = 10.0;
  long long min_free_disk_bytes = 536870912;
  std::string ffmpeg_path;
  std::string detector_device = "auto";
};

// The loop's live-tracking figures, published by the heartbeat.
struct LiveFigures {
  std::optional<double> last_inference_ms;
  long long processed_frames = 0;
  std::optional<double> live_lag_ms;
  long long live_lag_frames = 0;
  std::optional<double> live_coverage_percent;
  std::optional<long long> last_processed_capture_frame;
  std::optional<long long> source_captured_at_unix_ms;
  std::optional<long long> result_published_at_unix_ms;
};

// Everything one run needs besides the arguments; tests replace parts of it.
struct Feed {
  CaptureState state;
  TrackerBridge bridge;
  LiveFigures live;
  std::optional<std::string> last_command_id;
  std::optional<std::string> last_command_action;
  json::Value recovered_recordings = json::Value::array();
  std::string mjpeg_url, frame_url;
  // The stream loop's copy of the preview port, from which it builds the urls.
  std::atomic<int> mjpeg_port{0};
  double start_time = 0.0;
  // Seconds between camera open attempts.
  double open_retry_wait = 1.0;
  // Checked between loop passes; a recorded signal ends the loop here.
  std::function<int()> pending_signal;
};

// The whole run after the command line; 0 after an orderly end, 1 when
// start-up fails or an error ends the loop.
int run_stream(FeedArgs& args, Feed& feed);

// The heartbeat document of the status file, keys in their fixed order.
json::Value heartbeat_document(const FeedArgs& args, Feed& feed, double now);

// "recording_<stream>_<seconds>.mp4" in folder, with "_2", "_3"... only when
// a recording of that name is already there.
std::string recording_path_for(const std::string& folder, const std::string& stream_id, long long seconds);

// Draws the tracking bar (when tracking), the REC marker and the heartbeat dot.
void draw_overlay(cv::Mat& frame, int camera_width, bool tracking_bar, const LiveTrackerHandle::FishState& fish,
                  long long capture_id, bool recording_unpaused, long long frame_count);

// What the module shows of the process's stream: the values of the feed that
// feed_main runs while it runs, the last of them once it has ended.
struct FeedSurface {
  bool tracker_bound = false;
  bool tracker_available = false;
  int mjpeg_port = 0;
};
FeedSurface feed_surface();
// Runs fn on the process's capture state: that of the stream feed_main runs,
// else one of the process's own, made on first use and kept to its end.
void with_process_state(const std::function<void(CaptureState&)>& fn);
// The same for the whole feed (state and tracker bridge).
void with_process_feed(const std::function<void(Feed&)>& fn);
// That feed, held without the module's lock: for work that lasts (a preview
// stream) while the module goes on answering.
std::shared_ptr<Feed> held_process_feed();

// An id that would name a file outside its folder: the flag and its value.
std::optional<std::pair<std::string, std::string>> unsafe_feed_name(const FeedArgs& args);

// run_stream on a feed of its own, shown on the module while it runs.
int run_stream_shown(FeedArgs& args);

// The command line ("Capture feed worker", 17 options); the process's exit status.
int feed_main(const std::vector<std::string>& argv, const std::string& prog);

}  // namespace zorvela::capture_feed
