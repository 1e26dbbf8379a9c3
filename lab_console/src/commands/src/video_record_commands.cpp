/*
 * Handles batch import, removal and its preview, review and tracking settings for videos in the
 * local store. Each handler reads the ids from the call, opens a store for that call and passes
 * both to a store function. Import and removal answer with a JSON report, the two setters with
 * null.
 */
#include "commands/video_record_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "local_store/playback.h"
#include "local_store/store.h"
#include "local_store/video_edits.h"
#include "local_store/videos.h"
#include "runtime_paths/runtime_paths.h"

namespace zorvela::commands {

namespace {

using Text = std::string;

// Opens from a default-constructed LocalStore, so no handler supplies a location of its own.
store::LocalStore open_store() { return store::open_local_store(store::LocalStore{}); }

json::Value import_videos(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto group_id = call.args.required<Text>("groupId");
  auto sources = call.args.required<std::vector<Text>>("sourcePaths");
  store::LocalStore st = open_store();
  // The callback starts playback preparation for the row it is given. It swallows std::exception,
  // so one video's failed preparation does not end the import or appear as its error.
  auto report = store::import_videos(st, project_id, group_id, sources, [&](const store::VideoRow& row) {
    // The playback state is the store's business; the import only starts it.
    try {
      store::prepare_video_playback(st, project_id, group_id, row.id, row.path);
    } catch (const std::exception&) {
    }
  });
  return store::video_import_report_json(report);
}

// Uses the same ids and runtime root as delete_video and the same JSON form, so a change to one
// belongs in the other too.
json::Value preview_video_removal(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto group_id = call.args.required<Text>("groupId");
  auto video_id = call.args.required<Text>("videoId");
  store::LocalStore st = open_store();
  return store::video_removal_json(
      store::preview_video_removal(st, runtime::resolve_runtime_root(), project_id, group_id, video_id));
}

json::Value delete_video(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto group_id = call.args.required<Text>("groupId");
  auto video_id = call.args.required<Text>("videoId");
  store::LocalStore st = open_store();
  return store::video_removal_json(
      store::delete_video(st, runtime::resolve_runtime_root(), project_id, group_id, video_id));
}

json::Value set_video_review(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto group_id = call.args.required<Text>("groupId");
  auto video_id = call.args.required<Text>("videoId");
  auto status = call.args.optional<Text>("reviewStatus");
  auto notes = call.args.optional<Text>("reviewNotes");
  // Both values stay optional on the way to the store, which keeps "not sent" distinct from an
  // empty text.
  store::set_video_review(open_store(), project_id, group_id, video_id, status, notes);
  return nullptr;
}

json::Value set_video_tracking_settings(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto group_id = call.args.required<Text>("groupId");
  auto video_id = call.args.required<Text>("videoId");
  // Read as a signed 64-bit number, so negative values can reach the store call.
  auto count = call.args.required<std::int64_t>("expectedAnimalCount");
  store::set_video_tracking_settings(open_store(), project_id, group_id, video_id, count);
  return nullptr;
}

}  // namespace

// register_video_commands uses these five names as well, so a change to a handler here should be
// compared with its counterpart there.
void register_video_record_commands(CommandTable& table) {
  table.set_handler("local_import_videos", import_videos);
  table.set_handler("local_preview_video_removal", preview_video_removal);
  table.set_handler("local_delete_video", delete_video);
  table.set_handler("local_set_video_review", set_video_review);
  table.set_handler("local_set_video_tracking_settings", set_video_tracking_settings);
}

}  // namespace zorvela::commands
