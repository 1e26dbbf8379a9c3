// The camera command queue: command files, their acknowledgement by the
// feed, and the live tracking and recording commands built on them.
#include "capture_feeds/streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/path_id.h"
#include "base/record_codec.h"
#include "base/time.h"
#include "base/utf8.h"
#include "dependency_manager/media_toolchain.h"
#include "records/capture_feed.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"

#include "capture_feeds/child_output.h"
#include "stream_files.h"

namespace zorvela::feeds {

namespace fsys = std::filesystem;
using namespace stream_files;

// ---- Acknowledged camera commands ----

Outcome await_camera_ack(const fsys::path& app_data, const std::string& stream_id, const json::Value& command,
                         const std::string& label, const AckRule& rule, const AckWait& wait) {
  // A path that cannot be made is refused in the same words enqueue_camera_command uses, so the
  // caller sees one text for both.
  fsys::path status_file;
  try {
    status_file = stream_paths(app_data, stream_id).status;
  } catch (const std::exception& e) {
    return "Failed to create camera command queue: " + std::string(e.what());
  }
  // An error the feed wrote before this command was queued is not this command's.
  const std::optional<json::Value> before = read_json_file(status_file);
  // Queued only after the earlier status was read. The other way round, a quick error answer to
  // this command could land in that first read and be taken for an old one.
  auto queued = enqueue_camera_command(app_data, stream_id, command);
  if (auto* error = std::get_if<Failure>(&queued)) return error->text;
  const std::string id = std::get<std::string>(queued);
  // The steady clock keeps the wait the same length when the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + wait.timeout;
  json::Value last = json::Value::object();
  for (;;) {
    // The deadline is tested before each read, so a zero timeout returns without looking at the
    // status. Running out of time does not withdraw the command file: the feed may still carry the
    // command out later.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (wait.timeout_text) return *wait.timeout_text;
      // The last readable status goes into the text to show where the feed stood; it is {} when no
      // status could be read during the wait.
      return "Camera did not confirm " + label + " within " + std::to_string(wait.timeout.count()) +
             " ms. Last status: " + compact_sorted(last);
    }
    // A missing or half-written file is no failure here, only one more round of polling.
    if (auto status = read_json_file(status_file)) {
      const bool usable = status->is_object() && !status->empty();
      // With any_command the rule alone decides, whatever last_command_id says. It is tested
      // before the error below, so a status that meets the rule wins even if its "status" is
      // "error".
      if (usable && wait.any_command && rule(*status)) return std::nullopt;
      // Whole documents are compared: without an earlier file any status is fresh, and one equal
      // to the earlier file is treated as old, so its error is not reported.
      const bool fresh = !before || *status != *before;
      if (fresh && usable && status->value("status", json::Value()) == "error") {
        // Only an error that is text is passed on; a missing, null or structured one gives the
        // general sentence below.
        auto error = status->find("error");
        if (error != status->end() && error->is_string()) return wait.error_prefix + error->get<std::string>();
        return wait.error_prefix + "Camera worker reported an error";
      }
      // Both must hold. The id alone shows that the command was taken up, not that it had its
      // effect, and the rule alone could be met by a status from before this command. A matching
      // id with an unmet rule keeps the loop polling.
      if (usable && !wait.any_command && json::text_member(*status, "last_command_id") == id && rule(*status))
        return std::nullopt;
      last = std::move(*status);
    }
    std::this_thread::sleep_for(wait.poll);
  }
}

// ---- Live tracking and recording control ----

