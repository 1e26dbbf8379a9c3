#pragma once
// The desktop program's commands: one-shot files in the "commands" folder
// beside the control file, taken one per call in name order, and the older
// control file itself when no queued command waits.
#include <optional>
#include <string>

#include "base/json.h"

namespace zorvela::capture_feed {

// A command, the control file's content, or {} when there is nothing. Every
// queued file read is deleted before its action is looked at; files without an
// action or that do not parse are dropped. A control file that cannot be read
// or parsed is no command.
json::Value read_control_file(const std::string& control_file);

// bool(action) of the command.
bool has_action(const json::Value& command);

// str(command_id), or none when it is absent, null, false, 0 or empty.
std::optional<std::string> command_id_text(const json::Value& command);

// What the acknowledgement reports, taken after the action ran.
struct CommandFlags {
  bool recording = false;
  bool recording_paused = false;
  long long recorded_frames = 0;
  bool tracking = false;
  bool tracking_paused = false;
  bool tracker_initializing = false;
};
std::string acknowledged_tracking_status(const CommandFlags& flags);
json::Value acknowledgement(const std::optional<std::string>& command_id, const std::string& action,
                            const CommandFlags& flags);

// The "x:y:w:h" pixel zone of a start_tracking command's percent zone on a
// frame of width x height, and the log line that goes with it.
struct PixelZone {
  std::string ramka;
  std::string log_line;
};
PixelZone tracking_zone_pixels(const json::Value& command, int width, int height);

// The command's detector_device (else the option), trimmed and lower-cased;
// "auto" and "cpu" replace the option, anything else leaves it. Returns the
// option afterwards.
std::string choose_detector_device(const json::Value& command, std::string& option);

// experiment_scenario_id, detector_profile_id, camera_mode, keras1, keras2, in
// this order, where present and not null.
json::Value scenario_fields(const json::Value& command);

}  // namespace zorvela::capture_feed
