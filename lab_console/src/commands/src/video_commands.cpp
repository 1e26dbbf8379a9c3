/*
 * Answers the page's commands on videos: listing, registering, importing, reviewing, editing and
 * removing them. Each handler reads its arguments, opens the store for that one call and leaves
 * the work to a store function, whose rows or reports become JSON. Registering and importing also
 * start the playback preparation, whose failure does not fail the command. Commands that only
 * change a video answer with null.
 */
#include "commands/video_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "command_support.h"
#include "local_store/groups.h"
#include "local_store/playback.h"
#include "local_store/video_edits.h"
#include "local_store/videos.h"
#include "runtime_paths/runtime_paths.h"

namespace zorvela::commands {

namespace {

// A group's rows; one unreadable record file fails the listing with its reader's text.
std::vector<store::VideoRow> group_rows(const store::LocalStore& s, const std::string& project_id,
                                        const std::string& group_id) {
  return store::query_videos(s, project_id, group_id);
}

// The playable-copy decision runs for every new or re-found video; its outcome
// shows up in the next detail read, never in this reply.
void start_playback(const store::LocalStore& s, const store::VideoRow& row) {
  // By this point the video is already in the store, so a std::exception from the preparation is
  // dropped rather than reported as a failed registration or import.
  try {
    store::prepare_video_playback(s, row.project_id, row.group_id, row.id, row.path);
  } catch (const std::exception&) {
  }
}

json::Value list_videos(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  auto group_id = call.args.required<std::string>("groupId");
  auto s = open_store();
  // Each row goes through video_row_json, the same conversion the register and import replies use,
  // so the page gets one row shape from all of them.
  return json_array(group_rows(s, project_id, group_id), store::video_row_json);
}

json::Value get_video_detail(Call& call) {
  auto k = video_key(call);
  auto s = open_store();
  return store::video_detail_json(store::get_video_detail(s, k.project_id, k.group_id, k.video_id));
}

// Differs from import_video only in its path argument and the store call: videoPath goes to
// register_video_file, sourcePath to insert_video. Both then start playback for the returned row.
json::Value register_video(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  auto group_id = call.args.required<std::string>("groupId");
  auto path = call.args.required<std::string>("videoPath");
  auto s = open_store();
  auto row = store::register_video_file(s, project_id, group_id, path);
  start_playback(s, row);
  return store::video_row_json(row);
}

json::Value import_video(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  auto group_id = call.args.required<std::string>("groupId");
  auto source = call.args.required<std::string>("sourcePath");
  auto s = open_store();
  auto row = store::insert_video(s, project_id, group_id, source);
  start_playback(s, row);
  return store::video_row_json(row);
}

// Takes many source paths and answers with one report instead of a row. The callback gets a row
// from the store and starts its playback preparation.
json::Value import_videos(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto group_id = call.args.required<Text>("groupId");
  auto sources = call.args.required<std::vector<Text>>("sourcePaths");
  store::LocalStore st = open_store();
  // The callback swallows std::exception itself, so a failed playback preparation does not break
  // out into store::import_videos and cut the remaining sources short.
  auto report = store::import_videos(st, project_id, group_id, sources, [&](const store::VideoRow& row) {
    // The playback state is the store's business; the import only starts it.
    try {
      store::prepare_video_playback(st, project_id, group_id, row.id, row.path);
    } catch (const std::exception&) {
    }
  });
  return store::video_import_report_json(report);
}

json::Value retry_video_playback(Call& call) {
  auto k = video_key(call);
  auto s = open_store();
  // The copies to delete are named after these ids: each must be one plain
  // folder or file name before anything is removed.
  store::require_plain_name(k.project_id, "project id");
  store::require_plain_name(k.group_id, "group id");
  // The video id is split first and only its video_id part has to be a plain name; the retry below
  // still receives the id as it was sent.
  store::require_plain_name(store::split_video_id(k.video_id).video_id, "video id");
  return store::video_detail_json(store::retry_video_playback(s, k.project_id, k.group_id, k.video_id));
}

// Lists the tracks of a group, which the store finds with the help of the runtime root, in the
// same row form as videos.
json::Value list_tracks(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  auto group_id = call.args.required<std::string>("groupId");
  auto s = open_store();
  // The rows are not used; the call is made for its failure, so an unreadable record file fails
  // this listing just as it fails list_videos.
  group_rows(s, project_id, group_id);
  auto tracks = store::list_tracks(s, runtime::resolve_runtime_root(), project_id, group_id);
  // Starting from array() makes a group without tracks answer with an empty list. Tracks whose id
  // is not valid UTF-8 are left out, since JSON text cannot carry such bytes.
  json::Value out = json::Value::array();
  for (const auto& t : tracks)
    if (utf8::valid(t.id)) out.push_back(store::video_row_json(t));
  return out;
}

// Passes the same root and ids as delete_video and answers through the same JSON conversion, so
// the two replies can be compared. Keep them in step when either changes.
json::Value preview_video_removal(Call& call) {
  auto k = video_key(call);
  store::LocalStore st = open_store();
  return store::video_removal_json(
      store::preview_video_removal(st, runtime::resolve_runtime_root(), k.project_id, k.group_id, k.video_id));
}

json::Value delete_video(Call& call) {
  auto k = video_key(call);
  store::LocalStore st = open_store();
  return store::video_removal_json(
      store::delete_video(st, runtime::resolve_runtime_root(), k.project_id, k.group_id, k.video_id));
}

// Status and notes are each optional and go to the store as optionals, so it can tell a missing
// value from an empty text.
json::Value set_video_review(Call& call) {
  auto k = video_key(call);
  auto status = call.args.optional<Text>("reviewStatus");
  auto notes = call.args.optional<Text>("reviewNotes");
  // The temporary store lives until the end of this full statement, so it outlasts the call that
  // uses it.
  store::set_video_review(open_store(), k.project_id, k.group_id, k.video_id, status, notes);
  return nullptr;
}

json::Value set_video_tracking_settings(Call& call) {
  auto k = video_key(call);
  // The count is read as a signed 64-bit number and is not range-checked here.
  auto count = call.args.required<std::int64_t>("expectedAnimalCount");
  store::set_video_tracking_settings(open_store(), k.project_id, k.group_id, k.video_id, count);
  return nullptr;
}

// Date and trial number are handed over together in one update, each possibly absent.
json::Value set_video_session(Call& call) {
  auto k = video_key(call);
  auto date = call.args.optional<std::string>("sessionDate");
  auto trial = call.args.optional<std::int64_t>("trialNumber");
  auto s = open_store();
  store::update_video_session(s, k.project_id, k.group_id, k.video_id, date, trial);
  return nullptr;
}

using VideoTextSetter = void (*)(const store::LocalStore&, const std::string&, const std::string&, const std::string&,
                                 const std::optional<std::string>&);

// The commands that set one optional text of a video.
Handler set_video_text(const char* key, VideoTextSetter set) {
  // The closure keeps the key pointer, not a copy of its text, so the key must outlive the
  // handler. The string literals used at registration do, as they last for the whole program.
  return [key, set](Call& call) -> json::Value {
    auto k = video_key(call);
    auto value = call.args.optional<std::string>(key);
    auto s = open_store();
    set(s, k.project_id, k.group_id, k.video_id, value);
    return nullptr;
  };
}

// Not built with set_video_text because its value is required, not optional. The JSON is passed on
// as text without being parsed here.
json::Value set_video_phase_segments(Call& call) {
  auto k = video_key(call);
  auto value = call.args.required<std::string>("phaseSegmentsJson");
  auto s = open_store();
  store::set_video_phase_segments(s, k.project_id, k.group_id, k.video_id, value);
  return nullptr;
}

}  // namespace

// Must run before the page's video commands can be served. The three optional-text commands share
// one handler body and differ only in argument key and store setter.
void register_video_commands(CommandTable& table) {
  table.set_handler("local_list_videos", list_videos);
  table.set_handler("local_get_video_detail", get_video_detail);
  table.set_handler("local_register_video", register_video);
  table.set_handler("local_import_video", import_video);
  table.set_handler("local_import_videos", import_videos);
  table.set_handler("local_retry_video_playback", retry_video_playback);
  table.set_handler("local_list_tracks", list_tracks);
  table.set_handler("local_preview_video_removal", preview_video_removal);
  table.set_handler("local_delete_video", delete_video);
  table.set_handler("local_set_video_review", set_video_review);
  table.set_handler("local_set_video_tracking_settings", set_video_tracking_settings);
  table.set_handler("local_set_video_session", set_video_session);
  table.set_handler("local_set_video_assay_template",
                    set_video_text("assayTemplateId", store::set_video_assay_template));
  table.set_handler("local_set_video_assay_session_record",
                    set_video_text("assaySessionRecordId", store::set_video_assay_session_record));
  table.set_handler("local_set_video_review_annotations",
                    set_video_text("reviewAnnotationsJson", store::set_video_review_annotations));
  table.set_handler("local_set_video_phase_segments", set_video_phase_segments);
}

}  // namespace zorvela::commands
