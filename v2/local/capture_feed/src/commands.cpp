/*
 * Turns the desktop's command files into values the stream loop can act on, and builds the answer
 * to them. Queued files in the "commands" folder come before the single control file, and a call
 * returns at most one command, leaving later files for later calls. The other functions work on
 * the command or flags they are given: they read its id, zone, detector device and scenario
 * fields, or put the recording and tracking flags into an acknowledgement. Truth tests follow
 * Python, so an empty string, 0 or an empty object counts as not given.
 */
#include "capture_feed/commands.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/text.h"
#include "base/utf8.h"
#include "common/pyrepr.h"
#include "common/unicode_case.h"

namespace zorvela::capture_feed {

namespace stdfs = std::filesystem;

namespace {

// "*.json" with the letter case ignored, as the desktop matches it.
bool ends_with_json(const std::string& name) {
  // The length test keeps substr in range for short names. "A.JSON" matches, "a.json.tmp" does
  // not.
  return name.size() >= 5 && text::lower(name.substr(name.size() - 5)) == ".json";
}

// str(value) as the sender's id is acknowledged.
std::string value_str(const json::Value& v) {
  // A string is taken as it stands, without quotes; the number 7 becomes "7".
  if (v.is_string()) return v.get<std::string>();
  return pyrepr::str(pyrepr::from_json(v));
}

}  // namespace

bool has_action(const json::Value& command) { return py::truthy(json::member(command, "action")); }

json::Value read_control_file(const std::string& control_file) {
  const stdfs::path control(control_file);
  // "/run/cam/control.json" leads to "/run/cam/commands"; a bare file name leads to "commands" in
  // the working directory.
  const stdfs::path folder = (control.has_parent_path() ? control.parent_path() : stdfs::path(".")) / "commands";
  std::error_code ec;
  if (stdfs::is_directory(folder, ec)) {
    std::vector<std::pair<std::string, stdfs::path>> files;
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (ends_with_json(name)) files.emplace_back(unicode::lower(name), it->path());
    }
    // Order is by lower-case name as text, so "10.json" comes before "9.json"; numbered names need
    // equal width to run in sequence.
    std::sort(files.begin(), files.end());
    for (const auto& [key, path] : files) {
      json::Value command = json::Value::object();
      std::optional<std::string> text;
      try {
        text = fs::read_file(path.string());
      } catch (const std::exception&) {
        text.reset();
      }
      // Text that is not UTF-8 is no half-written file: the read fails and the file stays.
      if (text && !utf8::valid(*text)) throw std::invalid_argument("command file is not UTF-8 text: " + path.string());
      if (text) {
        try {
          command = json::loads(*text);
        } catch (const std::exception&) {
          // Text that does not parse becomes an empty command, and its file is removed below like
          // any other. A sender should therefore move finished files into the folder.
          command = json::Value::object();
        }
      }
      std::error_code ignored;
      // Removed before the command is checked or returned, so a file holding, say, a list raises
      // once and does not block the queue on each pass.
      stdfs::remove(path, ignored);
      if (!command.is_object())
        throw std::invalid_argument("command file is not a JSON object: " + path.string() + ": " +
                                    pyrepr::repr(pyrepr::from_json(command)));
      // A file without an action is used up and the search goes on with the next one.
      if (has_action(command)) return command;
    }
  }
  // Reached only when no queued file gave a command. This file is not removed, so the next call
  // can return the same command again.
  if (stdfs::exists(control, ec)) {
    try {
      return json::loads(fs::read_file(control_file));
    } catch (const std::exception&) {
      // Half-written or unreadable: no command this pass rather than the end of the stream.
      return json::Value::object();
    }
  }
  return json::Value::object();
}

std::optional<std::string> command_id_text(const json::Value& command) {
  const json::Value& id = json::member(command, "command_id");
  if (!py::truthy(id)) return std::nullopt;
  return value_str(id);
}

// The order decides: set-up wins over the other flags, and a pause flag without tracking still
// gives "idle".
std::string acknowledged_tracking_status(const CommandFlags& f) {
  if (f.tracker_initializing) return "initializing";
  if (f.tracking && f.tracking_paused) return "paused";
  if (f.tracking) return "active";
  return "idle";
}

json::Value acknowledgement(const std::optional<std::string>& command_id, const std::string& action,
                            const CommandFlags& f) {
  json::Value ack = json::Value::object();
  ack["last_command_id"] = command_id ? json::Value(*command_id) : json::Value(nullptr);
  ack["last_command_action"] = action;
  // A paused recording shows false here and true under recording_paused.
  ack["recording"] = f.recording && !f.recording_paused;
  ack["recording_paused"] = f.recording_paused;
  ack["recorded_frames"] = f.recorded_frames;
  ack["tracking"] = f.tracking;
  ack["tracking_paused"] = f.tracking_paused;
  ack["tracking_status"] = acknowledged_tracking_status(f);
  return ack;
}

// The zone arrives in percent and leaves as "x:y:w:h" pixels. On 640x480, x 25, y 50, width 50 and
// height 25 give "160:240:320:120". Fractions are cut, so 33 percent of 640 is 211.
PixelZone tracking_zone_pixels(const json::Value& command, int width, int height) {
  const json::Value& zone = json::member(command, "zone");
  if (!py::truthy(zone)) {
    PixelZone z;
    z.ramka = "0:0:" + std::to_string(width) + ":" + std::to_string(height);
    z.log_line =
        "[STREAM] No zone specified, using full frame: " + std::to_string(width) + "x" + std::to_string(height);
    return z;
  }
  // int() of the pixels at any size; a product past the float range fails as int() does.
  const auto part = [&](const char* key, double fallback, int size) -> std::string {
    // A missing or unreadable number takes its fallback, so a zone with only x set keeps the full
    // width and height.
    const double percent = py::to_float(json::member_or(zone, key, fallback)).value_or(fallback);
    const double px = std::trunc(percent / 100.0 * size);
    if (std::isnan(px)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(px)) throw std::overflow_error("cannot convert float infinity to integer");
    // Below this bound the value fits a long long; larger ones are printed as whole digits from
    // the double.
    if (std::fabs(px) < 9.0e18) return std::to_string(static_cast<long long>(px));
    return fmt::format("{:.0f}", px);
  };
  const std::string ramka = part("x", 0, width) + ":" + part("y", 0, height) + ":" + part("width", 100, width) + ":" +
                            part("height", 100, height);
  return {ramka, "[STREAM] Zone from UI: " + ramka + " pixels"};
}

// option is both the current choice and the place for a new one. " CPU " sets it to "cpu"; a word
// other than "auto" or "cpu" leaves it as it was.
std::string choose_detector_device(const json::Value& command, std::string& option) {
  const json::Value& given = json::member(command, "detector_device");
  const std::string raw = py::truthy(given) ? value_str(given) : option;
  const std::string device = unicode::lower(text::py_strip(raw));
  if (device == "auto" || device == "cpu") option = device;
  return option;
}

json::Value scenario_fields(const json::Value& command) {
  json::Value out = json::Value::object();
  for (const char* key : {"experiment_scenario_id", "detector_profile_id", "camera_mode", "keras1", "keras2"}) {
    const json::Value& v = json::member(command, key);
    // The test is for null, not for truth, so an empty string or false is still passed on.
    if (!v.is_null()) out[key] = v;
  }
  return out;
}

}  // namespace zorvela::capture_feed
