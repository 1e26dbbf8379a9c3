#pragma once
// What the command families share: the store a command opens, the three ids
// that name a video, rows as a reply array, and the application state a
// command needs.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/state.h"
#include "base/json.h"
#include "commands/dispatch.h"
#include "local_store/store.h"

namespace zorvela::commands {

using Text = std::string;

// Every command opens the store afresh; the store keeps no handle between calls.
inline store::LocalStore open_store() { return store::open_local_store(store::LocalStore{}); }

struct VideoKey {
  std::string project_id, group_id, video_id;
};

// "projectId", "groupId" and "videoId", read in that order (so a reply names
// the first one missing).
inline VideoKey video_key(Call& call) {
  VideoKey k;
  k.project_id = call.args.required<Text>("projectId");
  k.group_id = call.args.required<Text>("groupId");
  k.video_id = call.args.required<Text>("videoId");
  return k;
}

// Each row through to_json, in order, as the reply's array.
template <class Rows, class ToJson>
json::Value json_array(const Rows& rows, ToJson to_json) {
  json::Value out = json::Value::array();
  for (const auto& row : rows) out.push_back(to_json(row));
  return out;
}

// The reply of a command whose state the program never set up.
[[noreturn]] inline void state_missing(const Call& call, std::string_view field) {
  throw CommandError("state not managed for field `" + std::string(field) + "` on command `" + call.command +
                     "`. You must call `.manage()` before using this command");
}

inline supervisor::RuntimeSupervisor& supervisor_of(Call& call) {
  if (!call.app || !call.app->state().supervisor) state_missing(call, "supervisor");
  return *call.app->state().supervisor;
}

inline feeds::CaptureFeedManager& feeds_of(Call& call) {
  if (!call.app || !call.app->state().feeds) state_missing(call, "manager");
  return *call.app->state().feeds;
}

// A library outcome (an error text or nothing) as the command's failure.
template <class Outcome>
void fail_on(const Outcome& outcome) {
  if (outcome) throw CommandError(*outcome);
}

// A value-or-error-text result as the value, or the command's failure.
template <class T>
T value_or_fail(std::variant<T, std::string> result) {
  if (auto* error = std::get_if<std::string>(&result)) throw CommandError(*error);
  return std::move(std::get<T>(result));
}

}  // namespace zorvela::commands
