#include "commands/system_commands.h"

#include "app/paths.h"
#include "base/job_folder.h"
#include "capture_feeds/cameras.h"
#include "capture_feeds/manager.h"
#include "capture_feeds/system_usage.h"
#include "command_support.h"
#include "records/codec.h"
#include "records/track_overlay.h"
#include "runtime_paths/runtime_paths.h"

namespace zorvela::commands {

namespace {

json::Value resource_stats(Call& call) {
  // Without a capture feed manager there are no streams to count.
  std::vector<json::Value> streams;
  std::filesystem::path tracking_dir;
  if (call.app && call.app->state().feeds) {
    streams = call.app->state().feeds->list_streams();
    tracking_dir = call.app->state().feeds->tracking_dir();
  } else {
    tracking_dir = job_folder::tracking_jobs_folder(app::app_data_dir());
  }
  auto result = feeds::sample_system_usage(streams, tracking_dir);
  if (auto* error = std::get_if<std::string>(&result)) throw CommandError(*error);
  return std::move(std::get<json::Value>(result));
}

json::Value cameras(Call&) {
  auto result = feeds::list_cameras();
  if (auto* error = std::get_if<std::string>(&result)) throw CommandError(*error);
  return std::move(std::get<json::Value>(result));
}

// Runs on the asynchronous runtime (the table marks it so); the reader's own
// worker thread keeps file work off the caller.
json::Value zone_frame_overlay(Call& call) {
  const json::Value& args = call.args.object_payload("projectId");
  try {
    return records::from_text<json::Value>(
        records::local_get_zone_frame_overlay(args, runtime::resolve_runtime_root()));
  } catch (const records::OverlayRequestError& e) {
    throw CommandError(e.what());
  }
}

app::StreamManager& streams_of(Call& call) {
  if (!call.app || !call.app->state().streams) state_missing(call, "streams");
  return *call.app->state().streams;
}

// Both run on the asynchronous runtime (the table marks them so).
json::Value start_local_stream(Call& call) {
  const auto camera = call.args.required<std::int32_t>("cameraIndex");
  return value_or_fail(streams_of(call).start_local_stream(camera));
}

json::Value stop_local_stream(Call& call) {
  streams_of(call).stop_local_stream();
  return nullptr;
}

}  // namespace

void register_system_commands(CommandTable& table) {
  table.set_handler("get_resource_stats", resource_stats);
  table.set_handler("local_get_zone_frame_overlay", zone_frame_overlay);
  table.set_handler("local_list_cameras", cameras);
  table.set_handler("start_local_stream", start_local_stream);
  table.set_handler("stop_local_stream", stop_local_stream);
}

}  // namespace zorvela::commands
