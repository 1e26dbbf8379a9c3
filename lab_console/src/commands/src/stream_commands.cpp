#include "commands/stream_commands.h"

#include <iostream>

#include "capture_feeds/streams.h"
#include "command_support.h"
#include "local_store/stream_store.h"

namespace zorvela::commands {

namespace {

json::Value list_streams(Call& call) {
  json::Value out = json::Value::array();
  for (auto& record : feeds::list_streams_with_status(feeds_of(call))) out.push_back(std::move(record));
  return out;
}

json::Value create_stream(Call& call) {
  feeds::StreamRequest r;
  r.project_id = call.args.required<Text>("projectId");
  r.group_id = call.args.required<Text>("groupId");
  r.camera_index = call.args.required<std::int32_t>("cameraIndex");
  r.name = call.args.required<Text>("name");
  r.camera_label = call.args.optional<Text>("cameraLabel");
  r.device_id = call.args.optional<Text>("deviceId");
  r.width = call.args.optional<std::int32_t>("captureWidth");
  r.height = call.args.optional<std::int32_t>("captureHeight");
  r.fps = call.args.optional<double>("captureFps");
  auto id = feeds::create_stream(feeds_of(call), store::stream_store(), r);
  if (auto* error = std::get_if<feeds::Failure>(&id)) throw CommandError(error->text);
  return std::get<std::string>(id);
}

json::Value stop_stream(Call& call) {
  fail_on(feeds::stop_stream(feeds_of(call), call.args.required<Text>("streamId"), std::cout));
  return nullptr;
}

json::Value delete_stream(Call& call) {
  fail_on(feeds::delete_stream(feeds_of(call), call.args.required<Text>("streamId"), std::cout));
  return nullptr;
}

json::Value start_stream(Call& call) {
  const auto id = call.args.required<Text>("streamId");
  fail_on(feeds::start_stream(feeds_of(call), store::stream_store(), id));
  return nullptr;
}

json::Value rename_stream(Call& call) {
  const auto id = call.args.required<Text>("streamId");
  const auto name = call.args.required<Text>("name");
  fail_on(feeds::rename_stream(feeds_of(call), id, name));
  return nullptr;
}

json::Value start_tracking(Call& call) {
  const auto id = call.args.required<Text>("streamId");
  const auto zone = call.args.optional<json::Value>("zone");
  const auto fields = call.args.required<json::Value>("scenarioTaskFields");
  fail_on(feeds::start_stream_tracking(feeds_of(call), id, zone, fields));
  return nullptr;
}

json::Value stop_tracking(Call& call) {
  fail_on(feeds::stop_stream_tracking(feeds_of(call), call.args.required<Text>("streamId")));
  return nullptr;
}

json::Value resume_tracking(Call& call) {
  fail_on(feeds::resume_stream_tracking(feeds_of(call), call.args.required<Text>("streamId")));
  return nullptr;
}

json::Value pause_recording(Call& call) {
  fail_on(feeds::pause_stream_recording(feeds_of(call), call.args.required<Text>("streamId")));
  return nullptr;
}

json::Value start_recording(Call& call) {
  const auto id = call.args.required<Text>("streamId");
  feeds::RecordingStart start;
  start.start_at_unix_ms = call.args.optional<std::int64_t>("startAtUnixMs");
  start.capture_batch_id = call.args.optional<Text>("captureBatchId");
  start.capture_topology = call.args.optional<Text>("captureTopology");
  fail_on(feeds::start_stream_recording(feeds_of(call), id, start));
  return nullptr;
}

json::Value resume_recording(Call& call) {
  fail_on(feeds::resume_stream_recording(feeds_of(call), call.args.required<Text>("streamId")));
  return nullptr;
}

json::Value pause_tracking(Call& call) {
  fail_on(feeds::pause_stream_tracking(feeds_of(call), call.args.required<Text>("streamId")));
  return nullptr;
}

// Blocks while the feed finishes its file (up to two minutes), then registers it.
json::Value stop_recording(Call& call) {
  const auto id = call.args.required<Text>("streamId");
  auto& manager = feeds_of(call);
  auto& runtime = supervisor_of(call);
  feeds::TrackingStarter replay = [&runtime](const std::string& project, const std::string& group,
                                             const std::string& video, const std::string& task) {
    return runtime.start_video_tracking(project, group, video, task);
  };
  return value_or_fail(feeds::register_recorded_video(manager, store::stream_store(), replay, id));
}

}  // namespace

void register_stream_commands(CommandTable& table) {
  table.set_handler("local_create_stream", create_stream);
  table.set_handler("local_stop_stream", stop_stream);
  table.set_handler("local_delete_stream", delete_stream);
  table.set_handler("local_list_streams", list_streams);
  table.set_handler("local_start_stream", start_stream);
  table.set_handler("local_rename_stream", rename_stream);
  table.set_handler("local_start_tracking", start_tracking);
  table.set_handler("local_stop_tracking", stop_tracking);
  table.set_handler("local_resume_tracking", resume_tracking);
  table.set_handler("local_pause_recording", pause_recording);
  table.set_handler("local_start_recording", start_recording);
  table.set_handler("local_resume_recording", resume_recording);
  table.set_handler("local_pause_tracking", pause_tracking);
  table.set_handler("local_stop_recording", stop_recording);
}

}  // namespace zorvela::commands