namespace {

// Only a JSON true counts: a missing key, null, the number 1 and the text "true" are all false.
bool flag_is_true(const json::Value& status, const char* key) {
  auto it = status.find(key);
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

// Asked before queuing by most commands, because enqueue_camera_command creates a queue folder and
// a command file without looking the stream up.
Outcome stream_known(CaptureFeedManager& feeds, const std::string& stream_id) {
  if (!stream_exists(feeds, stream_id)) return "Stream not found: " + stream_id;
  return std::nullopt;
}

}  // namespace

// The checks come first and write nothing. The registry changes only after the feed has confirmed,
// so a refusal or a timeout leaves "tracking_state" and the kept scenario as they were.
Outcome start_stream_tracking(CaptureFeedManager& feeds, const std::string& stream_id,
                              const std::optional<json::Value>& zone, const json::Value& scenario_task_fields,
                              const AckWait& wait) {
  if (auto refused = check_tracking_scenario(scenario_task_fields)) return refused;
  if (auto missing = stream_known(feeds, stream_id)) return missing;
  // The compute mode is loaded at each start, so a changed setting counts from the next start on.
  auto command = start_tracking_command(zone, load_tracking_compute_mode(feeds.app_data()), scenario_task_fields);
  if (auto* error = std::get_if<std::string>(&command)) return *error;
  // "initializing" is enough, so the caller need not wait until tracking is active; "paused" also
  // counts as started.
  auto rule = [](const json::Value& status) {
    const auto state = json::text_member(status, "tracking_status").value_or("");
    return flag_is_true(status, "tracking") || state == "initializing" || state == "active" || state == "paused";
  };
  if (auto err = await_camera_ack(feeds.app_data(), stream_id, std::get<json::Value>(command),
                                  "tracking queue acknowledgement", rule, wait))
    return err;
  if (auto err = set_stream_field(feeds, stream_id, "tracking_state", "running")) return err;
  {
    // The scenario is kept for register_recorded_video, which hands it to replay_task when the
    // recording ends. A later start for the same stream replaces it.
    auto guard = feeds.streams_lock.lock();
    if (!guard) return std::string(kRegistryUnavailable);
    feeds.tracking_scenarios[stream_id] = scenario_task_fields;
  }
  std::cout << "[TRACKING] Start tracking command sent for stream: " << stream_id << "\n" << std::flush;
  return std::nullopt;
}

Outcome stop_stream_tracking(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait) {
  if (auto missing = stream_known(feeds, stream_id)) return missing;
  // A status without a "tracking" key counts as stopped. The scenario kept by
  // start_stream_tracking is left in place here, so a recording that ends after tracking has
  // stopped can still be replayed with it.
  auto rule = [](const json::Value& status) { return !flag_is_true(status, "tracking"); };
  if (auto err =
          await_camera_ack(feeds.app_data(), stream_id, {{"action", "stop_tracking"}}, "tracking stop", rule, wait))
    return err;
  if (auto err = set_stream_field(feeds, stream_id, "tracking_state", "idle")) return err;
  std::cout << "[TRACKING] Stop tracking command sent for stream: " << stream_id << "\n" << std::flush;
  return std::nullopt;
}

namespace {

// One camera action confirmed by the status it leads to, then the stream record's state.
// Some actions look the stream up before queuing; the others queue at once and
// learn of a missing stream only when their confirmation comes.
enum class LookUp { First, AfterConfirmation };

// The record's field is set only once the feed has confirmed, so a failed action leaves the old
// state. The confirmation is a plain function pointer: the lambdas passed in must capture nothing.
Outcome acknowledged_change(CaptureFeedManager& feeds, const std::string& stream_id, const char* action,
                            const char* what, bool (*confirmed)(const json::Value&), const char* field,
                            const char* state, const AckWait& wait, LookUp look_up = LookUp::First) {
  if (look_up == LookUp::First)
    if (auto missing = stream_known(feeds, stream_id)) return missing;
  if (auto err = await_camera_ack(feeds.app_data(), stream_id, {{"action", action}}, what, confirmed, wait)) return err;
  return set_stream_field(feeds, stream_id, field, state);
}

}  // namespace

// Both flags are needed: "tracking_paused" is also unset when tracking is not running at all, and
// that is no resume.
Outcome resume_stream_tracking(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait) {
  return acknowledged_change(
      feeds, stream_id, "resume_tracking", "tracking resume",
      [](const json::Value& s) { return flag_is_true(s, "tracking") && !flag_is_true(s, "tracking_paused"); },
      "tracking_state", "running", wait);
}

Outcome pause_stream_recording(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait) {
  return acknowledged_change(
      feeds, stream_id, "pause_recording", "recording pause",
      [](const json::Value& s) { return flag_is_true(s, "recording_paused"); }, "recording_state", "paused", wait);
}

// A status with "recording" and "recording_paused" both true does not confirm yet; the wait goes
// on until the pause flag is gone.
Outcome resume_stream_recording(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait) {
  return acknowledged_change(
      feeds, stream_id, "resume_recording", "recording resume",
      [](const json::Value& s) { return flag_is_true(s, "recording") && !flag_is_true(s, "recording_paused"); },
      "recording_state", "recording", wait, LookUp::AfterConfirmation);
}

Outcome pause_stream_tracking(CaptureFeedManager& feeds, const std::string& stream_id, const AckWait& wait) {
  return acknowledged_change(
      feeds, stream_id, "pause_tracking", "tracking pause",
      [](const json::Value& s) { return flag_is_true(s, "tracking_paused"); }, "tracking_state", "paused", wait,
      LookUp::AfterConfirmation);
}

Outcome start_stream_recording(CaptureFeedManager& feeds, const std::string& stream_id, const RecordingStart& start,
                               std::optional<AckWait> wait) {
  // The stream is not looked up beforehand; the status file is reached by its id alone.
  const fsys::path status_file = stream_paths(feeds.app_data(), stream_id).status;
  if (auto status = read_json_file(status_file)) {
    // The results of the previous recording leave the status before the new one starts, so its
    // path, name and video id are not read as those of the new recording.
    if (status->is_object())
      for (const char* key : {"recording_file_path", "recording_file_name", "recording_registered_video_id"})
        status->erase(key);
    // A failed write does not stop the start: register_recorded_video accepts a path only together
    // with the id of its own stop command.
    try {
      write_file_atomic(status_file, records::write_compact(*status));
    } catch (const std::exception&) {
    }
  }
  json::Value command = json::Value::object();
  command["action"] = "start_recording";
  // The three optional values are sent as null when not given, so their keys are present in every
  // start command.
  command["start_at_unix_ms"] = start.start_at_unix_ms ? json::Value(*start.start_at_unix_ms) : json::Value(nullptr);
  command["capture_batch_id"] = start.capture_batch_id ? json::Value(*start.capture_batch_id) : json::Value(nullptr);
  command["capture_topology"] = start.capture_topology ? json::Value(*start.capture_topology) : json::Value(nullptr);
  // A caller can choose the timeout and the polling pause, but the error prefix, the timeout text
  // and any_command are set here in every case.
  AckWait how = wait.value_or(AckWait{});
  if (!wait) how.timeout = std::chrono::seconds(5);
  how.error_prefix = "Recording could not start: ";
  how.timeout_text = "Camera did not confirm recording start within 5 seconds";
  how.any_command = true;
  // With any_command set, these flags alone confirm the start, and a recording already paused
  // counts as started.
  auto rule = [](const json::Value& status) {
    return flag_is_true(status, "recording") || flag_is_true(status, "recording_paused");
  };
  if (auto err = await_camera_ack(feeds.app_data(), stream_id, command, "recording start", rule, how)) return err;
  return set_stream_field(feeds, stream_id, "recording_state", "recording");
}

// ---- Camera command queue ----

std::string camera_command_file_name(std::int64_t unix_micros, const std::string& command_id) {
  // Padding to 20 digits makes the order of names as text the order of time; a 64-bit count has at
  // most 19 digits, so it fits. For example 42 and the id "ab" give eighteen zeros, then
  // 42-ab.json. The id keeps two commands of the same microsecond apart.
  char digits[32];
  std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(unix_micros));
  return std::string(digits) + "-" + command_id + ".json";
}

