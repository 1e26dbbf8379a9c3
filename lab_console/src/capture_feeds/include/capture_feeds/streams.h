#pragma once
// Camera streams: the records the manager holds, each stream's folder with
// its control file, status file and command queue, the start of a stream's
// capture feed, and the stop of a recording that turns the finished file
// into a project video.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "capture_feeds/manager.h"
#include "capture_feeds/outcome.h"
#include "capture_feeds/tracking_settings.h"

namespace zorvela::feeds {

// A text value, or the failure text (kept apart from the value by its type).
struct Failure {
  std::string text;
};
using TextResult = std::variant<std::string, Failure>;

// What the streams need of the project store. The desktop's store supplies
// these; each gives its value or the store's failure text.
struct StreamStore {
  // Opens the store; its failure text, or nothing.
  std::function<std::optional<std::string>()> open;
  // The group's name when the group belongs to the project.
  std::function<TextResult(const std::string& project_id, const std::string& group_id)> group_name;
  std::function<Result<std::filesystem::path>(const std::string& project_id, const std::string& group_id)>
      group_video_dir;
  // Registers a file as a video of the group; gives the new video's id.
  std::function<TextResult(const std::string& project_id, const std::string& group_id,
                           const std::filesystem::path& path)>
      register_video_path;
};

// The start of a tracking job (the supervisor's, with its queue gate).
using TrackingStarter = std::function<Outcome(const std::string& project_id, const std::string& group_id,
                                              const std::string& video_id, const std::string& task_json)>;

struct StreamRequest {
  std::string project_id;
  std::string group_id;
  std::int32_t camera_index = 0;
  std::string name;
  std::optional<std::string> camera_label;
  std::optional<std::string> device_id;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<double> fps;
};

// ---- Stream folder ----
struct StreamPaths {
  std::filesystem::path folder, control, status, commands;
};
// <app data>/streams/<stream id>; throws std::invalid_argument for an id
// that is not one path component.
StreamPaths stream_paths(const std::filesystem::path& app_data, const std::string& stream_id);

// ---- Records ----
// The new record in its JSON form (defaults and clamps applied).
json::Value new_stream_record(const StreamRequest& request, const std::string& id, const std::string& group_name);
// Gives the new stream's id. The camera check and the insert are one lock
// section, so two creations cannot both take one camera.
TextResult create_stream(CaptureFeedManager& feeds, const StreamStore& store, const StreamRequest& request);
// "Stream not found" when the id is unknown.
Outcome mark_stream_streaming(CaptureFeedManager& feeds, const std::string& stream_id);
Outcome finish_stream_recording(CaptureFeedManager& feeds, const std::string& stream_id);

// ---- Listing and renaming ----
// A record with the feed's status file and (while tracking runs) the live
// tracker's status file merged in; the record kept in memory is not touched.
json::Value merge_stream_status(const json::Value& record, const std::optional<json::Value>& status,
                                const std::optional<json::Value>& live);
// Every record with its status files, in the table's order.
std::vector<json::Value> list_streams_with_status(CaptureFeedManager& feeds);
// "Stream not found" when the id is unknown; the name is kept as given.
Outcome rename_stream(CaptureFeedManager& feeds, const std::string& stream_id, const std::string& name);
bool stream_exists(CaptureFeedManager& feeds, const std::string& stream_id);
// Sets one field of a record; "Stream not found" when it has gone.
Outcome set_stream_field(CaptureFeedManager& feeds, const std::string& stream_id, const std::string& key,
                         json::Value value);

// ---- Acknowledged camera commands ----
// Whether the feed's status (an object whose last_command_id is the command's) confirms it.
using AckRule = std::function<bool(const json::Value& status)>;
struct AckWait {
  std::chrono::milliseconds timeout{3000};
  std::chrono::milliseconds poll{50};
  // A command's own wording: a prefix before the feed's error text, and a
  // fixed time-out sentence in place of the one naming the label.
  std::string error_prefix;
  std::optional<std::string> timeout_text;
  // The recording start takes any status that shows a recording, whichever
  // command led to it, and looks at it before an error.
  bool any_command = false;
};
// Queues the command and polls the status file until the feed confirms it,
// reports an error written after the command was queued, or the time is up
// ("Camera did not confirm <label> within 3000 ms. Last status: <json>").
Outcome await_camera_ack(const std::filesystem::path& app_data, const std::string& stream_id,
                         const json::Value& command, const std::string& label, const AckRule& rule,
                         const AckWait& wait = {});

// ---- Live tracking and recording control ----
// Each looks the stream up first ("Stream not found: <id>", nothing written),
// sends its command, waits for its confirmation and then records the state.
Outcome start_stream_tracking(CaptureFeedManager& feeds, const std::string& stream_id,
                              const std::optional<json::Value>& zone, const json::Value& scenario_task_fields,
                              const AckWait& wait = {});
Outcome stop_stream_tracking(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait = {});
Outcome resume_stream_tracking(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait = {});
Outcome pause_stream_recording(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait = {});
Outcome resume_stream_recording(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait = {});
Outcome pause_stream_tracking(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait = {});
struct RecordingStart {
  std::optional<std::int64_t> start_at_unix_ms;
  std::optional<std::string> capture_batch_id, capture_topology;
};
// Clears the previous recording's keys from the status file, then waits (5 s)
// for the feed to confirm this very command.
Outcome start_stream_recording(CaptureFeedManager& feeds, const std::string& stream_id, const RecordingStart& start,
                               std::optional<AckWait> wait = std::nullopt);

// ---- Stopping and deleting ----
// Queues "stop", gives the feed 3 s (30 x 100 ms) to end, then ends its whole
// process tree; the record goes back to idle and the status file says
// "stopped". Progress lines go to out. Refused while a recording is not idle.
Outcome stop_stream(CaptureFeedManager& feeds, const std::string& stream_id, std::ostream& out);
// Stops an active stream the same way (quietly), forgets it and removes its
// stream and tracking folders.
Outcome delete_stream(CaptureFeedManager& feeds, const std::string& stream_id, std::ostream& out);

// ---- Capture feed start ----
// 30 -> "30", 29.97 -> "29.97".
std::string capture_fps_text(double fps);
// The fifteen option pairs after the module entry, in their fixed order.
std::vector<std::string> capture_feed_arguments(const json::Value& record, const StreamPaths& paths,
                                                const std::filesystem::path& videos_dir, const std::string& ffmpeg,
                                                const std::string& detector_device);
// Starts the stream's capture feed and registers it; success without doing
// anything when it runs already or the id is unknown.
Outcome start_stream(CaptureFeedManager& feeds, const StreamStore& store, const std::string& stream_id);

// ---- Camera command queue ----
// Twenty-digit microseconds, "-", the id, ".json".
std::string camera_command_file_name(std::int64_t unix_micros, const std::string& command_id);
// Writes one command file into the stream's queue; gives the command id.
TextResult enqueue_camera_command(const std::filesystem::path& app_data, const std::string& stream_id,
                                  const json::Value& command);
// The "start_tracking" command: the zone when given, the compute mode and
// device, then the page's scenario task fields. Fields naming a scenario
// package are refused, since a camera task skips the package check.
Result<json::Value> start_tracking_command(const std::optional<json::Value>& zone, const std::string& compute_mode,
                                           const json::Value& scenario_task_fields);

// ---- Stopping a recording ----
struct RecordingWait {
  std::chrono::milliseconds timeout{120000};
  std::chrono::milliseconds poll{100};
};
// The task of the replay job of a finished recording.
json::Value replay_task(const std::string& video_id, const std::string& project_id, const std::string& video_path,
                        const std::string& manifest_path, const json::Value& manifest,
                        const json::Value& scenario = json::Value::object());
// Asks the feed to finish its recording, waits for the finished file,
// registers it and, when its manifest asks, queues the replay job. The reply
// object's keys are sorted.
Result<json::Value> register_recorded_video(CaptureFeedManager& feeds, const StreamStore& store,
                                            const TrackingStarter& start_tracking, const std::string& stream_id,
                                            const RecordingWait& wait = {});

}  // namespace zorvela::feeds