// Returns the command's id as soon as its file is in place, without waiting for the feed. Callers
// that need the effect compare this id with "last_command_id" in the status.
TextResult enqueue_camera_command(const fsys::path& app_data, const std::string& stream_id,
                                  const json::Value& command) {
  fsys::path queue;
  try {
    queue = stream_paths(app_data, stream_id).commands;
  } catch (const std::exception& e) {
    return Failure{"Failed to create camera command queue: " + std::string(e.what())};
  }
  std::error_code ec;
  // A folder that already exists is no error, so each command may go through this step.
  fsys::create_directories(queue, ec);
  if (ec) return Failure{"Failed to create camera command queue: " + ec.message()};
  const std::string id = uuid4();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The id goes into a copy, so the caller's value stays unchanged, and a "command_id" it already
  // had is replaced. A command that is not an object is queued without one.
  json::Value copy = command;
  if (copy.is_object()) copy["command_id"] = id;
  std::string bytes;
  // Serialized before any file is touched, so a command that cannot be written as text leaves
  // nothing in the queue.
  try {
    bytes = compact_sorted(copy);
  } catch (const std::exception& e) {
    return Failure{"Failed to serialize camera command: " + std::string(e.what())};
  }
  try {
    // The temporary sibling ends in ".tmp", so the feed never picks it up.
    write_file_atomic(queue / camera_command_file_name(micros, id), bytes);
  } catch (const std::exception& e) {
    return Failure{"Failed to enqueue camera command: " + std::string(e.what())};
  }
  return id;
}

Result<json::Value> start_tracking_command(const std::optional<json::Value>& zone, const std::string& compute_mode,
                                           const json::Value& scenario_task_fields) {
  json::Value command = json::Value::object();
  command["action"] = "start_tracking";
  // A null zone is the same as none: the key is left out rather than sent as null.
  if (zone && !zone->is_null()) command["zone"] = *zone;
  command["tracking_compute_mode"] = compute_mode;
  command["detector_device"] = detector_device_for_mode(compute_mode);
  // The scenario's fields come after and replace those; a package would be
  // loaded by the feed without the installed-package checks, so none is taken.
  if (scenario_task_fields.is_object()) {
    // For example, "gpu" gives the device "auto", but a scenario field "detector_device" with
    // "cpu" then replaces it.
    for (const auto& [key, value] : scenario_task_fields.items()) {
      // Searching from position 0 only makes this a starts-with test. One such key refuses the
      // whole command, and start_stream_tracking then returns before anything is queued.
      if (key.rfind("scenario_package_", 0) == 0)
        return "Scenario packages cannot be named for camera tracking: " + key;
      command[key] = value;
    }
  }
  return command;
}

}  // namespace zorvela::feeds
